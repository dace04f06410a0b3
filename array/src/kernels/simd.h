#pragma once
// Contiguous float32 / half loops compiled once per instruction-set level
// (simd_scalar.cpp, simd_avx2.cpp, simd_avx512.cpp) and chosen at run time.
#include <cstdint>

namespace mx {
enum class UnaryOp;
enum class BinaryOp;
}  // namespace mx

namespace mx::simd {

using UnaryF32 = void (*)(const float* a, float* out, int64_t n);
using BinaryF32 = void (*)(const float* a, const float* b, float* out, int64_t n);
using ReduceF32 = float (*)(const float* a, int64_t n);
using ToF32 = void (*)(const uint16_t* a, float* out, int64_t n);
using FromF32 = void (*)(const float* a, uint16_t* out, int64_t n);
// out[i] = exp(a[i] - m); returns the sum of out.
using ExpSumF32 = float (*)(const float* a, float m, float* out, int64_t n);
using ScaleF32 = void (*)(float* a, float s, int64_t n);
// dot(w as half, x); w may be unaligned.
using DotHalf = float (*)(const uint16_t* w, const float* x, int64_t n);
// out[r] = dot(row r of w (4 rows, ld elements apart), x)
using Dot4Half = void (*)(const uint16_t* w, int64_t ld, const float* x, int64_t n, float* out);
// Threefry-2x32 (20 rounds) of key (k0, k1) over the counter pairs (c0 + j, c1 + j),
// j < n: the two output words go to x0[j] and x1[j].
using Threefry = void (*)(uint32_t k0, uint32_t k1, uint32_t c0, uint32_t c1, int64_t n, uint32_t* x0, uint32_t* x1);

struct Table {
    const char* level;
    UnaryF32 exp, log, sigmoid, neg, abs, square, sqrt, rsqrt;
    BinaryF32 add, sub, mul, div, max, min, silu_mul;
    ReduceF32 sum, rmax, rmin;
    ToF32 f16_to_f32, bf16_to_f32;
    FromF32 f32_to_f16, f32_to_bf16;
    ExpSumF32 exp_sum;
    ScaleF32 scale;
    DotHalf dot_bf16, dot_f16;
    Dot4Half dot4_bf16;
    Threefry threefry;
};

// The table for this CPU (QUORLAN_CPU may lower it).
const Table& table();

namespace scalar {
const Table& table();
}
namespace avx2 {
const Table& table();
}
namespace avx512 {
const Table& table();
}

UnaryF32 unary_f32(UnaryOp op);
BinaryF32 binary_f32(BinaryOp op);

}  // namespace mx::simd
