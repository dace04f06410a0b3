// The fused operations as array operations: wiring of shapes, dtypes, views and masks,
// argument errors, gradients, conv1d, activations and the native kernel registry.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>

#include "mx/activations.h"
#include "mx/conv.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/primitives.h"
#include "mx/transforms.h"

namespace {

using mx::array;

// Flattens to double in logical order. The contiguous step comes first because the pointer walk
// below assumes values lie in memory as the shape reads them, which a transposed or sliced view
// does not guarantee. The values are copied into the vector because p points into f, which dies on
// return.
std::vector<double> vals(const array& a) {
    array f = mx::astype(mx::contiguous(a), mx::float64);
    f.eval();
    const double* p = f.data<double>();
    return std::vector<double>(p, p + f.size());
}

// Draws in float32 and casts last, so one seed gives the same numbers for each dtype up to
// rounding, and a bfloat16 run can be set beside a float32 one. An empty shape leaves n at 1,
// which makes a scalar.
array rand_array(const mx::Shape& shape, uint32_t seed, mx::Dtype dt = mx::float32, float lo = -1.0f, float hi = 1.0f) {
    size_t n = 1;
    for (int d : shape) n *= d;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(gen);
    return mx::astype(array(v.begin(), shape, mx::float32), dt);
}

// The limit is absolute for expected values up to 1 in size and relative above: with tol 1e-5, a
// wanted 200 may be off by 2e-3. A tol of 0.0 demands equal values. A failed ASSERT here leaves
// only this helper, so the calling test goes on.
void expect_close(const array& got, const array& want, double tol, const char* what = "") {
    ASSERT_EQ(got.shape(), want.shape()) << what;
    auto g = vals(got), w = vals(want);
    for (size_t i = 0; i < g.size(); ++i) {
        // NaN is near nothing, itself included, so an expected NaN is matched by kind. A NaN in
        // the result where a number is wanted still fails the check below.
        if (std::isnan(w[i])) {
            EXPECT_TRUE(std::isnan(g[i])) << what << " at " << i;
            continue;
        }
        ASSERT_NEAR(g[i], w[i], tol * std::max(1.0, std::fabs(w[i]))) << what << " at " << i;
    }
}

// ---------------------------------------------------------------- norms

TEST(FastOps, NormsMatchComposedFormulasOnViews) {
    for (mx::Dtype dt : {mx::float32, mx::bfloat16}) {
        // A transposed view: the kernel must see the logical rows, not the memory rows.
        array x = mx::transpose(rand_array({24, 5, 3}, 1, dt, -2.0f, 3.0f), {1, 2, 0});
        // One weight for each of the 24 entries on the last axis of the view, which is the first
        // axis in memory.
        array w = rand_array({24}, 2, dt, 0.5f, 1.5f);
        array b = rand_array({24}, 3, dt);
        // bfloat16 keeps 8 significant bits, so neighbouring values just above 1 lie 2^-7, about
        // 0.008, apart; 2e-2 is some two and a half of those steps.
        const double tol = dt == mx::float32 ? 1e-5 : 2e-2;
        // The reference starts from the already rounded input, widened to float32. Both sides then
        // share the input rounding, and the tolerance covers only the operation's own.
        array xf = mx::astype(x, mx::float32);

        // Each row is divided by the root of its mean square, with epsilon added inside the root.
        // A row (3, 4) has mean square 12.5 and becomes about (0.849, 1.131). Keeping the reduced
        // axis lets the per-row factor broadcast back over the row.
        array rms = mx::multiply(xf, mx::rsqrt(mx::add(mx::mean(mx::square(xf), -1, true), array(1e-5f))));
        expect_close(mx::fast::rms_norm(x, std::nullopt, 1e-5f), rms, tol, "rms");
        expect_close(mx::fast::rms_norm(x, w, 1e-5f), mx::multiply(rms, mx::astype(w, mx::float32)), tol, "rms w");

        // After centring, the mean square is the variance divided by n, not n - 1; the operation
        // has to use the same divisor.
        array c = mx::subtract(xf, mx::mean(xf, -1, true));
        array ln = mx::multiply(c, mx::rsqrt(mx::add(mx::mean(mx::square(c), -1, true), array(1e-5f))));
        // Weight first, bias second: the bias is not scaled by the weight.
        array lnwb = mx::add(mx::multiply(ln, mx::astype(w, mx::float32)), mx::astype(b, mx::float32));
        expect_close(mx::fast::layer_norm(x, std::nullopt, std::nullopt, 1e-5f), ln, tol, "ln");
        expect_close(mx::fast::layer_norm(x, w, b, 1e-5f), lnwb, tol, "ln w b");
        EXPECT_EQ(mx::fast::rms_norm(x, w, 1e-5f).dtype(), dt);
    }
    // A float32 weight promotes a bfloat16 input, as the named library does.
    array x = rand_array({2, 8}, 4, mx::bfloat16);
    EXPECT_EQ(mx::fast::rms_norm(x, rand_array({8}, 5), 1e-5f).dtype(), mx::float32);
}

TEST(FastOps, ResultsDoNotDependOnReusingTheInputBuffer) {
    // A temporary used once may lend its buffer to the output; the values must not change.
    array x = rand_array({4, 3, 5, 32}, 21, mx::bfloat16);
    array w = rand_array({32}, 22, mx::bfloat16);
    // Each temporary dies with the statement that builds the operation on it.
    auto temp = [&] { return mx::multiply(x, array(1.0f, mx::bfloat16)); };
    // Multiplying by one gives the values of x in an array of its own. Its handle is gone once the
    // lambda returns, so the norm's node is left holding it when evaluation comes.
    auto rms = [&] { return mx::fast::rms_norm(temp(), w, 1e-5f); };
    auto ln = [&] { return mx::fast::layer_norm(temp(), w, w, 1e-5f); };
    // Only 24 of the 32 columns rotate. The last eight have to come through unchanged as well,
    // whether or not the output shares the input's buffer.
    auto rp = [&] { return mx::fast::rope(temp(), 24, false, 10000.0f, 1.0f, 9); };
    // All three are built before any is evaluated. Naming a temporary in a variable here would
    // keep a second reference to it and defeat the test.
    array r1 = rms(), l1 = ln(), p1 = rp();
    // Zero tolerance: both sides run the same operation on the same values, so sharing a buffer
    // may not change even the last bit.
    expect_close(r1, mx::fast::rms_norm(x, w, 1e-5f), 0.0, "rms");
    expect_close(l1, mx::fast::layer_norm(x, w, w, 1e-5f), 0.0, "ln");
    expect_close(p1, mx::fast::rope(x, 24, false, 10000.0f, 1.0f, 9), 0.0, "rope");
}

// No call here evaluates its result, so each refusal must come while the operation is being built.
TEST(FastOps, NormArgumentErrors) {
    array x = rand_array({2, 8}, 1);
    EXPECT_THROW(mx::fast::rms_norm(array(1.0f), std::nullopt, 1e-5f), std::invalid_argument);
    EXPECT_THROW(mx::fast::rms_norm(x, rand_array({7}, 2), 1e-5f), std::invalid_argument);
    // The last axis has the right length, so it is the second axis of the weight that must be
    // refused.
    EXPECT_THROW(mx::fast::rms_norm(x, rand_array({2, 8}, 2), 1e-5f), std::invalid_argument);
    // The bias is checked even when no weight is given.
    EXPECT_THROW(mx::fast::layer_norm(x, std::nullopt, rand_array({9}, 2), 1e-5f), std::invalid_argument);
    EXPECT_THROW(mx::fast::rms_norm(mx::astype(x, mx::int32), std::nullopt, 1e-5f), std::invalid_argument);
}

// ---------------------------------------------------------------- rope

// Direct rotation of x [B, H, T, D] (row-major values) with positions offset_b + t.
std::vector<double> rope_direct(const std::vector<double>& x, int B, int H, int T, int D, int dims, bool trad,
                                const std::vector<int>& offsets, float scale, const std::vector<float>& inv) {
    // Starting from a copy carries the columns from dims onward through unrotated; with D = 16 and
    // dims = 12 those are columns 12 to 15.
    std::vector<double> out = x;
    int half = dims / 2;
    for (int b = 0; b < B; ++b)
        for (int h = 0; h < H; ++h)
            for (int t = 0; t < T; ++t) {
                // Row-major start of one row. For b = 1, h = 2, t = 3 with H = 3, T = 5, D = 16 it
                // is ((1 * 3 + 2) * 5 + 3) * 16 = 448.
                const double* r = x.data() + ((b * H + h) * T + t) * D;
                double* o = out.data() + ((b * H + h) * T + t) * D;
                // A single offset serves the whole batch; otherwise there must be one per batch
                // entry, since b indexes the list directly.
                float pos = float(offsets.size() == 1 ? offsets[0] : offsets[b]) + float(t);
                for (int j = 0; j < half; ++j) {
                    // The product is formed from floats and widened afterwards, so the angle
                    // carries float32 rounding and only the sine and cosine are taken in double.
                    double th = double(pos * scale * inv[j]);
                    // Traditional form pairs neighbours, the other pairs column j with the one
                    // half a width later. With dims = 12 and j = 1 the pairs are (2, 3) and (1,
                    // 7).
                    int i1 = trad ? 2 * j : j, i2 = trad ? 2 * j + 1 : j + half;
                    // Reads come from r and writes go to o, so the second line still sees the
                    // unrotated first element of the pair.
                    o[i1] = r[i1] * std::cos(th) - r[i2] * std::sin(th);
                    o[i2] = r[i1] * std::sin(th) + r[i2] * std::cos(th);
                }
            }
    return out;
}

TEST(FastOps, RopeMatchesDirectRotationForEveryForm) {
    const int B = 2, H = 3, T = 5, D = 16, dims = 12;
    // Queries as projected: [B, T, H, D] memory, viewed [B, H, T, D].
    array x = mx::transpose(rand_array({B, T, H, D}, 7), {0, 2, 1, 3});
    auto xv = vals(x);
    std::vector<float> inv(dims / 2);
    // Rotation per position falls geometrically with j: with six pairs and base 10000 it is 1 at j
    // = 0, 0.01 at j = 3 and about 0.00046 at j = 5.
    for (int j = 0; j < dims / 2; ++j) inv[j] = float(std::pow(10000.0, -double(j) / (dims / 2)));
    for (bool trad : {false, true}) {
        SCOPED_TRACE(trad ? "traditional" : "split halves");
        auto want = rope_direct(xv, B, H, T, D, dims, trad, {4}, 0.5f, inv);
        array got = mx::fast::rope(x, dims, trad, 10000.0f, 0.5f, 4);
        auto g = vals(got);
        for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], want[i], 2e-6) << i;

