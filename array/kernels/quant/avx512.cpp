// AVX-512 kernels (compiled with AVX-512 flags; called only when the CPU has them).
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "internal.h"
#include "mx/cpu.h"

namespace mx::kernels::quant::detail {
namespace {

// How far ahead of its reads a matrix-vector product prefetches its weights (at least; some
// products round up to whole rows).
constexpr int64_t kPrefetchAheadBytes = 4096;

// ---- loading float operands ----
inline __m512 load16(const void* p, FType t, int64_t i) {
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

inline __m512 load16_masked(const void* p, FType t, int64_t i, __mmask16 m) {
    switch (t) {
        case FType::F32: return _mm512_maskz_loadu_ps(m, static_cast<const float*>(p) + i);
        case FType::F16: return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, static_cast<const uint16_t*>(p) + i));
        case FType::BF16: {
            __m256i h = _mm256_maskz_loadu_epi16(m, static_cast<const uint16_t*>(p) + i);
            return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
        }
    }
    return _mm512_setzero_ps();
}

void to_float(const void* src, FType t, int64_t n, float* dst) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(dst + i, load16(src, t, i));
    if (i < n) {
        __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(dst + i, m, load16_masked(src, t, i, m));
    }
}

// 16 floats to bf16 (nearest even; NaN kept quiet) or f16 (nearest even; NaN 0x7E00).
inline __m256i from16(__m512 v, FType t) {
    const __m512i u = _mm512_castps_si512(v);
    const __m512i a = _mm512_and_si512(u, _mm512_set1_epi32(0x7FFFFFFF));
    const __mmask16 nan = _mm512_cmpgt_epu32_mask(a, _mm512_set1_epi32(0x7F800000));
    if (t == FType::BF16) {
        __m512i r = _mm512_add_epi32(u, _mm512_add_epi32(_mm512_set1_epi32(0x7FFF),
                                                         _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1))));
        r = _mm512_mask_or_epi32(r, nan, u, _mm512_set1_epi32(0x400000));
        return _mm512_cvtepi32_epi16(_mm512_srli_epi32(r, 16));
    }
    __m256i h = _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256i qn = _mm256_or_si256(_mm256_set1_epi16(0x7E00),
                                       _mm512_cvtepi32_epi16(_mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(0x8000))));
    return _mm256_mask_blend_epi16(nan, h, qn);
}

void from_float(const float* src, int64_t n, FType t, void* dst) {
    auto* d = static_cast<uint16_t*>(dst);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), from16(_mm512_loadu_ps(src + i), t));
    if (i < n) {
        __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
        _mm256_mask_storeu_epi16(d + i, m, from16(_mm512_maskz_loadu_ps(m, src + i), t));
    }
}

inline float hsum(__m512 v) { return _mm512_reduce_add_ps(v); }

void quant_row(const float* x, int64_t K, int group, bool int16, bool planes, void* q, float* sx, float* xs) {
    const float limit = int16 ? 32767.0f : 127.0f;
    const __m512 sign = _mm512_castsi512_ps(_mm512_set1_epi32(0x7FFFFFFF));
    for (int64_t g = 0; g < K / group; ++g) {
        const float* v = x + g * group;
        __m512 mx = _mm512_setzero_ps(), sm = _mm512_setzero_ps();
        for (int j = 0; j < group; j += 16) {
            __m512 a = _mm512_loadu_ps(v + j);
            mx = _mm512_max_ps(mx, _mm512_and_ps(a, sign));
            sm = _mm512_add_ps(sm, a);
        }
        float amax = _mm512_reduce_max_ps(mx);
        __m512 inv = _mm512_set1_ps(amax > 0.0f ? limit / amax : 0.0f);
        sx[g] = amax / limit;
        xs[g] = _mm512_reduce_add_ps(sm);
        for (int j = 0; j < group; j += 16) {
            __m512i r = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(v + j), inv));
            if (int16)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(static_cast<int16_t*>(q) + g * group + j), _mm512_cvtepi32_epi16(r));
            else
                _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<int8_t*>(q) + g * group + j), _mm512_cvtepi32_epi8(r));
        }
    }
    if (!planes) return;
    if (!int16) {
        // int8 for 4-bit weights: per chunk of 128 the even positions, then the odd ones (a
        // last chunk of 64: 32 and 32)
        auto* d = static_cast<int8_t*>(q);
        if (has_vbmi()) {
            alignas(64) uint8_t ev[64], od[64];
            for (int j = 0; j < 64; ++j) {
                ev[j] = static_cast<uint8_t>(2 * j);
                od[j] = static_cast<uint8_t>(2 * j + 1);
            }
            const __m512i ie = _mm512_load_si512(ev), io = _mm512_load_si512(od);
            int64_t k = 0;
            for (; k + 128 <= K; k += 128) {
                __m512i a = _mm512_loadu_si512(d + k), b = _mm512_loadu_si512(d + k + 64);
                _mm512_storeu_si512(d + k, _mm512_permutex2var_epi8(a, ie, b));
                _mm512_storeu_si512(d + k + 64, _mm512_permutex2var_epi8(a, io, b));
            }
            if (k < K) {  // 64 values: evens in the low 32 bytes, odds in the high 32
                __m512i a = _mm512_loadu_si512(d + k);
                __m512i e = _mm512_permutexvar_epi8(ie, a), o = _mm512_permutexvar_epi8(io, a);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), _mm512_castsi512_si256(e));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k + 32), _mm512_castsi512_si256(o));
            }
        } else {
            int8_t tmp[128];
            for (int64_t k = 0; k < K; k += 128) {
                const int n = K - k >= 128 ? 64 : 32;  // K is a multiple of 64 here
                for (int i = 0; i < n; ++i) {
                    tmp[i] = d[k + 2 * i];
                    tmp[n + i] = d[k + 2 * i + 1];
                }
                memcpy(d + k, tmp, static_cast<size_t>(2 * n));
            }
        }
        return;
    }
    // plane t of a chunk of 128 holds positions 4i+t; a last chunk of 64 has planes of 16
    auto* d = static_cast<int16_t*>(q);
    alignas(64) int16_t idx[4][32];
    for (int t = 0; t < 4; ++t)
        for (int j = 0; j < 32; ++j) idx[t][j] = static_cast<int16_t>((4 * j + t) & 63);
    for (int64_t k = 0; k < K; k += 128) {
        int16_t* c = d + k;
        if (K - k >= 128) {
            __m512i v0 = _mm512_loadu_si512(c), v1 = _mm512_loadu_si512(c + 32), v2 = _mm512_loadu_si512(c + 64),
                    v3 = _mm512_loadu_si512(c + 96);
            __m512i p[4];
            for (int t = 0; t < 4; ++t) {
                __m512i ix = _mm512_load_si512(idx[t]);
                __m512i a = _mm512_permutex2var_epi16(v0, ix, v1);
                __m512i b = _mm512_permutex2var_epi16(v2, ix, v3);
                p[t] = _mm512_inserti64x4(a, _mm512_castsi512_si256(b), 1);
            }
            for (int t = 0; t < 4; ++t) _mm512_storeu_si512(c + 32 * t, p[t]);
        } else {
            __m512i v0 = _mm512_loadu_si512(c), v1 = _mm512_loadu_si512(c + 32);
            __m256i p[4];
            for (int t = 0; t < 4; ++t)
                p[t] = _mm512_castsi512_si256(_mm512_permutex2var_epi16(v0, _mm512_load_si512(idx[t]), v1));
            for (int t = 0; t < 4; ++t) _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + 16 * t), p[t]);
        }
    }
}

// ---- unpacking 64 codes of a row into bytes, in order ----
struct Unpack {
    int bits;
    bool vbmi;
    __m512i perm, shifts, mask;
    explicit Unpack(int b) : bits(b), vbmi(has_vbmi()) {
        alignas(64) uint8_t p[64], s[64];
        for (int q = 0; q < 8; ++q)
            for (int j = 0; j < 8; ++j) {
                p[q * 8 + j] = static_cast<uint8_t>(q * b + j);
                s[q * 8 + j] = static_cast<uint8_t>(j * b);
            }
        perm = _mm512_load_si512(p);
        shifts = _mm512_load_si512(s);
        mask = _mm512_set1_epi8(static_cast<char>((1 << b) - 1));
    }
};

