// Raw quantized and half-precision kernels against naive references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/quant/quant.h"
#include "mx/cpu.h"
#include "mx/parallel.h"

namespace q = mx::kernels::quant;
using q::Format;
using q::FType;
using q::Mode;

namespace {

// ---- an independent reading of the packed formats ----
uint32_t code_at(const uint32_t* row, int64_t k, int bits) {
    const auto* b = reinterpret_cast<const uint8_t*>(row);
    uint64_t v = 0;
    int64_t bit = k * bits;
    // only the bytes the code covers: the last code of a buffer ends in its last byte
    for (int i = 0; i < (bit % 8 + bits + 7) / 8; ++i) v |= static_cast<uint64_t>(b[bit / 8 + i]) << (8 * i);
    return static_cast<uint32_t>((v >> (bit % 8)) & ((1u << bits) - 1));
}

double e2m1(uint32_t c) {
    static const double v[8] = {0, 0.5, 1, 1.5, 2, 3, 4, 6};
    return (c & 8) ? -v[c & 7] : v[c & 7];
}
double e4m3(uint32_t c) {
    int e = (c >> 3) & 15, m = c & 7;
    double x = e == 0 ? std::ldexp(m, -9) : std::ldexp(1.0 + m / 8.0, e - 7);
    return (c & 0x80) ? -x : x;
}
double scale_value(uint8_t s, Mode m) { return m == Mode::Nvfp4 ? e4m3(s) : std::ldexp(1.0, int(s) - 127); }

// Dequantized matrix [rows][cols] in double.
std::vector<double> reference_weights(const std::vector<uint32_t>& wq, const std::vector<uint8_t>& sc,
                                      const std::vector<uint8_t>& bi, FType st, int64_t rows, int64_t cols,
                                      const Format& f) {
    std::vector<double> out(rows * cols);
    int64_t words = cols * f.bits / 32, G = cols / f.group;
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t k = 0; k < cols; ++k) {
            uint32_t c = code_at(wq.data() + r * words, k, f.bits);
            int64_t g = r * G + k / f.group;
            double v;
            if (f.mode == Mode::Affine) {
                v = q::load_float(sc.data(), st, g) * double(c) + q::load_float(bi.data(), st, g);
            } else {
                v = scale_value(sc[g], f.mode) * (f.bits == 8 ? e4m3(c) : e2m1(c));
            }
            out[r * cols + k] = v;
        }
    return out;
}

std::vector<float> random_floats(int64_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = d(gen);
    return v;
}

std::vector<uint8_t> as_type(const std::vector<float>& v, FType t) {
    std::vector<uint8_t> out(v.size() * q::ftype_size(t));
    for (size_t i = 0; i < v.size(); ++i) q::store_float(out.data(), t, i, v[i]);
    return out;
}

struct Quantized {
    std::vector<uint32_t> w;
    std::vector<uint8_t> scales, biases;
};

Quantized quantize(const std::vector<float>& w, FType t, int64_t rows, int64_t cols, const Format& f) {
    Quantized r;
    auto src = as_type(w, t);
    r.w.assign(rows * cols * f.bits / 32, 0);
    int ss = f.mode == Mode::Affine ? q::ftype_size(t) : 1;
    r.scales.assign(rows * (cols / f.group) * ss, 0);
    r.biases.assign(rows * (cols / f.group) * ss, 0);
    q::quantize(src.data(), t, rows, cols, f, r.w.data(), r.scales.data(), r.biases.data());
    return r;
}

// The transposed [N, K] matrix of a quantized copy, steps and offsets of type st.
q::QMatrix matrix_of(const Quantized& qz, const Format& f, int64_t N, int64_t K, FType st = FType::BF16) {
    q::QMatrix qm;
    qm.w = qz.w.data();
    qm.scales = qz.scales.data();
    qm.biases = qz.biases.data();
    qm.stype = st;
    qm.fmt = f;
    qm.N = N;
    qm.K = K;
    return qm;
}

// Matrix e of a stack of matrices laid out one after another (weights w_stride words and
// steps and offsets s_bytes bytes apart).
q::QMatrix stacked_matrix(const q::QMatrix& first, int64_t e, int64_t w_stride, int64_t s_bytes) {
    q::QMatrix m = first;
    m.w = first.w + e * w_stride;
    m.scales = static_cast<const uint8_t*>(first.scales) + e * s_bytes;
    m.biases = static_cast<const uint8_t*>(first.biases) + e * s_bytes;
    return m;
}

const char* mode_name(Mode m) {
    switch (m) {
        case Mode::Affine: return "affine";
        case Mode::Mxfp4: return "mxfp4";
        case Mode::Mxfp8: return "mxfp8";
        case Mode::Nvfp4: return "nvfp4";
    }
    return "?";
}

std::vector<Format> all_formats() {
    std::vector<Format> v;
    for (int bits : {2, 3, 4, 5, 6, 8})
        for (int g : {32, 64, 128}) v.push_back({Mode::Affine, bits, g});
    v.push_back({Mode::Mxfp4, 4, 32});
    v.push_back({Mode::Mxfp8, 8, 32});
    v.push_back({Mode::Nvfp4, 4, 16});
    return v;
}

}  // namespace