        // A table of periods equal to the base's gives the same rotation.
        std::vector<float> periods(dims / 2);
        for (int j = 0; j < dims / 2; ++j) periods[j] = 1.0f / inv[j];
        array f(periods.begin(), {dims / 2}, mx::float32);
        // The base is left out because a call with both a base and a table is refused, as the
        // argument tests below check. The table holds periods, so it is the reciprocal of inv.
        expect_close(mx::fast::rope(x, dims, trad, std::nullopt, 0.5f, 4, f), got, 2e-6, "freqs");

        // Offsets per batch entry.
        array offs = array({3, 900}, mx::int32);
        auto want_b = rope_direct(xv, B, H, T, D, dims, trad, {3, 900}, 0.5f, inv);
        auto gb = vals(mx::fast::rope(x, dims, trad, 10000.0f, 0.5f, offs));
        // Positions now reach 904 and, after the 0.5 scale, angles reach 452. Float32 angles are
        // coarser at that size, and the limit is ten times wider than for offset 4.
        for (size_t i = 0; i < gb.size(); ++i) ASSERT_NEAR(gb[i], want_b[i], 2e-5) << i;
    }
    // More than 4 axes: the middle ones are heads.
    array x5 = rand_array({2, 2, 3, 4, 8}, 9);
    array r5 = mx::fast::rope(x5, 8, false, 10000.0f, 1.0f, 2);
    // Folding the two middle axes, 2 by 3, into six heads leaves the rows in the same order, so
    // the results must agree exactly.
    array r4 = mx::fast::rope(mx::reshape(x5, {2, 6, 4, 8}), 8, false, 10000.0f, 1.0f, 2);
    expect_close(r5, mx::reshape(r4, {2, 2, 3, 4, 8}), 0.0, "5-d");
}

