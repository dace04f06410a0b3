/*
 * Turns an input of [B, L, hiddenSize] into an output of the same shape by multi-head attention in
 * which query heads may share key/value heads. The constructor builds the modules that the options
 * call for, and the call operator branches on the same stored options and on which module pointers
 * are set, so the two must change together. Data passes through projection, normalisation,
 * rotation and one of two attention paths, each of which is handed the cache, and ends in the
 * output projection.
 */
#include "lm/models/blocks/attention.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "lm/models/blocks/decoder.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/gemma.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm::blocks {

using Layout = AttentionOptions::Layout;
using Norm = AttentionOptions::Norm;

AttentionOptions headsAttention(std::string typeName, int64_t hiddenSize, int64_t heads, int64_t kvHeads,
                                int64_t headDim, bool bias) {
  AttentionOptions o;
  o.typeName = std::move(typeName);
  o.hiddenSize = static_cast<int>(hiddenSize);
  o.heads = static_cast<int>(heads);
  o.kvHeads = static_cast<int>(kvHeads);
  o.headDim = static_cast<int>(headDim);
  // One flag sets both options, so a caller that wants biased inputs but a plain output map must
  // reset outputBias afterwards.
  o.bias = o.outputBias = bias;
  return o;
}

// An option scale of 0 becomes headDim^-0.5, so headDim 64 gives 0.125.
Attention::Attention(const AttentionOptions& o)
    : heads(o.heads),
      kvHeads(o.kvHeads),
      headDim(o.headDim),
      scale(o.scale != 0 ? o.scale : std::pow(static_cast<float>(o.headDim), -0.5f)),
      rope(o.rope),
      layout_(o.layout),
      qkNorm_(o.qkNorm),
      float32Queries_(o.float32Queries),
      scoreSoftCap_(o.scoreSoftCap),
      typeName_(o.typeName) {
  const int H = o.hiddenSize, D = o.headDim;
  if (layout_ == Layout::separate) {
    wq = std::make_shared<mx::nn::Linear>(H, heads * D, o.bias);
    wk = std::make_shared<mx::nn::Linear>(H, kvHeads * D, o.bias);
    wv = std::make_shared<mx::nn::Linear>(H, kvHeads * D, o.bias);
    register_module(o.qKey, wq);
    register_module(o.kKey, wk);
    register_module(o.vKey, wv);
  } else {
    // Both single-map layouts have the same width and differ in how the call operator cuts it: 8
    // heads, 2 key/value heads and D = 64 give (8 + 4) * 64 = 768.
    wqkv = std::make_shared<mx::nn::Linear>(H, (heads + 2 * kvHeads) * D, o.bias);
    register_module(o.qkvKey, wqkv);
  }
  wo = std::make_shared<mx::nn::Linear>(heads * D, H, o.outputBias);
  register_module(o.oKey, wo);
  if (o.inputNorm) {
    norm = std::make_shared<mx::nn::RMSNorm>(H, o.normEps);
    register_module("norm", norm);
  }
  if (qkNorm_ == Norm::perHead || qkNorm_ == Norm::whole) {
    const bool whole = qkNorm_ == Norm::whole;
    auto makeNorm = [&](int dims) -> std::shared_ptr<mx::nn::RMSNorm> {
      if (o.offsetNorms) return std::make_shared<Gemma::RMSNorm>(dims, o.normEps);
      return std::make_shared<mx::nn::RMSNorm>(dims, o.normEps);
    };
    // The width follows the point of use: a whole norm runs before the heads are split (512 and
    // 128 for 8 and 2 heads of 64), a per-head norm after it (64 for both).
    qNorm = makeNorm(whole ? heads * D : D);
    kNorm = makeNorm(whole ? kvHeads * D : D);
    register_module(o.qNormKey, qNorm);
    register_module(o.kNormKey, kNorm);
  }
  if (o.valueNorm) {
    vNorm = std::make_shared<RMSNoScale>(o.normEps);
    register_module("v_norm", vNorm);
  }
  if (!o.ropeKey.empty()) register_module(o.ropeKey, rope);
  if (qkNorm_ == Norm::perHeadLayer) {
    qHeadNorm = std::make_shared<HeadLayerNorm>(o.headNormTypeName, heads, D, o.normEps);
    kHeadNorm = std::make_shared<HeadLayerNorm>(o.headNormTypeName, kvHeads, D, o.normEps);
    register_module(o.qNormKey, qHeadNorm);
    register_module(o.kNormKey, kHeadNorm);
  }
}

