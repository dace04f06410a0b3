#pragma once
// The attention step every model family shares: append the new keys and values to the
// layer's cache and attend over everything it holds.
#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/cache/quantized_kv_cache.h"

namespace lm {

// queries [B, Hq, L, D], keys [B, Hkv, L, Dk], values [B, Hkv, L, Dv] -> [B, Hq, L, Dv].
// Without a cache the given keys and values are attended over; with a quantized cache the
// quantized path multiplies against the packed history; otherwise the fused kernel runs
// over what the cache returns. Each key/value head serves Hq / Hkv consecutive query
// heads.
mx::array attentionWithCacheUpdate(const mx::array& queries, const mx::array& keys, const mx::array& values,
                                   KVCache* cache, float scale, const AttentionMaskMode& mask);

// Attention against quantized keys and values [B, Hkv, S, ...] without dequantizing them.
// The causal mode takes the queries to be the last L of the S positions. A few affine
// queries run the fused kernel over the packed history; the rest quantizedMatmulAttention.
mx::array quantizedScaledDotProductAttention(const mx::array& queries, const QuantizedTensor& keys,
                                             const QuantizedTensor& values, float scale,
                                             const AttentionMaskMode& mask, int groupSize, int bits,
                                             QuantizationMode mode);
// The same through quantized products: scores, softmax, weighted values.
mx::array quantizedMatmulAttention(const mx::array& queries, const QuantizedTensor& keys,
                                   const QuantizedTensor& values, float scale, const AttentionMaskMode& mask,
                                   int groupSize, int bits, QuantizationMode mode);

// The fused kernel with a mask mode (at most one mask array).
mx::array scaledDotProductAttention(const mx::array& queries, const mx::array& keys, const mx::array& values,
                                    float scale, const AttentionMaskMode& mask);

}  // namespace lm
