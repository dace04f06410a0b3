// Gradients of the built-in primitives against central differences, and the
// behaviour of the function transforms.
#include <functional>
#include <optional>

#include "mx/activations.h"
#include "test_util.h"

using namespace mx;

namespace {

// A scalar from any output: weights keep the elements apart.
array weigh(const array& y) {
    auto w = astype(add(multiply(arange(static_cast<int>(y.size())), array(0.37)), array(0.5)), y.dtype());
    return sum(multiply(reshape(y, {-1}), w));
}

std::vector<double> numeric_grad(const std::function<array(const array&)>& f, const std::vector<float>& x0,
                                 const Shape& shape, float eps) {
    std::vector<double> g(x0.size());
    for (size_t i = 0; i < x0.size(); ++i) {
        auto xp = x0, xm = x0;
        xp[i] += eps;
        xm[i] -= eps;
        double fp = weigh(f(mxt::from(xp, shape))).item<float>();
        double fm = weigh(f(mxt::from(xm, shape))).item<float>();
        g[i] = (fp - fm) / (2.0 * eps);
    }
    return g;
}

}  // namespace

TEST(ArrayGrad, PrimitivesMatchFiniteDifferences) {
    auto w = mxt::from({0.3f, -0.2f, 0.5f, 0.1f, 0.7f, -0.4f}, {3, 2});
    struct Case {
        const char* name;
        Shape shape;
        std::function<array(const array&)> f;
    } cases[] = {
        {"arith", {2, 3}, [](const array& x) { return (x * x + 3.0f * x) / (x + 4.0f) - x; }},
        {"unary", {2, 3}, [](const array& x) {
             return exp(x) + log(x + 3.0f) + sqrt(x + 2.0f) + rsqrt(x + 2.0f) + tanh(x) + sigmoid(x) + sin(x) + erf(x) +
                    softplus(x) + log1p(x + 1.5f) + abs(x) + square(x);
         }},
        {"power", {2, 3}, [](const array& x) { return power(x + 2.0f, x) + logaddexp(x, x * 2.0f) + maximum(x, array(0.1f)); }},
        {"broadcast", {2, 3}, [](const array& x) { return x * reshape(x, {2, 1, 3}) + sum(x, 0, true); }},
        {"silu_multiply", {2, 3}, [](const array& x) { return nn::silu_multiply(x * 2.0f, x + 0.5f) + nn::silu_multiply(x, reshape(sum(x, 0), {1, 3})); }},
        {"reduce", {2, 3}, [](const array& x) {
             return stack({sum(x), mean(x), max(x), min(x), var(x), logsumexp(x), prod(x + 2.0f)});
         }},
        {"axes", {2, 3}, [](const array& x) { return concatenate({sum(x, 1), max(x, 0), logsumexp(x, 1)}); }},
        {"shape", {2, 3}, [](const array& x) {
             auto t = transpose(x);
             return concatenate({flatten(t), flatten(slice(x, {0, 2}, {2, -4}, {1, -2})),
                                 flatten(pad(x, 1, array(0.0f))), flatten(expand_dims(x, 0))});
         }},
        {"update", {2, 3}, [](const array& x) {
             return slice_update(x * 2.0f, square(slice(x, {1, 0}, {2, 2})), {0, 1}, {1, 3});
         }},
        {"matmul", {2, 3}, [w](const array& x) { return matmul(x, w) + transpose(matmul(transpose(w), transpose(x))); }},
        {"softmax", {2, 3}, [](const array& x) { return softmax(x * 2.0f, -1) + softmax(x, 0); }},
        {"where", {2, 3}, [](const array& x) { return where(x > 0.0f, x * 3.0f, -x); }},
        {"take", {3, 2}, [](const array& x) {
             auto rows = take(x, array({2, 0, 2}, int32), 0);
             auto cols = take_along_axis(x, array({1, 0, 1}, {3, 1}, int32), 1);
             return concatenate({flatten(rows), flatten(cols)});
         }},
        {"scan sort", {2, 3}, [](const array& x) { return concatenate({flatten(cumsum(x, 1)), flatten(sort(x, 1)), flatten(cumsum(x, 0, true, false))}); }},
        {"cast", {2, 3}, [](const array& x) { return astype(astype(x, float64) * 2.0, float32) + astype(astype(x, int32), float32); }},
    };
    std::vector<float> x0{0.3f, -0.7f, 1.1f, 0.45f, -1.3f, 0.8f};
    for (auto& c : cases) {
        auto x = mxt::from(x0, c.shape);
        auto [value, g] = value_and_grad([&](const array& v) { return weigh(c.f(v)); })(x);
        auto want = numeric_grad(c.f, x0, c.shape, 1e-2f);
        auto got = mxt::values(g);
        ASSERT_EQ(got.size(), want.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], want[i], 2e-2 * std::max(1.0, std::fabs(want[i]))) << c.name << " at " << i;
        EXPECT_NEAR(value.item<float>(), weigh(c.f(x)).item<float>(), 1e-4) << c.name;
    }
}

