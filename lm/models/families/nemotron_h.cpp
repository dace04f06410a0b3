#include "lm/models/families/nemotron_h.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

std::optional<NemotronHBlockType> nemotronHBlockType(char c) {
  switch (c) {
    case 'M': return NemotronHBlockType::mamba;
    case '*': return NemotronHBlockType::attention;
    case '-': return NemotronHBlockType::mlp;
    case 'E': return NemotronHBlockType::moe;
    default: return std::nullopt;
  }
}

NemotronHConfiguration NemotronHConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  NemotronHConfiguration c;
  c.modelType = r.decode<std::string>("model_type", "nemotron_h");
  c.vocabSize = r.decode<int64_t>("vocab_size");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.numHiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.numAttentionHeads = r.decode<int64_t>("num_attention_heads");
  c.numKeyValueHeads = r.decode<int64_t>("num_key_value_heads");
  c.attentionBias = r.decode<bool>("attention_bias", false);
  c.mambaNumHeads = r.decode<int64_t>("mamba_num_heads");
  c.mambaHeadDim = r.decode<int64_t>("mamba_head_dim");
  c.mambaProjBias = r.decode<bool>("mamba_proj_bias", false);
  c.ssmStateSize = r.decode<int64_t>("ssm_state_size");
  c.convKernel = r.decode<int64_t>("conv_kernel");
  c.nGroups = r.decode<int64_t>("n_groups");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  // Dense configurations (no 'E' blocks) carry no expert keys.
  c.moeIntermediateSize = r.decode<int64_t>("moe_intermediate_size", 0);
  c.moeSharedExpertIntermediateSize = r.decode<int64_t>("moe_shared_expert_intermediate_size", 0);
  c.nRoutedExperts = r.decode<int64_t>("n_routed_experts", 0);
  c.nSharedExperts = r.decodeIfPresent<int64_t>("n_shared_experts");
  c.numExpertsPerTok = r.decode<int64_t>("num_experts_per_tok", 0);
  // A string, or an array of strings joined.
  const ConfigJSON* pattern = r.has("hybrid_override_pattern") ? &r.json()["hybrid_override_pattern"] : nullptr;
  if (!pattern) {
    r.decode<std::string>("hybrid_override_pattern");  // keyNotFound
  } else if (pattern->is_string()) {
    c.hybridOverridePattern = pattern->get<std::string>();
  } else {
    bool strings = pattern->is_array();
    if (strings)
      for (const auto& e : *pattern) strings = strings && e.is_string();
    if (!strings) r.corrupted("hybrid_override_pattern", "hybrid_override_pattern must be string or array of strings");
    for (const auto& e : *pattern) c.hybridOverridePattern += e.get<std::string>();
  }
  c.layerNormEpsilon = r.decode<float>("layer_norm_epsilon", 1e-5f);
  c.mlpBias = r.decode<bool>("mlp_bias", false);
  c.useBias = r.decode<bool>("use_bias", false);
  c.useConvBias = r.decode<bool>("use_conv_bias", true);
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.headDim = r.decodeIfPresent<int64_t>("head_dim");
  c.nGroup = r.decode<int64_t>("n_group", 1);
  c.topkGroup = r.decode<int64_t>("topk_group", 1);
  c.normTopkProb = r.decode<bool>("norm_topk_prob", true);
  c.routedScalingFactor = r.decode<float>("routed_scaling_factor", 1.0f);
  // Published configurations hold the pair as "time_step_limit" ([0.0, Infinity]);
  // "time_step_limit_min" may hold it as well.
  const ConfigJSON* limitMin = r.contains("time_step_limit_min") ? &r.json()["time_step_limit_min"] : nullptr;
  if (r.contains("time_step_limit")) {
    auto pair = r.decode<std::vector<float>>("time_step_limit");
    if (pair.size() != 2) r.corrupted("time_step_limit", "time_step_limit must hold a minimum and a maximum");
    c.timeStepLimitMin = pair[0];
    c.timeStepLimitMax = pair[1];
  } else if (limitMin && limitMin->is_array()) {
    auto pair = r.decode<std::vector<float>>("time_step_limit_min");
    if (pair.empty()) r.corrupted("time_step_limit_min", "time_step_limit_min must not be an empty array");
    c.timeStepLimitMin = pair[0];
    c.timeStepLimitMax = pair.size() >= 2 ? pair[1] : pair[0];
  } else {
    c.timeStepLimitMin = r.decode<float>("time_step_limit_min", 0.0f);
    c.timeStepLimitMax = r.decode<float>("time_step_limit_max", std::numeric_limits<float>::infinity());
  }
  return c;
}

