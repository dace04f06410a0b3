/*
 * Builds a decoder with compressed latent attention and, from a configurable layer on,
 * mixture-of-experts feed-forward blocks. The configuration is checked first; each layer then asks
 * isSparseLayer whether to hold an expert block or a dense network. Tokens are embedded, pass
 * through the layers with one shared mask and a cache per layer, and are normalised before the
 * output head. Checkpoints go through sanitize, which restores scaled weights, stacks the tensors
 * of single experts and removes entries the network has no place for.
 */
#include "lm/models/families/deepseek_v3.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/experts.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

bool DeepseekV3Configuration::isSparseLayer(int64_t i) const {
  // The remainder is taken of the absolute layer index, not of the distance from the first sparse
  // layer. With first_k_dense_replace 3 and moe_layer_freq 2, layers 4, 6, 8 are sparse and layer
  // 3 is dense. The frequency must not be 0 once a layer reaches the last test;
  // validateForConstruction sees to that.
  return nRoutedExperts && i >= firstKDenseReplace && i % moeLayerFreq == 0;
}

DeepseekV3Configuration DeepseekV3Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  DeepseekV3Configuration c;
  c.vocabSize = r.decode<int64_t>("vocab_size");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.moeIntermediateSize = r.decode<int64_t>("moe_intermediate_size");
  c.numHiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.numAttentionHeads = r.decode<int64_t>("num_attention_heads");
  c.numKeyValueHeads = r.decode<int64_t>("num_key_value_heads");
  // Optional counts stay empty when their key is absent. Their default of 1 is applied where they
  // are used, in the validator, the gate and the expert block, so those places must agree.
  c.nSharedExperts = r.decodeIfPresent<int64_t>("n_shared_experts");
  c.nRoutedExperts = r.decodeIfPresent<int64_t>("n_routed_experts");
  c.routedScalingFactor = r.decode<float>("routed_scaling_factor");
  c.kvLoraRank = r.decode<int64_t>("kv_lora_rank");
  c.qLoraRank = r.decode<int64_t>("q_lora_rank");
  c.qkRopeHeadDim = r.decode<int64_t>("qk_rope_head_dim");
  c.vHeadDim = r.decode<int64_t>("v_head_dim");
  c.qkNopeHeadDim = r.decode<int64_t>("qk_nope_head_dim");
  c.normTopkProb = r.decode<bool>("norm_topk_prob");
  c.nGroup = r.decodeIfPresent<int64_t>("n_group");
  c.topkGroup = r.decodeIfPresent<int64_t>("topk_group");
  c.numExpertsPerTok = r.decodeIfPresent<int64_t>("num_experts_per_tok");
  c.moeLayerFreq = r.decode<int64_t>("moe_layer_freq");
  c.firstKDenseReplace = r.decode<int64_t>("first_k_dense_replace");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.ropeTheta = r.decode<float>("rope_theta");
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.attentionBias = r.decode<bool>("attention_bias");
  return c;
}

DeepseekV3Configuration DeepseekV3Configuration::decode(std::string_view bytes) {
  return decode(parseConfigJSON(bytes));
}

ConfigJSON DeepseekV3Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["vocab_size"] = vocabSize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_key_value_heads"] = numKeyValueHeads;
  if (nSharedExperts) j["n_shared_experts"] = *nSharedExperts;
  // Left out when empty, not written as 0 or 1, because isSparseLayer decides by presence: a dense
  // configuration must still be dense after a round trip.
  if (nRoutedExperts) j["n_routed_experts"] = *nRoutedExperts;
  j["routed_scaling_factor"] = routedScalingFactor;
  j["kv_lora_rank"] = kvLoraRank;
  j["q_lora_rank"] = qLoraRank;
  j["qk_rope_head_dim"] = qkRopeHeadDim;
  j["v_head_dim"] = vHeadDim;
  j["qk_nope_head_dim"] = qkNopeHeadDim;
  j["norm_topk_prob"] = normTopkProb;
  if (nGroup) j["n_group"] = *nGroup;
  if (topkGroup) j["topk_group"] = *topkGroup;
  if (numExpertsPerTok) j["num_experts_per_tok"] = *numExpertsPerTok;
  j["moe_layer_freq"] = moeLayerFreq;
  j["first_k_dense_replace"] = firstKDenseReplace;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["rms_norm_eps"] = rmsNormEps;
  j["rope_theta"] = ropeTheta;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  j["attention_bias"] = attentionBias;
  return j;
}

