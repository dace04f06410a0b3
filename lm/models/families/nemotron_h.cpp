/*
 * Turns a JSON configuration into a hybrid decoder whose block order is spelled out by a pattern
 * string, one character per block. Decoding only fills in values; validation is a separate step
 * that the model's constructor runs before it builds any layer. At run time tokens pass through
 * the embedding, the blocks and a final norm, then an output head or the embedding matrix reused
 * as one. Only state-space and attention blocks own caches, so cache positions count those blocks
 * and not layer numbers; the cache factory, the backbone loop and the per-cache head counts must
 * all keep that order. Weight renaming must run before loading, because checkpoints may store
 * experts one by one while the modules here hold them stacked.
 */
#include "lm/models/families/nemotron_h.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/layers/masks.h"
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

// Keys read without a default are required and throw when missing; the others fall back to the
// given value. Ranges and divisibility are not examined here, so a decoded object may still be
// unbuildable until validateForConstruction accepts it.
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
  // Stays empty when the key is absent, which NemotronHMoE treats like zero: no shared expert is
  // created.
  c.nSharedExperts = r.decodeIfPresent<int64_t>("n_shared_experts");
  c.numExpertsPerTok = r.decode<int64_t>("num_experts_per_tok", 0);
  // A string, or an array of strings joined.
  const ConfigJSON* pattern = r.has("hybrid_override_pattern") ? &r.json()["hybrid_override_pattern"] : nullptr;
  if (!pattern) {
    // Called only for its exception: without a default, decoding the absent key reports it in the
    // same way as any other required key.
    r.decode<std::string>("hybrid_override_pattern");  // keyNotFound
  } else if (pattern->is_string()) {
    c.hybridOverridePattern = pattern->get<std::string>();
  } else {
    // All elements are checked before any is joined, so a mixed array is reported as corrupt
    // instead of failing halfway. The array ["M", "*-"] becomes "M*-"; an empty array becomes an
    // empty pattern, which validation rejects later.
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
  // The pair has priority: when "time_step_limit" is present, the separate minimum and maximum
  // keys are not read at all.
  if (r.contains("time_step_limit")) {
    auto pair = r.decode<std::vector<float>>("time_step_limit");
    if (pair.size() != 2) r.corrupted("time_step_limit", "time_step_limit must hold a minimum and a maximum");
    c.timeStepLimitMin = pair[0];
    c.timeStepLimitMax = pair[1];
  } else if (limitMin && limitMin->is_array()) {
    auto pair = r.decode<std::vector<float>>("time_step_limit_min");
    if (pair.empty()) r.corrupted("time_step_limit_min", "time_step_limit_min must not be an empty array");
    c.timeStepLimitMin = pair[0];
    // A one-element array sets both ends to the same value, so [0.5] gives a minimum and a maximum
    // of 0.5.
    c.timeStepLimitMax = pair.size() >= 2 ? pair[1] : pair[0];
  } else {
    // Separate scalar keys, the form encode() writes. With neither present the range is zero to
    // infinity, so the top end is unbounded.
    c.timeStepLimitMin = r.decode<float>("time_step_limit_min", 0.0f);
    c.timeStepLimitMax = r.decode<float>("time_step_limit_max", std::numeric_limits<float>::infinity());
  }
  return c;
}

NemotronHConfiguration NemotronHConfiguration::decode(std::string_view bytes) {
  return decode(parseConfigJSON(bytes));
}

// Writes the normalised form: the pattern is one string even if it was read from an array, and the
// time step limits are two scalars even if they came as a pair.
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
  // Optional values are written only when set, so an absent key stays absent after a round trip
  // and does not turn into an explicit zero.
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

// An explicit head_dim wins and need not equal the quotient. With hidden_size 4096 and 32 heads
// the fallback is 128. Zero heads return 0 instead of dividing by zero, and the positive check on
// head_dim would refuse that value.
int64_t NemotronHConfiguration::attentionHeadDim() const {
  if (headDim) return *headDim;
  return numAttentionHeads > 0 ? hiddenSize / numAttentionHeads : 0;
}

