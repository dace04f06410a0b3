// Operations against naive references: broadcasting, dtypes, views, reductions,
// shape operations, indexing, sorting and matrix products.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "test_util.h"

using namespace mx;
using mxt::values;

namespace {

// Element of `v` (row-major over `shape`) seen through broadcasting to `out`.
double bcast_at(const std::vector<double>& v, const Shape& shape, const Shape& out, size_t flat) {
    // Splits flat into output coordinates, last axis first, then folds them back into an index
    // over the source, whose axes line up with the output's last ones. For shape {3, 1} and out
    // {3, 4}, flat 6 gives coordinates (1, 2) and index 1. The output needs at least as many axes
    // as the source and no zero length, which would divide by zero.
    size_t idx = 0, mul = 1;
    size_t nd = out.size(), sd = shape.size();
    std::vector<size_t> coord(nd);
    for (int i = static_cast<int>(nd) - 1; i >= 0; --i) {
        coord[i] = flat % out[i];
        flat /= out[i];
    }
    // The counter is signed so that the loop can end at -1. A scalar source has no axes, skips the
    // loop and reads element 0.
    for (int i = static_cast<int>(sd) - 1; i >= 0; --i) {
        // An axis of length 1 is repeated across the output, so its coordinate is pinned to 0.
        size_t c = shape[i] == 1 ? 0 : coord[nd - sd + i];
        idx += c * mul;
        mul *= shape[i];
    }
    return v[idx];
}

array ramp(const Shape& shape, Dtype dt, float scale = 0.37f, float shift = -1.5f) {
    // Starting at 1 gives the shape {} one element; any zero dimension gives none.
    size_t n = 1;
    for (auto s : shape) n *= s;
    return mxt::from(mxt::iota_f(n, scale, shift), shape, dt);
}

}  // namespace

// The table pins the promoted type of pairs, the lines after it what scalars and single operations
// do. uint32 with int32 needs int64 to hold both ranges; uint64 with int8 fits no integer type
// here and becomes float32.
TEST(ArrayDtype, PromotionAndScalars) {
    struct Case {
        Dtype a, b, want;
    } cases[] = {
        {bool_, bool_, bool_},      {int8, uint8, int16},     {uint64, int8, float32}, {uint32, int32, int64},
        {float16, bfloat16, float32}, {bfloat16, int64, bfloat16}, {float16, float32, float32},
        {int32, float64, float64},  {uint8, bool_, uint8},
    };
    for (auto& c : cases) {
        EXPECT_EQ(promote_types(c.a, c.b), c.want) << c.a << " " << c.b;
        // Promotion must not depend on operand order, so each pair is also asked the other way
        // round. The add on the next line checks that a real operation follows the same table.
        EXPECT_EQ(promote_types(c.b, c.a), c.want) << c.b << " " << c.a;
        EXPECT_EQ(add(zeros({2}, c.a), zeros({2}, c.b)).dtype(), c.want);
    }
    // Scalars take the array's dtype; a float scalar lifts integer arrays to float32.
    auto h = ones({3}, bfloat16);
    EXPECT_EQ((h * 2.5f).dtype(), bfloat16);
    EXPECT_EQ((h + 1).dtype(), bfloat16);
    EXPECT_EQ((ones({2}, int32) * 0.5).dtype(), float32);
    EXPECT_EQ((ones({2}, uint8) + 1).dtype(), uint8);
    // A bool array is the exception to keeping the array's dtype: an integer scalar lifts it to
    // int32.
    EXPECT_EQ((ones({2}, bool_) + 1).dtype(), int32);
    EXPECT_EQ(divide(ones({2}, int32), ones({2}, int32)).dtype(), float32);
    // Summing bools counts the true ones, so the result needs an integer type.
    EXPECT_EQ(sum(ones({2}, bool_)).dtype(), int32);
    EXPECT_EQ(mean(ones({4}, int32)).dtype(), float32);
    EXPECT_EQ((ones({2}, int32) < 3).dtype(), bool_);
}

TEST(ArrayDtype, HalfTypesRoundToNearestEven) {
    // (float, float16 bits, bfloat16 bits)
    struct Case {
        // Neighbouring float16 values just above 1 are 1/1024 apart, so 1 + 3/2048 lies midway
        // between 0x3c01 and 0x3c02 and the even pattern wins. 65504 is exact in float16, but
        // bfloat16 steps by 256 there, so it becomes 65536, or 0x4780.
        float f;
        uint16_t h, b;
    } cases[] = {
        {1.0f, 0x3c00, 0x3f80},
        {-2.0f, 0xc000, 0xc000},
        {65504.0f, 0x7bff, 0x4780},
        {65520.0f, 0x7c00, 0x4780},               // ties to even: overflows to inf in f16
        {1.0f + 1.0f / 2048, 0x3c00, 0x3f80},     // half way between 1 and next f16: even (1.0)
        {1.0f + 3.0f / 2048, 0x3c02, 0x3f80},     // half way, rounds up to even
        {5.9604644775390625e-8f, 0x0001, 0x3380},  // smallest f16 subnormal
        {2.98e-8f, 0x0000, 0x3300},               // below half of it: zero
        {std::numeric_limits<float>::infinity(), 0x7c00, 0x7f80},
        {1.00390625f, 0x3c04, 0x3f80},            // bf16 tie (1 + 2^-8): even
        {1.01171875f, 0x3c0c, 0x3f82},            // bf16 tie (1 + 3*2^-8): up to even
    };
    for (auto& c : cases) {
        EXPECT_EQ(float16_t(c.f).bits(), c.h) << c.f;
        EXPECT_EQ(bfloat16_t(c.f).bits(), c.b) << c.f;
        // Decoding and encoding again must give the same value. Comparing as floats works for the
        // infinity row too, and the table has no NaN, which would not equal itself.
        EXPECT_EQ(float(float16_t::from_bits(c.h)), float(float16_t(float(float16_t::from_bits(c.h)))));
    }
    EXPECT_TRUE(std::isnan(float(float16_t(std::nanf("")))));
    EXPECT_TRUE(std::isnan(float(bfloat16_t(std::nanf("")))));
    // Every f16 value survives f16 -> f32 -> f16 through the array kernels (vector paths).
    std::vector<uint16_t> every(65536);
    // The vector holds each 16-bit pattern once, so the signed zeros, subnormals, infinities and
    // NaNs are covered.
    std::iota(every.begin(), every.end(), 0);
    auto bits = array(every.begin(), {65536}, uint16);
    auto h = view(bits, float16);
    auto back = view(astype(astype(h, float32), float16), uint16);
    // Patterns are compared as integers, so -0 must come back as -0. NaNs are excused, because
    // their payload bits may change on the way.
    auto same = logical_or(equal(back, bits), isnan(h));
    EXPECT_TRUE(all(same).item<bool>());
}