TEST(QuantScalars, ConversionsRoundToNearestEven) {
    struct Case {
        float in;
        uint8_t fp8;
    };
    // E4M3: exact values, ties to even, the subnormal range, saturation at 448
    for (auto c : std::vector<Case>{{1.0f, 0x38}, {1.0625f, 0x38}, {1.1875f, 0x3A}, {448.0f, 0x7E}, {1000.0f, 0x7E},
                                    {-2.0f, 0xC0}, {0.001953125f, 0x01}, {0.0029296875f, 0x02}, {0.0f, 0x00},
                                    {0.015625f, 0x08}})
        EXPECT_EQ(q::float_to_fp8_e4m3(c.in), c.fp8) << c.in;
    for (int i = 0; i < 256; ++i) {
        if ((i & 0x7F) == 0x7F) continue;
        EXPECT_EQ(q::float_to_fp8_e4m3(q::fp8_e4m3_to_float(uint8_t(i))), i == 0x80 ? 0x80 : i) << i;
    }
    // E2M1 midpoints go to the even code
    struct Fp4 {
        float in;
        uint8_t code;
    };
    for (auto c : std::vector<Fp4>{{0.25f, 0}, {0.75f, 2}, {1.25f, 2}, {1.75f, 4}, {2.5f, 4}, {3.5f, 6}, {5.0f, 6},
                                   {7.0f, 7}, {-0.75f, 10}, {-5.5f, 15}})
        EXPECT_EQ(q::float_to_fp4_e2m1(c.in), c.code) << c.in;
    // E8M0 scales round up so the largest element never saturates
    EXPECT_EQ(q::float_to_e8m0_round_up(1.0f), 127);
    EXPECT_EQ(q::float_to_e8m0_round_up(1.01f), 128);
    EXPECT_EQ(q::float_to_e8m0_round_up(0.75f), 127);
    EXPECT_EQ(q::float_to_e8m0_round_up(0.0f), 0);
    EXPECT_EQ(q::e8m0_to_float(0), std::ldexp(1.0f, -127));
    // half types
    EXPECT_EQ(q::float_to_bf16(1.00390625f), 0x3F80);  // tie to even
    EXPECT_EQ(q::float_to_bf16(1.01171875f), 0x3F82);
    EXPECT_EQ(q::float_to_f16(65520.0f), 0x7C00);
    EXPECT_EQ(q::float_to_f16(65504.0f), 0x7BFF);
    EXPECT_EQ(q::float_to_f16(std::ldexp(1.0f, -24)), 0x0001);
    EXPECT_EQ(q::float_to_f16(std::ldexp(1.5f, -25)), 0x0001);
    EXPECT_EQ(q::float_to_f16(1.00048828125f), 0x3C00);
    for (uint32_t h = 0; h < 0x7C00; h += 7) EXPECT_EQ(q::float_to_f16(q::f16_to_float(uint16_t(h))), h);
}

// One group of codes written by hand: 3, 5 and 6 bits form a little-endian bit stream.
TEST(QuantFormats, PackedLayoutsOfOddWidths) {
    struct Case {
        int bits;
        std::vector<uint32_t> codes;  // leading codes of the group
        std::vector<uint8_t> bytes;   // their packed bytes
    };
    std::vector<Case> cases = {
        {3, {1, 2, 3, 4, 5, 6, 7, 0}, {0xD1, 0x58, 0x1F}},
        {5, {1, 2, 3, 4, 5, 6, 7, 8}, {0x41, 0x0C, 0x52, 0xCC, 0x41}},
        {6, {1, 2, 3, 4}, {0x81, 0x30, 0x10}},
    };
    for (const auto& c : cases) {
        const int nb = (1 << c.bits) - 1;
        std::vector<uint32_t> codes(32, 0);
        for (size_t i = 0; i < c.codes.size(); ++i) codes[i] = c.codes[i];
        codes[30] = 0;
        codes[31] = nb;
        // with the maximum as the larger edge, the quantizer maps w to nb - w exactly
        std::vector<float> w(32);
        for (int i = 0; i < 32; ++i) w[i] = float(nb - int(codes[i]));
        Format f{Mode::Affine, c.bits, 32};
        auto qz = quantize(w, FType::F32, 1, 32, f);
        auto* bytes = reinterpret_cast<const uint8_t*>(qz.w.data());
        for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(bytes[i], c.bytes[i]) << c.bits << " bits, byte " << i;
        float s, b;
        std::memcpy(&s, qz.scales.data(), 4);
        std::memcpy(&b, qz.biases.data(), 4);
        EXPECT_EQ(s, -1.0f);
        EXPECT_EQ(b, float(nb));
        std::vector<float> back(32);
        q::dequantize(qz.w.data(), qz.scales.data(), qz.biases.data(), FType::F32, 1, 32, f, back.data(), FType::F32);
        EXPECT_EQ(back, w) << c.bits << " bits";
    }
}

// Affine dequantization into each output type equals the element-wise form: float32
// s * q + b, half types with the product and the sum each rounded to the type.
TEST(QuantFormats, DequantizeIntoEachTypeIsTheElementwiseForm) {
    const int64_t rows = 3, cols = 256;
    for (int bits : {3, 4, 8})
        for (int group : {32, 64, 128})
            for (FType st : {FType::F32, FType::BF16, FType::F16})
                for (FType ot : {FType::F32, FType::BF16, FType::F16}) {
                    const Format f{Mode::Affine, bits, group};
                    auto qz = quantize(random_floats(rows * cols, bits * 7 + group, -2, 2), st, rows, cols, f);
                    std::vector<uint8_t> got(rows * cols * q::ftype_size(ot));
                    q::dequantize(qz.w.data(), qz.scales.data(), qz.biases.data(), st, rows, cols, f, got.data(), ot);
                    const int64_t words = cols * bits / 32, G = cols / group;
                    for (int64_t r = 0; r < rows; ++r)
                        for (int64_t k = 0; k < cols; ++k) {
                            const float c = float(code_at(qz.w.data() + r * words, k, bits));
                            const float sv = q::load_float(qz.scales.data(), st, r * G + k / group);
                            const float bv = q::load_float(qz.biases.data(), st, r * G + k / group);
                            float want = sv * c + bv;
                            if (ot != FType::F32) {
                                auto round_to = [&](float x) {
                                    return ot == FType::BF16 ? q::bf16_to_float(q::float_to_bf16(x))
                                                             : q::f16_to_float(q::float_to_f16(x));
                                };
                                want = round_to(round_to(sv * c) + bv);
                            }
                            ASSERT_EQ(q::load_float(got.data(), ot, r * cols + k), want)
                                << bits << " bits, group " << group << ", row " << r << ", col " << k;
                        }
                }
}

