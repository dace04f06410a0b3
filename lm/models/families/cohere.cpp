#include "lm/models/families/cohere.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace lm {

CohereConfiguration CohereConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  CohereConfiguration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.layerNormEps = r.decode<float>("layer_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.ropeTheta = r.decode<float>("rope_theta", 8000000.0f);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.logitScale = r.decode<float>("logit_scale");
  c.useQKNorm = r.decode<bool>("use_qk_norm", false);
  c.attentionBias = r.decode<bool>("attention_bias", false);
  return c;
}

ConfigJSON CohereConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["vocab_size"] = vocabularySize;
  j["layer_norm_eps"] = layerNormEps;
  j["logit_scale"] = logitScale;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  if (useQKNorm) j["use_qk_norm"] = true;
  if (attentionBias) j["attention_bias"] = true;
  return j;
}

void CohereConfiguration::validateForConstruction() const {
  blocks::ConfigChecks check("Cohere");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", hiddenLayers);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.headSize(headDim());
  check.product("the number of heads times the head size", {attentionHeads, headDim()});
  check.positiveNumber("rope_theta", ropeTheta);
}

CohereAttention::CohereAttention(const CohereConfiguration& args_)
    : args(args_),
      scale(std::pow(static_cast<float>(args_.headDim()), -0.5f)),
      heads(static_cast<int>(args_.attentionHeads)),
      kvHeads(static_cast<int>(args_.kvHeads)) {
  const int H = static_cast<int>(args.hiddenSize), D = static_cast<int>(args.headDim());
  wq = std::make_shared<mx::nn::Linear>(H, heads * D, args.attentionBias);
  wk = std::make_shared<mx::nn::Linear>(H, kvHeads * D, args.attentionBias);
  wv = std::make_shared<mx::nn::Linear>(H, kvHeads * D, args.attentionBias);
  wo = std::make_shared<mx::nn::Linear>(heads * D, H, args.attentionBias);
  rope = std::make_shared<mx::nn::RoPE>(D, args.ropeTraditional, args.ropeTheta, 1.0f);
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("rope", rope);
  if (args.useQKNorm) {
    qNorm = std::make_shared<CohereHeadNorm>(heads, D, args.layerNormEps);
    kNorm = std::make_shared<CohereHeadNorm>(kvHeads, D, args.layerNormEps);
    register_module("q_norm", qNorm);
    register_module("k_norm", kNorm);
  }
}

CohereHeadNorm::CohereHeadNorm(int heads, int headDim, float eps_) : weight(mx::ones({heads, headDim})), eps(eps_) {
  register_parameter("weight", weight);
}

mx::array CohereHeadNorm::operator()(const mx::array& x) const {
  // The statistics and the product with the weight in float32, rounded once to x's type.
  auto n = mx::fast::layer_norm(mx::astype(x, mx::float32), std::nullopt, std::nullopt, eps);
  return mx::astype(mx::multiply(n, mx::astype(weight, mx::float32)), x.dtype());
}

mx::array CohereAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto q = mx::reshape((*wq)(x), {B, L, heads, -1});
  auto k = mx::reshape((*wk)(x), {B, L, kvHeads, -1});
  if (qNorm) {
    q = (*qNorm)(q);
    k = (*kNorm)(k);
  }
  q = mx::transpose(q, {0, 2, 1, 3});
  k = mx::transpose(k, {0, 2, 1, 3});
  auto v = mx::transpose(mx::reshape((*wv)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  auto out = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*wo)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

CohereMLP::CohereMLP(int dimensions, int hiddenDimensions)
    : gate(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, false)),
      down(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, false)),
      up(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, false)) {
  register_module("gate_proj", gate);
  register_module("down_proj", down);
  register_module("up_proj", up);
}

mx::array CohereMLP::operator()(const mx::array& x) const {
  return (*down)(mx::nn::silu_multiply((*gate)(x), (*up)(x)));
}

CohereTransformerBlock::CohereTransformerBlock(const CohereConfiguration& args)
    : attention(std::make_shared<CohereAttention>(args)),
      mlp(std::make_shared<CohereMLP>(static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize))),
      inputLayerNorm(std::make_shared<mx::nn::LayerNorm>(static_cast<int>(args.hiddenSize), args.layerNormEps, true, false)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
}

mx::array CohereTransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                             KVCache* cache) const {
  auto h = (*inputLayerNorm)(x);
  auto a = (*attention)(h, mask, cache);
  auto f = (*mlp)(h);
  return mx::add(mx::add(a, f), x);
}

CohereModelInner::CohereModelInner(const CohereConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::LayerNorm>(static_cast<int>(args.hiddenSize), args.layerNormEps, true, false)) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<CohereTransformerBlock>(args));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array CohereModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  blocks::layerCaches("CohereModel", cache, layers.size(), blocks::CacheCount::atLeast);
  auto h = (*embedTokens)(inputs);
  const auto mask = createAttentionMask(h, blocks::cacheAt(cache, 0));
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, blocks::cacheAt(cache, i));
  return (*norm)(h);
}

namespace {
const CohereConfiguration& validated(const CohereConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

CohereModel::CohereModel(const CohereConfiguration& args)
    : vocabularySize(static_cast<int>(validated(args).vocabularySize)),
      model(std::make_shared<CohereModelInner>(args)),
      logitScale(args.logitScale),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  register_module("model", model);
}

mx::array CohereModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto logits = model->embedTokens->as_linear((*model)(inputs, cache));
  return mx::multiply(logits, mx::array(logitScale, logits.dtype()));
}

std::vector<std::shared_ptr<mx::nn::Module>> CohereModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
