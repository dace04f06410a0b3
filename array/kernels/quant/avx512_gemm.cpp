// Matrix-matrix products of affine weights with int8 activations (AVX-512 VNNI).
//
// Weights are unpacked panel by panel (48 output columns) into bytes laid out so that one
// 64-byte load holds four consecutive k of 16 columns; each activation row contributes a
// broadcast of its four int8 values, and vpdpbusd sums the products per column. Integer
// sums are scaled once per group.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "internal.h"
#include "mx/cpu.h"

namespace mx::kernels::quant::detail {
namespace {

constexpr int NR = 48;

inline __m512 load16s(const void* p, FType t, int64_t i) {
    switch (t) {
        case FType::F32: return _mm512_loadu_ps(static_cast<const float*>(p) + i);
        case FType::F16:
            return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const uint16_t*>(p) + i)));
        case FType::BF16: {
            __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const uint16_t*>(p) + i));
            return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
        }
    }
    return _mm512_setzero_ps();
}

// Codes of one row as bytes, in order (any affine width).
void unpack_row(const uint8_t* row, int bits, int64_t K, uint8_t* dst) {
    if (bits == 8) {
        memcpy(dst, row, static_cast<size_t>(K));
        return;
    }
    int64_t k = 0;
    if (bits == 4) {
        for (; k + 64 <= K; k += 64) {
            __m512i v = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k / 2)));
            __m512i lo = _mm512_and_si512(v, _mm512_set1_epi16(0x000F));
            __m512i hi = _mm512_slli_epi16(_mm512_and_si512(v, _mm512_set1_epi16(0x00F0)), 4);
            _mm512_storeu_si512(dst + k, _mm512_or_si512(lo, hi));
        }
    } else if (has_vbmi()) {
        alignas(64) uint8_t p[64], s[64];
        for (int q = 0; q < 8; ++q)
            for (int j = 0; j < 8; ++j) {
                p[q * 8 + j] = static_cast<uint8_t>(q * bits + j);
                s[q * 8 + j] = static_cast<uint8_t>(j * bits);
            }
        const __m512i perm = _mm512_load_si512(p), shifts = _mm512_load_si512(s);
        const __m512i mask = _mm512_set1_epi8(static_cast<char>((1 << bits) - 1));
        const __mmask64 lm = (1ull << (8 * bits)) - 1;
        for (; k + 64 <= K; k += 64) {
            __m512i raw = _mm512_maskz_loadu_epi8(lm, row + k * bits / 8);
            __m512i g = _mm512_permutexvar_epi8(perm, raw);
            _mm512_storeu_si512(dst + k, _mm512_and_si512(_mm512_multishift_epi64_epi8(shifts, g), mask));
        }
    }
    const uint32_t mask = (1u << bits) - 1;
    for (; k < K; ++k) {
        int64_t bit = k * bits;
        uint32_t v = row[bit >> 3];
        if (((bit & 7) + bits) > 8) v |= static_cast<uint32_t>(row[(bit >> 3) + 1]) << 8;
        dst[k] = static_cast<uint8_t>((v >> (bit & 7)) & mask);
    }
}

struct Panel {
    uint8_t* w;     // [K/4][NR][4]
    float *s, *b;   // [G][NR]
    uint8_t* row;
};

// Transposes 16 rows of 16 dwords (r[i] = row i) into columns (r[c] = dword c of each row).
inline void transpose16(__m512i r[16]) {
    __m512i t[16], u[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
        u[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    // u[4g + k]: in 128-bit lane L, dword 4L + k of rows 4g .. 4g + 3
    for (int k = 0; k < 4; ++k) {
        const __m512i vlo = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x44), vhi = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xEE);
        const __m512i wlo = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0x44), whi = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0xEE);
        r[k] = _mm512_shuffle_i32x4(vlo, wlo, 0x88);
        r[4 + k] = _mm512_shuffle_i32x4(vlo, wlo, 0xDD);
        r[8 + k] = _mm512_shuffle_i32x4(vhi, whi, 0x88);
        r[12 + k] = _mm512_shuffle_i32x4(vhi, whi, 0xDD);
    }
}