NemotronHConfiguration NemotronHConfiguration::decode(std::string_view bytes) {
  return decode(parseConfigJSON(bytes));
}

ConfigJSON NemotronHConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["vocab_size"] = vocabSize;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["attention_bias"] = attentionBias;
  j["mamba_num_heads"] = mambaNumHeads;
  j["mamba_head_dim"] = mambaHeadDim;
  j["mamba_proj_bias"] = mambaProjBias;
  j["ssm_state_size"] = ssmStateSize;
  j["conv_kernel"] = convKernel;
  j["n_groups"] = nGroups;
  j["intermediate_size"] = intermediateSize;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["moe_shared_expert_intermediate_size"] = moeSharedExpertIntermediateSize;
  j["n_routed_experts"] = nRoutedExperts;
  if (nSharedExperts) j["n_shared_experts"] = *nSharedExperts;
  j["num_experts_per_tok"] = numExpertsPerTok;
  j["hybrid_override_pattern"] = hybridOverridePattern;
  j["layer_norm_epsilon"] = layerNormEpsilon;
  j["mlp_bias"] = mlpBias;
  j["use_bias"] = useBias;
  j["use_conv_bias"] = useConvBias;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["rope_theta"] = ropeTheta;
  if (headDim) j["head_dim"] = *headDim;
  j["n_group"] = nGroup;
  j["topk_group"] = topkGroup;
  j["norm_topk_prob"] = normTopkProb;
  j["routed_scaling_factor"] = routedScalingFactor;
  j["time_step_limit_min"] = timeStepLimitMin;
  // JSON has no infinity: an unbounded maximum is written as null and reads back as one.
  j["time_step_limit_max"] = timeStepLimitMax;
  return j;
}

int64_t NemotronHConfiguration::attentionHeadDim() const {
  if (headDim) return *headDim;
  return numAttentionHeads > 0 ? hiddenSize / numAttentionHeads : 0;
}