// 64 codes starting at value index k (a multiple of 32); only `count` (32 or 64) are valid.
template <int BITS>
__attribute__((always_inline)) inline __m512i unpack64(const Unpack& u, const uint8_t* row, int64_t k, int count) {
    const int bits = BITS ? BITS : u.bits;
    const uint8_t* p = row + k * bits / 8;
    const int nbytes = count * bits / 8;
    if (bits == 8) {
        return count == 64 ? _mm512_loadu_si512(p) : _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    if (bits == 4) {
        __m256i b = count == 64 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
                                : _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        __m512i v = _mm512_cvtepu8_epi16(b);
        __m512i lo = _mm512_and_si512(v, _mm512_set1_epi16(0x000F));
        __m512i hi = _mm512_slli_epi16(_mm512_and_si512(v, _mm512_set1_epi16(0x00F0)), 4);
        return _mm512_or_si512(lo, hi);
    }
    if (BITS != 0 || u.vbmi) {  // other fixed widths are taken only with VBMI
        __mmask64 m = nbytes >= 64 ? ~0ull : ((1ull << nbytes) - 1);
        __m512i raw = _mm512_maskz_loadu_epi8(m, p);
        __m512i g = _mm512_permutexvar_epi8(u.perm, raw);
        return _mm512_and_si512(_mm512_multishift_epi64_epi8(u.shifts, g), u.mask);
    }
    alignas(64) uint8_t buf[64] = {};
    const uint32_t mask = (1u << u.bits) - 1;
    for (int j = 0; j < count; ++j) {
        int64_t bit = (k + j) * u.bits - k * u.bits;
        int64_t byte = bit >> 3;
        int sh = static_cast<int>(bit & 7);
        uint32_t v = p[byte];
        if (byte + 1 < nbytes) v |= static_cast<uint32_t>(p[byte + 1]) << 8;
        buf[j] = static_cast<uint8_t>((v >> sh) & mask);
    }
    return _mm512_load_si512(buf);
}

// The combined steps of weight row n against MR activation rows (s * sx, stored at
// cs + m * G) and their bias terms (b * xsum, summed into bacc[m]).
template <int MR>
inline void row_steps(const QMatrix& w, int64_t n, int G, const float* const* sx, const float* const* xs, float* cs,
                      __m512* bacc) {
    const int ss = ftype_size(w.stype);
    const auto* sp = static_cast<const uint8_t*>(w.scales) + n * G * ss;
    const auto* bp = static_cast<const uint8_t*>(w.biases) + n * G * ss;
    for (int m = 0; m < MR; ++m) bacc[m] = _mm512_setzero_ps();
    for (int g = 0; g < G; g += 16) {
        __mmask16 mk = G - g >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (G - g)) - 1);
        __m512 s = load16_masked(sp, w.stype, g, mk);
        __m512 b = load16_masked(bp, w.stype, g, mk);
        for (int m = 0; m < MR; ++m) {
            _mm512_mask_storeu_ps(cs + m * G + g, mk, _mm512_mul_ps(s, _mm512_maskz_loadu_ps(mk, sx[m] + g)));
            bacc[m] = _mm512_fmadd_ps(b, _mm512_maskz_loadu_ps(mk, xs[m] + g), bacc[m]);
        }
    }
}

// ---- affine matrix-vector products from int16 activations ----
// Per row n and activation row m: sum over groups of (s[n,g] * sx[m,g]) * dot(q, xq) + b[n,g] * xsum[m,g].
// BITS is 4 or 8 for the dedicated unpacking, 0 for any width; BPG is 32-value blocks per group.
// With RN > 1 (one activation row) RN weight rows at a time, each from its own part of
// [n0, n1), so the weights are read as RN sequential streams and each activation load serves
// RN rows; every row sums in the same order whatever RN is.
template <int MR, int BITS, int BPG, int RN = 1>
void gemv_affine_rows(const XQ16& x, const QMatrix& w, int64_t m0, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    static_assert(RN == 1 || MR == 1, "several streams take one activation row");
    const int64_t K = w.K;
    const int G = static_cast<int>(K / w.fmt.group);
    const int64_t words = packed_words(w.fmt, K);
    const int bits = BITS ? BITS : w.fmt.bits;
    Unpack up(bits);
    float* cs = tls_f32(0, RN * MR * G + 16);
    const int16_t* xq[MR];
    const float* sx[MR];
    const float* xs[MR];
    for (int m = 0; m < MR; ++m) {
        xq[m] = x.q + (m0 + m) * K;
        sx[m] = x.sx + (m0 + m) * G;
        xs[m] = x.xsum + (m0 + m) * G;
    }
    const int64_t nunits = K / 64;
    // every cache line of the weights prefetched 4 KiB ahead (bpu: bytes per unit)
    const int64_t bpu = 8 * bits;
    const int64_t pf_mask = bpu < 64 && 64 % bpu == 0 ? 64 / bpu - 1 : 0;
    const int64_t part = (n1 - n0) / RN;  // rows of each stream; the rest go one at a time
    for (int64_t i = 0; i < part; ++i) {
        const uint8_t* row[RN];
        // combined steps and the bias terms
        __m512 bacc[RN][MR];
        for (int r = 0; r < RN; ++r) {
            const int64_t n = n0 + r * part + i;
            row[r] = reinterpret_cast<const uint8_t*>(w.w + n * words);
            row_steps<MR>(w, n, G, sx, xs, cs + r * MR * G, bacc[r]);
        }
        __m512 accf[RN][MR];
        __m512i acci[RN][MR];
        for (int r = 0; r < RN; ++r)
            for (int m = 0; m < MR; ++m) {
                accf[r][m] = _mm512_setzero_ps();
                acci[r][m] = _mm512_setzero_si512();
            }
#define QL_BLOCK(W16, BLK)                                                                                    \
    for (int m = 0; m < MR; ++m) {                                                                           \
        const __m512i xv = _mm512_loadu_si512(xq[m] + (BLK) * 32);                                           \
        for (int r = 0; r < RN; ++r) acci[r][m] = _mm512_add_epi32(acci[r][m], _mm512_madd_epi16((W16)[r], xv)); \
    }
#define QL_GROUP_END(G_)                                                                                       \
    for (int r = 0; r < RN; ++r)                                                                             \
        for (int m = 0; m < MR; ++m) {                                                                       \
            accf[r][m] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(acci[r][m]), _mm512_set1_ps(cs[(r * MR + m) * G + (G_)]), accf[r][m]); \
            acci[r][m] = _mm512_setzero_si512();                                                              \
        }
        for (int64_t u = 0; u < nunits; ++u) {
            __m512i w0[RN], w1[RN];
            for (int r = 0; r < RN; ++r) {
                if ((u & pf_mask) == 0) _mm_prefetch(reinterpret_cast<const char*>(row[r] + u * bpu + kPrefetchAheadBytes), _MM_HINT_T0);
                __m512i v = unpack64<BITS>(up, row[r], u * 64, 64);
                w0[r] = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(v));
                w1[r] = _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(v, 1));
            }
            QL_BLOCK(w0, 2 * u)
            if (BPG == 1) { QL_GROUP_END(2 * u) }
            QL_BLOCK(w1, 2 * u + 1)
            if (BPG == 1) {
                QL_GROUP_END(2 * u + 1)
            } else if (BPG == 2) {
                QL_GROUP_END(u)
            } else if (u & 1) {
                QL_GROUP_END(u >> 1)
            }
        }
        if (nunits * 64 < K) {  // a last group of 32
            __m512i wl[RN];
            for (int r = 0; r < RN; ++r)
                wl[r] = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(unpack64<BITS>(up, row[r], nunits * 64, 32)));
            QL_BLOCK(wl, 2 * nunits)
            QL_GROUP_END(G - 1)
        }
#undef QL_BLOCK
#undef QL_GROUP_END
        for (int r = 0; r < RN; ++r)
            for (int m = 0; m < MR; ++m)
                out[(m0 + m) * ldo + (r * part + i)] = hsum(_mm512_add_ps(accf[r][m], bacc[r][m]));
    }
    if constexpr (RN > 1)
        if (n0 + RN * part < n1) gemv_affine_rows<MR, BITS, BPG, 1>(x, w, m0, n0 + RN * part, n1, out + RN * part, ldo);
}

