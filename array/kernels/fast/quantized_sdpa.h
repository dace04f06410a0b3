#pragma once
// Attention of a few queries over keys and values kept as affine-quantized rows (the
// array library's packed uint32 bit streams with one scale and bias per group), read in
// place: nothing is dequantized into a copy.
#include <cstdint>

#include "kernels/fast/kernels.h"

namespace mx::kernels::fast {

// q [B, Hq, L, Dk] (element type t), out [B, Hq, L, Dv] (t); keys: packed words
// [B, Hkv, S, Dk * bits / 32], scales and biases [B, Hkv, S, Dk / group] (element type st);
// values likewise with Dv. Query head h reads key/value head h / (Hq / Hkv). Scores and
// softmax are float32; key j is hidden from query i when causal and j > i + S - L, and
// the mask (as for sdpa) keeps true entries or is added to the scores.
struct QuantizedSdpaArgs {
    Elem t = Elem::f32;
    Elem st = Elem::f32;
    const void* q = nullptr;
    void* out = nullptr;
    const uint32_t* kw = nullptr;
    const void* kscales = nullptr;
    const void* kbiases = nullptr;
    const uint32_t* vw = nullptr;
    const void* vscales = nullptr;
    const void* vbiases = nullptr;
    int64_t B = 1, Hq = 1, Hkv = 1, L = 1, S = 1, Dk = 0, Dv = 0;
    int group_size = 64, bits = 8;
    // Element strides over (B, H, position); the last axis of each is contiguous.
    int64_t qs[3] = {0, 0, 0};
    int64_t os[3] = {0, 0, 0};
    int64_t kws[3] = {0, 0, 0}, kss[3] = {0, 0, 0}, kbs[3] = {0, 0, 0};
    int64_t vws[3] = {0, 0, 0}, vss[3] = {0, 0, 0}, vbs[3] = {0, 0, 0};
    float scale = 1.0f;
    bool causal = false;
    MaskKind mask_kind = MaskKind::none;
    const void* mask = nullptr;    // bool bytes, or elements of t
    int64_t ms[4] = {0, 0, 0, 0};  // element strides over (B, Hq, L, S); 0 broadcasts
};

// Bits 2, 3, 4, 5, 6, 8 and groups of 32, 64, 128 dividing Dk and Dv; std::invalid_argument
// otherwise.
void quantized_sdpa(const QuantizedSdpaArgs& a);

namespace detail {

// Keys [k0, k1) of batch b and key/value head kvh for all the rows (query position,
// head of the group) it serves: the unnormalised sums o (rows x Dv), row maxima m and
// row sums l. scratch holds qsdpa_scratch_floats floats.
struct QsdpaTask {
    int64_t b = 0, kvh = 0, k0 = 0, k1 = 0;
    float* o = nullptr;
    float* m = nullptr;
    float* l = nullptr;
    float* scratch = nullptr;
};

constexpr int kQsdpaBlock = 64;

inline int64_t qsdpa_scratch_floats(int64_t rows, int64_t dk, int64_t dv) {
    return rows * dk + dk + rows * kQsdpaBlock + rows * 256 + 2 * kQsdpaBlock * (dk + dv) / 32 + 256;
}

// Codes of a row read one at a time (widths that straddle bytes).
template <int BITS>
inline float code_at(const uint8_t* bytes, int64_t k) {
    const int64_t bit = k * BITS;
    uint32_t v = bytes[bit >> 3];
    if ((bit & 7) + BITS > 8) v |= static_cast<uint32_t>(bytes[(bit >> 3) + 1]) << 8;
    return static_cast<float>((v >> (bit & 7)) & ((1u << BITS) - 1));
}

void qsdpa_task_scalar(const QuantizedSdpaArgs& a, const QsdpaTask& t);
void qsdpa_task_avx2(const QuantizedSdpaArgs& a, const QsdpaTask& t);
void qsdpa_task_avx512(const QuantizedSdpaArgs& a, const QsdpaTask& t);

}  // namespace detail
}  // namespace mx::kernels::fast
