#pragma once
// Helpers of the AVX2 kernels; include only from files compiled with AVX2, FMA and F16C.
#include <immintrin.h>

#include <cstdint>

#include "quant.h"

namespace mx::kernels::quant::detail {
namespace {

// Eight scale values of type t from p[i] on, as floats.
inline __m256 load8(const void* p, FType t, int64_t i) {
    switch (t) {
        case FType::F32: return _mm256_loadu_ps(static_cast<const float*>(p) + i);
        case FType::F16:
            return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + i)));
        case FType::BF16: {
            __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + i));
            return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
        }
    }
    return _mm256_setzero_ps();
}

inline float hsum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

}  // namespace
}  // namespace mx::kernels::quant::detail
