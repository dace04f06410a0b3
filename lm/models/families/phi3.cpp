/*
 * Turns a Phi3 JSON configuration into a decoder model with fused projections, and can encode the
 * configuration again. Two decisions made by the configuration steer the build: usesLongRope picks
 * between the long-context and the plain rotary embedding, and attentionWindow decides whether
 * attention is limited to a sliding window. The validator asks the first question too, so it tests
 * the inputs of the embedding that will really be built. Phi3Model validates before stack creates
 * any layer, and the layers and caches take their window from the same method.
 */
#include "lm/models/families/phi3.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"

namespace lm {

// ---------------------------------------------------------------- configuration

int64_t Phi3Configuration::ropeDim() const {
  // The result is cut toward zero: a head size of 96 with a factor of 0.75 gives 72, and with the
  // default factor of 1.0 the whole head is rotated.
  const float w = partialRotaryFactor * static_cast<float>(headDim());
  // Returning -1 avoids an undefined float-to-integer conversion and lands below the minimum of 2
  // that the validator accepts.
  if (!std::isfinite(w) || std::fabs(w) > 1e9f) return -1;
  return static_cast<int64_t>(w);
}

bool Phi3Configuration::usesLongRope() const {
  // Both factor lists must be there as well as the type name. A "longrope" entry that lacks one of
  // them falls back to the plain rotary embedding with a scale of 1.
  return ropeScaling && (ropeScaling->type == "su" || ropeScaling->type == "longrope") && ropeScaling->longFactor &&
         ropeScaling->shortFactor;
}

Phi3Configuration Phi3Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Phi3Configuration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", false);
  c.ropeScaling = r.decodeIfPresent<blocks::RopeScalingWithFactorArrays>("rope_scaling");
  c.partialRotaryFactor = r.decode<float>("partial_rotary_factor", 1.0f);
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.originalMaxPositionEmbeddings = r.decode<int64_t>("original_max_position_embeddings");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  c.slidingWindow = r.decodeIfPresent<int64_t>("sliding_window");
  return c;
}

std::optional<int> Phi3Configuration::attentionWindow() const {
  // A window of 2047 with 4096 positions is kept, while 4096 or more with 4096 positions gives no
  // window. The result is therefore shorter than max_position_embeddings whenever it is set.
  if (!slidingWindow || *slidingWindow >= maxPositionEmbeddings) return std::nullopt;
  return static_cast<int>(*slidingWindow);
}

Phi3Configuration Phi3Configuration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON Phi3Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  // The two optional entries, this one and sliding_window, are written only when set, so an absent
  // key stays absent after decoding and encoding.
  if (ropeScaling) j["rope_scaling"] = ropeScaling->encode();
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["original_max_position_embeddings"] = originalMaxPositionEmbeddings;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (slidingWindow) j["sliding_window"] = *slidingWindow;
  return j;
}

namespace {

// 1 / factor for "linear" scaling with a factor, else 1.
float plainRopeScale(const Phi3Configuration& c) {
  // A factor of 4 gives 0.25, so position 8 is rotated as if it were position 2. A factor of zero
  // gives infinity and a negative one a negative scale; both are left for the validator to reject.
  if (c.ropeScaling && c.ropeScaling->type == "linear" && c.ropeScaling->factor) return 1.0f / *c.ropeScaling->factor;
  return 1.0f;
}

}  // namespace

void Phi3Configuration::validateForConstruction() const {
  blocks::ConfigChecks check("Phi3");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layers("num_hidden_layers", hiddenLayers);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.givenOrDerivedHeadSize(headDim(), false);
  // The fused projection yields queries for each attention head plus keys and values for each
  // key/value head. With a head size of 96, 32 heads and 8 key/value heads that is 96 * (32 + 16)
  // = 4608.
  check.product("the fused projection width", {headDim(), attentionHeads + 2 * kvHeads});
  // The gate and up halves come out of one projection, so its output is twice the intermediate
  // size.
  check.product("2 * intermediate_size", {2, intermediateSize});
  const int64_t r = ropeDim();
  // An odd width would leave one dimension without a partner to rotate with. This test also
  // catches the -1 that ropeDim returns for unusable products.
  if (r < 2 || r > headDim() || r % 2 != 0)
    check.fail("partial_rotary_factor must give an even rotary width between 2 and the head size (" +
               std::to_string(headDim()) + "), got " + std::to_string(r));
  check.positiveNumber("rope_theta", ropeTheta);
  // A window of no positions would leave every query nothing to attend to.
  if (slidingWindow) check.positive("sliding_window", *slidingWindow);
  // The position counts are checked only on this branch because only the long-context embedding
  // reads them as inputs; the other branch checks the scale of the plain embedding.
  if (usesLongRope()) {
    check.positive("max_position_embeddings", maxPositionEmbeddings);
    check.positive("original_max_position_embeddings", originalMaxPositionEmbeddings);
  } else if (const float s = plainRopeScale(*this); !std::isfinite(s) || s <= 0) {
    check.fail("rope_scaling factor must be a positive finite number");
  }
}

