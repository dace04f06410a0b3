// The quantized attention task for the avx512 instruction set.
#include <immintrin.h>

#pragma GCC push_options
// GCC 12 flags the undefined-vector idiom inside the intrinsic headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,f16c,bmi,bmi2,lzcnt,popcnt")

#include "kernels/fast/quantized_sdpa.h"
#include "kernels/fast/simd_avx512.h"

namespace mx::kernels::fast::detail {
namespace {

// 16 codes as floats: whole bytes widen directly; 4 and 2 bits spread each byte over
// the lanes of its codes and shift each lane's field down.
struct Dec512 {
    template <int BITS>
    static __m512 codes(const uint8_t* bytes, int64_t k) {
        if constexpr (BITS == 8) {
            return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k))));
        } else if constexpr (BITS == 4) {
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + k / 2));
            const __m128i spread = _mm_shuffle_epi8(b, _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7));
            const __m512i shift = _mm512_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4);
            const __m512i v = _mm512_srlv_epi32(_mm512_cvtepu8_epi32(spread), shift);
            return _mm512_cvtepi32_ps(_mm512_and_si512(v, _mm512_set1_epi32(15)));
        } else if constexpr (BITS == 2) {
            uint32_t w;
            std::memcpy(&w, bytes + k / 4, 4);
            const __m128i spread = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(w)),
                                                    _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3));
            const __m512i shift = _mm512_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6, 0, 2, 4, 6, 0, 2, 4, 6);
            const __m512i v = _mm512_srlv_epi32(_mm512_cvtepu8_epi32(spread), shift);
            return _mm512_cvtepi32_ps(_mm512_and_si512(v, _mm512_set1_epi32(3)));
        } else {
            alignas(64) float c[16];
            for (int i = 0; i < 16; ++i) c[i] = code_at<BITS>(bytes, k + i);
            return _mm512_load_ps(c);
        }
    }
};

}  // namespace
}  // namespace mx::kernels::fast::detail

#define MX_QSDPA_V mx::kernels::fast::simd512::V
#define MX_QSDPA_DEC Dec512
#define MX_QSDPA_NS qsdpa512
#include "kernels/fast/qsdpa_body.h"

namespace mx::kernels::fast::detail {
void qsdpa_task_avx512(const QuantizedSdpaArgs& a, const QsdpaTask& t) { qsdpa512::run(a, t); }
}  // namespace mx::kernels::fast::detail

#pragma GCC pop_options
