#include "lm/models/families/olmo2.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/rope.h"
#include "lm/models/blocks/yarn_rope.h"

namespace lm {

// ---------------------------------------------------------------- configuration

int64_t Olmo2Configuration::headDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

Olmo2Configuration Olmo2Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Olmo2Configuration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.headDimensions = r.decodeIfPresent<int64_t>("head_dim");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = r.decodeIfPresent<int64_t>("max_position_embeddings");
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", false);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", true);
  c.attentionBias = r.decode<bool>("attention_bias", false);
  c.mlpBias = r.decode<bool>("mlp_bias", false);
  return c;
}

Olmo2Configuration Olmo2Configuration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON Olmo2Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  if (headDimensions) j["head_dim"] = *headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  return j;
}

namespace {

// A YaRN rotation for "yarn", else the Llama-style one.
std::shared_ptr<mx::nn::RoPE> rope(const Olmo2Configuration& c) {
  return blocks::yarnOrScaledRoPE("Olmo2DynamicNTKScalingRoPE", static_cast<int>(c.headDim()),
                                  c.maxPositionEmbeddings, c.ropeTraditional, c.ropeTheta, c.ropeScaling,
                                  blocks::kTwoPiNearest);
}

}  // namespace

void Olmo2Configuration::validateForConstruction() const {
  blocks::ConfigChecks limits("Olmo2");
  limits.positive("hidden_size", hiddenSize);
  limits.positive("intermediate_size", intermediateSize);
  limits.positive("vocab_size", vocabularySize);
  limits.layers("num_hidden_layers", hiddenLayers);
  limits.heads(attentionHeads, kvHeads);
  if (headDimensions) {
    limits.headSize(*headDimensions, "head_dim");
    limits.product("the attention heads times head_dim", {attentionHeads, *headDimensions});
  } else {
    limits.headSize(headDim(), "hidden_size / num_attention_heads");
    limits.product("the attention heads times hidden_size / num_attention_heads", {attentionHeads, headDim()});
  }
  if (maxPositionEmbeddings) limits.positive("max_position_embeddings", *maxPositionEmbeddings);
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) limits.fail("rope_theta must be a positive number");
  try {
    rope(*this);
  } catch (const std::invalid_argument& e) {
    limits.fail(e.what());
  }
}

// ---------------------------------------------------------------- module tree

namespace {

std::shared_ptr<blocks::Attention> attention(const Olmo2Configuration& c) {
  auto o = blocks::headsAttention("Olmo2Attention", c.hiddenSize, c.attentionHeads, c.kvHeads, c.headDim(),
                                  c.attentionBias);
  o.qkNorm = blocks::AttentionOptions::Norm::whole;
  o.normEps = c.rmsNormEps;
  o.rope = rope(c);
  o.ropeKey.clear();
  return std::make_shared<blocks::Attention>(o);
}

std::shared_ptr<Olmo2ModelInner> stack(const Olmo2Configuration& c) {
  const int H = static_cast<int>(c.hiddenSize);
  auto norm = [&] { return std::make_shared<mx::nn::RMSNorm>(H, c.rmsNormEps); };
  const blocks::MLPOptions mlp{
      .typeName = "LlamaMLP", .dims = H, .hidden = static_cast<int>(c.intermediateSize), .bias = c.mlpBias};
  std::vector<std::shared_ptr<Olmo2TransformerBlock>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Olmo2TransformerBlock>("Olmo2TransformerBlock", attention(c),
                                                             std::make_shared<blocks::GatedMLP>(mlp), norm(), norm()));
  return std::make_shared<Olmo2ModelInner>(
      blocks::StackOptions{.typeName = "Olmo2ModelInner", .modelName = "Olmo2Model"},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), H), std::move(layers), norm());
}

}  // namespace

// ---------------------------------------------------------------- model

Olmo2Model::Olmo2Model(const Olmo2Configuration& args_)
    // Braces: the configuration is validated before anything is built from it.
    : DecoderModel{stack(blocks::validated(args_)),
                   blocks::untiedHead(args_.tieWordEmbeddings, args_.hiddenSize, args_.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args_.hiddenLayers), static_cast<int>(args_.kvHeads))},
      args(args_),
      vocabularySize(static_cast<int>(args_.vocabularySize)) {}

WeightMap Olmo2Model::sanitize(WeightMap weights) const {
  blocks::eraseContaining(weights, "self_attn.rotary_emb.inv_freq");
  return weights;
}

}  // namespace lm