void NemotronHConfiguration::validateForConstruction() const {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  auto fail = [](const std::string& what) {
    throw InvalidConfigurationError("Cannot build a NemotronH model from this configuration: " + what);
  };
  auto positive = [&](const char* key, int64_t v) {
    if (v < 1) fail(std::string(key) + " must be at least 1, got " + std::to_string(v));
    if (v > kMax) fail(std::string(key) + " is too large (" + std::to_string(v) + ")");
  };
  positive("vocab_size", vocabSize);
  positive("hidden_size", hiddenSize);
  if (hybridOverridePattern.empty()) fail("hybrid_override_pattern is empty");
  if (hybridOverridePattern.size() > 4096) fail("hybrid_override_pattern has more than 4096 blocks");
  bool mamba = false, attention = false, mlp = false, moe = false;
  for (char ch : hybridOverridePattern) {
    auto t = nemotronHBlockType(ch);
    if (!t)
      fail(std::string("hybrid_override_pattern holds '") + ch + "'; blocks are 'M', '*', '-' and 'E'");
    mamba = mamba || *t == NemotronHBlockType::mamba;
    attention = attention || *t == NemotronHBlockType::attention;
    mlp = mlp || *t == NemotronHBlockType::mlp;
    moe = moe || *t == NemotronHBlockType::moe;
  }
  if (mamba) {
    positive("mamba_num_heads", mambaNumHeads);
    positive("mamba_head_dim", mambaHeadDim);
    positive("ssm_state_size", ssmStateSize);
    positive("conv_kernel", convKernel);
    positive("n_groups", nGroups);
    if (mambaNumHeads % nGroups != 0)
      fail("mamba_num_heads (" + std::to_string(mambaNumHeads) + ") must be a multiple of n_groups (" +
           std::to_string(nGroups) + ")");
    if (mambaNumHeads * mambaHeadDim + 2 * nGroups * ssmStateSize > kMax / 2) fail("the state-space width is too large");
  }
  if (attention) {
    positive("num_attention_heads", numAttentionHeads);
    positive("num_key_value_heads", numKeyValueHeads);
    positive("head_dim", attentionHeadDim());
    if (numAttentionHeads % numKeyValueHeads != 0)
      fail("num_attention_heads must be a multiple of num_key_value_heads");
    if (attentionHeadDim() > kMax / numAttentionHeads) fail("num_attention_heads * head_dim is too large");
  }
  if (mlp) positive("intermediate_size", intermediateSize);
  if (moe) {
    positive("n_routed_experts", nRoutedExperts);
    positive("moe_intermediate_size", moeIntermediateSize);
    positive("num_experts_per_tok", numExpertsPerTok);
    if (numExpertsPerTok > nRoutedExperts) fail("num_experts_per_tok must not exceed n_routed_experts");
    if (nSharedExperts && *nSharedExperts > 0) positive("moe_shared_expert_intermediate_size", moeSharedExpertIntermediateSize);
    positive("n_group", nGroup);
    if (nGroup >= 2) {
      if (nRoutedExperts % nGroup != 0) fail("n_routed_experts must be a multiple of n_group");
      if (nRoutedExperts / nGroup < 2) fail("every expert group needs at least two experts");
      if (topkGroup < 1 || topkGroup > nGroup) fail("topk_group must lie between 1 and n_group");
      if (topkGroup * (nRoutedExperts / nGroup) < numExpertsPerTok)
        fail("the kept expert groups hold fewer than num_experts_per_tok experts");
    }
  }
}

// ---------------------------------------------------------------- state-space mixer

NemotronHRMSNormGated::NemotronHRMSNormGated(int size, int groupSize_, float eps_)
    : weight(mx::ones({size})), eps(eps_), groupSize(groupSize_) {
  register_parameter("weight", weight);
}

mx::array NemotronHRMSNormGated::operator()(const mx::array& x0, const std::optional<mx::array>& gate) const {
  mx::array x = gate ? mx::nn::silu_multiply(*gate, x0) : x0;
  const mx::Shape shape = x.shape();
  mx::Shape grouped(shape.begin(), shape.end() - 1);
  grouped.push_back(-1);
  grouped.push_back(groupSize);
  auto y = mx::fast::rms_norm(mx::reshape(x, grouped), mx::ones({groupSize}, x.dtype()), eps);
  return mx::multiply(mx::reshape(y, shape), weight);
}

NemotronHMamba2Mixer::NemotronHMamba2Mixer(const NemotronHConfiguration& a)
    : numHeads(static_cast<int>(a.mambaNumHeads)),
      hiddenSize(static_cast<int>(a.hiddenSize)),
      ssmStateSize(static_cast<int>(a.ssmStateSize)),
      convKernelSize(static_cast<int>(a.convKernel)),
      intermediateSize(static_cast<int>(a.mambaNumHeads * a.mambaHeadDim)),
      numGroups(static_cast<int>(a.nGroups)),
      headDim(static_cast<int>(a.mambaHeadDim)),
      timeStepLimit{a.timeStepLimitMin, a.timeStepLimitMax},
      headsPerGroup(numHeads / numGroups),
      convDim(intermediateSize + 2 * numGroups * ssmStateSize),
      conv1d(std::make_shared<mx::nn::Conv1d>(convDim, convDim, convKernelSize, 1, 0, 1, convDim, a.useConvBias)),
      inProj(std::make_shared<mx::nn::Linear>(hiddenSize, intermediateSize + convDim + numHeads, a.mambaProjBias)),
      outProj(std::make_shared<mx::nn::Linear>(intermediateSize, hiddenSize, a.mambaProjBias)),
      dtBias(mx::ones({numHeads})),
      aLog(mx::log(mx::arange(1.0f, static_cast<float>(numHeads) + 1.0f, 1.0f))),
      D(mx::ones({numHeads})),
      norm(std::make_shared<NemotronHRMSNormGated>(intermediateSize, intermediateSize / numGroups,
                                                   a.layerNormEpsilon)) {
  register_module("conv1d", conv1d);
  register_module("in_proj", inProj);
  register_module("out_proj", outProj);
  register_parameter("dt_bias", dtBias);
  register_parameter("A_log", aLog);
  register_parameter("D", D);
  register_module("norm", norm);
}