TEST(FastOps, RopeArgumentErrors) {
    array x = rand_array({1, 2, 3, 8}, 1);
    // Four positive periods suit the eight columns of x, so the table itself is valid and a
    // refusal must come from how it is combined with the other arguments.
    array f = rand_array({4}, 2, mx::float32, 1.0f, 2.0f);
    EXPECT_THROW(mx::fast::rope(rand_array({3, 8}, 1), 8, false, 10000.0f, 1.0f, 0), std::invalid_argument);
    EXPECT_THROW(mx::fast::rope(x, 7, false, 10000.0f, 1.0f, 0), std::invalid_argument);
    EXPECT_THROW(mx::fast::rope(x, 10, false, 10000.0f, 1.0f, 0), std::invalid_argument);
    EXPECT_THROW(mx::fast::rope(x, 8, false, 10000.0f, 1.0f, 0, f), std::invalid_argument);
    EXPECT_THROW(mx::fast::rope(x, 8, false, std::nullopt, 1.0f, 0), std::invalid_argument);
    // Six rotated columns make three pairs, while the table has four periods.
    EXPECT_THROW(mx::fast::rope(x, 6, false, std::nullopt, 1.0f, 0, f), std::invalid_argument);
    // Three offsets for a batch of one: the count must fit the batch, not the three positions.
    EXPECT_THROW(mx::fast::rope(x, 8, false, 10000.0f, 1.0f, array({1, 2, 3}, mx::int32)), std::invalid_argument);
    // Offsets are positions, so a floating-point one is refused rather than rounded.
    EXPECT_THROW(mx::fast::rope(x, 8, false, 10000.0f, 1.0f, array(1.5f)), std::invalid_argument);
}

