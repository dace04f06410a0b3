#pragma once
// Per-instruction-set entry points of the fused kernels (internal to kernels/fast).
#include <cstdint>

#include "kernels/fast/kernels.h"

namespace mx::kernels::fast::detail {

// Key block of the attention kernels (a multiple of every vector tile).
constexpr int kKeyBlock = 64;

// One unit of attention work: positions [l0, l1) of batch b for every query head that reads
// key/value head kvh, over keys [k0, k1). When o is null the result is normalised and
// written to the output; otherwise the unnormalised sums (o: rows x dv_pad, row maxima m,
// row sums l) are left there for a later combine. Rows are ordered (position, head).
struct SdpaTask {
    int64_t b = 0, kvh = 0, l0 = 0, l1 = 0, k0 = 0, k1 = 0;
    float* o = nullptr;
    float* m = nullptr;
    float* l = nullptr;
    float* scratch = nullptr;  // sdpa_scratch_floats(...) floats, 64-byte aligned
    bool bf16_dot = false;     // the CPU has AVX512_BF16 pair dot products
};

inline int64_t round_up(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

// Dv padded to 16 floats (every vector width divides it).
inline int64_t dv_pad(int64_t dv) { return round_up(dv, 16); }

inline int64_t sdpa_scratch_floats(int64_t rows, int64_t dk, int64_t dv) {
    int64_t dvp = dv_pad(dv);
    return rows * dv_pad(dk) + dk * kKeyBlock + kKeyBlock * dvp + rows * kKeyBlock + rows * dvp +
           2 * round_up(rows, 16) + rows * 16 + rows * round_up(dk, 32) / 2 + 64;
}

struct Table {
    const char* name;
    void (*rms_rows)(Elem t, const void* x, int64_t x_row_stride, const void* w, void* out, int64_t r0,
                     int64_t r1, int64_t n, float eps);
    void (*ln_rows)(Elem t, const void* x, int64_t x_row_stride, const void* w, const void* b, void* out,
                    int64_t r0, int64_t r1, int64_t n, float eps);
    // Rows (b, t) in [i0, i1) of the flattened B x T pairs; inv_freq has dims/2 entries;
    // table holds 2 * dims floats of scratch.
    void (*rope_rows)(const RopeArgs& a, const float* inv_freq, int64_t i0, int64_t i1, float* table);
    void (*sdpa_task)(const SdpaArgs& a, const SdpaTask& task);
    // Output rows (n, t) in [i0, i1) of the flattened N x Lout pairs. wt is the depthwise
    // weight as float [K][C] (null for other convolutions).
    void (*conv1d_rows)(const Conv1dArgs& a, int64_t lout, const float* wt, int64_t i0, int64_t i1);
};

const Table& table_scalar();
const Table& table_avx2();
const Table& table_avx512();

}  // namespace mx::kernels::fast::detail
