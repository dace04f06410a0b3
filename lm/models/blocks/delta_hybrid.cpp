/*
 * Builds and runs a decoder that mixes linear and full attention layers. checkDeltaHybrid vets the
 * arguments, and DeltaHybridModel then builds a DeltaHybridStack whose layers pick their mixer and
 * feed-forward part from the layer index. In a forward pass token ids are embedded, go through the
 * layers with one mask per mixer kind, are normalised and become logits. The caches are matched to
 * layers by index, so the list from newCache must keep the layer order. The checks should run
 * before construction, because the constructors multiply and divide the sizes as plain ints.
 */
#include "lm/models/blocks/delta_hybrid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/experts.h"
#include "lm/models/blocks/ssm.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "lm/runtime/layers/rope.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm::blocks {

namespace {

// An RMS norm whose weight may be wider than x (the float32 1 + w of a half-precision
// checkpoint): the result in x's type.
mx::array normed(const mx::nn::RMSNorm& norm, const mx::array& x) {
  auto y = norm(x);
  // Returning to x's type keeps a wider norm weight from widening everything computed after it.
  return y.dtype() == x.dtype() ? y : mx::astype(y, x.dtype());
}

bool endsWith(const std::string& s, std::string_view suffix) {
  // The size test must come first, since the unsigned subtraction would wrap for a key shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// ---------------------------------------------------------------- arguments

bool DeltaHybridArgs::isSparse(int layer) const {
  if (numExperts < 1) return false;
  // Without stepping, mlpOnlyLayers and decoderSparseStep have no effect.
  if (!sparseByStep) return true;
  for (auto l : mlpOnlyLayers)
    if (l == layer) return false;
  // Layers are counted from 1 here, so a step of 2 makes layers 1, 3, 5 sparse. The step must not
  // be 0, which checkDeltaHybrid ensures.
  return (layer + 1) % decoderSparseStep == 0;
}

int narrowCount(int64_t v, const char* key, const std::string& family) {
  // Testing before the cast matters: 4294967297 would typically turn into 1 and pass later checks
  // as a plausible count.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw InvalidConfigurationError("Cannot build a " + family + " model from this configuration: " + key +
                                    " is out of range (" + std::to_string(v) + ")");
  return static_cast<int>(v);
}

// The order of the checks counts: divisors such as kvHeads and fullAttentionInterval are proven
// positive before a remainder uses them. Linear attention and expert sizes are tested only if some
// layer uses them, so a model without such layers may leave them at 0.
void checkDeltaHybrid(const DeltaHybridArgs& a, const std::string& family) {
  const ConfigChecks check(family);
  auto positive = [&](const char* key, int v) {
    if (v < 1) check.fail(std::string(key) + " must be at least 1, got " + std::to_string(v));
  };
  positive("hidden_size", a.hiddenSize);
  positive("vocab_size", a.vocabularySize);
  positive("num_attention_heads", a.attentionHeads);
  positive("num_key_value_heads", a.kvHeads);
  positive("head_dim", a.headDim);
  positive("full_attention_interval", a.fullAttentionInterval);
  if (a.hiddenLayers < 0 || a.hiddenLayers > 4096)
    check.fail("num_hidden_layers must be between 0 and 4096, got " + std::to_string(a.hiddenLayers));
  // The stack takes its attention mask from the cache at index fullAttentionInterval - 1, so that
  // layer has to exist. An interval of 4 with 3 layers would have no full attention layer at all.
  if (a.hiddenLayers < a.fullAttentionInterval)
    check.fail("num_hidden_layers (" + std::to_string(a.hiddenLayers) + ") must be at least full_attention_interval (" +
               std::to_string(a.fullAttentionInterval) + ")");
  if (a.attentionHeads % a.kvHeads != 0) check.fail("num_attention_heads must be a multiple of num_key_value_heads");
  // This is the output width of q_proj, which GatedAttention computes in int; 16 heads of 128 give
  // 4096.
  check.product("2 * num_attention_heads * head_dim", {2, a.attentionHeads, a.headDim});
  const float rot = static_cast<float>(a.headDim) * a.partialRotaryFactor;
  // The rotated part cannot be wider than the head. The finite test is needed as well because NaN
  // compares false with everything and would pass the size test.
  if (!std::isfinite(rot) || rot > static_cast<float>(a.headDim)) check.fail("partial_rotary_factor must be at most 1");
  if (!(std::isfinite(a.ropeTheta) && a.ropeTheta > 0)) check.fail("rope_theta must be a positive number");
  bool anyLinear = false, anySparse = false;
  for (int i = 0; i < a.hiddenLayers; ++i) {
    anyLinear = anyLinear || a.isLinear(i);
    // This has to come before isSparse, which takes a remainder by the step.
    if (a.numExperts >= 1 && a.sparseByStep && a.decoderSparseStep < 1)
      check.fail("decoder_sparse_step must be at least 1 when num_experts is set");
    anySparse = anySparse || a.isSparse(i);
  }
  if (anyLinear) {
    positive("linear_num_key_heads", a.linearNumKeyHeads);
    positive("linear_key_head_dim", a.linearKeyHeadDim);
    positive("linear_value_head_dim", a.linearValueHeadDim);
    // Each key head serves a whole number of value heads, for instance 32 value heads over 16 key
    // heads. The key head count was shown to be positive just above, so the remainder is defined.
    if (a.linearNumValueHeads < 1 || a.linearNumValueHeads % a.linearNumKeyHeads != 0)
      check.fail("linear_num_value_heads (" + std::to_string(a.linearNumValueHeads) +
                 ") must be a positive multiple of linear_num_key_heads (" + std::to_string(a.linearNumKeyHeads) +
                 ")");
    if (a.linearConvKernelDim < 2) check.fail("linear_conv_kernel_dim must be at least 2");
    // Widening before the multiplication keeps the product exact: 65536 * 65536 does not fit in an
    // int.
    const int64_t keyDim = int64_t(a.linearNumKeyHeads) * a.linearKeyHeadDim;
    const int64_t valueDim = int64_t(a.linearNumValueHeads) * a.linearValueHeadDim;
    check.product("linear_num_key_heads * linear_key_head_dim", {a.linearNumKeyHeads, a.linearKeyHeadDim});
    check.product("linear_num_value_heads * linear_value_head_dim", {a.linearNumValueHeads, a.linearValueHeadDim});
    // Key and value widths may each fit and still be too large together once summed and doubled.
    check.product("the linear attention's projection width", {2, keyDim + valueDim});
  }
  if (anySparse) {
    // The router slices its choice from position numExperts - numExpertsPerTok, so this range
    // keeps the start at 0 or above and the slice non-empty.
    if (a.numExpertsPerTok < 1 || a.numExpertsPerTok > a.numExperts)
      check.fail("num_experts_per_tok must be between 1 and num_experts (" + std::to_string(a.numExperts) +
                 "), got " + std::to_string(a.numExpertsPerTok));
    positive("moe_intermediate_size", a.moeIntermediateSize);
    positive("shared_expert_intermediate_size", a.sharedExpertIntermediateSize);
  } else {
    for (int i = 0; i < a.hiddenLayers; ++i)
      if (!a.isSparse(i)) {
        positive("intermediate_size", a.intermediateSize);
        break;
      }
  }
}

// ---------------------------------------------------------------- checkpoints

mx::array shiftedNormWeight(const mx::array& w) {
  const bool half = w.dtype() == mx::bfloat16 || w.dtype() == mx::float16;
  // In bfloat16 the values just above 1 are 1/128 apart, so 1 + 0.003 would round back to 1. The
  // constant is made in the type of the sum, so weights of other types keep theirs.
  return mx::add(half ? mx::astype(w, mx::float32) : w, mx::array(1.0f, half ? mx::float32 : w.dtype()));
}

bool isShiftedNorm(const std::string& key) {
  // The leading dots make the match start at a whole name part, as in
  // "model.layers.0.self_attn.q_norm.weight". "model.norm.weight" has none, so it matches both as
  // the full key and behind a prefix.
  for (const char* s : {".input_layernorm.weight", ".post_attention_layernorm.weight", "model.norm.weight",
                        ".q_norm.weight", ".k_norm.weight"})
    if (endsWith(key, s)) return true;
  return false;
}

bool convNeedsReorder(const std::string& key, const mx::array& a) {
  // A last dimension of 1 marks a weight already in the target layout, so converting twice does no
  // harm: [64, 1, 4] needs the move, [64, 4, 1] does not.
  return key.find("conv1d.weight") != std::string::npos && a.ndim() == 3 && a.shape(-1) != 1;
}

// ---------------------------------------------------------------- attention and experts

namespace {
// Serves both the dense layers and the shared expert, which differ only in hidden width; options
// not set here keep their MLPOptions defaults.
MLPOptions mlpOptions(int dims, int hidden) {
  MLPOptions o;
  o.typeName = "Qwen3NextMLP";
  o.dims = dims;
  o.hidden = hidden;
  return o;
}
}  // namespace

SharedExpertMoE::SharedExpertMoE(int dims, int numExperts_, int topK_, int moeHidden, int sharedHidden,
                                 bool normTopkProb_)
    : normTopkProb(normTopkProb_),
      numExperts(numExperts_),
      topK(topK_),
      gate(std::make_shared<mx::nn::Linear>(dims, numExperts_, false)),
      switchMLP(std::make_shared<SwitchGLU>(dims, moeHidden, numExperts_,
                                            SwitchGLU::Activation([](const mx::array& v) { return mx::nn::silu(v); }),
                                            false)),
      sharedExpert(std::make_shared<GatedMLP>(mlpOptions(dims, sharedHidden))),
      sharedExpertGate(std::make_shared<mx::nn::Linear>(dims, 1, false)) {
  // The member initialisers have already built the submodules by now; a bad count throws before
  // anything is registered or routed.
  if (topK < 1 || topK > numExperts)
    throw std::invalid_argument("mixture of experts: experts per token must be between 1 and the expert count");
  register_module("gate", gate);
  register_module("switch_mlp", switchMLP);
  register_module("shared_expert", sharedExpert);
  register_module("shared_expert_gate", sharedExpertGate);
}

mx::array SharedExpertMoE::operator()(const mx::array& x) const {
  // Router probabilities, choice and normalisation in float32; the weights then take the
  // activations' type. The k chosen are the last k of the partition at E - k.
  auto p = mx::softmax(mx::astype((*gate)(x), mx::float32), -1, true);
  // With 8 experts and 2 chosen, kth is 6 and the two most probable experts land at positions 6
  // and 7, in no set order. A partition is enough because the scores are looked up with the same
  // indices.
  const int kth = numExperts - topK;
  auto part = mx::argpartition(p, kth, -1);
  mx::Shape start(part.ndim(), 0), stop = part.shape();
  start.back() = kth;
  auto inds = mx::slice(part, start, stop);
  auto scores = mx::take_along_axis(p, inds, -1);
  // The kept probabilities are rescaled to sum to 1: 0.5 and 0.3 become 0.625 and 0.375. Without
  // this the unchosen experts' share is simply lost from the sum.
  if (normTopkProb) scores = mx::divide(scores, mx::sum(scores, -1, true));
  scores = mx::astype(scores, x.dtype());
  auto y = weightedSum((*switchMLP)(x, inds), scores);
  // The gate has a single output per token, which broadcasts over the hidden width and scales the
  // whole shared expert result. It is independent of the router, so the shared expert runs for
  // every token.
  auto shared = mx::multiply(mx::sigmoid((*sharedExpertGate)(x)), (*sharedExpert)(x));
  return mx::add(y, shared);
}

GatedAttention::GatedAttention(const DeltaHybridArgs& a)
    : attentionHeads(a.attentionHeads), kvHeads(a.kvHeads), headDim(a.headDim) {
  // One over the square root of the head width, for example 0.125 for 64.
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  // Twice the usual query width: each head gets headDim query values and headDim gate values.
  qProj = std::make_shared<mx::nn::Linear>(a.hiddenSize, 2 * attentionHeads * headDim, a.attentionBias);
  kProj = std::make_shared<mx::nn::Linear>(a.hiddenSize, kvHeads * headDim, a.attentionBias);
  vProj = std::make_shared<mx::nn::Linear>(a.hiddenSize, kvHeads * headDim, a.attentionBias);
  oProj = std::make_shared<mx::nn::Linear>(attentionHeads * headDim, a.hiddenSize, a.attentionBias);
  qNorm = std::make_shared<mx::nn::RMSNorm>(headDim, a.rmsNormEps);
  kNorm = std::make_shared<mx::nn::RMSNorm>(headDim, a.rmsNormEps);
  // The product is truncated: 128 * 0.25 rotates 32 of the 128 values in a head. The lower bound
  // of 1 covers factors so small that the result would be 0.
  const int dims = std::max(1, static_cast<int>(static_cast<float>(headDim) * a.partialRotaryFactor));
  try {
    rope = initializeRope(dims, a.ropeTheta, false, a.ropeScaling, a.maxPositionEmbeddings);
  } catch (const std::invalid_argument& e) {
    // An unusable rope setting thus reaches the caller as the same error type as the other
    // configuration failures.
    throw InvalidConfigurationError(std::string("Cannot build the attention's rotary embedding: ") + e.what());
  }
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
}

mx::array GatedAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), S = x.shape(1);
  // The split has to happen inside each head, because the projection holds query and gate side by
  // side per head. With 2 heads of width 3, the 12 outputs are q0, g0, q1, g1, three values each;
  // halving the flat axis would mix the heads.
  auto qg = mx::reshape((*qProj)(x), {B, S, attentionHeads, 2 * headDim});
  auto halves = mx::split(qg, 2, -1);
  auto queries = halves[0];
  // Flattened in head order, to line up with the attention output once that is transposed back.
  auto gate = mx::reshape(halves[1], {B, S, attentionHeads * headDim});
  auto keys = mx::reshape((*kProj)(x), {B, S, kvHeads, headDim});
  auto values = mx::reshape((*vProj)(x), {B, S, kvHeads, headDim});
  queries = mx::transpose(normed(*qNorm, queries), {0, 2, 1, 3});
  keys = mx::transpose(normed(*kNorm, keys), {0, 2, 1, 3});
  values = mx::transpose(values, {0, 2, 1, 3});
  // Queries and keys have to start from the same position. With an offset of 10, the first new
  // token is rotated as position 10, continuing the cached sequence; without a cache positions
  // start at 0.
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  queries = (*rope)(queries, offset);
  keys = (*rope)(keys, offset);
  auto out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, S, attentionHeads * headDim});
  // The gate comes from the layer input, not from the attention result, and scales every feature
  // of every head between 0 and 1 before the heads are mixed by o_proj.
  return (*oProj)(mx::multiply(out, mx::sigmoid(gate)));
}