// ---------------------------------------------------------------- attention

// softmax(q k^T scale + mask) v with the key/value heads repeated, in float32 ops.
array attention_ref(const array& q, const array& k, const array& v, float scale, const std::string& mode,
                    const std::optional<array>& mask, const std::optional<array>& sinks) {
    // Query heads per key/value head. Six over two gives 3, and repeat places copies side by side,
    // so query heads 0 to 2 read key head 0 and 3 to 5 read head 1. The division must be exact.
    int nrep = q.shape(1) / k.shape(1);
    array kk = mx::repeat(mx::astype(k, mx::float32), nrep, 1);
    array vv = mx::repeat(mx::astype(v, mx::float32), nrep, 1);
    // The scale is applied before any mask, so an additive mask enters the softmax unscaled.
    array s = mx::multiply(mx::matmul(mx::astype(q, mx::float32), mx::swapaxes(kk, -1, -2)), array(scale));
    int L = q.shape(2), S = k.shape(2);
    if (mode == "causal") {
        // The queries are the last L positions of a history of S keys, so query i sits at S - L +
        // i and sees keys up to itself. With L = 3 and S = 29 the rows stand for 26, 27 and 28,
        // and the first one hides keys 27 and 28.
        array keep = mx::greater_equal(mx::expand_dims(mx::arange(S - L, S, mx::int32), 1),
                                       mx::expand_dims(mx::arange(0, S, mx::int32), 0));
        // A hidden key gets the lowest finite float, not minus infinity. Beside an ordinary score
        // its softmax weight underflows to zero.
        s = mx::where(keep, s, array(-FLT_MAX));
    } else if (mask) {
        // In a boolean mask true means keep; any other type is added to the scores.
        s = mask->dtype() == mx::bool_ ? mx::where(*mask, s, array(-FLT_MAX)) : mx::add(s, mx::astype(*mask, mx::float32));
    }
    if (sinks) {
        // One sink score per query head, the same for each batch entry and query, placed as an
        // extra column ahead of the real keys.
        array sk = mx::broadcast_to(mx::reshape(mx::astype(*sinks, mx::float32), {1, q.shape(1), 1, 1}),
                                    {q.shape(0), q.shape(1), L, 1});
        array p = mx::softmax(mx::concatenate({sk, s}, -1), -1, true);
        // The sink column is dropped only after the softmax, so it takes a share of the weight and
        // adds nothing to the output. With a sink and two keys all scoring 0, each gets 1/3 and
        // the values are summed with a total weight of 2/3.
        p = mx::slice(p, {0, 0, 0, 1}, {q.shape(0), q.shape(1), L, S + 1});
        return mx::matmul(p, vv);
    }
    return mx::matmul(mx::softmax(s, -1, true), vv);
}

TEST(FastOps, AttentionMatchesExplicitSoftmaxOnCacheViews) {
    // Each size differs from the others on its array, and Dk differs from Dv, so a swapped axis or
    // a value row read with the key width shows up.
    const int B = 2, Hq = 6, Hkv = 2, L = 3, cap = 40, S = 29, Dk = 16, Dv = 8;
    for (mx::Dtype dt : {mx::float32, mx::bfloat16}) {
        SCOPED_TRACE(mx::dtype_name(dt));
        const double tol = dt == mx::float32 ? 2e-5 : 2e-2;
        // Keys and values: the used part of a longer cache; queries transposed from projection.
        array kc = rand_array({B, Hkv, cap, Dk}, 11, dt);
        array vc = rand_array({B, Hkv, cap, Dv}, 12, dt);
        // Heads still start a full cache length apart: 40 * 16 = 640 values, not the 29 * 16 = 464
        // the shape suggests. The step between heads must therefore come from the strides.
        array k = mx::slice(kc, {0, 0, 0, 0}, {B, Hkv, S, Dk});
        array v = mx::slice(vc, {0, 0, 0, 0}, {B, Hkv, S, Dv});
        array q = mx::transpose(rand_array({B, L, Hq, Dk}, 13, dt), {0, 2, 1, 3});
        const float scale = 0.3f;
        // Draws lie between -1 and 1, so about three keys in four are kept. With only two axes the
        // mask also has to broadcast over batch and heads.
        array bmask = mx::greater(rand_array({L, S}, 14), array(-0.5f));
        // Cast to the attention's dtype because a float32 mask on bfloat16 inputs is refused. Its
        // head axis of 1 broadcasts over the six query heads.
        array amask = mx::astype(rand_array({B, 1, L, S}, 15, mx::float32, -2.0f, 0.5f), dt);
        array sinks = rand_array({Hq}, 16, dt);
        struct C {
            const char* name;
            std::string mode;
            std::optional<array> mask, sinks;
        };
        // The causal case passes no mask, since the two together are an error. An array mask is
        // given once under the empty mode and once under "array", so both spellings are covered.
        for (const C& c : {C{"plain", "", std::nullopt, std::nullopt}, C{"causal", "causal", std::nullopt, sinks},
                           C{"bool", "", bmask, std::nullopt}, C{"additive", "array", amask, sinks}}) {
            SCOPED_TRACE(c.name);
            array got = mx::fast::scaled_dot_product_attention(q, k, v, scale, c.mode, c.mask, c.sinks);
            EXPECT_EQ(got.shape(), (mx::Shape{B, Hq, L, Dv}));
            EXPECT_EQ(got.dtype(), dt);
            expect_close(got, attention_ref(q, k, v, scale, c.mode, c.mask, c.sinks), tol);
            // The usual transpose and reshape after attention read the same values.
            array flat = mx::reshape(mx::transpose(got, {0, 2, 1, 3}), {B, L, Hq * Dv});
            // Making the result contiguous first fixes its memory order before the transpose.
            // Exact agreement with the direct path shows that the output's strides describe its
            // values, whatever layout the attention wrote.
            expect_close(flat, mx::reshape(mx::transpose(mx::contiguous(got), {0, 2, 1, 3}), {B, L, Hq * Dv}), 0.0);
        }
    }
}

