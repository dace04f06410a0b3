#include "lm/models/families/minimax.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

int64_t MiniMaxConfiguration::resolvedHeadDim() const {
  if (headDim) return *headDim;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

MiniMaxConfiguration MiniMaxConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  MiniMaxConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.numExpertsPerTok = r.decode<int64_t>("num_experts_per_tok");
  c.numLocalExperts = r.decode<int64_t>("num_local_experts");
  c.sharedIntermediateSize = r.decode<int64_t>("shared_intermediate_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.ropeTheta = r.decode<float>("rope_theta");
  c.rotaryDim = r.decode<int64_t>("rotary_dim");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings");
  c.scoringFunc = r.decode<std::string>("scoring_func");
  c.headDim = r.decodeIfPresent<int64_t>("head_dim");
  c.useQkNorm = r.decode<bool>("use_qk_norm");
  return c;
}

MiniMaxConfiguration MiniMaxConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON MiniMaxConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["num_experts_per_tok"] = numExpertsPerTok;
  j["num_local_experts"] = numLocalExperts;
  j["shared_intermediate_size"] = sharedIntermediateSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["rms_norm_eps"] = rmsNormEps;
  j["rope_theta"] = ropeTheta;
  j["rotary_dim"] = rotaryDim;
  j["vocab_size"] = vocabularySize;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["scoring_func"] = scoringFunc;
  if (headDim) j["head_dim"] = *headDim;
  j["use_qk_norm"] = useQkNorm;
  return j;
}

void MiniMaxConfiguration::validateForConstruction() const {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  auto fail = [](const std::string& what) {
    throw InvalidConfigurationError("Cannot build a MiniMax model from this configuration: " + what);
  };
  auto positive = [&](const char* key, int64_t v) {
    if (v < 1) fail(std::string(key) + " must be at least 1, got " + std::to_string(v));
    if (v > kMax) fail(std::string(key) + " is too large (" + std::to_string(v) + ")");
  };
  positive("hidden_size", hiddenSize);
  positive("intermediate_size", intermediateSize);
  positive("vocab_size", vocabularySize);
  positive("num_attention_heads", attentionHeads);
  positive("num_key_value_heads", kvHeads);
  positive("num_local_experts", numLocalExperts);
  constexpr int64_t kMaxLayers = 4096;
  if (hiddenLayers < 0 || hiddenLayers > kMaxLayers)
    fail("num_hidden_layers must be between 0 and " + std::to_string(kMaxLayers) + ", got " +
         std::to_string(hiddenLayers));
  if (attentionHeads % kvHeads != 0)
    fail("num_attention_heads (" + std::to_string(attentionHeads) + ") must be a multiple of num_key_value_heads (" +
         std::to_string(kvHeads) + ")");
  if (numExpertsPerTok < 1 || numExpertsPerTok > numLocalExperts)
    fail("num_experts_per_tok must be between 1 and num_local_experts (" + std::to_string(numLocalExperts) +
         "), got " + std::to_string(numExpertsPerTok));
  const int64_t d = resolvedHeadDim();
  if (headDim)
    positive("head_dim", d);
  else if (d < 1)
    fail("hidden_size (" + std::to_string(hiddenSize) + ") must be at least num_attention_heads (" +
         std::to_string(attentionHeads) + ") when head_dim is absent");
  if (d > kMax / attentionHeads) fail("num_attention_heads * head size is too large");
  if (rotaryDim < 2 || rotaryDim > d || rotaryDim % 2 != 0)
    fail("rotary_dim must be even and between 2 and the head size (" + std::to_string(d) + "), got " +
         std::to_string(rotaryDim));
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) fail("rope_theta must be a positive number");
}

// ---------------------------------------------------------------- modules

