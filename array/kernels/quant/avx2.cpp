// AVX2 + FMA + F16C kernels (compiled with those flags; called only when the CPU has them).
#include <immintrin.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "avx2_common.h"
#include "internal.h"
#include "mx/cpu.h"

namespace mx::kernels::quant::detail {
namespace {

bool has_bmi2() {
    static const bool v = __builtin_cpu_supports("bmi2");
    return v;
}


void to_float(const void* src, FType t, int64_t n, float* dst) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, load8(src, t, i));
    for (; i < n; ++i) dst[i] = load_float(src, t, i);
}

// Quantizes one activation row per group to int16 or int8 (see Isa::quant_row).
void quant_row(const float* x, int64_t K, int group, bool int16, bool planes, void* q, float* sx, float* xs) {
    const float limit = int16 ? 32767.0f : 127.0f;
    const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    for (int64_t g = 0; g < K / group; ++g) {
        const float* v = x + g * group;
        __m256 mx = _mm256_setzero_ps(), sm = _mm256_setzero_ps();
        for (int j = 0; j < group; j += 8) {
            const __m256 a = _mm256_loadu_ps(v + j);
            mx = _mm256_max_ps(mx, _mm256_and_ps(a, sign));
            sm = _mm256_add_ps(sm, a);
        }
        __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(mx), _mm256_extractf128_ps(mx, 1));
        m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
        const float amax = _mm_cvtss_f32(_mm_max_ss(m4, _mm_movehdup_ps(m4)));
        const __m256 inv = _mm256_set1_ps(amax > 0.0f ? limit / amax : 0.0f);
        sx[g] = amax / limit;
        xs[g] = hsum(sm);
        for (int j = 0; j < group; j += 16) {
            // nearest even, as the scalar form rounds
            const __m256i r0 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v + j), inv));
            const __m256i r1 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v + j + 8), inv));
            const __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(r0, r1), 0xD8);  // 16 int16 in order
            if (int16) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(static_cast<int16_t*>(q) + g * group + j), w);
            } else {
                const __m128i b = _mm_packs_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<int8_t*>(q) + g * group + j), b);
            }
        }
    }
    if (!planes) return;
    if (int16) {  // per chunk of 128: plane t holds positions 4i + t (a last chunk of 64: planes of 16)
        auto* d = static_cast<int16_t*>(q);
        // in each 128-bit lane, per position mod 4 its two int16, then the four quads in order
        const __m256i lanes = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3,
                                               10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        for (int64_t k = 0; k + 64 <= K; k += 128) {
            const int halves = K - k >= 128 ? 2 : 1;
            __m256i out[4][2];
            for (int h = 0; h < halves; ++h) {
                __m256i v[4];  // 64-bit element t: the four values at 4i + t of 16
                for (int j = 0; j < 4; ++j)
                    v[j] = _mm256_permutevar8x32_epi32(
                        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + k + 64 * h + 16 * j)), lanes),
                        order);
                const __m256i a = _mm256_unpacklo_epi64(v[0], v[1]), b = _mm256_unpackhi_epi64(v[0], v[1]);
                const __m256i c = _mm256_unpacklo_epi64(v[2], v[3]), e = _mm256_unpackhi_epi64(v[2], v[3]);
                out[0][h] = _mm256_permute2x128_si256(a, c, 0x20);
                out[1][h] = _mm256_permute2x128_si256(b, e, 0x20);
                out[2][h] = _mm256_permute2x128_si256(a, c, 0x31);
                out[3][h] = _mm256_permute2x128_si256(b, e, 0x31);
            }
            for (int t = 0; t < 4; ++t)
                for (int h = 0; h < halves; ++h)
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k + 16 * halves * t + 16 * h), out[t][h]);
        }
    } else {  // per chunk of 128 the even positions, then the odd ones
        auto* d = static_cast<int8_t*>(q);
        int8_t ev[64], od[64];
        for (int64_t k = 0; k < K; k += 128) {
            const int n = K - k >= 128 ? 64 : static_cast<int>(K - k) / 2;
            for (int i = 0; i < n; ++i) {
                ev[i] = d[k + 2 * i];
                od[i] = d[k + 2 * i + 1];
            }
            std::memcpy(d + k, ev, static_cast<size_t>(n));
            std::memcpy(d + k + n, od, static_cast<size_t>(n));
        }
    }
}

