// Quantization ops through the array API: quantize/dequantize, quantized_matmul against
// matmul with the dequantized weights, gathered products against per-index loops,
// argument errors and gradients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernels/quant/quant.h"
#include "mx/quantized.h"
#include "mx/activations.h"
#include "mx/primitives.h"
#include "mx/async_eval_testing.h"
#include "mx/transforms.h"
#include "src/quantized_prims.h"
#include "test_util.h"

using namespace mx;
using mxt::values;

namespace {

struct Fmt {
    const char* mode;
    int bits, group;
};

std::vector<Fmt> all_formats() {
    std::vector<Fmt> v;
    for (int bits : {2, 3, 4, 5, 6, 8})
        for (int g : {32, 64, 128}) v.push_back({"affine", bits, g});
    v.push_back({"mxfp4", 4, 32});
    v.push_back({"mxfp8", 8, 32});
    v.push_back({"nvfp4", 4, 16});
    return v;
}

bool affine(const Fmt& f) { return std::string(f.mode) == "affine"; }

array rand_array(const Shape& shape, uint32_t seed, Dtype dt = float32, float lo = -1.0f, float hi = 1.0f) {
    size_t n = 1;
    for (int d : shape) n *= d;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = d(gen);
    return mxt::from(v, shape, dt);
}

struct QW {
    array w, scales;
    std::optional<array> biases;
    std::vector<double> dq;  // dequantized, row-major over the unpacked shape
};

QW quantized(const array& w, const Fmt& f) {
    auto r = quantize(w, f.group, f.bits, f.mode);
    QW q{r[0], r[1], std::nullopt, {}};
    if (r.size() > 2) q.biases = r[2];
    q.dq = values(dequantize(q.w, q.scales, q.biases, f.group, f.bits, f.mode, float32));
    return q;
}

// |got - want| within what rounding the activations to 8 bits per group (and the output to
// a half type) can explain.
void expect_product(const std::vector<double>& got, const std::vector<double>& x, const std::vector<double>& wd,
                    int64_t rows, int64_t N, int64_t K, bool transpose, bool half_out, double act_step,
                    const std::string& what) {
    ASSERT_EQ(got.size(), size_t(rows * N)) << what;
    for (int64_t m = 0; m < rows; ++m)
        for (int64_t n = 0; n < N; ++n) {
            double ref = 0, mag = 0, w2 = 0, amax = 0;
            for (int64_t k = 0; k < K; ++k) {
                double wv = transpose ? wd[n * K + k] : wd[k * N + n];
                double xv = x[m * K + k];
                ref += xv * wv;
                mag += std::fabs(xv * wv);
                w2 += wv * wv;
                amax = std::max(amax, std::fabs(xv));
            }
            double tol = 3 * act_step * amax * std::sqrt(w2) + 1e-5 * mag + 1e-6 + (half_out ? std::fabs(ref) / 128 : 0);
            ASSERT_NEAR(got[m * N + n], ref, tol) << what << " at " << m << "," << n;
        }
}

}  // namespace

TEST(QuantOps, QuantizeShapesDtypesAndRoundTrip) {
    for (const Fmt& f : all_formats()) {
        SCOPED_TRACE(std::string(f.mode) + " " + std::to_string(f.bits) + "/" + std::to_string(f.group));
        const int K = 2 * f.group;
        auto w = rand_array({2, 3, K}, 3 + f.bits + f.group, bfloat16);
        auto r = quantize(w, f.group, f.bits, f.mode);
        ASSERT_EQ(r.size(), affine(f) ? 3u : 2u);
        EXPECT_EQ(r[0].dtype(), uint32);
        EXPECT_EQ(r[0].shape(), (Shape{2, 3, K * f.bits / 32}));
        EXPECT_EQ(r[1].shape(), (Shape{2, 3, K / f.group}));
        EXPECT_EQ(r[1].dtype(), affine(f) ? bfloat16 : uint8);
        if (affine(f)) {
            EXPECT_EQ(r[2].dtype(), bfloat16);
        }
        std::optional<array> b;
        if (affine(f)) b = r[2];
        auto back = dequantize(r[0], r[1], b, f.group, f.bits, f.mode);
        EXPECT_EQ(back.dtype(), bfloat16);  // the scales' type, or bfloat16 for the mx modes
        EXPECT_EQ(back.shape(), w.shape());
        auto wv = values(w), bv = values(back);
        // within one step of the group's range (affine) or a third of its largest value
        for (size_t g = 0; g < wv.size() / f.group; ++g) {
            double lo = 1e9, hi = -1e9, amax = 0;
            for (int j = 0; j < f.group; ++j) {
                double v = wv[g * f.group + j];
                lo = std::min(lo, v), hi = std::max(hi, v), amax = std::max(amax, std::fabs(v));
            }
            double bound = affine(f) ? (hi - lo) / ((1 << f.bits) - 1) + amax / 64 : amax / 3;
            for (int j = 0; j < f.group; ++j)
                ASSERT_LE(std::fabs(bv[g * f.group + j] - wv[g * f.group + j]), bound) << "group " << g;
        }
    }
    // defaults per mode and an explicit output type
    auto w = rand_array({4, 64}, 9);
    EXPECT_EQ(quantize(w)[0].shape(), (Shape{4, 8}));               // affine 4 bits, groups of 64
    EXPECT_EQ(quantize(w, std::nullopt, std::nullopt, "nvfp4")[1].shape(), (Shape{4, 4}));
    EXPECT_EQ(quantize(w, std::nullopt, std::nullopt, "mxfp8")[0].shape(), (Shape{4, 16}));
    auto r = quantize(w, std::nullopt, std::nullopt, "mxfp4");
    EXPECT_EQ(dequantize(r[0], r[1], std::nullopt, std::nullopt, std::nullopt, "mxfp4", float16).dtype(), float16);
}