// dequantize(quantize(w)) stays within half a step (affine) or the element format's spacing,
// and the larger-magnitude edge of each affine group comes back exactly.
TEST(QuantFormats, RoundTripWithinTheFormatBound) {
    const int64_t rows = 3, cols = 256;
    for (const auto& f : all_formats()) {
        for (FType t : {FType::F32, FType::BF16}) {
            auto w = random_floats(rows * cols, 7 + f.bits * 3 + f.group, -2.0f, 1.5f);
            auto wt = as_type(w, t);
            for (size_t i = 0; i < w.size(); ++i) w[i] = q::load_float(wt.data(), t, i);
            auto qz = quantize(w, t, rows, cols, f);
            auto ref = reference_weights(qz.w, qz.scales, qz.biases, t, rows, cols, f);
            std::vector<float> back(rows * cols);
            q::dequantize(qz.w.data(), qz.scales.data(), qz.biases.data(), t, rows, cols, f, back.data(), FType::F32);
            const int64_t G = cols / f.group;
            for (int64_t r = 0; r < rows; ++r)
                for (int64_t g = 0; g < G; ++g) {
                    double amax = 0, lo = 1e9, hi = -1e9;
                    for (int j = 0; j < f.group; ++j) {
                        double v = w[r * cols + g * f.group + j];
                        amax = std::max(amax, std::fabs(v));
                        lo = std::min(lo, v);
                        hi = std::max(hi, v);
                    }
                    const int nb = (1 << f.bits) - 1;
                    for (int j = 0; j < f.group; ++j) {
                        int64_t i = r * cols + g * f.group + j;
                        ASSERT_NEAR(back[i], ref[i], 1e-6 * (1 + std::fabs(ref[i]))) << mode_name(f.mode);
                        double bound;
                        if (f.mode == Mode::Affine && t == FType::F32) {
                            // the nearest value the group's scale and bias can represent
                            double s = q::load_float(qz.scales.data(), t, r * G + g);
                            double b = q::load_float(qz.biases.data(), t, r * G + g);
                            bound = 1e9;
                            for (int c = 0; c <= nb; ++c) bound = std::min(bound, std::fabs(s * c + b - w[i]));
                            bound = bound * (1 + 1e-5) + 1e-6;
                        } else if (f.mode == Mode::Affine) {
                            bound = (hi - lo) / nb * (0.5 + nb / 2.0) + amax / 128;
                        } else {
                            bound = amax * (f.bits == 8 ? 1.0 / 16 : 1.0 / 3);  // half a step of the top binade
                        }
                        ASSERT_LE(std::fabs(back[i] - w[i]), bound)
                            << mode_name(f.mode) << " bits " << f.bits << " group " << f.group << " at " << i;
                    }
                    if (f.mode == Mode::Affine && t == FType::F32) {
                        double edge = std::fabs(lo) > std::fabs(hi) ? lo : hi;
                        bool found = false;
                        for (int j = 0; j < f.group; ++j) found |= back[r * cols + g * f.group + j] == float(edge);
                        EXPECT_TRUE(found) << "edge of group " << g << " bits " << f.bits;
                    }
                }
        }
    }
}

namespace {

// Products: x [M, K] times the quantized W, against double arithmetic on the dequantized W.
void check_qmm(const Format& f, bool transpose, int64_t M, int64_t N, int64_t K, FType xt, FType st, uint32_t seed) {
    SCOPED_TRACE(std::string(mode_name(f.mode)) + " bits " + std::to_string(f.bits) + " group " +
                 std::to_string(f.group) + (transpose ? " T" : " N") + " M " + std::to_string(M) + " N " +
                 std::to_string(N) + " K " + std::to_string(K));
    const int64_t rows = transpose ? N : K, cols = transpose ? K : N;
    auto w = random_floats(rows * cols, seed, -0.5f, 0.5f);
    auto qz = quantize(w, st, rows, cols, f);
    auto wd = reference_weights(qz.w, qz.scales, qz.biases, st, rows, cols, f);
    auto x = random_floats(M * K, seed + 1, -1.0f, 1.0f);
    auto xb = as_type(x, xt);
    for (size_t i = 0; i < x.size(); ++i) x[i] = q::load_float(xb.data(), xt, i);
    q::QMatrix qm = matrix_of(qz, f, N, K, st);
    qm.transpose = transpose;
    std::vector<uint8_t> out(M * N * q::ftype_size(xt));
    q::qmm(xb.data(), xt, M, qm, out.data());
    for (int64_t m = 0; m < M; ++m)
        for (int64_t n = 0; n < N; ++n) {
            double ref = 0, mag = 0, w2 = 0;
            for (int64_t k = 0; k < K; ++k) {
                double wv = transpose ? wd[n * K + k] : wd[k * N + n];
                ref += x[m * K + k] * wv;
                mag += std::fabs(x[m * K + k] * wv);
                w2 += wv * wv;
            }
            double got = q::load_float(out.data(), xt, m * N + n);
            // activations may be rounded to int8 steps of their group's maximum (int16 for
            // single rows by default): allow a few standard deviations of that rounding
            const int ab = q::activation_bits(qm, M);
            double step = ab == 16 ? 1.0 / 32767 : ab == 15 ? 1.0 / 16383 : ab == 8 ? 1.0 / 127 : 0.0;
            double tol = 3 * step * std::sqrt(w2) + 1e-5 * mag + 1e-6 + (xt == FType::F32 ? 0 : std::fabs(ref) / 128);
            ASSERT_NEAR(got, ref, tol) << "at " << m << "," << n;
        }
}

}  // namespace

TEST(QuantMatmul, EqualsTheDequantizedProduct) {
    uint32_t seed = 11;
    for (const auto& f : all_formats())
        for (bool tr : {true, false})
            for (int64_t M : {1, 3, 9}) {
                int64_t K = tr ? f.group * 3 : 37, N = tr ? 37 : f.group * 2;
                check_qmm(f, tr, M, N, K, FType::F32, FType::F32, seed++);
            }
}