void DeepseekV3Configuration::validateForConstruction() const {
  const blocks::ConfigChecks limits("DeepseekV3");
  limits.positive("vocab_size", vocabSize);
  limits.positive("hidden_size", hiddenSize);
  limits.positive("intermediate_size", intermediateSize);
  limits.layers("num_hidden_layers", numHiddenLayers);
  limits.positive("num_attention_heads", numAttentionHeads);
  limits.positive("q_lora_rank", qLoraRank);
  limits.positive("kv_lora_rank", kvLoraRank);
  limits.positive("qk_nope_head_dim", qkNopeHeadDim);
  limits.positive("v_head_dim", vHeadDim);
  limits.headSize(qkRopeHeadDim, "qk_rope_head_dim");
  const int64_t H = numAttentionHeads, kMax = blocks::ConfigChecks::kMaxSize;
  // Computed in int64_t, before the attention constructor narrows the same widths to int. For
  // example, 128 heads of 128 + 64 give 24576.
  if (H * (qkNopeHeadDim + qkRopeHeadDim) > kMax || H * (qkNopeHeadDim + vHeadDim) > kMax ||
      kvLoraRank + qkRopeHeadDim > kMax)
    limits.fail("the attention widths are too large");
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) limits.fail("rope_theta must be a positive number");
  // Without routed experts the layers are all dense, so the expert settings below are unused and
  // may hold anything.
  if (!nRoutedExperts) return;
  bool sparse = false;
  // Looks for the first layer that would be an expert block and stops there. With 3 dense layers
  // and a frequency of 2, it tests layer 3, then finds layer 4.
  for (int64_t i = std::max<int64_t>(firstKDenseReplace, 0); i < numHiddenLayers && !sparse; ++i) {
    // Has to come before isSparseLayer, which would take a remainder by zero. Being inside the
    // loop, it lets a frequency of 0 pass when no layer gets this far.
    if (moeLayerFreq == 0) limits.fail("moe_layer_freq must not be 0");
    sparse = isSparseLayer(i);
  }
  if (!sparse) return;
  limits.positive("moe_intermediate_size", moeIntermediateSize);
  if (nSharedExperts) limits.positive("n_shared_experts", *nSharedExperts);
  // Dividing the limit avoids forming a product that could overflow. The divisor was checked to be
  // positive on the line before.
  if (nSharedExperts && moeIntermediateSize > blocks::ConfigChecks::kMaxSize / *nSharedExperts)
    limits.fail("moe_intermediate_size * n_shared_experts is too large");
  // The same fallbacks of 1 as in DeepseekV3MoEGate, so the values checked are the ones the gate
  // will use.
  blocks::checkGroupRouting("DeepseekV3", *nRoutedExperts, numExpertsPerTok.value_or(1), nGroup.value_or(1),
                         topkGroup.value_or(1));
}

// ---------------------------------------------------------------- attention

DeepseekV3YarnRotaryEmbedding::DeepseekV3YarnRotaryEmbedding(int dim, int maxPositionEmbeddings, float base,
                                                             float scalingFactor, int originalMaxPositionEmbeddings,
                                                             float betaFast, float betaSlow, float mscale,
                                                             float mscaleAllDim)
    : YarnRoPE(dim, true, maxPositionEmbeddings, base, scalingFactor, originalMaxPositionEmbeddings, betaFast,
               betaSlow, mscale, mscaleAllDim) {}