// 8 floats to bf16 (nearest even; NaN kept quiet) or f16 (nearest even; NaN 0x7E00).
inline __m128i from8(__m256 v, FType t) {
    const __m256i u = _mm256_castps_si256(v);
    const __m256i a = _mm256_and_si256(u, _mm256_set1_epi32(0x7FFFFFFF));
    const __m256i nan = _mm256_cmpgt_epi32(a, _mm256_set1_epi32(0x7F800000));
    __m256i r;
    if (t == FType::BF16) {
        r = _mm256_add_epi32(u, _mm256_add_epi32(_mm256_set1_epi32(0x7FFF),
                                                 _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1))));
        r = _mm256_blendv_epi8(r, _mm256_or_si256(u, _mm256_set1_epi32(0x400000)), nan);
        r = _mm256_srli_epi32(r, 16);
    } else {
        __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        r = _mm256_cvtepu16_epi32(h);
        __m256i qn = _mm256_or_si256(_mm256_set1_epi32(0x7E00), _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(0x8000)));
        r = _mm256_blendv_epi8(r, qn, nan);
    }
    // 32-bit lanes holding 16-bit values to 8 packed halves
    __m128i lo = _mm256_castsi256_si128(r), hi = _mm256_extracti128_si256(r, 1);
    return _mm_packus_epi32(lo, hi);
}

void from_float(const float* src, int64_t n, FType t, void* dst) {
    auto* d = static_cast<uint16_t*>(dst);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), from8(_mm256_loadu_ps(src + i), t));
    for (; i < n; ++i) store_float(dst, t, i, src[i]);
}

// 32 codes starting at value k (a multiple of 32) as bytes, in order.
__attribute__((always_inline)) inline __m256i unpack32(const uint8_t* row, int bits, int64_t k, int64_t row_bytes) {
    const uint8_t* p = row + k * bits / 8;
    if (bits == 8) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if (bits == 4) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i lo = _mm_and_si128(b, _mm_set1_epi8(0x0F));
        __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), _mm_set1_epi8(0x0F));
        return _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
    }
    alignas(32) uint8_t buf[32];
    if (has_bmi2()) {
        // eight codes (`bits` bytes) at a time, each deposited into its own byte
        const uint64_t spread = 0x0101010101010101ull * ((1u << bits) - 1);
        const int64_t left = row_bytes - (p - row);  // bytes of the row from p on
        for (int q = 0; q < 4; ++q) {
            uint64_t v = 0;
            if (q * bits + 8 <= left)
                memcpy(&v, p + q * bits, 8);  // the bytes past the codes are shifted out
            else
                memcpy(&v, p + q * bits, static_cast<size_t>(bits));
            uint64_t d = _pdep_u64(v, spread);
            memcpy(buf + 8 * q, &d, 8);
        }
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(buf));
    }
    const uint32_t mask = (1u << bits) - 1;
    for (int j = 0; j < 32; ++j) {
        int bit = j * bits;
        uint32_t v = p[bit >> 3];
        if ((bit & 7) + bits > 8) v |= static_cast<uint32_t>(p[(bit >> 3) + 1]) << 8;
        buf[j] = static_cast<uint8_t>((v >> (bit & 7)) & mask);
    }
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(buf));
}

// 32 codes of BITS (2, 3, 5 or 6) starting at value k (a multiple of 32) as 16-bit lanes,
// codes 0-15 in w0 and 16-31 in w1. Each 128-bit lane takes the BITS bytes of 8 codes: a
// byte shuffle puts the two bytes holding code j into 16-bit lane j, a multiply shifts
// the code to the top (the bits of the codes above it fall off) and a shift brings it down.
template <int BITS>
struct Unpack16 {
    __m256i idx, mul;
    Unpack16() {
        alignas(32) uint8_t ix[32];
        alignas(32) uint16_t ml[16];
        for (int h = 0; h < 2; ++h)
            for (int j = 0; j < 8; ++j) {
                const int byte = j * BITS / 8, sh = j * BITS % 8;
                ix[16 * h + 2 * j] = static_cast<uint8_t>(byte);
                ix[16 * h + 2 * j + 1] = static_cast<uint8_t>(byte + 1);
                ml[8 * h + j] = static_cast<uint16_t>(1u << (16 - BITS - sh));
            }
        idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(ix));
        mul = _mm256_load_si256(reinterpret_cast<const __m256i*>(ml));
    }
    __attribute__((always_inline)) __m256i eight_pairs(const uint8_t* a, const uint8_t* b) const {
        const __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a))),
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)), 1);
        return _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(v, idx), mul), 16 - BITS);
    }
    // Reads 8 bytes from each 8-code group; the last groups of a row go through a copy so
    // nothing past the row is read.
    __attribute__((always_inline)) void operator()(const uint8_t* row, int64_t k, int64_t row_bytes, __m256i& w0,
                                                   __m256i& w1) const {
        const uint8_t* p = row + k * BITS / 8;
        alignas(32) uint8_t buf[4 * BITS + 8];
        if (row_bytes - (p - row) < 4 * BITS + 8) {
            std::memset(buf, 0, sizeof(buf));
            std::memcpy(buf, p, 4 * BITS);
            p = buf;
        }
        w0 = eight_pairs(p, p + BITS);
        w1 = eight_pairs(p + 2 * BITS, p + 3 * BITS);
    }
};

