/*
 * Turns a BailingMoe configuration into a decoder network and runs it from token ids to logits.
 * Construction checks the configuration first, then builds an embedding table, a stack of
 * attention plus feed-forward blocks and a final norm, with a separate output head unless the
 * embeddings are tied. A forward pass embeds the tokens, builds one attention mask for the whole
 * stack, threads the hidden state through the blocks with one cache entry each, and projects the
 * normalised result onto the vocabulary. The registered module names form the weight keys, so
 * sanitize has to rename and stack checkpoint tensors before they can be loaded.
 */
#include "lm/models/families/bailing_moe.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <typeinfo>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/experts.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/nn/activations.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

BailingMoeConfiguration BailingMoeConfiguration::decode(const ConfigJSON& json) {
  // Keys read without a default must be present. Those read with decodeIfPresent stay empty when
  // absent, so later code can tell "not given" from a given value.
  JSONReader r(json);
  BailingMoeConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.maxPositionEmbeddings = r.decodeIfPresent<int64_t>("max_position_embeddings");
  c.moeIntermediateSize = r.decode<int64_t>("moe_intermediate_size");
  c.numExperts = r.decode<int64_t>("num_experts");
  c.numSharedExperts = r.decode<int64_t>("num_shared_experts");
  c.normTopkProb = r.decode<bool>("norm_topk_prob");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.numExpertsPerToken = r.decode<int64_t>("num_experts_per_tok");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.ropeTheta = r.decode<float>("rope_theta");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.firstKDenseReplace = r.decode<int64_t>("first_k_dense_replace");
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.useBias = r.decode<bool>("use_bias");
  c.useQKVBias = r.decode<bool>("use_qkv_bias");
  // The keys below came with the second generation (BailingMoeV2); first-generation
  // configurations lack them and get the first generation's network: no query/key norms,
  // rotation of the whole head, softmax routing without expert bias, groups or scaling.
  c.useQKNorm = r.decode<bool>("use_qk_norm", false);
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings");
  c.partialRotaryFactor = r.decode<float>("partial_rotary_factor", 1.0f);
  c.moeRouterEnableExpertBias = r.decode<bool>("moe_router_enable_expert_bias", false);
  c.routedScalingFactor = r.decode<float>("routed_scaling_factor", 1.0f);
  c.scoreFunction = r.decode<std::string>("score_function", "softmax");
  c.nGroup = r.decode<int64_t>("n_group", 1);
  c.topkGroup = r.decode<int64_t>("topk_group", 1);
  c.moeSharedExpertIntermediateSize = r.decodeIfPresent<int64_t>("moe_shared_expert_intermediate_size");
  c.headDimension = r.decodeIfPresent<int64_t>("head_dim");
  c.normHead = r.decode<bool>("norm_head", false);
  return c;
}

BailingMoeConfiguration BailingMoeConfiguration::decode(std::string_view bytes) {
  return decode(parseConfigJSON(bytes));
}

// Writes what decode reads back. Optional keys appear only when they hold a value, while fields
// that decode filled from a default are written out explicitly.
ConfigJSON BailingMoeConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["num_experts"] = numExperts;
  j["num_shared_experts"] = numSharedExperts;
  j["norm_topk_prob"] = normTopkProb;
  j["num_attention_heads"] = attentionHeads;
  j["num_experts_per_tok"] = numExpertsPerToken;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_key_value_heads"] = kvHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["rope_theta"] = ropeTheta;
  j["vocab_size"] = vocabularySize;
  j["first_k_dense_replace"] = firstKDenseReplace;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  j["use_bias"] = useBias;
  j["use_qkv_bias"] = useQKVBias;
  j["use_qk_norm"] = useQKNorm;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["moe_router_enable_expert_bias"] = moeRouterEnableExpertBias;
  j["routed_scaling_factor"] = routedScalingFactor;
  j["score_function"] = scoreFunction;
  j["n_group"] = nGroup;
  j["topk_group"] = topkGroup;
  if (moeSharedExpertIntermediateSize) j["moe_shared_expert_intermediate_size"] = *moeSharedExpertIntermediateSize;
  if (headDimension) j["head_dim"] = *headDimension;
  // Written only when set; decode reads a missing key as false, so the round trip keeps the value.
  if (normHead) j["norm_head"] = true;
  return j;
}

