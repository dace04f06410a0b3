#include "lm/models/families/mimo.h"

#include <cmath>

#include "lm/models/families/decoder_support.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

MiMoConfiguration MiMoConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  MiMoConfiguration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings", 32768);
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", false);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  c.numNextnPredictLayers = r.decode<int64_t>("num_nextn_predict_layers", 2);
  return c;
}

MiMoConfiguration MiMoConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON MiMoConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = decoder::encodeMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["num_nextn_predict_layers"] = numNextnPredictLayers;
  return j;
}

float MiMoConfiguration::ropeScale() const {
  if (!ropeScaling) return 1.0f;
  auto type = ropeScaling->find("type");
  if (type == ropeScaling->end() || type->second.asString() != std::optional<std::string>("linear")) return 1.0f;
  auto factor = ropeScaling->find("factor");
  if (factor == ropeScaling->end()) return 1.0f;
  auto f = factor->second.asFloat();
  if (!f) throw InvalidConfigurationError("ropeScaling.factor must be a float");
  return 1.0f / *f;
}

void MiMoConfiguration::validateForConstruction() const {
  decoder::Limits limits("MiMo");
  limits.size("hidden_size", hiddenSize);
  limits.size("intermediate_size", intermediateSize);
  limits.size("vocab_size", vocabularySize);
  limits.layers("num_hidden_layers", hiddenLayers);
  limits.heads(attentionHeads, kvHeads);
  limits.headDim(headDim(), attentionHeads, "hidden_size / num_attention_heads");
  const float s = ropeScale();
  if (!std::isfinite(s) || s <= 0) limits.fail("rope_scaling 'factor' must be a positive finite number");
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) limits.fail("rope_theta must be a positive number");
}

// ---------------------------------------------------------------- network

MiMoAttention::MiMoAttention(const MiMoConfiguration& args)
    : heads(static_cast<int>(args.attentionHeads)),
      kvHeads(static_cast<int>(args.kvHeads)),
      headDim(static_cast<int>(args.headDim())) {
  const int H = static_cast<int>(args.hiddenSize);
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  wq = std::make_shared<mx::nn::Linear>(H, heads * headDim, true);
  wk = std::make_shared<mx::nn::Linear>(H, kvHeads * headDim, true);
  wv = std::make_shared<mx::nn::Linear>(H, kvHeads * headDim, true);
  wo = std::make_shared<mx::nn::Linear>(heads * headDim, H, false);
  rope = std::make_shared<mx::nn::RoPE>(headDim, args.ropeTraditional, args.ropeTheta, args.ropeScale());
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("rope", rope);
}

mx::array MiMoAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto q = decoder::splitHeads((*wq)(x), heads);
  auto k = decoder::splitHeads((*wk)(x), kvHeads);
  auto v = decoder::splitHeads((*wv)(x), kvHeads);
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  return (*wo)(decoder::mergeHeads(attentionWithCacheUpdate(q, k, v, cache, scale, mask)));
}

MiMoTransformerBlock::MiMoTransformerBlock(const MiMoConfiguration& args)
    : attention(std::make_shared<MiMoAttention>(args)),
      mlp(std::make_shared<LlamaMLP>(static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize),
                                     false)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array MiMoTransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

MiMoModelInner::MiMoModelInner(const MiMoConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      numNextnPredictLayers(args.numNextnPredictLayers) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<MiMoTransformerBlock>(args));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array MiMoModelInner::operator()(const mx::array& inputs, KVCacheList* cache) const {
  if (cache && !cache->empty() && cache->size() != layers.size())
    throw std::invalid_argument("MiMoModel: expected " + std::to_string(layers.size()) + " caches, got " +
                                std::to_string(cache->size()));
  auto h = (*embedTokens)(inputs);
  const auto mask = createAttentionMask(h, decoder::cacheAt(cache, 0));
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, decoder::cacheAt(cache, i));
  return (*norm)(h);
}

namespace {
const MiMoConfiguration& validated(const MiMoConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

MiMoModel::MiMoModel(const MiMoConfiguration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      model(std::make_shared<MiMoModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array MiMoModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto h = (*model)(inputs, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->as_linear(h);
}

WeightMap MiMoModel::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  for (auto it = weights.begin(); it != weights.end();) {
    const std::string& key = it->first;
    const bool drop =
        key.find("self_attn.rotary_emb.inv_freq") != std::string::npos || key.rfind("model.mtp_layers.", 0) == 0;
    it = drop ? weights.erase(it) : std::next(it);
  }
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> MiMoModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
