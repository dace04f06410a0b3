/*
 * Turns a JSON configuration into a decoder network and runs it from token ids to logits. The
 * configuration is validated first, because the constructors narrow its 64-bit sizes to int and
 * divide by values taken from it. A forward pass scales the embeddings, builds one attention mask,
 * sends the hidden states through the layers in order and normalizes them; the outer model then
 * divides them by a width ratio and projects them to the vocabulary. Three scalars set this
 * decoder apart: one on the embeddings, one on the residual branches and one before the head.
 */
#include "lm/models/families/minicpm.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/layers/masks.h"
#include "lm/runtime/layers/rope.h"
#include "mx/ops.h"

namespace lm {

MiniCPMConfiguration MiniCPMConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  MiniCPMConfiguration c;
  c.modelType = r.decode<std::string>("model_type", "minicpm");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  // Falls back to attentionHeads, so it must be read after it: 36 heads and no key give 36
  // key/value heads, one for each query head.
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.attentionHeads);
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  // Without the key the base equals hidden_size, which makes the ratio before the head 1 and
  // leaves the hidden states unchanged. hidden_size must already be read.
  c.dimModelBase = r.decode<int64_t>("dim_model_base", c.hiddenSize);
  c.scaleDepth = r.decode<float>("scale_depth", 1.0f);
  c.scaleEmb = r.decode<float>("scale_emb", 1.0f);
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  return c;
}

MiniCPMConfiguration MiniCPMConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

// Fallback values are written out like read ones, so a configuration decoded without
// "num_key_value_heads" is encoded with it. Only an absent "rope_scaling" stays absent.
ConfigJSON MiniCPMConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["dim_model_base"] = dimModelBase;
  j["scale_depth"] = scaleDepth;
  j["scale_emb"] = scaleEmb;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

void MiniCPMConfiguration::validateForConstruction() const {
  blocks::ConfigChecks check("MiniCPM");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", hiddenLayers);
  check.heads(attentionHeads, kvHeads);
  const std::string headSize = "hidden_size / num_attention_heads";
  // headDim() divides integers and drops the remainder: 100 / 8 gives 12, so the heads together
  // span 96, not 100.
  check.headSize(headDim(), headSize);
  check.product("the attention heads times " + headSize, {attentionHeads, headDim()});
  // A zero or negative base would zero or flip every logit.
  check.positive("dim_model_base", dimModelBase);
  check.positiveNumber("rope_theta", ropeTheta);
  // A trial build whose result is thrown away: a rope_scaling that initializeRope rejects with
  // std::invalid_argument is reported here as a configuration failure, not later from inside a
  // layer's constructor. Other exception types pass through.
  try {
    initializeRope(static_cast<int>(headDim()), ropeTheta, false, ropeScaling,
                   static_cast<int>(std::min<int64_t>(maxPositionEmbeddings, blocks::ConfigChecks::kMaxSize)));
  } catch (const std::invalid_argument& e) {
    check.fail(e.what());
  }
}

// The more layers, the smaller each branch's share: scale_depth 1.4 with 40 layers gives 1.4 /
// 6.325, about 0.221.
MiniCPMDecoderLayer::MiniCPMDecoderLayer(const MiniCPMConfiguration& args)
    : residualScale(args.scaleDepth / std::sqrt(static_cast<float>(args.hiddenLayers))) {
  const int H = static_cast<int>(args.hiddenSize);
  blocks::AttentionOptions o{.typeName = "MiniCPMAttention",
                             .hiddenSize = H,
                             .heads = static_cast<int>(args.attentionHeads),
                             .kvHeads = static_cast<int>(args.kvHeads),
                             .headDim = static_cast<int>(args.headDim())};
  // Keep these arguments equal to those of the trial build in validateForConstruction, or that
  // check no longer covers what is built here. The position limit is capped before the cast, so a
  // huge 64-bit value cannot wrap in an int.
  o.rope =
      initializeRope(o.headDim, args.ropeTheta, false, args.ropeScaling,
                     static_cast<int>(std::min<int64_t>(args.maxPositionEmbeddings, blocks::ConfigChecks::kMaxSize)));
  attention = std::make_shared<blocks::Attention>(o);
  mlp = std::make_shared<blocks::GatedMLP>(
      blocks::MLPOptions{.typeName = "LlamaMLP", .dims = H, .hidden = static_cast<int>(args.intermediateSize)});
  inputLayerNorm = std::make_shared<mx::nn::RMSNorm>(H, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<mx::nn::RMSNorm>(H, args.rmsNormEps);
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array MiniCPMDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  // The scalar takes the input's element type; a float32 scalar array would promote half-precision
  // hidden states to float32.
  const mx::array s(residualScale, x.dtype());
  auto h = mx::add(x, mx::multiply((*attention)((*inputLayerNorm)(x), mask, cache), s));
  return mx::add(h, mx::multiply((*mlp)((*postAttentionLayerNorm)(h)), s));
}

MiniCPMModelInner::MiniCPMModelInner(const MiniCPMConfiguration& args)
    : scaleEmb(args.scaleEmb),
      embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<MiniCPMDecoderLayer>(args));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array MiniCPMModelInner::operator()(const mx::array& inputs, const KVCacheList* caches) const {
  caches = blocks::layerCaches("MiniCPMModel", caches, layers.size());
  auto h = (*embedTokens)(inputs);
  if (scaleEmb != 1.0f) h = mx::multiply(h, mx::array(scaleEmb, h.dtype()));
  // One mask, made from the first layer's cache, serves all layers, so the caches must stay at the
  // same position.
  const auto mask = createAttentionMask(h, blocks::cacheAt(caches, 0));
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, blocks::cacheAt(caches, i));
  return (*norm)(h);
}

MiniCPMModel::MiniCPMModel(const MiniCPMConfiguration& args)
    : DecoderModel{std::make_shared<MiniCPMModelInner>(blocks::validated(args)),
                   blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))},
      configuration(args) {}

mx::array MiniCPMModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto h = (*model)(inputs, cache);
  // With hidden_size 2304 and dim_model_base 256 the hidden states are divided by 9.
  const float width = static_cast<float>(configuration.hiddenSize) / static_cast<float>(configuration.dimModelBase);
  if (width != 0.0f) h = mx::divide(h, mx::array(width, h.dtype()));
  return blocks::outputLogits(h, lmHead, *model->embedTokens);
}

// Erasing a key that is not there does nothing, so tied checkpoints load with or without a
// separate head.
WeightMap MiniCPMModel::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  return weights;
}

}  // namespace lm
