#include "lm/runtime/layers/attention.h"

#include <limits>

#include "mx/fast.h"
#include "mx/ops.h"

namespace lm {

mx::array scaledDotProductAttention(const mx::array& queries, const mx::array& keys, const mx::array& values,
                                    float scale, const AttentionMaskMode& mask) {
  std::optional<mx::array> arr;
  if (mask.isArray()) arr = mask.mask();
  if (mask.isArrays()) {
    if (mask.masks().size() > 1) throw std::invalid_argument("attention takes at most one mask array");
    if (!mask.masks().empty()) arr = mask.masks().front();
  }
  return mx::fast::scaled_dot_product_attention(queries, keys, values, scale, mask.maskModeText(), arr);
}

namespace {

QuantizedTensor withHeadAxis(const QuantizedTensor& t) {
  QuantizedTensor out{mx::expand_dims(t.packed, -3), mx::expand_dims(t.scales, -3), std::nullopt};
  if (t.biases) out.biases = mx::expand_dims(*t.biases, -3);
  return out;
}

mx::array applyMask(const mx::array& scores, const mx::array& m) {
  if (m.dtype() == mx::bool_)
    return mx::where(m, scores, mx::array(-std::numeric_limits<float>::infinity(), scores.dtype()));
  return mx::add(scores, m);
}

}  // namespace

mx::array quantizedScaledDotProductAttention(const mx::array& queries, const QuantizedTensor& keys,
                                             const QuantizedTensor& values, float scale,
                                             const AttentionMaskMode& mask, int groupSize, int bits,
                                             QuantizationMode mode) {
  // A few queries (decode steps) read the packed history in place through the fused
  // kernel; longer blocks of queries go through the quantized products.
  constexpr int kFusedMaxQueries = 16;
  if (mode == QuantizationMode::affine && keys.biases && values.biases && queries.shape(2) <= kFusedMaxQueries) {
    std::optional<mx::array> arr;
    if (mask.isArray()) arr = mask.mask();
    if (mask.isArrays() && !mask.masks().empty()) arr = mask.masks().front();
    const std::string maskMode = arr ? "array" : mask.kind() == AttentionMaskMode::Kind::causal ? "causal" : "";
    return mx::fast::quantized_scaled_dot_product_attention(queries, keys.packed, keys.scales, *keys.biases,
                                                            values.packed, values.scales, *values.biases, scale,
                                                            maskMode, arr, groupSize, bits);
  }
  return quantizedMatmulAttention(queries, keys, values, scale, mask, groupSize, bits, mode);
}

mx::array quantizedMatmulAttention(const mx::array& queries, const QuantizedTensor& keys,
                                   const QuantizedTensor& values, float scale, const AttentionMaskMode& mask,
                                   int groupSize, int bits, QuantizationMode mode) {
  const int B = queries.shape(0), nQ = queries.shape(1), L = queries.shape(2), D = queries.shape(3);
  const int nKV = keys.packed.shape(-3);
  const int nRep = nQ / nKV;
  auto q = mx::multiply(queries, mx::array(scale, queries.dtype()));
  // Grouped heads: the queries as [B, nKV, nRep, L, D] against the key/value heads
  // broadcast over nRep (a length-1 axis; nothing is copied).
  QuantizedTensor k = keys, v = values;
  if (nRep >= 2) {
    q = mx::reshape(q, {B, nKV, nRep, L, D});
    k = withHeadAxis(keys);
    v = withHeadAxis(values);
  }
  auto scores = quantizedMatmul(q, k, true, groupSize, bits, mode);
  switch (mask.kind()) {
    case AttentionMaskMode::Kind::array: scores = applyMask(scores, mask.mask()); break;
    case AttentionMaskMode::Kind::arrays:
      if (!mask.masks().empty()) scores = applyMask(scores, mask.masks().front());
      break;
    case AttentionMaskMode::Kind::causal: {
      const int qL = scores.shape(-2), kL = scores.shape(-1);
      auto qi = mx::expand_dims(mx::add(mx::arange(0, qL, 1), mx::array(kL - qL, mx::int32)), 1);
      auto ki = mx::expand_dims(mx::arange(0, kL, 1), 0);
      scores = applyMask(scores, mx::greater_equal(qi, ki));
      break;
    }
    case AttentionMaskMode::Kind::none: break;
  }
  auto weights = mx::softmax(scores, -1);
  auto out = quantizedMatmul(weights, v, false, groupSize, bits, mode);
  // The output's head size is the value head size.
  if (nRep >= 2) out = mx::reshape(out, {B, nQ, L, out.shape(-1)});
  return out;
}

mx::array attentionWithCacheUpdate(const mx::array& queries, const mx::array& keys, const mx::array& values,
                                   KVCache* cache, float scale, const AttentionMaskMode& mask) {
  if (!cache) return scaledDotProductAttention(queries, keys, values, scale, mask);
  if (auto* q = dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
    auto [qk, qv] = q->updateQuantized(keys, values);
    return quantizedScaledDotProductAttention(queries, qk, qv, scale, mask, q->groupSize(), q->bits(), q->mode());
  }
  auto [k, v] = cache->update(keys, values);
  return scaledDotProductAttention(queries, k, v, scale, mask);
}

}  // namespace lm