void pack_panel(const QMatrix& wm, int64_t n0, int cols, Panel& p) {
    const int64_t K = wm.K;
    const int G = static_cast<int>(K / wm.fmt.group);
    const int64_t words = packed_words(wm.fmt, K);
    const int ss = ftype_size(wm.stype);
    const int64_t ld = (K + 63) / 64 * 64;  // bytes per unpacked row
    p.w = tls_u8(1, K * NR);
    p.row = tls_u8(2, 16 * ld);
    p.s = tls_f32(1, 2 * G * NR);
    p.b = p.s + G * NR;
    auto* wq = reinterpret_cast<uint32_t*>(p.w);
    const int64_t quads = K / 4;
    // [K/4][NR][4]: quad q of every row side by side, for 16 rows at a time
    for (int j0 = 0; j0 < NR; j0 += 16) {
        for (int i = 0; i < 16; ++i) {
            const int j = j0 + i;
            if (j < cols) {
                const int64_t n = n0 + j;
                unpack_row(reinterpret_cast<const uint8_t*>(wm.w + n * words), wm.fmt.bits, K, p.row + i * ld);
                const auto* sp = static_cast<const uint8_t*>(wm.scales) + n * G * ss;
                const auto* bp = static_cast<const uint8_t*>(wm.biases) + n * G * ss;
                for (int g = 0; g < G; ++g) {
                    p.s[g * NR + j] = load_float(sp, wm.stype, g);
                    p.b[g * NR + j] = load_float(bp, wm.stype, g);
                }
            } else {
                memset(p.row + i * ld, 0, static_cast<size_t>(K));
                for (int g = 0; g < G; ++g) p.s[g * NR + j] = p.b[g * NR + j] = 0.0f;
            }
        }
        int64_t q = 0;
        for (; q + 16 <= quads; q += 16) {
            __m512i r[16];
            for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(p.row + i * ld + q * 4);
            transpose16(r);
            for (int c = 0; c < 16; ++c) _mm512_storeu_si512(wq + (q + c) * NR + j0, r[c]);
        }
        for (; q < quads; ++q)
            for (int i = 0; i < 16; ++i) memcpy(wq + q * NR + j0 + i, p.row + i * ld + q * 4, 4);
    }
}

// acc += w . x per 4-byte lane, in place (the intrinsic makes GCC copy every accumulator
// twice per step).
inline void dp(__m512i& acc, __m512i w, __m512i x) { asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(w), "v"(x)); }