// quantized_matmul equals x times the dequantized matrix for every format, transposed and
// not, one and several rows, odd sizes and leading batch axes of x.
TEST(QuantOps, QuantizedMatmulEqualsTheDequantizedProduct) {
    uint32_t seed = 40;
    for (const Fmt& f : all_formats())
        for (bool tr : {true, false})
            for (Shape lead : {Shape{1}, Shape{5}, Shape{2, 7}}) {
                const int K = tr ? 3 * f.group : 37, N = tr ? 37 : 2 * f.group;
                std::string what = std::string(f.mode) + " " + std::to_string(f.bits) + "/" + std::to_string(f.group) +
                                   (tr ? " T" : " N") + " rows " + std::to_string(lead.back());
                auto qw = quantized(rand_array(tr ? Shape{N, K} : Shape{K, N}, seed++, float32, -0.5f, 0.5f), f);
                Shape xs = lead;
                xs.push_back(K);
                auto x = rand_array(xs, seed++);
                auto y = quantized_matmul(x, qw.w, qw.scales, qw.biases, tr, f.group, f.bits, f.mode);
                Shape want = lead;
                want.push_back(N);
                ASSERT_EQ(y.shape(), want) << what;
                EXPECT_EQ(y.dtype(), float32);
                int64_t rows = int64_t(x.size()) / K;
                expect_product(values(y), values(x), qw.dq, rows, N, K, tr, false, 1.0 / 127, what);
            }
}

// Half activations (the usual checkpoint case) and the decode product's accuracy: one row
// is computed within the rounding of its activations that the kernels state.
TEST(QuantOps, HalfActivationsAndDecodeAccuracy) {
    uint32_t seed = 300;
    for (Fmt f : {Fmt{"affine", 4, 64}, Fmt{"affine", 8, 64}, Fmt{"affine", 6, 32}, Fmt{"affine", 3, 128},
                  Fmt{"mxfp4", 4, 32}, Fmt{"nvfp4", 4, 16}, Fmt{"mxfp8", 8, 32}})
        for (Dtype dt : {bfloat16, float16}) {
            const int N = 70, K = 1024 + f.group;
            auto qw = quantized(rand_array({N, K}, seed++, dt, -0.5f, 0.5f), f);
            for (int M : {1, 3, 12}) {
                auto x = rand_array({M, K}, seed++, dt);
                auto y = quantized_matmul(x, qw.w, qw.scales, qw.biases, true, f.group, f.bits, f.mode);
                EXPECT_EQ(y.dtype(), dt);
                std::string what = std::string(f.mode) + " " + std::to_string(f.bits) + " M " + std::to_string(M);
                expect_product(values(y), values(x), qw.dq, M, N, K, true, true, 1.0 / 127, what);
            }
            // decode in float32 output: within the rounding the kernels state for one row
            auto x1 = rand_array({1, K}, seed++, float32);
            std::optional<array> b32;
            if (qw.biases) b32 = astype(*qw.biases, float32);
            auto s32 = affine(f) ? astype(qw.scales, float32) : qw.scales;
            auto y1 = quantized_matmul(x1, qw.w, s32, b32, true, f.group, f.bits, f.mode);
            kernels::quant::QMatrix qm;
            qm.fmt = {affine(f) ? kernels::quant::Mode::Affine : kernels::quant::Mode::Mxfp4, f.bits, f.group};
            qm.K = K;
            const int ab = kernels::quant::activation_bits(qm, 1);
            expect_product(values(y1), values(x1), qw.dq, 1, N, K, true, false,
                           ab == 8 ? 1.0 / 127 : ab == 16 ? 1.0 / 32767 : ab == 15 ? 1.0 / 16383 : 0.0,
                           std::string(f.mode) + " decode");
        }
}