mx::array NemotronHMamba2Mixer::operator()(const mx::array& x, const AttentionMaskMode&,
                                           const std::optional<mx::array>& ssmMask, KVCache* cache0) const {
  auto* cache = dynamic_cast<MambaCache*>(cache0);
  const int b = x.shape(0), l = x.shape(1);
  auto p = mx::split((*inProj)(x), {intermediateSize, intermediateSize + convDim}, -1);
  auto xBC = stateSpaceConv(*conv1d, convKernelSize, p[1], ssmMask, cache);
  const int gn = numGroups * ssmStateSize;
  auto parts = mx::split(xBC, {intermediateSize, intermediateSize + gn}, -1);
  auto xs = mx::reshape(parts[0], {b, l, numHeads, headDim});
  auto B = mx::reshape(parts[1], {b, l, numGroups, ssmStateSize});
  auto C = mx::reshape(parts[2], {b, l, numGroups, ssmStateSize});
  auto dt = mx::reshape(p[2], {b, l, numHeads});
  std::optional<mx::array> state = cache ? (*cache)[1] : std::nullopt;
  auto [y, next] = stateSpaceUpdate(xs, aLog, B, C, D, dt, dtBias, timeStepLimit, state, ssmMask);
  if (cache) cache->setSlot(1, next);
  y = mx::reshape(y, {b, l, intermediateSize});
  return (*outProj)((*norm)(y, p[0]));
}

// ---------------------------------------------------------------- attention and feed-forward

NemotronHAttention::NemotronHAttention(const NemotronHConfiguration& a)
    : numHeads(static_cast<int>(a.numAttentionHeads)),
      numKeyValueHeads(static_cast<int>(a.numKeyValueHeads)),
      headDim(static_cast<int>(a.attentionHeadDim())) {
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  const int H = static_cast<int>(a.hiddenSize);
  qProj = std::make_shared<mx::nn::Linear>(H, numHeads * headDim, a.attentionBias);
  kProj = std::make_shared<mx::nn::Linear>(H, numKeyValueHeads * headDim, a.attentionBias);
  vProj = std::make_shared<mx::nn::Linear>(H, numKeyValueHeads * headDim, a.attentionBias);
  oProj = std::make_shared<mx::nn::Linear>(numHeads * headDim, H, a.attentionBias);
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
}

mx::array NemotronHAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                         const std::optional<mx::array>&, KVCache* cache) const {
  const int b = x.shape(0), l = x.shape(1);
  auto q = mx::transpose(mx::reshape((*qProj)(x), {b, l, numHeads, headDim}), {0, 2, 1, 3});
  auto k = mx::transpose(mx::reshape((*kProj)(x), {b, l, numKeyValueHeads, headDim}), {0, 2, 1, 3});
  auto v = mx::transpose(mx::reshape((*vProj)(x), {b, l, numKeyValueHeads, headDim}), {0, 2, 1, 3});
  auto o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*oProj)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {b, l, -1}));
}

namespace {
mx::array reluSquared(const mx::array& x) {
  auto r = mx::maximum(x, mx::array(0.0f, x.dtype()));
  return mx::multiply(r, r);
}
}  // namespace

NemotronHMLP::NemotronHMLP(const NemotronHConfiguration& a, std::optional<int64_t> intermediate) {
  const int H = static_cast<int>(a.hiddenSize);
  const int I = static_cast<int>(intermediate.value_or(a.intermediateSize));
  upProj = std::make_shared<mx::nn::Linear>(H, I, a.mlpBias);
  downProj = std::make_shared<mx::nn::Linear>(I, H, a.mlpBias);
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
}