// ---------------------------------------------------------------- layers and stack

namespace {
GatedDeltaOptions mixerOptions(const DeltaHybridArgs& a) {
  GatedDeltaOptions o;
  // fusedProjections sets both the reported type name and the projection layout below, so the two
  // stay in step.
  o.typeName = a.fusedProjections ? "Qwen3NextGatedDeltaNet" : "Qwen35GatedDeltaNet";
  o.hiddenSize = a.hiddenSize;
  o.numVHeads = a.linearNumValueHeads;
  o.numKHeads = a.linearNumKeyHeads;
  o.headKDim = a.linearKeyHeadDim;
  o.headVDim = a.linearValueHeadDim;
  o.convKernelSize = a.linearConvKernelDim;
  o.rmsNormEps = a.rmsNormEps;
  o.projections = a.fusedProjections ? GatedDeltaOptions::Projections::groupedPerKeyHead
                                     : GatedDeltaOptions::Projections::separate;
  return o;
}
}  // namespace

DeltaHybridLayer::DeltaHybridLayer(const DeltaHybridArgs& a, int layerIdx)
    : isLinear(a.isLinear(layerIdx)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)) {
  // Just one of linearAttn and selfAttn is set, and likewise one of moe and mlp. isLinear is fixed
  // here and later decides the masks and the cache kind, so it must keep agreeing with the mixer
  // built.
  if (isLinear) {
    linearAttn = std::make_shared<GatedDeltaNet>(mixerOptions(a));
    register_module("linear_attn", linearAttn);
  } else {
    selfAttn = std::make_shared<GatedAttention>(a);
    register_module("self_attn", selfAttn);
  }
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
  if (a.isSparse(layerIdx)) {
    moe = std::make_shared<SharedExpertMoE>(a.hiddenSize, a.numExperts, a.numExpertsPerTok, a.moeIntermediateSize,
                                            a.sharedExpertIntermediateSize, a.normTopkProb);
    // Both feed-forward kinds register as "mlp", so the weight path prefix is the same for dense
    // and sparse layers.
    register_module("mlp", moe);
  } else {
    mlp = std::make_shared<GatedMLP>(mlpOptions(a.hiddenSize, a.intermediateSize));
    register_module("mlp", mlp);
  }
}