// Four activation rows times one panel over the whole of K. The float sums stay in memory
// between groups, so the twelve integer sums keep their registers through the inner loop.
void micro_4x48(const XQ8& x, int64_t m0, const Panel& p, int gs, int G, float* out, int64_t ldo, int cols) {
    const int64_t K = x.K;
    const int8_t* xr[4];
    for (int m = 0; m < 4; ++m) xr[m] = x.q + (m0 + m) * K;
    alignas(64) float f[4][NR] = {};
    const uint8_t* wp = p.w;
    const int qpg = gs / 4;
    for (int g = 0; g < G; ++g) {
        __m512i a00 = _mm512_setzero_si512(), a01 = a00, a02 = a00, a10 = a00, a11 = a00, a12 = a00;
        __m512i a20 = a00, a21 = a00, a22 = a00, a30 = a00, a31 = a00, a32 = a00;
        const int64_t q0 = static_cast<int64_t>(g) * qpg;
        const int8_t* x0 = xr[0] + q0 * 4;
        const int8_t* x1 = xr[1] + q0 * 4;
        const int8_t* x2 = xr[2] + q0 * 4;
        const int8_t* x3 = xr[3] + q0 * 4;
        const uint8_t* wq = wp + q0 * NR * 4;
        for (int q = 0; q < qpg; ++q, wq += NR * 4) {
            const __m512i w0 = _mm512_loadu_si512(wq), w1 = _mm512_loadu_si512(wq + 64), w2 = _mm512_loadu_si512(wq + 128);
            int32_t v;
            memcpy(&v, x0 + q * 4, 4);
            __m512i xb = _mm512_set1_epi32(v);
            dp(a00, w0, xb);
            dp(a01, w1, xb);
            dp(a02, w2, xb);
            memcpy(&v, x1 + q * 4, 4);
            xb = _mm512_set1_epi32(v);
            dp(a10, w0, xb);
            dp(a11, w1, xb);
            dp(a12, w2, xb);
            memcpy(&v, x2 + q * 4, 4);
            xb = _mm512_set1_epi32(v);
            dp(a20, w0, xb);
            dp(a21, w1, xb);
            dp(a22, w2, xb);
            memcpy(&v, x3 + q * 4, 4);
            xb = _mm512_set1_epi32(v);
            dp(a30, w0, xb);
            dp(a31, w1, xb);
            dp(a32, w2, xb);
        }
        const __m512i a[4][3] = {{a00, a01, a02}, {a10, a11, a12}, {a20, a21, a22}, {a30, a31, a32}};
        const float* sg = p.s + g * NR;
        const float* bg = p.b + g * NR;
        for (int j = 0; j < 3; ++j) {
            __m512 s = _mm512_loadu_ps(sg + 16 * j), b = _mm512_loadu_ps(bg + 16 * j);
            for (int m = 0; m < 4; ++m) {
                __m512 sc = _mm512_mul_ps(s, _mm512_set1_ps(x.sx[(m0 + m) * G + g]));
                __m512 fm = _mm512_load_ps(f[m] + 16 * j);
                fm = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a[m][j]), sc, fm);
                fm = _mm512_fmadd_ps(b, _mm512_set1_ps(x.xsum[(m0 + m) * G + g]), fm);
                _mm512_store_ps(f[m] + 16 * j, fm);
            }
        }
    }
    for (int m = 0; m < 4; ++m) {
        if (m0 + m >= x.rows) break;
        for (int j = 0; j < 3; ++j) {
            int r = cols - 16 * j;
            if (r <= 0) break;
            __mmask16 mk = r >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << r) - 1);
            _mm512_mask_storeu_ps(out + (m0 + m) * ldo + 16 * j, mk, _mm512_load_ps(f[m] + 16 * j));
        }
    }
}

// ---- bf16 times bf16 with vdpbf16ps (AVX512_BF16): products of pairs summed in float

inline void dpbf(__m512& acc, __m512i w, __m512i x) { asm("vdpbf16ps %2, %1, %0" : "+v"(acc) : "v"(w), "v"(x)); }

// Rows n0 .. n0 + cols of b ([N][ldb] bf16) as [K2][NR][2]: pair p of every row side by
// side (K2 = K rounded up to even pairs, zeros past K and past cols).
void pack_bf16(const uint16_t* b, int64_t ldb, int64_t K, int64_t n0, int cols, uint32_t* wq) {
    const int64_t K2 = (K + 1) / 2;
    const int64_t ld = (K2 * 4 + 63) / 64 * 64;  // bytes per staged row
    uint8_t* rows = tls_u8(2, 16 * ld);
    for (int j0 = 0; j0 < NR; j0 += 16) {
        for (int i = 0; i < 16; ++i) {
            uint8_t* r = rows + i * ld;
            std::memset(r, 0, static_cast<size_t>(ld));
            if (j0 + i < cols) std::memcpy(r, b + (n0 + j0 + i) * ldb, static_cast<size_t>(K) * 2);
        }
        int64_t q = 0;
        for (; q + 16 <= K2; q += 16) {
            __m512i r[16];
            for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(rows + i * ld + q * 4);
            transpose16(r);
            for (int c = 0; c < 16; ++c) _mm512_storeu_si512(wq + (q + c) * NR + j0, r[c]);
        }
        for (; q < K2; ++q)
            for (int i = 0; i < 16; ++i) std::memcpy(wq + q * NR + j0 + i, rows + i * ld + q * 4, 4);
    }
}