// BITS 4 or 8 unpack directly, 2, 3, 5, 6 through Unpack16 (0: any width); BPG 32-value
// blocks per group.
template <int MR, int BITS, int BPG>
void gemv_affine_rows(const XQ16& x, const QMatrix& w, int64_t m0, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    const int64_t K = w.K;
    const int G = static_cast<int>(K / w.fmt.group);
    const int bits = BITS ? BITS : w.fmt.bits;
    const int64_t words = packed_words(w.fmt, K);
    const int ss = ftype_size(w.stype);
    constexpr bool kUnpack16 = BITS == 2 || BITS == 3 || BITS == 5 || BITS == 6;
    const Unpack16<kUnpack16 ? BITS : 2> up16;
    float* cs = tls_f32(0, MR * G + 16);
    for (int64_t n = n0; n < n1; ++n) {
        const auto* row = reinterpret_cast<const uint8_t*>(w.w + n * words);
        const auto* sp = static_cast<const uint8_t*>(w.scales) + n * G * ss;
        const auto* bp = static_cast<const uint8_t*>(w.biases) + n * G * ss;
        // combined steps and the bias terms, 8 groups at a time
        __m256 bacc[MR];
        for (int m = 0; m < MR; ++m) bacc[m] = _mm256_setzero_ps();
        int g = 0;
        for (; g + 8 <= G; g += 8) {
            __m256 sv = load8(sp, w.stype, g), bv = load8(bp, w.stype, g);
            for (int m = 0; m < MR; ++m) {
                _mm256_storeu_ps(cs + m * G + g, _mm256_mul_ps(sv, _mm256_loadu_ps(x.sx + (m0 + m) * G + g)));
                bacc[m] = _mm256_fmadd_ps(bv, _mm256_loadu_ps(x.xsum + (m0 + m) * G + g), bacc[m]);
            }
        }
        float bsum[MR];
        for (int m = 0; m < MR; ++m) bsum[m] = hsum(bacc[m]);
        for (; g < G; ++g) {
            float sg = load_float(sp, w.stype, g), bg = load_float(bp, w.stype, g);
            for (int m = 0; m < MR; ++m) {
                cs[m * G + g] = sg * x.sx[(m0 + m) * G + g];
                bsum[m] += bg * x.xsum[(m0 + m) * G + g];
            }
        }
        __m256 accf[MR];
        __m256i acci[MR];
        for (int m = 0; m < MR; ++m) {
            accf[m] = _mm256_setzero_ps();
            acci[m] = _mm256_setzero_si256();
        }
        for (int gi = 0; gi < G; ++gi) {
            for (int j = 0; j < BPG; ++j) {
                const int64_t k = (static_cast<int64_t>(gi) * BPG + j) * 32;
                {
                    // each cache line of the weights, 4 KiB ahead
                    const int64_t off = k * bits / 8;
                    if ((off & 63) == 0 || ((off + 4 * bits - 1) & ~int64_t(63)) != (off & ~int64_t(63)))
                        _mm_prefetch(reinterpret_cast<const char*>(row + off + 4096), _MM_HINT_T0);
                }
                __m256i w0, w1;
                if constexpr (kUnpack16) {
                    up16(row, k, words * 4, w0, w1);
                } else {
                    const __m256i u = unpack32(row, bits, k, words * 4);
                    w0 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(u));
                    w1 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(u, 1));
                }
                for (int m = 0; m < MR; ++m) {
                    const int16_t* xq = x.q + (m0 + m) * K + k;
                    __m256i p0 = _mm256_madd_epi16(w0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq)));
                    __m256i p1 = _mm256_madd_epi16(w1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 16)));
                    acci[m] = _mm256_add_epi32(acci[m], _mm256_add_epi32(p0, p1));
                }
            }
            for (int m = 0; m < MR; ++m) {
                accf[m] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acci[m]), _mm256_set1_ps(cs[m * G + gi]), accf[m]);
                acci[m] = _mm256_setzero_si256();
            }
        }
        for (int m = 0; m < MR; ++m) out[(m0 + m) * ldo + (n - n0)] = hsum(accf[m]) + bsum[m];
    }
}