mx::array DeltaHybridLayer::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                       const std::optional<mx::array>& ssmMask, KVCache* cache) const {
  auto r = normed(*inputLayerNorm, x);
  // The cast yields null for an absent cache or one of another kind, and the linear mixer then
  // gets no cache.
  mx::array out = isLinear ? (*linearAttn)(r, ssmMask, dynamic_cast<MambaCache*>(cache)) : (*selfAttn)(r, mask, cache);
  auto h = mx::add(x, out);
  auto n = normed(*postAttentionLayerNorm, h);
  // Each half adds its output to its own unnormalised input; the second half normalises h, which
  // already includes the mixer's result.
  return mx::add(h, moe ? (*moe)(n) : (*mlp)(n));
}

DeltaHybridStack::DeltaHybridStack(const DeltaHybridArgs& a)
    : embedTokens(std::make_shared<mx::nn::Embedding>(a.vocabularySize, a.hiddenSize)),
      norm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)),
      ssmIdx(0),
      faIdx(a.fullAttentionInterval - 1) {
  layers.reserve(static_cast<size_t>(a.hiddenLayers));
  // ssmIdx and faIdx name the first layer of each kind: with an interval of 4, layers 0 to 2 are
  // linear and layer 3 is full, so faIdx is 3. With an interval of 1 both point at layer 0, which
  // is then full attention.
  for (int i = 0; i < a.hiddenLayers; ++i) layers.push_back(std::make_shared<DeltaHybridLayer>(a, i));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array DeltaHybridStack::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  // An empty list fails here too unless there are no layers; DeltaHybridModel turns it into null
  // beforehand.
  if (cache && cache->size() != layers.size())
    throw std::invalid_argument("expected " + std::to_string(layers.size()) + " caches, got " +
                                std::to_string(cache->size()));
  auto h = (*embedTokens)(inputs);
  auto at = [&](size_t i) -> KVCache* { return cache && i < cache->size() ? (*cache)[i].get() : nullptr; };
  // One cache stands for all full attention layers, which process the same tokens in step. The
  // mask is made before the loop, since running the layers updates the caches.
  const AttentionMaskMode mask = createAttentionMask(h, at(static_cast<size_t>(faIdx)));
  std::optional<mx::array> ssmMask;
  // ssmMask stays empty without caches, and also when layer 0 is a full attention layer, whose
  // cache is not a MambaCache.
  if (auto* mc = dynamic_cast<MambaCache*>(at(static_cast<size_t>(ssmIdx)))) ssmMask = createStateSpaceMask(h, mc);
  for (size_t i = 0; i < layers.size(); ++i) {
    const bool lin = layers[i]->isLinear;
    // Each layer receives only the mask of its own kind, while h carries the running hidden states
    // from one layer to the next.
    h = (*layers[i])(h, lin ? AttentionMaskMode::none() : mask, lin ? ssmMask : std::nullopt, at(i));
  }
  return normed(*norm, h);
}

