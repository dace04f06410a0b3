// Included by one file per instruction-set level with SIMD_NS defined; everything
// except table() has internal linkage so the copies never mix.
#include <cstdint>

#include "kernels/simd.h"

namespace mx::simd::SIMD_NS {
namespace {

inline float bits_to_f(uint32_t u) { return __builtin_bit_cast(float, u); }
inline uint32_t f_to_bits(float f) { return __builtin_bit_cast(uint32_t, f); }

// exp with about 1 ulp error; inf/0 beyond the float range, nan stays nan.
inline float exp1(float x) {
    // nan takes the lower bound here (its result is replaced below): converting it to an
    // integer would be undefined
    float xc = x > 88.7228393f ? 88.7228393f : (x >= -103.972f ? x : -103.972f);
    float k = __builtin_rintf(xc * 1.44269504088896341f);
    float r = xc - k * 0.693359375f;
    r = r - k * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    // 2^k in two steps so that k down to -150 (subnormal results) works
    int32_t ki = static_cast<int32_t>(k);
    int32_t k1 = ki / 2;
    int32_t k2 = ki - k1;
    float s1 = bits_to_f(static_cast<uint32_t>(k1 + 127) << 23);
    float s2 = bits_to_f(static_cast<uint32_t>(k2 + 127) << 23);
    float res = p * s1 * s2;
    res = x > 88.7228393f ? __builtin_inff() : res;
    res = x < -103.972f ? 0.0f : res;
    return x != x ? x : res;
}

// Natural log within about 1 ulp: log(0) = -inf, negatives and nan give nan, inf stays.
inline float log1(float x) {
    uint32_t u = f_to_bits(x);
    // subnormals scaled into the normal range first
    const bool sub = u < 0x00800000u;
    u = sub ? f_to_bits(x * 8388608.0f) : u;
    int32_t e = static_cast<int32_t>(u >> 23) - (sub ? 150 : 127);
    float m = bits_to_f((u & 0x007fffffu) | 0x3f800000u);  // [1, 2)
    const bool big = m > 1.41421356f;
    m = big ? m * 0.5f : m;
    e = big ? e + 1 : e;
    const float f = m - 1.0f, z = f * f;
    float p = 7.0376836292e-2f;
    p = p * f - 1.1514610310e-1f;
    p = p * f + 1.1676998740e-1f;
    p = p * f - 1.2420140846e-1f;
    p = p * f + 1.4249322787e-1f;
    p = p * f - 1.6668057665e-1f;
    p = p * f + 2.0000714765e-1f;
    p = p * f - 2.4999993993e-1f;
    p = p * f + 3.3333331174e-1f;
    const float fe = static_cast<float>(e);
    float y = f * z * p + fe * -2.12194440e-4f;
    y = y - 0.5f * z;
    float r = (f + y) + fe * 0.693359375f;
    r = x == 0.0f ? -__builtin_inff() : r;
    r = x == __builtin_inff() ? x : r;
    return x < 0.0f || x != x ? __builtin_nanf("") : r;
}

void k_log(const float* a, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) o[i] = log1(a[i]);
}
void k_exp(const float* a, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) o[i] = exp1(a[i]);
}
void k_sigmoid(const float* a, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) o[i] = 1.0f / (1.0f + exp1(-a[i]));
}
void k_neg(const float* a, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) o[i] = -a[i];
}
void k_abs(const float* a, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) o[i] = __builtin_fabsf(a[i]);
}
void k_square(const float* a, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) o[i] = a[i] * a[i];
}
void k_sqrt(const float* a, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) o[i] = __builtin_sqrtf(a[i]);
}
void k_rsqrt(const float* a, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) o[i] = 1.0f / __builtin_sqrtf(a[i]);
}

void k_add(const float* a, const float* b, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) o[i] = a[i] + b[i];
}
void k_sub(const float* a, const float* b, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) o[i] = a[i] - b[i];
}
void k_mul(const float* a, const float* b, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) o[i] = a[i] * b[i];
}
// silu(a) * b, the sigmoid as k_sigmoid computes it
void k_silu_mul(const float* a, const float* b, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) o[i] = a[i] * (1.0f / (1.0f + exp1(-a[i]))) * b[i];
}
void k_div(const float* a, const float* b, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) o[i] = a[i] / b[i];
}
// nan-propagating like the generic kernels
void k_max(const float* a, const float* b, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        float x = a[i], y = b[i];
        o[i] = (x != x || x > y) ? x : y;
    }
}
void k_min(const float* a, const float* b, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        float x = a[i], y = b[i];
        o[i] = (x != x || x < y) ? x : y;
    }
}

