/*
 * Wraps 16-lane AVX-512 intrinsics in a stateless type for kernels written against a vector
 * parameter. Narrow elements widen to float on load and are rounded on store, and short loads and
 * stores use lane masks instead of a buffer. Dot products follow a fixed order: partial sums of
 * key e go to index slot(e), then reduce_lanes adds each vector up and returns the totals in key
 * order. The bf16 dot product needs an extra CPU feature beyond the rest of the type, so its
 * caller must test for it first.
 */
#pragma once
// AVX-512 vector of 16 floats. Include only inside an avx512 target region.
#include <immintrin.h>

#include <type_traits>

#include "kernels/fast/types.h"

// Lets a function use the bf16 instructions while the rest of the file is compiled without them.
// simd_avx2.h defines the same macro as empty.
#define MX_FAST_BF16_TARGET __attribute__((target("avx512bf16")))

namespace mx::kernels::fast::simd512 {

struct V {
    using R = __m512;
    static constexpr int W = 16;
    static constexpr int SR = 4;  // score tile rows
    static constexpr int SC = 4;  // score tile vectors
    static constexpr int PR = 4;  // value tile rows
    static constexpr int PC = 4;  // value tile vectors

    static R zero() { return _mm512_setzero_ps(); }
    static R set1(float v) { return _mm512_set1_ps(v); }
    static R add(R a, R b) { return _mm512_add_ps(a, b); }
    static R sub(R a, R b) { return _mm512_sub_ps(a, b); }
    static R mul(R a, R b) { return _mm512_mul_ps(a, b); }
    static R fma(R a, R b, R c) { return _mm512_fmadd_ps(a, b, c); }
    static R max(R a, R b) { return _mm512_max_ps(a, b); }
    static float hsum(R a) { return _mm512_reduce_add_ps(a); }
    static float hmax(R a) { return _mm512_reduce_max_ps(a); }

    // The lowest n bits, for n from 0 to 16: n = 3 gives 0b111. The shift is done in 32 bits, so n
    // = 16 gives the full mask.
    static __mmask16 tail(int n) { return static_cast<__mmask16>((1u << n) - 1u); }

    static R load(const float* p) { return _mm512_loadu_ps(p); }
    // Zero-extends each element and moves it to the upper half of its lane, an exact conversion
    // because bf16 shares the sign and exponent layout of float.
    static R load(const bf16* p) {
        __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    }
    static R load(const f16* p) { return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
    // Masked-off lanes become zero and their memory is not accessed, so p may have just n readable
    // elements, even at the end of a mapped page.
    static R load(const float* p, int n) { return _mm512_maskz_loadu_ps(tail(n), p); }
    static R load(const bf16* p, int n) {
        __m256i h = _mm256_maskz_loadu_epi16(tail(n), p);
        return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    }
    static R load(const f16* p, int n) { return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(tail(n), p)); }