TEST(FastOps, AttentionArgumentErrors) {
    array q = rand_array({1, 4, 2, 8}, 1), k = rand_array({1, 2, 5, 8}, 2), v = rand_array({1, 2, 5, 8}, 3);
    auto sdpa = [&](const array& q_, const array& k_, const array& v_, const std::string& mode,
                    std::optional<array> m = {}, std::optional<array> s = {}) {
        return mx::fast::scaled_dot_product_attention(q_, k_, v_, 1.0f, mode, m, s);
    };
    EXPECT_THROW(sdpa(q, k, v, "window"), std::invalid_argument);
    // The mask fits the two queries and five keys, so what is refused is giving it along with
    // causal mode.
    EXPECT_THROW(sdpa(q, k, v, "causal", mx::ones({2, 5}, mx::bool_)), std::invalid_argument);
    EXPECT_THROW(sdpa(mx::reshape(q, {4, 2, 8}), k, v, ""), std::invalid_argument);
    EXPECT_THROW(sdpa(rand_array({1, 3, 2, 8}, 4), k, v, ""), std::invalid_argument);  // 3 heads over 2
    EXPECT_THROW(sdpa(q, rand_array({1, 2, 5, 4}, 5), v, ""), std::invalid_argument);
    // Six value positions against five keys.
    EXPECT_THROW(sdpa(q, k, rand_array({1, 2, 6, 8}, 6), ""), std::invalid_argument);
    EXPECT_THROW(sdpa(mx::astype(q, mx::bfloat16), mx::astype(k, mx::bfloat16), mx::astype(v, mx::bfloat16), "",
                      rand_array({2, 5}, 7)),  // float32 mask on bfloat16 attention
                 std::invalid_argument);
    // Sinks are counted in query heads, four here; two would match only the key/value heads.
    EXPECT_THROW(sdpa(q, k, v, "", std::nullopt, rand_array({2}, 8)), std::invalid_argument);
    // Evaluation is inside the check, so the error may come while building or while evaluating.
    EXPECT_THROW(sdpa(q, k, v, "", rand_array({3, 5}, 9)).eval(), std::invalid_argument);  // does not broadcast
}

// ---------------------------------------------------------------- gradients

// Central differences of sum(f(inputs) * cot) with respect to input `arg`.
std::vector<double> numeric_grad(const std::function<array(const std::vector<array>&)>& f, std::vector<array> in,
                                 int arg, const array& cot) {
    // Two runs of f for each element of the chosen input, so the cases below keep their arrays
    // small.
    auto x = vals(in[arg]);
    std::vector<double> g(x.size());
    auto total = [&](const std::vector<double>& xv) {
        std::vector<float> xf(xv.begin(), xv.end());
        std::vector<array> a = in;
        a[arg] = array(xf.begin(), in[arg].shape(), mx::float32);
        // Weighting by cot and summing turns an array output into one number, whose gradient is
        // what vjp returns for that cotangent.
        auto o = vals(mx::multiply(f(a), cot));
        double s = 0;
        for (double v : o) s += v;
        return s;
    };
    // A large step on purpose of precision: f runs in float32, and an error of 1e-7 divided by 2h
    // is 5e-6 here but would be 5e-3 with h = 1e-5, above the tolerance used below.
    const double h = 1e-2;
    for (size_t i = 0; i < x.size(); ++i) {
        auto xp = x, xm = x;
        xp[i] += h;
        xm[i] -= h;
        // Taking both sides cancels the second-order error. For x * x at 3 it gives (9.0601 -
        // 8.9401) / 0.02 = 6.
        g[i] = (total(xp) - total(xm)) / (2 * h);
    }
    return g;
}