// ---------------------------------------------------------------- modules

namespace {

blocks::AttentionOptions attentionOptions(const Phi3Configuration& c) {
  auto o = blocks::headsAttention("Phi3Attention", c.hiddenSize, c.attentionHeads, c.kvHeads, c.headDim());
  // The fused layout makes one projection supply queries, keys and values, which is the width
  // checked in validateForConstruction.
  o.layout = blocks::AttentionOptions::Layout::fused;
  const int ropeDim = static_cast<int>(c.ropeDim());
  // The magnitude scales follow from the two position counts, whatever the file says.
  if (c.usesLongRope())
    o.rope = blocks::suScaledRoPE(ropeDim, c.ropeTheta, c.maxPositionEmbeddings, c.originalMaxPositionEmbeddings,
                                  c.ropeScaling, false);
  else
    o.rope = std::make_shared<mx::nn::RoPE>(ropeDim, c.ropeTraditional, c.ropeTheta, plainRopeScale(c));
  return o;
}

std::shared_ptr<Phi3ModelInner> stack(const Phi3Configuration& c) {
  const int H = static_cast<int>(c.hiddenSize);
  // Called twice per layer and once for the final norm, giving each place its own RMSNorm
  // parameters.
  auto norm = [&] { return std::make_shared<mx::nn::RMSNorm>(H, c.rmsNormEps); };
  std::vector<std::shared_ptr<Phi3TransformerBlock>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Phi3TransformerBlock>(
        "Phi3TransformerBlock", std::make_shared<Phi3Attention>(c),
        std::make_shared<Phi3MLP>(H, static_cast<int>(c.intermediateSize)), norm(), norm()));
  // The window given to the stack has to match the one cacheWindow gives to the model; both come
  // from attentionWindow, so a change there reaches the two together.
  return std::make_shared<Phi3ModelInner>(
      blocks::StackOptions{
          .typeName = "Phi3ModelInner", .modelName = "Phi3Model", .slidingWindow = c.attentionWindow()},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), H), std::move(layers), norm());
}

// Widens the optional int to the optional int64_t passed to DecoderModel. Reading slidingWindow
// directly would instead give a cache window even when attentionWindow has dropped it as too long.
std::optional<int64_t> cacheWindow(const Phi3Configuration& c) {
  const auto window = c.attentionWindow();
  return window ? std::optional<int64_t>(*window) : std::nullopt;
}

}  // namespace

// The options are computed before the base class is constructed, so attentionOptions must work
// from the configuration alone and not from any member of this object.
Phi3Attention::Phi3Attention(const Phi3Configuration& args) : Attention(attentionOptions(args)) {}

Phi3MLP::Phi3MLP(int dimensions, int hiddenDimensions)
    : FusedGatedMLP(
          {.typeName = "Phi3MLP", .dims = dimensions, .hidden = hiddenDimensions, .gateKey = "gate_up_proj"}) {}

// ---------------------------------------------------------------- model

Phi3Model::Phi3Model(const Phi3Configuration& args_)
    // Braces: the configuration is validated before anything is built from it.
    : DecoderModel{stack(blocks::validated(args_)),
                   blocks::untiedHead(args_.tieWordEmbeddings, args_.hiddenSize, args_.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args_.hiddenLayers), static_cast<int>(args_.kvHeads)),
                   cacheWindow(args_)},
      args(args_),
      vocabularySize(static_cast<int>(args_.vocabularySize)) {}

}  // namespace lm