mx::array NemotronHMLP::operator()(const mx::array& x) const { return (*downProj)(reluSquared((*upProj)(x))); }

// ---------------------------------------------------------------- experts

NemotronHMoEGate::NemotronHMoEGate(const NemotronHConfiguration& a)
    : topK(static_cast<int>(a.numExpertsPerTok)),
      nGroup(static_cast<int>(a.nGroup)),
      topkGroup(static_cast<int>(a.topkGroup)),
      routedScalingFactor(a.routedScalingFactor),
      normTopkProb(a.normTopkProb),
      weight(mx::zeros({static_cast<int>(a.nRoutedExperts), static_cast<int>(a.hiddenSize)}, mx::float32)),
      eScoreCorrectionBias(mx::zeros({static_cast<int>(a.nRoutedExperts)}, mx::float32)) {
  register_parameter("weight", weight);
  register_parameter("e_score_correction_bias", eScoreCorrectionBias);
}

namespace {
// The first n entries along the last axis.
mx::array firstAlongLast(const mx::array& a, int n) {
  mx::Shape stop = a.shape();
  stop.back() = n;
  return mx::slice(a, mx::Shape(stop.size(), 0), stop);
}
}  // namespace

std::pair<mx::array, mx::array> NemotronHMoEGate::operator()(const mx::array& x) const {
  auto logits = mx::matmul(x, mx::transpose(weight));
  auto s = mx::sigmoid(mx::astype(logits, mx::float32));
  auto c = mx::add(s, eScoreCorrectionBias);
  if (nGroup >= 2) {
    const mx::Shape lead(c.shape().begin(), c.shape().end() - 1);
    const int E = c.shape(-1), g = E / nGroup;
    mx::Shape grouped = lead;
    grouped.push_back(nGroup);
    grouped.push_back(g);
    auto cg = mx::reshape(c, grouped);
    // A group's score: the sum of its two best choosing scores.
    mx::Shape start(grouped.size(), 0);
    start.back() = g - 2;
    auto best = mx::slice(mx::sort(cg, -1), start, grouped);
    auto groupScores = mx::sum(best, -1, true);  // [.., nGroup, 1]
    const int m = nGroup - topkGroup;
    if (m > 0) {
      auto drop = mx::argpartition(groupScores, m - 1, -2);
      mx::Shape stop = drop.shape();
      stop[stop.size() - 2] = m;
      drop = mx::slice(drop, mx::Shape(stop.size(), 0), stop);  // [.., m, 1]
      mx::Shape wide = stop;
      wide.back() = g;
      drop = mx::broadcast_to(drop, wide);
      cg = mx::put_along_axis(cg, drop, mx::zeros(wide, cg.dtype()), -2);
    }
    c = mx::reshape(cg, c.shape());
  }
  auto inds = firstAlongLast(mx::argpartition(mx::negative(c), topK - 1, -1), topK);
  auto w = mx::take_along_axis(s, inds, -1);
  if (topK > 1 && normTopkProb) w = mx::divide(w, mx::add(mx::sum(w, -1, true), mx::array(1e-20f)));
  w = mx::multiply(w, mx::array(routedScalingFactor));
  return {inds, w};
}

NemotronHSwitchMLP::NemotronHSwitchMLP(const NemotronHConfiguration& a)
    : inputDims(static_cast<int>(a.hiddenSize)),
      hiddenDims(static_cast<int>(a.moeIntermediateSize)),
      numExperts(static_cast<int>(a.nRoutedExperts)),
      fc1(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, false)),
      fc2(std::make_shared<SwitchLinear>(hiddenDims, inputDims, numExperts, false)) {
  register_module("fc1", fc1);
  register_module("fc2", fc2);
}