// Products of one input in one graph (a layer's projections) are evaluated together; each
// equals the product evaluated alone, bit for bit, including a sibling whose weights are
// computed in the same graph and one of another format.
TEST(QuantOps, ProductsOfOneInputInOneGraphEqualEachAlone) {
    for (Dtype dt : {bfloat16, float32})
        for (int M : {1, 3}) {
            const int K = 256;
            const Fmt f4{"affine", 4, 64}, f8{"affine", 8, 64};
            auto a = quantized(rand_array({96, K}, 11, dt), f4), b = quantized(rand_array({40, K}, 12, dt), f4),
                 c = quantized(rand_array({24, K}, 13, dt), f8), d = quantized(rand_array({32, K}, 14, dt), f4);
            auto x_of = [&] { return multiply(rand_array({M, K}, 15, dt), array(2.0f, dt)); };  // computed in the graph
            auto qmm = [&](const array& x, const QW& q, const Fmt& f, bool late) {
                array w = late ? add(q.w, zeros_like(q.w)) : q.w;  // weights not ready before the graph runs
                return quantized_matmul(x, w, q.scales, q.biases, true, f.group, f.bits, f.mode);
            };
            std::vector<std::vector<double>> alone;
            for (auto [q, f, late] : {std::tuple{&a, f4, false}, std::tuple{&b, f4, false}, std::tuple{&c, f8, false},
                                      std::tuple{&d, f4, true}})
                alone.push_back(values(qmm(x_of(), *q, f, late)));
            auto x = x_of();
            std::vector<array> ys = {qmm(x, a, f4, false), qmm(x, b, f4, false), qmm(x, c, f8, false), qmm(x, d, f4, true)};
            eval(add(add(sum(ys[0]), sum(ys[1])), add(sum(ys[2]), sum(ys[3]))));
            for (size_t i = 0; i < ys.size(); ++i) EXPECT_EQ(values(ys[i]), alone[i]) << "product " << i << " M " << M;
        }
}

// A few-row product whose only user is residual + product or silu(gate) * up is evaluated
// with it in one pass; the result has the bits of the nodes evaluated one by one, and
// products used elsewhere, broadcast operands and other formats keep the plain path.
TEST(QuantOps, ProductsEvaluatedWithTheirElementwiseUserKeepTheirBits) {
    const bool vector_level = std::string(kernels::quant::kernel_level()) != "scalar";
    const int K = 256;
    for (Dtype dt : {bfloat16, float16, float32})
        for (int M : {1, 3})
            for (Fmt f : {Fmt{"affine", 4, 64}, Fmt{"affine", 8, 64}, Fmt{"affine", 3, 128}, Fmt{"mxfp4", 4, 32}})
                for (int N : {48, 200}) {
                    const std::string what = std::string(dtype_name(dt)) + " M " + std::to_string(M) + " " + f.mode +
                                             std::to_string(f.bits) + "/" + std::to_string(f.group) + " N " + std::to_string(N);
                    auto g = quantized(rand_array({N, K}, 21, dt), f), u = quantized(rand_array({N, K}, 22, dt), f);
                    auto leaf = rand_array({M, K}, 23, dt);
                    auto r0 = rand_array({M, N}, 24, dt);
                    auto row = rand_array({1}, 25, dt);
                    eval({leaf, r0, row});
                    auto prod = [&](const array& x, const QW& q) {
                        return quantized_matmul(x, q.w, q.scales, q.biases, true, f.group, f.bits, f.mode);
                    };
                    auto x_of = [&] { return multiply(leaf, array(2.0f, dt)); };  // computed in the graph
                    // the nodes one by one: each product evaluated before its user
                    auto plain = [&](const std::function<array(const array&, const array&)>& op, const QW& a,
                                     const QW* b) {
                        auto x = x_of();
                        auto p0 = prod(x, a);
                        auto p1 = b ? prod(x, *b) : p0;
                        eval({p0, p1});
                        return values(op(p0, p1));
                    };
                    const auto before = detail::fused_product_evaluations();
                    // residual + product: a ready residual first, then a computed one (whose
                    // buffer the sum may take over) second
                    auto sum1 = add(r0, prod(x_of(), g));
                    auto sum2 = add(prod(x_of(), g), multiply(r0, array(0.5f, dt)));
                    auto gated = nn::silu_multiply(prod(x_of(), g), prod(x_of(), u));
                    auto x = x_of();
                    auto gated_shared = nn::silu_multiply(prod(x, g), prod(x, u));
                    eval({sum1, sum2, gated, gated_shared});
                    EXPECT_EQ(values(sum1), plain([&](const array& p, const array&) { return add(r0, p); }, g, nullptr))
                        << what;
                    EXPECT_EQ(values(sum2), plain([&](const array& p, const array&) {
                                  return add(p, multiply(r0, array(0.5f, dt)));
                              }, g, nullptr))
                        << what;
                    const auto gate_ref =
                        plain([&](const array& a, const array& b) { return nn::silu_multiply(a, b); }, g, &u);
                    EXPECT_EQ(values(gated_shared), gate_ref) << what;
                    EXPECT_EQ(values(gated), gate_ref) << what;
                    // the gates of one input pair up; formats without the shared path never fuse
                    if (vector_level && affine(f) && f.bits != 3)
                        EXPECT_EQ(detail::fused_product_evaluations() - before, 3u) << what;
                    if (!vector_level || !affine(f)) EXPECT_EQ(detail::fused_product_evaluations(), before) << what;
                    // not fused: a broadcast residual, a product kept by its caller
                    const auto held_before = detail::fused_product_evaluations();
                    auto p = prod(x_of(), g);
                    auto kept = add(r0, p);
                    auto wide = add(row, prod(x_of(), g));
                    eval({kept, wide});
                    EXPECT_EQ(detail::fused_product_evaluations(), held_before) << what;
                    EXPECT_EQ(values(kept), plain([&](const array& q, const array&) { return add(r0, q); }, g, nullptr))
                        << what;
                    EXPECT_EQ(values(wide), plain([&](const array& q, const array&) { return add(row, q); }, g, nullptr))
                        << what;
                }
}

