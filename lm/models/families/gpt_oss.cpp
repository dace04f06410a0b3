/*
 * Turns a JSON configuration into a mixture-of-experts transformer and reshapes checkpoint weights
 * to fit it. GPTOSSModel checks the configuration, then builds an embedding, residual blocks of
 * attention and experts, a final norm and a separate output projection. Token ids pass through
 * these in that order to become logits, with an optional cache per layer. The resolved list of
 * layer types ties the parts together, since both masks and caches are chosen from it. Weights
 * belong in place before the first forward pass, because attention decides then, once, whether its
 * sinks count.
 */
#include "lm/models/families/gpt_oss.h"

#include <cmath>
#include <stdexcept>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/experts.h"
#include "lm/models/blocks/rope.h"
#include "lm/models/blocks/sinks.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/ops.h"
#include "mx/transforms.h"

namespace lm {

// ---------------------------------------------------------------- configuration

std::vector<std::string> GPTOSSConfiguration::resolvedLayerTypes() const {
  // An explicit list is returned as it stands, whatever its length; validateForConstruction
  // compares it with hiddenLayers.
  if (layerTypes) return *layerTypes;
  std::vector<std::string> out;
  // Only whole pairs are added, so 5 layers give 4 entries (i = 0 and 2), which validation then
  // rejects as too few. The kMaxLayers bound keeps the list small even when hiddenLayers is a huge
  // unchecked number.
  for (int64_t i = 0; i + 1 < hiddenLayers && i < blocks::ConfigChecks::kMaxLayers; i += 2) {
    out.emplace_back("sliding_attention");
    out.emplace_back("full_attention");
  }
  return out;
}

// Only reads values; ranges are checked later by validateForConstruction. A missing rope_theta
// becomes 150000, while rope_scaling and layer_types stay empty when absent, so that later code
// can tell "not given" from a given value.
GPTOSSConfiguration GPTOSSConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  GPTOSSConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.localExperts = r.decode<int64_t>("num_local_experts");
  c.expertsPerToken = r.decode<int64_t>("num_experts_per_tok");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.headDim = r.decode<int64_t>("head_dim");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.slidingWindow = r.decode<int64_t>("sliding_window");
  c.ropeTheta = r.decode<float>("rope_theta", 150000.0f);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.layerTypes = r.decodeIfPresent<std::vector<std::string>>("layer_types");
  return c;
}

GPTOSSConfiguration GPTOSSConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON GPTOSSConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_local_experts"] = localExperts;
  j["num_experts_per_tok"] = expertsPerToken;
  j["vocab_size"] = vocabularySize;
  j["rms_norm_eps"] = rmsNormEps;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["head_dim"] = headDim;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["sliding_window"] = slidingWindow;
  j["rope_theta"] = ropeTheta;
  // The two optional entries are written only when set, so decoding the result leaves them unset
  // again.
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  if (layerTypes) j["layer_types"] = *layerTypes;
  return j;
}

namespace {

// Builds the rotation for one attention block. validateForConstruction also calls it as a trial
// run, so an exception thrown here surfaces before the network is built.
std::shared_ptr<YarnRoPE> makeRope(const GPTOSSConfiguration& args) {
  float factor = 1.0f, betaFast = 32.0f, betaSlow = 1.0f;
  int64_t original = 4096;
  // The factor has two defaults: 1 when there is no rope_scaling at all, but 32 when the map
  // exists without a "factor" entry.
  if (args.ropeScaling) {
    const auto& m = *args.ropeScaling;
    factor = blocks::floatEntry(m, "factor").value_or(32.0f);
    original = blocks::intEntry(m, "original_max_position_embeddings").value_or(4096);
    betaFast = blocks::floatEntry(m, "beta_fast").value_or(32.0f);
    betaSlow = blocks::floatEntry(m, "beta_slow").value_or(1.0f);
  }
  // Tested while still 64 bits wide, because the value is narrowed to int just below.
  if (original < 1 || original > blocks::ConfigChecks::kMaxSize)
    throw std::invalid_argument("original_max_position_embeddings must be between 1 and " +
                                std::to_string(blocks::ConfigChecks::kMaxSize) + ", got " + std::to_string(original));
  return std::make_shared<YarnRoPE>(static_cast<int>(args.headDim), false, 2048, args.ropeTheta, factor,
                                    static_cast<int>(original), betaFast, betaSlow, 1.0f, 0.0f);
}

}  // namespace