TEST(ArrayGrad, TransformsBehave) {
    // several arguments, argnums, unused inputs get zeros
    auto f = [](const std::vector<array>& v) { return sum(v[0] * v[1] + v[0]); };
    auto a = array({1.0f, 2.0f}), b = array({3.0f, 4.0f}), c = array({5.0f});
    auto grads = grad([&](const std::vector<array>& v) { return f(v) + 0.0f * sum(v[2]); }, {0, 1, 2})({a, b, c});
    ASSERT_EQ(grads.size(), 3u);
    EXPECT_EQ(mxt::values(grads[0]), (std::vector<double>{4, 5}));
    EXPECT_EQ(mxt::values(grads[1]), (std::vector<double>{1, 2}));
    EXPECT_EQ(mxt::values(grads[2]), (std::vector<double>{0}));
    auto g1 = grad([](const std::vector<array>& v) { return sum(v[1]); }, 0)({a, b});
    EXPECT_EQ(mxt::values(g1[0]), (std::vector<double>{0, 0}));
    // a non-scalar first output is refused
    EXPECT_THROW(value_and_grad([](const array& x) { return x * 2.0f; })(a), std::invalid_argument);
    // vjp with an explicit cotangent, and eval inside the traced function keeps the graph
    auto [outs, cots] = vjp(
        [](const std::vector<array>& v) {
            auto y = v[0] * v[0];
            eval(y);
            return std::vector<array>{y * 3.0f};
        },
        {a}, {array({1.0f, 10.0f})});
    EXPECT_EQ(mxt::values(cots[0]), (std::vector<double>{6, 120}));
    EXPECT_EQ(mxt::values(outs[0]), (std::vector<double>{3, 12}));
    // stop_gradient blocks the path
    auto sg = grad([](const array& x) { return sum(x * stop_gradient(x)); })(array({3.0f}));
    EXPECT_EQ(sg.item<float>(), 3.0f);
    // the same input used twice accumulates
    auto dx = grad([](const array& x) { return sum(x * x * x); })(array({2.0f}));
    EXPECT_EQ(dx.item<float>(), 12.0f);
    // not differentiable primitives say so; integer values carry no gradient at all
    EXPECT_THROW(grad([](const array& x) { return sum(astype(view(x, float16), float32)); })(a), std::invalid_argument);
    auto through_int = grad([](const array& x) { return sum(x + astype(view(x, int32), float32)); })(a);
    EXPECT_EQ(mxt::values(through_int), (std::vector<double>{1, 1}));
    // compile keeps the meaning
    auto fn = compile([](const std::vector<array>& v) { return std::vector<array>{v[0] + 1.0f}; });
    EXPECT_EQ(mxt::values(fn({a})[0]), (std::vector<double>{2, 3}));
}