// Independent graphs waiting together in the background evaluation (the decode steps of
// concurrent generations) run side by side, their single-row products over shared weights
// as one product: every value equals the graph's own evaluation. Graphs of other shapes or
// weights, and a graph reading another's result, are taken as they come.
TEST(QuantOps, IndependentGraphsEvaluatedTogetherKeepTheirValues) {
    const Fmt f{"affine", 4, 64};
    const int H = 256, I = 384;
    for (Dtype dt : {bfloat16, float32}) {
        SCOPED_TRACE(dtype_name(dt));
        auto qw = [&](int n, int k, uint32_t seed) { return quantized(rand_array({n, k}, seed, dt), f); };
        const QW wq = qw(H, H, 31), wk = qw(64, H, 32), wg = qw(I, H, 33), wu = qw(I, H, 34), wd = qw(H, I, 35),
                 other = qw(H, H, 36);
        auto prod = [&](const array& x, const QW& q) {
            return quantized_matmul(x, q.w, q.scales, q.biases, true, f.group, f.bits, f.mode);
        };
        // a small block: two products of one input, residual + product, the gated pair, and
        // an output of the key product's width
        auto block = [&](const array& x, const QW& first) {
            auto h = add(x, prod(multiply(x, array(0.5f, dt)), first));
            auto k = prod(h, wk);
            auto q = prod(h, wq);
            auto m = nn::silu_multiply(prod(q, wg), prod(q, wu));
            return std::vector<array>{add(h, prod(m, wd)), k};
        };
        struct Input {
            int rows;
            const QW* first;
            uint32_t seed;
        };
        const std::vector<Input> inputs = {{1, &wq, 41}, {1, &wq, 42}, {1, &other, 43}, {2, &wq, 44}, {1, &wq, 45}};
        std::vector<array> leaves;
        for (const auto& in : inputs) leaves.push_back(rand_array({in.rows, H}, in.seed, dt));
        eval(leaves);
        auto graph = [&](size_t i) { return block(multiply(leaves[i], array(1.0f, dt)), *inputs[i].first); };
        std::vector<std::vector<std::vector<double>>> alone;
        for (size_t i = 0; i < inputs.size(); ++i) {
            auto outs = graph(i);
            eval(outs);
            alone.push_back({values(outs[0]), values(outs[1])});
        }
        // the same as alone, reading the first graph's result
        auto dependent_alone = [&] {
            auto o = graph(0);
            auto d = block(o[0], wq);
            eval(d);
            return values(d[0]);
        }();

        const auto merged = detail::merged_product_evaluations();
        const auto together = detail::plans_run_together();
        std::vector<std::vector<array>> outs;
        detail::hold_async_evaluation(true);
        for (size_t i = 0; i < inputs.size(); ++i) {
            outs.push_back(graph(i));
            async_eval(outs.back());
        }
        auto dependent = block(outs[0][0], wq);
        async_eval(dependent);
        detail::wait_for_queued_async_jobs(inputs.size() + 1);
        detail::hold_async_evaluation(false);
        eval(dependent);
        for (size_t i = 0; i < inputs.size(); ++i) {
            EXPECT_EQ(values(outs[i][0]), alone[i][0]) << "graph " << i;
            EXPECT_EQ(values(outs[i][1]), alone[i][1]) << "graph " << i;
        }
        EXPECT_EQ(values(dependent[0]), dependent_alone);
        EXPECT_GT(detail::plans_run_together(), together);
        // graphs 0, 1 and 4 share their four steps of products, graph 2 the last three
        EXPECT_GE(detail::merged_product_evaluations() - merged, 4u);
    }
}