TEST(QuantMatmul, HalfActivationsScalesAndLongRows) {
    uint32_t seed = 101;
    for (Format f : {Format{Mode::Affine, 4, 64}, Format{Mode::Affine, 4, 128}, Format{Mode::Affine, 8, 32},
                     Format{Mode::Affine, 3, 128}, Format{Mode::Mxfp4, 4, 32}, Format{Mode::Nvfp4, 4, 16},
                     Format{Mode::Mxfp8, 8, 32}})
        for (FType t : {FType::BF16, FType::F16})
            for (int64_t M : {1, 5, 20})
                // 1152: nine units of 128, a part-filled last block of group steps
                for (int64_t K : {int64_t(1024 + f.group), int64_t(1152), int64_t(2048)})
                    check_qmm(f, true, M, 70, K, t, t, seed++);
}

TEST(QuantMatmul, SameResultsOnOneAndAllThreads) {
    const int all = mx::num_threads();
    for (Format f : {Format{Mode::Affine, 4, 64}, Format{Mode::Affine, 6, 32}, Format{Mode::Mxfp4, 4, 32}})
        for (int64_t M : {1, 4, 16}) {
            const int64_t N = 300, K = 512;
            auto w = random_floats(N * K, 5, -1, 1);
            auto qz = quantize(w, FType::BF16, N, K, f);
            auto x = as_type(random_floats(M * K, 6, -1, 1), FType::BF16);
            const q::QMatrix qm = matrix_of(qz, f, N, K);
            std::vector<uint8_t> o1(M * N * 2), o8(M * N * 2);
            mx::set_num_threads(1);
            q::qmm(x.data(), FType::BF16, M, qm, o1.data());
            mx::set_num_threads(all > 1 ? all : 4);
            q::qmm(x.data(), FType::BF16, M, qm, o8.data());
            mx::set_num_threads(all);
            EXPECT_EQ(o1, o8) << mode_name(f.mode) << " M " << M;
        }
}

// The vector paths take several weight rows at a time: a column computed alone (as the last
// rows of a range, or by another thread) equals the same column of the whole product, bit for
// bit, whatever block it fell in.
TEST(QuantMatmul, ColumnsAloneEqualTheWholeProduct) {
    for (Format f : {Format{Mode::Affine, 4, 64}, Format{Mode::Affine, 4, 128}, Format{Mode::Affine, 8, 64},
                     Format{Mode::Affine, 3, 32}})
        for (int64_t M : {1, 2, 6}) {
            const int64_t N = 23, K = 512;
            SCOPED_TRACE("bits " + std::to_string(f.bits) + " group " + std::to_string(f.group) + " M " + std::to_string(M));
            auto qz = quantize(random_floats(N * K, 41, -1, 1), FType::BF16, N, K, f);
            auto x = random_floats(M * K, 42, -1, 1);
            const q::QMatrix qm = matrix_of(qz, f, N, K);
            std::vector<float> whole(M * N), alone(M * N);  // float results: no rounding hides a difference
            q::qmm(x.data(), FType::F32, M, qm, whole.data());
            for (int64_t n = 0; n < N; ++n) q::qmm_cols(x.data(), FType::F32, M, qm, alone.data(), N, n, n + 1);
            EXPECT_EQ(whole, alone);
        }
}

// A single row against a long matrix: large pieces are read as two streams of rows (and an
// odd row alone), small ones one row at a time. Every way of splitting the columns gives the
// same floats: one thread, all threads, each column alone; and they are the product of the
// dequantized weights.
TEST(QuantMatmul, LongSingleRowProductsDoNotDependOnTheirPieces) {
    const int all = mx::num_threads();
    for (Format f : {Format{Mode::Affine, 4, 64}, Format{Mode::Affine, 4, 128}, Format{Mode::Affine, 8, 64},
                     Format{Mode::Affine, 8, 128}, Format{Mode::Affine, 4, 32}, Format{Mode::Affine, 3, 32},
                     Format{Mode::Affine, 2, 64}, Format{Mode::Affine, 3, 128}, Format{Mode::Affine, 5, 64},
                     Format{Mode::Affine, 6, 64}})
        for (FType xt : {FType::F32, FType::BF16}) {
            SCOPED_TRACE("bits " + std::to_string(f.bits) + " group " + std::to_string(f.group) +
                         (xt == FType::F32 ? " f32" : " bf16"));
            // 0.3-1.3 MB of weights, read as two streams by one thread; 1152 ends every row
            // with a part-filled block of group steps
            for (const int64_t K : {int64_t(1024), int64_t(1152)}) {
                const int64_t N = 1031;
                check_qmm(f, true, 1, N, K, xt, FType::BF16, 77);
                auto qz = quantize(random_floats(N * K, 43, -1, 1), FType::BF16, N, K, f);
                auto x = as_type(random_floats(K, 44, -1, 1), xt);
                const q::QMatrix qm = matrix_of(qz, f, N, K);
                const size_t bytes = N * q::ftype_size(xt);
                std::vector<uint8_t> one(bytes), many(bytes), alone(bytes), ranges(bytes);
                mx::set_num_threads(1);
                q::qmm(x.data(), xt, 1, qm, one.data());
                mx::set_num_threads(all > 1 ? all : 4);
                q::qmm(x.data(), xt, 1, qm, many.data());
                mx::set_num_threads(all);
                for (int64_t n = 0; n < N; ++n) q::qmm_cols(x.data(), xt, 1, qm, alone.data(), N, n, n + 1);
                for (int64_t n = 0; n < N; n += 301) q::qmm_cols(x.data(), xt, 1, qm, ranges.data(), N, n, std::min(N, n + 301));
                EXPECT_EQ(one, many) << "K " << K;
                EXPECT_EQ(one, alone) << "K " << K;
                EXPECT_EQ(one, ranges) << "K " << K;
            }
        }
}