// Four rows of x (bf16 pairs, K2 dwords a row) times one packed panel.
void micro_bf16(const uint32_t* x, int64_t K2, const uint32_t* wq, float* out, int64_t ldo, int rows, int cols) {
    __m512 a00 = _mm512_setzero_ps(), a01 = a00, a02 = a00, a10 = a00, a11 = a00, a12 = a00;
    __m512 a20 = a00, a21 = a00, a22 = a00, a30 = a00, a31 = a00, a32 = a00;
    const uint32_t* x0 = x;
    const uint32_t* x1 = x + K2;
    const uint32_t* x2 = x + 2 * K2;
    const uint32_t* x3 = x + 3 * K2;
    for (int64_t q = 0; q < K2; ++q, wq += NR) {
        const __m512i w0 = _mm512_loadu_si512(wq), w1 = _mm512_loadu_si512(wq + 16), w2 = _mm512_loadu_si512(wq + 32);
        __m512i xb = _mm512_set1_epi32(static_cast<int>(x0[q]));
        dpbf(a00, w0, xb);
        dpbf(a01, w1, xb);
        dpbf(a02, w2, xb);
        xb = _mm512_set1_epi32(static_cast<int>(x1[q]));
        dpbf(a10, w0, xb);
        dpbf(a11, w1, xb);
        dpbf(a12, w2, xb);
        xb = _mm512_set1_epi32(static_cast<int>(x2[q]));
        dpbf(a20, w0, xb);
        dpbf(a21, w1, xb);
        dpbf(a22, w2, xb);
        xb = _mm512_set1_epi32(static_cast<int>(x3[q]));
        dpbf(a30, w0, xb);
        dpbf(a31, w1, xb);
        dpbf(a32, w2, xb);
    }
    const __m512 f[4][3] = {{a00, a01, a02}, {a10, a11, a12}, {a20, a21, a22}, {a30, a31, a32}};
    for (int m = 0; m < rows; ++m)
        for (int j = 0; j < 3; ++j) {
            const int r = cols - 16 * j;
            if (r <= 0) break;
            const __mmask16 mk = r >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << r) - 1);
            _mm512_mask_storeu_ps(out + m * ldo + 16 * j, mk, f[m][j]);
        }
}

}  // namespace

bool gemm_q8_avx512_takes(const QMatrix& w) { return w.fmt.mode == Mode::Affine && w.transpose; }

void gemm_q8_avx512(const XQ8& x, const QMatrix& w, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    Panel panel;
    const int G = static_cast<int>(w.K / w.fmt.group);
    for (int64_t n = n0; n < n1; n += NR) {
        int cols = static_cast<int>(n1 - n < NR ? n1 - n : NR);
        pack_panel(w, n, cols, panel);
        for (int64_t m0 = 0; m0 < x.M; m0 += 4) micro_4x48(x, m0, panel, w.fmt.group, G, out + (n - n0), ldo, cols);
    }
}

}  // namespace mx::kernels::quant::detail

