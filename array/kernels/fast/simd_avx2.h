/*
 * Wraps 8-lane AVX2 intrinsics in a stateless type that kernels take as their vector parameter,
 * with the same core operations as simd_avx512.h. The bf16 and f16 loads widen to float,
 * arithmetic runs in float, and the stores round back to the narrow type. Loads and stores of
 * fewer than 8 elements pass through a stack buffer. For dot products, the caller leaves the
 * partial sums of key e at index slot(e) and reduce_lanes then turns 8 such vectors into one
 * vector of scores in key order.
 */
#pragma once
// AVX2 + FMA + F16C vector of 8 floats. Include only inside an avx2 target region.
#include <immintrin.h>

#include <cstring>
#include <type_traits>

#include "kernels/fast/types.h"

#define MX_FAST_BF16_TARGET

namespace mx::kernels::fast::simd256 {

struct V {
    using R = __m256;
    static constexpr int W = 8;
    // Tiles of 4 rows by 2 vectors need 8 accumulators, which leaves half of the 16 AVX2 registers
    // for operands.
    static constexpr int SR = 4;
    static constexpr int SC = 2;
    static constexpr int PR = 4;
    static constexpr int PC = 2;

    static R zero() { return _mm256_setzero_ps(); }
    static R set1(float v) { return _mm256_set1_ps(v); }
    static R add(R a, R b) { return _mm256_add_ps(a, b); }
    static R sub(R a, R b) { return _mm256_sub_ps(a, b); }
    static R mul(R a, R b) { return _mm256_mul_ps(a, b); }
    static R fma(R a, R b, R c) { return _mm256_fmadd_ps(a, b, c); }
    static R max(R a, R b) { return _mm256_max_ps(a, b); }
    // Folds the upper half onto the lower until one lane is left: 0..7 becomes 4 6 8 10, then 12
    // 16, then 28.
    static float hsum(R a) {
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        s = _mm_add_ps(s, _mm_movehl_ps(s, s));
        s = _mm_add_ss(s, _mm_movehdup_ps(s));
        return _mm_cvtss_f32(s);
    }
    // Folds like hsum. The x86 max returns its second operand when either is NaN, so a NaN lane
    // can vanish from the result.
    static float hmax(R a) {
        __m128 s = _mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        s = _mm_max_ps(s, _mm_movehl_ps(s, s));
        s = _mm_max_ss(s, _mm_movehdup_ps(s));
        return _mm_cvtss_f32(s);
    }