// Products of one input over several matrices share the activations and one split of all
// their columns (pieces cross from one matrix into the next): each equals its own product,
// bit for bit; matrices of different classes fall back to one product each.
TEST(QuantMatmul, SeveralProductsOfOneInputEqualEachAlone) {
    struct Case {
        std::vector<Format> formats;  // one per matrix
        int64_t K;
    };
    const Format a4{Mode::Affine, 4, 64}, a4g{Mode::Affine, 4, 128}, a8{Mode::Affine, 8, 64}, a3{Mode::Affine, 3, 32};
    const std::vector<Case> cases = {{{a4, a4, a4}, 512},    {{a4g, a4g}, 1024}, {{a8, a8, a8}, 512},
                                     {{a3, a3}, 512},        {{a4, a4g, a4}, 512}, {{Format{Mode::Mxfp4, 4, 32}, Format{Mode::Mxfp4, 4, 32}}, 256}};
    const int64_t Ns[] = {23, 520, 40, 17};
    uint32_t seed = 900;
    for (const auto& c : cases)
        for (int64_t M : {1, 2, 5})
            for (FType xt : {FType::F32, FType::BF16}) {
                SCOPED_TRACE("bits " + std::to_string(c.formats[0].bits) + " K " + std::to_string(c.K) + " M " +
                             std::to_string(M) + (xt == FType::F32 ? " f32" : " bf16"));
                const int count = static_cast<int>(c.formats.size());
                std::vector<Quantized> qs;
                std::vector<q::QMatrix> ms;
                for (int i = 0; i < count; ++i) qs.push_back(quantize(random_floats(Ns[i] * c.K, seed++, -1, 1), FType::BF16, Ns[i], c.K, c.formats[i]));
                for (int i = 0; i < count; ++i) {
                    q::QMatrix m;
                    m.w = qs[i].w.data();
                    m.scales = qs[i].scales.data();
                    m.biases = c.formats[i].mode == Mode::Affine ? qs[i].biases.data() : nullptr;
                    m.stype = FType::BF16;
                    m.fmt = c.formats[i];
                    m.N = Ns[i];
                    m.K = c.K;
                    ms.push_back(m);
                }
                auto x = as_type(random_floats(M * c.K, seed++, -1, 1), xt);
                const size_t es = q::ftype_size(xt);
                std::vector<std::vector<uint8_t>> alone, together;
                std::vector<void*> outs;
                for (int i = 0; i < count; ++i) {
                    alone.emplace_back(M * Ns[i] * es);
                    together.emplace_back(M * Ns[i] * es, 0xAB);
                    q::qmm(x.data(), xt, M, ms[i], alone.back().data());
                }
                for (auto& t : together) outs.push_back(t.data());
                q::qmm_multi(x.data(), xt, M, ms.data(), outs.data(), count);
                for (int i = 0; i < count; ++i) EXPECT_EQ(alone[i], together[i]) << "matrix " << i;
            }
}

// Independent single rows against the same matrices (the decode steps of several
// generations) give each row exactly its own single-row product, whatever their count, the
// output type, the group and the path (one read of the weights where a multi-row form
// exists, row by row otherwise).
TEST(QuantMatmul, RowsOfIndependentProductsEqualEachRowAlone) {
    struct Case {
        Format f;
        int64_t K;
        std::vector<int64_t> Ns;
    };
    const std::vector<Case> cases = {{{Mode::Affine, 4, 64}, 2048, {520, 40, 8}},
                                     {{Mode::Affine, 4, 128}, 1152, {300}},
                                     {{Mode::Affine, 4, 64}, 320, {33, 64}},  // K not a multiple of 128
                                     {{Mode::Affine, 8, 64}, 512, {70, 20}},
                                     {{Mode::Affine, 3, 32}, 256, {50}},
                                     {{Mode::Mxfp4, 4, 32}, 256, {48}}};
    uint32_t seed = 1300;
    for (const auto& c : cases)
        for (int rows : {2, 3, 5, 8})
            for (FType xt : {FType::F32, FType::BF16}) {
                SCOPED_TRACE(std::string(mode_name(c.f.mode)) + " bits " + std::to_string(c.f.bits) + "/" +
                             std::to_string(c.f.group) + " K " + std::to_string(c.K) + " rows " + std::to_string(rows) +
                             (xt == FType::F32 ? " f32" : " bf16"));
                const int count = static_cast<int>(c.Ns.size());
                std::vector<Quantized> qs;
                std::vector<q::QMatrix> ms;
                for (int i = 0; i < count; ++i) {
                    qs.push_back(quantize(random_floats(c.Ns[i] * c.K, seed++), FType::BF16, c.Ns[i], c.K, c.f));
                    ms.push_back(matrix_of(qs.back(), c.f, c.Ns[i], c.K));
                    if (c.f.mode != Mode::Affine) ms.back().biases = nullptr;
                }
                const size_t es = q::ftype_size(xt);
                std::vector<std::vector<uint8_t>> xs, alone, together;
                std::vector<const void*> xp;
                std::vector<void*> outs;
                for (int r = 0; r < rows; ++r) {
                    // rows of very different sizes: each is quantized on its own
                    xs.push_back(as_type(random_floats(c.K, seed++, -1.0f - 20.0f * r, 1.0f + 20.0f * r), xt));
                    xp.push_back(xs.back().data());
                    std::vector<void*> own;
                    for (int i = 0; i < count; ++i) {
                        alone.emplace_back(c.Ns[i] * es);
                        together.emplace_back(c.Ns[i] * es, 0xAB);
                        own.push_back(alone.back().data());
                    }
                    if (count == 1)
                        q::qmm(xp.back(), xt, 1, ms[0], own[0]);
                    else
                        q::qmm_multi(xp.back(), xt, 1, ms.data(), own.data(), count);
                }
                for (auto& t : together) outs.push_back(t.data());
                q::qmm_rows(xp.data(), xt, rows, ms.data(), count, outs.data());
                for (size_t j = 0; j < alone.size(); ++j)
                    EXPECT_EQ(alone[j], together[j]) << "row " << j / count << " matrix " << j % count;
            }
}