// The model constructor relies on these checks before it narrows the 64-bit sizes to int, divides
// by kvHeads or allocates layers. A new size field that is cast to int needs its own check here.
void GPTOSSConfiguration::validateForConstruction() const {
  const blocks::ConfigChecks limits("GPTOSS");
  limits.positive("hidden_size", hiddenSize);
  limits.positive("intermediate_size", intermediateSize);
  limits.positive("vocab_size", vocabularySize);
  limits.positive("num_local_experts", localExperts);
  limits.layers("num_hidden_layers", hiddenLayers);
  // The router picks this many distinct experts per token, so it can't ask for more than exist:
  // with 8 experts, 1 to 8 pass and 9 fails.
  if (expertsPerToken < 1 || expertsPerToken > localExperts)
    limits.fail("num_experts_per_tok must be between 1 and num_local_experts (" + std::to_string(localExperts) +
                "), got " + std::to_string(expertsPerToken));
  limits.heads(attentionHeads, kvHeads);
  limits.headSize(headDim, "head_dim");
  limits.product("the attention heads times head_dim", {attentionHeads, headDim});
  limits.positive("sliding_window", slidingWindow);
  if (layerTypes) limits.layers("the number of layer_types", static_cast<int64_t>(layerTypes->size()));
  const auto types = resolvedLayerTypes();
  // Too few types would make the forward pass index past the list. A longer list is accepted; the
  // extra entries have no layer, but newCache still makes a cache for each.
  if (static_cast<int64_t>(types.size()) < hiddenLayers)
    limits.fail(layerTypes ? "layer_types has " + std::to_string(types.size()) +
                                 " entries, fewer than num_hidden_layers (" + std::to_string(hiddenLayers) + ")"
                           : "num_hidden_layers must be even without layer_types, got " +
                                 std::to_string(hiddenLayers));
  // The negated form also turns away NaN, for which isfinite is false.
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) limits.fail("rope_theta must be a positive number");
  // The rope is built and dropped at once, just to see whether makeRope accepts the values. Its
  // invalid_argument is reported again through limits.fail, with the rope_scaling prefix, like the
  // other configuration errors.
  try {
    makeRope(*this);
  } catch (const std::invalid_argument& e) {
    limits.fail(std::string("rope_scaling: ") + e.what());
  }
}

// ---------------------------------------------------------------- attention

GPTOSSAttentionBlock::GPTOSSAttentionBlock(const GPTOSSConfiguration& args)
    : headDim(static_cast<int>(args.headDim)),
      numAttentionHeads(static_cast<int>(args.attentionHeads)),
      numKeyValueHeads(static_cast<int>(args.kvHeads)),
      numKeyValueGroups(static_cast<int>(args.attentionHeads / args.kvHeads)),
      smScale(1.0f / std::sqrt(static_cast<float>(args.headDim))),
      sinks(mx::zeros({static_cast<int>(args.attentionHeads)}, mx::float32)) {
  // The heads need not add up to the hidden size: q, k and v map D to heads times headDim, and
  // oProj maps back to D. Keys and values use the smaller kvHeads count when heads are grouped.
  const int D = static_cast<int>(args.hiddenSize);
  qProj = std::make_shared<mx::nn::Linear>(D, numAttentionHeads * headDim, true);
  kProj = std::make_shared<mx::nn::Linear>(D, numKeyValueHeads * headDim, true);
  vProj = std::make_shared<mx::nn::Linear>(D, numKeyValueHeads * headDim, true);
  oProj = std::make_shared<mx::nn::Linear>(numAttentionHeads * headDim, D, true);
  rope = makeRope(args);
  register_parameter("sinks", sinks);
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
  register_module("rope", rope);
}

// The largest square is above zero when some head has a non-zero sink of either sign. Reading the
// number with item() forces the array to be evaluated, which is why the answer is kept. Sinks
// changed after the first call do not alter it, so load them earlier.
bool GPTOSSAttentionBlock::sinksActive() const {
  std::call_once(sinksOnce_, [&] {
    auto m = mx::max(mx::square(mx::astype(sinks, mx::float32)));
    cachedSinksActive_ = m.item<float>() > 0.0f;
  });
  return cachedSinksActive_;
}