TEST(ArrayElementwise, BroadcastingTableAgainstNaive) {
    // The pairs cover scalars on either side, a missing leading axis, stretching on both sides at
    // once, zero-length axes and sizes in the tens of thousands.
    struct Case {
        Shape a, b;
    } cases[] = {
        {{}, {}},          {{5}, {}},          {{}, {4}},           {{3, 1}, {1, 4}},  {{2, 3, 4}, {4}},
        {{2, 1, 4}, {3, 1}}, {{0, 3}, {3}},      {{2, 0}, {1, 1}},    {{70000}, {70000}}, {{300, 257}, {257}},
        {{257, 300}, {257, 1}},
        // broadcast operands over rows longer than the kernels' float chunks
        {{3, 2500}, {3, 1}}, {{1, 3}, {2500, 1}}, {{2500}, {}}, {{}, {2500}},
    };
    using Ref = std::function<double(double, double)>;
    // Pairs the array operation with the same formula in double. The power row takes abs of the
    // base, since a negative base with a fractional exponent would give NaN.
    struct Op {
        const char* name;
        std::function<array(const array&, const array&)> fn;
        Ref ref;
    } ops[] = {
        {"add", [](auto& x, auto& y) { return add(x, y); }, [](double x, double y) { return x + y; }},
        {"sub", [](auto& x, auto& y) { return subtract(x, y); }, [](double x, double y) { return x - y; }},
        {"mul", [](auto& x, auto& y) { return multiply(x, y); }, [](double x, double y) { return x * y; }},
        {"div", [](auto& x, auto& y) { return divide(x, y); }, [](double x, double y) { return x / y; }},
        {"max", [](auto& x, auto& y) { return maximum(x, y); }, [](double x, double y) { return std::max(x, y); }},
        {"pow", [](auto& x, auto& y) { return power(abs(x), y); },
         [](double x, double y) { return std::pow(std::fabs(x), y); }},
    };
    for (Dtype dt : {float32, bfloat16, float16}) {
        // float32 is held to 1e-5. The half types carry only 8 or 11 significant bits and get
        // 2e-2.
        double tol = dt == float32 ? 1e-5 : 2e-2;
        for (auto& c : cases) {
            auto a = ramp(c.a, dt, 0.013f, -2.0f);
            auto b = ramp(c.b, dt, 0.021f, 0.75f);
            // The operands are read back after rounding to dt, so the reference computes from the
            // same inputs as the operation.
            auto va = values(a), vb = values(b);
            Shape out = broadcast_shapes(c.a, c.b);
            for (auto& op : ops) {
                auto r = op.fn(a, b);
                ASSERT_EQ(r.shape(), out);
                EXPECT_EQ(r.dtype(), dt);
                auto got = values(r);
                std::vector<double> want(got.size());
                // With a zero-length output want is empty and bcast_at is not called, which avoids
                // its division by zero.
                for (size_t i = 0; i < want.size(); ++i)
                    want[i] = op.ref(bcast_at(va, c.a, out, i), bcast_at(vb, c.b, out, i));
                for (auto& w : want)  // the reference rounds to the type too
                    w = dt == bfloat16 ? double(float(bfloat16_t(float(w))))
                      : dt == float16  ? double(float(float16_t(float(w))))
                                       : double(float(w));
                mxt::expect_close(got, want, tol, op.name);
            }
        }
    }
}

// Checks strided operands in two steps: first that the transposed view lists the right elements,
// then that add and exp over views agree with values looked up in the base by hand.
TEST(ArrayElementwise, NonContiguousInputs) {
    auto base = ramp({6, 8}, float32);
    auto t = transpose(base);                      // strides (1, 8)
    auto s = slice(base, {1, 7}, {6, 0}, {2, -3});  // negative stride view
    auto vt = values(t), vb = values(base);
    ASSERT_EQ(t.shape(), (Shape{8, 6}));
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 6; ++j) EXPECT_EQ(vt[i * 6 + j], vb[j * 8 + i]);
    // Doubling a float is exact, so this result can be compared without a tolerance for rounding
    // in the operation.
    auto r = values(add(t, t));
    for (size_t i = 0; i < r.size(); ++i) EXPECT_DOUBLE_EQ(r[i], 2 * vt[i]);
    ASSERT_EQ(s.shape(), (Shape{3, 3}));
    auto vs = values(exp(s));
    // The base coordinates that the slice should select: rows from 1 below 6 by 2, and columns
    // from 7 down by 3 while above 0.
    int rows[] = {1, 3, 5}, cols[] = {7, 4, 1};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(vs[i * 3 + j], std::exp(vb[rows[i] * 8 + cols[j]]), 1e-5 * std::exp(vb[rows[i] * 8 + cols[j]]));
}

// Each column of a and b is one edge case: a zero divisor, a negative dividend, the minimum
// divided by -1, a negative divisor, and a shift count of 40. C++ leaves several of these
// undefined, so the results are pinned here.
TEST(ArrayElementwise, IntegerEdgeCasesAreDefined) {
    auto a = array({7, -7, std::numeric_limits<int32_t>::min(), 5, 1}, int32);
    auto b = array({0, 2, -1, -3, 40}, int32);
    auto q = values(floor_divide(a, b));
    auto r = values(remainder(a, b));
    // Dividing by zero gives 0 for both the quotient and the remainder, without a trap.
    EXPECT_EQ(q[0], 0);
    EXPECT_EQ(r[0], 0);
    // The quotient rounds down: -7 / 2 is -3.5, so -4, and the remainder is -7 - (-4 * 2) = 1.
    EXPECT_EQ(q[1], -4);
    EXPECT_EQ(r[1], 1);  // sign of the divisor
    EXPECT_EQ(q[2], double(std::numeric_limits<int32_t>::min()));  // wraps, no trap
    // 5 / -3 rounds down to -2, which leaves 5 - 6 = -1.
    EXPECT_EQ(q[3], -2);
    EXPECT_EQ(r[3], -1);
    // Only the last pair is checked, since the others include negative shift counts and this test
    // sets no expected value for them.
    auto sh = values(left_shift(a, b));
    EXPECT_EQ(sh[4], 0);  // shift past the width
    // A right shift of a signed value fills with the sign bit, so a count past the width leaves -1
    // for a negative input.
    EXPECT_EQ(values(right_shift(array({-8}, int32), array({35}, int32)))[0], -1);
    // A negative integer exponent truncates: 2 to the power -1 is 0.5 and gives 0. An exponent of
    // 0 gives 1.
    auto p = values(power(array({2, 3, -1, 2}, int32), array({10, 0, 3, -1}, int32)));
    EXPECT_EQ(p, (std::vector<double>{1024, 1, -1, 0}));
    // products and negation wrap instead of overflowing
    EXPECT_EQ(values(multiply(array({uint16_t(65535)}, uint16), array({uint16_t(65535)}, uint16)))[0], 1);
    EXPECT_EQ(values(negative(array({std::numeric_limits<int32_t>::min()}, int32)))[0],
              double(std::numeric_limits<int32_t>::min()));
    // The product stays in 16 bits: 90000 - 65536 = 24464.
    EXPECT_EQ(values(prod(array({uint16_t(300), uint16_t(300)}, uint16)))[0], (300 * 300) % 65536);
}

