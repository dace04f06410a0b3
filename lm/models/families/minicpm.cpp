#include "lm/models/families/minicpm.h"

#include <cmath>

#include "lm/models/families/decoder_support.h"
#include "lm/runtime/layers/attention.h"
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
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.attentionHeads);
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.dimModelBase = r.decode<int64_t>("dim_model_base", c.hiddenSize);
  c.scaleDepth = r.decode<float>("scale_depth", 1.0f);
  c.scaleEmb = r.decode<float>("scale_emb", 1.0f);
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  return c;
}

MiniCPMConfiguration MiniCPMConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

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
  if (ropeScaling) j["rope_scaling"] = decoder::encodeMap(*ropeScaling);
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["dim_model_base"] = dimModelBase;
  j["scale_depth"] = scaleDepth;
  j["scale_emb"] = scaleEmb;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

void MiniCPMConfiguration::validateForConstruction() const {
  decoder::Limits limits("MiniCPM");
  limits.size("hidden_size", hiddenSize);
  limits.size("intermediate_size", intermediateSize);
  limits.size("vocab_size", vocabularySize);
  limits.layers("num_hidden_layers", hiddenLayers);
  limits.heads(attentionHeads, kvHeads);
  limits.headDim(headDim(), attentionHeads, "hidden_size / num_attention_heads");
  // A zero or negative base would zero or flip every logit.
  limits.size("dim_model_base", dimModelBase);
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) limits.fail("rope_theta must be a positive number");
  try {
    initializeRope(static_cast<int>(headDim()), ropeTheta, false, ropeScaling,
                   static_cast<int>(std::min<int64_t>(maxPositionEmbeddings, decoder::Limits::kMaxSize)));
  } catch (const std::invalid_argument& e) {
    limits.fail(e.what());
  }
}

MiniCPMAttention::MiniCPMAttention(const MiniCPMConfiguration& args)
    : heads(static_cast<int>(args.attentionHeads)),
      kvHeads(static_cast<int>(args.kvHeads)),
      headDim(static_cast<int>(args.headDim())) {
  const int H = static_cast<int>(args.hiddenSize);
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  wq = std::make_shared<mx::nn::Linear>(H, heads * headDim, false);
  wk = std::make_shared<mx::nn::Linear>(H, kvHeads * headDim, false);
  wv = std::make_shared<mx::nn::Linear>(H, kvHeads * headDim, false);
  wo = std::make_shared<mx::nn::Linear>(heads * headDim, H, false);
  rope = initializeRope(headDim, args.ropeTheta, false, args.ropeScaling,
                        static_cast<int>(std::min<int64_t>(args.maxPositionEmbeddings, decoder::Limits::kMaxSize)));
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("rope", rope);
}

mx::array MiniCPMAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto q = decoder::splitHeads((*wq)(x), heads);
  auto k = decoder::splitHeads((*wk)(x), kvHeads);
  auto v = decoder::splitHeads((*wv)(x), kvHeads);
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  return (*wo)(decoder::mergeHeads(attentionWithCacheUpdate(q, k, v, cache, scale, mask)));
}

MiniCPMDecoderLayer::MiniCPMDecoderLayer(const MiniCPMConfiguration& args)
    : residualScale(args.scaleDepth / std::sqrt(static_cast<float>(args.hiddenLayers))),
      attention(std::make_shared<MiniCPMAttention>(args)),
      mlp(std::make_shared<LlamaMLP>(static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize),
                                     false)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array MiniCPMDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto h = mx::add(x, mx::multiply((*attention)((*inputLayerNorm)(x), mask, cache), mx::array(residualScale, x.dtype())));
  return mx::add(h, mx::multiply((*mlp)((*postAttentionLayerNorm)(h)), mx::array(residualScale, x.dtype())));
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

mx::array MiniCPMModelInner::operator()(const mx::array& inputs, KVCacheList* cache) const {
  if (cache && !cache->empty() && cache->size() != layers.size())
    throw std::invalid_argument("MiniCPMModel: expected " + std::to_string(layers.size()) + " caches, got " +
                                std::to_string(cache->size()));
  auto h = (*embedTokens)(inputs);
  if (scaleEmb != 1.0f) h = mx::multiply(h, mx::array(scaleEmb, h.dtype()));
  const auto mask = createAttentionMask(h, decoder::cacheAt(cache, 0));
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, decoder::cacheAt(cache, i));
  return (*norm)(h);
}

namespace {
const MiniCPMConfiguration& validated(const MiniCPMConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

MiniCPMModel::MiniCPMModel(const MiniCPMConfiguration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      model(std::make_shared<MiniCPMModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array MiniCPMModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto h = (*model)(inputs, cache);
  const float width =
      static_cast<float>(configuration.hiddenSize) / static_cast<float>(configuration.dimModelBase);
  if (width != 0.0f) h = mx::divide(h, mx::array(width, h.dtype()));
  return lmHead ? (*lmHead)(h) : model->embedTokens->as_linear(h);
}

WeightMap MiniCPMModel::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> MiniCPMModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
