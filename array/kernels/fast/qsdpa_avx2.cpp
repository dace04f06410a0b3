// The quantized attention task for the avx2 instruction set.
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,bmi,bmi2,lzcnt,popcnt")

#include "kernels/fast/quantized_sdpa.h"
#include "kernels/fast/simd_avx2.h"

namespace mx::kernels::fast::detail {
namespace {

// 8 codes as floats, spread and shifted as in the avx512 decoder.
struct Dec256 {
    template <int BITS>
    static __m256 codes(const uint8_t* bytes, int64_t k) {
        if constexpr (BITS == 8) {
            return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + k))));
        } else if constexpr (BITS == 4) {
            uint32_t w;
            std::memcpy(&w, bytes + k / 2, 4);
            const __m128i spread = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(w)),
                                                    _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0));
            const __m256i v = _mm256_srlv_epi32(_mm256_cvtepu8_epi32(spread), _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4));
            return _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(15)));
        } else if constexpr (BITS == 2) {
            uint16_t w;
            std::memcpy(&w, bytes + k / 4, 2);
            const __m128i spread = _mm_shuffle_epi8(_mm_cvtsi32_si128(w),
                                                    _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0));
            const __m256i v = _mm256_srlv_epi32(_mm256_cvtepu8_epi32(spread), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
            return _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(3)));
        } else {
            alignas(32) float c[8];
            for (int i = 0; i < 8; ++i) c[i] = code_at<BITS>(bytes, k + i);
            return _mm256_load_ps(c);
        }
    }
};

}  // namespace
}  // namespace mx::kernels::fast::detail

#define MX_QSDPA_V mx::kernels::fast::simd256::V
#define MX_QSDPA_DEC Dec256
#define MX_QSDPA_NS qsdpa256
#include "kernels/fast/qsdpa_body.h"

namespace mx::kernels::fast::detail {
void qsdpa_task_avx2(const QuantizedSdpaArgs& a, const QsdpaTask& t) { qsdpa256::run(a, t); }
}  // namespace mx::kernels::fast::detail

#pragma GCC pop_options