TEST(FastOps, GradientsMatchFiniteDifferences) {
    using F = std::function<array(const std::vector<array>&)>;
    struct C {
        const char* name;
        F f;
        std::vector<array> in;
        std::vector<int> args;
    };
    array mask = mx::greater(rand_array({3, 5}, 40), array(-0.6f));
    std::vector<C> cases = {
        {"rms_norm", [](const std::vector<array>& a) { return mx::fast::rms_norm(a[0], a[1], 1e-5f); },
         {rand_array({3, 6}, 1), rand_array({6}, 2)}, {0, 1}},
        {"layer_norm", [](const std::vector<array>& a) { return mx::fast::layer_norm(a[0], a[1], a[2], 1e-5f); },
         {rand_array({3, 6}, 3), rand_array({6}, 4), rand_array({6}, 5)}, {0, 1, 2}},
        {"rope", [](const std::vector<array>& a) { return mx::fast::rope(a[0], 4, true, 100.0f, 1.0f, 3); },
         {rand_array({1, 2, 3, 6}, 6)}, {0}},
        {"sdpa causal gqa",
         [](const std::vector<array>& a) {
             // Four query heads share two key/value heads, so each key and value gradient has to
             // add up what its two query heads send back.
             return mx::fast::scaled_dot_product_attention(a[0], a[1], a[2], 0.7f, "causal");
         },
         {rand_array({1, 4, 3, 4}, 7), rand_array({1, 2, 5, 4}, 8), rand_array({1, 2, 5, 3}, 9)}, {0, 1, 2}},
        {"sdpa mask sinks",
         [mask](const std::vector<array>& a) {
             // Mask and sinks are constants of the function and are not differentiated, but they
             // still shape the softmax that the other gradients pass through.
             return mx::fast::scaled_dot_product_attention(a[0], a[1], a[2], 0.7f, "", mask, array({0.5f, -1.0f}));
         },
         {rand_array({1, 2, 3, 4}, 10), rand_array({1, 1, 5, 4}, 11), rand_array({1, 1, 5, 4}, 12)}, {0, 1, 2}},
        {"conv1d groups stride",
         [](const std::vector<array>& a) { return mx::conv1d(a[0], a[1], 2, 1, 2, 2); },
         {rand_array({2, 9, 4}, 13), rand_array({6, 3, 2}, 14)}, {0, 1}},
        {"conv1d depthwise",
         [](const std::vector<array>& a) { return mx::conv1d(a[0], a[1], 1, 3, 1, 3); },
         {rand_array({1, 6, 3}, 15), rand_array({3, 4, 1}, 16)}, {0, 1}},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.name);
        // f runs once just to learn the output shape. Random weights give each output its own
        // influence, where a cotangent of ones would test only the plain sum.
        array cot = rand_array(c.f(c.in).shape(), 99);
        auto [outs, grads] = mx::vjp([&](const std::vector<array>& a) { return std::vector<array>{c.f(a)}; }, c.in,
                                     {cot});
        // One gradient per input, in input order, which is what lets args index grads directly.
        ASSERT_EQ(grads.size(), c.in.size());
        for (size_t i = 0; i < c.args.size(); ++i) {
            SCOPED_TRACE("argument " + std::to_string(c.args[i]));
            auto want = numeric_grad(c.f, c.in, c.args[i], cot);
            auto got = vals(grads[c.args[i]]);
            ASSERT_EQ(got.size(), want.size());
            // The fixed part covers gradients near zero, the relative part large ones: a wanted 5
            // may be off by 0.012.
            for (size_t j = 0; j < got.size(); ++j) ASSERT_NEAR(got[j], want[j], 2e-3 + 2e-3 * std::fabs(want[j])) << j;
        }
    }
}

// ---------------------------------------------------------------- conv1d