// Three matrices of 40, 520 and 23 rows, shapes only: warming just prefetches.
static void warm_shapes(const Format& f, int64_t K, q::QMatrix* ms) {
    const int64_t Ns[] = {40, 520, 23};
    for (int i = 0; i < 3; ++i) {
        ms[i].fmt = f;
        ms[i].N = Ns[i];
        ms[i].K = K;
        ms[i].stype = FType::BF16;
    }
}

// Prefetching ahead of a product: the workers' shares of a split over several matrices
// cover every weight row once, and a budget stops each share early.
TEST(QuantMatmul, WarmSharesCoverEveryWeightRowOnce) {
    const Format f{Mode::Affine, 4, 64};
    const int64_t K = 256, row = q::packed_words(f, K) * 4;
    q::QMatrix ms[3];
    warm_shapes(f, K, ms);
    for (int parts : {2, 3, 8, 64}) {
        int64_t sum = 0;
        for (int p = 0; p < parts; ++p) {
            int64_t progress = 0;
            EXPECT_TRUE(q::warm_columns(ms, 3, p, parts, int64_t(1) << 40, progress));
            sum += progress;
        }
        EXPECT_EQ(sum, (40 + 520 + 23) * row) << parts << " parts";
        int64_t progress = 0;
        EXPECT_TRUE(q::warm_columns(ms, 3, 1, parts, 3 * row, progress));
        EXPECT_GE(progress, std::min<int64_t>(3 * row, (40 + 520 + 23) * row / parts / 2));
        EXPECT_LE(progress, 3 * row + 8192);
    }
}

// Slabs sized by very unequal thread speeds (a slab of one unit beside slabs of many): the
// warm shares still cover every weight row once, every thread keeps a share (or its speed
// would never be measured again), and products equal the one-thread product wherever their
// slabs end.
TEST(QuantMatmul, SlabsOfUnequalSpeedsCoverEveryRowOnce) {
    const int all = mx::num_threads();
    const Format f{Mode::Affine, 4, 64};
    const int64_t K = 256, row = q::packed_words(f, K) * 4;
    q::QMatrix ms[3];
    warm_shapes(f, K, ms);
    const float speeds[][4] = {{0.25f, 4, 1, 0.3f}, {4, 4, 4, 0.25f}, {0.25f, 0.25f, 0.25f, 4}, {0.01f, 4, 4, 4}};
    for (const auto& sp : speeds) {
        SCOPED_TRACE("speeds " + std::to_string(sp[0]) + " " + std::to_string(sp[1]) + " " + std::to_string(sp[2]) +
                     " " + std::to_string(sp[3]));
        q::set_slab_speeds(4, sp);
        int64_t sum = 0;
        for (int p = 0; p < 4; ++p) {
            int64_t progress = 0;
            EXPECT_TRUE(q::warm_columns(ms, 3, p, 4, int64_t(1) << 40, progress));
            EXPECT_GT(progress, 0) << "part " << p;
            sum += progress;
        }
        EXPECT_EQ(sum, (40 + 520 + 23) * row);
        for (int64_t N : {70, 1031})  // 5 units of 16 columns for 4 slabs; many
            for (int64_t M : {1, 3}) {
                auto qz = quantize(random_floats(N * K, 61, -1, 1), FType::BF16, N, K, f);
                auto x = as_type(random_floats(M * K, 62, -1, 1), FType::BF16);
                const q::QMatrix qm = matrix_of(qz, f, N, K);
                std::vector<uint8_t> one(M * N * 2), many(M * N * 2, 0xAB);
                mx::set_num_threads(1);
                q::qmm(x.data(), FType::BF16, M, qm, one.data());
                mx::set_num_threads(4);
                q::set_slab_speeds(4, sp);
                q::qmm(x.data(), FType::BF16, M, qm, many.data());
                EXPECT_EQ(one, many) << "N " << N << " M " << M;
            }
        mx::set_num_threads(all);
    }
}

TEST(HalfMatmul, EqualsTheFloatProduct) {
    for (FType bt : {FType::BF16, FType::F16})
        for (FType at : {FType::F32, FType::BF16})
            for (bool tr : {true, false})
                for (auto [M, K] : {std::pair<int64_t, int64_t>{1, 133}, {3, 133}, {9, 133}, {1, 6211}, {3, 6211},
                                    {37, 133}, {40, 1024}}) {
                    // long single rows take four weight rows at a time; 37 and 40 rows take the
                    // matrix-matrix paths (odd K, rows past a block of four, a partial panel)
                    const int64_t N = 75;
                    auto b = random_floats(N * K, 21, -1, 1);
                    auto bb = as_type(b, bt);
                    auto a = random_floats(M * K, 22, -1, 1);
                    auto ab = as_type(a, at);
                    std::vector<uint8_t> out(M * N * q::ftype_size(at));
                    q::half_mm(ab.data(), at, M, K, bb.data(), bt, N, tr, tr ? K : N, out.data());
                    std::vector<float> outf(M * N);  // float results: no rounding of the output hides an error
                    q::half_mm(ab.data(), at, M, K, K, bb.data(), bt, N, tr, tr ? K : N, outf.data(), FType::F32);
                    for (int64_t m = 0; m < M; ++m)
                        for (int64_t n = 0; n < N; ++n) {
                            double ref = 0, mag = 0;
                            for (int64_t k = 0; k < K; ++k) {
                                double bv = q::load_float(bb.data(), bt, tr ? n * K + k : k * N + n);
                                double av = q::load_float(ab.data(), at, m * K + k);
                                ref += av * bv;
                                mag += std::fabs(av * bv);
                            }
                            double got = q::load_float(out.data(), at, m * N + n);
                            ASSERT_NEAR(got, ref, 1e-5 * mag + (at == FType::F32 ? 1e-6 : std::fabs(ref) / 128))
                                << (tr ? "T" : "N") << " M " << M << " at " << m << "," << n;
                            ASSERT_NEAR(outf[m * N + n], ref, 1e-5 * mag + 1e-6)
                                << (tr ? "T" : "N") << " M " << M << " float, at " << m << "," << n;
                        }
                }
}

