#pragma once
// Plain-operation references for the family tests: every step written out with basic
// array operations in float32 (no fused kernels, no runtime layers), over the weights
// by checkpoint name.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mx/array.h"

namespace lm::ref {

using Weights = std::map<std::string, mx::array>;

// x W^T (+ b) with the tensors "<path>.weight" and "<path>.bias" (when present).
mx::array linear(const Weights& w, const std::string& path, const mx::array& x);
mx::array rmsNorm(const mx::array& x, const mx::array& weight, float eps);
mx::array layerNorm(const mx::array& x, const mx::array& weight, const mx::array& bias, float eps);
mx::array silu(const mx::array& x);
// Rotation of the first `dims` features of x [B, H, L, D] at positions offset + i * scale,
// pair j turning by base^(-2j/dims) (or 1 / periods[j]) per position; interleaved pairs
// when traditional, halves otherwise.
mx::array rope(const mx::array& x, int dims, bool traditional, float base, float scale, int offset,
               const std::optional<std::vector<float>>& periods = std::nullopt);
// softmax(q k^T scale + causal) v, q [B, H, L, D], k and v [B, KV, S, D], each key/value
// head serving H / KV consecutive query heads; `window` limits the keys a query sees to
// the last `window` positions.
mx::array attention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                    std::optional<int> window = std::nullopt);
// [B, L, heads * D] -> [B, heads, L, D] and back.
mx::array heads(const mx::array& x, int n);
mx::array merge(const mx::array& x);

}  // namespace lm::ref
