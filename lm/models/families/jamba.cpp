#include "lm/models/families/jamba.h"

#include <cmath>
#include <stdexcept>

#include "lm/models/families/decoder_support.h"
#include "lm/models/families/qwen3_moe.h"
#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

int64_t JambaConfiguration::mambaDtRank() const {
  return mambaDtRankKey ? *mambaDtRankKey : static_cast<int64_t>(std::ceil(static_cast<double>(hiddenSize) * 0.0625));
}

std::vector<std::string> JambaConfiguration::layersBlockType() const {
  if (layersBlockTypeKey) return *layersBlockTypeKey;
  std::vector<std::string> out;
  for (int64_t i = 0; i < hiddenLayers; ++i)
    out.push_back(attnLayerPeriod != 0 && i % attnLayerPeriod == attnLayerOffset ? "attention" : "mamba");
  return out;
}

bool JambaConfiguration::isSparseLayer(int64_t layer) const {
  return numExperts >= 2 && expertLayerPeriod >= 1 && layer % expertLayerPeriod == expertLayerOffset;
}

JambaConfiguration JambaConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  JambaConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.attnLayerOffset = r.decode<int64_t>("attn_layer_offset");
  c.attnLayerPeriod = r.decode<int64_t>("attn_layer_period");
  c.expertLayerOffset = r.decode<int64_t>("expert_layer_offset");
  c.expertLayerPeriod = r.decode<int64_t>("expert_layer_period");
  c.mambaDConv = r.decode<int64_t>("mamba_d_conv");
  c.mambaDState = r.decode<int64_t>("mamba_d_state");
  c.mambaExpand = r.decode<int64_t>("mamba_expand");
  c.numExperts = r.decode<int64_t>("num_experts");
  c.numExpertsPerTok = r.decode<int64_t>("num_experts_per_tok");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.mambaDtRankKey = r.decodeIfPresent<int64_t>("mamba_dt_rank");
  c.mambaProjBias = r.decode<bool>("mamba_proj_bias", false);
  c.mambaConvBias = r.decode<bool>("mamba_conv_bias", true);
  c.layersBlockTypeKey = r.decodeIfPresent<std::vector<std::string>>("layers_block_type");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", true);
  return c;
}

JambaConfiguration JambaConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON JambaConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["attn_layer_offset"] = attnLayerOffset;
  j["attn_layer_period"] = attnLayerPeriod;
  j["expert_layer_offset"] = expertLayerOffset;
  j["expert_layer_period"] = expertLayerPeriod;
  j["mamba_d_conv"] = mambaDConv;
  j["mamba_d_state"] = mambaDState;
  j["mamba_expand"] = mambaExpand;
  j["num_experts"] = numExperts;
  j["num_experts_per_tok"] = numExpertsPerTok;
  j["rms_norm_eps"] = rmsNormEps;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["vocab_size"] = vocabularySize;
  if (mambaDtRankKey) j["mamba_dt_rank"] = *mambaDtRankKey;
  j["mamba_proj_bias"] = mambaProjBias;
  j["mamba_conv_bias"] = mambaConvBias;
  if (layersBlockTypeKey) j["layers_block_type"] = *layersBlockTypeKey;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

void JambaConfiguration::validateForConstruction() const {
  const decoder::Limits limits("Jamba");
  limits.size("hidden_size", hiddenSize);
  limits.size("vocab_size", vocabularySize);
  limits.size("intermediate_size", intermediateSize);
  limits.layers("num_hidden_layers", hiddenLayers);
  if (!layersBlockTypeKey && attnLayerPeriod < 1)
    limits.fail("attn_layer_period must be at least 1, got " + std::to_string(attnLayerPeriod));
  const auto types = layersBlockType();
  limits.layers("the length of layers_block_type", static_cast<int64_t>(types.size()));
  bool anyAttention = false, anyMamba = false;
  for (const auto& t : types) (t == "attention" ? anyAttention : anyMamba) = true;
  if (anyAttention) {
    limits.heads(attentionHeads, kvHeads);
    if (hiddenSize / attentionHeads < 1) limits.fail("hidden_size must be at least num_attention_heads");
  }
  if (anyMamba) {
    limits.size("mamba_d_conv", mambaDConv);
    limits.size("mamba_d_state", mambaDState);
    limits.size("mamba_expand", mambaExpand);
    if (hiddenSize * mambaExpand > decoder::Limits::kMaxSize / 2) limits.fail("mamba_expand * hidden_size is too large");
    limits.size("mamba_dt_rank", mambaDtRank());
    limits.size("mamba_dt_rank + 2 * mamba_d_state", mambaDtRank() + 2 * mambaDState);
  }
  if (numExperts >= 2 && expertLayerPeriod < 1)
    limits.fail("expert_layer_period must be at least 1, got " + std::to_string(expertLayerPeriod));
  if (numExperts >= 2 && (numExpertsPerTok < 1 || numExpertsPerTok > numExperts))
    limits.fail("num_experts_per_tok must be between 1 and num_experts (" + std::to_string(numExperts) + "), got " +
                std::to_string(numExpertsPerTok));
}