// Sums with 16 lanes so the result does not depend on the vector width.
float k_sum(const float* a, int64_t n) {
    float acc[16] = {0};
    int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 16; ++j) acc[j] += a[i + j];
    float tail = 0;
    for (; i < n; ++i) tail += a[i];
    for (int w = 8; w >= 1; w /= 2)
        for (int j = 0; j < w; ++j) acc[j] += acc[j + w];
    return acc[0] + tail;
}
// Sixteen lanes of partial results (GCC vector types: the selects vectorize on every
// level); any nan gives nan.
typedef float F16v __attribute__((vector_size(64)));
typedef int32_t I16v __attribute__((vector_size(64)));

template <bool MAX>
float k_rext(const float* a, int64_t n) {
    const float init = MAX ? -__builtin_inff() : __builtin_inff();
    F16v m;
    I16v nan;
    for (int l = 0; l < 16; ++l) m[l] = init, nan[l] = 0;
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        F16v x;
        __builtin_memcpy(&x, a + i, sizeof x);
        nan |= x != x;
        m = MAX ? (x > m ? x : m) : (x < m ? x : m);
    }
    float r = init;
    int32_t any = 0;
    for (int l = 0; l < 16; ++l) {
        r = MAX ? (m[l] > r ? m[l] : r) : (m[l] < r ? m[l] : r);
        any |= nan[l];
    }
    for (; i < n; ++i) {
        float x = a[i];
        any |= x != x;
        r = MAX ? (x > r ? x : r) : (x < r ? x : r);
    }
    return any ? __builtin_nanf("") : r;
}
float k_rmax(const float* a, int64_t n) { return k_rext<true>(a, n); }
float k_rmin(const float* a, int64_t n) { return k_rext<false>(a, n); }

void k_f16_to_f32(const uint16_t* a, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        uint32_t h = a[i];
        uint32_t sign = (h & 0x8000u) << 16;
        uint32_t em = h & 0x7fffu;
        // normal/inf/nan by shifting and rebiasing; subnormals by a float multiply
        uint32_t normal = (em << 13) + 0x38000000u;
        normal = em >= 0x7c00u ? (normal + 0x38000000u) : normal;
        float sub = static_cast<float>(static_cast<int32_t>(em)) * 5.9604644775390625e-8f;
        uint32_t bits = em < 0x0400u ? f_to_bits(sub) : normal;
        o[i] = bits_to_f(bits | sign);
    }
}
void k_bf16_to_f32(const uint16_t* a, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) o[i] = bits_to_f(static_cast<uint32_t>(a[i]) << 16);
}
void k_f32_to_bf16(const float* a, uint16_t* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        uint32_t u = f_to_bits(a[i]);
        uint32_t r = (u + 0x7fffu + ((u >> 16) & 1u)) >> 16;
        bool nan = (u & 0x7fffffffu) > 0x7f800000u;
        o[i] = static_cast<uint16_t>(nan ? ((u >> 16) | 0x40u) : r);
    }
}
void k_f32_to_f16(const float* a, uint16_t* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        uint32_t u = f_to_bits(a[i]);
        uint32_t sign = (u >> 16) & 0x8000u;
        u &= 0x7fffffffu;
        uint32_t odd = (u >> 13) & 1u;
        uint32_t normal = (u + 0xc8000fffu + odd) >> 13;
        float sf = bits_to_f(u) + 0.5f;
        uint32_t sub = f_to_bits(sf) - 0x3f000000u;
        uint32_t r = u < 0x38800000u ? sub : normal;
        r = u >= 0x477ff000u ? 0x7c00u : r;
        r = u > 0x7f800000u ? 0x7e00u : r;
        o[i] = static_cast<uint16_t>(r | sign);
    }
}

float k_exp_sum(const float* a, float m, float* o, int64_t n) {
    for (int64_t i = 0; i < n; ++i) o[i] = exp1(a[i] - m);
    return k_sum(o, n);
}
void k_scale(float* a, float s, int64_t n) {
    for (int64_t i = 0; i < n; ++i) a[i] *= s;
}