namespace mx::kernels::quant::detail {

namespace {
// One row of bf16 activations times rows [n0, n1) of b ([N][ldb] bf16): each 64-byte load of
// a row meets its 32 activations in one vdpbf16ps (half the loads and a sixth of the
// arithmetic of widening both to float). RN rows at a time, each from its own part of the
// range, so the weights are read as RN sequential streams (prefetched 4 KiB ahead) and each
// activation load serves RN rows; four accumulators a row; the last K % 32 values under a
// mask. Every row sums in the same order whatever RN is, so results do not depend on the
// split.
template <int RN>
void bf16_rows(const uint16_t* x, int64_t K, const uint16_t* b, int64_t ldb, int64_t n0, int64_t n1, float* out) {
    constexpr int64_t kAhead = 2048;  // values: 4 KiB
    const int64_t K32 = K / 32 * 32;
    const __mmask32 tail = K > K32 ? static_cast<__mmask32>((1ull << (K - K32)) - 1) : 0;
    const __m512i xt = _mm512_maskz_loadu_epi16(tail, x + K32);
    const int64_t part = (n1 - n0) / RN;  // rows of each stream; the rest go one at a time
    for (int64_t i = 0; i < part; ++i) {
        const uint16_t* row[RN];
        __m512 a[RN][4];
        for (int r = 0; r < RN; ++r) {
            row[r] = b + (n0 + r * part + i) * ldb;
            a[r][0] = a[r][1] = a[r][2] = a[r][3] = _mm512_setzero_ps();
        }
        int64_t k = 0;
        for (; k + 128 <= K; k += 128) {
            const __m512i x0 = _mm512_loadu_si512(x + k), x1 = _mm512_loadu_si512(x + k + 32);
            const __m512i x2 = _mm512_loadu_si512(x + k + 64), x3 = _mm512_loadu_si512(x + k + 96);
            for (int r = 0; r < RN; ++r) {
                for (int c = 0; c < 4; ++c)
                    _mm_prefetch(reinterpret_cast<const char*>(row[r] + k + kAhead + 32 * c), _MM_HINT_T0);
                dpbf(a[r][0], _mm512_loadu_si512(row[r] + k), x0);
                dpbf(a[r][1], _mm512_loadu_si512(row[r] + k + 32), x1);
                dpbf(a[r][2], _mm512_loadu_si512(row[r] + k + 64), x2);
                dpbf(a[r][3], _mm512_loadu_si512(row[r] + k + 96), x3);
            }
        }
        for (; k < K32; k += 32) {
            const __m512i x0 = _mm512_loadu_si512(x + k);
            for (int r = 0; r < RN; ++r) {
                _mm_prefetch(reinterpret_cast<const char*>(row[r] + k + kAhead), _MM_HINT_T0);
                dpbf(a[r][0], _mm512_loadu_si512(row[r] + k), x0);
            }
        }
        for (int r = 0; r < RN; ++r) {
            if (tail) dpbf(a[r][1], _mm512_maskz_loadu_epi16(tail, row[r] + K32), xt);
            out[r * part + i] =
                _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a[r][0], a[r][1]), _mm512_add_ps(a[r][2], a[r][3])));
        }
    }
    if constexpr (RN > 1)
        if (n0 + RN * part < n1) bf16_rows<1>(x, K, b, ldb, n0 + RN * part, n1, out + RN * part);
}
}  // namespace

void bf16_row_avx512(const uint16_t* x, int64_t K, const uint16_t* b, int64_t ldb, int64_t n0, int64_t n1,
                     float* out) {
    if (two_streams(n1 - n0, K * 2))
        bf16_rows<2>(x, K, b, ldb, n0, n1, out);
    else
        bf16_rows<1>(x, K, b, ldb, n0, n1, out);
}

// out[M][N] (row stride ldo) = the activation pairs xp times the rows [n0, n1) of b[N][K]
// (bf16, row stride ldb), transposed.
void bf16_gemm_avx512(const uint32_t* xp, int64_t M, int64_t K, const uint16_t* b, int64_t ldb, int64_t n0,
                      int64_t n1, float* out, int64_t ldo) {
    const int64_t K2 = (K + 1) / 2;
    auto* wq = reinterpret_cast<uint32_t*>(tls_u8(1, K2 * NR * 4));
    for (int64_t n = n0; n < n1; n += NR) {
        const int cols = static_cast<int>(n1 - n < NR ? n1 - n : NR);
        pack_bf16(b, ldb, K, n, cols, wq);
        for (int64_t m0 = 0; m0 < M; m0 += 4)
            micro_bf16(xp + m0 * K2, K2, wq, out + m0 * ldo + (n - n0), ldo, static_cast<int>(std::min<int64_t>(4, M - m0)), cols);
    }
}

}  // namespace mx::kernels::quant::detail