TEST(FastOps, Conv1dShapesTypesAndErrors) {
    array x = rand_array({2, 10, 4}, 1, mx::bfloat16);
    array w = rand_array({6, 3, 2}, 2, mx::bfloat16);
    // Stride 2, padding 1, dilation 1, two groups. Input is [batch, length, channels] and weight
    // [outputs, kernel, channels per group]; the length becomes (10 + 2 - 3) / 2 + 1 = 5, rounding
    // down.
    array y = mx::conv1d(x, w, 2, 1, 1, 2);
    EXPECT_EQ(y.shape(), (mx::Shape{2, 5, 6}));
    EXPECT_EQ(y.dtype(), mx::bfloat16);
    // Against a direct loop at one point: output (n=1, t=3, co=4), group 1.
    auto xv = vals(x), wv = vals(w), yv = vals(y);
    double ref = 0;
    for (int k = 0; k < 3; ++k) {
        // Time 3 at stride 2, less the padding of 1, reads inputs 5, 6 and 7. All lie inside the
        // ten, so the loop needs no padding case.
        int pos = 3 * 2 - 1 + k;
        // Six outputs in two groups give three each, so output 4 belongs to group 1 and reads
        // input channels 2 and 3; that is the + 2 in the input index. The weight's own channel
        // index starts again at 0 in each group.
        for (int c = 0; c < 2; ++c) ref += xv[(1 * 10 + pos) * 4 + 2 + c] * wv[(4 * 3 + k) * 2 + c];
    }
    EXPECT_NEAR(yv[(1 * 5 + 3) * 6 + 4], ref, 2e-2);
    // Four channels in two groups leave two per group, and this weight has three.
    EXPECT_THROW(mx::conv1d(x, rand_array({6, 3, 3}, 3), 1, 0, 1, 2), std::invalid_argument);
    // Four input channels do not divide into three groups.
    EXPECT_THROW(mx::conv1d(x, w, 1, 0, 1, 3), std::invalid_argument);
    EXPECT_THROW(mx::conv1d(x, rand_array({6, 12, 2}, 4), 1, 0, 1, 2), std::invalid_argument);  // kernel too long
    EXPECT_THROW(mx::conv1d(mx::reshape(x, {20, 4}), w), std::invalid_argument);
}

// ---------------------------------------------------------------- activations

TEST(FastOps, ActivationsMatchTheirFormulas) {
    array x = array({-3.0f, -1.0f, 0.0f, 0.5f, 2.0f}, mx::float32);
    auto xv = vals(x);
    auto g = vals(mx::nn::gelu(x)), ga = vals(mx::nn::gelu_approx(x)), gf = vals(mx::nn::gelu_fast_approx(x));
    auto si = vals(mx::nn::silu(x)), sc = vals(mx::nn::softcap(x, 1.5f));
    for (size_t i = 0; i < xv.size(); ++i) {
        double v = xv[i];
        // The exact form and its two approximations are each held to their own formula. At 2 the
        // exact one gives about 1.954 and the fast one about 1.936, so at 1e-6 one cannot stand in
        // for another.
        EXPECT_NEAR(g[i], 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))), 1e-6);
        EXPECT_NEAR(ga[i], 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v))), 1e-6);
        EXPECT_NEAR(gf[i], v / (1 + std::exp(-1.702 * v)), 1e-6);
        EXPECT_NEAR(si[i], v / (1 + std::exp(-v)), 1e-6);
        // Nearly the identity around zero and bounded by the cap: an input of 2 with cap 1.5 gives
        // about 1.305.
        EXPECT_NEAR(sc[i], std::tanh(v / 1.5) * 1.5, 1e-6);
    }
    EXPECT_EQ(mx::nn::gelu(mx::astype(x, mx::bfloat16)).dtype(), mx::bfloat16);
}

TEST(FastOps, SiluMultiplyEqualsSiluTimesItsSecondInput) {
    // long enough for the vector kernel's chunks, plus a broadcast second input and bf16
    auto g = rand_array({3, 1100}, 5, mx::float32, -8.0f, 8.0f);
    auto u = rand_array({3, 1100}, 6);
    auto row = rand_array({1, 1100}, 7);
    EXPECT_EQ(vals(mx::nn::silu_multiply(g, u)), vals(mx::multiply(mx::nn::silu(g), u)));  // same steps in float32
    auto b = vals(mx::nn::silu_multiply(g, row)), gv = vals(g), rv = vals(row);
    for (size_t i = 0; i < b.size(); ++i) {
        double v = gv[i];
        // The single row is reused for each of the three, so flat index 1105 reads its entry 5.
        ASSERT_NEAR(b[i], v / (1 + std::exp(-v)) * rv[i % 1100], 1e-5 * (1 + std::fabs(b[i]))) << i;
    }
    auto gh = mx::astype(g, mx::bfloat16), uh = mx::astype(u, mx::bfloat16);
    auto h = mx::nn::silu_multiply(gh, uh);
    EXPECT_EQ(h.dtype(), mx::bfloat16);
    // The reference widens the rounded bfloat16 inputs and works in float32, leaving only the
    // fused operation's own rounding to be measured.
    auto hv = vals(mx::astype(h, mx::float32)), want = vals(mx::multiply(mx::nn::silu(mx::astype(gh, mx::float32)), mx::astype(uh, mx::float32)));
    // Rounding a result between 4 and 8 to bfloat16 costs up to 2^-6, about 0.016. The limit at 7
    // is 0.032, room for about two such roundings.
    for (size_t i = 0; i < hv.size(); ++i) ASSERT_NEAR(hv[i], want[i], 4e-3 * (1 + std::fabs(want[i]))) << i;
    // Integer inputs have no sigmoid of their own type, so the result is promoted to float32.
    EXPECT_EQ(mx::nn::silu_multiply(array({1, 2}, mx::int32), array({1, 2}, mx::int32)).dtype(), mx::float32);
}