namespace {

// Width of a single shared expert, which falls back to the width of a routed expert. Callers
// multiply it by the number of shared experts.
int64_t sharedWidth(const BailingMoeConfiguration& c) {
  return c.moeSharedExpertIntermediateSize.value_or(c.moeIntermediateSize);
}

}  // namespace

// The order matters: the sizes and head counts are checked before the arithmetic that divides by
// them, and the expert settings are checked only if some layer uses experts.
void BailingMoeConfiguration::validateForConstruction() const {
  const blocks::ConfigChecks limits("BailingMoe");
  limits.positive("hidden_size", hiddenSize);
  limits.positive("vocab_size", vocabularySize);
  limits.layers("num_hidden_layers", hiddenLayers);
  limits.heads(attentionHeads, kvHeads);
  const int64_t d = headDim();
  if (headDimension) limits.positive("head_dim", d);
  // Without head_dim the head size is an integer quotient, so a hidden size of 4 with 8 heads
  // gives 0 and is refused here.
  if (d < 1)
    limits.fail("hidden_size (" + std::to_string(hiddenSize) + ") must be at least num_attention_heads (" +
                std::to_string(attentionHeads) + ")");
  // Dividing the limit instead of multiplying the widths keeps the check itself from overflowing.
  // The divisor is the number of head-sized slices in the fused projection: one per query head,
  // plus a key and a value slice per kv head.
  if (d > blocks::ConfigChecks::kMaxSize / (attentionHeads + 2 * kvHeads))
    limits.fail("the fused query/key/value width is too large");
  // The product is truncated exactly as the attention constructor does it, so the parity tested
  // here is that of the real rotary width. With 64 features per head, a factor of 0.5 gives 32 and
  // passes, while 0.3 gives 19.2, hence 19, and fails. The finiteness test comes first because
  // converting NaN or infinity to an integer is undefined.
  const float r = partialRotaryFactor * static_cast<float>(d);
  if (!std::isfinite(r) || r < 2.0f || r > static_cast<float>(d) || static_cast<int64_t>(r) % 2 != 0)
    limits.fail("partial_rotary_factor must rotate an even number of features between 2 and the head size (" +
                std::to_string(d) + ")");
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) limits.fail("rope_theta must be a positive number");
  bool anyDense = false, anyMoE = false;
  // Finds out which kinds of layer occur, so that only the widths in use must be valid. With 4
  // layers and first_k_dense_replace 1, layer 0 is dense and layers 1 to 3 use experts, so both
  // widths are checked.
  for (int64_t i = 0; i < hiddenLayers; ++i) (isDense(i) ? anyDense : anyMoE) = true;
  if (anyDense) limits.positive("intermediate_size", intermediateSize);
  if (!anyMoE) return;
  limits.positive("moe_intermediate_size", moeIntermediateSize);
  if (numExpertsPerToken < 1 || numExpertsPerToken > numExperts)
    limits.fail("num_experts_per_tok must be between 1 and num_experts (" + std::to_string(numExperts) + "), got " +
                std::to_string(numExpertsPerToken));
  // Testing for less than 1 first keeps the remainder from dividing by zero. 64 experts in 8
  // groups pass with 8 experts each; 64 in 6 groups fail.
  if (nGroup < 1 || numExperts % nGroup != 0)
    limits.fail("n_group (" + std::to_string(nGroup) + ") must divide num_experts (" + std::to_string(numExperts) +
                ")");
  if (topkGroup < 1 || topkGroup > nGroup)
    limits.fail("topk_group must be between 1 and n_group (" + std::to_string(nGroup) + "), got " +
                std::to_string(topkGroup));
  // The group size matters only when some groups are dropped. 8 experts in 8 groups are refused
  // with topk_group 4 but accepted with topk_group 8, where every group is kept.
  if (topkGroup < nGroup && numExperts / nGroup < 2)
    limits.fail("n_group (" + std::to_string(nGroup) + ") leaves groups of fewer than two experts");
  if (numSharedExperts >= 1) {
    limits.positive("moe_shared_expert_intermediate_size", sharedWidth(*this));
    // Bounds the product that the expert block later narrows to int, again by division so that the
    // check cannot overflow. sharedWidth is known to be positive from the line before.
    if (numSharedExperts > blocks::ConfigChecks::kMaxSize / sharedWidth(*this))
      limits.fail("the shared experts' width is too large");
  }
}

// ---------------------------------------------------------------- modules

