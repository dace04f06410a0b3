#include "lm/models/families/ernie45.h"

#include <cmath>

#include "lm/models/families/dense_support.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

Ernie45Configuration Ernie45Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Ernie45Configuration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.numAttentionHeads = r.decode<int64_t>("num_attention_heads");
  c.numKeyValueHeads = r.decode<int64_t>("num_key_value_heads");
  c.headDim = r.decode<int64_t>("head_dim");
  c.numHiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.ropeTheta = r.decode<float>("rope_theta");
  c.useBias = r.decode<bool>("use_bias");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings");
  return c;
}

ConfigJSON Ernie45Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["head_dim"] = headDim;
  j["num_hidden_layers"] = numHiddenLayers;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["rope_theta"] = ropeTheta;
  j["use_bias"] = useBias;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

void Ernie45Configuration::validateForConstruction() const {
  checks::BuildChecks check("Ernie45");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", numHiddenLayers);
  check.positive("num_attention_heads", numAttentionHeads);
  check.positive("num_key_value_heads", numKeyValueHeads);
  check.grouped("num_attention_heads", numAttentionHeads, "num_key_value_heads", numKeyValueHeads);
  check.positive("head_dim", headDim);
  check.headSize(headDim, numAttentionHeads);
  check.ropeBase("rope_theta", ropeTheta);
}

Ernie45Attention::Ernie45Attention(const Ernie45Configuration& args)
    : nHeads(static_cast<int>(args.numAttentionHeads)),
      nKVHeads(static_cast<int>(args.numKeyValueHeads)),
      headDim(static_cast<int>(args.headDim)),
      scale(std::pow(static_cast<float>(args.headDim), -0.5f)) {
  const int H = static_cast<int>(args.hiddenSize);
  qProj = std::make_shared<mx::nn::Linear>(H, nHeads * headDim, args.useBias);
  kProj = std::make_shared<mx::nn::Linear>(H, nKVHeads * headDim, args.useBias);
  vProj = std::make_shared<mx::nn::Linear>(H, nKVHeads * headDim, args.useBias);
  oProj = std::make_shared<mx::nn::Linear>(nHeads * headDim, H, args.useBias);
  rope = std::make_shared<mx::nn::RoPE>(headDim, true, args.ropeTheta, 1.0f);
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
  register_module("rope", rope);
}

mx::array Ernie45Attention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto q = mx::transpose(mx::reshape((*qProj)(x), {B, L, nHeads, -1}), {0, 2, 1, 3});
  auto k = mx::transpose(mx::reshape((*kProj)(x), {B, L, nKVHeads, -1}), {0, 2, 1, 3});
  auto v = mx::transpose(mx::reshape((*vProj)(x), {B, L, nKVHeads, -1}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  auto out = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*oProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

Ernie45MLP::Ernie45MLP(int dimensions, int hiddenDimensions, bool bias)
    : gateProj(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, bias)),
      downProj(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, bias)),
      upProj(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, bias)) {
  register_module("gate_proj", gateProj);
  register_module("down_proj", downProj);
  register_module("up_proj", upProj);
}

mx::array Ernie45MLP::operator()(const mx::array& x) const {
  return (*downProj)(mx::nn::silu_multiply((*gateProj)(x), (*upProj)(x)));
}

Ernie45DecoderLayer::Ernie45DecoderLayer(const Ernie45Configuration& args)
    : attention(std::make_shared<Ernie45Attention>(args)),
      mlp(std::make_shared<Ernie45MLP>(static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize),
                                       args.useBias)),
      inputLayernorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayernorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayernorm);
  register_module("post_attention_layernorm", postAttentionLayernorm);
}

mx::array Ernie45DecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto h = mx::add(x, (*attention)((*inputLayernorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayernorm)(h)));
}

Ernie45ModelInner::Ernie45ModelInner(const Ernie45Configuration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  for (int64_t i = 0; i < args.numHiddenLayers; ++i) layers.push_back(std::make_shared<Ernie45DecoderLayer>(args));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array Ernie45ModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  checks::checkCacheCount("Ernie45Model", cache, layers.size());
  auto h = (*embedTokens)(inputs);
  const auto mask = createAttentionMask(h, checks::firstCache(cache));
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, checks::cacheAt(cache, i));
  return (*norm)(h);
}

namespace {
const Ernie45Configuration& validated(const Ernie45Configuration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

Ernie45Model::Ernie45Model(const Ernie45Configuration& args)
    : vocabularySize(static_cast<int>(validated(args).vocabularySize)),
      model(std::make_shared<Ernie45ModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.numHiddenLayers), static_cast<int>(args.numKeyValueHeads)) {
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array Ernie45Model::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto h = (*model)(inputs, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->as_linear(h);
}

std::vector<std::shared_ptr<mx::nn::Module>> Ernie45Model::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
