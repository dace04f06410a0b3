// Matrix-matrix products of affine weights with int8 activations (AVX2, or AVX-VNNI where
// present): the same panels and integer sums as the AVX-512 kernel, 16 columns at a time.
#include <immintrin.h>

#include <cstdlib>
#include <cstring>

#include "avx2_common.h"
#include "internal.h"
#include "mx/cpu.h"

namespace mx::kernels::quant::detail {
namespace {

// Codes of one row as bytes, in order (any affine width).
void unpack_row(const uint8_t* row, int bits, int64_t K, uint8_t* dst) {
    if (bits == 8) {
        std::memcpy(dst, row, static_cast<size_t>(K));
        return;
    }
    int64_t k = 0;
    if (bits == 4)
        for (; k + 32 <= K; k += 32) {
            const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k / 2)));
            const __m256i lo = _mm256_and_si256(v, _mm256_set1_epi16(0x000F));
            const __m256i hi = _mm256_slli_epi16(_mm256_and_si256(v, _mm256_set1_epi16(0x00F0)), 4);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), _mm256_or_si256(lo, hi));
        }
    const uint32_t mask = (1u << bits) - 1;
    for (; k < K; ++k) {
        const int64_t bit = k * bits;
        uint32_t v = row[bit >> 3];
        if (((bit & 7) + bits) > 8) v |= static_cast<uint32_t>(row[(bit >> 3) + 1]) << 8;
        dst[k] = static_cast<uint8_t>((v >> (bit & 7)) & mask);
    }
}

struct Panel16 {
    uint8_t* w;    // [K/4][16][4]
    float *s, *b;  // [G][16]
    uint8_t* row;
};

// Transposes 8 rows of 8 dwords (r[i] = row i) into columns (r[c] = dword c of each row).
inline void transpose8(__m256i r[8]) {
    __m256i t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    // u[4g + k]: in 128-bit lane L, dword 4L + k of rows 4g .. 4g + 3
    for (int k = 0; k < 4; ++k) {
        r[k] = _mm256_permute2x128_si256(u[k], u[4 + k], 0x20);
        r[4 + k] = _mm256_permute2x128_si256(u[k], u[4 + k], 0x31);
    }
}

// `flip` stores each code as code - 128 (for the signed products of 8-bit codes).
void pack_panel16(const QMatrix& wm, int64_t n0, int cols, bool flip, Panel16& p) {
    const int64_t K = wm.K;
    const int G = static_cast<int>(K / wm.fmt.group);
    const int64_t words = packed_words(wm.fmt, K);
    const int ss = ftype_size(wm.stype);
    const int64_t ld = (K + 31) / 32 * 32;  // bytes per unpacked row
    p.w = tls_u8(1, K * 16);
    p.row = tls_u8(2, 8 * ld);
    p.s = tls_f32(1, 2 * G * 16);
    p.b = p.s + G * 16;
    auto* wq = reinterpret_cast<uint32_t*>(p.w);
    const uint32_t x = flip ? 0x80808080u : 0u;
    const __m256i xv = _mm256_set1_epi32(static_cast<int>(x));
    const int64_t quads = K / 4;
    // [K/4][16][4]: quad q of every row side by side, for 8 rows at a time
    for (int j0 = 0; j0 < 16; j0 += 8) {
        for (int i = 0; i < 8; ++i) {
            const int j = j0 + i;
            if (j < cols) {
                const int64_t n = n0 + j;
                unpack_row(reinterpret_cast<const uint8_t*>(wm.w + n * words), wm.fmt.bits, K, p.row + i * ld);
                const auto* sp = static_cast<const uint8_t*>(wm.scales) + n * G * ss;
                const auto* bp = static_cast<const uint8_t*>(wm.biases) + n * G * ss;
                int g = 0;
                for (; g + 8 <= G; g += 8) {
                    alignas(32) float sv[8], bv[8];
                    _mm256_store_ps(sv, load8(sp, wm.stype, g));
                    _mm256_store_ps(bv, load8(bp, wm.stype, g));
                    for (int e = 0; e < 8; ++e) {
                        p.s[(g + e) * 16 + j] = sv[e];
                        p.b[(g + e) * 16 + j] = bv[e];
                    }
                }
                for (; g < G; ++g) {
                    p.s[g * 16 + j] = load_float(sp, wm.stype, g);
                    p.b[g * 16 + j] = load_float(bp, wm.stype, g);
                }
            } else {
                std::memset(p.row + i * ld, 0, static_cast<size_t>(K));  // code 0 (stored flipped like the rest)
                for (int g = 0; g < G; ++g) p.s[g * 16 + j] = p.b[g * 16 + j] = 0.0f;
            }
        }
        int64_t q = 0;
        for (; q + 8 <= quads; q += 8) {
            __m256i r[8];
            for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.row + i * ld + q * 4));
            transpose8(r);
            for (int c = 0; c < 8; ++c)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(wq + (q + c) * 16 + j0), _mm256_xor_si256(r[c], xv));
        }
        for (; q < quads; ++q)
            for (int i = 0; i < 8; ++i) {
                uint32_t v;
                std::memcpy(&v, p.row + i * ld + q * 4, 4);
                wq[q * 16 + j0 + i] = v ^ x;
            }
    }
}

namespace plain {
#define GEMM_VNNI 0
#include "gemm_4x16.inc"
#undef GEMM_VNNI
}  // namespace plain

namespace vnni {
#define GEMM_VNNI 1
#include "gemm_4x16.inc"
#undef GEMM_VNNI
}  // namespace vnni

}  // namespace

bool gemm_q8_avx2_takes(const QMatrix& w) { return w.fmt.mode == Mode::Affine && w.transpose; }

void gemm_q8_avx2(const XQ8& x, const QMatrix& w, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    if (has_avxvnni()) {
        vnni::gemm_q8(x, w, n0, n1, nullptr, out, ldo);
        return;
    }
    // 8-bit codes take the signed products, which add 128 * the sum of each group back
    const int32_t* xs = w.fmt.bits == 8 ? x.qsum : nullptr;
    plain::gemm_q8(x, w, n0, n1, xs, out, ldo);
}

}  // namespace mx::kernels::quant::detail