// 4-bit codes with groups of 64 or 128, 128 values (64 bytes) at a time: each 16-bit lane
// holds four codes, taken apart by shifts into four planes; activations come in the same
// plane order (see prep_q16). Lanes 0-15 of a plane lie in the first 64 values, 16-31 in
// the next 64, so a group of 64 maps to one half of the int32 sums.
template <int MR, int BPG, bool VNNI>
void gemv_q4_planes(const XQ16& x, const QMatrix& w, int64_t m0, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    constexpr int RN = 1;
    const int64_t K = w.K;
    const int G = static_cast<int>(K / w.fmt.group);
    const int64_t words = packed_words(w.fmt, K);
    const int ss = ftype_size(w.stype);
    float* cs = tls_f32(0, RN * MR * G + 16);
    const int16_t* xq[MR];
    const float* sx[MR];
    const float* xs[MR];
    for (int m = 0; m < MR; ++m) {
        xq[m] = x.q + (m0 + m) * K;
        sx[m] = x.sx + (m0 + m) * G;
        xs[m] = x.xsum + (m0 + m) * G;
    }
    const __m512i low4 = _mm512_set1_epi16(0x000F);
    const int64_t nunits = K / 128;
    auto dot = [](__m512i acc, __m512i a, __m512i b) {
        if constexpr (VNNI)
            return _mm512_dpwssd_epi32(acc, a, b);
        else
            return _mm512_add_epi32(acc, _mm512_madd_epi16(a, b));
    };
    for (int64_t n = n0; n < n1; n += RN) {
        const int rn = n1 - n >= RN ? RN : 1;
        const uint8_t* row[RN];
        __m512 bacc[RN][MR], accf[RN][MR];
        for (int r = 0; r < RN; ++r) {
            int64_t nr = r < rn ? n + r : n;
            row[r] = reinterpret_cast<const uint8_t*>(w.w + nr * words);
            for (int m = 0; m < MR; ++m) accf[r][m] = _mm512_setzero_ps();
            row_steps<MR>(w, nr, G, sx, xs, cs + r * MR * G, bacc[r]);
        }
        {
            // the steps and offsets of a row a few ahead
            const int64_t ahead = (n + 4 < w.N ? n + 4 : n) * G * ss;
            for (int64_t o = 0; o < G * ss; o += 64) {
                _mm_prefetch(reinterpret_cast<const char*>(w.scales) + ahead + o, _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(w.biases) + ahead + o, _MM_HINT_T0);
            }
        }
        for (int64_t u = 0; u < nunits; ++u) {
            _mm_prefetch(reinterpret_cast<const char*>(row[0] + u * 64 + kPrefetchAheadBytes), _MM_HINT_T0);
            __m512i p[RN][4];
            for (int r = 0; r < RN; ++r) {
                __m512i v = _mm512_loadu_si512(row[r] + u * 64);
                p[r][0] = _mm512_and_si512(v, low4);
                p[r][1] = _mm512_and_si512(_mm512_srli_epi16(v, 4), low4);
                p[r][2] = _mm512_and_si512(_mm512_srli_epi16(v, 8), low4);
                p[r][3] = _mm512_srli_epi16(v, 12);
            }
            for (int m = 0; m < MR; ++m) {
                const int16_t* xc = xq[m] + u * 128;
                __m512i x0 = _mm512_loadu_si512(xc), x1 = _mm512_loadu_si512(xc + 32), x2 = _mm512_loadu_si512(xc + 64),
                        x3 = _mm512_loadu_si512(xc + 96);
                for (int r = 0; r < RN; ++r) {
                    __m512i a = _mm512_madd_epi16(p[r][0], x0);
                    __m512i b = _mm512_madd_epi16(p[r][1], x1);
                    a = dot(a, p[r][2], x2);
                    b = dot(b, p[r][3], x3);
                    a = _mm512_add_epi32(a, b);
                    const float* c = cs + (r * MR + m) * G;
                    __m512 sv;
                    if (BPG == 2)
                        sv = _mm512_mask_broadcastss_ps(_mm512_set1_ps(c[2 * u]), 0xFF00, _mm_load_ss(c + 2 * u + 1));
                    else
                        sv = _mm512_set1_ps(c[u]);
                    accf[r][m] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a), sv, accf[r][m]);
                }
            }
        }
        if (nunits * 128 < K) {  // a last group of 64: 16 lanes, planes of 16
            for (int r = 0; r < RN; ++r) {
                __m512i v = _mm512_maskz_loadu_epi16(0xFFFF, row[r] + nunits * 64);
                __m512i pl[4] = {_mm512_and_si512(v, low4), _mm512_and_si512(_mm512_srli_epi16(v, 4), low4),
                                 _mm512_and_si512(_mm512_srli_epi16(v, 8), low4), _mm512_srli_epi16(v, 12)};
                for (int m = 0; m < MR; ++m) {
                    const int16_t* xc = xq[m] + nunits * 128;
                    __m512i a = _mm512_setzero_si512();
                    for (int t = 0; t < 4; ++t) a = dot(a, pl[t], _mm512_maskz_loadu_epi16(0xFFFF, xc + 16 * t));
                    accf[r][m] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a), _mm512_set1_ps(cs[(r * MR + m) * G + G - 1]),
                                                 accf[r][m]);
                }
            }
        }
        for (int r = 0; r < rn; ++r)
            for (int m = 0; m < MR; ++m) out[(m0 + m) * ldo + (n + r - n0)] = hsum(_mm512_add_ps(accf[r][m], bacc[r][m]));
    }
}

// ---- 4-bit matrix-vector products from 15-bit activations split into bytes (VNNI) ----
// The int16 activations are halved (15 bits) and split as x = 128 * hi + lo, hi signed and
// lo in [0, 127]; per chunk of 128 values each byte array holds the even positions, then the
// odd ones, so the low and high nibbles of 64 weight bytes meet their activations in one
// vpdpbusd each. Lanes 0-7 of the sums cover the first 64 values of a chunk, 8-15 the rest.
struct SplitX {
    const int8_t* hi;
    const int8_t* lo;
};

// Fills the split rows: NATURAL keeps the positions in order (for 8-bit codes, and with no
// byte permute, which needs VBMI), else each 128 values hold the even positions, then the odd.
template <bool NATURAL>
void fill_split(const XQ16& x, int64_t m0, int MR, int8_t* buf) {
    const int64_t K = x.K;
    alignas(64) uint8_t ev[64], od[64];
    for (int j = 0; j < 64; ++j) {
        ev[j] = static_cast<uint8_t>(2 * j);
        od[j] = static_cast<uint8_t>(2 * j + 1);
    }
    // 32 int16 values -> 32 bytes each of hi and lo, then the even/odd shuffle over 64
    const __m512i one = _mm512_set1_epi16(1), lim = _mm512_set1_epi16(16383), m7 = _mm512_set1_epi16(127);
    const __m512i ie = _mm512_load_si512(ev), io = _mm512_load_si512(od);
    for (int m = 0; m < MR; ++m) {
        const int16_t* q = x.q + (m0 + m) * K;
        int8_t* h = buf + m * K;
        int8_t* l = buf + MR * K + m * K;
        for (int64_t k = 0; k < K; k += 128) {
            __m512i hb[2], lb[2];
            for (int c = 0; c < 2; ++c) {
                __m256i hh[2], ll[2];
                for (int d = 0; d < 2; ++d) {
                    __m512i v = _mm512_loadu_si512(q + k + 64 * c + 32 * d);
                    // halved, rounding half to even (no overflow at 32767), at most 16383
                    const __m512i h = _mm512_srai_epi16(v, 1);
                    v = _mm512_min_epi16(_mm512_add_epi16(h, _mm512_and_si512(_mm512_and_si512(v, h), one)), lim);
                    hh[d] = _mm512_cvtepi16_epi8(_mm512_srai_epi16(v, 7));
                    ll[d] = _mm512_cvtepi16_epi8(_mm512_and_si512(v, m7));
                }
                hb[c] = _mm512_inserti64x4(_mm512_castsi256_si512(hh[0]), hh[1], 1);
                lb[c] = _mm512_inserti64x4(_mm512_castsi256_si512(ll[0]), ll[1], 1);
            }
            if constexpr (NATURAL) {
                _mm512_storeu_si512(h + k, hb[0]);
                _mm512_storeu_si512(h + k + 64, hb[1]);
                _mm512_storeu_si512(l + k, lb[0]);
                _mm512_storeu_si512(l + k + 64, lb[1]);
            } else {
                // bytes 0..127 of the chunk: evens (0, 2, ..., 126) then odds
                _mm512_storeu_si512(h + k, _mm512_permutex2var_epi8(hb[0], ie, hb[1]));
                _mm512_storeu_si512(h + k + 64, _mm512_permutex2var_epi8(hb[0], io, hb[1]));
                _mm512_storeu_si512(l + k, _mm512_permutex2var_epi8(lb[0], ie, lb[1]));
                _mm512_storeu_si512(l + k + 64, _mm512_permutex2var_epi8(lb[0], io, lb[1]));
            }
        }
    }
}

// Split rows of the activations, made once per preparation on each thread; `natural`
// keeps the positions in order (for 8-bit codes).
SplitX split_rows(const XQ16& x, int64_t m0, int MR, bool natural = false) {
    thread_local uint64_t made_id = 0;
    thread_local int64_t made_m0 = -1;
    thread_local int made_mr = 0;
    thread_local bool made_natural = false;
    const int64_t K = x.K;
    int8_t* buf = reinterpret_cast<int8_t*>(tls_u8(3, 2 * MR * K));
    SplitX r{buf, buf + MR * K};
    if (made_id == x.id && made_m0 == m0 && made_mr == MR && made_natural == natural) return r;
    if (natural)
        fill_split<true>(x, m0, MR, buf);
    else
        fill_split<false>(x, m0, MR, buf);
    made_id = x.id;
    made_m0 = m0;
    made_mr = MR;
    made_natural = natural;
    return r;
}