TEST(ArrayGrad, GradientsStopAtStopGradientAndNeverReachIndices) {
    // A router picks experts from activations the parameters change; the experts are then
    // gathered by those indices. Gradients flow through the products, never into the
    // indices, whether they come through stop_gradient or straight from the integer sort.
    const int T = 3, K = 4, N = 2, E = 3;
    auto x = mxt::from(mxt::iota_f(T * K, 0.13f, -0.7f), {T, K});
    auto router = mxt::from(mxt::iota_f(K * E, -0.21f, 0.9f), {K, E});
    auto experts = mxt::from(mxt::iota_f(E * K * N, 0.05f, -0.6f), {E, K, N});
    auto route = [&](const array& h, bool stopped) {
        auto picked = slice(argpartition(negative(matmul(h, router)), 0, -1), {0, 0}, {T, 1});  // [T, 1]
        return stopped ? stop_gradient(picked) : picked;
    };
    auto loss = [&](const array& w, bool stopped, std::optional<array> fixed) {
        auto h = tanh(matmul(x, w));  // [T, K], depends on the trained weight
        auto inds = fixed ? *fixed : route(h, stopped);
        auto lhs = reshape(arange(T), {T, 1});
        auto y = gather_mm(reshape(h, {T, 1, K}), experts, astype(lhs, uint32), astype(inds, uint32));
        return weigh(y);
    };
    auto w = mxt::from(mxt::iota_f(K * K, 0.07f, -0.5f), {K, K});
    auto fixed = route(tanh(matmul(x, w)), false);
    eval(fixed);
    auto reference = grad([&](const array& v) { return loss(v, false, fixed); })(w);
    for (bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "through stop_gradient" : "integer indices");
        array g = array(0.0f);
        ASSERT_NO_THROW(g = grad([&](const array& v) { return loss(v, stopped, std::nullopt); })(w));
        mxt::expect_close(mxt::values(g), mxt::values(reference), 1e-6, "d loss / d w");
    }
    const auto w0 = mxt::values(w);
    std::vector<double> numeric(w0.size());
    for (size_t i = 0; i < w0.size(); ++i) {
        std::vector<float> up(w0.begin(), w0.end()), down(w0.begin(), w0.end());
        up[i] += 1e-2f;
        down[i] -= 1e-2f;
        numeric[i] = (loss(mxt::from(up, {K, K}), true, fixed).item<float>() -
                      loss(mxt::from(down, {K, K}), true, fixed).item<float>()) / 2e-2;
    }
    mxt::expect_close(mxt::values(reference), numeric, 1e-2, "against finite differences");

    // The walk does not enter what lies behind stop_gradient, even where nothing could be
    // differentiated; a path only through it gets zeros.
    auto behind = grad([](const array& v) { return sum(v * stop_gradient(sum(astype(view(v, float16), float32)))); });
    EXPECT_NO_THROW(eval(behind(array({1.0f, 2.0f}))));
    auto only = grad([](const array& v) { return sum(stop_gradient(v * v)); })(array({1.0f, 2.0f}));
    EXPECT_EQ(mxt::values(only), (std::vector<double>{0, 0}));
}

TEST(ArrayGrad, CustomVJPReplacesTheGradientOfItsFunction) {
    // The function holds an operation without a gradient; its own vjp stands in for it.
    auto cube = custom_vjp(
        [](const std::vector<array>& in) {
            auto bits = sum(astype(view(in[0], float16), float32));  // no gradient here
            return std::vector<array>{in[0] * in[0] * in[0] + 0.0f * bits, in[1] * 2.0f};
        },
        [](const std::vector<array>& in, const std::vector<array>& cot, const std::vector<array>& out) {
            EXPECT_EQ(out.size(), 2u);
            return std::vector<array>{cot[0] * 3.0f * in[0] * in[0], cot[1] * 2.0f};
        });
    auto a = array({1.0f, 2.0f}), b = array({0.5f});
    auto outs = cube({a, b});
    EXPECT_EQ(mxt::values(outs[0]), (std::vector<double>{1, 8}));
    auto g = grad([&](const std::vector<array>& v) {
        auto o = cube(v);
        return sum(o[0]) + sum(o[1] * v[1]);
    }, {0, 1})({a, b});
    EXPECT_EQ(mxt::values(g[0]), (std::vector<double>{3, 12}));
    EXPECT_EQ(mxt::values(g[1]), (std::vector<double>{2}));  // 2 b through the vjp, 2 b directly
}
