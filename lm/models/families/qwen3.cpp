#include "lm/models/families/qwen3.h"

#include <cmath>

#include "lm/models/families/dense_family_support.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

Qwen3Configuration Qwen3Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Qwen3Configuration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.ropeTheta = r.decode<float>("rope_theta", 1000000.0f);
  c.headDim = r.decode<int64_t>("head_dim");
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings", 32768);
  c.attentionBias = r.decode<bool>("attention_bias", false);
  return c;
}

Qwen3Configuration Qwen3Configuration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON Qwen3Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["head_dim"] = headDim;
  if (ropeScaling) j["rope_scaling"] = dense::encodeScaling(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (attentionBias) j["attention_bias"] = true;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  return j;
}

void Qwen3Configuration::validateForConstruction() const {
  dense::SizeChecks check("Qwen3");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layers(hiddenLayers);
  check.grouped(attentionHeads, kvHeads);
  check.headSize(headDim, true);
  check.product("num_attention_heads * head_dim", attentionHeads, headDim);
  check.ropeBase(ropeTheta);
  dense::linearRopeScale(ropeScaling);
}

// ---------------------------------------------------------------- modules

Qwen3Attention::Qwen3Attention(const Qwen3Configuration& args_)
    : args(args_),
      heads(static_cast<int>(args_.attentionHeads)),
      kvHeads(static_cast<int>(args_.kvHeads)),
      headDim(static_cast<int>(args_.headDim)) {
  const int D = static_cast<int>(args.hiddenSize);
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  wq = std::make_shared<mx::nn::Linear>(D, heads * headDim, args.attentionBias);
  wk = std::make_shared<mx::nn::Linear>(D, kvHeads * headDim, args.attentionBias);
  wv = std::make_shared<mx::nn::Linear>(D, kvHeads * headDim, args.attentionBias);
  wo = std::make_shared<mx::nn::Linear>(heads * headDim, D, args.attentionBias);
  qNorm = std::make_shared<mx::nn::RMSNorm>(headDim, args.rmsNormEps);
  kNorm = std::make_shared<mx::nn::RMSNorm>(headDim, args.rmsNormEps);
  rope = std::make_shared<mx::nn::RoPE>(headDim, false, args.ropeTheta, dense::linearRopeScale(args.ropeScaling));
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
  register_module("rope", rope);
}

mx::array Qwen3Attention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto queries = mx::transpose((*qNorm)(mx::reshape((*wq)(x), {B, L, heads, -1})), {0, 2, 1, 3});
  auto keys = mx::transpose((*kNorm)(mx::reshape((*wk)(x), {B, L, kvHeads, -1})), {0, 2, 1, 3});
  auto values = mx::transpose(mx::reshape((*wv)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  queries = (*rope)(queries, offset);
  keys = (*rope)(keys, offset);
  auto out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  return (*wo)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

Qwen3MLP::Qwen3MLP(int dimensions, int hiddenDimensions, bool bias)
    : gate(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, bias)),
      down(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, bias)),
      up(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, bias)) {
  register_module("gate_proj", gate);
  register_module("down_proj", down);
  register_module("up_proj", up);
}

mx::array Qwen3MLP::operator()(const mx::array& x) const {
  return (*down)(mx::nn::silu_multiply((*gate)(x), (*up)(x)));
}

Qwen3TransformerBlock::Qwen3TransformerBlock(const Qwen3Configuration& args)
    : attention(std::make_shared<Qwen3Attention>(args)),
      mlp(std::make_shared<Qwen3MLP>(static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize))),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array Qwen3TransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                            KVCache* cache) const {
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

Qwen3ModelInner::Qwen3ModelInner(const Qwen3Configuration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<Qwen3TransformerBlock>(args));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array Qwen3ModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  dense::checkCacheCount("Qwen3Model", cache, layers.size());
  auto h = (*embedTokens)(inputs);
  const AttentionMaskMode mask = createAttentionMask(h, cache && !cache->empty() ? (*cache)[0].get() : nullptr);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cache ? (*cache)[i].get() : nullptr);
  return (*norm)(h);
}

namespace {
const Qwen3Configuration& validated(const Qwen3Configuration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

Qwen3Model::Qwen3Model(const Qwen3Configuration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      model(std::make_shared<Qwen3ModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array Qwen3Model::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto out = (*model)(inputs, cache && !cache->empty() ? cache : nullptr);
  return lmHead ? (*lmHead)(out) : model->embedTokens->as_linear(out);
}

WeightMap Qwen3Model::sanitize(WeightMap weights) const {
  // The quantized companions of a dropped head would be left without a parameter.
  if (configuration.tieWordEmbeddings)
    for (const char* k : {"lm_head.weight", "lm_head.scales", "lm_head.biases"}) weights.erase(k);
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> Qwen3Model::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