template <int MR, int BITS>
void gemv_affine_bpg(const XQ16& x, const QMatrix& w, int64_t m0, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    switch (w.fmt.group) {
        case 32: gemv_affine_rows<MR, BITS, 1>(x, w, m0, n0, n1, out, ldo); break;
        case 64: gemv_affine_rows<MR, BITS, 2>(x, w, m0, n0, n1, out, ldo); break;
        default: gemv_affine_rows<MR, BITS, 4>(x, w, m0, n0, n1, out, ldo); break;
    }
}

template <int MR>
void gemv_affine(const XQ16& x, const QMatrix& w, int64_t m0, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    switch (w.fmt.bits) {
        case 2: gemv_affine_bpg<MR, 2>(x, w, m0, n0, n1, out, ldo); break;
        case 3: gemv_affine_bpg<MR, 3>(x, w, m0, n0, n1, out, ldo); break;
        case 4: gemv_affine_bpg<MR, 4>(x, w, m0, n0, n1, out, ldo); break;
        case 5: gemv_affine_bpg<MR, 5>(x, w, m0, n0, n1, out, ldo); break;
        case 6: gemv_affine_bpg<MR, 6>(x, w, m0, n0, n1, out, ldo); break;
        case 8: gemv_affine_bpg<MR, 8>(x, w, m0, n0, n1, out, ldo); break;
        default: gemv_affine_bpg<MR, 0>(x, w, m0, n0, n1, out, ldo); break;
    }
}

// ---- floating-point formats (mxfp4, nvfp4, mxfp8) ----
// fp4 magnitudes by the low three bits of a code; bit 3 is the sign.
const float kFp4Mag[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};

// 8 fp4 codes (the low or high nibbles of 8 bytes, as int32 lanes) to floats.
__attribute__((always_inline)) inline __m256 fp4x8(__m256i c, __m256 mag) {
    const __m256 m = _mm256_permutevar8x32_ps(mag, c);  // low three bits pick
    const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(c, _mm256_set1_epi32(8)), 28);
    return _mm256_or_ps(m, _mm256_castsi256_ps(sign));
}

// 8 fp8 e4m3 codes to floats (through half precision; times 256 afterwards).
__attribute__((always_inline)) inline __m256 fp8x8(const uint8_t* p) {
    const __m128i b = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    const __m128i h = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b, _mm_set1_epi16(0x7F)), 7),
                                   _mm_slli_epi16(_mm_and_si128(b, _mm_set1_epi16(0x80)), 8));
    return _mm256_cvtph_ps(h);
}

