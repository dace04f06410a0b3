#include "lm/models/families/phimoe.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/experts.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

PhiMoEConfiguration PhiMoEConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  PhiMoEConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.originalMaxPositionEmbeddings = r.decode<int64_t>("original_max_position_embeddings");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.ropeScaling = r.decodeIfPresent<RopeScalingWithFactorArrays>("rope_scaling");
  c.numLocalExperts = r.decode<int64_t>("num_local_experts");
  c.numExpertsPerToken = r.decode<int64_t>("num_experts_per_tok");
  c.ropeTheta = r.decode<float>("rope_theta");
  return c;
}

PhiMoEConfiguration PhiMoEConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON PhiMoEConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["original_max_position_embeddings"] = originalMaxPositionEmbeddings;
  j["rms_norm_eps"] = rmsNormEps;
  if (ropeScaling) j["rope_scaling"] = ropeScaling->encode();
  j["num_local_experts"] = numLocalExperts;
  j["num_experts_per_tok"] = numExpertsPerToken;
  j["rope_theta"] = ropeTheta;
  return j;
}

void PhiMoEConfiguration::validateForConstruction() const {
  const blocks::ConfigChecks check("PhiMoE");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layers("num_hidden_layers", hiddenLayers);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.givenOrDerivedHeadSize(headDim(), false);
  check.positiveNumber("rope_theta", ropeTheta);
  check.positive("max_position_embeddings", maxPositionEmbeddings);
  check.positive("original_max_position_embeddings", originalMaxPositionEmbeddings);
  check.positive("num_local_experts", numLocalExperts);
  if (numExpertsPerToken < 1 || numExpertsPerToken > numLocalExperts)
    check.fail("num_experts_per_tok must be between 1 and num_local_experts (" + std::to_string(numLocalExperts) +
               "), got " + std::to_string(numExpertsPerToken));
  check.product("num_local_experts * intermediate_size", {numLocalExperts, intermediateSize});
}

namespace {

// A per-pair factor list of one entry stands for that entry in every pair.
std::vector<float> pairFactors(const std::vector<float>& factors, int dims) {
  if (factors.size() == 1 && dims >= 2) return std::vector<float>(static_cast<size_t>(dims / 2), factors[0]);
  return factors;
}

}  // namespace

PhiMoEAttention::PhiMoEAttention(const PhiMoEConfiguration& args_)
    : args(args_),
      heads(static_cast<int>(args_.attentionHeads)),
      kvHeads(static_cast<int>(args_.kvHeads)),
      headDim(static_cast<int>(args_.headDim())) {
  const int D = static_cast<int>(args.hiddenSize);
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  wq = std::make_shared<mx::nn::Linear>(D, heads * headDim, true);
  wk = std::make_shared<mx::nn::Linear>(D, kvHeads * headDim, true);
  wv = std::make_shared<mx::nn::Linear>(D, kvHeads * headDim, true);
  wo = std::make_shared<mx::nn::Linear>(heads * headDim, D, true);
  const std::vector<float> unit = {1.0f};
  const auto& s = args.ropeScaling;
  rope = std::make_shared<SuScaledRoPE>(
      headDim, args.ropeTheta, static_cast<int>(args.maxPositionEmbeddings),
      static_cast<int>(args.originalMaxPositionEmbeddings),
      pairFactors(s && s->shortFactor ? *s->shortFactor : unit, headDim),
      pairFactors(s && s->longFactor ? *s->longFactor : unit, headDim), s ? s->shortMScale : std::nullopt, s ? s->longMScale : std::nullopt);
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("rope", rope);
}

mx::array PhiMoEAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto queries = mx::transpose(mx::reshape((*wq)(x), {B, L, heads, headDim}), {0, 2, 1, 3});
  auto keys = mx::transpose(mx::reshape((*wk)(x), {B, L, kvHeads, headDim}), {0, 2, 1, 3});
  auto values = mx::transpose(mx::reshape((*wv)(x), {B, L, kvHeads, headDim}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  queries = (*rope)(queries, offset);
  keys = (*rope)(keys, offset);
  auto out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  return (*wo)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, heads * headDim}));
}

PhiMoESparseMoeBlock::PhiMoESparseMoeBlock(const PhiMoEConfiguration& args)
    : hiddenDim(static_cast<int>(args.hiddenSize)),
      ffnDim(static_cast<int>(args.intermediateSize)),
      numExperts(static_cast<int>(args.numLocalExperts)),
      topK(static_cast<int>(args.numExpertsPerToken)),
      gate(std::make_shared<mx::nn::Linear>(hiddenDim, numExperts, false)),
      switchMLP(std::make_shared<SwitchGLU>(hiddenDim, ffnDim, numExperts,
                                            [](const mx::array& a) { return mx::nn::silu(a); }, false)) {
  register_module("gate", gate);
  register_module("switch_mlp", switchMLP);
}

mx::array PhiMoESparseMoeBlock::operator()(const mx::array& x) const {
  // The k largest router logits, weighted by their softmax.
  auto [indices, weights] = blocks::routing::topKSoftmax((*gate)(x), topK);
  return blocks::weightedSum((*switchMLP)(x, indices), weights);
}

PhiMoEDecoderLayer::PhiMoEDecoderLayer(const PhiMoEConfiguration& args)
    : hiddenSize(static_cast<int>(args.hiddenSize)),
      selfAttn(std::make_shared<PhiMoEAttention>(args)),
      blockSparseMoe(std::make_shared<PhiMoESparseMoeBlock>(args)),
      inputLayerNorm(std::make_shared<mx::nn::LayerNorm>(hiddenSize, args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::LayerNorm>(hiddenSize, args.rmsNormEps)) {
  register_module("self_attn", selfAttn);
  register_module("block_sparse_moe", blockSparseMoe);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array PhiMoEDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto h = mx::add(x, (*selfAttn)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*blockSparseMoe)((*postAttentionLayerNorm)(h)));
}

PhiMoEModelInner::PhiMoEModelInner(const PhiMoEConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::LayerNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<PhiMoEDecoderLayer>(args));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array PhiMoEModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  cache = blocks::layerCaches("PhiMoEModel", cache, layers.size(), blocks::CacheCount::atLeast);
  auto h = (*embedTokens)(inputs);
  const AttentionMaskMode mask = createAttentionMask(h, cache && !cache->empty() ? (*cache)[0].get() : nullptr);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cache ? (*cache)[i].get() : nullptr);
  return (*norm)(h);
}

namespace {
const PhiMoEConfiguration& validated(const PhiMoEConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

PhiMoEModel::PhiMoEModel(const PhiMoEConfiguration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      model(std::make_shared<PhiMoEModelInner>(args)),
      lmHead(std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, true)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array PhiMoEModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  return (*lmHead)((*model)(inputs, cache && !cache->empty() ? cache : nullptr));
}

WeightMap PhiMoEModel::sanitize(WeightMap weights) const {
  if (weights.empty() || !weights.count("model.layers.0.block_sparse_moe.experts.0.w1.weight")) return weights;
  for (int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    const std::string prefix = "model.layers." + std::to_string(l) + ".block_sparse_moe";
    for (const auto& [source, target] :
         {std::pair{"w1", "gate_proj"}, std::pair{"w2", "down_proj"}, std::pair{"w3", "up_proj"}})
      for (const char* suffix : {"weight", "scales", "biases"})
        blocks::stackExpertTensors(weights, prefix + ".experts", source, prefix + ".switch_mlp." + target, suffix,
                     configuration.numLocalExperts);
  }
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> PhiMoEModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