BailingMoeAttention::BailingMoeAttention(const BailingMoeConfiguration& args)
    : heads(static_cast<int>(args.attentionHeads)),
      kvHeads(static_cast<int>(args.kvHeads)),
      headDim(static_cast<int>(args.headDim())),
      ropeDim(static_cast<int>(args.partialRotaryFactor * static_cast<float>(args.headDim()))),
      scale(std::pow(static_cast<float>(args.headDim()), -0.5f)) {
  // The int conversions here and in the initialisers rely on the range checks in
  // validateForConstruction, which the model runs before it builds any layer.
  const int D = static_cast<int>(args.hiddenSize);
  // One projection yields queries, keys and values together. With 16 heads, 4 kv heads and 64
  // features per head its output is (16 + 8) * 64 = 1536 wide.
  qkv = std::make_shared<mx::nn::Linear>(D, (heads + 2 * kvHeads) * headDim, args.useQKVBias);
  wo = std::make_shared<mx::nn::Linear>(heads * headDim, D, args.useBias);
  if (args.useQKNorm) {
    qNorm = std::make_shared<mx::nn::RMSNorm>(headDim, args.rmsNormEps);
    kNorm = std::make_shared<mx::nn::RMSNorm>(headDim, args.rmsNormEps);
  }
  // Only the first ropeDim features of a head are rotated; the rest pass through without position
  // information when partial_rotary_factor is below 1.
  rope = std::make_shared<mx::nn::RoPE>(ropeDim, false, args.ropeTheta, 1.0f);
  register_module("query_key_value", qkv);
  register_module("dense", wo);
  register_module("query_layernorm", qNorm);
  register_module("key_layernorm", kNorm);
  register_module("rope", rope);
}

// Maps [B, L, D] to the same shape. When a cache is given, the new keys and values are added to it
// as a side effect, so each call must bring only tokens the cache has not seen.
mx::array BailingMoeAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  // The split takes cut positions, not sizes. With 16 heads, 4 kv heads and 64 features the cuts
  // at 1024 and 1280 leave 1024 query, 256 key and 256 value features, the order in which the
  // fused weight must be laid out.
  auto parts = mx::split((*qkv)(x), mx::Shape{heads * headDim, (heads + kvHeads) * headDim}, -1);
  auto q = mx::reshape(parts[0], {B, L, heads, -1}), k = mx::reshape(parts[1], {B, L, kvHeads, -1});
  // Runs while the last axis is a single head's features, since the norms are headDim wide. Values
  // are not normalised.
  if (qNorm && kNorm) {
    q = (*qNorm)(q);
    k = (*kNorm)(k);
  }
  // Moves the heads ahead of the positions, giving [B, heads, L, headDim], so that the rotation
  // and the attention run along the positions of each head.
  q = mx::transpose(q, {0, 2, 1, 3});
  k = mx::transpose(k, {0, 2, 1, 3});
  auto v = mx::transpose(mx::reshape(parts[2], {B, L, kvHeads, -1}), {0, 2, 1, 3});
  // Must be read before the attention call below, which updates the cache and moves its offset.
  // With an offset of 10 the first new token is rotated as position 10, in line with the keys
  // already stored.
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  // The scale is headDim to the power -0.5, for example 0.125 for 64 features. The heads are
  // joined again before the output projection, which expects heads * headDim features.
  return (*wo)(blocks::mergeHeads(attentionWithCacheUpdate(q, k, v, cache, scale, mask)));
}

namespace {

// down(silu(gate(x)) * up(x)) of the given width, with "use_bias" biases.
std::shared_ptr<blocks::GatedMLP> mlp(const BailingMoeConfiguration& c, int64_t hidden) {
  return std::make_shared<blocks::GatedMLP>(blocks::MLPOptions{.typeName = "BailingMoeMLP",
                                                               .dims = static_cast<int>(c.hiddenSize),
                                                               .hidden = static_cast<int>(hidden),
                                                               .bias = c.useBias});
}

}  // namespace

