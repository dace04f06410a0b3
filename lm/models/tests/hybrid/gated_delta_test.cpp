// The gated delta rule against a plain per-token recurrence, and the shared mixer's
// cached forward: convolution history, recurrent state and masks.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lm/models/blocks/gated_delta.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace lm {
namespace {

using namespace blocks;

// The gated delta recurrence, its single step, its decay and its norm are checked against formulas
// written out in plain C++ or elementary array operations, then the mixer built on them is run
// with and without a cache. Arrays come back to the host as flat row-major float vectors through
// values, and expectNear bounds their largest difference. The mixer tests share one cache layout:
// slot 0 holds recent convolution inputs and slot 1 the recurrent state. Both slots carry over
// between calls, so pieces of a sequence must be fed in order through the same cache.
std::vector<float> values(const mx::array& a) {
  // Slices and transposes may be strided views, so the data is made contiguous before it is read
  // through a raw pointer. The cast makes reading it as float valid for other types, and eval must
  // run before data() because arrays are lazy.
  auto f = mx::contiguous(mx::astype(a, mx::float32));
  mx::eval(f);
  const float* p = f.data<float>();
  return {p, p + f.size()};
}

// Flat row-major results: y is laid out as [B, S, Hv, Dv] and state as [B, Hv, Dv, Dk].
struct Reference {
  std::vector<float> y, state;
};

// The recurrence written out: decay, read with the key, correct towards v, read with q.
Reference referenceRecurrence(int B, int S, int Hk, int Hv, int Dk, int Dv, const std::vector<float>& q,
                              const std::vector<float>& k, const std::vector<float>& v, const std::vector<float>& g,
                              bool perKey, const std::vector<float>& beta, std::vector<float> state,
                              const std::vector<float>* mask) {
  Reference out{std::vector<float>(static_cast<size_t>(B) * S * Hv * Dv), {}};
  // Value heads share key heads in consecutive runs, so Hv must be a multiple of Hk. With Hv 4 and
  // Hk 2, r is 2: value heads 0 and 1 read key head 0, heads 2 and 3 read key head 1.
  const int r = Hv / Hk;
  for (int b = 0; b < B; ++b)
    for (int t = 0; t < S; ++t)
      for (int h = 0; h < Hv; ++h) {
        const int hk = h / r;
        auto Q = [&](int j) { return q[(((b * S + t) * Hk) + hk) * Dk + j]; };
        auto Kx = [&](int j) { return k[(((b * S + t) * Hk) + hk) * Dk + j]; };
        // The decay is either one number per value head, the same for each j, or one per key
        // channel when perKey is set.
        auto G = [&](int j) { return perKey ? g[(((b * S + t) * Hv) + h) * Dk + j] : g[(b * S + t) * Hv + h]; };
        float* st = &state[((static_cast<size_t>(b) * Hv + h) * Dv) * Dk];
        // The new state goes to a scratch matrix, so a masked token can still produce an output
        // from it while the stored state remains as it was.
        std::vector<float> s2(static_cast<size_t>(Dv) * Dk);
        for (int i = 0; i < Dv; ++i) {
          float kv = 0;
          for (int j = 0; j < Dk; ++j) kv += st[i * Dk + j] * G(j) * Kx(j);
          // The correction is measured against the state after decay. With one channel, state 2, g
          // 0.5, k 1, v 3 and beta 0.5: kv is 1, d is (3 - 1) x 0.5 = 1, the new state is 1 + 1 =
          // 2, and q = 2 reads y = 4.
          const float d = (v[(((b * S + t) * Hv) + h) * Dv + i] - kv) * beta[(b * S + t) * Hv + h];
          float y = 0;
          for (int j = 0; j < Dk; ++j) {
            s2[i * Dk + j] = st[i * Dk + j] * G(j) + Kx(j) * d;
            y += s2[i * Dk + j] * Q(j);
          }
          out.y[(((b * S + t) * Hv) + h) * Dv + i] = y;
        }
        // A zero in the mask skips the write-back alone; y above has been stored already, so
        // outputs at masked positions are compared too.
        if (!mask || (*mask)[b * S + t] != 0)
          for (size_t i = 0; i < s2.size(); ++i) st[i] = s2[i];
      }
  out.state = std::move(state);
  return out;
}

// The comparison is strict, so a tolerance of 0 would fail even for equal vectors. The size
// assertion leaves this helper before the loop could read past the shorter vector, but the calling
// test continues.
void expectNear(const std::vector<float>& a, const std::vector<float>& b, float tol) {
  ASSERT_EQ(a.size(), b.size());
  float worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  EXPECT_LT(worst, tol);
}

TEST(GatedDeltaTest, RecurrenceMatchesPlainLoop) {
  struct Case {
    const char* name;
    int B, S, Hk, Hv, Dk, Dv;
    bool withState, perKey, masked;
  } cases[] = {
      {"equal heads, zero state", 1, 5, 2, 2, 4, 3, false, false, false},
      {"two value heads per key head, initial state", 2, 4, 2, 4, 3, 5, true, false, false},
      {"decay per key channel", 1, 3, 1, 3, 4, 2, true, true, false},
      {"masked positions keep the state", 2, 4, 1, 2, 3, 3, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reseeding for each case keeps its numbers independent of the cases that ran before it.
    mx::random::seed(7);
    auto q = mx::random::normal({c.B, c.S, c.Hk, c.Dk});
    auto k = mx::random::normal({c.B, c.S, c.Hk, c.Dk});
    auto v = mx::random::normal({c.B, c.S, c.Hv, c.Dv});
    auto g = c.perKey ? mx::random::uniform(0.5f, 1.0f, {c.B, c.S, c.Hv, c.Dk})
                      : mx::random::uniform(0.5f, 1.0f, {c.B, c.S, c.Hv});
    auto beta = mx::random::uniform(0.0f, 1.0f, {c.B, c.S, c.Hv});
    std::optional<mx::array> state;
    if (c.withState) state = mx::random::normal({c.B, c.Hv, c.Dv, c.Dk});
    std::optional<mx::array> mask;
    std::vector<float> maskValues;
    if (c.masked) {
      std::vector<int> m(static_cast<size_t>(c.B) * c.S, 1);
      // Index 1 is the second token of the first row, so a masked token is tested between live
      // ones as well as at the start of a row.
      m[1] = 0;
      m[c.S] = 0;  // first token of the second row
      mask = mx::astype(mx::array(m.begin(), {c.B, c.S}, mx::int32), mx::bool_);
      maskValues.assign(m.begin(), m.end());
    }
    auto [y, finalState] = gatedDeltaRecurrence(q, k, v, g, beta, state, mask);
    EXPECT_EQ(y.shape(), (mx::Shape{c.B, c.S, c.Hv, c.Dv}));
    EXPECT_EQ(finalState.dtype(), mx::float32);
    // A missing initial state must act like zeros, which is what the reference starts from here.
    std::vector<float> s0 = state ? values(*state) : std::vector<float>(static_cast<size_t>(c.B) * c.Hv * c.Dv * c.Dk);
    auto ref = referenceRecurrence(c.B, c.S, c.Hk, c.Hv, c.Dk, c.Dv, values(q), values(k), values(v), values(g),
                                   c.perKey, values(beta), s0, c.masked ? &maskValues : nullptr);
    expectNear(values(y), ref.y, 1e-4f);
    expectNear(values(finalState), ref.state, 1e-4f);
  }
}

TEST(GatedDeltaTest, StepEqualsOneTokenOfTheRecurrence) {
  mx::random::seed(3);
  const int B = 2, Hv = 2, Dk = 3, Dv = 2;
  auto q = mx::random::normal({B, 1, Hv, Dk});
  auto k = mx::random::normal({B, 1, Hv, Dk});
  auto v = mx::random::normal({B, 1, Hv, Dv});
  auto g = mx::random::uniform(0.5f, 1.0f, {B, 1, Hv});
  auto beta = mx::random::uniform(0.0f, 1.0f, {B, 1, Hv});
  auto state = mx::random::normal({B, Hv, Dv, Dk});
  // The step takes one flag per batch row, while the recurrence takes one per row and token, hence
  // the reshape to [2, 1] below.
  auto mask = mx::array({true, false});
  auto [yr, sr] = gatedDeltaRecurrence(q, k, v, g, beta, state, mx::reshape(mask, {B, 1}));
  // Drops the time axis of length 1, because the step works on a single token without that axis.
  auto sq = [](const mx::array& a) { return mx::squeeze(a, 1); };
  auto [ys, ss] = gatedDeltaRecurrenceStep(sq(q), sq(k), sq(v), sq(g), sq(beta), state, mask);
  expectNear(values(sq(yr)), values(ys), 1e-5f);
  expectNear(values(sr), values(ss), 1e-5f);
  // The second row was masked: its state is the one given.
  expectNear(values(mx::slice(ss, {1, 0, 0, 0}, {2, Hv, Dv, Dk})), values(mx::slice(state, {1, 0, 0, 0}, {2, Hv, Dv, Dk})),
             0.0f + 1e-7f);

  // A decay of shape [B] has no value-head axis, so it is neither the per-head nor the per-channel
  // form. The next check refuses a mask with four axes.
  EXPECT_THROW(gatedDeltaRecurrenceStep(sq(q), sq(k), sq(v), mx::zeros({B}), sq(beta), state), std::invalid_argument);
  EXPECT_THROW(gatedDeltaRecurrenceStep(sq(q), sq(k), sq(v), sq(g), sq(beta), state, mx::zeros({1, 1, 1, 1}, mx::bool_)),
               std::invalid_argument);
}

TEST(GatedDeltaTest, DecayFormula) {
  // The logs of A = 1 and A = 2, one per head; the expected values below use A itself.
  auto aLog = mx::array({0.0f, std::log(2.0f)});
  auto dtBias = mx::array({0.5f, -1.0f});
  // The -40 drives the softplus to almost zero, where the decay must come out as 1 and the state
  // is kept whole.
  auto a = mx::array({0.25f, 3.0f, -40.0f, 1.0f}, {2, 2});
  auto g = values(gatedDeltaDecay(aLog, a, dtBias));
  const float A[] = {1, 2}, dt[] = {0.5f, -1.0f}, av[] = {0.25f, 3.0f, -40.0f, 1.0f};
  for (int i = 0; i < 4; ++i) {
    const float x = av[i] + dt[i % 2];
    // The decay is exp(-A * softplus(a + dt)). For the first entry x is 0.25 + 0.5 = 0.75 and A is
    // 1, giving 1 / (1 + e^0.75), about 0.321.
    EXPECT_NEAR(g[i], std::exp(-A[i % 2] * std::log1p(std::exp(x))), 1e-6f) << i;
  }
  // Half-precision inputs: the same float32 computation on their values (a bfloat16
  // softplus would keep about three digits).
  auto bf = [](const mx::array& v) { return mx::astype(v, mx::bfloat16); };
  // These values are not exact in bfloat16. The expected side casts down and up again, so both
  // sides start from the same rounded numbers and the tight bound tests the arithmetic alone.
  auto a2 = mx::array({0.3f, 2.7f, -0.9f, 5.1f}, {2, 2});
  auto half = gatedDeltaDecay(bf(aLog), bf(a2), bf(dtBias));
  EXPECT_EQ(half.dtype(), mx::float32);
  expectNear(values(half), values(gatedDeltaDecay(mx::astype(bf(aLog), mx::float32), mx::astype(bf(a2), mx::float32),
                                                  mx::astype(bf(dtBias), mx::float32))),
             1e-7f);
}

// The gated norm of the float32 recurrence output with a half-precision gate and weight:
// computed in float32, rounded once to the gate's type.
TEST(GatedDeltaTest, GatedNormRoundsOnceToTheActivationsType) {
  mx::random::seed(4);
  GatedDeltaNorm norm(8, 1e-6f);
  norm.weight = mx::astype(mx::random::uniform(0.5f, 1.5f, {8}), mx::bfloat16);
  auto y = mx::random::normal({2, 3, 8});
  auto gate = mx::astype(mx::random::normal({2, 3, 8}), mx::bfloat16);
  auto out = norm(y, gate);
  EXPECT_EQ(out.dtype(), mx::bfloat16);
  auto g = mx::astype(gate, mx::float32);
  auto ms = mx::mean(mx::square(y), -1, true);
  // Root-mean-square normalisation over the last axis, then the weight, then the gate passed
  // through x * sigmoid(x).
  auto want = mx::multiply(mx::multiply(mx::multiply(y, mx::rsqrt(mx::add(ms, mx::array(1e-6f)))),
                                        mx::astype(norm.weight, mx::float32)),
                           mx::multiply(g, mx::sigmoid(g)));
  expectNear(values(out), values(want), 2e-2f);  // within one bfloat16 step
}

// A mixer with random weights, its projections separate or grouped per key head.
GatedDeltaOptions mixerArgs(int hk, int hv, bool fused = false) {
  // Small sizes that all differ from one another where it matters: key heads are 4 wide and value
  // heads 3, so swapped state axes show up in the shape checks.
  GatedDeltaOptions a;
  a.hiddenSize = 16;
  a.numKHeads = hk;
  a.numVHeads = hv;
  a.headKDim = 4;
  a.headVDim = 3;
  a.convKernelSize = 4;
  if (fused) a.projections = GatedDeltaOptions::Projections::groupedPerKeyHead;
  return a;
}

TEST(GatedDeltaTest, CachedCallsEqualOnePass) {
  mx::random::seed(11);
  for (bool fused : {false, true}) {
    SCOPED_TRACE(fused ? "fused projections" : "separate projections");
    auto net = std::make_shared<GatedDeltaNet>(mixerArgs(2, 4, fused));
    auto x = mx::random::normal({2, 7, 16});
    auto full = (*net)(x, std::nullopt, nullptr);

    // A fresh cache behaves as zero states.
    MambaCache fresh;
    EXPECT_LT(values(mx::max(mx::abs(mx::subtract((*net)(x, std::nullopt, &fresh), full)))).at(0), 1e-6f);

    // Prompt pieces shorter than the convolution history, then single tokens.
    MambaCache cache;
    std::vector<mx::array> parts;
    int pos = 0;
    // The pieces add up to the 7 tokens. The first two are shorter than the history of 3, so the
    // cache has to join old inputs with new ones.
    for (int n : {2, 1, 3, 1}) {
      parts.push_back((*net)(mx::slice(x, {0, pos, 0}, {2, pos + n, 16}), std::nullopt, &cache));
      pos += n;
      // Slot 0 holds the last K - 1 = 3 inputs of the convolution (zeros before the start).
      ASSERT_TRUE(cache[0].has_value());
      EXPECT_EQ(cache[0]->shape(), (mx::Shape{2, 3, net->convDim}));
    }
    auto stepwise = mx::concatenate(parts, 1);
    EXPECT_LT(values(mx::max(mx::abs(mx::subtract(stepwise, full)))).at(0), 1e-4f);
    // The state is [B, Hv, Dv, Dk]: 2 rows, 4 value heads, 3 value channels, 4 key channels.
    EXPECT_EQ(cache[1]->shape(), (mx::Shape{2, 4, 3, 4}));
  }
}

TEST(GatedDeltaTest, FusedProjectionsAreGroupedPerKeyHead) {
  // Two key heads with three value heads each: per key head its query, key, values,
  // gates; then per key head its three b values and three a values.
  const int Hk = 2, r = 3, Dk = 2, Dv = 2, per = 2 * Dk + 2 * r * Dv;
  GatedDeltaNet net(mixerArgs(Hk, Hk * r, true));
  // The unpacking reads these fields when called and is handed its inputs directly, so they can be
  // changed after construction without resizing the projections.
  net.headKDim = Dk;
  net.headVDim = Dv;
  // Each element's value is its own index, so an unpacked value tells which input position it came
  // from.
  auto qkvz = mx::reshape(mx::arange(0.0f, static_cast<float>(Hk * per), 1.0f), {1, 1, -1});
  auto ba = mx::reshape(mx::arange(0.0f, static_cast<float>(Hk * 2 * r), 1.0f), {1, 1, -1});
  auto u = net.unpackFusedProjections(qkvz, ba);
  ASSERT_EQ(u.size(), 6u);
  EXPECT_EQ(u[2].shape(), (mx::Shape{1, 1, Hk * r, Dv}));
  EXPECT_EQ(u[4].shape(), (mx::Shape{1, 1, Hk * r}));
  auto q = values(u[0]), k = values(u[1]), v = values(u[2]), z = values(u[3]), b = values(u[4]), a = values(u[5]);
  for (int h = 0; h < Hk; ++h) {
    EXPECT_EQ(q[h * Dk], h * per);
    EXPECT_EQ(k[h * Dk], h * per + Dk);
    for (int j = 0; j < r; ++j) {
      // For h = 1 and j = 2 the value head is 5 and per is 16: v starts at 16 + 4 + 4 = 24, z at
      // 16 + 4 + 6 + 4 = 30, b is 6 + 2 = 8 and a is 6 + 3 + 2 = 11.
      const int vh = h * r + j;
      EXPECT_EQ(v[vh * Dv], h * per + 2 * Dk + j * Dv) << vh;
      EXPECT_EQ(z[vh * Dv], h * per + 2 * Dk + r * Dv + j * Dv) << vh;
      EXPECT_EQ(b[vh], h * 2 * r + j) << vh;
      EXPECT_EQ(a[vh], h * 2 * r + r + j) << vh;
    }
  }
}

TEST(GatedDeltaTest, ConvolutionHistoryKeepsOlderInputsForShortCalls) {
  mx::random::seed(5);
  auto net = std::make_shared<GatedDeltaNet>(mixerArgs(1, 1));
  auto x = mx::random::normal({1, 3, 16});
  MambaCache cache;
  (*net)(mx::slice(x, {0, 0, 0}, {1, 2, 16}), std::nullopt, &cache);
  (*net)(mx::slice(x, {0, 2, 0}, {1, 3, 16}), std::nullopt, &cache);
  // Three positions: the two projected inputs of the first call, then the new one.
  auto expected = (*net->inProjQKV)(x);
  // The history holds projected inputs from before the convolution, oldest first. Keeping just the
  // latest call would lose the first two positions.
  expectNear(values(*cache[0]), values(expected), 1e-5f);
}

TEST(GatedDeltaTest, MaskedPositionsLeaveTheStateUntouched) {
  mx::random::seed(9);
  auto net = std::make_shared<GatedDeltaNet>(mixerArgs(1, 2));
  auto x = mx::random::normal({1, 3, 16});
  // The false entries come first, as in a left-padded prompt.
  auto mask = mx::array({false, false, true}, {1, 3});
  MambaCache masked, plain;
  auto ym = (*net)(x, mask, &masked);
  auto yp = (*net)(mx::slice(x, {0, 2, 0}, {1, 3, 16}), std::nullopt, &plain);
  // The padded positions enter as zeros and change no state: the last output and both
  // slots equal a call on the last token alone.
  expectNear(values(mx::slice(ym, {0, 2, 0}, {1, 3, 16})), values(yp), 1e-5f);
  expectNear(values(*masked[1]), values(*plain[1]), 1e-6f);
  // Two zeroed positions followed by the real token match a fresh history, which is zeros before
  // its first input.
  expectNear(values(*masked[0]), values(*plain[0]), 1e-6f);
}

TEST(GatedDeltaTest, HalfPrecisionInputsKeepAFloatState) {
  mx::random::seed(2);
  auto net = std::make_shared<GatedDeltaNet>(mixerArgs(1, 1));
  // Casting the parameters as well as the input leaves no float32 operand, so the float32 state
  // has to come from the mixer itself.
  net->apply([](const mx::array& p) { return mx::astype(p, mx::bfloat16); });
  MambaCache cache;
  auto x = mx::astype(mx::random::normal({1, 2, 16}), mx::bfloat16);
  (*net)(x, std::nullopt, &cache);
  EXPECT_EQ(cache[1]->dtype(), mx::float32);
  EXPECT_EQ(cache[0]->dtype(), mx::bfloat16);
}

TEST(GatedDeltaTest, RefusesSizesNoMixerCanUse) {
  struct Case {
    // In order, the cases are no key heads to divide by, three value heads that cannot be shared
    // by two key heads, and a kernel of 1, which would leave a history of K - 1 = 0 inputs.
    int hk, hv, kernel;
  } cases[] = {{0, 2, 4}, {2, 3, 4}, {1, 1, 1}};
  for (const auto& c : cases) {
    auto a = mixerArgs(c.hk, c.hv);
    a.convKernelSize = c.kernel;
    // The braces matter: with parentheses the statement would declare a variable named a instead
    // of constructing a mixer from these options.
    EXPECT_THROW(GatedDeltaNet{a}, std::invalid_argument) << c.hk << " " << c.hv << " " << c.kernel;
  }
}

}  // namespace
}  // namespace lm