// Checks only the keys that the block kinds in the pattern use, so a pure state-space model may
// leave the expert keys at zero. The constructors below narrow these int64_t values to int and
// divide by some of them, and rely on this having passed.
void NemotronHConfiguration::validateForConstruction() const {
  constexpr int64_t kMax = blocks::ConfigChecks::kMaxSize;
  const blocks::ConfigChecks check("NemotronH");
  check.positive("vocab_size", vocabSize);
  check.positive("hidden_size", hiddenSize);
  if (hybridOverridePattern.empty()) check.fail("hybrid_override_pattern is empty");
  if (hybridOverridePattern.size() > 4096) check.fail("hybrid_override_pattern has more than 4096 blocks");
  bool mamba = false, attention = false, mlp = false, moe = false;
  for (char ch : hybridOverridePattern) {
    auto t = nemotronHBlockType(ch);
    // An unknown character has to end here: the lines below dereference the result, and so does
    // the backbone when it builds its layers.
    if (!t)
      check.fail(std::string("hybrid_override_pattern holds '") + ch + "'; blocks are 'M', '*', '-' and 'E'");
    mamba = mamba || *t == NemotronHBlockType::mamba;
    attention = attention || *t == NemotronHBlockType::attention;
    mlp = mlp || *t == NemotronHBlockType::mlp;
    moe = moe || *t == NemotronHBlockType::moe;
  }
  if (mamba) {
    check.positive("mamba_num_heads", mambaNumHeads);
    check.positive("mamba_head_dim", mambaHeadDim);
    check.positive("ssm_state_size", ssmStateSize);
    check.positive("conv_kernel", convKernel);
    check.positive("n_groups", nGroups);
    // mixerOptions divides the inner width by n_groups with integer division; this condition keeps
    // that division exact.
    if (mambaNumHeads % nGroups != 0)
      check.fail("mamba_num_heads (" + std::to_string(mambaNumHeads) + ") must be a multiple of n_groups (" +
           std::to_string(nGroups) + ")");
    // The sum is the inner width plus two state vectors per group. With 128 heads of 64, 8 groups
    // and a state size of 128 it is 8192 + 2048 = 10240.
    if (mambaNumHeads * mambaHeadDim + 2 * nGroups * ssmStateSize > kMax / 2) check.fail("the state-space width is too large");
  }
  if (attention) {
    check.positive("num_attention_heads", numAttentionHeads);
    check.positive("num_key_value_heads", numKeyValueHeads);
    check.positive("head_dim", attentionHeadDim());
    if (numAttentionHeads % numKeyValueHeads != 0)
      check.fail("num_attention_heads must be a multiple of num_key_value_heads");
    // Written as a division so that the product of heads and head size is never formed before it
    // is known to fit.
    if (attentionHeadDim() > kMax / numAttentionHeads) check.fail("num_attention_heads * head_dim is too large");
  }
  if (mlp) check.positive("intermediate_size", intermediateSize);
  if (moe) {
    check.positive("n_routed_experts", nRoutedExperts);
    check.positive("moe_intermediate_size", moeIntermediateSize);
    check.positive("num_experts_per_tok", numExpertsPerTok);
    if (numExpertsPerTok > nRoutedExperts) check.fail("num_experts_per_tok must not exceed n_routed_experts");
    if (nSharedExperts && *nSharedExperts > 0) check.positive("moe_shared_expert_intermediate_size", moeSharedExpertIntermediateSize);
    check.positive("n_group", nGroup);
    // With a single group there is nothing to limit, so topk_group is not checked in that case.
    if (nGroup >= 2) {
      if (nRoutedExperts % nGroup != 0) check.fail("n_routed_experts must be a multiple of n_group");
      if (nRoutedExperts / nGroup < 2) check.fail("every expert group needs at least two experts");
      if (topkGroup < 1 || topkGroup > nGroup) check.fail("topk_group must lie between 1 and n_group");
      // Experts are picked only from the kept groups, so those must hold enough of them. With 64
      // experts in 8 groups and topk_group 2, 16 candidates remain, and num_experts_per_tok may be
      // at most 16.
      if (topkGroup * (nRoutedExperts / nGroup) < numExpertsPerTok)
        check.fail("the kept expert groups hold fewer than num_experts_per_tok experts");
    }
  }
}

// ---------------------------------------------------------------- mixers