// Rows [n0, n1) against MR float activation rows (4-bit codes: per 32, even positions then
// odd ones), four sums a row so no multiply-add waits on the last.
template <int MR>
void gemv_fp_rows(const float* x, const QMatrix& w, int64_t m0, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    const int64_t K = w.K;
    const int gs = w.fmt.group;
    const int G = static_cast<int>(K / gs);
    const int64_t words = packed_words(w.fmt, K);
    const __m256 mag = _mm256_loadu_ps(kFp4Mag);
    float* scales = tls_f32(0, G + 8);
    const float* xr[MR];
    for (int m = 0; m < MR; ++m) xr[m] = x + (m0 + m) * K;
    for (int64_t n = n0; n < n1; ++n) {
        const auto* row = reinterpret_cast<const uint8_t*>(w.w + n * words);
        fp_scales(static_cast<const uint8_t*>(w.scales) + n * G, G, w.fmt.mode, w.fmt.bits == 8 ? 256.0f : 1.0f, scales);
        __m256 acc[MR][4];
        for (int m = 0; m < MR; ++m)
            for (int t = 0; t < 4; ++t) acc[m][t] = _mm256_setzero_ps();
        if (w.fmt.bits == 8) {
            auto unit = [&](int64_t k, int t) {  // 8 codes
                const __m256 wv = _mm256_mul_ps(fp8x8(row + k), _mm256_set1_ps(scales[k / gs]));
                for (int m = 0; m < MR; ++m) acc[m][t] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(xr[m] + k), acc[m][t]);
            };
            int64_t k = 0;
            for (; k + 32 <= K; k += 32) {
                unit(k, 0);
                unit(k + 8, 1);
                unit(k + 16, 2);
                unit(k + 24, 3);
            }
            for (int t = 0; k < K; k += 8, ++t) unit(k, t);
        } else {
            // 8 bytes: evens e0..e0+7 of the chunk in the low nibbles, the same odds in the high
            auto half = [&](int64_t k, int64_t e0, float sv, int t) {
                const __m256i v =
                    _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k / 2 + e0)));
                const __m256 s = _mm256_set1_ps(sv);
                const __m256 wl = _mm256_mul_ps(fp4x8(v, mag), s);
                const __m256 wh = _mm256_mul_ps(fp4x8(_mm256_srli_epi32(v, 4), mag), s);
                const int64_t h = (K - k) >= 32 ? 16 : (K - k) / 2;  // evens in this chunk
                for (int m = 0; m < MR; ++m) {
                    acc[m][t] = _mm256_fmadd_ps(wl, _mm256_loadu_ps(xr[m] + k + e0), acc[m][t]);
                    acc[m][t + 1] = _mm256_fmadd_ps(wh, _mm256_loadu_ps(xr[m] + k + h + e0), acc[m][t + 1]);
                }
            };
            int64_t k = 0;
            for (; k + 32 <= K; k += 32) {
                half(k, 0, scales[k / gs], 0);
                half(k, 8, scales[(k + (gs == 16 ? 16 : 0)) / gs], 2);
            }
            if (k < K)  // a last group of 16: 8 bytes, evens then odds
                half(k, 0, scales[k / gs], 0);
        }
        for (int m = 0; m < MR; ++m)
            out[(m0 + m) * ldo + (n - n0)] =
                hsum(_mm256_add_ps(_mm256_add_ps(acc[m][0], acc[m][1]), _mm256_add_ps(acc[m][2], acc[m][3])));
    }
}

template <int MR, int NA = (MR == 1 ? 4 : 2)>
void half_rows_t(const float* x, int64_t m0, int64_t K, const uint16_t* b, FType bt, int64_t ldb, int64_t n0, int64_t n1,
                 float* out, int64_t ldo) {
    // Rows of activations too long to stay in L1 beside the weights: each cache line of the
    // weights prefetched 4 KiB ahead (shorter rows stream faster without). NA sums a row:
    // one would wait on the latency of the previous multiply-add.
    const bool far = K * 4 > (24 << 10);
    for (int64_t n = n0; n < n1; ++n) {
        const uint16_t* row = b + n * ldb;
        __m256 acc[MR][NA];
        for (int m = 0; m < MR; ++m)
            for (int a = 0; a < NA; ++a) acc[m][a] = _mm256_setzero_ps();
        int64_t k = 0;
        for (; k + 8 * NA <= K; k += 8 * NA) {
            if (far && (k & 31) == 0) _mm_prefetch(reinterpret_cast<const char*>(row + k + 2048), _MM_HINT_T0);
            __m256 wv[NA];
            for (int a = 0; a < NA; ++a) wv[a] = load8(row, bt, k + 8 * a);
            for (int m = 0; m < MR; ++m) {
                const float* xm = x + (m0 + m) * K;
                for (int a = 0; a < NA; ++a) acc[m][a] = _mm256_fmadd_ps(wv[a], _mm256_loadu_ps(xm + k + 8 * a), acc[m][a]);
            }
        }
        for (; k + 8 <= K; k += 8) {
            const __m256 w0 = load8(row, bt, k);
            for (int m = 0; m < MR; ++m) acc[m][0] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + (m0 + m) * K + k), acc[m][0]);
        }
        for (int m = 0; m < MR; ++m) {
            __m256 t = acc[m][0];
            for (int a = 1; a < NA; ++a) t = _mm256_add_ps(t, acc[m][a]);
            float r = hsum(t);
            for (int64_t kk = k; kk < K; ++kk) r += x[(m0 + m) * K + kk] * load_float(row, bt, kk);
            out[(m0 + m) * ldo + (n - n0)] = r;
        }
    }
}