// Projects, rotates and attends, then joins the heads again. The cache may be null, in which case
// positions start at 0 and the keys and values of this call are the only ones used.
mx::array GPTOSSAttentionBlock::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  // Turns [B, L, heads * headDim] into [B, heads, L, headDim]. The -1 lets the same lambda serve q
  // with all heads and k and v with the grouped count.
  auto heads = [&](const mx::array& a) { return mx::transpose(mx::reshape(a, {B, L, -1, headDim}), {0, 2, 1, 3}); };
  auto q = heads((*qProj)(x)), k = heads((*kProj)(x)), v = heads((*vProj)(x));
  const bool active = sinksActive();
  const bool quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache) != nullptr;
  // Thrown before the cache is touched, so a refused call leaves its contents as they were.
  if (quantized && active) throw std::runtime_error("Quantized attention does not support non-zero sinks.");
  // Must be read before the new keys are stored. With 10 positions already cached and L = 3, q and
  // k are rotated as positions 10, 11 and 12.
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  // A starting value only; both branches overwrite it.
  mx::array out = q;
  if (quantized) {
    // This helper stores the new keys and values itself, so cache->update must not be called on
    // this path as well.
    out = attentionWithCacheUpdate(q, k, v, cache, smScale, mask);
  } else {
    if (cache) std::tie(k, v) = cache->update(k, v);
    // All-zero sinks are passed as absent, not as zero logits. In a softmax a logit of 0 still
    // adds exp(0) = 1 to the denominator and would take weight from the real keys.
    out = blocks::attentionWithSinks(q, k, v, smScale, mask, active ? std::optional<mx::array>(sinks) : std::nullopt);
  }
  return (*oProj)(blocks::mergeHeads(out));
}

// ---------------------------------------------------------------- experts

mx::array clampedSwiGLU(const mx::array& up, const mx::array& gate) {
  // Compiled once, on the first call, and shared by all layers. The trailing true asks for a
  // shapeless trace, so a new sequence length does not force another compilation. The inputs are
  // positional: in[0] is up and in[1] is gate, matching the call at the end.
  static const auto compiled = mx::compile(
      [](const std::vector<mx::array>& in) {
        // These are float32 arrays, not plain numbers, so half-precision inputs are promoted and
        // the arithmetic runs in float32.
        const mx::array limit(7.0f), alpha(1.702f), one(1.0f);
        // The gate is capped only from above, since the sigmoid already shrinks large negative
        // values towards 0. With g = 10 and u = -9, g becomes 7, its sigmoid is about 1, u becomes
        // -7, and the result is about 7 * (-7 + 1) = -42.
        auto g = mx::minimum(in[1], limit);
        auto u = mx::clip(in[0], mx::negative(limit), limit);
        return std::vector<mx::array>{mx::multiply(mx::multiply(g, mx::sigmoid(mx::multiply(alpha, g))),
                                                   mx::add(u, one))};
      },
      true);
  return compiled({up, gate})[0];
}

SwiGLUSwitchGLU::SwiGLUSwitchGLU(int inputDims, int hiddenDims, int numExperts)
    : gateProj(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, true)),
      upProj(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, true)),
      downProj(std::make_shared<SwitchLinear>(hiddenDims, inputDims, numExperts, true)),
      inputDims(inputDims), hiddenDims(hiddenDims), numExperts(numExperts) {
  // These names have to agree with the gate_proj, up_proj and down_proj keys that
  // GPTOSSModel::sanitize writes.
  register_module("gate_proj", gateProj);
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
}

