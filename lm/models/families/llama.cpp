/*
 * Turns a parsed configuration into a decoder network and fits checkpoint weights to it. decode
 * reads the keys and refuses unusable rope scaling; the LlamaModel constructor then checks the
 * sizes before buildStack makes the layers, and sanitize later drops tensors the built tree has no
 * place for. The two checks are separate, so a configuration filled in by hand meets only the
 * second. Running the network is left to the inherited DecoderModel.
 */
#include "lm/models/families/llama.h"

#include <cmath>
#include <limits>

#include "lm/models/blocks/checks.h"

namespace lm {

// ---------------------------------------------------------------- configuration

namespace {

const char* const kRopeScaling = "rope_scaling";

// The entry naming the rope type: "type", else "rope_type".
const StringOrNumber* ropeTypeEntry(const StringOrNumberMap& scaling) {
  // "type" wins when both entries exist. The result points into the map, so it must not outlive
  // it.
  auto it = scaling.find("type");
  if (it == scaling.end()) it = scaling.find("rope_type");
  return it == scaling.end() ? nullptr : &it->second;
}

// Relies on corrupted() not returning: factor and type are dereferenced right after their presence
// checks.
void validateRopeScaling(const JSONReader& r, const StringOrNumberMap& scaling) {
  auto factor = scaling.find("factor");
  if (factor == scaling.end()) r.corrupted(kRopeScaling, "rope_scaling must contain 'factor'");
  const StringOrNumber* type = ropeTypeEntry(scaling);
  if (!type) r.corrupted(kRopeScaling, "rope_scaling must contain either 'type' or 'rope_type'");
  // Only a string is compared with the known names; a numeric entry passes and later counts as
  // "default".
  if (type->kind() == StringOrNumber::Kind::string) {
    const std::string t = *type->asString();
    if (t != "linear" && t != "dynamic" && t != "llama3")
      r.corrupted(kRopeScaling, "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'");
  }
  // A factor that scales positions by zero, a negative or a non-finite amount would turn
  // every rotation into NaN.
  if (auto f = factor->second.asFloat(); f && !(std::isfinite(*f) && *f > 0))
    r.corrupted(kRopeScaling, "rope_scaling 'factor' must be a positive finite number");
}

}  // namespace

LlamaConfiguration LlamaConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  LlamaConfiguration c;
  c.decodeKeys(r);
  // For another model_type, or none, a "sliding_window" key is ignored and attention stays
  // unwindowed.
  if (r.decode<std::string>("model_type", "") == "mistral") c.slidingWindow = r.decodeIfPresent<int64_t>("sliding_window");
  if (c.ropeScaling) validateRopeScaling(r, *c.ropeScaling);
  return c;
}

LlamaConfiguration LlamaConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON LlamaConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  encodeKeys(j);
  // The window doubles as the family marker: decode reads it back only when model_type is
  // "mistral", so the two keys are written together.
  if (slidingWindow) {
    j["model_type"] = "mistral";
    j["sliding_window"] = *slidingWindow;
  }
  return j;
}

void LlamaConfiguration::validateForConstruction() const {
  blocks::ConfigChecks check("Llama");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layers("num_hidden_layers", hiddenLayers);
  // Each key-value head serves a whole number of query heads: 32 heads over 8 give groups of 4.
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  // A derived head size falls below 1 when there are more heads than features, as 4 / 8 is 0 in
  // integers, so that message names both keys instead of "head_dim".
  const int64_t d = headDim();
  if (headDimensions)
    check.positive("head_dim", d);
  else if (d < 1)
    check.fail("hidden_size (" + std::to_string(hiddenSize) + ") must be at least num_attention_heads (" +
               std::to_string(attentionHeads) + ") when head_dim is absent");
  // The rotary table is built with the network.
  check.headSize(d);
  // Factors that fit on their own can still overflow together: 65536 heads of 65536 features need
  // 2^32.
  check.product("num_attention_heads * head size", {attentionHeads, d});
  check.positiveNumber("rope_theta", ropeTheta);
  // A window of no positions would leave every query nothing to attend to.
  if (slidingWindow && (*slidingWindow < 1 || *slidingWindow > std::numeric_limits<int32_t>::max()))
    check.fail("sliding_window must be between 1 and 2^31 - 1, got " + std::to_string(*slidingWindow));
}