// ---------------------------------------------------------------- layers

JambaAttention::JambaAttention(const JambaConfiguration& a)
    : numAttentionHeads(static_cast<int>(a.attentionHeads)),
      numKeyValueHeads(static_cast<int>(a.kvHeads)),
      headDim(static_cast<int>(a.hiddenSize / a.attentionHeads)),
      scale(std::pow(static_cast<float>(headDim), -0.5f)) {
  const int D = static_cast<int>(a.hiddenSize);
  qProj = std::make_shared<mx::nn::Linear>(D, numAttentionHeads * headDim, false);
  kProj = std::make_shared<mx::nn::Linear>(D, numKeyValueHeads * headDim, false);
  vProj = std::make_shared<mx::nn::Linear>(D, numKeyValueHeads * headDim, false);
  oProj = std::make_shared<mx::nn::Linear>(numAttentionHeads * headDim, D, false);
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
}

mx::array JambaAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto q = decoder::splitHeads((*qProj)(x), numAttentionHeads);
  auto k = decoder::splitHeads((*kProj)(x), numKeyValueHeads);
  auto v = decoder::splitHeads((*vProj)(x), numKeyValueHeads);
  return (*oProj)(decoder::mergeHeads(attentionWithCacheUpdate(q, k, v, cache, scale, mask)));
}

JambaMambaMixer::JambaMambaMixer(const JambaConfiguration& a)
    : hiddenSize(static_cast<int>(a.hiddenSize)),
      ssmStateSize(static_cast<int>(a.mambaDState)),
      convKernelSize(static_cast<int>(a.mambaDConv)),
      intermediateSize(static_cast<int>(a.mambaExpand * a.hiddenSize)),
      timeStepRank(static_cast<int>(a.mambaDtRank())),
      useConvBias(a.mambaConvBias),
      useBias(a.mambaProjBias),
      inProj(std::make_shared<mx::nn::Linear>(hiddenSize, 2 * intermediateSize, useBias)),
      xProj(std::make_shared<mx::nn::Linear>(intermediateSize, timeStepRank + 2 * ssmStateSize, false)),
      dtProj(std::make_shared<mx::nn::Linear>(timeStepRank, intermediateSize, true)),
      outProj(std::make_shared<mx::nn::Linear>(intermediateSize, hiddenSize, useBias)),
      conv1d(std::make_shared<mx::nn::Conv1d>(intermediateSize, intermediateSize, convKernelSize, 1, 0, 1,
                                              intermediateSize, useConvBias)),
      aLog(mx::repeat(mx::reshape(mx::log(mx::arange(1, ssmStateSize + 1, 1, mx::float32)), {1, ssmStateSize}),
                      intermediateSize, 0)),
      D(mx::ones({intermediateSize}, mx::float32)),
      dtLayernorm(std::make_shared<mx::nn::RMSNorm>(timeStepRank, a.rmsNormEps)),
      bLayernorm(std::make_shared<mx::nn::RMSNorm>(ssmStateSize, a.rmsNormEps)),
      cLayernorm(std::make_shared<mx::nn::RMSNorm>(ssmStateSize, a.rmsNormEps)) {
  register_module("in_proj", inProj);
  register_module("conv1d", conv1d);
  register_module("x_proj", xProj);
  register_module("dt_proj", dtProj);
  register_parameter("A_log", aLog);
  register_parameter("D", D);
  register_module("out_proj", outProj);
  register_module("dt_layernorm", dtLayernorm);
  register_module("b_layernorm", bLayernorm);
  register_module("c_layernorm", cLayernorm);
}