// Runs each token through its k chosen experts and returns their outputs separately, in the order
// of indices; GPTOSSMLPBlock weights and adds them.
mx::array SwiGLUSwitchGLU::operator()(const mx::array& x, const mx::array& indices) const {
  // [..., D] becomes [..., 1, 1, D]: one of the new axes broadcasts over the k experts, the other
  // makes each token a one-row matrix. That row axis is squeezed out at the end.
  auto xe = mx::expand_dims(x, {-2, -3});
  // The size counts every token and choice together. With 4 experts per token and one sequence, 16
  // tokens give 64 entries and are sorted, while 15 give 60 and are not.
  const bool doSort = indices.size() >= 64;
  mx::array idx = indices;
  std::optional<mx::array> inverse;
  // From here xe and idx share the sorted order, and inverse is the way back. The doSort flag
  // passed to the projections tells them that idx is sorted, so it must stay in step with this
  // line.
  if (doSort) std::tie(xe, idx, inverse) = gatherSort(xe, indices);
  auto up = (*upProj)(xe, idx, doSort);
  auto gate = (*gateProj)(xe, idx, doSort);
  auto y = (*downProj)(clampedSwiGLU(up, gate), idx, doSort);
  // Without this the outputs would stay grouped by expert and meet the weights of other tokens in
  // GPTOSSMLPBlock.
  if (doSort) y = scatterUnsort(y, *inverse, indices.shape());
  return mx::squeeze(y, -2);
}

// The experts and router initialisers read hiddenSize and numLocalExperts, so those members must
// stay declared ahead of them in the class.
GPTOSSMLPBlock::GPTOSSMLPBlock(const GPTOSSConfiguration& args)
    : hiddenSize(static_cast<int>(args.hiddenSize)),
      numLocalExperts(static_cast<int>(args.localExperts)),
      numExpertsPerTok(static_cast<int>(args.expertsPerToken)),
      experts(std::make_shared<SwiGLUSwitchGLU>(hiddenSize, static_cast<int>(args.intermediateSize), numLocalExperts)),
      router(std::make_shared<mx::nn::Linear>(hiddenSize, numLocalExperts, true)) {
  register_module("experts", experts);
  register_module("router", router);
}

mx::array GPTOSSMLPBlock::operator()(const mx::array& x) const {
  // The k largest router logits, weighted by their softmax.
  auto [indices, weights] = blocks::routing::topKSoftmax((*router)(x), numExpertsPerTok);
  // Experts return [..., k, D] in the order of indices, which is also the order of the weights, so
  // the sum over k pairs each output with its own weight and gives [..., D].
  return blocks::weightedSum((*experts)(x, indices), weights);
}

// ---------------------------------------------------------------- model