TEST(ArrayElementwise, UnaryFunctionsMatchLibm) {
    // The grid runs from -9.2 to 9.2 in steps of 0.23. The three values added after it probe exp
    // at the ends of float32: exp(88) is about 1.7e38, close to the largest float, exp(-100) is
    // subnormal, and exp(-104) rounds to zero.
    std::vector<float> xs;
    for (int i = -40; i <= 40; ++i) xs.push_back(i * 0.23f);
    xs.push_back(88.0f);
    xs.push_back(-100.0f);
    xs.push_back(-104.0f);
    auto x = array(xs.begin(), {static_cast<int>(xs.size())}, float32);
    struct Case {
        // The reference takes the same float input widened to double, so its own error is
        // negligible beside tol.
        const char* name;
        std::function<array(const array&)> fn;
        std::function<double(double)> ref;
        double tol;
    } cases[] = {
        {"exp", [](auto& v) { return exp(v); }, [](double v) { return std::exp(v); }, 2e-7},
        {"sigmoid", [](auto& v) { return sigmoid(v); }, [](double v) { return 1 / (1 + std::exp(-v)); }, 2e-7},
        {"tanh", [](auto& v) { return tanh(v); }, [](double v) { return std::tanh(v); }, 2e-7},
        {"erf", [](auto& v) { return erf(v); }, [](double v) { return std::erf(v); }, 2e-7},
        {"softplus", [](auto& v) { return softplus(v); }, [](double v) { return std::log1p(std::exp(v)); }, 1e-6},
        {"sin", [](auto& v) { return sin(v); }, [](double v) { return std::sin(v); }, 2e-7},
        {"abs", [](auto& v) { return abs(v); }, [](double v) { return std::fabs(v); }, 0},
        {"square", [](auto& v) { return square(v); }, [](double v) { return v * v; }, 2e-7},
        {"round", [](auto& v) { return round(v); }, [](double v) { return std::nearbyint(v); }, 0},
        {"sign", [](auto& v) { return sign(v); }, [](double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }, 0},
    };
    for (auto& c : cases) {
        auto got = values(c.fn(x));
        for (size_t i = 0; i < xs.size(); ++i) {
            double want = c.ref(double(xs[i]));
            // A reference this close to float32's maximum may round to infinity in the array
            // result, so either infinity or a very large value is accepted.
            if (std::isinf(want) || std::fabs(want) > 3e38) {
                EXPECT_TRUE(std::isinf(got[i]) || std::fabs(got[i]) > 1e38) << c.name << " " << xs[i];
                continue;
            }
            // The tolerance is absolute below magnitude 1 and relative above it. Rows with tol 0
            // keep just the 1e-30 slack, which is as good as exact for these inputs.
            EXPECT_NEAR(got[i], want, c.tol * std::max(1.0, std::fabs(want)) + 1e-30) << c.name << " " << xs[i];
        }
    }
    // erfinv inverts erf
    auto u = array({-0.999f, -0.5f, 0.0f, 0.3f, 0.9999f});
    auto back = values(erf(erfinv(u)));
    mxt::expect_close(back, values(u), 1e-5, "erfinv");
    EXPECT_TRUE(std::isnan(values(log(array(-1.0f)))[0]));
    EXPECT_TRUE(std::isnan(values(exp(array(std::nanf(""))))[0]));
}