    static R load(const float* p) { return _mm256_loadu_ps(p); }
    // A bf16 is the upper half of a float, so widening is exact: 0x3F80 becomes 0x3F800000, which
    // is 1.0.
    static R load(const bf16* p) {
        __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    }
    static R load(const f16* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
    template <class T>
    static R load(const T* p, int n) {
        // Reads only n elements, n at most W, and leaves the other lanes zero. The full-width load
        // of T then does the widening.
        T buf[W];
        std::memset(static_cast<void*>(buf), 0, sizeof(buf));
        std::memcpy(static_cast<void*>(buf), p, sizeof(T) * n);
        return load(buf);
    }

    static __m128i pack_bf16(R v) {
        __m256i b = _mm256_castps_si256(v);
        __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(b, 16), _mm256_set1_epi32(1));
        // Rounds to nearest, ties to even, by adding 0x7fff plus the lowest kept bit. The tie
        // 0x3F808000 stays at 0x3F80, while 0x3F818000 carries up to 0x3F82.
        __m256i r = _mm256_srli_epi32(_mm256_add_epi32(b, _mm256_add_epi32(lsb, _mm256_set1_epi32(0x7fff))), 16);
        // The addition could carry a NaN into the sign bit, and plain truncation could turn one
        // into infinity. NaN lanes therefore take the truncated half with the quiet bit 0x40 set.
        __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        r = _mm256_blendv_epi8(r, _mm256_or_si256(_mm256_srli_epi32(b, 16), _mm256_set1_epi32(0x40)), nan);
        // The lanes are at most 0xFFFF after the shift, so the saturating pack leaves them
        // unchanged. Packing the two halves as 128-bit operands keeps lane order; the 256-bit form
        // would interleave them.
        return _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
    }
    static void store(float* p, R v) { _mm256_storeu_ps(p, v); }
    static void store(bf16* p, R v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), pack_bf16(v)); }
    static void store(f16* p, R v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    template <class T>
    static void store(T* p, R v, int n) {
        T buf[W];
        store(buf, v);
        std::memcpy(static_cast<void*>(p), buf, sizeof(T) * n);
    }

    // Yields what a store as T followed by a load would give, without touching memory.
    template <class T>
    static R round(R v) {
        if constexpr (std::is_same_v<T, bf16>) {
            return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(pack_bf16(v)), 16));
        } else if constexpr (std::is_same_v<T, f16>) {
            return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        } else {
            return v;
        }
    }
    static R swap_pairs(R v) { return _mm256_permute_ps(v, 0xB1); }

    // RG x KG = 8, one lane of W for each row and key pair.
    static constexpr int RG = 2;
    static constexpr int KG = 4;

    // Lane e of the result is the sum of the lanes of a[slot(e)].
    static constexpr int slot(int e) { return 2 * (e % 4) + e / 4; }
    static R reduce_lanes(const R* a) {
        R s[4];
        #pragma GCC unroll 16
        // s[i] gets four partial sums of a[2i] in its low half and four of a[2i + 1] in its high
        // half.
        for (int i = 0; i < 4; ++i)
            s[i] = _mm256_add_ps(_mm256_permute2f128_ps(a[2 * i], a[2 * i + 1], 0x20),
                                 _mm256_permute2f128_ps(a[2 * i], a[2 * i + 1], 0x31));
        // Two more pairwise additions finish the sums inside each half and put s[0..3] in lanes
        // 0..3. Lane 5 is thus the high half of s[1], the total of a[3], and slot(5) is 3.
        R v0 = _mm256_add_ps(_mm256_unpacklo_ps(s[0], s[1]), _mm256_unpackhi_ps(s[0], s[1]));
        R v1 = _mm256_add_ps(_mm256_unpacklo_ps(s[2], s[3]), _mm256_unpackhi_ps(s[2], s[3]));
        return _mm256_add_ps(_mm256_shuffle_ps(v0, v1, 0x44), _mm256_shuffle_ps(v0, v1, 0xEE));
    }

    // RG vectors of RG blocks (W / RG lanes each): block i of a[g] becomes block g of a[i].
    // Vectors holding one key group for RG rows become vectors holding one row.
    template <int RG>
    static void block_transpose(R* a) {
        static_assert(RG == 1 || RG == 2, "rows per group");
        if constexpr (RG == 2) {
            // Both results are computed before a[0] and a[1] are overwritten. With RG 1 the single
            // block is already in place.
            R r0 = _mm256_permute2f128_ps(a[0], a[1], 0x20), r1 = _mm256_permute2f128_ps(a[0], a[1], 0x31);
            a[0] = r0, a[1] = r1;
        }
    }

    static void transpose(R* r) {
        R t[8], u[8];
        #pragma GCC unroll 16
        // Interleaves neighbouring rows within each 128-bit half; the next loop joins the pairs
        // into runs of four rows.
        for (int i = 0; i < 4; ++i) {
            t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
            t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
        }
        #pragma GCC unroll 16
        for (int g = 0; g < 2; ++g) {
            u[4 * g + 0] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
            u[4 * g + 1] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
            u[4 * g + 2] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
            u[4 * g + 3] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
        }
        #pragma GCC unroll 16
        // u[k] holds columns k and k + 4 of rows 0-3, and u[4 + k] the same columns of rows 4-7.
        // Joining equal halves completes both columns.
        for (int k = 0; k < 4; ++k) {
            r[k] = _mm256_permute2f128_ps(u[k], u[4 + k], 0x20);
            r[4 + k] = _mm256_permute2f128_ps(u[k], u[4 + k], 0x31);
        }
    }

    static constexpr bool kHasBf16Dot = false;  // stubs, never called
    using B = R;
    static B load_bits(const void*) { return zero(); }
    static B load_bits(const void*, int) { return zero(); }
    static R dpbf16(R acc, B, B) { return acc; }

    // Writes x as n ln2 + r with |r| up to about 0.35 and returns 2^n times a polynomial for e^r.
    // For x = 1, n is 1, r is 0.3069, and 2 x 1.3591 gives 2.7183.
    static R exp(R x) {
        const R log2e = _mm256_set1_ps(1.44269504088896341f);
        const R ln2_hi = _mm256_set1_ps(0.693359375f);
        const R ln2_lo = _mm256_set1_ps(-2.12194440e-4f);
        // Keeps n within the range the exponent arithmetic below can represent. A NaN becomes 88.7
        // here and is put back at the end.
        R xc = _mm256_max_ps(_mm256_min_ps(x, _mm256_set1_ps(88.7f)), _mm256_set1_ps(-87.3f));
        R n = _mm256_round_ps(_mm256_mul_ps(xc, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        // ln2 is subtracted in two parts: the high part has few significant bits, so n * ln2_hi is
        // exact and r keeps its low bits.
        R r = _mm256_fnmadd_ps(n, ln2_hi, xc);
        r = _mm256_fnmadd_ps(n, ln2_lo, r);
        R p = _mm256_set1_ps(1.9875691500e-4f);
        p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
        p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
        p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
        p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
        p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
        R r2 = _mm256_mul_ps(r, r);
        p = _mm256_fmadd_ps(p, r2, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
        // 2^n, n in [-126, 128]: split as two factors so n = 128 does not overflow the exponent.
        __m256i ni = _mm256_cvtps_epi32(n);
        // The shift rounds down, so odd and negative n still split exactly: -3 gives -2 and -1,
        // and 128 gives 64 and 64.
        __m256i h = _mm256_srai_epi32(ni, 1);
        __m256 f1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(h, _mm256_set1_epi32(127)), 23));
        __m256 f2 = _mm256_castsi256_ps(
            _mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(ni, h), _mm256_set1_epi32(127)), 23));
        R y = _mm256_mul_ps(_mm256_mul_ps(p, f1), f2);
        // The cutoffs test the unclamped x: below -87.3, near the smallest normal float, the
        // result is 0, and above 88.7 it is infinity. A key hidden with -FLT_MAX thus gets weight
        // 0 beside an ordinary row maximum.
        y = _mm256_blendv_ps(y, _mm256_setzero_ps(), _mm256_cmp_ps(x, _mm256_set1_ps(-87.3f), _CMP_LT_OQ));
        y = _mm256_blendv_ps(y, _mm256_set1_ps(__builtin_inff()), _mm256_cmp_ps(x, _mm256_set1_ps(88.7f), _CMP_GT_OQ));
        return _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
    }
};

}  // namespace mx::kernels::fast::simd256
