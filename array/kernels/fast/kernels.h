#pragma once
// Fused CPU kernels over plain pointers: normalisation, rotary embedding, attention,
// 1-D convolution. Vector code (AVX-512, AVX2, scalar) is chosen at run time; work is
// split over the shared thread pool. Results do not depend on the thread count.
#include <cstdint>

#include "kernels/fast/types.h"

namespace mx::kernels::fast {

// Instruction set the kernels use: "avx512bf16" (AVX-512 with bf16 pair dot products),
// "avx512", "avx2" or "scalar": the best this CPU has, within QUORLAN_CPU.
const char* isa_name();
// Switches the instruction set ("" = the best again); false when this CPU lacks it. For
// tests and benchmarks; not to be called while kernels run.
bool set_isa(const char* name);

// Each of `rows` rows of n elements (row i at x + i * x_row_stride elements) is divided by
// sqrt(mean(x^2) + eps), rounded to t, then multiplied by weight[n] (null: no weight) and
// rounded again. out holds contiguous rows. x, weight and out share the element type t.
void rms_norm(Elem t, const void* x, int64_t x_row_stride, const void* weight, void* out, int64_t rows,
              int64_t n, float eps);

// (x - mean) / sqrt(var + eps) per row, rounded to t, then times weight and plus bias
// (either may be null), each step rounded to t.
void layer_norm(Elem t, const void* x, int64_t x_row_stride, const void* weight, const void* bias,
                void* out, int64_t rows, int64_t n, float eps);

// Rotary embedding of x viewed as [B, H, T, D] (T the position axis). The first `dims`
// features rotate by angle (offset_b + t) * scale * inv_freq_j, inv_freq_j = base^(-2j/dims),
// or 1 / freqs[j] when freqs is given; the remaining features are copied. traditional pairs
// (2j, 2j+1), otherwise (j, j + dims/2). forward = false rotates by the negated angle.
struct RopeArgs {
    Elem t = Elem::f32;
    const void* x = nullptr;
    void* out = nullptr;
    int64_t B = 1, H = 1, T = 1, D = 0;
    int64_t xs[3] = {0, 0, 0};  // element strides of x over (B, H, T); D is contiguous
    int64_t os[3] = {0, 0, 0};  // element strides of out over (B, H, T); D is contiguous
    int dims = 0;
    bool traditional = false;
    bool forward = true;
    float base = 10000.0f;
    float scale = 1.0f;
    const float* freqs = nullptr;    // dims/2 periods in place of base
    const int32_t* offsets = nullptr;  // n_offsets = 1 (all batches) or B entries
    int64_t n_offsets = 1;
};
void rope(const RopeArgs& a);

// Scaled dot-product attention: q [B, Hq, L, Dk], k [B, Hkv, S, Dk], v [B, Hkv, S, Dv],
// out [B, Hq, L, Dv]; query head h reads key/value head h / (Hq / Hkv). Scores and the
// softmax are float32. causal keeps key j for query i when j <= i + S - L. A boolean mask
// keeps true entries (false scores become the lowest float); an additive mask (element type
// t) is added to the scores. Sinks (t, one per query head) are extra logits that take
// weight but carry no value.
enum class MaskKind : uint8_t { none, boolean, additive };

struct SdpaArgs {
    Elem t = Elem::f32;
    const void* q = nullptr;
    const void* k = nullptr;
    const void* v = nullptr;
    void* out = nullptr;
    int64_t B = 1, Hq = 1, Hkv = 1, L = 1, S = 1, Dk = 0, Dv = 0;
    int64_t qs[3] = {0, 0, 0};  // element strides over (B, H, position); last axis contiguous
    int64_t ks[3] = {0, 0, 0};
    int64_t vs[3] = {0, 0, 0};
    int64_t os[3] = {0, 0, 0};
    float scale = 1.0f;
    bool causal = false;
    MaskKind mask_kind = MaskKind::none;
    const void* mask = nullptr;  // bool bytes, or elements of t
    int64_t ms[4] = {0, 0, 0, 0};  // element strides over (B, Hq, L, S); 0 broadcasts
    const void* sinks = nullptr;   // Hq elements of t, or null
};
void sdpa(const SdpaArgs& a);

// 1-D convolution (cross-correlation, as the named array library): x [N, L, Cin],
// w [Cout, K, Cin / groups], out [N, Lout, Cout], all contiguous, one element type.
// Lout = (L + pad_lo + pad_hi - dilation * (K - 1) - 1) / stride + 1.
struct Conv1dArgs {
    Elem t = Elem::f32;
    const void* x = nullptr;
    const void* w = nullptr;
    void* out = nullptr;
    int64_t N = 1, L = 0, Cin = 0, Cout = 0, K = 1;
    int64_t stride = 1, pad_lo = 0, pad_hi = 0, dilation = 1, groups = 1;
};
int64_t conv1d_out_length(const Conv1dArgs& a);
void conv1d(const Conv1dArgs& a);

// Gradients of conv1d given dy [N, Lout, Cout] (element type a.t): dx [N, L, Cin] from
// a.w, or dw [Cout, K, Cin / groups] from a.x. a.out is not used.
void conv1d_grad_input(const Conv1dArgs& a, const void* dy, void* dx);
void conv1d_grad_weight(const Conv1dArgs& a, const void* dy, void* dw);

}  // namespace mx::kernels::fast