namespace {

blocks::Mamba2Options mixerOptions(const NemotronHConfiguration& a) {
  blocks::Mamba2Options o;
  o.typeName = "NemotronHMamba2Mixer";
  o.hiddenSize = static_cast<int>(a.hiddenSize);
  o.heads = static_cast<int>(a.mambaNumHeads);
  o.headDim = static_cast<int>(a.mambaHeadDim);
  o.groups = static_cast<int>(a.nGroups);
  o.stateSize = static_cast<int>(a.ssmStateSize);
  o.convKernel = static_cast<int>(a.convKernel);
  o.convBias = a.useConvBias;
  o.inBias = o.outBias = a.mambaProjBias;
  o.timeStepLimit = {a.timeStepLimitMin, a.timeStepLimitMax};
  // The last value is the width of one normalisation group: 64 * 128 / 8 = 1024 for 128 heads of
  // 64 in 8 groups. Each group is thus scaled by its own root mean square, not by that of the full
  // width.
  o.norm = blocks::GatedRMSNormOptions{"NemotronHRMSNormGated", 0, a.layerNormEpsilon,
                                       blocks::GatedRMSNormOptions::Gate::beforeGrouped,
                                       static_cast<int>(a.mambaHeadDim * a.mambaNumHeads / a.nGroups)};
  return o;
}

blocks::AttentionOptions attentionOptions(const NemotronHConfiguration& a) {
  blocks::AttentionOptions o;
  o.typeName = "NemotronHAttention";
  o.hiddenSize = static_cast<int>(a.hiddenSize);
  o.heads = static_cast<int>(a.numAttentionHeads);
  o.kvHeads = static_cast<int>(a.numKeyValueHeads);
  o.headDim = static_cast<int>(a.attentionHeadDim());
  o.bias = o.outputBias = a.attentionBias;
  return o;
}

// The width is a parameter because the dense block passes intermediate_size and the shared expert
// passes moe_shared_expert_intermediate_size; activation and bias are the same for both.
blocks::MLPOptions mlpOptions(const NemotronHConfiguration& a, int64_t intermediateSize) {
  blocks::MLPOptions o;
  o.typeName = "NemotronHMLP";
  o.dims = static_cast<int>(a.hiddenSize);
  o.hidden = static_cast<int>(intermediateSize);
  o.bias = a.mlpBias;
  o.activation = blocks::Activation::reluSquared;
  return o;
}

}  // namespace

// ---------------------------------------------------------------- experts

NemotronHMoEGate::NemotronHMoEGate(const NemotronHConfiguration& a)
    : weight(mx::zeros({static_cast<int>(a.nRoutedExperts), static_cast<int>(a.hiddenSize)}, mx::float32)),
      eScoreCorrectionBias(mx::zeros({static_cast<int>(a.nRoutedExperts)}, mx::float32)) {
  // These settings are copied once from the configuration; each call works on its own copy of
  // them, so the stored ones do not change during inference.
  routing.k = static_cast<int>(a.numExpertsPerTok);
  routing.groups = static_cast<int>(a.nGroup);
  routing.keep = static_cast<int>(a.topkGroup);
  routing.normalize = a.normTopkProb;
  routing.epsilon = 1e-20f;
  routing.scale = a.routedScalingFactor;
  register_parameter("weight", weight);
  register_parameter("e_score_correction_bias", eScoreCorrectionBias);
}

blocks::ExpertChoice NemotronHMoEGate::operator()(const mx::array& x) const {
  // The weight holds one row per expert, so the transpose turns [b, l, hidden] into [b, l,
  // experts]. The cast comes before the sigmoid so that half-precision inputs are scored in
  // float32. Each score is independent: unlike a softmax, they need not sum to one.
  auto scores = mx::sigmoid(mx::astype(mx::matmul(x, mx::transpose(weight)), mx::float32));
  // A single expert keeps its plain score.
  auto o = routing;
  // Normalising a single weight would divide it by itself: a score of 0.7 would become 1 and the
  // router's confidence would be lost.
  o.normalize = o.normalize && o.k > 1;
  return blocks::routing::biasedTopK(scores, eScoreCorrectionBias, o);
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
  // Two unit axes give [b, l, 1, 1, hidden]. One broadcasts against the k chosen experts, the
  // other is the row axis of the matrix product inside SwitchLinear.
  auto xe = mx::expand_dims(x, {-2, -3});
  // The size is batch * length * k. A batch of one with 32 tokens and 2 experts has 64 pairs and
  // stays unsorted; 33 tokens give 66 and are sorted. Grouping equal experts makes the gathered
  // products cheaper, while short inputs, such as single-token steps, skip the cost of sorting.
  const bool doSort = indices.size() > 64;
  mx::array idx = indices;
  std::optional<mx::array> inverse;
  if (doSort) {
    auto [xs, is, inv] = gatherSort(xe, indices);
    xe = xs;
    idx = is;
    inverse = inv;
  }
  // The flag tells the layer that the indices are in ascending order, so it must be true only when
  // idx came from gatherSort. Both layers take the same idx, because h keeps the order of xe.
  auto h = blocks::activate(blocks::Activation::reluSquared, (*fc1)(xe, idx, doSort));
  auto y = (*fc2)(h, idx, doSort);
  // Puts the results back in the order of the original indices. Without it the outputs would be
  // paired with the weights of other tokens in weightedSum.
  if (doSort) y = scatterUnsort(y, *inverse, indices.shape());
  return mx::squeeze(y, -2);
}