namespace {

// A numeric entry of "rope_scaling" (integer or float alike); `bad` is set when the key
// holds something else.
std::optional<float> numberEntry(const StringOrNumberMap& map, const char* key, bool& bad) {
  auto it = map.find(key);
  // A missing key is not an error and leaves the flag alone. The flag is not reset here either, so
  // one variable can collect the outcome of several lookups.
  if (it == map.end()) return std::nullopt;
  const auto kind = it->second.kind();
  if (kind != StringOrNumber::Kind::int_ && kind != StringOrNumber::Kind::float_) {
    bad = true;
    return std::nullopt;
  }
  return it->second.asFloat();
}

// The rotary layer and the factor on the attention scale.
std::pair<std::shared_ptr<DeepseekV3YarnRotaryEmbedding>, float> makeRope(const DeepseekV3Configuration& c) {
  const int R = static_cast<int>(c.qkRopeHeadDim);
  // The fallback rotary layer: scaling factor 1 and a factor of 1 on the attention scale, with the
  // base still taken from the configuration.
  auto unscaled = [&] {
    return std::pair{std::make_shared<DeepseekV3YarnRotaryEmbedding>(R, 2048, c.ropeTheta, 1.0f, 4096, 32.0f, 1.0f,
                                                                     1.0f, 0.0f),
                     1.0f};
  };
  if (!c.ropeScaling || c.ropeScaling->empty()) return unscaled();
  const auto& map = *c.ropeScaling;
  bool bad = false;
  const auto factor = numberEntry(map, "factor", bad);
  const auto original = numberEntry(map, "original_max_position_embeddings", bad);
  const auto betaFast = numberEntry(map, "beta_fast", bad);
  const auto betaSlow = numberEntry(map, "beta_slow", bad);
  const auto mscale = numberEntry(map, "mscale", bad);
  const auto mscaleAllDim = numberEntry(map, "mscale_all_dim", bad);
  // One unusable entry discards the whole scaling map. With a numeric factor but a text beta_fast,
  // the unscaled layer is used, not a partly scaled one.
  if (!factor || bad) return unscaled();
  // The value is later cast to int, which is undefined for a float out of range. The first test
  // refuses fractions and NaN; the second refuses infinity, which equals its own floor, and
  // magnitudes from 2^31 up.
  if (original && (*original != std::floor(*original) || !(std::abs(*original) < 2147483648.0f)))
    return unscaled();
  // The rotated features get get_mscale(s, mscale) / get_mscale(s, mscale_all_dim) (1 when
  // the two are equal, as in the published configurations); the softmax scale gets
  // get_mscale(s, mscale_all_dim) squared.
  const float s = *factor, a = mscaleAllDim.value_or(0.0f), m = mscale.value_or(1.0f);
  float scaleFactor = 1.0f;
  if (a != 0.0f) {
    // For s = 40 and a = 1, the logarithm is about 3.689, so M is about 1.369 and the returned
    // factor about 1.874. Factors up to 1 leave the scale alone.
    const float M = s <= 1.0f ? 1.0f : 0.1f * a * std::log(s) + 1.0f;
    scaleFactor = M * M;
  }
  // maxPositionEmbeddings is not range-checked by the validator, so it is capped at the upper end
  // before the cast to int. Missing entries take the same original length and beta values as the
  // unscaled layer.
  return {std::make_shared<DeepseekV3YarnRotaryEmbedding>(
              R, static_cast<int>(std::min<int64_t>(c.maxPositionEmbeddings, blocks::ConfigChecks::kMaxSize)), c.ropeTheta,
              s, original ? static_cast<int>(*original) : 4096, betaFast.value_or(32.0f), betaSlow.value_or(1.0f), m,
              a),
          scaleFactor};
}

}  // namespace

