#pragma once
// Shared pieces of the quantized kernels: prepared activations and the per-ISA entry points.
#include <cstdint>

#include "quant.h"

namespace mx::kernels::quant::detail {

// Activations quantized to int16 per weight group, for the matrix-vector products.
struct XQ16 {
    int64_t M = 0, K = 0;
    int group = 0;
    const int16_t* q = nullptr;  // [M][K]
    const float* sx = nullptr;   // [M][K/group] step of each group
    const float* xsum = nullptr; // [M][K/group] sum of the float values of each group
    uint64_t id = 0;             // distinct for each preparation
    // A single row left unprepared (q, sx and xsum null): the kernel quantizes the K values
    // of type raw_t at raw on each thread, exactly as prep_q16 would without planes.
    const void* raw = nullptr;
    FType raw_t = FType::F32;
};

// Activations quantized to int8 per weight group, for the matrix-matrix products.
struct XQ8 {
    int64_t M = 0, K = 0;  // M padded to a multiple of 4 with zero rows
    int64_t rows = 0;      // rows before padding
    int group = 0;
    const int8_t* q = nullptr;   // [M][K]
    const float* sx = nullptr;   // [M][K/group]
    const float* xsum = nullptr; // [M][K/group]
    const int32_t* qsum = nullptr; // [M][K/group] sums of the int8 values
};

// Vector entry points of one instruction set; null where that set has none.
// Every product writes float results for columns [n0, n1) into out (row stride ldo).
struct Isa {
    // Transposed affine weights (bits 2..8) and mxfp4/nvfp4 weights, from XQ16 activations.
    void (*gemv_q16)(const XQ16& x, const QMatrix& w, int64_t n0, int64_t n1, float* out, int64_t ldo) = nullptr;
    // Transposed mxfp4/mxfp8/nvfp4 weights, from float activations [M][K]; for the 4-bit
    // codes each chunk of 32 values holds its even positions first, then its odd ones.
    void (*gemv_fp8)(const float* x, int64_t M, const QMatrix& w, int64_t n0, int64_t n1, float* out,
                     int64_t ldo) = nullptr;
    // Transposed affine weights (bits 2..8) from XQ8 activations (rows as given, no
    // padding); 4-bit weights want each chunk of 128 activations as its even positions then
    // its odd ones (quant_row with planes, int8).
    void (*gemv_q8)(const XQ8& x, const QMatrix& w, int64_t n0, int64_t n1, float* out, int64_t ldo) = nullptr;
    // Transposed affine weights (bits 2..8) from XQ8 activations (M a multiple of 4).
    void (*gemm_q8)(const XQ8& x, const QMatrix& w, int64_t n0, int64_t n1, float* out, int64_t ldo) = nullptr;
    // M rows of bf16 activations as pairs ([M rounded up to 4][(K + 1) / 2], zero padded)
    // times the rows [n0, n1) of bf16 weights [N][ldb], transposed, summed in float; null
    // without bf16 dot products.
    void (*bf16_gemm)(const uint32_t* xp, int64_t M, int64_t K, const uint16_t* b, int64_t ldb, int64_t n0, int64_t n1,
                      float* out, int64_t ldo) = nullptr;
    // One row of bf16 activations times the rows [n0, n1) of bf16 weights [N][ldb],
    // transposed, by bf16 dot products summed in float; null without them.
    void (*bf16_row)(const uint16_t* x, int64_t K, const uint16_t* b, int64_t ldb, int64_t n0, int64_t n1,
                     float* out) = nullptr;
    // Half weights times float activations [M][K].
    void (*half_gemv)(const float* x, int64_t M, int64_t K, const void* b, FType bt, bool b_trans, int64_t ldb,
                      int64_t n0, int64_t n1, float* out, int64_t ldo) = nullptr;
    // Quantizes one activation row per group to int16 (limit 32767) or int8 (limit 127),
    // writing each group's step and float sum; `planes` puts int16 values in q4 plane order
    // and int8 values in even/odd order (see gemv_q8).
    void (*quant_row)(const float* x, int64_t K, int group, bool int16, bool planes, void* q, float* sx, float* xs) = nullptr;
    // Converts n values of type t to float.
    void (*to_float)(const void* src, FType t, int64_t n, float* dst) = nullptr;
    // Converts n floats to type t (F16 or BF16), rounding as store_float does.
    void (*from_float)(const float* src, int64_t n, FType t, void* dst) = nullptr;
    // gemv_q16 wants 4-bit activations (groups of 64 or 128) in plane order: per chunk of
    // 128 values, plane t (t = 0..3) holds positions 4i+t, i = 0..31 (a last chunk of 64
    // holds planes of 16).
    bool q4_planes = false;
    // gemv_q16 wants single-row 4-bit activations (groups of 64 or 128, K a multiple of 128)
    // in their natural order (it splits them into bytes itself).
    bool q4_split = false;
    // Whether gemv_q16 halves single-row activations against w to 15 bits (besides the
    // 4-bit rows of q4_split).
    bool (*bytes_split)(const QMatrix& w) = nullptr;
    // gemv_q16 wants those single rows in plane order (as q4_planes says for other rows).
    bool q4_row_planes = false;
    // gemv_q16 takes single rows of transposed affine weights unprepared (XQ16::raw).
    bool q16_raw = false;
    // Which bit widths gemv_q16 / gemm_q8 take.
    bool (*gemv_q16_takes)(const QMatrix& w) = nullptr;
    // Several single rows (XQ16 prepared in natural order, not planes) against w, each row's
    // results exactly those gemv_q16 gives for that row alone, the weights read once for all
    // rows; null where no such form exists, and only for the w gemv_q16_rows_takes accepts.
    void (*gemv_q16_rows)(const XQ16& x, const QMatrix& w, int64_t n0, int64_t n1, float* out, int64_t ldo) = nullptr;
    bool (*gemv_q16_rows_takes)(const QMatrix& w) = nullptr;
    bool (*gemm_q8_takes)(const QMatrix& w) = nullptr;
};

// Whether a single-row kernel reads the rows of [n0, n1) as two streams: once each stream
// has 64 KiB of weights (shorter streams start and end more than they gain).
inline bool two_streams(int64_t rows, int64_t row_bytes) { return rows * row_bytes >= (int64_t(2) << 16); }

// Thread-local scratch of the calling thread, grown as needed; vector code keeps to these
// (and to no standard templates) so nothing compiled for a wider instruction set is shared.
float* tls_f32(int slot, int64_t n);
uint8_t* tls_u8(int slot, int64_t n);

// The scales of one row's groups of a float format (e8m0, or e4m3 for nvfp4) as floats,
// times post.
void fp_scales(const uint8_t* sc, int G, Mode mode, float post, float* out);

// AVX-512 VBMI (byte permutes and multishifts), checked at run time.
bool has_vbmi();

// AVX-VNNI (256-bit vpdpbusd), checked at run time; QUORLAN_AVXVNNI=0 turns it off.
bool has_avxvnni();

const Isa* isa_avx512();
const Isa* isa_avx2();

}  // namespace mx::kernels::quant::detail