// One activation row against RN weight rows at a time, each from its own part of [n0, n1):
// the parts are read front to back as RN sequential streams (rows next to each other
// interleaved would stream slower), and each activation load serves RN rows. The weights
// are prefetched whole rows ahead, at least 4 KiB. The steps of 16 groups at a time are
// made in a register and handed to their units by a permute. Every weight row sums its
// units in the same order, so results do not depend on the split or on RN.
// GPU: groups per unit of 128 values (2 for groups of 64, 1 for 128).
template <int GPU, int RN>
void gemv_q4_split(const XQ16& x, const QMatrix& w, int64_t m0, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    constexpr int UPC = 16 / GPU;  // units per 16 groups
    const int64_t K = w.K;
    const int G = static_cast<int>(K / w.fmt.group);
    const int64_t words = packed_words(w.fmt, K);
    const int64_t row_bytes = words * 4;
    const int ss = ftype_size(w.stype);
    const SplitX sx8 = split_rows(x, m0, 1);
    const int8_t* xh = sx8.hi;
    const int8_t* xl = sx8.lo;
    const float* xs = x.xsum + m0 * G;
    float* sx2 = tls_f32(0, G);
    for (int g = 0; g < G; ++g) sx2[g] = 2.0f * x.sx[m0 * G + g];
    const __m512i low4 = _mm512_set1_epi8(0x0F);
    const int64_t nunits = K / 128;
    const int64_t ahead_rows = (kPrefetchAheadBytes + row_bytes - 1) / row_bytes;
    const int64_t ahead = ahead_rows * row_bytes;
    const int64_t part = (n1 - n0) / RN;  // rows of each stream; the rest go one at a time
    for (int64_t i = 0; i < part; ++i) {
        const uint8_t* row[RN];
        const uint8_t* sp[RN];
        const uint8_t* bp[RN];
        for (int r = 0; r < RN; ++r) {
            const int64_t n = n0 + r * part + i;
            row[r] = reinterpret_cast<const uint8_t*>(w.w + n * words);
            sp[r] = static_cast<const uint8_t*>(w.scales) + n * G * ss;
            bp[r] = static_cast<const uint8_t*>(w.biases) + n * G * ss;
            // the steps and offsets of the row as far ahead as its weights
            const int64_t next = n + ahead_rows < w.N ? n + ahead_rows : n;
            for (int64_t o = 0; o < G * ss; o += 64) {
                _mm_prefetch(reinterpret_cast<const char*>(w.scales) + next * G * ss + o, _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(w.biases) + next * G * ss + o, _MM_HINT_T0);
            }
        }
        __m512 acc[RN], bacc[RN];
        for (int r = 0; r < RN; ++r) acc[r] = bacc[r] = _mm512_setzero_ps();
        __m512 csv[RN];
        // The units of one row step: j is the unit's place among the 16 groups, a constant
        // in the unrolled full chunks (an index array would be reloaded for every unit).
        auto unit = [&](int64_t u, int j) __attribute__((always_inline)) {
            const int8_t* h = xh + u * 128;
            const int8_t* l = xl + u * 128;
            __m512i h0 = _mm512_loadu_si512(h), h1 = _mm512_loadu_si512(h + 64);
            __m512i l0 = _mm512_loadu_si512(l), l1 = _mm512_loadu_si512(l + 64);
            const __m512i ij =
                GPU == 2 ? _mm512_mask_set1_epi32(_mm512_set1_epi32(2 * j), 0xFF00, 2 * j + 1) : _mm512_set1_epi32(j);
            // kept in registers across the rows (folding them into each row's products
            // would load them once per row)
            if constexpr (RN > 1) asm("" : "+v"(h0), "+v"(h1), "+v"(l0), "+v"(l1));
#pragma GCC unroll 2
            for (int r = 0; r < RN; ++r) {
                // one load for both halves; the prefetch goes with it (left to the compiler,
                // an unrolled chunk's prefetches would all be issued at its start)
                __m512i v = _mm512_loadu_si512(row[r] + u * 64);
                asm("prefetcht0 %1" : "+v"(v) : "m"(*(row[r] + u * 64 + ahead)));
                const __m512i lo = _mm512_and_si512(v, low4);
                const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), low4);
                // 128 * (high halves) + low halves, summed in one chain
                __m512i a = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), lo, h0), hi, h1);
                a = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_slli_epi32(a, 7), lo, l0), hi, l1);
                acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a), _mm512_permutexvar_ps(ij, csv[r]), acc[r]);
            }
        };
        int64_t c = 0;
        for (; c + UPC <= nunits; c += UPC) {
            const int g = static_cast<int>(c * GPU);
            const __m512 s2 = _mm512_loadu_ps(sx2 + g), xsv = _mm512_loadu_ps(xs + g);
            for (int r = 0; r < RN; ++r) {
                csv[r] = _mm512_mul_ps(load16(sp[r], w.stype, g), s2);
                bacc[r] = _mm512_fmadd_ps(load16(bp[r], w.stype, g), xsv, bacc[r]);
            }
#pragma GCC unroll 16
            for (int j = 0; j < UPC; ++j) unit(c + j, j);
        }
        if (c < nunits) {
            const int g = static_cast<int>(c * GPU);
            const int left = static_cast<int>(nunits - c);
            const auto mk = static_cast<__mmask16>((1u << (GPU * left)) - 1);
            const __m512 s2 = _mm512_maskz_loadu_ps(mk, sx2 + g), xsv = _mm512_maskz_loadu_ps(mk, xs + g);
            for (int r = 0; r < RN; ++r) {
                csv[r] = _mm512_mul_ps(load16_masked(sp[r], w.stype, g, mk), s2);
                bacc[r] = _mm512_fmadd_ps(load16_masked(bp[r], w.stype, g, mk), xsv, bacc[r]);
            }
            for (int j = 0; j < left; ++j) unit(c + j, j);
        }
        for (int r = 0; r < RN; ++r) out[m0 * ldo + (r * part + i)] = hsum(_mm512_add_ps(acc[r], bacc[r]));
    }
    if constexpr (RN > 1)
        if (n0 + RN * part < n1) gemv_q4_split<GPU, 1>(x, w, m0, n0 + RN * part, n1, out + RN * part, ldo);
}

// MR activation rows against the weight rows of [n0, n1), each (activation row, weight row)
// sum made exactly as gemv_q4_split makes it for that activation row alone (the same units in
// the same order, the same steps and offset sums), while each weight load serves all MR rows
// and each activation load RN weight rows: the rows of independent single-row products (the
// decode steps of several generations) read the weights once. Like gemv_q4_split, the RN
// weight rows come from RN parts of the range, each streamed front to back; the offset sums
// (biases times activation sums, which do not depend on the codes) are made apart.
template <int GPU, int MR, int RN>
void gemv_q4_split_rows(const XQ16& x, const QMatrix& w, int64_t m0, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    constexpr int UPC = 16 / GPU;
    const int64_t K = w.K;
    const int G = static_cast<int>(K / w.fmt.group);
    const int64_t words = packed_words(w.fmt, K);
    const int64_t row_bytes = words * 4;
    const int ss = ftype_size(w.stype);
    // all the rows split at once: blocks of MR rows over the same weights take their part
    const SplitX sx8 = split_rows(x, 0, static_cast<int>(x.M));
    const int8_t* xh[MR];
    const int8_t* xl[MR];
    const float* xs[MR];
    float* sx2 = tls_f32(0, MR * G);
    for (int m = 0; m < MR; ++m) {
        xh[m] = sx8.hi + (m0 + m) * K;
        xl[m] = sx8.lo + (m0 + m) * K;
        xs[m] = x.xsum + (m0 + m) * G;
        for (int g = 0; g < G; ++g) sx2[m * G + g] = 2.0f * x.sx[(m0 + m) * G + g];
    }
    const __m512i low4 = _mm512_set1_epi8(0x0F);
    const int64_t nunits = K / 128;
    const int64_t full = nunits / UPC * UPC;
    const int left = static_cast<int>(nunits - full);
    const auto mk = static_cast<__mmask16>((1u << (GPU * left)) - 1);
    const int64_t ahead_rows = (kPrefetchAheadBytes + row_bytes - 1) / row_bytes;
    const int64_t ahead = ahead_rows * row_bytes;
    const int64_t part = (n1 - n0) / RN;
    for (int64_t i = 0; i < part; ++i) {
        const uint8_t* row[RN];
        const uint8_t* sp[RN];
        for (int r = 0; r < RN; ++r) {
            const int64_t n = n0 + r * part + i;
            row[r] = reinterpret_cast<const uint8_t*>(w.w + n * words);
            sp[r] = static_cast<const uint8_t*>(w.scales) + n * G * ss;
            const int64_t next = n + ahead_rows < w.N ? n + ahead_rows : n;
            for (int64_t o = 0; o < G * ss; o += 64) {
                _mm_prefetch(reinterpret_cast<const char*>(w.scales) + next * G * ss + o, _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(w.biases) + next * G * ss + o, _MM_HINT_T0);
            }
        }
        __m512 acc[RN][MR], csv[RN][MR];
        for (int r = 0; r < RN; ++r)
            for (int m = 0; m < MR; ++m) acc[r][m] = _mm512_setzero_ps();
        auto unit = [&](int64_t u, int j) __attribute__((always_inline)) {
            __m512i lo[RN], hi[RN];
            for (int r = 0; r < RN; ++r) {
                __m512i v = _mm512_loadu_si512(row[r] + u * 64);
                asm("prefetcht0 %1" : "+v"(v) : "m"(*(row[r] + u * 64 + ahead)));
                lo[r] = _mm512_and_si512(v, low4);
                hi[r] = _mm512_and_si512(_mm512_srli_epi16(v, 4), low4);
            }
            const __m512i ij =
                GPU == 2 ? _mm512_mask_set1_epi32(_mm512_set1_epi32(2 * j), 0xFF00, 2 * j + 1) : _mm512_set1_epi32(j);
#pragma GCC unroll 8
            for (int m = 0; m < MR; ++m) {
                const int8_t* h = xh[m] + u * 128;
                const int8_t* l = xl[m] + u * 128;
                __m512i h0 = _mm512_loadu_si512(h), h1 = _mm512_loadu_si512(h + 64);
                __m512i l0 = _mm512_loadu_si512(l), l1 = _mm512_loadu_si512(l + 64);
                if constexpr (RN > 1) asm("" : "+v"(h0), "+v"(h1), "+v"(l0), "+v"(l1));
#pragma GCC unroll 2
                for (int r = 0; r < RN; ++r) {
                    __m512i a = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), lo[r], h0), hi[r], h1);
                    a = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_slli_epi32(a, 7), lo[r], l0), hi[r], l1);
                    acc[r][m] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a), _mm512_permutexvar_ps(ij, csv[r][m]), acc[r][m]);
                }
            }
        };
        int64_t c = 0;
        for (; c < full; c += UPC) {
            const int g = static_cast<int>(c * GPU);
            for (int r = 0; r < RN; ++r) {
                const __m512 sc = load16(sp[r], w.stype, g);
                for (int m = 0; m < MR; ++m) csv[r][m] = _mm512_mul_ps(sc, _mm512_loadu_ps(sx2 + m * G + g));
            }
#pragma GCC unroll 16
            for (int j = 0; j < UPC; ++j) unit(c + j, j);
        }
        if (left > 0) {
            const int g = static_cast<int>(c * GPU);
            for (int r = 0; r < RN; ++r) {
                const __m512 sc = load16_masked(sp[r], w.stype, g, mk);
                for (int m = 0; m < MR; ++m) csv[r][m] = _mm512_mul_ps(sc, _mm512_maskz_loadu_ps(mk, sx2 + m * G + g));
            }
            for (int j = 0; j < left; ++j) unit(c + j, j);
        }
        // the offset sums, chunk by chunk as gemv_q4_split adds them, each chunk of biases
        // loaded once for all the rows
        for (int r = 0; r < RN; ++r) {
            const int64_t n = n0 + r * part + i;
            const uint8_t* bp = static_cast<const uint8_t*>(w.biases) + n * G * ss;
            __m512 bacc[MR];
            for (int m = 0; m < MR; ++m) bacc[m] = _mm512_setzero_ps();
            int64_t cc = 0;
            for (; cc < full; cc += UPC) {
                const int g = static_cast<int>(cc * GPU);
                const __m512 b = load16(bp, w.stype, g);
                for (int m = 0; m < MR; ++m) bacc[m] = _mm512_fmadd_ps(b, _mm512_loadu_ps(xs[m] + g), bacc[m]);
            }
            if (left > 0) {
                const int g = static_cast<int>(cc * GPU);
                const __m512 b = load16_masked(bp, w.stype, g, mk);
                for (int m = 0; m < MR; ++m) bacc[m] = _mm512_fmadd_ps(b, _mm512_maskz_loadu_ps(mk, xs[m] + g), bacc[m]);
            }
            for (int m = 0; m < MR; ++m) out[(m0 + m) * ldo + (r * part + i)] = hsum(_mm512_add_ps(acc[r][m], bacc[m]));
        }
    }
    if constexpr (RN > 1)
        if (n0 + RN * part < n1) gemv_q4_split_rows<GPU, MR, 1>(x, w, m0, n0 + RN * part, n1, out + RN * part, ldo);
}