// A single bf16 row against long bf16 weights: large pieces are read as two streams of rows,
// small ones one row at a time; one thread, all threads and each column alone give the same
// floats (K odd: a masked tail), and they are the product.
TEST(HalfMatmul, LongSingleRowProductsDoNotDependOnTheirPieces) {
    const int all = mx::num_threads();
    const int64_t N = 301, K = 1029;  // 619 KB of weights
    auto b = as_type(random_floats(N * K, 25, -1, 1), FType::BF16);
    auto a = as_type(random_floats(K, 26, -1, 1), FType::BF16);
    std::vector<float> one(N), many(N), alone(N);
    mx::set_num_threads(1);
    q::half_mm(a.data(), FType::BF16, 1, K, K, b.data(), FType::BF16, N, true, K, one.data(), FType::F32);
    mx::set_num_threads(all > 1 ? all : 4);
    q::half_mm(a.data(), FType::BF16, 1, K, K, b.data(), FType::BF16, N, true, K, many.data(), FType::F32);
    mx::set_num_threads(all);
    for (int64_t n = 0; n < N; ++n)
        q::half_mm(a.data(), FType::BF16, 1, K, K, b.data() + n * K * 2, FType::BF16, 1, true, K, alone.data() + n,
                   FType::F32);
    EXPECT_EQ(one, many);
    EXPECT_EQ(one, alone);
    for (int64_t n = 0; n < N; ++n) {
        double ref = 0, mag = 0;
        for (int64_t k = 0; k < K; ++k) {
            const double p = double(q::load_float(a.data(), FType::BF16, k)) * q::load_float(b.data(), FType::BF16, n * K + k);
            ref += p;
            mag += std::fabs(p);
        }
        ASSERT_NEAR(one[n], ref, 1e-5 * mag + 1e-6) << "row " << n;
    }
}

// Half results are stored with the scalar rounding: every f16 value through a bf16 output
// and every bf16 value through an f16 output (ties, subnormals, overflow, infinities, NaN).
TEST(HalfMatmul, StoresRoundAsTheScalarConversion) {
    const int64_t N = 65536, M = 2;
    const float ones[M] = {1.0f, 1.0f};
    for (FType bt : {FType::F16, FType::BF16}) {
        const FType ot = bt == FType::F16 ? FType::BF16 : FType::F16;
        std::vector<uint16_t> b(N), out(M * N);
        for (int64_t i = 0; i < N; ++i) b[i] = static_cast<uint16_t>(i);
        q::half_mm(ones, FType::F32, M, 1, 1, b.data(), bt, N, true, 1, out.data(), ot);
        for (int64_t m = 0; m < M; ++m)
            for (int64_t i = 0; i < N; ++i) {
                const float v = q::load_float(b.data(), bt, i);
                const uint16_t got = out[m * N + i];
                if (std::isnan(v)) {
                    ASSERT_TRUE(std::isnan(q::load_float(&got, ot, 0))) << i;
                    continue;
                }
                const uint16_t want_zero = 0;  // a sum that starts at +0 drops the sign of -0
                if (v == 0.0f) {
                    ASSERT_EQ(got & 0x7FFF, want_zero) << i;
                    continue;
                }
                const uint16_t want = ot == FType::BF16 ? q::float_to_bf16(v) : q::float_to_f16(v);
                ASSERT_EQ(got, want) << "value " << i << " row " << m;
            }
    }
}

// Expert-style gathered products equal a loop of single products, sorted hint or not.
TEST(QuantMatmul, GatheredProductsEqualPerRowProducts) {
    const int64_t E = 3, N = 40, K = 128, M = 1, count = 7;
    const Format f{Mode::Affine, 4, 64};
    auto w = random_floats(E * N * K, 31, -1, 1);
    auto qz = quantize(w, FType::F32, E * N, K, f);
    auto x = random_floats(count * M * K, 32, -1, 1);
    const q::QMatrix qm = matrix_of(qz, f, N, K, FType::F32);
    const int64_t w_stride = N * K * f.bits / 32, s_stride = N * K / f.group;
    struct Case {
        std::vector<uint32_t> lhs, rhs;
        bool sorted;
    };
    for (const Case& c : {Case{{0, 1, 2, 3, 4, 5, 6}, {0, 0, 1, 1, 1, 2, 2}, true},
                          Case{{6, 5, 4, 3, 2, 1, 0}, {2, 0, 1, 0, 2, 1, 0}, false},
                          Case{{0, 0, 3, 3, 1, 2, 6}, {1, 1, 1, 1, 1, 1, 1}, true}}) {
        std::vector<float> got(count * M * N), want(count * M * N);
        q::gather_qmm(x.data(), FType::F32, M, c.lhs.data(), c.rhs.data(), count, qm, w_stride, s_stride, c.sorted,
                      got.data());
        for (int64_t i = 0; i < count; ++i) {
            const q::QMatrix one = stacked_matrix(qm, c.rhs[i], w_stride, s_stride * 4);
            // the per-row reference: the dequantized expert times the selected row
            auto wd = reference_weights(
                std::vector<uint32_t>(one.w, one.w + w_stride),
                std::vector<uint8_t>(static_cast<const uint8_t*>(one.scales), static_cast<const uint8_t*>(one.scales) + s_stride * 4),
                std::vector<uint8_t>(static_cast<const uint8_t*>(one.biases), static_cast<const uint8_t*>(one.biases) + s_stride * 4),
                FType::F32, N, K, f);
            for (int64_t n = 0; n < N; ++n) {
                double ref = 0, w2 = 0;
                for (int64_t k = 0; k < K; ++k) {
                    ref += double(x[c.lhs[i] * K + k]) * wd[n * K + k];
                    w2 += wd[n * K + k] * wd[n * K + k];
                }
                ASSERT_NEAR(got[i * N + n], ref, 3.0 / 127 * std::sqrt(w2) + 1e-5) << "row " << i << " col " << n;
            }
        }
    }
}