// Stacked per-head matrices: leading axes of x and w broadcast against each other.
TEST(QuantOps, StackedMatricesBroadcastLikeMatmul) {
    const Fmt f{"affine", 4, 32};
    const int H = 3, K = 64, M = 2;
    for (bool tr : {true, false}) {
        const int N = tr ? 20 : 32;
        auto wf = rand_array(tr ? Shape{H, N, K} : Shape{H, K, N}, 71 + tr, float32, -0.5f, 0.5f);
        auto r = quantize(wf, f.group, f.bits, f.mode);
        auto dq = dequantize(r[0], r[1], r[2], f.group, f.bits);
        struct Case {
            Shape x, out;
        };
        for (const Case& c : {Case{{2, 1, M, K}, {2, H, M, N}}, Case{{M, K}, {H, M, N}}, Case{{H, M, K}, {H, M, N}}}) {
            auto x = rand_array(c.x, 72);
            auto y = quantized_matmul(x, r[0], r[1], r[2], tr, f.group, f.bits);
            ASSERT_EQ(y.shape(), c.out);
            auto ref = matmul(x, tr ? swapaxes(dq, -1, -2) : dq);
            mxt::expect_close(values(y), values(ref), 3e-2, tr ? "stacked T" : "stacked N");
        }
        // a 1-D x against stacked matrices
        auto y = quantized_matmul(rand_array({K}, 73), r[0], r[1], r[2], tr, f.group, f.bits);
        EXPECT_EQ(y.shape(), (Shape{H, N}));
    }
}

namespace {

// out[i] = x[lhs[i]] @ W[rhs[i]] over flattened leading axes, as plain loops in double.
std::vector<double> gather_reference(const std::vector<double>& x, const std::vector<double>& w,
                                     const std::vector<uint32_t>& lhs, const std::vector<uint32_t>& rhs, int64_t M,
                                     int64_t N, int64_t K, bool w_nk) {
    std::vector<double> out(lhs.size() * M * N);
    for (size_t i = 0; i < lhs.size(); ++i)
        for (int64_t m = 0; m < M; ++m)
            for (int64_t n = 0; n < N; ++n) {
                double acc = 0;
                for (int64_t k = 0; k < K; ++k) {
                    double wv = w_nk ? w[(rhs[i] * N + n) * K + k] : w[(rhs[i] * K + k) * N + n];
                    acc += x[(lhs[i] * M + m) * K + k] * wv;
                }
                out[(i * M + m) * N + n] = acc;
            }
    return out;
}

array u32(const std::vector<uint32_t>& v, Shape shape) { return array(v.begin(), std::move(shape), uint32); }

}  // namespace