// ---------------------------------------------------------------- kernel registry

TEST(FastOps, RegisteredNativeKernelRunsUnderItsName) {
    // out = a * alpha + b, and a count of the grid points visited.
    mx::fast::register_kernel("test_axpb", [](mx::fast::KernelCall& k) {
        // Arrays are looked up by the names given to metal_kernel below, not by position. This
        // body runs when the outputs are evaluated, not when the kernel is called.
        const array& a = k.input("a");
        const array& b = k.input("b");
        array& out = k.output("out");
        array& hits = k.output("hits");
        // Read before the other template arguments, so the later call that passes none stops here
        // and never reaches the expectations below.
        const float alpha = static_cast<float>(k.template_int("alpha"));
        EXPECT_EQ(k.template_dtype("T"), mx::float32);
        EXPECT_TRUE(k.template_bool("flag"));
        // The flat index used below is valid only if memory order equals logical order, and the
        // caller passes a transposed view.
        EXPECT_TRUE(a.flags().row_contiguous);
        const float* pa = a.data<float>();
        const float* pb = b.data<float>();
        float* po = out.data<float>();
        int32_t* ph = hits.data<int32_t>();
        const int gx = std::get<0>(k.grid), gy = std::get<1>(k.grid);
        // Each callback covers x0 up to but not including x1 for one y and z. Different grid
        // points map to different i, so callbacks never write the same element and need no
        // locking.
        mx::fast::parallel_grid(k.grid, [&](int x0, int x1, int y, int z) {
            for (int x = x0; x < x1; ++x) {
                // With a grid of 4, 3, 2 the point x = 1, y = 2, z = 1 becomes (1 * 3 + 2) * 4 + 1
                // = 21. The 24 points cover the 6 by 4 output exactly.
                int i = (z * gy + y) * gx + x;
                po[i] = pa[i] * alpha + pb[i];
                ph[i] += 1;  // starts at init_value
            }
        });
    });
    EXPECT_TRUE(mx::fast::has_kernel("test_axpb"));
    // The source text holds nothing but a comment, so the results can come only from the
    // registered C++ body.
    auto kernel = mx::fast::metal_kernel("test_axpb", {"a", "b"}, {"out", "hits"}, "/* source */");
    array a = mx::transpose(rand_array({4, 6}, 1), {1, 0});  // made row-contiguous for the kernel
    array b = rand_array({6, 4}, 2);
    auto outs = kernel({a, b}, {{6, 4}, {24}}, {mx::float32, mx::int32}, {4, 3, 2}, {4, 1, 1},
                       {{"alpha", 3}, {"T", mx::float32}, {"flag", true}}, 7.0f, false, {});
    ASSERT_EQ(outs.size(), 2u);
    expect_close(outs[0], mx::add(mx::multiply(a, array(3.0f)), b), 1e-6, "out");
    // The initial 7 plus one visit. A skipped point would leave 7, one visited twice 9.
    for (double h : vals(outs[1])) EXPECT_EQ(h, 8.0);

    // Misuse is an argument error when the kernel is called.
    auto missing = mx::fast::metal_kernel("no_such_kernel", {"a"}, {"out"});
    EXPECT_THROW(missing({a}, {{6, 4}}, {mx::float32}, {1, 1, 1}, {1, 1, 1}, {}, std::nullopt, false, {}),
                 std::invalid_argument);
    // One array for a kernel declared with two input names.
    EXPECT_THROW(kernel({a}, {{6, 4}, {24}}, {mx::float32, mx::int32}, {1, 1, 1}, {1, 1, 1}, {}, std::nullopt,
                        false, {}),
                 std::invalid_argument);
    // One shape and dtype for two output names.
    EXPECT_THROW(kernel({a, b}, {{6, 4}}, {mx::float32}, {1, 1, 1}, {1, 1, 1}, {}, std::nullopt, false, {}),
                 std::invalid_argument);
    // A kernel asking for a template argument it was not given fails on evaluation.
    auto outs2 = kernel({a, b}, {{6, 4}, {24}}, {mx::float32, mx::int32}, {4, 3, 2}, {4, 1, 1}, {}, std::nullopt,
                        false, {});
    EXPECT_THROW(mx::eval(outs2), std::invalid_argument);
}

}  // namespace