// qHeadDim is computed from two other members, and members are initialised in declaration order,
// so both have to be declared before it in the class.
DeepseekV3Attention::DeepseekV3Attention(const DeepseekV3Configuration& c)
    : numHeads(static_cast<int>(c.numAttentionHeads)),
      qLoraRank(static_cast<int>(c.qLoraRank)),
      qkRopeHeadDim(static_cast<int>(c.qkRopeHeadDim)),
      kvLoraRank(static_cast<int>(c.kvLoraRank)),
      vHeadDim(static_cast<int>(c.vHeadDim)),
      qkNopeHeadDim(static_cast<int>(c.qkNopeHeadDim)),
      qHeadDim(qkNopeHeadDim + qkRopeHeadDim) {
  const int D = static_cast<int>(c.hiddenSize);
  auto [r, factor] = makeRope(c);
  rope = r;
  // A query head of 128 + 64 = 192 gives about 0.0722; a rope factor of 1.874 raises that to about
  // 0.135.
  scale = std::pow(static_cast<float>(qHeadDim), -0.5f) * factor;
  // The two norms of the latent attention use 1e-6, not "rms_norm_eps".
  qAProj = std::make_shared<mx::nn::Linear>(D, qLoraRank, c.attentionBias);
  qALayerNorm = std::make_shared<mx::nn::RMSNorm>(qLoraRank, 1e-6f);
  qBProj = std::make_shared<mx::nn::Linear>(qLoraRank, numHeads * qHeadDim, false);
  // One projection yields two things: the compressed vector from which keys and values are
  // expanded, and a single rotary key part that the heads share. With ranks of 512 and 64 the
  // output is 576 wide.
  kvAProjWithMqa = std::make_shared<mx::nn::Linear>(D, kvLoraRank + qkRopeHeadDim, c.attentionBias);
  kvALayerNorm = std::make_shared<mx::nn::RMSNorm>(kvLoraRank, 1e-6f);
  kvBProj = std::make_shared<mx::nn::Linear>(kvLoraRank, numHeads * (qkNopeHeadDim + vHeadDim), false);
  oProj = std::make_shared<mx::nn::Linear>(numHeads * vHeadDim, D, c.attentionBias);
  // These names form the parameter paths under which checkpoint tensors are found, so renaming one
  // breaks loading even though the code still compiles.
  register_module("q_a_proj", qAProj);
  register_module("q_a_layernorm", qALayerNorm);
  register_module("q_b_proj", qBProj);
  register_module("kv_a_proj_with_mqa", kvAProjWithMqa);
  register_module("kv_a_layernorm", kvALayerNorm);
  register_module("kv_b_proj", kvBProj);
  register_module("o_proj", oProj);
  register_module("rope", rope);
}

mx::array DeepseekV3Attention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto q = blocks::splitHeads((*qBProj)((*qALayerNorm)((*qAProj)(x))), numHeads);
  // The split index cuts each query head into a part without positions, of width qkNopeHeadDim,
  // and the rest, which gets rotated. The keys are assembled from the same two widths.
  auto qParts = mx::split(q, mx::Shape{qkNopeHeadDim}, -1);
  auto compressed = mx::split((*kvAProjWithMqa)(x), mx::Shape{kvLoraRank}, -1);
  // The shared rotary key part gets a head axis of length 1, [B, 1, L, qkRopeHeadDim], the layout
  // the rotated query part has too.
  auto kPe = mx::transpose(mx::reshape(compressed[1], {B, L, 1, qkRopeHeadDim}), {0, 2, 1, 3});
  auto kv = blocks::splitHeads((*kvBProj)((*kvALayerNorm)(compressed[0])), numHeads);
  auto kvParts = mx::split(kv, mx::Shape{qkNopeHeadDim}, -1);

  // Read before attentionWithCacheUpdate extends the cache: after 10 cached tokens, the new
  // queries and keys start at position 10.
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  auto qPe = (*rope)(qParts[1], offset);
  // Rotated once and then copied to each head, since the result would be the same for every head.
  // The copies are needed to concatenate with the per-head key part.
  kPe = mx::repeat((*rope)(kPe, offset), numHeads, 1);

  // Keys and queries must join their parts in the same order, because the dot product pairs them
  // entry by entry. Values carry no position and keep their own width, vHeadDim.
  auto keys = mx::concatenate({kvParts[0], kPe}, -1);
  auto queries = mx::concatenate({qParts[0], qPe}, -1);
  auto out = attentionWithCacheUpdate(queries, keys, kvParts[1], cache, scale, mask);
  // The merged width is numHeads * vHeadDim, which oProj was sized for; it need not equal the
  // hidden size.
  return (*oProj)(blocks::mergeHeads(out));
}

// ---------------------------------------------------------------- experts