// Expert products: gathered rows equal per-index loops, sorted hint or not, with lhs
// indices, with M > 1 and non-transposed matrices.
TEST(QuantOps, GatherQmmEqualsPerIndexProducts) {
    const int E = 4, N = 24, K = 128;
    struct Case {
        const char* name;
        int X, M;  // x matrices and their rows
        std::vector<uint32_t> lhs, rhs;
        bool use_lhs, sorted, transpose;
    };
    const std::vector<Case> cases = {
        {"sorted runs", 6, 1, {0, 1, 2, 3, 4, 5}, {0, 0, 1, 1, 1, 3}, false, true, true},
        {"unsorted", 6, 1, {0, 1, 2, 3, 4, 5}, {3, 0, 1, 0, 2, 0}, false, false, true},
        {"lhs and rhs", 3, 2, {2, 2, 0, 1, 0, 1, 2, 0}, {1, 1, 1, 1, 0, 3, 3, 3}, true, false, true},
        {"long run", 12, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3}, false, true, true},
        {"not transposed", 4, 3, {3, 1, 0, 2}, {0, 2, 2, 1}, true, true, false},
    };
    for (Fmt f : {Fmt{"affine", 4, 64}, Fmt{"affine", 8, 32}, Fmt{"mxfp4", 4, 32}})
        for (const auto& c : cases) {
            std::string what = std::string(f.mode) + " " + c.name;
            const int Kw = c.transpose ? K : K, Nw = c.transpose ? N : 2 * f.group;
            auto wf = rand_array(c.transpose ? Shape{E, N, K} : Shape{E, Kw, Nw}, 81, float32, -0.5f, 0.5f);
            auto qw = quantized(wf, f);
            auto x = rand_array({c.X, c.M, K}, 82);
            const int count = static_cast<int>(c.rhs.size());
            std::optional<array> li;
            if (c.use_lhs) li = u32(c.lhs, {count});
            // x with one matrix per index when lhs is not given: indices broadcast with x's batch
            auto y = gather_qmm(x, qw.w, qw.scales, qw.biases, li, u32(c.rhs, {count}), c.transpose, f.group, f.bits,
                                f.mode, c.sorted);
            const int Nout = c.transpose ? N : Nw;
            ASSERT_EQ(y.shape(), (Shape{count, c.M, Nout})) << what;
            auto ref = gather_reference(values(x), qw.dq, c.lhs, c.rhs, c.M, Nout, K, c.transpose);
            auto got = values(y);
            ASSERT_EQ(got.size(), ref.size());
            for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(got[i], ref[i], 0.06 + 0.02 * std::fabs(ref[i])) << what << " at " << i;
            // the hint changes nothing in the result
            auto y2 = gather_qmm(x, qw.w, qw.scales, qw.biases, li, u32(c.rhs, {count}), c.transpose, f.group, f.bits,
                                 f.mode, !c.sorted);
            EXPECT_EQ(values(y2), got) << what;
        }
}

// The expert-layer shapes: x [T, 1, 1, K], top-k indices [T, k], result [T, k, 1, N].
TEST(QuantOps, GatherQmmExpertLayerShapes) {
    const Fmt f{"affine", 4, 64};
    const int E = 5, N = 16, K = 64, T = 3, k = 2;
    auto qw = quantized(rand_array({E, N, K}, 91, bfloat16), f);
    auto x = rand_array({T, 1, 1, K}, 92, bfloat16);
    std::vector<uint32_t> idx = {4, 0, 1, 1, 2, 3};
    auto y = gather_qmm(x, qw.w, qw.scales, qw.biases, std::nullopt, u32(idx, {T, k}), true, f.group, f.bits);
    ASSERT_EQ(y.shape(), (Shape{T, k, 1, N}));
    EXPECT_EQ(y.dtype(), bfloat16);
    std::vector<uint32_t> lhs = {0, 0, 1, 1, 2, 2};
    auto ref = gather_reference(values(x), qw.dq, lhs, idx, 1, N, K, true);
    mxt::expect_close(values(y), ref, 5e-2, "expert layer");
}

TEST(QuantOps, GatherMmEqualsPerIndexProducts) {
    const int E = 3, N = 33, K = 70, M = 2, X = 4;
    std::vector<uint32_t> lhs = {0, 3, 3, 1, 2, 0, 1}, rhs = {0, 0, 2, 2, 2, 1, 0};
    for (Dtype dt : {float32, bfloat16, float16})
        for (bool view_nk : {false, true}) {
            // weights stored [E, N, K] and used through a transposed view, or stored [E, K, N]
            auto ws = rand_array(view_nk ? Shape{E, N, K} : Shape{E, K, N}, 101, dt);
            auto b = view_nk ? swapaxes(ws, -1, -2) : ws;
            auto a = rand_array({X, M, K}, 102, dt);
            for (bool sorted : {false, true}) {
                std::vector<uint32_t> r = rhs;
                if (sorted) std::sort(r.begin(), r.end());
                auto y = gather_mm(a, b, u32(lhs, {7}), u32(r, {7}), sorted);
                ASSERT_EQ(y.shape(), (Shape{7, M, N}));
                EXPECT_EQ(y.dtype(), dt);
                auto ref = gather_reference(values(a), values(ws), lhs, r, M, N, K, view_nk);
                mxt::expect_close(values(y), ref, dt == float32 ? 1e-5 : 1e-2, dtype_name(dt));
            }
        }
    // default lhs: every matrix of a, broadcast against rhs; 1-D a
    auto b = rand_array({E, K, N}, 103);
    auto y = gather_mm(rand_array({K}, 104), b, std::nullopt, u32({2, 0}, {2}));
    EXPECT_EQ(y.shape(), (Shape{2, N}));
}