GPTOSSTransformerBlock::GPTOSSTransformerBlock(const GPTOSSConfiguration& args)
    : selfAttn(std::make_shared<GPTOSSAttentionBlock>(args)),
      mlp(std::make_shared<GPTOSSMLPBlock>(args)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  register_module("self_attn", selfAttn);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

// Each sublayer sees a normalised input, but its output is added to the unnormalised one. The
// expert step reads h, which already includes attention, so the two lines can't be swapped.
mx::array GPTOSSTransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                             KVCache* cache) const {
  auto h = mx::add(x, (*selfAttn)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

GPTOSSModelInner::GPTOSSModelInner(const GPTOSSConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      layerTypes(args.resolvedLayerTypes()),
      windowSize(static_cast<int>(args.slidingWindow)) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<GPTOSSTransformerBlock>(args));
  // Finds the layer whose cache stands for its kind when a mask is built. A kind that does not
  // occur gives 0; for full attention that fallback goes unread, because only a full layer asks
  // for the full mask.
  auto first = [&](const char* kind) {
    for (size_t i = 0; i < layerTypes.size(); ++i)
      if (layerTypes[i] == kind) return i;
    return size_t{0};
  };
  slidingAttentionIndex = first("sliding_attention");
  fullAttentionIndex = first("full_attention");
  register_module("embed_tokens", embedTokens);
  register_module("norm", norm);
  register_modules("layers", layers);
}

mx::array GPTOSSModelInner::operator()(const mx::array& inputs, const std::optional<AttentionMaskMode>& mask,
                                       KVCacheList* cache, const std::optional<mx::array>& inputEmbeddings) const {
  // A longer list is fine, since newCache makes one cache per layer type and there may be more
  // types than layers. A null list means running without caches.
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("GPTOSSModel needs one cache per layer (" + std::to_string(layers.size()) +
                                "), got " + std::to_string(cache->size()));
  // Given embeddings replace the lookup and the token ids are then not read. T is taken from h so
  // that it is right in both cases.
  auto h = inputEmbeddings ? *inputEmbeddings : (*embedTokens)(inputs);
  const int T = h.shape(1);
  std::optional<AttentionMaskMode> fullMask, slidingMask;
  for (size_t i = 0; i < layers.size(); ++i) {
    AttentionMaskMode layerMask;
    if (mask) {
      layerMask = *mask;
    } else if (layerTypes[i] == "full_attention") {
      // Built when the first full layer is reached, from that layer's own cache and before the
      // layer adds to it. Later full layers reuse it, so their caches must all hold the same
      // number of positions.
      if (!fullMask) fullMask = createAttentionMaskForCache(T, blocks::cacheAt(cache, fullAttentionIndex));
      layerMask = *fullMask;
    } else {
      // Every type other than "full_attention" lands here. newCache makes the same split, so the
      // windowed mask goes together with the rotating cache; change both tests together.
      if (!slidingMask)
        slidingMask = createAttentionMaskForCache(T, blocks::cacheAt(cache, slidingAttentionIndex), windowSize);
      layerMask = *slidingMask;
    }
    h = (*layers[i])(h, layerMask, blocks::cacheAt(cache, i));
  }
  return (*norm)(h);
}

namespace {
// Returns its argument so that the check can sit inside an initialiser. GPTOSSModel uses it for
// modelType, its first member, so it runs before the narrowing casts and before any layer is
// allocated.
const GPTOSSConfiguration& validated(const GPTOSSConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

GPTOSSModel::GPTOSSModel(const GPTOSSConfiguration& args)
    : modelType(validated(args).modelType),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      model(std::make_shared<GPTOSSModelInner>(args)),
      configuration(args),
      lmHead(std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  register_module("model", model);
  register_module("lm_head", lmHead);
}

// Passes no mask, which leaves the inner model to build one for each kind of layer.
mx::array GPTOSSModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  return (*lmHead)((*model)(inputs, std::nullopt, cache));
}

KVCacheList GPTOSSModel::newCache(const GenerateParameters*) const {
  KVCacheList caches;
  // Walks the layer types, not the layers, and in the same order, so cache i belongs to layer i.
  for (const auto& type : model->layerTypes) {
    if (type == "full_attention")
      caches.push_back(std::make_shared<KVCacheSimple>());
    else
      caches.push_back(std::make_shared<RotatingKVCache>(configuration.slidingWindow, 0, 256));
  }
  return caches;
}

std::vector<std::shared_ptr<mx::nn::Module>> GPTOSSModel::loraLayers() const {
  // Shares the model's own blocks; changes made through the returned pointers reach the model.
  return {model->layers.begin(), model->layers.end()};
}

// ---------------------------------------------------------------- weight conversion

mx::array GPTOSSModel::dequantizeMXFP4Blocks(const mx::array& blocks, const mx::array& scales) {
  // The parameter called blocks does not hide the namespace, because a name before :: is looked up
  // only among namespaces and types.
  return blocks::dequantizeMXFP4(blocks, scales);
}

namespace {

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Resuming after the inserted text matters when it contains the text sought: "down_proj" becomes
// "down_proj.weight" once instead of growing for ever. The text sought must not be empty.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// Entries [start::2] of an axis, as a row-major copy.
mx::array everyOther(const mx::array& v, int axis, int start) {
  // With length 6 on the axis, start 0 takes entries 0, 2, 4 and start 1 takes 1, 3, 5; the other
  // axes are kept whole.
  mx::Shape begin(v.ndim(), 0), end = v.shape(), strides(v.ndim(), 1);
  const int a = axis < 0 ? axis + static_cast<int>(v.ndim()) : axis;
  begin[a] = start;
  strides[a] = 2;
  return mx::contiguous(mx::slice(v, begin, end, strides));
}

// Whether the experts named "<experts>gate_up_proj" / "<experts>down_proj" are stored as
// right-hand matrices (x @ W: gate_up_proj [E, D, 2I], down_proj [E, I, D], the published
// bfloat16 layout) rather than as [E, 2I, D] / [E, D, I]. With D = 2I the fused tensor is
// square and down_proj decides; with D = I it is the other way round.
bool rightHandExperts(const WeightMap& w, const std::string& experts, int64_t D, int64_t I) {
  auto fused = w.find(experts + "gate_up_proj");
  // For D = 4 and I = 3 the right-hand form is [E, 4, 6] and the other [E, 6, 4], so the shape
  // decides. For D = 4 and I = 2 both are [E, 4, 4], and the test moves on to down_proj.
  if (fused != w.end() && fused->second.ndim() == 3 && D != 2 * I)
    return fused->second.shape(1) == D && fused->second.shape(2) == 2 * I;
  // If this can't decide either, the answer is false and the tensors are used without a transpose.
  auto down = w.find(experts + "down_proj");
  return down != w.end() && down->second.ndim() == 3 && I != D && down->second.shape(1) == I &&
         down->second.shape(2) == D;
}

}  // namespace

// Works in two passes: quantised blocks are first decoded under the plain tensor names, then the
// fused tensors are split, turned if needed and renamed. Both kinds of checkpoint thus share the
// second pass.
WeightMap GPTOSSModel::sanitize(WeightMap weights) const {
  // Weights that are already split come back untouched, so running sanitize on its own output does
  // not split them twice.
  for (const auto& [k, v] : weights)
    if (contains(k, "gate_proj.weight")) return weights;

  bool blocked = false;
  for (const auto& [k, v] : weights) blocked = blocked || contains(k, "gate_up_proj_scales");
  if (blocked) {
    WeightMap rebuilt;
    for (const auto& [k, v] : weights) {
      // Scales are consumed together with their blocks below, so they are not copied on their own.
      if (k.ends_with("_scales")) continue;
      if (k.ends_with("_blocks")) {
        // A key ending in gate_up_proj_blocks is paired with gate_up_proj_scales and stored as
        // gate_up_proj, the name the second pass looks for. Blocks without scales are left out.
        auto scales = weights.find(replaced(k, "_blocks", "_scales"));
        if (scales != weights.end())
          rebuilt.insert_or_assign(replaced(k, "_blocks", ""), dequantizeMXFP4Blocks(v, scales->second));
        continue;
      }
      rebuilt.insert_or_assign(k, v);
    }
    weights = std::move(rebuilt);
  }

  const int64_t D = configuration.hiddenSize, I = configuration.intermediateSize;
  // Cuts the key at the tensor name, so "experts.gate_up_proj" gives the prefix "experts." and
  // both tensors of that layer can be looked up. It reads weights, which the loop leaves unchanged
  // while filling out.
  auto rightHand = [&](const std::string& k, const char* name) {
    return rightHandExperts(weights, k.substr(0, k.rfind(name)), D, I);
  };
  WeightMap out;
  for (const auto& [k, v] : weights) {
    // The bias keys also contain "gate_up_proj", so they are excluded here and handled further
    // down.
    if (contains(k, "gate_up_proj") && !contains(k, "bias")) {
      // Gate and up are interleaved along the fused output axis (gate first).
      const bool t = rightHand(k, "gate_up_proj");
      // For D = 4 and I = 3, a right-hand [E, 4, 6] gives columns [E, 4, 3], swapped to [E, 3, 4].
      // The other form, [E, 6, 4], gives rows [E, 3, 4] directly.
      auto half = [&, &v = v](int start) { return t ? mx::contiguous(mx::swapaxes(everyOther(v, -1, start), -1, -2))
                                            : everyOther(v, -2, start); };
      out.insert_or_assign(replaced(k, "gate_up_proj", "gate_proj.weight"), half(0));
      out.insert_or_assign(replaced(k, "gate_up_proj", "up_proj.weight"), half(1));
    } else if (contains(k, "down_proj") && !contains(k, "bias")) {
      out.insert_or_assign(replaced(k, "down_proj", "down_proj.weight"),
                           mx::contiguous(rightHand(k, "down_proj") ? mx::swapaxes(v, -1, -2) : v));
    } else if (contains(k, "gate_up_proj_bias")) {
      // A bias has no input axis, so there is no orientation to test: the last axis is split the
      // same way in both layouts.
      out.insert_or_assign(replaced(k, "gate_up_proj_bias", "gate_proj.bias"), everyOther(v, -1, 0));
      out.insert_or_assign(replaced(k, "gate_up_proj_bias", "up_proj.bias"), everyOther(v, -1, 1));
    } else if (contains(k, "down_proj_bias")) {
      out.insert_or_assign(replaced(k, "down_proj_bias", "down_proj.bias"), mx::contiguous(v));
    } else {
      out.insert_or_assign(k, v);
    }
  }
  return out;
}

}  // namespace lm