template <int MR>
void half_rows_n(const float* x, int64_t m0, int64_t K, const uint16_t* b, FType bt, int64_t ldb, int64_t n0, int64_t n1,
                 float* out, int64_t ldo) {
    int64_t n = n0;
    for (; n + 32 <= n1; n += 32) {
        __m256 acc[MR][4];
        for (int m = 0; m < MR; ++m)
            for (int j = 0; j < 4; ++j) acc[m][j] = _mm256_setzero_ps();
        for (int64_t k = 0; k < K; ++k) {
            const uint16_t* row = b + k * ldb + n;
            __m256 wv[4];
            for (int j = 0; j < 4; ++j) wv[j] = load8(row, bt, 8 * j);
            for (int m = 0; m < MR; ++m) {
                __m256 xv = _mm256_set1_ps(x[(m0 + m) * K + k]);
                for (int j = 0; j < 4; ++j) acc[m][j] = _mm256_fmadd_ps(wv[j], xv, acc[m][j]);
            }
        }
        for (int m = 0; m < MR; ++m)
            for (int j = 0; j < 4; ++j) _mm256_storeu_ps(out + (m0 + m) * ldo + (n - n0) + 8 * j, acc[m][j]);
    }
    for (; n < n1; ++n)
        for (int m = 0; m < MR; ++m) {
            float r = 0.0f;
            for (int64_t k = 0; k < K; ++k) r += x[(m0 + m) * K + k] * load_float(b, bt, k * ldb + n);
            out[(m0 + m) * ldo + (n - n0)] = r;
        }
}

// ---- 4-bit single-row products from 16-bit activations in plane order ----
namespace plain {
#define Q4P_VNNI 0
#include "q4_planes256.inc"
#undef Q4P_VNNI
}  // namespace plain

namespace vnni {
#define Q4P_VNNI 1
#include "q4_planes256.inc"
#undef Q4P_VNNI
}  // namespace vnni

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

void gemv_fp(const float* x, int64_t M, const QMatrix& w, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    over_m(M, [&](auto mr, int64_t m0) { gemv_fp_rows<decltype(mr)::value>(x, w, m0, n0, n1, out, ldo); });
}

void gemv_q16(const XQ16& x, const QMatrix& w, int64_t n0, int64_t n1, float* out, int64_t ldo) {
    if (x.M == 1 && w.fmt.bits == 4 && w.fmt.group >= 64 && w.K % 128 == 0) {
        const bool g64 = w.fmt.group == 64;
        if (has_avxvnni())
            g64 ? vnni::gemv_q4_row<1>(x, w, n0, n1, out) : vnni::gemv_q4_row<0>(x, w, n0, n1, out);
        else
            g64 ? plain::gemv_q4_row<1>(x, w, n0, n1, out) : plain::gemv_q4_row<0>(x, w, n0, n1, out);
        return;
    }
    // more than 4 rows: a few weight rows at a time, read from cache by every block of 4
    const int64_t tn = x.M <= 4 ? n1 - n0 : 16;
    for (int64_t n = n0; n < n1; n += tn) {
        const int64_t e = n + tn < n1 ? n + tn : n1;
        over_m(x.M, [&](auto mr, int64_t m0) { gemv_affine<decltype(mr)::value>(x, w, m0, n, e, out + (n - n0), ldo); });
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

}  // namespace

// QUORLAN_AVXVNNI=0 keeps to plain AVX2 (to test that path on a machine that has both).
bool has_avxvnni() {
    static const bool v = [] {
        const char* e = std::getenv("QUORLAN_AVXVNNI");
        return cpu::features().avxvnni && !(e && std::strcmp(e, "0") == 0);
    }();
    return v;
}

bool gemm_q8_avx2_takes(const QMatrix& w);
void gemm_q8_avx2(const XQ8& x, const QMatrix& w, int64_t n0, int64_t n1, float* out, int64_t ldo);

const Isa* isa_avx2() {
    static const Isa isa = [] {
        Isa i;
        i.gemv_q16 = gemv_q16;
        i.gemv_fp8 = gemv_fp;
        i.half_gemv = half_gemv;
        i.to_float = to_float;
        i.from_float = from_float;
        i.gemv_q16_takes = gemv_q16_takes;
        i.quant_row = quant_row;
        i.gemm_q8 = gemm_q8_avx2;
        i.gemm_q8_takes = gemm_q8_avx2_takes;
        i.q4_row_planes = true;
        return i;
    }();
    return &isa;
}

}  // namespace mx::kernels::quant::detail