mx::array Attention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache,
                                const std::optional<mx::array>& queryScale) const {
  const int B = x.shape(0), L = x.shape(1), D = headDim;
  const mx::array in = norm ? (*norm)(x) : x;
  std::optional<mx::array> q, k, v;
  if (layout_ == Layout::separate) {
    q = (*wq)(in);
    k = (*wk)(in);
    v = (*wv)(in);
  } else if (layout_ == Layout::fused) {
    // The shape holds cut positions, not sizes: with 8 heads, 2 key/value heads and D = 64 the
    // cuts at 512 and 640 give parts of 512, 128 and 128.
    auto parts = mx::split((*wqkv)(in), mx::Shape{heads * D, (heads + kvHeads) * D}, -1);
    q = parts[0];
    k = parts[1];
    v = parts[2];
  } else {
    // [B, L, kvHeads, G + 2, D]: per group G query heads, then its key head and value head.
    const int G = heads / kvHeads;
    auto qkv = mx::reshape((*wqkv)(in), {B, L, -1, G + 2, D});
    const int KV = qkv.shape(2);
    // Flattening keeps the groups in order, so query heads g * G to g * G + G - 1 belong to
    // key/value head g.
    q = mx::reshape(mx::slice(qkv, {0, 0, 0, 0, 0}, {B, L, KV, G, D}), {B, L, heads * D});
    k = mx::reshape(mx::slice(qkv, {0, 0, 0, G, 0}, {B, L, KV, G + 1, D}), {B, L, KV * D});
    v = mx::reshape(mx::slice(qkv, {0, 0, 0, G + 1, 0}, {B, L, KV, G + 2, D}), {B, L, KV * D});
  }
  if (qkNorm_ == Norm::whole) {
    q = (*qNorm)(*q);
    k = (*kNorm)(*k);
  }
  auto queries = mx::reshape(*q, {B, L, heads, -1});
  auto keys = mx::reshape(*k, {B, L, kvHeads, -1});
  auto values = mx::reshape(*v, {B, L, kvHeads, -1});
  if (qkNorm_ == Norm::perHead) {
    queries = (*qNorm)(queries);
    keys = (*kNorm)(keys);
  } else if (qkNorm_ == Norm::perHeadLayer) {
    queries = (*qHeadNorm)(queries);
    keys = (*kHeadNorm)(keys);
  }
  if (vNorm) values = (*vNorm)(values);
  queries = mx::transpose(queries, {0, 2, 1, 3});
  keys = mx::transpose(keys, {0, 2, 1, 3});
  values = mx::transpose(values, {0, 2, 1, 3});
  if (rope) {
    // Read before the attention step, which adds the new keys to the cache. Keys are cached
    // already rotated, so earlier ones are not rotated again.
    const int offset = cache ? static_cast<int>(cache->offset()) : 0;
    queries = (*rope)(queries, offset);
    keys = (*rope)(keys, offset);
  }
  if (queryScale) queries = mx::multiply(queries, *queryScale);
  if (scoreSoftCap_) return (*wo)(mergeHeads(softCappedAttention(queries, keys, values, cache, mask)));
  mx::array out = float32Queries_
                      ? mx::astype(attentionWithCacheUpdate(mx::astype(queries, mx::float32), keys, values, cache,
                                                            scale, mask),
                                   values.dtype())
                      : attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  return (*wo)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

mx::array Attention::softCappedAttention(mx::array queries, mx::array keys, mx::array values, KVCache* cache,
                                         const AttentionMaskMode& mask) const {
  // Must precede the reading of S, which counts the keys the cache returns and not just the L new
  // ones.
  if (cache) std::tie(keys, values) = cache->update(keys, values);
  const int B = queries.shape(0), L = queries.shape(2), S = keys.shape(2), repeats = heads / kvHeads;
  // Scaling the queries scales the scores, so the cap below acts on scaled scores.
  queries = mx::multiply(queries, mx::array(scale, queries.dtype()));
  if (repeats >= 2) {
    // Each key/value head serves `repeats` consecutive query heads, by broadcasting.
    queries = mx::reshape(queries, {B, kvHeads, repeats, L, headDim});
    // With 8 heads and 2 key/value heads, keys become [B, 2, 1, S, D] against queries of [B, 2, 4,
    // L, D].
    keys = mx::expand_dims(keys, 2);
    values = mx::expand_dims(values, 2);
  }
  // Capping comes before masking: tanh would turn a masked -infinity into a finite -cap, and the
  // blocked key would regain weight.
  auto scores = mx::nn::softcap(mx::matmul(queries, mx::swapaxes(keys, -1, -2)), *scoreSoftCap_);
  std::optional<mx::array> allowed;
  if (mask.isArray()) allowed = mask.mask();
  // The S - L earlier keys widen the mask to S columns: 3 new tokens after 10 cached ones use an
  // offset of 10.
  if (mask.isCausal()) allowed = createCausalMask(L, S - L);
  if (allowed) {
    // Without this check a one-column mask would broadcast over all the keys unnoticed.
    if (allowed->shape(-1) != S)
      throw std::invalid_argument(typeName_ + ": a mask of " + std::to_string(allowed->shape(-1)) + " columns for " +
                                  std::to_string(S) + " keys");
    // The mask is a condition, true meaning visible; an additive mask of 0 and -infinity would be
    // read the wrong way round.
    scores = mx::where(*allowed, scores, mx::array(-std::numeric_limits<float>::infinity(), scores.dtype()));
  }
  auto out = mx::matmul(mx::softmax(scores, {-1}, true), values);
  return repeats >= 2 ? mx::reshape(out, {B, heads, L, headDim}) : out;
}

}  // namespace lm::blocks