mx::array NemotronHSwitchMLP::operator()(const mx::array& x, const mx::array& indices) const {
  auto xe = mx::expand_dims(x, {-2, -3});
  const bool doSort = indices.size() > 64;
  mx::array idx = indices;
  std::optional<mx::array> inverse;
  if (doSort) {
    auto [xs, is, inv] = gatherSort(xe, indices);
    xe = xs;
    idx = is;
    inverse = inv;
  }
  auto h = reluSquared((*fc1)(xe, idx, doSort));
  auto y = (*fc2)(h, idx, doSort);
  if (doSort) y = scatterUnsort(y, *inverse, indices.shape());
  return mx::squeeze(y, -2);
}

NemotronHMoE::NemotronHMoE(const NemotronHConfiguration& a)
    : numExpertsPerTok(static_cast<int>(a.numExpertsPerTok)),
      hasSharedExperts(a.nSharedExperts && *a.nSharedExperts > 0),
      gate(std::make_shared<NemotronHMoEGate>(a)),
      switchMLP(std::make_shared<NemotronHSwitchMLP>(a)) {
  register_module("gate", gate);
  register_module("switch_mlp", switchMLP);
  if (hasSharedExperts) {
    sharedExperts = std::make_shared<NemotronHMLP>(a, a.moeSharedExpertIntermediateSize);
    register_module("shared_experts", sharedExperts);
  }
}

mx::array NemotronHMoE::operator()(const mx::array& x) const {
  auto [inds, w] = (*gate)(x);
  auto y = (*switchMLP)(x, inds);
  y = mx::astype(mx::sum(mx::multiply(y, mx::expand_dims(w, -1)), -2), x.dtype());
  if (sharedExperts) y = mx::add(y, (*sharedExperts)(x));
  return y;
}

// ---------------------------------------------------------------- blocks and backbone

NemotronHBlock::NemotronHBlock(const NemotronHConfiguration& a, NemotronHBlockType type)
    : blockType(type), norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.layerNormEpsilon)) {
  switch (type) {
    case NemotronHBlockType::mamba: mixer = std::make_shared<NemotronHMamba2Mixer>(a); break;
    case NemotronHBlockType::attention: mixer = std::make_shared<NemotronHAttention>(a); break;
    case NemotronHBlockType::mlp: mixer = std::make_shared<NemotronHMLP>(a); break;
    case NemotronHBlockType::moe: mixer = std::make_shared<NemotronHMoE>(a); break;
  }
  register_module("norm", norm);
  register_module("mixer", mixer);
}

mx::array NemotronHBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                     const std::optional<mx::array>& ssmMask, KVCache* cache) const {
  return mx::add(x, (*mixer)((*norm)(x), mask, ssmMask, cache));
}

NemotronHBackbone::NemotronHBackbone(const NemotronHConfiguration& a)
    : args(a),
      embeddings(std::make_shared<mx::nn::Embedding>(static_cast<int>(a.vocabSize), static_cast<int>(a.hiddenSize))),
      normF(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.layerNormEpsilon)) {
  int mambas = 0, attentions = 0;
  for (char ch : a.hybridOverridePattern) {
    const auto type = *nemotronHBlockType(ch);
    layers.push_back(std::make_shared<NemotronHBlock>(a, type));
    if (type == NemotronHBlockType::attention) {
      if (!firstAttentionCacheIndex) firstAttentionCacheIndex = mambas;
      ++attentions;
    } else if (type == NemotronHBlockType::mamba) {
      if (!firstMambaCacheIndex) firstMambaCacheIndex = attentions;
      ++mambas;
    }
  }
  register_module("embeddings", embeddings);
  register_modules("layers", layers);
  register_module("norm_f", normF);
}

std::optional<mx::array> NemotronHBackbone::makeSSMMask(const mx::array& h, const KVCacheList* cache) const {
  if (!cache || !firstMambaCacheIndex || *firstMambaCacheIndex >= static_cast<int>(cache->size())) return std::nullopt;
  auto* mc = dynamic_cast<const MambaCache*>((*cache)[static_cast<size_t>(*firstMambaCacheIndex)].get());
  return mc ? mc->makeMask(h.shape(1)) : std::nullopt;
}