std::pair<mx::array, mx::array> JambaMambaMixer::selectiveScan(const mx::array& x, const mx::array& A,
                                                               const std::optional<mx::array>& state) const {
  const int B = x.shape(0), L = x.shape(1), I = intermediateSize, N = ssmStateSize, R = timeStepRank;
  auto parts = mx::split((*xProj)(x), mx::Shape{R, R + N}, -1);
  auto delta = mx::softplus((*dtProj)((*dtLayernorm)(parts[0])));
  auto Bm = (*bLayernorm)(parts[1]);
  auto Cm = (*cLayernorm)(parts[2]);
  auto dBx = mx::multiply(mx::expand_dims(mx::multiply(delta, x), -1), mx::expand_dims(Bm, -2));  // [B, L, I, N]
  auto dA = mx::exp(mx::multiply(mx::expand_dims(delta, -1), A));                                // [B, L, I, N]
  mx::array h = state ? *state : mx::zeros({B, I, N}, dBx.dtype());
  std::vector<mx::array> states;
  states.reserve(static_cast<size_t>(L));
  for (int t = 0; t < L; ++t) {
    auto at = [&](const mx::array& a) { return mx::reshape(mx::slice(a, {0, t, 0, 0}, {B, t + 1, I, N}), {B, I, N}); };
    h = mx::add(mx::multiply(at(dA), h), at(dBx));
    states.push_back(h);
  }
  auto hs = L > 0 ? mx::stack(states, 1) : mx::zeros({B, 0, I, N}, dBx.dtype());
  auto y = mx::squeeze(mx::matmul(hs, mx::expand_dims(Cm, -1)), -1);
  return {mx::add(y, mx::multiply(D, x)), h};
}

std::tuple<mx::array, mx::array, mx::array> JambaMambaMixer::operator()(const mx::array& x,
                                                                      const std::optional<mx::array>& convState,
                                                                      const std::optional<mx::array>& ssmState) const {
  const int B = x.shape(0), I = intermediateSize, K = convKernelSize;
  auto p = mx::split((*inProj)(x), 2, -1);
  const auto& xs = p[0];
  const auto& z = p[1];
  mx::array state = convState ? *convState : mx::zeros({B, K - 1, I}, xs.dtype());
  auto padded = mx::concatenate({state, xs}, 1);
  const int T = padded.shape(1);
  auto newConv = mx::slice(padded, {0, T - (K - 1), 0}, {B, T, I});
  auto conv = mx::nn::silu((*conv1d)(padded));
  auto A = mx::negative(mx::exp(aLog));
  auto [y, newState] = selectiveScan(conv, A, ssmState);
  return {(*outProj)(mx::nn::silu_multiply(z, y)), newConv, newState};
}

JambaMLP::JambaMLP(int dim, int hidden)
    : gateProj(std::make_shared<mx::nn::Linear>(dim, hidden, false)),
      upProj(std::make_shared<mx::nn::Linear>(dim, hidden, false)),
      downProj(std::make_shared<mx::nn::Linear>(hidden, dim, false)) {
  register_module("gate_proj", gateProj);
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
}

mx::array JambaMLP::operator()(const mx::array& x) const {
  return (*downProj)(mx::nn::silu_multiply((*gateProj)(x), (*upProj)(x)));
}

JambaSparseMoeBlock::JambaSparseMoeBlock(const JambaConfiguration& a)
    : numExpertsPerTok(static_cast<int>(a.numExpertsPerTok)),
      router(std::make_shared<mx::nn::Linear>(static_cast<int>(a.hiddenSize), static_cast<int>(a.numExperts), false)),
      switchMLP(std::make_shared<SwitchGLU>(static_cast<int>(a.hiddenSize), static_cast<int>(a.intermediateSize),
                                            static_cast<int>(a.numExperts),
                                            [](const mx::array& v) { return mx::nn::silu(v); }, false)) {
  register_module("router", router);
  register_module("switch_mlp", switchMLP);
}

mx::array JambaSparseMoeBlock::operator()(const mx::array& x) const {
  auto gates = (*router)(x);
  auto probs = mx::softmax(mx::astype(gates, mx::float32), -1);
  auto inds = mx::argpartition(mx::negative(probs), numExpertsPerTok - 1, -1);
  mx::Shape stop = inds.shape();
  stop.back() = numExpertsPerTok;
  inds = mx::stop_gradient(mx::slice(inds, mx::Shape(stop.size(), 0), stop));
  auto scores = mx::astype(mx::take_along_axis(probs, inds, -1), x.dtype());
  auto y = (*switchMLP)(x, inds);
  return mx::sum(mx::multiply(y, mx::expand_dims(scores, -1)), -2);
}

JambaDecoderLayer::JambaDecoderLayer(const JambaConfiguration& a, const std::string& layerType, int layerIdx)
    : isAttn(layerType == "attention"),
      isSparseMoe(a.isSparseLayer(layerIdx)),
      inputLayernorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.rmsNormEps)),
      preFfLayernorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.rmsNormEps)) {
  if (isAttn) {
    selfAttn = std::make_shared<JambaAttention>(a);
    register_module("self_attn", selfAttn);
  } else {
    mamba = std::make_shared<JambaMambaMixer>(a);
    register_module("mamba", mamba);
  }
  if (isSparseMoe)
    feedForward = std::make_shared<JambaSparseMoeBlock>(a);
  else
    feedForward = std::make_shared<JambaMLP>(static_cast<int>(a.hiddenSize), static_cast<int>(a.intermediateSize));
  register_module("feed_forward", feedForward);
  register_module("input_layernorm", inputLayernorm);
  register_module("pre_ff_layernorm", preFfLayernorm);
}