NemotronHMoE::NemotronHMoE(const NemotronHConfiguration& a)
    : gate(std::make_shared<NemotronHMoEGate>(a)), switchMLP(std::make_shared<NemotronHSwitchMLP>(a)) {
  register_module("gate", gate);
  register_module("switch_mlp", switchMLP);
  // The module is registered only when it exists, so a model without shared experts expects no
  // "shared_experts" weights.
  if (a.nSharedExperts && *a.nSharedExperts > 0) {
    sharedExperts = std::make_shared<blocks::PlainMLP>(mlpOptions(a, a.moeSharedExpertIntermediateSize));
    register_module("shared_experts", sharedExperts);
  }
}

mx::array NemotronHMoE::operator()(const mx::array& x) const {
  auto choice = (*gate)(x);
  // The routing weights are float32, so the weighted sum may be promoted; casting back keeps the
  // residual stream in the dtype of x.
  auto y = mx::astype(blocks::weightedSum((*switchMLP)(x, choice.indices), choice.weights), x.dtype());
  // The shared expert sees every token and is added at full strength, outside the router's
  // weights.
  if (sharedExperts) y = mx::add(y, (*sharedExperts)(x));
  return y;
}

// ---------------------------------------------------------------- blocks and backbone

NemotronHBlock::NemotronHBlock(const NemotronHConfiguration& a, NemotronHBlockType type)
    : blockType(type), norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.layerNormEpsilon)) {
  // Each case stores one object under two pointers: the typed one that the forward pass calls, and
  // the generic one registered below. Exactly one typed pointer is set, and operator() picks its
  // branch by testing them.
  switch (type) {
    case NemotronHBlockType::mamba: mixer = mamba = std::make_shared<blocks::Mamba2Mixer>(mixerOptions(a)); break;
    case NemotronHBlockType::attention:
      mixer = attention = std::make_shared<blocks::Attention>(attentionOptions(a));
      break;
    case NemotronHBlockType::mlp:
      mixer = feedForward = std::make_shared<blocks::PlainMLP>(mlpOptions(a, a.intermediateSize));
      break;
    case NemotronHBlockType::moe: mixer = feedForward = std::make_shared<NemotronHMoE>(a); break;
  }
  register_module("norm", norm);
  // The same name serves all four kinds, so weight keys read "layers.N.mixer" whatever the block
  // is; sanitize builds its expert keys on that prefix.
  register_module("mixer", mixer);
}

mx::array NemotronHBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                     const std::optional<mx::array>& ssmMask, KVCache* cache) const {
  auto h = (*norm)(x);
  // The cast gives null when the cache is absent or is not a MambaCache. State-space blocks take
  // ssmMask and attention blocks take mask; feed-forward blocks use neither mask nor cache.
  if (mamba) return mx::add(x, (*mamba)(h, ssmMask, dynamic_cast<MambaCache*>(cache)));
  if (attention) return mx::add(x, (*attention)(h, mask, cache));
  return mx::add(x, (*feedForward)(h));
}

NemotronHBackbone::NemotronHBackbone(const NemotronHConfiguration& a)
    : args(a),
      embeddings(std::make_shared<mx::nn::Embedding>(static_cast<int>(a.vocabSize), static_cast<int>(a.hiddenSize))),
      normF(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.layerNormEpsilon)) {
  int mambas = 0, attentions = 0;
  for (char ch : a.hybridOverridePattern) {
    // Dereferenced without a test, so the pattern must already have been validated.
    const auto type = *nemotronHBlockType(ch);
    layers.push_back(std::make_shared<NemotronHBlock>(a, type));
    if (type == NemotronHBlockType::attention) {
      // The cache index of the first attention block is the number of state-space blocks before
      // it, since other kinds own no cache. For "M-M*" it is 2, although the layer index is 3. The
      // state-space index below mirrors this: for "**M" it is 2.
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
  // No mask results without caches, without state-space blocks, or when the list is too short to
  // reach the first one.
  if (!cache || !firstMambaCacheIndex || *firstMambaCacheIndex >= static_cast<int>(cache->size())) return std::nullopt;
  auto* mc = dynamic_cast<const MambaCache*>((*cache)[static_cast<size_t>(*firstMambaCacheIndex)].get());
  return mc ? mc->makeMask(h.shape(1)) : std::nullopt;
}

mx::array NemotronHBackbone::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  if (cache) {
    // Counts the blocks that own a cache. A shorter list is refused up front, since later blocks
    // would otherwise run without state; surplus entries are accepted and ignored.
    size_t cached = 0;
    for (const auto& layer : layers)
      if (layer->blockType == NemotronHBlockType::mamba || layer->blockType == NemotronHBlockType::attention) ++cached;
    if (cache->size() < cached)
      throw std::invalid_argument("NemotronHModel: expected " + std::to_string(cached) + " caches, got " +
                                  std::to_string(cache->size()));
  }
  auto h = (*embeddings)(inputs);
  // Keeps its default value when caches are given but the pattern has no attention block, as
  // nothing would read the mask then. Both masks are made once, before the loop, and shared by all
  // layers.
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
      // Advances only for blocks that own a cache. In "M-*" the first block takes cache 0, the
      // feed-forward block gets null, and attention takes cache 1.
      ++c;
    }
    h = (*layer)(h, mask, ssmMask, layerCache);
  }
  return (*normF)(h);
}