TEST(QuantOps, ArgumentErrors) {
    auto w = rand_array({8, 64}, 111);
    auto r = quantize(w);
    auto x = rand_array({2, 64}, 112);
    auto fp = quantize(w, std::nullopt, std::nullopt, "mxfp4");
    using Fn = std::function<void()>;
    struct Case {
        const char* name;
        Fn fn;
    };
    std::vector<Case> cases = {
        {"bad mode", [&] { quantize(w, 64, 4, "int4"); }},
        {"bad bits", [&] { quantize(w, 64, 7); }},
        {"bad group", [&] { quantize(w, 48, 4); }},
        {"group not dividing", [&] { quantize(rand_array({2, 96}, 1), 64, 4); }},
        {"1-D weights", [&] { quantize(rand_array({64}, 1)); }},
        {"integer weights", [&] { quantize(astype(w, int32)); }},
        {"mx group", [&] { quantize(w, 64, 4, "mxfp4"); }},
        {"float weight matrix", [&] { quantized_matmul(x, w, r[1], r[2]); }},
        {"missing biases", [&] { quantized_matmul(x, r[0], r[1], std::nullopt); }},
        {"biases in mx mode", [&] { quantized_matmul(x, fp[0], fp[1], r[2], true, std::nullopt, std::nullopt, "mxfp4"); }},
        {"scales/biases shapes", [&] { quantized_matmul(x, r[0], r[1], reshape(r[2], {1, 8})); }},
        {"inner size", [&] { quantized_matmul(rand_array({2, 32}, 1), r[0], r[1], r[2]); }},
        {"group vs scales", [&] { quantized_matmul(x, r[0], r[1], r[2], true, 32, 4); }},
        {"bits vs scales", [&] { quantized_matmul(x, r[0], r[1], r[2], true, 64, 8); }},
        {"dequantize integer dtype", [&] { dequantize(r[0], r[1], r[2], 64, 4, "affine", int32); }},
        {"gather float indices", [&] { gather_qmm(x, r[0], r[1], r[2], std::nullopt, array({0.5f})); }},
        {"gather 1-D x", [&] { gather_qmm(rand_array({64}, 1), r[0], r[1], r[2], std::nullopt, u32({0}, {1})); }},
        {"gather_mm shapes", [&] { gather_mm(x, rand_array({2, 32, 8}, 1), std::nullopt, u32({0}, {1})); }},
    };
    for (auto& c : cases) EXPECT_THROW(c.fn(), std::invalid_argument) << c.name;
}

// An index past the stack is an error at evaluation, never a read out of bounds.
TEST(QuantOps, OutOfRangeIndicesThrowOnEval) {
    const int E = 2, N = 8, K = 64;
    auto r = quantize(rand_array({E, N, K}, 121));
    auto x = rand_array({3, 1, K}, 122);
    auto bad_rhs = gather_qmm(x, r[0], r[1], r[2], std::nullopt, u32({0, 1, 2}, {3}));
    EXPECT_THROW(eval(bad_rhs), std::invalid_argument);
    auto bad_lhs = gather_qmm(x, r[0], r[1], r[2], u32({3}, {1}), u32({0}, {1}));
    EXPECT_THROW(eval(bad_lhs), std::invalid_argument);
    auto neg = gather_qmm(x, r[0], r[1], r[2], std::nullopt, array({0, -1, 1}, int32));
    EXPECT_THROW(eval(neg), std::invalid_argument);
    auto b = rand_array({E, K, N}, 123);
    EXPECT_THROW(eval(gather_mm(x, b, std::nullopt, u32({1, 0, 5}, {3}))), std::invalid_argument);
    EXPECT_THROW(eval(gather_mm(x, b, u32({7}, {1}), u32({0}, {1}))), std::invalid_argument);
}

