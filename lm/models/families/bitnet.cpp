#include "lm/models/families/bitnet.h"

#include <cmath>

#include "lm/models/families/dense_support.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/ops.h"

namespace lm {

int64_t BitnetConfiguration::headDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

BitnetConfiguration BitnetConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  BitnetConfiguration c;
  c.modelType = r.decode<std::string>("model_type", "bitnet");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.headDimensions = r.decodeIfPresent<int64_t>("head_dim");
  c.maxPositionEmbeddings = r.decodeIfPresent<int64_t>("max_position_embeddings");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.attentionHeads);
  c.attentionBias = r.decode<bool>("attention_bias", false);
  c.mlpBias = r.decode<bool>("mlp_bias", false);
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", false);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", true);
  return c;
}

ConfigJSON BitnetConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  if (headDimensions) j["head_dim"] = *headDimensions;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["num_key_value_heads"] = keyValueHeads();
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = checks::encodeRopeScaling(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

void BitnetConfiguration::validateForConstruction() const {
  checks::BuildChecks check("Bitnet");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", hiddenLayers);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", keyValueHeads());
  check.grouped("num_attention_heads", attentionHeads, "num_key_value_heads", keyValueHeads());
  if (headDimensions) check.positive("head_dim", *headDimensions);
  check.headSize(headDim(), attentionHeads);
  check.ropeBase("rope_theta", ropeTheta);
  // The ternary layers pack four output rows per byte.
  auto quad = [&](const char* what, int64_t width) {
    if (width % 4 != 0) check.fail(std::string(what) + " (" + std::to_string(width) + ") must be a multiple of 4");
  };
  quad("hidden_size", hiddenSize);
  quad("intermediate_size", intermediateSize);
  quad("num_attention_heads * head size", attentionHeads * headDim());
  quad("num_key_value_heads * head size", keyValueHeads() * headDim());
  checks::linearRopeScale(ropeScaling);
}

BitnetAttention::BitnetAttention(const BitnetConfiguration& args_)
    : args(args_),
      scale(std::pow(static_cast<float>(args_.headDim()), -0.5f)),
      heads(static_cast<int>(args_.attentionHeads)),
      kvHeads(static_cast<int>(args_.keyValueHeads())) {
  const int64_t E = args.hiddenSize, D = args.headDim();
  qProj = std::make_shared<BitLinear>(E, heads * D, args.attentionBias);
  kProj = std::make_shared<BitLinear>(E, kvHeads * D, args.attentionBias);
  vProj = std::make_shared<BitLinear>(E, kvHeads * D, args.attentionBias);
  oProj = std::make_shared<BitLinear>(heads * D, E, args.attentionBias);
  attnSubNorm = std::make_shared<mx::nn::RMSNorm>(static_cast<int>(E), args.rmsNormEps);
  rope = std::make_shared<mx::nn::RoPE>(static_cast<int>(D), args.ropeTraditional, args.ropeTheta,
                                        checks::linearRopeScale(args.ropeScaling));
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
  register_module("attn_sub_norm", attnSubNorm);
  register_module("rope", rope);
}

mx::array BitnetAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto q = mx::transpose(mx::reshape((*qProj)(x), {B, L, heads, -1}), {0, 2, 1, 3});
  auto k = mx::transpose(mx::reshape((*kProj)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  auto v = mx::transpose(mx::reshape((*vProj)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  auto out = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1});
  return (*oProj)((*attnSubNorm)(out));
}

BitnetMLP::BitnetMLP(const BitnetConfiguration& args) {
  const int64_t E = args.hiddenSize, I = args.intermediateSize;
  gateProj = std::make_shared<BitLinear>(E, I, args.mlpBias);
  downProj = std::make_shared<BitLinear>(I, E, args.mlpBias);
  upProj = std::make_shared<BitLinear>(E, I, args.mlpBias);
  ffnSubNorm = std::make_shared<mx::nn::RMSNorm>(static_cast<int>(I), args.rmsNormEps);
  register_module("gate_proj", gateProj);
  register_module("down_proj", downProj);
  register_module("up_proj", upProj);
  register_module("ffn_sub_norm", ffnSubNorm);
}

mx::array BitnetMLP::operator()(const mx::array& x) const {
  auto a = (*gateProj)(x);
  auto g = mx::square(mx::maximum(a, mx::zeros_like(a)));
  return (*downProj)((*ffnSubNorm)(mx::multiply(g, (*upProj)(x))));
}

BitnetTransformerBlock::BitnetTransformerBlock(const BitnetConfiguration& args)
    : attention(std::make_shared<BitnetAttention>(args)),
      mlp(std::make_shared<BitnetMLP>(args)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array BitnetTransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                             KVCache* cache) const {
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

BitnetModelInner::BitnetModelInner(const BitnetConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<BitnetTransformerBlock>(args));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array BitnetModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  checks::checkCacheCount("BitnetModel", cache, layers.size());
  auto h = (*embedTokens)(inputs);
  const auto mask = createAttentionMask(h, checks::firstCache(cache));
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, checks::cacheAt(cache, i));
  return (*norm)(h);
}

namespace {
const BitnetConfiguration& validated(const BitnetConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

BitnetModel::BitnetModel(const BitnetConfiguration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      model(std::make_shared<BitnetModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.keyValueHeads())) {
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array BitnetModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto h = (*model)(inputs, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->as_linear(h);
}

WeightMap BitnetModel::sanitize(WeightMap weights) const {
  for (auto it = weights.begin(); it != weights.end();) {
    const bool rotary = it->first.find("self_attn.rotary_emb.inv_freq") != std::string::npos;
    const bool tiedHead = configuration.tieWordEmbeddings && it->first.rfind("lm_head.", 0) == 0;
    it = rotary || tiedHead ? weights.erase(it) : std::next(it);
  }
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> BitnetModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