DeepseekV3MoEGate::DeepseekV3MoEGate(const DeepseekV3Configuration& c)
    : normTopkProb(c.normTopkProb),
      routedScalingFactor(c.routedScalingFactor),
      nGroup(static_cast<int>(c.nGroup.value_or(1))),
      topkGroup(static_cast<int>(c.topkGroup.value_or(1))),
      weight(mx::zeros({static_cast<int>(c.nRoutedExperts.value_or(1)), static_cast<int>(c.hiddenSize)}, mx::float32)),
      eScoreCorrectionBias(mx::zeros({static_cast<int>(c.nRoutedExperts.value_or(1))}, mx::float32)) {
  // Left empty without num_experts_per_tok, and read as 1 when the gate runs.
  if (c.numExpertsPerTok) topK = static_cast<int>(*c.numExpertsPerTok);
  register_parameter("weight", weight);
  register_parameter("e_score_correction_bias", eScoreCorrectionBias);
}

std::pair<mx::array, mx::array> DeepseekV3MoEGate::operator()(const mx::array& x) const {
  // Sigmoid scores; the correction bias only chooses the experts.
  auto scores = mx::sigmoid(mx::matmul(x, mx::transpose(weight)));
  const int k = topK.value_or(1);
  // Normalising is switched off for a single expert: it would turn a lone score of 0.3 into about
  // 1 and lose how strongly the expert was chosen. With two experts, 0.6 and 0.2 become 0.75 and
  // 0.25.
  auto [indices, weights] = blocks::routing::biasedTopK(scores, eScoreCorrectionBias,
                                                        {.k = k,
                                                         .groups = nGroup,
                                                         .keep = topkGroup,
                                                         .normalize = k > 1 && normTopkProb,
                                                         .epsilon = 1e-20f,
                                                         .scale = routedScalingFactor});
  return {indices, weights};
}

mx::array DeepseekV3MoE::clippedSiLU(const mx::array& z) {
  // An input of 200 comes out as 100. The lower bound is not reached in practice, since SiLU
  // itself does not fall below about -0.28.
  return mx::clip(mx::multiply(z, mx::sigmoid(z)), mx::array(-100.0f), mx::array(100.0f));
}

DeepseekV3MoE::DeepseekV3MoE(const DeepseekV3Configuration& c)
    : numExpertsPerTok(static_cast<int>(c.numExpertsPerTok.value_or(1))),
      switchMLP(std::make_shared<SwitchGLU>(static_cast<int>(c.hiddenSize), static_cast<int>(c.moeIntermediateSize),
                                            static_cast<int>(c.nRoutedExperts.value_or(1)), clippedSiLU, false)),
      gate(std::make_shared<DeepseekV3MoEGate>(c)) {
  // The shared experts are one wider network, not a list: two of width 2048 become a single hidden
  // width of 4096. The product is formed in int64_t before the cast, and the validator has bounded
  // it.
  if (c.nSharedExperts)
    sharedExperts = blocks::gatedMLP("DeepseekV3MLP", static_cast<int>(c.hiddenSize), static_cast<int>(c.moeIntermediateSize * *c.nSharedExperts));
  register_module("switch_mlp", switchMLP);
  register_module("gate", gate);
  register_module("shared_experts", sharedExperts);
}

mx::array DeepseekV3MoE::operator()(const mx::array& x) const {
  // The gate gives k expert indices and k weights per token. The chosen experts run on the same
  // input, and weightedSum folds the k axis away, which leaves the shape of x for adding the
  // shared part.
  auto [inds, weights] = (*gate)(x);
  auto y = blocks::weightedSum((*switchMLP)(x, inds), weights);
  return sharedExperts ? mx::add(y, (*sharedExperts)(x)) : y;
}

// ---------------------------------------------------------------- model