TEST(ArrayReduce, TableAgainstNaive) {
    // The axes may be negative and are passed to the operations unchanged; only the reference
    // resolves them. {4, 0} reduces an empty axis, and the long shapes reduce over, or keep, tens
    // of thousands of elements.
    struct Case {
        Shape shape;
        std::vector<int> axes;
        bool keepdims;
    } cases[] = {
        {{5}, {0}, false},          {{3, 4}, {1}, true},        {{3, 4}, {0}, false},     {{2, 3, 4}, {0, 2}, false},
        {{2, 3, 4}, {-1, -2}, true}, {{2, 3, 4}, {1}, false},    {{4, 0}, {1}, false},     {{3, 70000}, {1}, false},
        {{300000}, {0}, false},     {{70000, 3}, {0}, false},   {{2, 3, 4, 5}, {0, 2}, false},
        {{1, 1, 8, 2048}, {2}, false}, {{2, 1, 5, 1, 3}, {2, 3}, true}, {{3, 1, 7, 40}, {1, 2}, false},
    };
    for (auto& c : cases) {
        auto a = ramp(c.shape, float32, 0.001f, -1.0f);
        auto va = values(a);
        int nd = static_cast<int>(c.shape.size());
        // Marks the reduced axes, counting negative ones from the end: with three axes, -1 marks
        // axis 2.
        std::vector<bool> red(nd);
        for (int ax : c.axes) red[ax < 0 ? ax + nd : ax] = true;
        Shape kept;
        for (int i = 0; i < nd; ++i) kept.push_back(red[i] ? 1 : c.shape[i]);
        size_t nout = 1;
        for (auto k : kept) nout *= k;
        // One slot per output element for the running sum, maximum and count. The maximum starts
        // at -infinity, so the first value replaces it.
        std::vector<double> s(nout, 0), mx_(nout, -INFINITY), cnt(nout, 0);
        for (size_t i = 0; i < va.size(); ++i) {
            // Turns the flat input index into coordinates, then into an output index with reduced
            // axes pinned to 0. For {2, 3, 4} over axes 0 and 2, i = 17 has coordinates (1, 1, 1)
            // and lands in output 1.
            size_t rem = i, o = 0, mul = 1;
            std::vector<size_t> coord(nd);
            for (int d = nd - 1; d >= 0; --d) {
                coord[d] = rem % c.shape[d];
                rem /= c.shape[d];
            }
            for (int d = nd - 1; d >= 0; --d) {
                o += (red[d] ? 0 : coord[d]) * mul;
                mul *= kept[d];
            }
            s[o] += va[i];
            mx_[o] = std::max(mx_[o], va[i]);
            cnt[o] += 1;
        }
        auto rs = sum(a, c.axes, c.keepdims);
        auto rm = mean(a, c.axes, c.keepdims);
        // kept has 1 in place of each reduced axis, so it describes the result only with keepdims.
        // The flat order of the values is the same either way.
        if (c.keepdims) {
            EXPECT_EQ(rs.shape(), kept);
        }
        mxt::expect_close(values(rs), s, 1e-4, "sum");
        std::vector<double> m(nout);
        // An empty group sums to 0 but has no mean, so NaN is expected: {4, 0} over axis 1 has
        // four such outputs.
        for (size_t i = 0; i < nout; ++i) m[i] = cnt[i] ? s[i] / cnt[i] : NAN;
        mxt::expect_close(values(rm), m, 1e-4, "mean");
        // Empty input is left out, because a maximum over no elements has no value to compare
        // with.
        if (a.size() > 0) mxt::expect_close(values(max(a, c.axes, c.keepdims)), mx_, 0, "max");
        // the same through a transposed (non-contiguous) view
        if (nd >= 2 && a.size() > 0) {
            auto t = transpose(transpose(a));
            mxt::expect_close(values(sum(t, c.axes, c.keepdims)), s, 1e-4, "sum of view");
        }
    }
    // var, std, prod, all/any, argmax/argmin, logsumexp
    auto a = array({1.0f, 2.0f, 4.0f, 8.0f, -1.0f, 3.0f}, {2, 3});
    // Row 0 is 1, 2, 4 with mean 7/3 and squared deviations adding up to 14/3; a third of that is
    // 14/9, the same as 42/27.
    mxt::expect_close(values(var(a, 1)), {42.0 / 27, 366.0 / 27}, 1e-6, "var");
    // The last argument is subtracted from the count, so row 0 divides 14/3 by 2 instead of 3 and
    // gives 42/18.
    mxt::expect_close(values(var(a, 1, false, 1)), {42.0 / 18, 366.0 / 18}, 1e-6, "var ddof");
    // The mx:: prefix is needed because a bare std names the standard namespace.
    mxt::expect_close(values(mx::std(a, 1)), {std::sqrt(42.0 / 27), std::sqrt(366.0 / 27)}, 1e-6, "std");
    EXPECT_EQ(values(prod(a, 1)), (std::vector<double>{8, -24}));
    EXPECT_EQ(values(argmax(a, 1)), (std::vector<double>{2, 0}));
    // Without an axis the result is an index into the flattened array: the -1 at row 1, column 1
    // is element 4.
    EXPECT_EQ(values(argmin(a)), (std::vector<double>{4}));
    EXPECT_TRUE(all(a != 0.0f).item<bool>());
    EXPECT_FALSE(any(a > 100.0f).item<bool>());
    // exp(1000) overflows even a double, so the maximum has to be factored out before
    // exponentiating: 1000 + log(1 + 1 + 0). The row of infinities below must give -infinity and
    // not the NaN of -inf - -inf.
    auto lse = values(logsumexp(array({1000.0f, 1000.0f, -INFINITY}), false));
    EXPECT_NEAR(lse[0], 1000 + std::log(2.0), 1e-3);
    EXPECT_EQ(values(logsumexp(array({-INFINITY, -INFINITY})))[0], -INFINITY);
    // a short middle axis (a token's chosen experts) sums in the same order as the same
    // values laid out as rows
    for (Dtype t : {float32, bfloat16}) {
        auto e = astype(ramp({1, 1, 8, 2048}, float32, 0.37f, -3.0f), t);
        // Multiplying by the sine gives uneven values of mixed sign, whose float sum depends on
        // the order of addition.
        e = multiply(e, sin(e));
        auto rows = sum(contiguous(swapaxes(e, 2, 3)), 3);
        // Compared without a tolerance: both layouts must add in the same order and so agree to
        // the last bit.
        EXPECT_EQ(values(sum(e, 2)), values(rows));
    }
    // half inputs accumulate in float32
    auto h = ones({4096}, bfloat16);
    // bfloat16 has 8 significant bits, so a running sum kept in it would stop at 256, where adding
    // 1 rounds back to 256.
    EXPECT_EQ(sum(h).item<float>(), 4096.0f);
}

// Long rows (vocabulary logits) are scanned in pieces: the first best index survives the
// merge, ties and NaNs included, along contiguous and strided rows.
TEST(ArrayReduce, ArgmaxOfLongRowsKeepsTheFirstBest) {
    const int n = 128256;
    // Each case places a few values in a row of 0.5 and names the first position of the largest
    // and smallest. Positions are not listed in order: in the second row 16384 comes before 16383,
    // yet 16383 is expected.
    struct Case {
        std::vector<std::pair<int, float>> set;  // positions given values over a ramp-free base
        int want_max, want_min;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {{{70000, 5.0f}, {3, -5.0f}}, 70000, 3},
        {{{16384, 7.0f}, {16383, 7.0f}, {120000, 7.0f}, {40000, -2.0f}, {16385, -2.0f}}, 16383, 16385},  // ties across pieces
        {{{n - 1, 9.0f}, {0, -9.0f}}, n - 1, 0},
        {{{50000, nan}, {90000, nan}, {10, 100.0f}}, 50000, 50000},  // the first NaN wins either way
        // ties at and across the 1024-value chunks a piece is scanned in
        {{{1023, 3.0f}, {1024, 3.0f}, {5000, -3.0f}, {6143, -3.0f}}, 1023, 5000},
        {{{2047, 2.0f}, {3072, 4.0f}, {3073, 4.0f}, {2048, -1.0f}, {9000, -1.0f}}, 3072, 2048},
        {{{77, INFINITY}, {78, INFINITY}, {99, -INFINITY}}, 77, 99},
    };
    for (Dtype dt : {float32, bfloat16, float16})
        for (const auto& c : cases) {
            // The base of 0.5 and the placed finite values are exact in the three dtypes, so
            // rounding creates no new ties.
            std::vector<float> v(n, 0.5f);
            for (auto [i, x] : c.set) v[i] = x;
            // Three identical rows must give three identical answers, which would show state
            // carried over from one row to the next.
            for (int rows : {1, 3}) {
                std::vector<float> all;
                for (int r = 0; r < rows; ++r) all.insert(all.end(), v.begin(), v.end());
                auto a = mxt::from(all, {rows, n}, dt);
                EXPECT_EQ(values(argmax(a, 1)), std::vector<double>(rows, c.want_max)) << rows << " rows";
                EXPECT_EQ(values(argmin(a, 1)), std::vector<double>(rows, c.want_min)) << rows << " rows";
                // the same rows as columns of a transposed view
                EXPECT_EQ(values(argmax(transpose(a), 0)), std::vector<double>(rows, c.want_max)) << "strided";
            }
        }
}