float k_dot_bf16(const uint16_t* w, const float* x, int64_t n) {
    float acc[16] = {0};
    int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 16; ++j) acc[j] += bits_to_f(static_cast<uint32_t>(w[i + j]) << 16) * x[i + j];
    float tail = 0;
    for (; i < n; ++i) tail += bits_to_f(static_cast<uint32_t>(w[i]) << 16) * x[i];
    for (int s = 8; s >= 1; s /= 2)
        for (int j = 0; j < s; ++j) acc[j] += acc[j + s];
    return acc[0] + tail;
}
void k_dot4_bf16(const uint16_t* w, int64_t ld, const float* x, int64_t n, float* out) {
    const uint16_t* w0 = w;
    const uint16_t* w1 = w + ld;
    const uint16_t* w2 = w + 2 * ld;
    const uint16_t* w3 = w + 3 * ld;
    float a0[16] = {0}, a1[16] = {0}, a2[16] = {0}, a3[16] = {0};
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int j = 0; j < 16; ++j) {
            float xv = x[i + j];
            a0[j] += bits_to_f(static_cast<uint32_t>(w0[i + j]) << 16) * xv;
            a1[j] += bits_to_f(static_cast<uint32_t>(w1[i + j]) << 16) * xv;
            a2[j] += bits_to_f(static_cast<uint32_t>(w2[i + j]) << 16) * xv;
            a3[j] += bits_to_f(static_cast<uint32_t>(w3[i + j]) << 16) * xv;
        }
    }
    float t0 = 0, t1 = 0, t2 = 0, t3 = 0;
    for (; i < n; ++i) {
        t0 += bits_to_f(static_cast<uint32_t>(w0[i]) << 16) * x[i];
        t1 += bits_to_f(static_cast<uint32_t>(w1[i]) << 16) * x[i];
        t2 += bits_to_f(static_cast<uint32_t>(w2[i]) << 16) * x[i];
        t3 += bits_to_f(static_cast<uint32_t>(w3[i]) << 16) * x[i];
    }
    for (int s = 8; s >= 1; s /= 2)
        for (int j = 0; j < s; ++j) {
            a0[j] += a0[j + s];
            a1[j] += a1[j + s];
            a2[j] += a2[j + s];
            a3[j] += a3[j + s];
        }
    out[0] = a0[0] + t0;
    out[1] = a1[0] + t1;
    out[2] = a2[0] + t2;
    out[3] = a3[0] + t3;
}

float k_dot_f16(const uint16_t* w, const float* x, int64_t n) {
    float buf[256];
    float total = 0;
    for (int64_t i = 0; i < n; i += 256) {
        int64_t m = n - i < 256 ? n - i : 256;
        k_f16_to_f32(w + i, buf, m);
        float acc[16] = {0};
        int64_t j = 0;
        for (; j + 16 <= m; j += 16)
            for (int l = 0; l < 16; ++l) acc[l] += buf[j + l] * x[i + j + l];
        float tail = 0;
        for (; j < m; ++j) tail += buf[j] * x[i + j];
        for (int s = 8; s >= 1; s /= 2)
            for (int l = 0; l < s; ++l) acc[l] += acc[l + s];
        total += acc[0] + tail;
    }
    return total;
}

// Lanes side by side so that the rounds vectorize; the rotations are constants.
void k_threefry(uint32_t k0, uint32_t k1, uint32_t c0, uint32_t c1, int64_t n, uint32_t* o0, uint32_t* o1) {
    const uint32_t ks[3] = {k0, k1, k0 ^ k1 ^ 0x1BD11BDAu};
#define TF_MIX(r)                          \
    x0 += x1;                              \
    x1 = (x1 << (r)) | (x1 >> (32 - (r))); \
    x1 ^= x0;
#define TF_INJECT(i)                \
    x0 += ks[((i) + 1) % 3];        \
    x1 += ks[((i) + 2) % 3] + (i) + 1u;
    for (int64_t j = 0; j < n; ++j) {
        uint32_t x0 = c0 + static_cast<uint32_t>(j) + ks[0];
        uint32_t x1 = c1 + static_cast<uint32_t>(j) + ks[1];
        TF_MIX(13) TF_MIX(15) TF_MIX(26) TF_MIX(6) TF_INJECT(0)
        TF_MIX(17) TF_MIX(29) TF_MIX(16) TF_MIX(24) TF_INJECT(1)
        TF_MIX(13) TF_MIX(15) TF_MIX(26) TF_MIX(6) TF_INJECT(2)
        TF_MIX(17) TF_MIX(29) TF_MIX(16) TF_MIX(24) TF_INJECT(3)
        TF_MIX(13) TF_MIX(15) TF_MIX(26) TF_MIX(6) TF_INJECT(4)
        o0[j] = x0;
        o1[j] = x1;
    }
#undef TF_MIX
#undef TF_INJECT
}

}  // namespace

const Table& table() {
    static const Table t = {
        SIMD_LEVEL, k_exp, k_log, k_sigmoid, k_neg, k_abs, k_square, k_sqrt, k_rsqrt, k_add, k_sub, k_mul, k_div, k_max,
        k_min, k_silu_mul, k_sum, k_rmax, k_rmin, k_f16_to_f32, k_bf16_to_f32, k_f32_to_f16, k_f32_to_bf16, k_exp_sum, k_scale, k_dot_bf16, k_dot_f16, k_dot4_bf16,
        k_threefry,
    };
    return t;
}

}  // namespace mx::simd::SIMD_NS
