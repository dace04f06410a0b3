#include "lm/models/families/lille130m.h"

#include <algorithm>
#include <cmath>

#include "lm/models/families/dense_support.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

int64_t Lille130mConfiguration::feedForwardWidth() const {
  const float units = static_cast<float>(8 * hiddenSize / 3) / 256.0f;
  return std::max<int64_t>(1, 256 * static_cast<int64_t>(std::round(units)));
}

Lille130mConfiguration Lille130mConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Lille130mConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.blockSize = r.decode<int64_t>("block_size");
  c.layerNormEps = r.decode<float>("layer_norm_eps");
  c.hiddenSize = r.decode<int64_t>("n_embd");
  c.attentionHeads = r.decode<int64_t>("n_head");
  c.kvHeads = r.decode<int64_t>("n_kv_heads");
  c.hiddenLayers = r.decode<int64_t>("n_layer");
  c.ropeTheta = r.decode<float>("rope_theta");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  return c;
}

ConfigJSON Lille130mConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["block_size"] = blockSize;
  j["layer_norm_eps"] = layerNormEps;
  j["n_embd"] = hiddenSize;
  j["n_head"] = attentionHeads;
  j["n_kv_heads"] = kvHeads;
  j["n_layer"] = hiddenLayers;
  j["rope_theta"] = ropeTheta;
  j["vocab_size"] = vocabularySize;
  return j;
}

void Lille130mConfiguration::validateForConstruction() const {
  checks::BuildChecks check("Lille130m");
  check.positive("n_embd", hiddenSize);
  if (hiddenSize > (int64_t{1} << 28)) check.fail("n_embd is too large");
  check.positive("vocab_size", vocabularySize);
  check.layers("n_layer", hiddenLayers);
  check.positive("n_head", attentionHeads);
  check.positive("n_kv_heads", kvHeads);
  check.grouped("n_head", attentionHeads, "n_kv_heads", kvHeads);
  check.headSize(headDim(), attentionHeads);
  check.ropeBase("rope_theta", ropeTheta);
}

Lille130mAttention::Lille130mAttention(const Lille130mConfiguration& args_)
    : args(args_),
      headDim(static_cast<int>(args_.headDim())),
      scale(std::pow(static_cast<float>(args_.headDim()), -0.5f)) {
  const int E = static_cast<int>(args.hiddenSize), H = static_cast<int>(args.attentionHeads),
            KV = static_cast<int>(args.kvHeads);
  qkvProj = std::make_shared<mx::nn::Linear>(E, (H + 2 * KV) * headDim, false);
  outProj = std::make_shared<mx::nn::Linear>(H * headDim, E, false);
  norm = std::make_shared<mx::nn::RMSNorm>(E, args.layerNormEps);
  rope = std::make_shared<mx::nn::RoPE>(headDim, true, args.ropeTheta, 1.0f);
  register_module("qkv_proj", qkvProj);
  register_module("out_proj", outProj);
  register_module("norm", norm);
  register_module("rope", rope);
}

mx::array Lille130mAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1), H = static_cast<int>(args.attentionHeads),
            KV = static_cast<int>(args.kvHeads), D = headDim;
  auto qkv = (*qkvProj)((*norm)(x));
  auto q = mx::slice(qkv, {0, 0, 0}, {B, L, H * D});
  auto k = mx::slice(qkv, {0, 0, H * D}, {B, L, (H + KV) * D});
  auto v = mx::slice(qkv, {0, 0, (H + KV) * D}, {B, L, (H + 2 * KV) * D});
  q = mx::transpose(mx::reshape(q, {B, L, H, -1}), {0, 2, 1, 3});
  k = mx::transpose(mx::reshape(k, {B, L, KV, -1}), {0, 2, 1, 3});
  v = mx::transpose(mx::reshape(v, {B, L, KV, -1}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  auto out = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*outProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

Lille130mMLP::Lille130mMLP(const Lille130mConfiguration& args) {
  const int E = static_cast<int>(args.hiddenSize), F = static_cast<int>(args.feedForwardWidth());
  norm = std::make_shared<mx::nn::RMSNorm>(E, args.layerNormEps);
  gate = std::make_shared<mx::nn::Linear>(E, F, false);
  up = std::make_shared<mx::nn::Linear>(E, F, false);
  down = std::make_shared<mx::nn::Linear>(F, E, false);
  register_module("norm", norm);
  register_module("gate_proj", gate);
  register_module("up_proj", up);
  register_module("down_proj", down);
}

mx::array Lille130mMLP::operator()(const mx::array& x) const {
  auto h = (*norm)(x);
  return (*down)(mx::nn::silu_multiply((*gate)(h), (*up)(h)));
}

Lille130mBlock::Lille130mBlock(const Lille130mConfiguration& args)
    : attention(std::make_shared<Lille130mAttention>(args)), feedForward(std::make_shared<Lille130mMLP>(args)) {
  register_module("attention", attention);
  register_module("feed_forward", feedForward);
}

mx::array Lille130mBlock::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto h = mx::add(x, (*attention)(x, mask, cache));
  return mx::add(h, (*feedForward)(h));
}

Lille130mModelInner::Lille130mModelInner(const Lille130mConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.layerNormEps)) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<Lille130mBlock>(args));
  register_module("tok_embeddings", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array Lille130mModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  checks::checkCacheCount("Lille130mModel", cache, layers.size());
  auto h = (*embedTokens)(inputs);
  const auto mask = createAttentionMask(h, checks::firstCache(cache));
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, checks::cacheAt(cache, i));
  return (*norm)(h);
}

namespace {
const Lille130mConfiguration& validated(const Lille130mConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

Lille130mModel::Lille130mModel(const Lille130mConfiguration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      transformer(std::make_shared<Lille130mModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  register_module("transformer", transformer);
}

mx::array Lille130mModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  return transformer->embedTokens->as_linear((*transformer)(inputs, cache));
}

WeightMap Lille130mModel::sanitize(WeightMap weights) const {
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("rotary_emb") != std::string::npos ? weights.erase(it) : std::next(it);
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> Lille130mModel::loraLayers() const {
  return {transformer->layers.begin(), transformer->layers.end()};
}

}  // namespace lm