MiniMaxAttention::MiniMaxAttention(const MiniMaxConfiguration& args_)
    : args(args_),
      numAttentionHeads(static_cast<int>(args_.attentionHeads)),
      numKeyValueHeads(static_cast<int>(args_.kvHeads)),
      headDim(static_cast<int>(args_.resolvedHeadDim())) {
  const int D = static_cast<int>(args.hiddenSize);
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  wq = std::make_shared<mx::nn::Linear>(D, numAttentionHeads * headDim, false);
  wk = std::make_shared<mx::nn::Linear>(D, numKeyValueHeads * headDim, false);
  wv = std::make_shared<mx::nn::Linear>(D, numKeyValueHeads * headDim, false);
  wo = std::make_shared<mx::nn::Linear>(numAttentionHeads * headDim, D, false);
  if (args.useQkNorm) {
    qNorm = std::make_shared<mx::nn::RMSNorm>(numAttentionHeads * headDim, args.rmsNormEps);
    kNorm = std::make_shared<mx::nn::RMSNorm>(numKeyValueHeads * headDim, args.rmsNormEps);
  }
  rope = std::make_shared<mx::nn::RoPE>(static_cast<int>(args.rotaryDim), false, args.ropeTheta, 1.0f);
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
  register_module("rope", rope);
}

mx::array MiniMaxAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto q = (*wq)(x), k = (*wk)(x), v = (*wv)(x);
  if (qNorm && kNorm) {
    q = (*qNorm)(q);
    k = (*kNorm)(k);
  }
  q = mx::transpose(mx::reshape(q, {B, L, numAttentionHeads, headDim}), {0, 2, 1, 3});
  k = mx::transpose(mx::reshape(k, {B, L, numKeyValueHeads, headDim}), {0, 2, 1, 3});
  v = mx::transpose(mx::reshape(v, {B, L, numKeyValueHeads, headDim}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  auto out = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, numAttentionHeads * headDim});
  return (*wo)(out);
}

MiniMaxSparseMoeBlock::MiniMaxSparseMoeBlock(const MiniMaxConfiguration& args)
    : numExpertsPerTok(static_cast<int>(args.numExpertsPerTok)),
      gate(std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize),
                                            static_cast<int>(args.numLocalExperts), false)),
      switchMLP(std::make_shared<SwitchGLU>(static_cast<int>(args.hiddenSize),
                                            static_cast<int>(args.intermediateSize),
                                            static_cast<int>(args.numLocalExperts),
                                            [](const mx::array& a) { return mx::nn::silu(a); }, false)),
      eScoreCorrectionBias(mx::zeros({static_cast<int>(args.numLocalExperts)}, mx::float32)) {
  register_module("gate", gate);
  register_module("switch_mlp", switchMLP);
  register_parameter("e_score_correction_bias", eScoreCorrectionBias);
}

mx::array MiniMaxSparseMoeBlock::operator()(const mx::array& x) const {
  const int k = numExpertsPerTok;
  auto logits = (*gate)(mx::astype(x, mx::float32));
  auto scores = mx::sigmoid(logits);
  auto selection = mx::add(scores, eScoreCorrectionBias);
  auto inds = mx::stop_gradient(mx::argpartition(mx::negative(selection), k - 1, -1));
  mx::Shape stop = inds.shape();
  stop.back() = k;
  inds = mx::slice(inds, mx::Shape(stop.size(), 0), stop);
  auto weights = mx::take_along_axis(scores, inds, -1);
  weights = mx::divide(weights, mx::add(mx::sum(weights, -1, true), mx::array(1e-20f)));
  weights = mx::astype(weights, x.dtype());
  auto y = (*switchMLP)(x, inds);
  return mx::sum(mx::multiply(y, mx::expand_dims(weights, -1)), -2);
}

MiniMaxDecoderLayer::MiniMaxDecoderLayer(const MiniMaxConfiguration& args)
    : selfAttn(std::make_shared<MiniMaxAttention>(args)),
      blockSparseMoe(std::make_shared<MiniMaxSparseMoeBlock>(args)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  register_module("self_attn", selfAttn);
  register_module("block_sparse_moe", blockSparseMoe);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array MiniMaxDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto h = mx::add(x, (*selfAttn)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*blockSparseMoe)((*postAttentionLayerNorm)(h)));
}