// A decoding token's chosen experts (a few rows against each of several matrices, one
// input for all, one per matrix or runs of one input) give exactly the single products of those matrices,
// whichever activation width the row count and setting choose.
TEST(QuantMatmul, DecodeGatheredProductsAreExactlyTheSingleProducts) {
    const int64_t E = 6, N = 96, K = 256;
    const int threads = mx::num_threads(), decode_bits = q::decode_activation_bits();
    mx::set_num_threads(std::max(threads, 2));
    struct Case {
        int bits, decode_bits;
        int64_t M;
        FType xt;
        std::vector<uint32_t> lhs, rhs;
    };
    for (const Case& c : {Case{4, 16, 1, FType::BF16, {0, 0, 0, 0}, {5, 1, 3, 0}},
                          Case{4, 16, 1, FType::BF16, {3, 1, 0, 2}, {2, 2, 4, 1}},
                          Case{4, 16, 1, FType::BF16, {1, 1, 0, 0, 2}, {0, 3, 3, 5, 2}},
                          Case{4, 16, 2, FType::BF16, {2, 2, 0, 1, 1}, {4, 1, 1, 0, 3}},
                          Case{4, 16, 1, FType::F32, {1, 0, 2}, {0, 5, 3}},
                          Case{4, 8, 1, FType::BF16, {2, 0, 1}, {4, 3, 4}},
                          Case{4, 16, 3, FType::BF16, {1, 0, 1}, {1, 0, 2}},
                          Case{8, 16, 1, FType::BF16, {0, 2, 1, 3}, {3, 1, 0, 5}},
                          Case{8, 16, 2, FType::F32, {0, 0}, {4, 2}}}) {
        SCOPED_TRACE("bits " + std::to_string(c.bits) + " M " + std::to_string(c.M) + " decode bits " +
                     std::to_string(c.decode_bits));
        q::set_decode_activation_bits(c.decode_bits);
        const Format f{Mode::Affine, c.bits, 64};
        auto qz = quantize(random_floats(E * N * K, 40 + c.bits, -1, 1), FType::BF16, E * N, K, f);
        const q::QMatrix qm = matrix_of(qz, f, N, K);
        const int64_t w_stride = N * K * f.bits / 32, s_stride = N * K / f.group;
        const auto count = static_cast<int64_t>(c.rhs.size());
        const auto x = as_type(random_floats(4 * c.M * K, 41, -2, 2), c.xt);
        const int64_t es = q::ftype_size(c.xt);
        std::vector<uint8_t> got(count * c.M * N * es), want(got.size());
        q::gather_qmm(x.data(), c.xt, c.M, c.lhs.data(), c.rhs.data(), count, qm, w_stride, s_stride, false,
                      got.data());
        for (int64_t i = 0; i < count; ++i) {
            q::qmm(x.data() + c.lhs[i] * c.M * K * es, c.xt, c.M, stacked_matrix(qm, c.rhs[i], w_stride, s_stride * 2),
                   want.data() + i * c.M * N * es);
        }
        EXPECT_EQ(got, want);
    }
    q::set_decode_activation_bits(decode_bits);
    mx::set_num_threads(threads);
}

// Where products round activations to int8 per group (VNNI), they equal the product of the
// rounded activations with the dequantized weights up to float summation: every width and
// group, the single-row and few-row paths, the tile path and the matrix-matrix path.
TEST(QuantMatmul, Int8ActivationsAreExactlyTheRoundedProduct) {
    q::set_decode_activation_bits(8);
    uint32_t seed = 700;
    int checked = 0;
    for (int bits : {2, 3, 4, 5, 6, 8})
        for (int g : {32, 64, 128})
            for (int64_t M : {1, 2, 5, 13, 40}) {
                const Format f{Mode::Affine, bits, g};
                const int64_t N = 19, K = g == 128 ? 384 : 3 * g;  // 4-bit tails: K % 128 of 64 and 96
                SCOPED_TRACE("bits " + std::to_string(bits) + " group " + std::to_string(g) + " M " + std::to_string(M));
                auto w = random_floats(N * K, seed++, -0.5f, 0.5f);
                auto qz = quantize(w, FType::BF16, N, K, f);
                auto wd = reference_weights(qz.w, qz.scales, qz.biases, FType::BF16, N, K, f);
                auto x = random_floats(M * K, seed++, -1.0f, 1.0f);
                // x rounded to int8 per group as the kernels do
                std::vector<double> xr(M * K);
                for (int64_t m = 0; m < M; ++m)
                    for (int64_t k0 = 0; k0 < K; k0 += g) {
                        float amax = 0;
                        for (int j = 0; j < g; ++j) amax = std::max(amax, std::fabs(x[m * K + k0 + j]));
                        float inv = amax > 0 ? 127.0f / amax : 0.0f, step = amax / 127.0f;
                        for (int j = 0; j < g; ++j) xr[m * K + k0 + j] = std::nearbyint(x[m * K + k0 + j] * inv) * double(step);
                    }
                const q::QMatrix qm = matrix_of(qz, f, N, K);
                if (q::activation_bits(qm, M) != 8) continue;  // this kernel level keeps wider activations
                ++checked;
                std::vector<float> out(M * N);
                q::qmm(x.data(), FType::F32, M, qm, out.data());
                for (int64_t m = 0; m < M; ++m)
                    for (int64_t n = 0; n < N; ++n) {
                        double ref = 0, mag = 0;
                        for (int64_t k = 0; k < K; ++k) {
                            // the bias term uses the unrounded sum of each group
                            int64_t gi = k / g;
                            double b = q::load_float(qz.biases.data(), FType::BF16, n * (K / g) + gi);
                            double wq = wd[n * K + k] - b;
                            ref += xr[m * K + k] * wq + x[m * K + k] * b;
                            mag += std::fabs(xr[m * K + k] * wd[n * K + k]);
                        }
                        ASSERT_NEAR(out[m * N + n], ref, 2e-5 * mag + 1e-5) << "at " << m << "," << n;
                    }
            }
    q::set_decode_activation_bits(0);
    if (checked == 0) GTEST_SKIP() << "no int8 path at this kernel level";
}
