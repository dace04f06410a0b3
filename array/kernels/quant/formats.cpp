// Scalar conversions, quantization and dequantization of every format.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "quant.h"

namespace mx::kernels::quant {
namespace {

// Converts single values between float and the narrow formats (bf16, f16, e4m3, e2m1 and the
// power-of-two scale bytes), and whole matrices between floats and packed codes. quantize loads a
// row as floats, derives a scale (and, in affine mode, a bias) per group, and packs the codes with
// put_bits; dequantize and dequantize_row_f32 undo this with get_bits. Both directions rely on the
// same bit layout and on packed_words for the row stride, so these change together. The matrix
// functions don't validate the format themselves: check_format has to accept it first. Apart from
// constant lookup tables, no state is kept between calls.
inline uint32_t fbits(float f) {
    uint32_t u;
    // Copying the bytes avoids the aliasing violation a pointer cast would be.
    std::memcpy(&u, &f, 4);
    return u;
}
inline float bitsf(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Indexed by the code itself: bit 3 is the sign, bits 2..1 the exponent and bit 0 the mantissa.
// Code 5 (binary 101) is 1.5 * 2^(2-1) = 3.
const float kFp4Values[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                              -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

struct Fp8Table {
    float v[256];
    Fp8Table() {
        for (int i = 0; i < 256; ++i) {
            int s = i >> 7, e = (i >> 3) & 15, m = i & 7;
            float x;
            // NaN takes just this one pattern per sign, so exponent 15 otherwise holds ordinary
            // numbers, up to 0x7E = 1.75 * 2^8 = 448.
            if (e == 15 && m == 7)
                x = std::numeric_limits<float>::quiet_NaN();
            else if (e == 0)
                x = std::ldexp(static_cast<float>(m), -9);
            else
                x = std::ldexp(1.0f + m / 8.0f, e - 7);
            v[i] = s ? -x : x;
        }
    }
};
// Built on the first call; the language makes that initialization thread-safe, and it does not
// depend on the order of static constructors.
const Fp8Table& fp8_table() {
    static const Fp8Table t;
    return t;
}

// Writes code `q` of width `bits` at value index k of a little-endian bit stream.
inline void put_bits(uint8_t* row, int64_t k, int bits, uint32_t q) {
    int64_t bit = k * bits;
    int64_t byte = bit >> 3;
    int shift = static_cast<int>(bit & 7);
    uint32_t v = q << shift;
    // The bytes the code touches. With 5 bits and k = 3 the code starts at bit 15: byte 1, shift
    // 7, and (7 + 5 + 7) >> 3 = 2 bytes.
    int nbytes = (shift + bits + 7) >> 3;
    // ORs into the row, so the row must be zeroed beforehand and q must have no bits above its
    // width. Neighbouring codes can share a byte, so they must not be written concurrently.
    for (int i = 0; i < nbytes; ++i) row[byte + i] |= static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t get_bits(const uint8_t* row, int64_t k, int bits) {
    int64_t bit = k * bits;
    int64_t byte = bit >> 3;
    int shift = static_cast<int>(bit & 7);
    // Reads no byte beyond those holding the code, so the last value of a row does not run past
    // its end.
    int nbytes = (shift + bits + 7) >> 3;
    uint32_t v = 0;
    for (int i = 0; i < nbytes; ++i) v |= static_cast<uint32_t>(row[byte + i]) << (8 * i);
    return (v >> shift) & ((1u << bits) - 1);
}

// Every mode other than Nvfp4 is read as a power of two; affine scales are floats and must not
// come here.
float mx_scale(uint8_t s, Mode m) { return m == Mode::Nvfp4 ? fp8_e4m3_to_float(s) : e8m0_to_float(s); }

}  // namespace

int ftype_size(FType t) { return t == FType::F32 ? 4 : 2; }

namespace {
inline float bf16_value(uint16_t h) { return bitsf(static_cast<uint32_t>(h) << 16); }

// Branch-free, so loops of it vectorize: NaN stays a quiet NaN.
inline uint16_t bf16_round(float f) {
    const uint32_t u = fbits(f);
    // Rounds to nearest, ties to even: a low half of exactly 0x8000 carries only if the lowest
    // kept bit is 1. The carry may run on into the exponent, which gives the next representable
    // value, or infinity at the very top.
    const uint32_t rounded = (u + 0x7FFFu + ((u >> 16) & 1u)) >> 16;
    // NaN needs its own result: rounding could carry an all-ones mantissa into the sign bit, or
    // drop a small payload and leave infinity. Bit 0x40 is the quiet bit and keeps the mantissa
    // nonzero.
    const uint32_t nan = (u >> 16) | 0x40;
    return static_cast<uint16_t>((u & 0x7FFFFFFFu) > 0x7F800000u ? nan : rounded);
}
}  // namespace

float bf16_to_float(uint16_t h) { return bf16_value(h); }

uint16_t float_to_bf16(float f) { return bf16_round(f); }

float f16_to_float(uint16_t h) {
    uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    uint32_t e = (h >> 10) & 0x1F, m = h & 0x3FF;
    if (e == 0) {
        // Subnormals are multiples of 2^-24 and exact in float. Negating v keeps the sign of a
        // zero too.
        float v = std::ldexp(static_cast<float>(m), -24);
        return sign ? -v : v;
    }
    // With m = 0 this is infinity; otherwise the NaN payload moves to the top of the float
    // mantissa.
    if (e == 31) return bitsf(sign | 0x7F800000u | (m << 13));
    // 112 is the difference of the exponent biases, 127 - 15: 0x3C00 has e = 15, which becomes
    // 127, so 1.0.
    return bitsf(sign | ((e + 112) << 23) | (m << 13));
}

uint16_t float_to_f16(float f) {
    uint32_t x = fbits(f);
    uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
    uint32_t ax = x & 0x7FFFFFFFu;
    if (ax >= 0x7F800000u) return sign | (ax > 0x7F800000u ? 0x7E00 : 0x7C00);
    // 0x477FF000 is 65520, halfway between 65504 and 65536; that tie goes to infinity.
    if (ax >= 0x477FF000u) return sign | 0x7C00;  // rounds past 65504
    if (ax < 0x38800000u) {                       // below 2^-14: subnormal or zero
        float v = std::fabs(f) * 16777216.0f;     // exact scaling by 2^24
        // The result can be 1024, which is 0x0400, the code of the smallest normal number, so
        // rounding up out of the subnormals needs no extra case.
        return sign | static_cast<uint16_t>(std::nearbyint(v));
    }
    uint32_t e = (ax >> 23) - 112;
    uint32_t mant = ax & 0x7FFFFFu;
    uint32_t h = (e << 10) | (mant >> 13);
    uint32_t rem = mant & 0x1FFFu;
    // Ties go to the even code. A carry out of the mantissa bumps the exponent, as it should, and
    // cannot reach infinity because larger inputs have already returned.
    if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;
    return sign | static_cast<uint16_t>(h);
}

// i counts elements of type t, not bytes.
float load_float(const void* p, FType t, int64_t i) {
    switch (t) {
        case FType::F32: return static_cast<const float*>(p)[i];
        case FType::F16: return f16_to_float(static_cast<const uint16_t*>(p)[i]);
        case FType::BF16: return bf16_to_float(static_cast<const uint16_t*>(p)[i]);
    }
    return 0.0f;
}

void store_float(void* p, FType t, int64_t i, float v) {
    switch (t) {
        case FType::F32: static_cast<float*>(p)[i] = v; break;
        case FType::F16: static_cast<uint16_t*>(p)[i] = float_to_f16(v); break;
        case FType::BF16: static_cast<uint16_t*>(p)[i] = float_to_bf16(v); break;
    }
}

float fp8_e4m3_to_float(uint8_t v) { return fp8_table().v[v]; }

namespace detail {
void fp_scales(const uint8_t* sc, int G, Mode mode, float post, float* out) {
    if (mode == Mode::Nvfp4) {
        const Fp8Table& t = fp8_table();
        for (int g = 0; g < G; ++g) out[g] = t.v[sc[g]] * post;
        return;
    }
    for (int g = 0; g < G; ++g) {  // e8m0 as e8m0_to_float reads it
        const uint8_t e = sc[g];
        // The two end codes need their own patterns: shifting 0 would give zero instead of 2^-127,
        // and shifting 0xFF would give infinity instead of NaN.
        out[g] = bitsf(e == 0 ? 0x00400000u : e == 0xFF ? 0x7FC00000u : static_cast<uint32_t>(e) << 23) * post;
    }
}
}  // namespace detail

uint8_t float_to_fp8_e4m3(float f) {
    uint32_t u = fbits(f);
    uint8_t sign = static_cast<uint8_t>((u >> 24) & 0x80);
    u &= 0x7FFFFFFFu;
    uint8_t r;
    // 543 << 21 is the bit pattern of 448, the largest finite value, whose code is 0x7E. The NaN
    // code 0x7F is never produced, so a NaN input turns into 448 with its sign.
    if (u >= (543u << 21)) {  // 480 and above, inf and NaN saturate
        r = 0x7E;
    } else if (u < (121u << 23)) {  // below 2^-6: multiples of 2^-9, ties to even
        // Rounding up to 8 gives code 0x08, which is the smallest normal value, 2^-6.
        r = static_cast<uint8_t>(std::nearbyint(bitsf(u) * 512.0f));
    } else {
        uint32_t odd = (u >> 20) & 1u;
        // Moves the exponent bias from 127 to 7 by unsigned wraparound, then rounds away 20 bits,
        // ties to even. 1.0625 lies between 1.0 and 1.125 and gives 0x38 (1.0); 1.1875 has an odd
        // kept bit and gives 0x3A (1.25).
        uint32_t v = u + (static_cast<uint32_t>(7 - 127) << 23) + 0x7FFFFu + odd;
        r = static_cast<uint8_t>(v >> 20);
    }
    return r | sign;
}

float fp4_e2m1_to_float(uint8_t v) { return kFp4Values[v & 15]; }

uint8_t float_to_fp4_e2m1(float x) {
    // The format has no NaN, so it maps to the largest positive value, 6.
    if (std::isnan(x)) return 0x7;
    uint8_t sign = std::signbit(x) ? 0x8 : 0x0;
    x = std::fabs(x);
    uint8_t b;
    // Each bound is the midpoint of two neighbouring values, and the choice of > or >= sends ties
    // to the even code: 2.5 becomes 2 (code 4), 3.5 becomes 4 (code 6). Anything above 5, infinity
    // included, saturates at 6.
    if (x > 5.0f) b = 7;
    else if (x >= 3.5f) b = 6;
    else if (x > 2.5f) b = 5;
    else if (x >= 1.75f) b = 4;
    else if (x > 1.25f) b = 3;
    else if (x >= 0.75f) b = 2;
    else if (x > 0.25f) b = 1;
    else b = 0;
    return b | sign;
}

float e8m0_to_float(uint8_t s) {
    if (s == 0) return bitsf(0x00400000u);  // 2^-127
    if (s == 0xFF) return std::numeric_limits<float>::quiet_NaN();
    return bitsf(static_cast<uint32_t>(s) << 23);
}

uint8_t float_to_e8m0_round_up(float x) {
    if (!std::isfinite(x)) return 0xFF;
    // Zero yields the smallest scale, 2^-127, not a zero scale, so an all-zero group can still be
    // divided by it.
    if (x <= 0.0f) return 0x00;
    int n = static_cast<int>(std::round(std::log2(x)));
    n = std::clamp(n, -127, 127);
    uint8_t b = static_cast<uint8_t>(n + 127);
    // The exponent was rounded to nearest, so the scale may lie below x and then goes one step up:
    // 5 gives 2^2 = 4 first, then 8. Stopping at 0xFE keeps the step from producing the NaN code.
    if (b < 0xFE && e8m0_to_float(b) < x) ++b;
    return b;
}

void check_format(const Format& f, const char* tag) {
    auto fail = [&](const std::string& what) {
        throw std::invalid_argument(std::string("[") + tag + "] " + what);
    };
    switch (f.mode) {
        case Mode::Affine:
            if (f.group != 32 && f.group != 64 && f.group != 128)
                fail("The requested group size " + std::to_string(f.group) +
                     " is not supported. The supported group sizes are 32, 64, and 128.");
            if (f.bits < 2 || f.bits > 8 || f.bits == 7)
                fail("The requested number of bits " + std::to_string(f.bits) +
                     " is not supported. The supported bits are 2, 3, 4, 5, 6 and 8.");
            break;
        case Mode::Mxfp4:
        case Mode::Mxfp8:
        case Mode::Nvfp4: {
            // The float modes have one fixed group size and width each. quantize and the
            // dequantizers pick the element format from bits alone, so a mismatch here would
            // select the wrong one.
            int gs = f.mode == Mode::Nvfp4 ? 16 : 32;
            int bits = f.mode == Mode::Mxfp8 ? 8 : 4;
            const char* name = f.mode == Mode::Mxfp4 ? "mxfp4" : f.mode == Mode::Mxfp8 ? "mxfp8" : "nvfp4";
            if (f.group != gs)
                fail(std::string(name) + " quantization requires group size " + std::to_string(gs) +
                     " but got " + std::to_string(f.group) + ".");
            if (f.bits != bits)
                fail(std::string(name) + " quantization requires bits to be " + std::to_string(bits) +
                     " but got " + std::to_string(f.bits) + ".");
            break;
        }
    }
}

// The division is exact when cols is a multiple of a supported group size, so each row starts on a
// word boundary: 32 values of 3 bits take 3 words.
int64_t packed_words(const Format& f, int64_t cols) { return cols * f.bits / 32; }

void quantize(const void* w, FType t, int64_t rows, int64_t cols, const Format& f, uint32_t* wq,
              void* scales, void* biases) {
    const int64_t words = packed_words(f, cols);
    const int64_t groups = cols / f.group;
    const float n_bins = static_cast<float>((1 << f.bits) - 1);
    const float eps = 1e-7f;
    std::vector<float> row(static_cast<size_t>(cols));
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < cols; ++c) row[c] = load_float(w, t, r * cols + c);
        auto* out = reinterpret_cast<uint8_t*>(wq + r * words);
        // put_bits only sets bits, so stale contents would corrupt the codes.
        std::memset(out, 0, static_cast<size_t>(words) * 4);
        for (int64_t g = 0; g < groups; ++g) {
            const float* v = row.data() + g * f.group;
            int64_t k0 = g * f.group;
            if (f.mode == Mode::Affine) {
                float w_min = std::numeric_limits<float>::infinity(), w_max = -w_min;
                for (int j = 0; j < f.group; ++j) {
                    w_max = std::max(w_max, v[j]);
                    w_min = std::min(w_min, v[j]);
                }
                // The end of the range with the larger magnitude becomes the bias, at code 0. If
                // that is the maximum, the scale is negative and codes count downwards from it.
                bool mask = std::fabs(w_min) > std::fabs(w_max);
                // The floor eps keeps a group of equal values from getting a zero scale.
                float scale = std::max((w_max - w_min) / n_bins, eps);
                scale = mask ? scale : -scale;
                float edge = mask ? w_min : w_max;
                float q0 = std::nearbyint(edge / scale);
                float bias = 0.0f;
                // Adjusts the scale so that zero falls on a whole code. With 4 bits and a range of
                // -1 to 2, scale is -0.2, edge 2 and q0 -10, so code 10 decodes to 2 - 0.2 * 10 =
                // 0. q0 is zero only for groups so close to zero that eps set the scale; they keep
                // bias 0.
                if (q0 != 0.0f) {
                    scale = edge / q0;
                    bias = edge;
                }
                for (int j = 0; j < f.group; ++j) {
                    float q = std::nearbyint((v[j] - bias) / scale);
                    // The adjusted scale can push the far end of the range past the last code,
                    // which would spill into neighbouring bits.
                    q = std::min(std::max(q, 0.0f), n_bins);
                    put_bits(out, k0 + j, f.bits, static_cast<uint32_t>(q));
                }
                store_float(scales, t, r * groups + g, scale);
                store_float(biases, t, r * groups + g, bias);
            } else {
                float amax = 0.0f;
                for (int j = 0; j < f.group; ++j) amax = std::max(amax, std::fabs(v[j]));
                // 6 and 448 are the largest element values, so this scale would put the group's
                // largest magnitude at the top of the format.
                float raw = amax / (f.bits == 4 ? 6.0f : 448.0f);
                uint8_t sb = f.mode == Mode::Nvfp4 ? float_to_fp8_e4m3(raw) : float_to_e8m0_round_up(raw);
                // Divides by the scale as it decodes from its byte, not by raw, because that is
                // what dequantization multiplies by. In mxfp4 a peak of 15 gives raw 2.5 and scale
                // 4; 15 / 4 = 3.75 rounds to 4 and decodes to 16.
                float scale = mx_scale(sb, f.mode);
                for (int j = 0; j < f.group; ++j) {
                    // An nvfp4 scale can round to zero, for example for an all-zero group; the
                    // test avoids dividing by it.
                    float x = scale == 0.0f ? 0.0f : v[j] / scale;
                    uint32_t q = f.bits == 8 ? float_to_fp8_e4m3(x) : float_to_fp4_e2m1(x);
                    put_bits(out, k0 + j, f.bits, q);
                }
                static_cast<uint8_t*>(scales)[r * groups + g] = sb;
            }
        }
    }
}

// The pointers must already stand at the wanted row, since groups and values are counted from 0
// here. Results stay in float, without the intermediate rounding dequantize applies for half
// outputs.
void dequantize_row_f32(const uint32_t* wq, const void* scales, const void* biases, FType st,
                        int64_t cols, const Format& f, float* out) {
    const auto* row = reinterpret_cast<const uint8_t*>(wq);
    const int64_t groups = cols / f.group;
    for (int64_t g = 0; g < groups; ++g) {
        int64_t k0 = g * f.group;
        if (f.mode == Mode::Affine) {
            float s = load_float(scales, st, g), b = load_float(biases, st, g);
            for (int j = 0; j < f.group; ++j) out[k0 + j] = s * static_cast<float>(get_bits(row, k0 + j, f.bits)) + b;
        } else {
            float s = mx_scale(static_cast<const uint8_t*>(scales)[g], f.mode);
            for (int j = 0; j < f.group; ++j) {
                uint32_t q = get_bits(row, k0 + j, f.bits);
                float v = f.bits == 8 ? fp8_e4m3_to_float(static_cast<uint8_t>(q)) : fp4_e2m1_to_float(static_cast<uint8_t>(q));
                out[k0 + j] = s * v;
            }
        }
    }
}

void dequantize(const uint32_t* wq, const void* scales, const void* biases, FType st,
                int64_t rows, int64_t cols, const Format& f, void* out, FType out_t) {
    const int64_t words = packed_words(f, cols);
    const int64_t groups = cols / f.group;
    // Bytes per scale, needed because the row offsets into scales and biases are taken on byte
    // pointers.
    const int ss = f.mode == Mode::Affine ? ftype_size(st) : 1;
    for (int64_t r = 0; r < rows; ++r) {
        const auto* row = reinterpret_cast<const uint8_t*>(wq + r * words);
        for (int64_t g = 0; g < groups; ++g) {
            int64_t k0 = g * f.group;
            // The group bound matches the size of the local array q; larger groups take the
            // general path below.
            if (f.mode == Mode::Affine && (f.bits == 4 || f.bits == 8) && f.group <= 128) {
                // whole bytes per value pair or value: unpack, then the same arithmetic
                const auto* sp = static_cast<const uint8_t*>(scales) + (r * groups) * ss;
                const auto* bp = static_cast<const uint8_t*>(biases) + (r * groups) * ss;
                const float s = load_float(sp, st, g), b = load_float(bp, st, g);
                float q[128];
                if (f.bits == 4) {
                    const uint8_t* p = row + k0 / 2;
                    for (int j = 0; j < f.group / 2; ++j) {
                        // Low nibble first, matching put_bits: an even position has shift 0, an
                        // odd one shift 4.
                        q[2 * j] = static_cast<float>(p[j] & 15);
                        q[2 * j + 1] = static_cast<float>(p[j] >> 4);
                    }
                } else {
                    for (int j = 0; j < f.group; ++j) q[j] = static_cast<float>(row[k0 + j]);
                }
                const int64_t o = r * cols + k0;
                if (out_t == FType::F32) {
                    float* d = static_cast<float*>(out) + o;
                    for (int j = 0; j < f.group; ++j) d[j] = s * q[j] + b;
                } else if (out_t == FType::BF16) {
                    uint16_t* d = static_cast<uint16_t*>(out) + o;
                    // Rounds twice on purpose, after the product and after the sum, and must stay
                    // equal to the general path's round_h form; a single rounding could change the
                    // last bit.
                    for (int j = 0; j < f.group; ++j) d[j] = bf16_round(bf16_value(bf16_round(s * q[j])) + b);
                } else {
                    uint16_t* d = static_cast<uint16_t*>(out) + o;
                    for (int j = 0; j < f.group; ++j) d[j] = float_to_f16(f16_to_float(float_to_f16(s * q[j])) + b);
                }
                continue;
            }
            if (f.mode == Mode::Affine) {
                const auto* sp = static_cast<const uint8_t*>(scales) + (r * groups) * ss;
                const auto* bp = static_cast<const uint8_t*>(biases) + (r * groups) * ss;
                float s = load_float(sp, st, g), b = load_float(bp, st, g);
                for (int j = 0; j < f.group; ++j) {
                    float q = static_cast<float>(get_bits(row, k0 + j, f.bits));
                    float v;
                    if (out_t == FType::F32) {
                        v = s * q + b;
                    } else {
                        // product and sum each rounded to the half type, as the
                        // element-wise form computes it
                        auto round_h = [&](float x) {
                            return out_t == FType::BF16 ? bf16_to_float(float_to_bf16(x))
                                                        : f16_to_float(float_to_f16(x));
                        };
                        v = round_h(round_h(s * q) + b);
                    }
                    store_float(out, out_t, r * cols + k0 + j, v);
                }
            } else {
                float s = mx_scale(static_cast<const uint8_t*>(scales)[r * groups + g], f.mode);
                for (int j = 0; j < f.group; ++j) {
                    uint32_t q = get_bits(row, k0 + j, f.bits);
                    float v = f.bits == 8 ? fp8_e4m3_to_float(static_cast<uint8_t>(q))
                                          : fp4_e2m1_to_float(static_cast<uint8_t>(q));
                    // There is no bias in these modes, so the product is rounded just once, by the
                    // store.
                    store_float(out, out_t, r * cols + k0 + j, s * v);
                }
            }
        }
    }
}

}  // namespace mx::kernels::quant