// Codes of BITS (8, or 2, 3, 5, 6 unpacked to bytes with VBMI) in groups of 64 or 128, K a
// multiple of 128, against one activation row split as for gemv_q4_split but in natural
// order: per 64 codes one vpdpbusd against the high bytes and one against the low, 128 *
// high + low summed in one chain per group; each group's integer sums take its combined
// step. RN streams as in gemv_q4_split. UPG: units of 64 values per group.
template <int BITS, int UPG, int RN>
void gemv_bytes_split(const XQ16& x, const QMatrix& w, int64_t m0, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    const Unpack up(BITS);
    constexpr int64_t kUnitBytes = 8 * BITS;  // 64 codes
    const int64_t K = w.K;
    const int G = static_cast<int>(K / w.fmt.group);
    const int64_t words = packed_words(w.fmt, K);
    const int64_t row_bytes = words * 4;
    const int ss = ftype_size(w.stype);
    const SplitX sx8 = split_rows(x, m0, 1, true);
    float* sx2 = tls_f32(0, G + RN * G + 16);
    float* cs = sx2 + G;
    for (int g = 0; g < G; ++g) sx2[g] = 2.0f * x.sx[m0 * G + g];
    const float* sxp[1] = {sx2};
    const float* xsp[1] = {x.xsum + m0 * G};
    const int64_t ahead_rows = (kPrefetchAheadBytes + row_bytes - 1) / row_bytes;
    const int64_t ahead = ahead_rows * row_bytes;
    const int64_t part = (n1 - n0) / RN;
    for (int64_t i = 0; i < part; ++i) {
        const uint8_t* row[RN];
        __m512 acc[RN], bacc[RN][1];
        for (int r = 0; r < RN; ++r) {
            const int64_t n = n0 + r * part + i;
            row[r] = reinterpret_cast<const uint8_t*>(w.w + n * words);
            row_steps<1>(w, n, G, sxp, xsp, cs + r * G, bacc[r]);
            acc[r] = _mm512_setzero_ps();
            const int64_t next = n + ahead_rows < w.N ? n + ahead_rows : n;
            for (int64_t o = 0; o < G * ss; o += 64) {
                _mm_prefetch(reinterpret_cast<const char*>(w.scales) + next * G * ss + o, _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(w.biases) + next * G * ss + o, _MM_HINT_T0);
            }
        }
        for (int g = 0; g < G; ++g) {
            const int64_t k = int64_t(g) * 64 * UPG;
            __m512i hv[UPG], lv[UPG];
            for (int t = 0; t < UPG; ++t) {
                hv[t] = _mm512_loadu_si512(sx8.hi + k + 64 * t);
                lv[t] = _mm512_loadu_si512(sx8.lo + k + 64 * t);
                if constexpr (RN > 1) asm("" : "+v"(hv[t]), "+v"(lv[t]));  // kept in registers across the rows
            }
#pragma GCC unroll 2
            for (int r = 0; r < RN; ++r) {
                __m512i v[UPG];
                __m512i a = _mm512_setzero_si512();
                for (int t = 0; t < UPG; ++t) {
                    const int64_t unit = k / 64 + t;
                    // both ends of the unit: narrower units may straddle two cache lines
                    const char* pf = reinterpret_cast<const char*>(row[r] + unit * kUnitBytes + ahead);
                    _mm_prefetch(pf, _MM_HINT_T0);
                    if constexpr (BITS == 8) {
                        v[t] = _mm512_loadu_si512(row[r] + k + 64 * t);
                        asm("" : "+v"(v[t]));  // one load for both halves
                    } else {
                        _mm_prefetch(pf + kUnitBytes - 1, _MM_HINT_T0);
                        v[t] = unpack64<BITS>(up, row[r], k + 64 * t, 64);
                    }
                    a = _mm512_dpbusd_epi32(a, v[t], hv[t]);
                }
                a = _mm512_slli_epi32(a, 7);
                for (int t = 0; t < UPG; ++t) a = _mm512_dpbusd_epi32(a, v[t], lv[t]);
                acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a), _mm512_set1_ps(cs[r * G + g]), acc[r]);
            }
        }
        for (int r = 0; r < RN; ++r) out[m0 * ldo + (r * part + i)] = hsum(_mm512_add_ps(acc[r], bacc[r][0]));
    }
    if constexpr (RN > 1)
        if (n0 + RN * part < n1) gemv_bytes_split<BITS, UPG, 1>(x, w, m0, n0 + RN * part, n1, out + RN * part, ldo);
}