// Gradients with respect to the activations (adapters train on quantized layers) and
// both operands of gather_mm, through the vjp transform, against the same quantities
// formed with matmul and plain loops.
TEST(QuantOps, GradientsMatchTheFloatProducts) {
    const int N = 24, K = 64, M = 3;
    auto r = quantize(rand_array({N, K}, 131, float32, -0.5f, 0.5f), 32, 8);
    auto dq = dequantize(r[0], r[1], r[2], 32, 8);
    auto x = rand_array({2, M, K}, 132);
    auto cot = rand_array({2, M, N}, 133);
    auto [outs, grads] = vjp([&](const std::vector<array>& in) { return std::vector<array>{
                                 quantized_matmul(in[0], r[0], r[1], r[2], true, 32, 8)}; },
                             {x}, {cot});
    ASSERT_EQ(grads.size(), 1u);
    EXPECT_EQ(grads[0].shape(), x.shape());
    mxt::expect_close(values(grads[0]), values(matmul(cot, dq)), 2e-2, "d quantized_matmul / dx");
    auto y = quantized_matmul(x, r[0], r[1], r[2], true, 32, 8);
    EXPECT_THROW(y.primitive().vjp(y.inputs(), {cot}, {1}, {y}), std::invalid_argument);

    // gathered quantized rows: the cotangents of repeated lhs indices add up
    auto rq = quantize(rand_array({2, N, K}, 137, float32, -0.5f, 0.5f), 32, 8);
    auto dqe = values(dequantize(rq[0], rq[1], rq[2], 32, 8));
    auto xg = rand_array({2, 1, K}, 138);
    std::vector<uint32_t> gl = {1, 0, 1}, gr = {0, 1, 1};
    auto cg = rand_array({3, 1, N}, 139);
    auto gq = vjp([&](const std::vector<array>& in) { return std::vector<array>{
                      gather_qmm(in[0], rq[0], rq[1], rq[2], u32(gl, {3}), u32(gr, {3}), true, 32, 8)}; },
                  {xg}, {cg}).second;
    std::vector<double> dxg(2 * K, 0.0);
    auto cgv = values(cg);
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < K; ++k)
            for (int n = 0; n < N; ++n) dxg[gl[i] * K + k] += cgv[i * N + n] * dqe[(gr[i] * N + n) * K + k];
    mxt::expect_close(values(gq[0]), dxg, 2e-2, "d gather_qmm / dx");

    const int E = 3;
    auto a = rand_array({2, M, K}, 134);
    auto b = rand_array({E, K, N}, 135);
    std::vector<uint32_t> lhs = {1, 0, 1}, rhs = {2, 2, 0};
    auto c = rand_array({3, M, N}, 136);
    auto gz = vjp([&](const std::vector<array>& in) { return std::vector<array>{
                      gather_mm(in[0], in[1], u32(lhs, {3}), u32(rhs, {3}))}; },
                  {a, b}, {c}).second;
    ASSERT_EQ(gz.size(), 2u);
    // reference: accumulate c[i] @ b[rhs]^T into a[lhs] and a[lhs]^T @ c[i] into b[rhs]
    auto av = values(a), bv = values(b), cv = values(c);
    std::vector<double> da(av.size(), 0.0), db(bv.size(), 0.0);
    for (int i = 0; i < 3; ++i)
        for (int m = 0; m < M; ++m)
            for (int k = 0; k < K; ++k)
                for (int n = 0; n < N; ++n) {
                    da[(lhs[i] * M + m) * K + k] += cv[(i * M + m) * N + n] * bv[(rhs[i] * K + k) * N + n];
                    db[(rhs[i] * K + k) * N + n] += av[(lhs[i] * M + m) * K + k] * cv[(i * M + m) * N + n];
                }
    mxt::expect_close(values(gz[0]), da, 1e-4, "d gather_mm / da");
    mxt::expect_close(values(gz[1]), db, 1e-4, "d gather_mm / db");
}

// matmul of half types (linear layers: x [.., K] times the transposed view of [N, K]
// weights, and plain [K, N] weights) against the float product, over the row counts of
// decoding, batched decoding and prefill.
TEST(QuantOps, HalfMatmulEqualsTheFloatProduct) {
    const int N = 131, K = 200;
    uint32_t seed = 500;
    for (Dtype dt : {bfloat16, float16})
        for (bool linear : {true, false})
            for (Shape lead : {Shape{1}, Shape{3}, Shape{2, 6}, Shape{40}}) {
                auto w = rand_array(linear ? Shape{N, K} : Shape{K, N}, seed++, dt);
                Shape xs = lead;
                xs.push_back(K);
                auto x = rand_array(xs, seed++, dt);
                auto y = matmul(x, linear ? transpose(w) : w);
                EXPECT_EQ(y.dtype(), dt);
                auto ref = matmul(astype(x, float32), astype(linear ? transpose(w) : w, float32));
                mxt::expect_close(values(y), values(ref), 1e-2, linear ? "linear" : "plain");
            }
    // a row stride wider than K: x a slice of a wider array
    auto wide = rand_array({4, 2 * K}, 600, bfloat16);
    auto x = slice(wide, {0, 0}, {4, K});
    auto w = rand_array({N, K}, 601, bfloat16);
    auto ref = matmul(astype(x, float32), astype(transpose(w), float32));
    mxt::expect_close(values(matmul(x, transpose(w))), values(ref), 1e-2, "strided rows");
}