// The linear layer is sized from the member numExperts, not from args. That works because
// numExperts is declared before gate in the class and members are initialised in declaration
// order.
BailingMoeGate::BailingMoeGate(const BailingMoeConfiguration& args)
    : topK(static_cast<int>(args.numExpertsPerToken)),
      nGroup(static_cast<int>(args.nGroup)),
      topkGroup(static_cast<int>(args.topkGroup)),
      numExperts(static_cast<int>(args.numExperts)),
      routedScalingFactor(args.routedScalingFactor),
      normTopkProb(args.normTopkProb),
      scoreFunction(args.scoreFunction),
      gate(std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), numExperts, false)) {
  // Zeros leave the choice of experts to the scores alone until a learned bias is loaded. Without
  // the option the parameter stays empty.
  if (args.moeRouterEnableExpertBias) expertBias = mx::zeros({numExperts}, mx::float32);
  register_module("gate_proj", gate);
  register_parameter("expert_bias", expertBias);
}

// Scores every expert for every token, picks topK of them and returns their indices with the
// weights used to mix their outputs.
std::pair<mx::array, mx::array> BailingMoeGate::operator()(const mx::array& x) const {
  auto logits = (*gate)(x);
  // Scores are computed in float32 even for a half-precision model, so that close scores are not
  // rounded together before the ranking.
  auto scores = mx::astype(logits, mx::float32);
  // Any name other than "sigmoid" selects softmax. Softmax scores of a token sum to 1 over the
  // experts, while sigmoid scores each expert on its own.
  scores = scoreFunction == "sigmoid" ? mx::sigmoid(scores) : mx::softmax(scores, -1);
  // The expert bias only chooses the experts.
  auto [indices, weights] = blocks::routing::biasedTopK(scores, expertBias,
                                                        {.k = topK,
                                                         .groups = nGroup,
                                                         .keep = topkGroup,
                                                         .normalize = topK >= 2 && normTopkProb,
                                                         .epsilon = 1e-20f,
                                                         .scale = routedScalingFactor});
  // Back to the type of the logits, so that weighting the expert outputs does not promote a
  // half-precision hidden state to float32.
  return {indices, mx::astype(weights, logits.dtype())};
}

BailingMoeSparseMoeBlock::BailingMoeSparseMoeBlock(const BailingMoeConfiguration& args)
    : switchMLP(std::make_shared<SwitchGLU>(static_cast<int>(args.hiddenSize),
                                            static_cast<int>(args.moeIntermediateSize),
                                            static_cast<int>(args.numExperts), nullptr, args.useBias)),
      gate(std::make_shared<BailingMoeGate>(args)) {
  // All shared experts form one wider MLP instead of separate ones: 2 experts of width 1408 become
  // a single hidden width of 2816.
  if (args.numSharedExperts >= 1)
    sharedExperts = mlp(args, args.numSharedExperts * sharedWidth(args));
  register_module("switch_mlp", switchMLP);
  register_module("gate", gate);
  register_module("shared_experts", sharedExperts);
}

// Routed and shared experts read the same input. The k outputs per token are summed by their gate
// weights, and the shared result is added without a weight.
mx::array BailingMoeSparseMoeBlock::operator()(const mx::array& x) const {
  auto [indices, weights] = (*gate)(x);
  auto out = blocks::weightedSum((*switchMLP)(x, indices), weights);
  return sharedExperts ? mx::add(out, (*sharedExperts)(x)) : out;
}

BailingMoeTransformerBlock::BailingMoeTransformerBlock(const BailingMoeConfiguration& args, int layerIdx_)
    : layerIdx(layerIdx_),
      attention(std::make_shared<BailingMoeAttention>(args)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  register_module("attention", attention);
  // Exactly one of the two is built, and both register as "mlp", so weight keys start the same for
  // either kind. sanitize relies on the same isDense test to know which layers carry a gate.
  if (args.isDense(layerIdx)) {
    dense = mlp(args, args.intermediateSize);
    register_module("mlp", dense);
  } else {
    moe = std::make_shared<BailingMoeSparseMoeBlock>(args);
    register_module("mlp", moe);
  }
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array BailingMoeTransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                                 KVCache* cache) const {
  // Each sub-layer reads a normalised copy, and its result is added to the unnormalised state, so
  // the residual path itself is never normalised inside a block.
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  auto n = (*postAttentionLayerNorm)(h);
  return mx::add(h, moe ? (*moe)(n) : (*dense)(n));
}