// ---- affine matrix-vector products from int8 activations (VNNI) ----
// Per 64 bytes of a row: unsigned codes as bytes (4-bit: low nibbles = even positions, high =
// odd, against activations in that order), vpdpbusd sums four products per 32-bit lane, and
// each lane's group step scales the integer sums. BITS 4 or 8 unpack directly, 0 any width.
// GPU: groups per unit (a unit is 128 values for 4 bits, else 64); 0 when a group spans two.
template <int MR, int BITS, int GPU>
void gemv8_rows(const XQ8& x, const QMatrix& w, int64_t m0, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    // one weight row at a time, each thread one sequential stream prefetched whole rows ahead
    // (at least 4 KiB): interleaving rows to share the activation loads streamed slower
    constexpr int RN = 1;
    const int64_t K = w.K;
    const int G = static_cast<int>(K / w.fmt.group);
    const int64_t words = packed_words(w.fmt, K);
    const int64_t row_bytes = words * 4;
    const int ss = ftype_size(w.stype);
    const int bits = BITS ? BITS : w.fmt.bits;
    constexpr int U = BITS == 4 ? 128 : 64;  // values per unit
    Unpack up(bits);
    const int CS = G + 16;  // floats per (row, activation row) of combined steps
    float* cs = tls_f32(0, RN * MR * CS);
    const int8_t* xq[MR];
    const float* sx[MR];
    const float* xs[MR];
    for (int m = 0; m < MR; ++m) {
        xq[m] = x.q + (m0 + m) * K;
        sx[m] = x.sx + (m0 + m) * G;
        xs[m] = x.xsum + (m0 + m) * G;
    }
    for (int i = 0; i < RN * MR; ++i)
        for (int j = 0; j < 16; ++j) cs[i * CS + G + j] = 0.0f;
    alignas(64) int32_t lane_group[16];
    for (int j = 0; j < 16; ++j) lane_group[j] = GPU ? j / (16 / GPU) : 0;
    const __m512i lg = _mm512_load_si512(lane_group);
    const __m512i low4 = _mm512_set1_epi8(0x0F);
    const int64_t nunits = K / U;
    const bool tail = nunits * U < K;  // a last half unit
    auto scale = [&](const float* c, int64_t u) {
        if (GPU == 0) return _mm512_set1_ps(c[u >> 1]);
        if (GPU == 1) return _mm512_set1_ps(c[u]);
        if (GPU == 2) return _mm512_mask_broadcastss_ps(_mm512_set1_ps(c[2 * u]), 0xFF00, _mm_load_ss(c + 2 * u + 1));
        return _mm512_permutexvar_ps(lg, _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << GPU) - 1), c + u * GPU));
    };
    const int64_t ahead_rows = (kPrefetchAheadBytes + row_bytes - 1) / row_bytes;
    auto block = [&](int64_t n, auto rn_c) {
        constexpr int R = decltype(rn_c)::value;
        const uint8_t* row[R];
        float bsum[R][MR];
        __m512 acc[R][MR];
        for (int r = 0; r < R; ++r) {
            row[r] = reinterpret_cast<const uint8_t*>(w.w + (n + r) * words);
            const auto* sp = static_cast<const uint8_t*>(w.scales) + (n + r) * G * ss;
            const auto* bp = static_cast<const uint8_t*>(w.biases) + (n + r) * G * ss;
            __m512 bacc[MR];
            for (int m = 0; m < MR; ++m) bacc[m] = acc[r][m] = _mm512_setzero_ps();
            for (int g = 0; g < G; g += 16) {
                __mmask16 mk = G - g >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (G - g)) - 1);
                __m512 sv = load16_masked(sp, w.stype, g, mk);
                __m512 bv = load16_masked(bp, w.stype, g, mk);
                for (int m = 0; m < MR; ++m) {
                    _mm512_mask_storeu_ps(cs + (r * MR + m) * CS + g, mk, _mm512_mul_ps(sv, _mm512_maskz_loadu_ps(mk, sx[m] + g)));
                    bacc[m] = _mm512_fmadd_ps(bv, _mm512_maskz_loadu_ps(mk, xs[m] + g), bacc[m]);
                }
            }
            for (int m = 0; m < MR; ++m) bsum[r][m] = hsum(bacc[m]);
        }
        {
            const int64_t next = n + ahead_rows < w.N ? n + ahead_rows : n;
            for (int64_t o = 0; o < int64_t(R) * G * ss; o += 64) {
                _mm_prefetch(reinterpret_cast<const char*>(w.scales) + next * G * ss + o, _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(w.biases) + next * G * ss + o, _MM_HINT_T0);
            }
        }
        const int64_t ahead = ahead_rows * row_bytes;
        auto unit = [&](int64_t u, auto half_c) {
            constexpr bool half = decltype(half_c)::value;
            const __mmask64 hm = half ? 0xFFFFFFFFull : ~0ull;
            if (BITS == 4) {
                __m512i lo[R], hi[R];
                for (int r = 0; r < R; ++r) {
                    _mm_prefetch(reinterpret_cast<const char*>(row[r] + u * 64 + ahead), _MM_HINT_T0);
                    __m512i v = half ? _mm512_maskz_loadu_epi8(hm, row[r] + u * 64) : _mm512_loadu_si512(row[r] + u * 64);
                    lo[r] = _mm512_and_si512(v, low4);
                    hi[r] = _mm512_and_si512(_mm512_srli_epi16(v, 4), low4);
                }
                for (int m = 0; m < MR; ++m) {
                    const int8_t* xc = xq[m] + u * 128;
                    __m512i xe = half ? _mm512_maskz_loadu_epi8(hm, xc) : _mm512_loadu_si512(xc);
                    __m512i xo = half ? _mm512_maskz_loadu_epi8(hm, xc + 32) : _mm512_loadu_si512(xc + 64);
                    for (int r = 0; r < R; ++r) {
                        __m512i a = _mm512_dpbusd_epi32(_mm512_setzero_si512(), lo[r], xe);
                        a = _mm512_dpbusd_epi32(a, hi[r], xo);
                        acc[r][m] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a), scale(cs + (r * MR + m) * CS, u), acc[r][m]);
                    }
                }
            } else {
                __m512i v[R];
                for (int r = 0; r < R; ++r) {
                    _mm_prefetch(reinterpret_cast<const char*>(row[r] + u * 64 * bits / 8 + ahead), _MM_HINT_T0);
                    if (BITS == 8)
                        v[r] = half ? _mm512_maskz_loadu_epi8(hm, row[r] + u * 64) : _mm512_loadu_si512(row[r] + u * 64);
                    else
                        v[r] = unpack64<BITS>(up, row[r], u * 64, half ? 32 : 64);
                }
                for (int m = 0; m < MR; ++m) {
                    const int8_t* xc = xq[m] + u * 64;
                    __m512i xv = half ? _mm512_maskz_loadu_epi8(hm, xc) : _mm512_loadu_si512(xc);
                    for (int r = 0; r < R; ++r) {
                        __m512i a = _mm512_dpbusd_epi32(_mm512_setzero_si512(), v[r], xv);
                        acc[r][m] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(a), scale(cs + (r * MR + m) * CS, u), acc[r][m]);
                    }
                }
            }
        };
        for (int64_t u = 0; u < nunits; ++u) unit(u, std::integral_constant<bool, false>{});
        if (tail) unit(nunits, std::integral_constant<bool, true>{});
        for (int r = 0; r < R; ++r)
            for (int m = 0; m < MR; ++m) out[(m0 + m) * ldo + (n + r - n0)] = hsum(acc[r][m]) + bsum[r][m];
    };
    int64_t n = n0;
    for (; n < n1; n += RN) block(n, std::integral_constant<int, RN>{});
}

template <int MR, int BITS>
void gemv8_gpu(const XQ8& x, const QMatrix& w, int64_t m0, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    const int U = BITS == 4 ? 128 : 64;
    switch (U / w.fmt.group) {
        case 4: gemv8_rows<MR, BITS, 4>(x, w, m0, n0, n1, out, ldo); break;
        case 2: gemv8_rows<MR, BITS, 2>(x, w, m0, n0, n1, out, ldo); break;
        case 1: gemv8_rows<MR, BITS, 1>(x, w, m0, n0, n1, out, ldo); break;
        default: gemv8_rows<MR, BITS, 0>(x, w, m0, n0, n1, out, ldo); break;
    }
}

template <int MR>
void gemv8_mr(const XQ8& x, const QMatrix& w, int64_t m0, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    switch (w.fmt.bits) {
        case 4:
            if (w.K % 64 == 0)
                gemv8_gpu<MR, 4>(x, w, m0, n0, n1, out, ldo);
            else
                gemv8_gpu<MR, 0>(x, w, m0, n0, n1, out, ldo);
            break;
        case 8: gemv8_gpu<MR, 8>(x, w, m0, n0, n1, out, ldo); break;
        default: gemv8_gpu<MR, 0>(x, w, m0, n0, n1, out, ldo); break;
    }
}

template <int MR, int BITS, int RN>
void gemv_affine_bpg_rn(const XQ16& x, const QMatrix& w, int64_t m0, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    switch (w.fmt.group) {
        case 32: gemv_affine_rows<MR, BITS, 1, RN>(x, w, m0, n0, n1, out, ldo); break;
        case 64: gemv_affine_rows<MR, BITS, 2, RN>(x, w, m0, n0, n1, out, ldo); break;
        default: gemv_affine_rows<MR, BITS, 4, RN>(x, w, m0, n0, n1, out, ldo); break;
    }
}

template <int MR, int BITS>
void gemv_affine_bpg(const XQ16& x, const QMatrix& w, int64_t m0, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    if constexpr (MR == 1)
        if (two_streams(n1 - n0, packed_words(w.fmt, w.K) * 4)) {
            gemv_affine_bpg_rn<1, BITS, 2>(x, w, m0, n0, n1, out, ldo);
            return;
        }
    gemv_affine_bpg_rn<MR, BITS, 1>(x, w, m0, n0, n1, out, ldo);
}

// Whether single rows against w take gemv_bytes_split.
bool bytes_split(const QMatrix& w) {
    const int b = w.fmt.bits;
    return (w.fmt.group == 64 || w.fmt.group == 128) && w.K % 128 == 0 && cpu::features().avx512vnni &&
           (b == 8 || ((b == 2 || b == 3 || b == 5 || b == 6) && has_vbmi()));
}