// Rows shorter than a chunk, with lengths off the vector width, and signed zeros.
TEST(ArrayReduce, ArgmaxOfShortRows) {
    for (Dtype dt : {float32, bfloat16, float16})
        for (int n : {1, 5, 16, 17, 33, 1025}) {
            std::vector<float> v(static_cast<size_t>(n));
            // The values run from -5 to 5 and repeat every 11 positions, so longer rows hold ties.
            // The first -5 is at index 0 and the first 5 at index 3, since 3 * 7 % 11 = 10.
            for (int i = 0; i < n; ++i) v[i] = static_cast<float>((i * 7) % 11) - 5.0f;
            int want_max = 0, want_min = 0;
            for (int i = 1; i < n; ++i) {
                // The strict comparisons keep the earliest index on a tie, which is the rule under
                // test.
                if (v[i] > v[want_max]) want_max = i;
                if (v[i] < v[want_min]) want_min = i;
            }
            auto a = mxt::from(v, {1, n}, dt);
            EXPECT_EQ(argmax(a, 1).item<uint32_t>(), static_cast<uint32_t>(want_max)) << n;
            EXPECT_EQ(argmin(a, 1).item<uint32_t>(), static_cast<uint32_t>(want_min)) << n;
        }
    // -0 and +0 are equal: the first of them is the best
    auto z = array({-1.0f, -0.0f, 0.0f, -0.0f}, {1, 4});
    EXPECT_EQ(argmax(z, 1).item<uint32_t>(), 1u);
    EXPECT_EQ(argmin(array({0.0f, -0.0f, 1.0f}, {1, 3}), 1).item<uint32_t>(), 0u);
}

TEST(ArrayReduce, SoftmaxAndScans) {
    // The second row would give infinity over infinity without first subtracting the maximum; the
    // -infinity must come out as weight 0.
    auto x = array({1.0f, 2.0f, 3.0f, 1000.0f, 1000.0f, -INFINITY}, {2, 3});
    auto s = values(softmax(x, -1));
    double e1 = std::exp(1.0), e2 = std::exp(2.0), e3 = std::exp(3.0);
    mxt::expect_close(s, {e1 / (e1 + e2 + e3), e2 / (e1 + e2 + e3), e3 / (e1 + e2 + e3), 0.5, 0.5, 0}, 1e-6);
    auto s0 = values(softmax(x, 0));  // other axis
    // Column 0 pairs 1 with 1000. exp(999) is infinite in double, so the expected value is 0.
    // Column 2 pairs 3 with -infinity, so the 3 takes the whole weight.
    EXPECT_NEAR(s0[0], 1.0 / (1.0 + std::exp(999.0)), 1e-6);
    EXPECT_NEAR(s0[2], 1.0, 1e-6);
    auto sb = values(softmax(astype(x, bfloat16), -1, true));
    EXPECT_NEAR(sb[3], 0.5, 1e-3);
    auto c = array({1, 2, 3, 4}, int32);
    EXPECT_EQ(values(cumsum(c, 0)), (std::vector<double>{1, 3, 6, 10}));
    // With the third argument true the sum runs from the end: 4, then 4 + 3 = 7, then 9 and 10.
    EXPECT_EQ(values(cumsum(c, 0, true)), (std::vector<double>{10, 9, 7, 4}));
    // With the fourth argument false each position leaves out its own element, so the result
    // starts at 0 and the total of 10 does not appear.
    EXPECT_EQ(values(cumsum(c, 0, false, false)), (std::vector<double>{0, 1, 3, 6}));
    EXPECT_EQ(values(cumprod(c, 0)), (std::vector<double>{1, 2, 6, 24}));
    EXPECT_EQ(values(cummax(array({1, 3, 2, 5}, int32), 0)), (std::vector<double>{1, 3, 3, 5}));
    auto m = reshape(arange(6), {2, 3});
    // Along axis 0 the second row adds the first one to itself: 3 + 0, 4 + 1, 5 + 2.
    EXPECT_EQ(values(cumsum(m, 0)), (std::vector<double>{0, 1, 2, 3, 5, 7}));
}