BailingMoeModelInner::BailingMoeModelInner(const BailingMoeConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  // The index is passed on because it decides whether a block is dense or uses experts.
  for (int64_t i = 0; i < args.hiddenLayers; ++i)
    layers.push_back(std::make_shared<BailingMoeTransformerBlock>(args, static_cast<int>(i)));
  register_module("word_embeddings", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array BailingMoeModelInner::operator()(const mx::array& inputs, KVCacheList* cache) const {
  // A null or empty list means running without a cache. A list that is too short is refused before
  // any layer runs, so no cache is left partly updated; surplus entries are ignored.
  if (cache && !cache->empty() && cache->size() < layers.size())
    throw std::invalid_argument("BailingMoeModel needs one cache per layer (" + std::to_string(layers.size()) +
                                "), got " + std::to_string(cache->size()));
  const bool cached = cache && !cache->empty();
  auto h = (*embedTokens)(inputs);
  // One mask serves all layers and is derived from the first cache, so the caches of a list must
  // have advanced together.
  const auto mask = createAttentionMask(h, cached ? (*cache)[0].get() : nullptr);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cached ? (*cache)[i].get() : nullptr);
  return (*norm)(h);
}

namespace {
// Returns its argument so that the check fits into an initialiser list. configuration is the first
// member declared in the model, so a bad configuration throws before any layer is allocated.
const BailingMoeConfiguration& validated(const BailingMoeConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

BailingMoeModel::BailingMoeModel(const BailingMoeConfiguration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      model(std::make_shared<BailingMoeModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  // With tied embeddings lmHead stays null, and the forward pass takes that as the sign to project
  // with the embedding table.
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

namespace {

// w [V, D] with every row divided by its length (at least 1e-12), computed in float32.
mx::array unitRows(const mx::array& w) {
  // Squares can exceed half precision: 300 squared is 90000, above the float16 maximum of 65504.
  // Hence the detour through float32. A row (3, 4) has length 5 and becomes (0.6, 0.8).
  auto f = mx::astype(w, mx::float32);
  auto length = mx::sqrt(mx::sum(mx::square(f), -1, true));
  // The lower bound keeps an all-zero row at zero instead of dividing 0 by 0.
  return mx::astype(mx::divide(f, mx::maximum(length, mx::array(1e-12f))), w.dtype());
}

bool floating(const mx::array& a) { return mx::issubdtype(a.dtype(), mx::floating); }

}  // namespace

mx::array BailingMoeModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto out = (*model)(inputs, cache);
  if (lmHead) return (*lmHead)(out);  // a normalised head was scaled by sanitize
  const auto& table = *model->embedTokens;
  // The tied table looks tokens up as stored; the logits see its rows at unit length.
  if (configuration.normHead && typeid(table) == typeid(mx::nn::Embedding) && floating(table.weight))
    return mx::matmul(out, mx::transpose(unitRows(table.weight)));
  // Reached without norm_head, and also when the table is of a class derived from Embedding or
  // holds non-float weights; those are projected by their own as_linear.
  return table.as_linear(out);
}

WeightMap BailingMoeModel::sanitize(WeightMap weights) const {
  // Rows are scaled once here rather than on every forward pass. A tied table is left alone
  // because the token lookup needs it unscaled; operator() normalises a copy for the logits.
  if (configuration.normHead && !configuration.tieWordEmbeddings && !weights.count("lm_head.scales")) {
    auto head = weights.find("lm_head.weight");
    if (head != weights.end() && floating(head->second)) head->second = unitRows(head->second);
  }
  for (int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    if (configuration.isDense(l)) continue;
    const std::string gate = "model.layers." + std::to_string(l) + ".mlp.gate.";
    // A quantized gate brings scales and biases besides its weight, and all three must move
    // together. "model.layers.3.mlp.gate.weight" becomes
    // "model.layers.3.mlp.gate.gate_proj.weight"; absent kinds are skipped.
    for (const char* kind : {"weight", "scales", "biases"}) {
      auto it = weights.find(gate + kind);
      if (it == weights.end()) continue;
      weights.insert_or_assign(gate + "gate_proj." + kind, it->second);
      weights.erase(it);
    }
    // An enabled bias keeps its key, since the gate registers it directly as "expert_bias" and not
    // under gate_proj.
    if (!configuration.moeRouterEnableExpertBias) weights.erase(gate + "expert_bias");
    blocks::stackLayerExperts(weights, l, configuration.numExperts);
  }
  return weights;
}

// The vector is new, but its pointers share ownership of the model's own blocks, so changes made
// through them affect the live network.
std::vector<std::shared_ptr<mx::nn::Module>> BailingMoeModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