mx::array JambaDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto n = (*inputLayernorm)(x);
  std::optional<mx::array> a;
  if (isAttn) {
    a = (*selfAttn)(n, mask, cache);
  } else if (auto* c = dynamic_cast<MambaCache*>(cache)) {
    auto [out, conv, state] = (*mamba)(n, (*c)[0], (*c)[1]);
    c->setSlot(0, conv);
    c->setSlot(1, state);
    a = out;
  } else {
    a = std::get<0>((*mamba)(n, std::nullopt, std::nullopt));
  }
  auto r = mx::add(x, *a);
  return mx::add(r, (*feedForward)((*preFfLayernorm)(r)));
}

JambaModelInner::JambaModelInner(const JambaConfiguration& a)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(a.vocabularySize), static_cast<int>(a.hiddenSize))),
      finalLayernorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.rmsNormEps)) {
  for (const auto& t : a.layersBlockType()) {
    layers.push_back(std::make_shared<JambaDecoderLayer>(a, t, static_cast<int>(layers.size())));
    auto& first = layers.back()->isAttn ? attnIdx : ssmIdx;
    if (!first) first = layers.size() - 1;
  }
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("final_layernorm", finalLayernorm);
}

mx::array JambaModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("JambaModel: expected " + std::to_string(layers.size()) + " caches, got " +
                                std::to_string(cache->size()));
  auto h = (*embedTokens)(inputs);
  const KVCache* attnCache = cache && attnIdx ? (*cache)[*attnIdx].get() : nullptr;
  const AttentionMaskMode mask = createAttentionMask(h, attnCache);
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, layers[i]->isAttn ? mask : AttentionMaskMode::none(), cache ? (*cache)[i].get() : nullptr);
  return (*finalLayernorm)(h);
}

// ---------------------------------------------------------------- model

namespace {
const JambaConfiguration& validated(const JambaConfiguration& c) {
  c.validateForConstruction();
  return c;
}
}  // namespace

JambaModel::JambaModel(const JambaConfiguration& c)
    : modelType(validated(c).modelType),
      config(c),
      model(std::make_shared<JambaModelInner>(c)),
      kvHeads_(static_cast<size_t>(c.hiddenLayers), static_cast<int>(c.kvHeads)) {
  if (!c.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.vocabularySize), false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array JambaModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto h = (*model)(inputs, cache && !cache->empty() ? cache : nullptr);
  return lmHead ? (*lmHead)(h) : model->embedTokens->as_linear(h);
}

KVCacheList JambaModel::newCache(const GenerateParameters*) const {
  KVCacheList out;
  for (const auto& l : model->layers) {
    if (l->isAttn)
      out.push_back(std::make_shared<KVCacheSimple>());
    else
      out.push_back(std::make_shared<MambaCache>());
  }
  return out;
}

WeightMap JambaModel::sanitize(WeightMap weights) const {
  for (auto& [k, v] : weights)
    if (k.find("conv1d.weight") != std::string::npos && v.ndim() == 3 && v.shape(-1) != 1) v = mx::swapaxes(v, 1, 2);
  if (config.tieWordEmbeddings) weights.erase("lm_head.weight");

  const int64_t layerCount = static_cast<int64_t>(model->layers.size());
  for (int64_t l = 0; l < layerCount; ++l) {
    const std::string layer = "model.layers." + std::to_string(l);
    const std::string target = layer + ".feed_forward.switch_mlp.";
    for (const char* suffix : {"weight", "scales", "biases"}) {
      for (const char* n : {"gate_proj", "up_proj", "down_proj"})
        stackExperts(weights, layer + ".feed_forward.experts", n, target + n, suffix, config.numExperts);
      for (auto [from, to] : {std::pair{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}})
        stackExperts(weights, layer + ".block_sparse_moe.experts", from, target + to, suffix, config.numExperts);
      auto gate = weights.find(layer + ".block_sparse_moe.gate." + suffix);
      if (gate != weights.end()) {
        weights.insert_or_assign(layer + ".feed_forward.router." + suffix, gate->second);
        weights.erase(gate);
      }
    }
  }
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> JambaModel::loraLayers() const {
  std::vector<std::shared_ptr<mx::nn::Module>> out;
  for (const auto& l : model->layers)
    if (l->isAttn) out.push_back(l);
  return out;
}

}  // namespace lm