// ---------------------------------------------------------------- model

NemotronHModel::NemotronHModel(const NemotronHConfiguration& c)
    : vocabularySize(static_cast<int>(blocks::validated(c).vocabSize)),
      backbone(std::make_shared<NemotronHBackbone>(c)),
      configuration(c) {
  // One entry per cache, in newCache order, with 0 for state-space blocks because they hold no
  // key/value heads. With 8 key/value heads, "M-*" gives {0, 8}.
  for (char ch : c.hybridOverridePattern) {
    if (ch == 'M') kvHeads_.push_back(0);
    if (ch == '*') kvHeads_.push_back(static_cast<int>(c.numKeyValueHeads));
  }
  register_module("backbone", backbone);
  // With tied embeddings lmHead stays null, and operator() uses that to choose the embedding
  // matrix as the output projection.
  if (!c.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.vocabSize), false);
    register_module("lm_head", lmHead);
  }
}

mx::array NemotronHModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  // An empty list counts as no cache; passed on as it is, it would fail the backbone's count
  // check.
  auto h = (*backbone)(inputs, cache && !cache->empty() ? cache : nullptr);
  return lmHead ? (*lmHead)(h) : backbone->embeddings->as_linear(h);
}

KVCacheList NemotronHModel::newCache(const GenerateParameters*) const {
  KVCacheList out;
  // Feed-forward and expert blocks add nothing, which keeps the list aligned with the counter in
  // the backbone loop.
  for (const auto& l : backbone->layers) {
    if (l->blockType == NemotronHBlockType::mamba) out.push_back(std::make_shared<MambaCache>());
    if (l->blockType == NemotronHBlockType::attention) out.push_back(std::make_shared<KVCacheSimple>());
  }
  return out;
}

WeightMap NemotronHModel::sanitize(WeightMap weights) const {
  // The last axis tells the layouts apart: [10240, 1, 4] becomes [10240, 4, 1], while a tensor
  // already ending in 1 is left alone, so converted weights can pass through again.
  for (auto& [k, v] : weights)
    if (k.find("conv1d.weight") != std::string::npos && v.ndim() == 3 && v.shape(-1) != 1) v = mx::swapaxes(v, 1, 2);
  for (int64_t i = 0; i < configuration.numHiddenLayers; ++i) {
    const std::string p = "backbone.layers." + std::to_string(i) + ".mixer";
    for (const auto& [source, target] : {std::pair{"down_proj", "fc2"}, std::pair{"up_proj", "fc1"}}) {
      // Quantized checkpoints carry scales and biases beside each expert's weight.
      for (const char* suffix : {".weight", ".scales", ".biases"}) {
        // Expert 0 stands for the whole set. Checkpoints that are already stacked, and blocks
        // without experts, have no such key and pass through unchanged.
        if (!weights.count(p + ".experts.0." + source + suffix)) continue;
        std::vector<mx::array> stacked;
        for (int64_t e = 0; e < configuration.nRoutedExperts; ++e) {
          auto it = weights.find(p + ".experts." + std::to_string(e) + "." + source + suffix);
          if (it == weights.end()) continue;
          stacked.push_back(it->second);
          // The separate tensors are removed as they are collected, since no module here has
          // parameters under those names.
          weights.erase(it);
        }
        // Stacking on a new first axis in ascending expert order makes position e belong to expert
        // e, which is the index the router produces.
        if (!stacked.empty()) weights.insert_or_assign(p + ".switch_mlp." + target + suffix, mx::stack(stacked, 0));
      }
    }
  }
  return weights;
}

// Offers every block, whatever its kind, in layer order.
std::vector<std::shared_ptr<mx::nn::Module>> NemotronHModel::loraLayers() const {
  return {backbone->layers.begin(), backbone->layers.end()};
}

}  // namespace lm
