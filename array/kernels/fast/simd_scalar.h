#pragma once
// Portable one-lane "vector" for machines without AVX2.
#include <algorithm>
#include <cmath>

#include "kernels/fast/types.h"

#define MX_FAST_BF16_TARGET

namespace mx::kernels::fast::simd1 {

struct V {
    using R = float;
    static constexpr int W = 1;
    static constexpr int SR = 4;
    static constexpr int SC = 4;
    static constexpr int PR = 4;
    static constexpr int PC = 4;

    static R zero() { return 0.0f; }
    static R set1(float v) { return v; }
    static R add(R a, R b) { return a + b; }
    static R sub(R a, R b) { return a - b; }
    static R mul(R a, R b) { return a * b; }
    static R fma(R a, R b, R c) { return a * b + c; }
    static R max(R a, R b) { return a > b ? a : b; }
    static float hsum(R a) { return a; }
    static float hmax(R a) { return a; }
    template <class T>
    static R load(const T* p) {
        return to_f32(*p);
    }
    template <class T>
    static R load(const T* p, int) {
        return to_f32(*p);
    }
    template <class T>
    static void store(T* p, R v) {
        *p = from_f32<T>(v);
    }
    template <class T>
    static void store(T* p, R v, int) {
        *p = from_f32<T>(v);
    }
    template <class T>
    static R round(R v) {
        return to_f32(from_f32<T>(v));
    }
    static constexpr int RG = 1;
    static constexpr int KG = 1;
    static constexpr int slot(int e) { return e; }
    static R reduce_lanes(const R* a) { return a[0]; }
    static void transpose(R*) {}
    template <int RG>
    static void block_transpose(R*) {
        static_assert(RG == 1, "rows per group");
    }
    static R swap_pairs(R v) { return v; }  // unused: one lane holds no pair
    static constexpr bool kHasBf16Dot = false;  // stubs, never called
    using B = R;
    static B load_bits(const void*) { return zero(); }
    static B load_bits(const void*, int) { return zero(); }
    static R dpbf16(R acc, B, B) { return acc; }

    static R exp(R x) { return std::exp(x); }
};

}  // namespace mx::kernels::fast::simd1