template <int MR>
void gemv_affine(const XQ16& x, const QMatrix& w, int64_t m0, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    const bool vnni = cpu::features().avx512vnni;
    if (x.M == 1 && w.fmt.bits == 4 && w.fmt.group >= 64 && vnni && has_vbmi() && w.K % 128 == 0) {
        const bool two = two_streams(n1 - n0, packed_words(w.fmt, w.K) * 4);
        if (w.fmt.group == 64)
            two ? gemv_q4_split<2, 2>(x, w, m0, n0, n1, out, ldo) : gemv_q4_split<2, 1>(x, w, m0, n0, n1, out, ldo);
        else
            two ? gemv_q4_split<1, 2>(x, w, m0, n0, n1, out, ldo) : gemv_q4_split<1, 1>(x, w, m0, n0, n1, out, ldo);
        return;
    }
    if (x.M == 1 && bytes_split(w)) {
        const bool two = two_streams(n1 - n0, packed_words(w.fmt, w.K) * 4);
        auto run = [&](auto bits) {
            constexpr int B = decltype(bits)::value;
            if (w.fmt.group == 64)
                two ? gemv_bytes_split<B, 1, 2>(x, w, m0, n0, n1, out, ldo) : gemv_bytes_split<B, 1, 1>(x, w, m0, n0, n1, out, ldo);
            else
                two ? gemv_bytes_split<B, 2, 2>(x, w, m0, n0, n1, out, ldo) : gemv_bytes_split<B, 2, 1>(x, w, m0, n0, n1, out, ldo);
        };
        switch (w.fmt.bits) {
            case 2: run(std::integral_constant<int, 2>{}); break;
            case 3: run(std::integral_constant<int, 3>{}); break;
            case 5: run(std::integral_constant<int, 5>{}); break;
            case 6: run(std::integral_constant<int, 6>{}); break;
            default: run(std::integral_constant<int, 8>{}); break;
        }
        return;
    }
    if (w.fmt.bits == 4 && w.fmt.group >= 64) {
        if (w.fmt.group == 64)
            vnni ? gemv_q4_planes<MR, 2, true>(x, w, m0, n0, n1, out, ldo) : gemv_q4_planes<MR, 2, false>(x, w, m0, n0, n1, out, ldo);
        else
            vnni ? gemv_q4_planes<MR, 4, true>(x, w, m0, n0, n1, out, ldo) : gemv_q4_planes<MR, 4, false>(x, w, m0, n0, n1, out, ldo);
        return;
    }
    switch (w.fmt.bits) {
        case 4: gemv_affine_bpg<MR, 4>(x, w, m0, n0, n1, out, ldo); break;
        case 8: gemv_affine_bpg<MR, 8>(x, w, m0, n0, n1, out, ldo); break;
        default:
            // the other widths unpack through byte permutes: each its own loop
            if (has_vbmi()) {
                switch (w.fmt.bits) {
                    case 2: gemv_affine_bpg<MR, 2>(x, w, m0, n0, n1, out, ldo); return;
                    case 3: gemv_affine_bpg<MR, 3>(x, w, m0, n0, n1, out, ldo); return;
                    case 5: gemv_affine_bpg<MR, 5>(x, w, m0, n0, n1, out, ldo); return;
                    case 6: gemv_affine_bpg<MR, 6>(x, w, m0, n0, n1, out, ldo); return;
                    default: break;
                }
            }
            gemv_affine_bpg<MR, 0>(x, w, m0, n0, n1, out, ldo);
            break;
    }
}

// ---- floating-point formats: codes become floats through a table ----
const float kFp4[16] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

// 16 E4M3 codes to floats: the bits placed in a half-precision number are the value / 256.
inline __m512 fp8x16(const uint8_t* p) {
    __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    __m256i h = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(b, _mm256_set1_epi16(0x7F)), 7),
                                _mm256_slli_epi16(_mm256_and_si256(b, _mm256_set1_epi16(0x80)), 8));
    return _mm512_cvtph_ps(h);
}

// One row of floats from a table (4-bit codes) or from fp8 codes, times each group's scale;
// four sums a row (units alternate between them) so no multiply-add waits on the last.
template <int MR>
void gemv_fp_rows(const float* x, const QMatrix& w, int64_t m0, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    const int64_t K = w.K;
    const int gs = w.fmt.group;
    const int G = static_cast<int>(K / gs);
    const int64_t words = packed_words(w.fmt, K);
    const Mode mode = w.fmt.mode;
    const __m512 lut = _mm512_loadu_ps(kFp4);
    const float post = w.fmt.bits == 8 ? 256.0f : 1.0f;
    float* scales = tls_f32(0, G + 16);
    const float* xr[MR];
    for (int m = 0; m < MR; ++m) xr[m] = x + (m0 + m) * K;
    for (int64_t n = n0; n < n1; ++n) {
        const auto* row = reinterpret_cast<const uint8_t*>(w.w + n * words);
        fp_scales(static_cast<const uint8_t*>(w.scales) + n * G, G, mode, post, scales);
        __m512 acc[MR][4];
#pragma GCC unroll 4
        for (int m = 0; m < MR; ++m)
            for (int t = 0; t < 4; ++t) acc[m][t] = _mm512_setzero_ps();
        if (w.fmt.bits == 8) {
            // 16 codes a unit; units alternate between the four sums
            auto unit = [&](int64_t k, int t) {
                const __m512 wv = _mm512_mul_ps(fp8x16(row + k), _mm512_set1_ps(scales[k / gs]));
#pragma GCC unroll 4
                for (int m = 0; m < MR; ++m) acc[m][t] = _mm512_fmadd_ps(wv, _mm512_loadu_ps(xr[m] + k), acc[m][t]);
            };
            int64_t k = 0;
            for (; k + 64 <= K; k += 64) {
                unit(k, 0);
                unit(k + 16, 1);
                unit(k + 32, 2);
                unit(k + 48, 3);
            }
            for (int t = 0; k < K; k += 16, ++t) unit(k, t);
        } else {
            // 32 codes (16 bytes) a unit; x holds even positions then odd ones per 32
            auto unit = [&](int64_t k, int t) {
                __m512 s;
                if (gs == 32) {
                    s = _mm512_set1_ps(scales[k / 32]);
                } else {
                    __m256 a = _mm256_set1_ps(scales[k / 16]);
                    __m256 b = _mm256_set1_ps(scales[k / 16 + 1]);
                    s = _mm512_insertf32x8(_mm512_castps256_ps512(a), b, 1);
                }
                __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k / 2)));
                __m512i lo = _mm512_and_si512(v, _mm512_set1_epi32(15));
                __m512i hi = _mm512_srli_epi32(v, 4);
                __m512 wl = _mm512_mul_ps(_mm512_permutexvar_ps(lo, lut), s);
                __m512 wh = _mm512_mul_ps(_mm512_permutexvar_ps(hi, lut), s);
#pragma GCC unroll 4
                for (int m = 0; m < MR; ++m) {
                    acc[m][t] = _mm512_fmadd_ps(wl, _mm512_loadu_ps(xr[m] + k), acc[m][t]);
                    acc[m][t + 1] = _mm512_fmadd_ps(wh, _mm512_loadu_ps(xr[m] + k + 16), acc[m][t + 1]);
                }
            };
            int64_t k = 0;
            for (; k + 64 <= K; k += 64) {
                unit(k, 0);
                unit(k + 32, 2);
            }
            if (k + 32 <= K) {
                unit(k, 0);
                k += 32;
            }
            if (k < K) {  // a last group of 16 (8 bytes): evens then odds, 8 each
                __m512 s = _mm512_set1_ps(scales[k / gs]);
                __m512i v = _mm512_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k / 2)));
                __m512i lo = _mm512_and_si512(v, _mm512_set1_epi32(15));
                __m512i hi = _mm512_srli_epi32(v, 4);
                __m512 wl = _mm512_mul_ps(_mm512_permutexvar_ps(lo, lut), s);
                __m512 wh = _mm512_mul_ps(_mm512_permutexvar_ps(hi, lut), s);
                for (int m = 0; m < MR; ++m) {
                    acc[m][2] = _mm512_fmadd_ps(wl, _mm512_maskz_loadu_ps(0xFF, xr[m] + k), acc[m][2]);
                    acc[m][3] = _mm512_fmadd_ps(wh, _mm512_maskz_loadu_ps(0xFF, xr[m] + k + 8), acc[m][3]);
                }
            }
        }
        for (int m = 0; m < MR; ++m)
            out[(m0 + m) * ldo + (n - n0)] =
                hsum(_mm512_add_ps(_mm512_add_ps(acc[m][0], acc[m][1]), _mm512_add_ps(acc[m][2], acc[m][3])));
    }
}

template <typename Fn>
void over_m(int64_t M, Fn&& fn) {
    int64_t m = 0;
    for (; m + 4 <= M; m += 4) fn(std::integral_constant<int, 4>{}, m);
    switch (M - m) {
        case 3: fn(std::integral_constant<int, 3>{}, m); break;
        case 2: fn(std::integral_constant<int, 2>{}, m); break;
        case 1: fn(std::integral_constant<int, 1>{}, m); break;
        default: break;
    }
}

// An unprepared single row (x.raw) quantized on this thread as prep_q16 does (natural
// order), once per preparation.
XQ16 local_row(const XQ16& x) {
    thread_local uint64_t made_id = 0;
    const int64_t K = x.K, G = K / x.group;
    uint8_t* buf = tls_u8(0, 2 * K + 8 * G);
    XQ16 r = x;
    auto* q = reinterpret_cast<int16_t*>(buf);
    auto* sx = reinterpret_cast<float*>(buf + 2 * K);
    r.q = q;
    r.sx = sx;
    r.xsum = sx + G;
    if (made_id == x.id) return r;
    const float* f = static_cast<const float*>(x.raw);
    if (x.raw_t != FType::F32) {
        float* xf = tls_f32(0, K);
        to_float(x.raw, x.raw_t, K, xf);
        f = xf;
    }
    quant_row(f, K, x.group, true, false, q, sx, sx + G);
    made_id = x.id;
    return r;
}

