/*
 * Turns a JSON configuration into a GLM4 decoder network and readies its weights for loading. A
 * configuration is decoded first, and the model constructor passes it through validation before
 * any layer is built, because the layer constructor narrows 64-bit sizes to int without checking
 * them itself. The head size and rotary width are derived on demand from the stored fields, so
 * validation and construction work from the same numbers. Each layer then adds a normalised
 * attention result and a normalised feed-forward result to its running hidden state.
 */
#include "lm/models/families/glm4.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "mx/ops.h"

namespace lm {

// A configured value below 1 means the size is derived by integer division, so 4096 features over
// 32 heads give 128. A head count of zero or less yields 0 instead of dividing by zero.
int64_t GLM4Configuration::headSize() const {
  if (headDim >= 1) return headDim;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

// The product is taken in float and only then widened, so rounding follows single precision; 128
// features at a factor of 0.3 give 38. Returning a double lets validation test for non-finite or
// huge results before the constructor casts to int.
double GLM4Configuration::rotaryWidth() const {
  return std::trunc(static_cast<double>(static_cast<float>(headSize()) * partialRotaryFactor));
}

// Keys read with a second argument fall back to it when absent. "head_dim" has no fallback, so a
// configuration that wants the derived head size still has to carry the key with a value below 1.
GLM4Configuration GLM4Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  GLM4Configuration c;
  c.modelType = r.decode<std::string>("model_type");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.attentionBias = r.decode<bool>("attention_bias");
  c.headDim = r.decode<int64_t>("head_dim");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.partialRotaryFactor = r.decode<float>("partial_rotary_factor");
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", true);
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings", 32768);
  return c;
}

// Writes the stored head_dim, not the derived head size, so a value below 1 survives a round trip.
// Fields filled from defaults are written out explicitly.
ConfigJSON GLM4Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["attention_bias"] = attentionBias;
  j["head_dim"] = headDim;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  return j;
}

void GLM4Configuration::validateForConstruction() const {
  blocks::ConfigChecks check("GLM4");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  if (intermediateSize > (int64_t{1} << 30)) check.fail("intermediate_size is too large");
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", hiddenLayers);
  check.heads(attentionHeads, kvHeads);
  check.headSize(headSize(), "the head size", false);
  check.product("the number of heads times the head size", {attentionHeads, headSize()});
  const double r = rotaryWidth();
  // Rotary embedding turns features in pairs, hence the even width. With a head size of 128, a
  // factor of 0.5 gives 64 and passes, while 0.26 gives 33 and is refused.
  if (!std::isfinite(r) || r < 2 || r > static_cast<double>(headSize()) || std::fmod(r, 2.0) != 0)
    check.fail("partial_rotary_factor must rotate an even number of features between 2 and the head size (" +
               std::to_string(headSize()) + ")");
  check.positiveNumber("rope_theta", ropeTheta);
}

// Expects a validated configuration, since the casts to int below do not check their range.
GLM4DecoderLayer::GLM4DecoderLayer(const GLM4Configuration& args) {
  const int H = static_cast<int>(args.hiddenSize);
  blocks::AttentionOptions o{.typeName = "GLM4Attention",
                             .hiddenSize = H,
                             .heads = static_cast<int>(args.attentionHeads),
                             .kvHeads = static_cast<int>(args.kvHeads),
                             .headDim = static_cast<int>(args.headSize()),
                             .bias = args.attentionBias};
  // The rotation turns the first rotaryWidth() features of each head.
  o.rope =
      std::make_shared<mx::nn::RoPE>(static_cast<int>(args.rotaryWidth()), args.ropeTraditional, args.ropeTheta, 1.0f);
  attention = std::make_shared<blocks::Attention>(o);
  mlp = std::make_shared<blocks::FusedGatedMLP>(blocks::MLPOptions{
      .typeName = "GLM4MLP", .dims = H, .hidden = static_cast<int>(args.intermediateSize), .gateKey = "gate_up_proj"});
  inputLayerNorm = std::make_shared<mx::nn::RMSNorm>(H, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<mx::nn::RMSNorm>(H, args.rmsNormEps);
  postSelfAttnLayerNorm = std::make_shared<mx::nn::RMSNorm>(H, args.rmsNormEps);
  postMlpLayerNorm = std::make_shared<mx::nn::RMSNorm>(H, args.rmsNormEps);
  // The registered names form the parameter paths that checkpoint weights are matched against, so
  // they must stay as they are even if the C++ members are renamed.
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
  register_module("post_self_attn_layernorm", postSelfAttnLayerNorm);
  register_module("post_mlp_layernorm", postMlpLayerNorm);
}

// Both residual additions use the un-normalised stream, with one norm on the input and one on the
// output of each branch. Despite its name, postAttentionLayerNorm is the feed-forward's input
// norm; postSelfAttnLayerNorm is the one applied to the attention result.
mx::array GLM4DecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto x1 = mx::add(x, (*postSelfAttnLayerNorm)((*attention)((*inputLayerNorm)(x), mask, cache)));
  return mx::add((*postMlpLayerNorm)((*mlp)((*postAttentionLayerNorm)(x1))), x1);
}

namespace {

std::shared_ptr<GLM4ModelInner> decoderStack(const GLM4Configuration& c) {
  const int H = static_cast<int>(c.hiddenSize);
  auto embedding = std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), H);
  std::vector<std::shared_ptr<GLM4DecoderLayer>> layers;
  // Every layer is a separate object with its own parameters, built from the same configuration.
  for (int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<GLM4DecoderLayer>(c));
  return std::make_shared<GLM4ModelInner>(
      blocks::StackOptions{
          .typeName = "GLM4ModelInner", .modelName = "GLM4Model", .cacheCount = blocks::CacheCount::atLeast},
      std::move(embedding), std::move(layers), std::make_shared<mx::nn::RMSNorm>(H, c.rmsNormEps));
}

}  // namespace

// Braced initialisers are evaluated left to right, so validation inside the first one precedes the
// vector's size cast, where a negative layer count would become enormous. The vector holds one
// key/value head count per layer.
GLM4Model::GLM4Model(const GLM4Configuration& args)
    : DecoderModel{decoderStack(blocks::validated(args)),
                   blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))},
      configuration(args),
      modelType(args.modelType) {}

WeightMap GLM4Model::sanitize(WeightMap weights) const {
  // Without an own head module these tensors would have no parameter to load into.
  if (!lmHead) blocks::erasePrefixed(weights, "lm_head.");
  return weights;
}

}  // namespace lm