DeepseekV3DecoderLayer::DeepseekV3DecoderLayer(const DeepseekV3Configuration& c, int layerIdx)
    : selfAttn(std::make_shared<DeepseekV3Attention>(c)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(c.hiddenSize), c.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(c.hiddenSize), c.rmsNormEps)) {
  // Both kinds are registered under the same name, "mlp", so parameter paths start alike and what
  // follows depends on the layer's kind.
  if (c.isSparseLayer(layerIdx))
    mlp = std::make_shared<DeepseekV3MoE>(c);
  else
    mlp = blocks::gatedMLP("DeepseekV3MLP", static_cast<int>(c.hiddenSize), static_cast<int>(c.intermediateSize));
  register_module("self_attn", selfAttn);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array DeepseekV3DecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                             KVCache* cache) const {
  // The cache is updated inside this attention call, so a layer must run once per step. Adding x
  // back outside the norm keeps the residual path unnormalised.
  auto h = mx::add(x, (*selfAttn)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

DeepseekV3ModelInner::DeepseekV3ModelInner(const DeepseekV3Configuration& c)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabSize), static_cast<int>(c.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(c.hiddenSize), c.rmsNormEps)) {
  // The index passed on decides between dense and expert blocks, so the layers must be built in
  // order from 0.
  for (int64_t i = 0; i < c.numHiddenLayers; ++i)
    layers.push_back(std::make_shared<DeepseekV3DecoderLayer>(c, static_cast<int>(i)));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array DeepseekV3ModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  cache = blocks::layerCaches("DeepseekV3Model", cache, layers.size(), blocks::CacheCount::atLeast);
  auto h = (*embedTokens)(inputs);
  // The mask is built once, from the first layer's cache, and reused for the rest. This relies on
  // the layer caches holding the same number of tokens.
  const AttentionMaskMode mask = createAttentionMask(h, blocks::cacheAt(cache, 0));
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, blocks::cacheAt(cache, i));
  return (*norm)(h);
}

namespace {
// Returns its argument so that the check can run inside an initialiser list, ahead of the members
// that allocate layers.
const DeepseekV3Configuration& validated(const DeepseekV3Configuration& c) {
  c.validateForConstruction();
  return c;
}
}  // namespace

// The check runs while args is initialised, so args must be declared before model and lmHead;
// otherwise layers would be sized from unchecked numbers.
DeepseekV3Model::DeepseekV3Model(const DeepseekV3Configuration& c)
    : args(validated(c)),
      model(std::make_shared<DeepseekV3ModelInner>(c)),
      lmHead(std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.vocabSize), false)),
      kvHeads_(static_cast<size_t>(c.numHiddenLayers), static_cast<int>(c.numKeyValueHeads)) {
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array DeepseekV3Model::operator()(const mx::array& inputs, KVCacheList* cache) {
  return (*lmHead)((*model)(inputs, cache));
}

std::vector<std::shared_ptr<mx::nn::Module>> DeepseekV3Model::loraLayers() const {
  // The range constructor converts the layer pointers to the base type. The caller gets the
  // model's own layers, not copies, so changes made through them affect the network.
  return {model->layers.begin(), model->layers.end()};
}

// ---------------------------------------------------------------- weight conversion

mx::array DeepseekV3Model::dequantizeBlocks(const mx::array& weight, const mx::array& scaleInverse) {
  // The weight is first brought to the common type of both arrays, so multiplying by the scales
  // does not happen in a narrower type than theirs.
  return blocks::dequantizeBlockScaled(mx::astype(weight, mx::promote_types(weight.dtype(), scaleInverse.dtype())),
                                       scaleInverse, true);
}

WeightMap DeepseekV3Model::sanitize(WeightMap weights) const {
  // Comes before stacking, so that the expert tensors are already in their final form when they
  // are combined into one per projection.
  auto converted = blocks::dequantizeBlockScaledWeights(weights, true, true);
  for (int64_t l = 0; l < args.numHiddenLayers; ++l)
    blocks::stackLayerExperts(converted, l, args.nRoutedExperts.value_or(1));
  // The multi-token-prediction block follows the last layer; DeepSeek-V3 checkpoints
  // (61 layers) store it as layer 61.
  if (args.numHiddenLayers <= 61) blocks::eraseLayer(converted, 61);
  // Layers count from 0, so this index is one past the last. A model cut down to 4 layers drops
  // index 4 here and index 61 above; at 61 layers both calls name the same block.
  blocks::eraseLayer(converted, args.numHiddenLayers);
  blocks::eraseContaining(converted, "rotary_emb.inv_freq");
  return converted;
}

}  // namespace lm