    static __m256i pack_bf16(R v) {
        __m512i b = _mm512_castps_si512(v);
        __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(b, 16), _mm512_set1_epi32(1));
        // Round to nearest even: 0x7fff plus the lowest kept bit, then drop the low half. A carry
        // may run into the exponent, which is correct: FLT_MAX, 0x7F7FFFFF, becomes 0x7F80,
        // infinity.
        __m512i r = _mm512_srli_epi32(_mm512_add_epi32(b, _mm512_add_epi32(lsb, _mm512_set1_epi32(0x7fff))), 16);
        __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
        // NaN lanes bypass the rounding, whose carry could destroy them. Setting 0x40 keeps the
        // mantissa nonzero when its only set bits were in the dropped half.
        r = _mm512_mask_blend_epi32(nan, r, _mm512_or_si512(_mm512_srli_epi32(b, 16), _mm512_set1_epi32(0x40)));
        // Keeps the low 16 bits of each lane in order, so no halves need rearranging.
        return _mm512_cvtepi32_epi16(r);
    }
    static void store(float* p, R v) { _mm512_storeu_ps(p, v); }
    static void store(bf16* p, R v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), pack_bf16(v)); }
    static void store(f16* p, R v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    // Elements from n on are left unwritten, so a short store cannot disturb what follows a row.
    static void store(float* p, R v, int n) { _mm512_mask_storeu_ps(p, tail(n), v); }
    static void store(bf16* p, R v, int n) { _mm256_mask_storeu_epi16(p, tail(n), pack_bf16(v)); }
    static void store(f16* p, R v, int n) {
        _mm256_mask_storeu_epi16(p, tail(n), _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }

    // Rounds to T's precision and back (a no-op for float).
    template <class T>
    static R round(R v) {
        if constexpr (std::is_same_v<T, bf16>) {
            return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(pack_bf16(v)), 16));
        } else if constexpr (std::is_same_v<T, f16>) {
            return _mm512_cvtph_ps(_mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        } else {
            return v;
        }
    }
    // Exchanges the two floats of every pair (0 1 2 3 ... -> 1 0 3 2 ...).
    static R swap_pairs(R v) { return _mm512_permute_ps(v, 0xB1); }

    // Scores of the dot-product kernel: RG rows x KG keys per group of W accumulators.
    static constexpr int RG = 4;
    // RG x KG must equal W, here 16, so that a group of rows and keys fills one vector of scores.
    static constexpr int KG = 4;

    // Lane e of the result is the sum of the lanes of a[slot(e)].
    static constexpr int slot(int e) { return 4 * (e % 4) + e / 4; }
    static R reduce_lanes(const R* a) {
        R s1[8];
        #pragma GCC unroll 16
        // Adds the upper two 128-bit blocks of each input onto the lower two. s1[i] then carries
        // two blocks for a[2i] followed by two for a[2i + 1].
        for (int i = 0; i < 8; ++i)
            s1[i] = _mm512_add_ps(_mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], 0x44),
                                  _mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], 0xEE));
        R s2[4];
        #pragma GCC unroll 16
        // Adds even blocks to odd ones, leaving one block per input: block b of s2[i] belongs to
        // a[4i + b].
        for (int i = 0; i < 4; ++i)
            s2[i] = _mm512_add_ps(_mm512_shuffle_f32x4(s1[2 * i], s1[2 * i + 1], 0x88),
                                  _mm512_shuffle_f32x4(s1[2 * i], s1[2 * i + 1], 0xDD));
        // Sums the four floats in each block and places s2[0..3] in its lanes 0..3. Lane 6 is lane
        // 2 of block 1, so it comes from block 1 of s2[2], which is a[9], and slot(6) is 9.
        R v0 = _mm512_add_ps(_mm512_unpacklo_ps(s2[0], s2[1]), _mm512_unpackhi_ps(s2[0], s2[1]));
        R v1 = _mm512_add_ps(_mm512_unpacklo_ps(s2[2], s2[3]), _mm512_unpackhi_ps(s2[2], s2[3]));
        return _mm512_add_ps(_mm512_shuffle_ps(v0, v1, 0x44), _mm512_shuffle_ps(v0, v1, 0xEE));
    }

    // RG vectors of RG blocks (W / RG lanes each): block i of a[g] becomes block g of a[i].
    // Vectors holding one key group for RG rows become vectors holding one row.
    template <int RG>
    static void block_transpose(R* a) {
        static_assert(RG == 1 || RG == 2 || RG == 4, "rows per group");
        if constexpr (RG == 2) {
            // With two rows a block is a 256-bit half, so this pairs the low halves and then the
            // high halves.
            R r0 = _mm512_shuffle_f32x4(a[0], a[1], 0x44), r1 = _mm512_shuffle_f32x4(a[0], a[1], 0xEE);
            a[0] = r0, a[1] = r1;
        } else if constexpr (RG == 4) {
            // A 4 x 4 transpose of 128-bit blocks in two steps. t0 and t2 hold blocks 0 and 1 of
            // the four inputs, t1 and t3 blocks 2 and 3; the even and odd picks below separate
            // them.
            R t0 = _mm512_shuffle_f32x4(a[0], a[1], 0x44), t1 = _mm512_shuffle_f32x4(a[0], a[1], 0xEE);
            R t2 = _mm512_shuffle_f32x4(a[2], a[3], 0x44), t3 = _mm512_shuffle_f32x4(a[2], a[3], 0xEE);
            a[0] = _mm512_shuffle_f32x4(t0, t2, 0x88), a[1] = _mm512_shuffle_f32x4(t0, t2, 0xDD);
            a[2] = _mm512_shuffle_f32x4(t1, t3, 0x88), a[3] = _mm512_shuffle_f32x4(t1, t3, 0xDD);
        }
    }

    // Treats two neighbouring floats as one 64-bit unit, so pairs move together. The casts
    // reinterpret bits and convert nothing.
    static R lo64(R a, R b) { return _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(a), _mm512_castps_pd(b))); }
    static R hi64(R a, R b) { return _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(a), _mm512_castps_pd(b))); }

    // In-place transpose of W rows of W floats.
    static void transpose(R* r) {
        R t[16], u[16], v[16];
        #pragma GCC unroll 16
        // This loop and the next transpose 4 x 4 floats inside each 128-bit block. Afterwards u[4g
        // + k] holds columns k, k + 4, k + 8 and k + 12 of rows 4g to 4g + 3, one column per
        // block.
        for (int i = 0; i < 8; ++i) {
            t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
            t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
        }
        #pragma GCC unroll 16
        for (int g = 0; g < 4; ++g) {
            u[4 * g + 0] = lo64(t[4 * g], t[4 * g + 2]);
            u[4 * g + 1] = hi64(t[4 * g], t[4 * g + 2]);
            u[4 * g + 2] = lo64(t[4 * g + 1], t[4 * g + 3]);
            u[4 * g + 3] = hi64(t[4 * g + 1], t[4 * g + 3]);
        }
        #pragma GCC unroll 16
        // v[k] collects columns k and k + 8 of rows 0-7, and v[4 + k] columns k + 4 and k + 12;
        // v[8..15] do the same for rows 8-15.
        for (int k = 0; k < 4; ++k) {
            v[k] = _mm512_shuffle_f32x4(u[k], u[4 + k], 0x88);
            v[4 + k] = _mm512_shuffle_f32x4(u[k], u[4 + k], 0xDD);
            v[8 + k] = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0x88);
            v[12 + k] = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0xDD);
        }
        #pragma GCC unroll 16
        // Joins the two row halves of each column. r can be overwritten here because the inputs
        // are all in v by now.
        for (int k = 0; k < 4; ++k) {
            r[k] = _mm512_shuffle_f32x4(v[k], v[8 + k], 0x88);
            r[8 + k] = _mm512_shuffle_f32x4(v[k], v[8 + k], 0xDD);
            r[4 + k] = _mm512_shuffle_f32x4(v[4 + k], v[12 + k], 0x88);
            r[12 + k] = _mm512_shuffle_f32x4(v[4 + k], v[12 + k], 0xDD);
        }
    }

    // bf16 pair dot products (AVX512_BF16, checked at run time by the caller).
    static constexpr bool kHasBf16Dot = true;
    using B = __m512i;  // 32 bf16
    static B load_bits(const void* p) { return _mm512_loadu_si512(p); }
    // n counts bf16 elements, up to 32. The 64-bit shift makes n = 32 a full mask, where shifting
    // a 32-bit one by 32 would be undefined.
    static B load_bits(const void* p, int n) { return _mm512_maskz_loadu_epi16(static_cast<__mmask32>((1ull << n) - 1), p); }
    // Each float lane i gains a[2i] * b[2i] + a[2i + 1] * b[2i + 1], so elements multiplied into
    // the same lane must be adjacent in memory.
    __attribute__((target("avx512bf16"))) static R dpbf16(R acc, B a, B b) {
        return _mm512_dpbf16_ps(acc, (__m512bh)a, (__m512bh)b);
    }

    // e^x within a few ulp; exp(-inf) = 0, large x gives inf, NaN stays NaN.
    static R exp(R x) {
        const R log2e = _mm512_set1_ps(1.44269504088896341f);
        const R ln2_hi = _mm512_set1_ps(0.693359375f);
        const R ln2_lo = _mm512_set1_ps(-2.12194440e-4f);
        // The bounds lie past both ends of the float range: e^88.8 overflows to infinity and
        // e^-104 rounds to zero. The clamped inputs therefore give the limit values without extra
        // blends.
        R xc = _mm512_max_ps(_mm512_min_ps(x, _mm512_set1_ps(88.8f)), _mm512_set1_ps(-104.0f));
        R n = _mm512_roundscale_ps(_mm512_mul_ps(xc, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        R r = _mm512_fnmadd_ps(n, ln2_hi, xc);
        r = _mm512_fnmadd_ps(n, ln2_lo, r);
        R p = _mm512_set1_ps(1.9875691500e-4f);
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
        R r2 = _mm512_mul_ps(r, r);
        p = _mm512_fmadd_ps(p, r2, _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
        // scalef multiplies by 2^n without building exponent bits, so n = 128 needs no split. With
        // default rounding controls, small results fade through the subnormals: x = -90 gives
        // about 8.2e-40, where the AVX2 version returns 0.
        R y = _mm512_scalef_ps(p, n);
        // The clamp replaced NaN with 88.8, so those lanes are restored from x.
        __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
        return _mm512_mask_blend_ps(nan, y, x);
    }
};

}  // namespace mx::kernels::fast::simd512