void gemv_q16(const XQ16& xin, const QMatrix& w, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    const XQ16 x = xin.q ? xin : local_row(xin);
    // more than 4 rows: a few weight rows at a time, read from cache by every block of 4
    const int64_t tn = x.M <= 4 ? n1 - n0 : 16;
    for (int64_t n = n0; n < n1; n += tn) {
        const int64_t e = n + tn < n1 ? n + tn : n1;
        over_m(x.M, [&](auto mr, int64_t m0) { gemv_affine<decltype(mr)::value>(x, w, m0, n, e, out + (n - n0), ldo); });
    }
}

void gemv_q8(const XQ8& x, const QMatrix& w, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    if (x.rows <= 4) {
        over_m(x.rows, [&](auto mr, int64_t m0) { gemv8_mr<decltype(mr)::value>(x, w, m0, n0, n1, out, ldo); });
        return;
    }
    // more rows: a few weight rows at a time, read from cache by every block of 4
    const int64_t bytes_per_row = packed_words(w.fmt, w.K) * 4;
    const int64_t tn = bytes_per_row * 16 <= (int64_t(1) << 17) ? 16 : 4;
    for (int64_t n = n0; n < n1; n += tn) {
        const int64_t e = n + tn < n1 ? n + tn : n1;
        over_m(x.rows, [&](auto mr, int64_t m0) { gemv8_mr<decltype(mr)::value>(x, w, m0, n, e, out + (n - n0), ldo); });
    }
}

void gemv_fp(const float* x, int64_t M, const QMatrix& w, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    over_m(M, [&](auto mr, int64_t m0) { gemv_fp_rows<decltype(mr)::value>(x, w, m0, n0, n1, out, ldo); });
}

// ---- half-precision weights ----
// One weight row at a time, each cache line of it prefetched 4 KiB ahead.
template <int MR>
void half_rows_t(const float* x, int64_t m0, int64_t K, const uint16_t* b, FType bt, int64_t ldb, int64_t n0, int64_t n1,
                 float* out, int64_t ldo) {
    const float* xr[MR];
    for (int m = 0; m < MR; ++m) xr[m] = x + (m0 + m) * K;
    for (int64_t n = n0; n < n1; ++n) {
        const uint16_t* row = b + n * ldb;
        __m512 acc[MR], acc2[MR];
        for (int m = 0; m < MR; ++m) acc[m] = acc2[m] = _mm512_setzero_ps();
        int64_t k = 0;
        for (; k + 32 <= K; k += 32) {
            _mm_prefetch(reinterpret_cast<const char*>(row + k + kPrefetchAheadBytes / 2), _MM_HINT_T0);
            __m512 w0 = load16(row, bt, k), w1 = load16(row, bt, k + 16);
            for (int m = 0; m < MR; ++m) {
                acc[m] = _mm512_fmadd_ps(w0, _mm512_loadu_ps(xr[m] + k), acc[m]);
                acc2[m] = _mm512_fmadd_ps(w1, _mm512_loadu_ps(xr[m] + k + 16), acc2[m]);
            }
        }
        for (; k < K; k += 16) {
            __mmask16 mk = K - k >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (K - k)) - 1);
            __m512 w0 = load16_masked(row, bt, k, mk);
            for (int m = 0; m < MR; ++m) acc[m] = _mm512_fmadd_ps(w0, _mm512_maskz_loadu_ps(mk, xr[m] + k), acc[m]);
        }
        for (int m = 0; m < MR; ++m) out[(m0 + m) * ldo + (n - n0)] = hsum(_mm512_add_ps(acc[m], acc2[m]));
    }
}

// B stored [K][N]: out[m, n0:n1] = sum_k x[m,k] B[k, n0:n1], columns in register-sized strips.
template <int MR>
void half_rows_n(const float* x, int64_t m0, int64_t K, const uint16_t* b, FType bt, int64_t ldb, int64_t n0, int64_t n1,
                 float* out, int64_t ldo) {
    const float* xr[MR];
    for (int m = 0; m < MR; ++m) xr[m] = x + (m0 + m) * K;
    for (int64_t n = n0; n < n1; n += 64) {
        int64_t w = n1 - n < 64 ? n1 - n : 64;
        __mmask16 mk[4];
        for (int j = 0; j < 4; ++j) {
            int64_t r = w - 16 * j;
            mk[j] = r >= 16 ? static_cast<__mmask16>(0xFFFF) : r <= 0 ? 0 : static_cast<__mmask16>((1u << r) - 1);
        }
        __m512 acc[MR][4];
        for (int m = 0; m < MR; ++m)
            for (int j = 0; j < 4; ++j) acc[m][j] = _mm512_setzero_ps();
        for (int64_t k = 0; k < K; ++k) {
            const uint16_t* row = b + k * ldb + n;
            __m512 wv[4];
            for (int j = 0; j < 4; ++j) wv[j] = load16_masked(row, bt, 16 * j, mk[j]);
            for (int m = 0; m < MR; ++m) {
                __m512 xv = _mm512_set1_ps(xr[m][k]);
                for (int j = 0; j < 4; ++j) acc[m][j] = _mm512_fmadd_ps(wv[j], xv, acc[m][j]);
            }
        }
        for (int m = 0; m < MR; ++m)
            for (int j = 0; j < 4; ++j) _mm512_mask_storeu_ps(out + (m0 + m) * ldo + (n - n0) + 16 * j, mk[j], acc[m][j]);
    }
}

void half_gemv(const float* x, int64_t M, int64_t K, const void* b, FType bt, bool b_trans, int64_t ldb, int64_t n0,
               int64_t n1, float* out, int64_t ldo) {
    const auto* bb = static_cast<const uint16_t*>(b);
    // more than 4 rows: a few weight rows at a time, read from cache by every block of 4
    const int64_t rows_fit = (int64_t(1) << 16) / (2 * K);
    const int64_t tn = M <= 4 ? n1 - n0 : b_trans ? (rows_fit > 4 ? rows_fit : 4) : 64;
    for (int64_t n = n0; n < n1; n += tn) {
        const int64_t e = n + tn < n1 ? n + tn : n1;
        over_m(M, [&](auto mr, int64_t m0) {
            if (b_trans)
                half_rows_t<decltype(mr)::value>(x, m0, K, bb, bt, ldb, n, e, out + (n - n0), ldo);
            else
                half_rows_n<decltype(mr)::value>(x, m0, K, bb, bt, ldb, n, e, out + (n - n0), ldo);
        });
    }
}

bool gemv_q16_takes(const QMatrix& w) { return w.fmt.mode == Mode::Affine && w.transpose; }

// Whether gemv_q16_rows takes w: the weights whose single rows gemv_q4_split computes.
bool gemv_q16_rows_takes(const QMatrix& w) {
    return w.fmt.mode == Mode::Affine && w.transpose && w.fmt.bits == 4 && (w.fmt.group == 64 || w.fmt.group == 128) &&
           w.K % 128 == 0 && cpu::features().avx512vnni && has_vbmi();
}

// Several rows, each summed as its single-row product would be (see gemv_q4_split_rows);
// more than 4 rows take a few weight rows at a time, read from cache by every block of 4.
void gemv_q16_rows(const XQ16& x, const QMatrix& w, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    const int64_t tn = x.M <= 4 ? n1 - n0 : 16;
    for (int64_t n = n0; n < n1; n += tn) {
        const int64_t e = n + tn < n1 ? n + tn : n1;
        over_m(x.M, [&](auto mr, int64_t m0) {
            constexpr int MR = decltype(mr)::value;
            if (w.fmt.group == 64)
                gemv_q4_split_rows<2, MR, 2>(x, w, m0, n, e, out + (n - n0), ldo);
            else
                gemv_q4_split_rows<1, MR, 2>(x, w, m0, n, e, out + (n - n0), ldo);
        });
    }
}

}  // namespace

void gemm_q8_avx512(const XQ8& x, const QMatrix& w, int64_t n0, int64_t n1, float* out, int64_t ldo);
bool gemm_q8_avx512_takes(const QMatrix& w);
void bf16_row_avx512(const uint16_t* x, int64_t K, const uint16_t* b, int64_t ldb, int64_t n0, int64_t n1,
                     float* out);
void bf16_gemm_avx512(const uint32_t* xp, int64_t M, int64_t K, const uint16_t* b, int64_t ldb, int64_t n0,
                      int64_t n1, float* out, int64_t ldo);

const Isa* isa_avx512() {
    static const Isa isa = [] {
        Isa i;
        i.gemv_q16 = gemv_q16;
        i.gemv_fp8 = gemv_fp;
        i.half_gemv = half_gemv;
        i.to_float = to_float;
        i.from_float = from_float;
        i.quant_row = quant_row;
        i.gemv_q16_takes = gemv_q16_takes;
        i.gemv_q16_rows = gemv_q16_rows;
        i.gemv_q16_rows_takes = gemv_q16_rows_takes;
        i.q4_planes = true;
        i.q4_split = cpu::features().avx512vnni && has_vbmi();
        i.bytes_split = bytes_split;
        i.q16_raw = true;
        if (cpu::features().avx512bf16) {
            i.bf16_gemm = bf16_gemm_avx512;
            i.bf16_row = bf16_row_avx512;
        }
        if (cpu::features().avx512vnni) {
            i.gemv_q8 = gemv_q8;
            i.gemm_q8 = gemm_q8_avx512;
            i.gemm_q8_takes = gemm_q8_avx512_takes;
        }
        return i;
    }();
    return &isa;
}

}  // namespace mx::kernels::quant::detail