MiniMaxModelInner::MiniMaxModelInner(const MiniMaxConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<MiniMaxDecoderLayer>(args));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array MiniMaxModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  if (cache && !cache->empty() && cache->size() < layers.size())
    throw std::invalid_argument("MiniMaxModel needs one cache per layer (" + std::to_string(layers.size()) +
                                "), got " + std::to_string(cache->size()));
  const bool cached = cache && !cache->empty();
  auto h = (*embedTokens)(inputs);
  const AttentionMaskMode mask = createAttentionMask(h, cached ? (*cache)[0].get() : nullptr);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cached ? (*cache)[i].get() : nullptr);
  return (*norm)(h);
}

namespace {
const MiniMaxConfiguration& validated(const MiniMaxConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

MiniMaxModel::MiniMaxModel(const MiniMaxConfiguration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      modelType(args.modelType),
      model(std::make_shared<MiniMaxModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array MiniMaxModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto out = (*model)(inputs, cache);
  return lmHead ? (*lmHead)(out) : model->embedTokens->as_linear(out);
}

// ---------------------------------------------------------------- weight conversion

mx::array MiniMaxModel::dequantizeBlockFP8(const mx::array& weight, const mx::array& scaleInv) {
  if (weight.ndim() != 2)
    throw std::runtime_error("A block-scaled weight must have two axes, got " + std::to_string(weight.ndim()));
  constexpr int bs = 128;
  const int m = weight.shape(0), n = weight.shape(1);
  const int padBottom = (bs - m % bs) % bs, padSide = (bs - n % bs) % bs;
  const int rows = (m + padBottom) / bs, cols = (n + padSide) / bs;
  if (scaleInv.ndim() != 2 || scaleInv.shape(0) != rows || scaleInv.shape(1) != cols)
    throw std::runtime_error("A block scale of a [" + std::to_string(m) + ", " + std::to_string(n) +
                             "] weight must have the shape [" + std::to_string(rows) + ", " + std::to_string(cols) +
                             "]");
  auto w = mx::pad(weight, {{0, padBottom}, {0, padSide}});
  w = mx::reshape(w, {rows, bs, cols, bs});
  auto s = mx::reshape(scaleInv, {rows, 1, cols, 1});
  w = mx::reshape(mx::multiply(w, s), {m + padBottom, n + padSide});
  return mx::astype(mx::slice(w, {0, 0}, {m, n}), weight.dtype());
}

void stackExpertTensors(WeightMap& weights, const std::string& prefix, const std::string& name,
                        const std::string& target, const std::string& suffix, int64_t experts) {
  auto key = [&](int64_t e) { return prefix + "." + std::to_string(e) + "." + name + "." + suffix; };
  if (!weights.count(key(0))) return;
  std::vector<mx::array> parts;
  parts.reserve(static_cast<size_t>(experts));
  for (int64_t e = 0; e < experts; ++e) {
    auto it = weights.find(key(e));
    if (it == weights.end()) throw std::runtime_error("The checkpoint lacks the expert tensor " + key(e));
    parts.push_back(it->second);
  }
  for (int64_t e = 0; e < experts; ++e) weights.erase(key(e));
  weights.insert_or_assign(target + "." + suffix, mx::stack(parts, 0));
}

WeightMap MiniMaxModel::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");

  WeightMap converted;
  for (const auto& [name, tensor] : weights) {
    if (name.find("weight_scale_inv") != std::string::npos) {
      std::string weightName = name;
      for (size_t p; (p = weightName.find("_scale_inv")) != std::string::npos;) weightName.erase(p, 10);
      auto it = weights.find(weightName);
      if (it != weights.end()) converted.insert_or_assign(weightName, dequantizeBlockFP8(it->second, tensor));
    } else {
      converted.emplace(name, tensor);  // keeps a dequantized form stored first
    }
  }
  if (!converted.empty()) weights = std::move(converted);

  if (!weights.count("model.layers.0.block_sparse_moe.experts.0.w1.weight")) return weights;
  for (int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".block_sparse_moe";
    for (const auto& [from, to] : {std::pair{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}})
      for (const char* s : {"weight", "scales", "biases"})
        stackExpertTensors(weights, p + ".experts", from, p + ".switch_mlp." + to, s, configuration.numLocalExperts);
  }
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> MiniMaxModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