// ---------------------------------------------------------------- module tree

namespace {

// Runs once per LlamaAttention, so each layer owns its rotation object.
blocks::AttentionOptions attentionOptions(const LlamaConfiguration& c) {
  auto o = blocks::headsAttention("LlamaAttention", c.hiddenSize, c.attentionHeads, c.kvHeads, c.headDim(),
                                  c.attentionBias);
  o.rope = std::make_shared<LlamaDynamicNTKScalingRoPE>(o.headDim, c.maxPositionEmbeddings, c.ropeTraditional,
                                                        c.ropeTheta, c.ropeScaling);
  return o;
}

std::shared_ptr<mx::nn::RMSNorm> buildNorm(const LlamaConfiguration& c) {
  return std::make_shared<mx::nn::RMSNorm>(static_cast<int>(c.hiddenSize), c.rmsNormEps);
}

// Expects validated values: the narrowing casts and the reserve check nothing themselves.
std::shared_ptr<LlamaModelInner> buildStack(const LlamaConfiguration& c) {
  std::vector<std::shared_ptr<LlamaTransformerBlock>> layers;
  layers.reserve(static_cast<size_t>(c.hiddenLayers));
  for (int64_t i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<LlamaTransformerBlock>(
        "LlamaTransformerBlock", std::make_shared<LlamaAttention>(c),
        std::make_shared<LlamaMLP>(static_cast<int>(c.hiddenSize), static_cast<int>(c.intermediateSize), c.mlpBias),
        buildNorm(c), buildNorm(c)));
  blocks::StackOptions o{.typeName = "LlamaModelInner", .modelName = "LlamaModel"};
  if (c.slidingWindow) o.slidingWindow = static_cast<int>(*c.slidingWindow);
  return std::make_shared<LlamaModelInner>(
      o, std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize)),
      std::move(layers), buildNorm(c));
}

}  // namespace

// The base is built first, so its rope is ready to copy. The static cast holds because
// attentionOptions puts exactly this type there; both pointers share one object, and the derived
// member hides the base one, hence the qualified name.
LlamaAttention::LlamaAttention(const LlamaConfiguration& args)
    : Attention(attentionOptions(args)),
      rope(std::static_pointer_cast<LlamaDynamicNTKScalingRoPE>(Attention::rope)) {}

// ---------------------------------------------------------------- model

LlamaModel::LlamaModel(const LlamaConfiguration& args) : LlamaModel(args, buildStack(blocks::validated(args))) {}

// Reached through the public constructor, whose call to validated() runs before buildStack and
// before these casts. The head list repeats one value per layer: 32 layers with 8 key-value heads
// give 32 eights.
LlamaModel::LlamaModel(const LlamaConfiguration& args_, std::shared_ptr<LlamaModelInner> inner)
    : DecoderModel(std::move(inner), blocks::untiedHead(args_.tieWordEmbeddings, args_.hiddenSize, args_.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args_.hiddenLayers), static_cast<int>(args_.kvHeads)),
                   args_.slidingWindow),
      args(args_),
      vocabularySize(static_cast<int>(args_.vocabularySize)) {}

WeightMap LlamaModel::sanitize(WeightMap weights) const {
  blocks::eraseContaining(weights, "self_attn.rotary_emb.inv_freq");
  // Asks the built head, not the flag, so what is dropped matches what the network has.
  if (!lmHead) blocks::erasePrefixed(weights, "lm_head.");
  return weights;
}

std::shared_ptr<MessageGenerator> LlamaModel::messageGenerator(const Tokenizer& tokenizer) const {
  return blocks::systemProbingMessageGenerator(tokenizer);
}

}  // namespace lm