TEST(ArrayShape, ViewsAndCopies) {
    auto a = reshape(arange(24), {2, 3, 4});
    EXPECT_THROW(reshape(a, {5, 5}), std::invalid_argument);
    // The -1 is worked out from the remaining size: 24 / 4 = 6.
    EXPECT_EQ(reshape(a, {4, -1}).shape(), (Shape{4, 6}));
    // reshape of a non-contiguous view follows row-major order of the view
    auto t = transpose(a, {2, 0, 1});
    auto r = values(reshape(t, {4, 6}));
    EXPECT_EQ(r[1], 4);  // t[0,0,1] = a[0,1,0]
    // t has shape (4, 2, 3), so flat position 6 is t[1,0,0], which is a[0,0,1] = 1.
    EXPECT_EQ(r[6], 1);
    EXPECT_EQ(values(flatten(t))[3], 12);
    EXPECT_EQ(moveaxis(a, 0, 2).shape(), (Shape{3, 4, 2}));
    EXPECT_EQ(swapaxes(a, 0, -1).shape(), (Shape{4, 3, 2}));
    EXPECT_EQ(squeeze(expand_dims(a, {0, -1})).shape(), a.shape());
    // Only an axis of length 1 can be squeezed, and axis 0 has length 2.
    EXPECT_THROW(squeeze(a, 0), std::invalid_argument);
    // slices: negative indices, strides, clamping, empty
    auto v = arange(10);
    EXPECT_EQ(values(slice(v, {-3}, {10})), (std::vector<double>{7, 8, 9}));
    // Negative bounds count from the end, so -11 on length 10 means the place before index 0. The
    // slice can then run down to 2; a stop of -1 would mean index 9.
    EXPECT_EQ(values(slice(v, {8}, {-11}, {-3})), (std::vector<double>{8, 5, 2}));
    EXPECT_EQ(values(slice(v, {2}, {100}, {4})), (std::vector<double>{2, 6}));
    // A stop before the start gives an empty array and no error, while a stride of 0 is refused.
    EXPECT_EQ(slice(v, {5}, {2}).size(), 0u);
    EXPECT_THROW(slice(v, {0}, {1}, {0}), std::invalid_argument);
    // concatenate / stack / split
    auto c = concatenate({reshape(arange(4), {2, 2}), reshape(arange(2), {2, 1})}, 1);
    EXPECT_EQ(values(c), (std::vector<double>{0, 1, 0, 2, 3, 1}));
    EXPECT_THROW(concatenate({zeros({2, 2}), zeros({3, 3})}, 0), std::invalid_argument);
    {
        // an axis longer than the shape type holds is refused (the arrays stay lazy)
        auto huge = broadcast_to(zeros({1}), {std::numeric_limits<ShapeElem>::max() - 1});
        // Matches the message as well as the type, so an invalid_argument raised for another
        // reason does not count. Other exception types escape and fail the test.
        auto too_large = [](const std::function<array()>& f) {
            try {
                f();
            } catch (const std::invalid_argument& e) {
                return std::string(e.what()).find("too large") != std::string::npos;
            }
            return false;
        };
        // The axis would be 2 past the largest ShapeElem, as it starts from the maximum minus 1
        // and grows by 4. The array is never evaluated, so the check has to happen when the
        // operation is built.
        EXPECT_TRUE(too_large([&] { return concatenate({huge, zeros({4})}, 0); }));
        EXPECT_TRUE(too_large([&] { return pad(huge, 2, array(0)); }));
        EXPECT_TRUE(too_large([&] { return pad(huge, std::vector<std::pair<int, int>>{{1, 2}}, array(0), "edge"); }));
    }
    EXPECT_EQ(stack({arange(3), arange(3)}, 1).shape(), (Shape{3, 2}));
    // A Shape argument holds cut positions, not sizes: 3 and 7 cut ten elements into [0, 3), [3,
    // 7) and [7, 10). The int overload below asks for equal parts and throws when the length does
    // not divide.
    auto parts = split(arange(10), Shape{3, 7});
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(values(parts[1]), (std::vector<double>{3, 4, 5, 6}));
    EXPECT_EQ(split(arange(12), 3).at(2).shape(), (Shape{4}));
    EXPECT_THROW(split(arange(10), 3), std::invalid_argument);
    // pad, tile, repeat, roll, tril/triu, broadcast
    EXPECT_EQ(values(pad(arange(2), 1, array(9))), (std::vector<double>{9, 0, 1, 9}));
    EXPECT_EQ(values(pad(arange(3), std::vector<std::pair<int, int>>{{1, 2}}, array(0), "edge")), (std::vector<double>{0, 0, 1, 2, 2, 2}));
    EXPECT_EQ(values(tile(arange(2), {2})), (std::vector<double>{0, 1, 0, 1}));
    EXPECT_EQ(values(repeat(arange(2), 2)), (std::vector<double>{0, 0, 1, 1}));
    // A positive shift moves elements towards the end and wraps the last ones round to the front;
    // the next line shifts by -1 along axis 1.
    EXPECT_EQ(values(roll(arange(5), 2)), (std::vector<double>{3, 4, 0, 1, 2}));
    EXPECT_EQ(values(roll(reshape(arange(4), {2, 2}), -1, 1)), (std::vector<double>{1, 0, 3, 2}));
    auto ones3 = ones({3, 3}, int32);
    // An offset of -1 leaves out the main diagonal and keeps what lies below it; triu with 1 is
    // the mirror case.
    EXPECT_EQ(values(tril(ones3, -1)), (std::vector<double>{0, 0, 0, 1, 0, 0, 1, 1, 0}));
    EXPECT_EQ(values(triu(ones3, 1)), (std::vector<double>{0, 1, 1, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(values(eye(2, 3, 1)), (std::vector<double>{0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(values(broadcast_to(array({1, 2}), {2, 2})), (std::vector<double>{1, 2, 1, 2}));
    EXPECT_THROW(broadcast_to(array({1, 2}), {3}), std::invalid_argument);
    EXPECT_EQ(values(linspace(0, 1, 5)), (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
    EXPECT_EQ(values(diagonal(reshape(arange(9), {3, 3}), 1)), (std::vector<double>{1, 5}));
    // Two values one place above the main diagonal need a 3 by 3 matrix.
    EXPECT_EQ(values(diag(array({1, 2}), 1)), (std::vector<double>{0, 1, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(values(where(array({true, false}), array(1), array({5, 6}))), (std::vector<double>{1, 6}));
    EXPECT_EQ(values(clip(arange(5), array(1), array(3))), (std::vector<double>{1, 1, 2, 3, 3}));
}

TEST(ArrayShape, ReshapeOfStridedViewsAvoidsCopies) {
    // A cache-like buffer [B, H, S, D] viewed up to an offset: adding or removing axes of
    // length 1 and merging the leading axes must keep viewing the buffer.
    auto buf = contiguous(reshape(arange(2 * 3 * 8 * 4), {2, 3, 8, 4}));
    // Evaluated up front, so that the buffer address is fixed and the results below can be
    // compared with it.
    buf.eval();
    // Takes 5 of the 8 places on axis 2, which leaves a gap of 3 * 4 elements after each block of
    // 20.
    auto v = slice(buf, {0, 0, 0, 0}, {2, 3, 5, 4});
    // view says whether the new shape can be described by strides over the buffer. {6, 5, 4} joins
    // axes 0 and 1, whose blocks are evenly spaced, so it can. {30, 4} and {2, 15, 4} join axis 2
    // with an axis before it, run into the gap, and need a copy.
    struct Case {
        Shape shape;
        bool view;
    } cases[] = {
        {{2, 3, 1, 5, 4}, true}, {{1, 2, 3, 5, 4}, true}, {{6, 5, 4}, true}, {{2, 3, 5, 2, 2}, true},
        {{2, 3, 20}, true},      {{30, 4}, false},       {{2, 15, 4}, false},
    };
    auto ref = values(v);
    for (auto& c : cases) {
        auto r = reshape(v, c.shape);
        r.eval();
        EXPECT_EQ(values(r), ref);
        // The result is a view when its first element lies within the bytes of buf; a copy starts
        // in memory of its own.
        auto lo = static_cast<const char*>(buf.data_ptr());
        auto p = static_cast<const char*>(r.data_ptr());
        bool inside = p >= lo && p < lo + buf.nbytes();
        EXPECT_EQ(inside, c.view) << "case with " << c.shape.size() << " axes, first " << c.shape[0];
    }
    auto t = transpose(reshape(arange(24), {2, 3, 4}), {1, 0, 2});  // (3, 2, 4)
    EXPECT_EQ(values(reshape(t, {3, 2, 2, 2})), values(reshape(contiguous(t), {3, 2, 2, 2})));
    // This joins two axes that the transpose has swapped, and the line before splits the last
    // axis. Both must match the same reshape of a dense copy.
    EXPECT_EQ(values(reshape(t, {3, 8})), values(reshape(contiguous(t), {3, 8})));
}

TEST(ArrayShape, SliceUpdate) {
    auto buf = zeros({2, 2, 6, 3});
    auto upd = ones({2, 2, 2, 3});
    auto r = slice_update(buf, upd, {0, 0, 3, 0}, {2, 2, 5, 3});
    auto v = values(r);
    // b runs over the four pairs of the two leading axes, each a block of 6 * 3 = 18 values. Rows
    // 3 and 4 are written, and the others must still be 0.
    for (int b = 0; b < 4; ++b)
        for (int p = 0; p < 6; ++p)
            for (int d = 0; d < 3; ++d) EXPECT_EQ(v[b * 18 + p * 3 + d], (p == 3 || p == 4) ? 1 : 0);
    // strided, broadcast update, negative start
    auto s = slice_update(arange(6), array(-1), {-5}, {6}, {2});
    // A start of -5 on length 6 is index 1, so with stride 2 the scalar is written to 1, 3 and 5.
    EXPECT_EQ(values(s), (std::vector<double>{0, -1, 2, -1, 4, -1}));
    EXPECT_THROW(slice_update(zeros({4}), ones({3}), {0}, {2}), std::invalid_argument);
}

TEST(ArrayIndexing, TakeGatherScatter) {
    auto m = reshape(arange(12), {3, 4});
    auto idx = array({2, -1, 0}, int32);
    EXPECT_EQ(values(take(m, idx, 0)), (std::vector<double>{8, 9, 10, 11, 8, 9, 10, 11, 0, 1, 2, 3}));
    // The shape of the index array takes the place of the indexed axis: {3, 4} with {1, 3} on axis
    // 1 gives {3, 1, 3}.
    EXPECT_EQ(take(m, reshape(idx, {1, 3}), 1).shape(), (Shape{3, 1, 3}));
    // Without an axis the indices address the flattened array, so 11 is the last of the 12
    // elements.
    EXPECT_EQ(values(take(m, array({5, 11}, int64))), (std::vector<double>{5, 11}));
    // out-of-range indices are clamped, never read outside the array
    EXPECT_EQ(values(take(arange(3), array({100, -100}, int32))), (std::vector<double>{2, 0}));
    EXPECT_THROW(take(m, array({0.5f})), std::invalid_argument);
    auto ta = take_along_axis(m, array({3, 0, 1}, {3, 1}, int32), 1);
    // Picks one column per row: column 3 of row 0, column 0 of row 1 and column 1 of row 2.
    EXPECT_EQ(values(ta), (std::vector<double>{3, 4, 9}));
    // one long line (a sorted vocabulary) is gathered in pieces
    {
        const int n = 70001;
        std::vector<int32_t> rev(n);
        std::vector<double> want(n);
        // 7919 and 70001 share no factor, so the indices visit each element once in a scattered
        // order. The products stay below 2^31, and halves of these integers are exact in float32,
        // so the results can be compared exactly.
        for (int i = 0; i < n; ++i) rev[i] = n - 1 - (i * 7919) % n, want[i] = rev[i] * 0.5;
        auto line = reshape(multiply(astype(arange(n), float32), array(0.5f)), {1, n});
        EXPECT_EQ(values(take_along_axis(line, array(rev.data(), {1, n}, int32), 1)), want);
    }
    auto p = put_along_axis(zeros({2, 3}, int32), array({1, 2}, {2, 1}, int32), array(7), 1);
    EXPECT_EQ(values(p), (std::vector<double>{0, 7, 0, 0, 0, 7}));
    // Repeated indices add up and do not overwrite: position 1 receives 1 + 2.
    auto sa = scatter_add_axis(zeros({4}, int32), array({1, 1, 3}, int32), array({1, 2, 3}, int32), 0);
    EXPECT_EQ(values(sa), (std::vector<double>{0, 3, 0, 3}));
    // embedding-style take of half rows from a transposed view
    auto e = astype(transpose(reshape(arange(6), {2, 3})), bfloat16);
    EXPECT_EQ(values(take(e, array({2}), 0)), (std::vector<double>{2, 5}));
}

// Long float rows take a radix path: it must give the stable order of the comparison sort
// (NaN last, -0 equal to +0, ties in index order), for float32 and half rows, along either axis.
TEST(ArraySort, LongFloatArgsortIsStable) {
    const int n = 5000;
    std::vector<float> v(n);
    uint32_t h = 12345;
    for (int i = 0; i < n; ++i) {
        // A fixed generator in unsigned arithmetic, where wrapping is defined, gives the same
        // input on each run.
        h = h * 1664525u + 1013904223u;
        // The top 8 bits give 256 possible values from -8 to 7.9375, so 5000 elements must repeat.
        // Each is exact in the half types as well.
        v[i] = static_cast<float>(static_cast<int>(h >> 24) - 128) / 16.0f;  // many ties
    }
    // The special values are set after the fill, with zeros of both signs placed in mixed order,
    // so a sort that put -0 before +0 would break the index order. The values of 1e-40 are
    // subnormal in float32 and become zeros in float16.
    for (int i : {7, 4000}) v[i] = NAN;
    for (int i : {9, 3000}) v[i] = -0.0f;
    for (int i : {10, 2999}) v[i] = 0.0f;
    v[11] = INFINITY;
    v[12] = -INFINITY;
    v[13] = 1e-40f;
    v[14] = -1e-40f;
    for (Dtype dt : {float32, bfloat16, float16}) {
        auto a = mxt::from(v, {1, n}, dt);
        // Read back after the cast, so ties created by rounding to a half type are ties for the
        // reference too.
        std::vector<double> x = values(astype(a, float32));
        std::vector<double> want(n);
        std::iota(want.begin(), want.end(), 0.0);
        // A NaN is not less than anything and each other value is less than a NaN, which keeps the
        // ordering valid and puts NaNs last. -0 < +0 is false both ways, so stable_sort leaves
        // them in index order.
        std::stable_sort(want.begin(), want.end(), [&](double p, double q) {
            double l = x[static_cast<size_t>(p)], r = x[static_cast<size_t>(q)];
            if (std::isnan(l)) return false;
            if (std::isnan(r)) return true;
            return l < r;
        });
        EXPECT_EQ(values(argsort(a, 1)), want) << dt;
        EXPECT_EQ(values(argsort(transpose(a), 0)), want) << dt << " columns";
    }
}

TEST(ArraySort, SortPartitionTopk) {
    auto a = array({3.0f, NAN, -1.0f, 7.0f, 2.0f, 2.0f});
    auto s = values(sort(a));
    // The last element is left out because NaN does not equal itself; it gets its own check.
    EXPECT_EQ(std::vector<double>(s.begin(), s.end() - 1), (std::vector<double>{-1, 2, 2, 3, 7}));
    EXPECT_TRUE(std::isnan(s.back()));  // nan last
    EXPECT_EQ(values(argsort(array({3, 1, 2, 1}, int32))), (std::vector<double>{1, 3, 2, 0}));  // stable
    auto m = array({5, 1, 4, 2, 3, 9, 0, 8}, {2, 4}, int32);
    auto sm = values(sort(m, 0));
    EXPECT_EQ(sm, (std::vector<double>{3, 1, 0, 2, 5, 9, 4, 8}));
    for (int kth : {0, 2, -1, -3}) {
        auto v = array({9, 4, 7, 1, 8, 2, 6}, int32);
        auto part = values(partition(v, kth));
        auto ap = values(argpartition(v, kth));
        // Resolves a negative kth against the length of 7: -3 becomes 4, where the sorted values
        // 1, 2, 4, 6, 7, 8, 9 hold 7.
        int k = kth < 0 ? kth + 7 : kth;
        auto sorted = values(sort(v));
        // A partition promises the sorted value at k, nothing larger before it and nothing smaller
        // after it. The order within each side is free, so it is not compared.
        EXPECT_EQ(part[k], sorted[k]) << kth;
        for (int i = 0; i < 7; ++i) {
            if (i < k) {
                EXPECT_LE(part[i], part[k]);
            }
            if (i > k) {
                EXPECT_GE(part[i], part[k]);
            }
        }
        // argpartition may order the sides differently from partition, so only the element its kth
        // index points to is checked.
        EXPECT_EQ(values(take(v, array(ap.begin(), {7}, int32)))[k], sorted[k]);
    }
    EXPECT_THROW(argpartition(arange(3), 3), std::invalid_argument);
    auto tk = values(topk(array({1, 9, 3, 7, 5}, int32), 2));
    // topk's own order is not part of the check, so the two values are sorted before comparing.
    std::sort(tk.begin(), tk.end());
    EXPECT_EQ(tk, (std::vector<double>{7, 9}));
}

TEST(ArrayMatmul, ShapesAndTypesAgainstNaive) {
    // ta and tb choose the memory layout, not a flag passed to matmul. With ta the shape of a is
    // already final; with tb the shape of b is listed before its transpose.
    struct Case {
        Shape a, b;
        bool ta, tb;
        Dtype dt;
    } cases[] = {
        {{3, 5}, {5, 4}, false, false, float32},      {{1, 64}, {33, 64}, false, true, float32},
        {{2, 3, 7}, {7, 2}, false, false, float32},    {{2, 1, 3, 4}, {5, 4, 3}, false, false, float32},
        {{4}, {4, 3}, false, false, float32},          {{5, 6}, {6}, false, false, float32},
        {{6, 5}, {4, 5}, true, true, float32},         {{1, 300}, {257, 300}, false, true, bfloat16},
        {{3, 300}, {300, 70}, false, false, float16},  {{2, 40}, {33, 40}, false, true, float16},
        {{128, 96}, {96, 160}, false, false, float32}, {{2, 0}, {0, 3}, false, false, float32},
        {{12, 200}, {70, 200}, false, true, bfloat16}, {{40, 64}, {48, 64}, false, true, bfloat16},
    };
    for (auto& c : cases) {
        // The sine and cosine keep the factors within [-1, 1] with mixed signs, so the long
        // products stay small enough for the tolerances.
        auto a = astype(sin(ramp(c.a, float32, 0.7f, -0.7f)), c.dt);
        auto b = astype(cos(ramp(c.b, float32, -1.3f, 0.9f)), c.dt);
        // Leaves the values and the shape as they were, but over a buffer stored column by column,
        // so matmul receives a strided left operand.
        if (c.ta) a = transpose(contiguous(transpose(a)));
        if (c.tb) b = transpose(b);  // b given as its transpose's view
        auto r = matmul(a, b);
        auto va = values(a), vb = values(b);
        // naive over broadcast batches
        Shape as = a.shape(), bs = b.shape();
        // A 1-D left operand acts as one row and a 1-D right operand as one column. The added axis
        // of length 1 does not change the flat order, so the result can still be compared value by
        // value.
        bool va1 = as.size() == 1, vb1 = bs.size() == 1;
        if (va1) as.insert(as.begin(), 1);
        if (vb1) bs.push_back(1);
        int M = as[as.size() - 2], K = as.back(), N = bs.back();
        Shape ba(as.begin(), as.end() - 2), bb(bs.begin(), bs.end() - 2);
        Shape batch = broadcast_shapes(ba, bb);
        // Stays 1 without batch axes, so plain matrices pass through the same loop once.
        size_t nb = 1;
        for (auto x : batch) nb *= x;
        std::vector<double> want;
        for (size_t bi = 0; bi < nb; ++bi) {
            // batch offsets by broadcasting
            auto off = [&](const Shape& s) {
                // Finds which matrix of an operand belongs to batch bi, with the same
                // right-aligned broadcasting as bcast_at. For batch axes {2, 1} and {5}, bi = 7
                // has coordinates (1, 2) and picks matrix 1 on the left and matrix 2 on the right.
                size_t flat = bi, o = 0, mul = 1;
                std::vector<size_t> coord(batch.size());
                for (int i = static_cast<int>(batch.size()) - 1; i >= 0; --i) {
                    coord[i] = flat % batch[i];
                    flat /= batch[i];
                }
                for (int i = static_cast<int>(s.size()) - 1; i >= 0; --i) {
                    o += (s[i] == 1 ? 0 : coord[batch.size() - s.size() + i]) * mul;
                    mul *= s[i];
                }
                return o;
            };
            // Turns matrix numbers into element offsets: a left matrix holds M * K values and a
            // right one K * N.
            size_t oa = off(ba) * M * K, ob = off(bb) * K * N;
            for (int i = 0; i < M; ++i)
                for (int j = 0; j < N; ++j) {
                    // With K = 0 the sum stays 0, so {2, 0} times {0, 3} must give six zeros and
                    // not an empty result.
                    double acc = 0;
                    for (int k = 0; k < K; ++k) acc += va[oa + i * K + k] * vb[ob + k * N + j];
                    want.push_back(acc);
                }
        }
        auto got = values(r);
        mxt::expect_close(got, want, c.dt == float32 ? 1e-4 : 2e-2, "matmul");
        EXPECT_EQ(r.dtype(), c.dt);
    }
    EXPECT_THROW(matmul(zeros({2, 3}), zeros({4, 2})), std::invalid_argument);
    // The shapes fit here, so the throw is due to the integer dtype.
    EXPECT_THROW(matmul(zeros({2, 2}, int32), zeros({2, 2}, int32)), std::invalid_argument);
    // The product with the identity is scaled by 2.0 and the first argument by 0.5, so element 3
    // is 2 * 3 + 0.5 * 1 = 6.5.
    auto am = addmm(ones({2, 2}), reshape(arange(4.0), {2, 2}), eye(2), 2.0f, 0.5f);
    EXPECT_EQ(values(am), (std::vector<double>{0.5, 2.5, 4.5, 6.5}));
    EXPECT_EQ(values(outer(array({1, 2}), array({3, 4}))), (std::vector<double>{3, 4, 6, 8}));
}