mx::array NemotronHBackbone::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  if (cache) {
    size_t cached = 0;
    for (const auto& layer : layers)
      if (layer->blockType == NemotronHBlockType::mamba || layer->blockType == NemotronHBlockType::attention) ++cached;
    if (cache->size() < cached)
      throw std::invalid_argument("NemotronHModel: expected " + std::to_string(cached) + " caches, got " +
                                  std::to_string(cache->size()));
  }
  auto h = (*embeddings)(inputs);
  AttentionMaskMode mask;
  if (cache && firstAttentionCacheIndex && *firstAttentionCacheIndex < static_cast<int>(cache->size()))
    mask = createAttentionMask(h, (*cache)[static_cast<size_t>(*firstAttentionCacheIndex)].get());
  else if (!cache)
    mask = createAttentionMask(h, nullptr);
  auto ssmMask = makeSSMMask(h, cache);
  size_t c = 0;
  for (const auto& layer : layers) {
    KVCache* layerCache = nullptr;
    if (layer->blockType == NemotronHBlockType::mamba || layer->blockType == NemotronHBlockType::attention) {
      if (cache && c < cache->size()) layerCache = (*cache)[c].get();
      ++c;
    }
    h = (*layer)(h, mask, ssmMask, layerCache);
  }
  return (*normF)(h);
}

// ---------------------------------------------------------------- model

namespace {
const NemotronHConfiguration& validated(const NemotronHConfiguration& c) {
  c.validateForConstruction();
  return c;
}
}  // namespace

NemotronHModel::NemotronHModel(const NemotronHConfiguration& c)
    : vocabularySize(static_cast<int>(validated(c).vocabSize)),
      backbone(std::make_shared<NemotronHBackbone>(c)),
      configuration(c) {
  for (char ch : c.hybridOverridePattern) {
    if (ch == 'M') kvHeads_.push_back(0);
    if (ch == '*') kvHeads_.push_back(static_cast<int>(c.numKeyValueHeads));
  }
  register_module("backbone", backbone);
  if (!c.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.vocabSize), false);
    register_module("lm_head", lmHead);
  }
}

mx::array NemotronHModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto h = (*backbone)(inputs, cache && !cache->empty() ? cache : nullptr);
  return lmHead ? (*lmHead)(h) : backbone->embeddings->as_linear(h);
}

KVCacheList NemotronHModel::newCache(const GenerateParameters*) const {
  KVCacheList out;
  for (const auto& l : backbone->layers) {
    if (l->blockType == NemotronHBlockType::mamba) out.push_back(std::make_shared<MambaCache>());
    if (l->blockType == NemotronHBlockType::attention) out.push_back(std::make_shared<KVCacheSimple>());
  }
  return out;
}

WeightMap NemotronHModel::sanitize(WeightMap weights) const {
  for (auto& [k, v] : weights)
    if (k.find("conv1d.weight") != std::string::npos && v.ndim() == 3 && v.shape(-1) != 1) v = mx::swapaxes(v, 1, 2);
  for (int64_t i = 0; i < configuration.numHiddenLayers; ++i) {
    const std::string p = "backbone.layers." + std::to_string(i) + ".mixer";
    for (const auto& [source, target] : {std::pair{"down_proj", "fc2"}, std::pair{"up_proj", "fc1"}}) {
      // Quantized checkpoints carry scales and biases beside each expert's weight.
      for (const char* suffix : {".weight", ".scales", ".biases"}) {
        if (!weights.count(p + ".experts.0." + source + suffix)) continue;
        std::vector<mx::array> stacked;
        for (int64_t e = 0; e < configuration.nRoutedExperts; ++e) {
          auto it = weights.find(p + ".experts." + std::to_string(e) + "." + source + suffix);
          if (it == weights.end()) continue;
          stacked.push_back(it->second);
          weights.erase(it);
        }
        if (!stacked.empty()) weights.insert_or_assign(p + ".switch_mlp." + target + suffix, mx::stack(stacked, 0));
      }
    }
  }
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> NemotronHModel::loraLayers() const {
  return {backbone->layers.begin(), backbone->layers.end()};
}

}  // namespace lm