// ---------------------------------------------------------------- model

DeltaHybridModel::DeltaHybridModel(const DeltaHybridArgs& a)
    : hybrid(a),
      vocabularySize(a.vocabularySize),
      model(std::make_shared<DeltaHybridStack>(a)),
      kvHeads_(static_cast<size_t>(a.hiddenLayers), a.kvHeads) {
  // With tied embeddings no head is created or registered, so the parameters hold no "lm_head"
  // entry and the logits come from the embedding table.
  if (!a.tieWordEmbeddings) lmHead = std::make_shared<mx::nn::Linear>(a.hiddenSize, a.vocabularySize, false);
  register_module("model", model);
  if (lmHead) register_module("lm_head", lmHead);
}

mx::array DeltaHybridModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  // An empty list counts as no cache. The list is passed on as const, but the cache objects behind
  // its pointers can still be updated.
  const KVCacheList* c = cache && !cache->empty() ? cache : nullptr;
  auto h = (*model)(inputs, c);
  if (lmHead) return (*lmHead)(h);
  return model->embedTokens->as_linear(h);
}

KVCacheList DeltaHybridModel::newCache(const GenerateParameters*) const {
  // The predicate is true for layers that need a key/value cache. It reads the isLinear stored in
  // each layer, so the cache kinds match the mixers actually built.
  return mixerCaches(model->layers, [](const auto& l) { return !l->isLinear; });
}

std::vector<std::shared_ptr<mx::nn::Module>> DeltaHybridModel::loraLayers() const {
  // The pointers are shared with the stack, so changes made inside a returned layer act on this
  // model.
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm::blocks
