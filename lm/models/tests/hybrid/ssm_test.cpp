// The state-space step against a plain per-token recurrence: the quadratic form over a
// block, the native one-token kernel, masks, clipping and the shared convolution.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lm/models/blocks/ssm.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace lm {
namespace {

using namespace blocks;

std::vector<float> values(const mx::array& a) {
  auto f = mx::contiguous(mx::astype(a, mx::float32));
  mx::eval(f);
  const float* p = f.data<float>();
  return {p, p + f.size()};
}

float maxDiff(const mx::array& a, const mx::array& b) {
  auto d = mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))));
  mx::eval(d);
  return d.item<float>();
}

struct Inputs {
  int b, l, h, dh, g, n;
  mx::array x, aLog, B, C, D, dt, dtBias, state;
};

Inputs makeInputs(int b, int l, int h, int dh, int g, int n, uint64_t seed, mx::Dtype type = mx::float32) {
  auto key = mx::random::key(seed);
  auto ks = mx::random::split(key, 8);
  auto k = [&](int i) { return mx::take(ks, i, 0); };
  auto rnd = [&](const mx::Shape& s, int i, float scale) {
    return mx::astype(mx::multiply(mx::random::normal(s, mx::float32, 0.0f, 1.0f, k(i)), mx::array(scale)), type);
  };
  Inputs in{b,
            l,
            h,
            dh,
            g,
            n,
            rnd({b, l, h, dh}, 0, 1.0f),
            mx::astype(mx::random::uniform(mx::array(-1.0f), mx::array(0.5f), {h}, mx::float32, k(1)), type),
            rnd({b, l, g, n}, 2, 0.5f),
            rnd({b, l, g, n}, 3, 0.5f),
            rnd({h}, 4, 1.0f),
            rnd({b, l, h}, 5, 1.0f),
            rnd({h}, 6, 0.5f),
            rnd({b, h, dh, n}, 7, 1.0f)};
  return in;
}

// state_t = exp(A dt_t) state_{t-1} + dt_t x_t B_t^T; y_t = state_t C_t + D x_t.
struct Reference {
  std::vector<float> y, state;
};

Reference recurrence(const Inputs& in, bool withState, TimeStepLimit limit, const std::vector<bool>* mask = nullptr) {
  const auto x = values(in.x), aLog = values(in.aLog), B = values(in.B), C = values(in.C), D = values(in.D);
  const auto dt = values(in.dt), dtBias = values(in.dtBias);
  const int b = in.b, l = in.l, h = in.h, dh = in.dh, g = in.g, n = in.n, r = h / g;
  std::vector<float> state = withState ? values(in.state) : std::vector<float>(size_t(b) * h * dh * n, 0.0f);
  std::vector<float> y(size_t(b) * l * h * dh);
  for (int bi = 0; bi < b; ++bi)
    for (int t = 0; t < l; ++t) {
      if (mask && !(*mask)[size_t(bi) * l + t]) continue;
      for (int hh = 0; hh < h; ++hh) {
        const int gi = hh / r;
        float d = dt[(size_t(bi) * l + t) * h + hh] + dtBias[hh];
        d = std::log1p(std::exp(d));
        d = std::min(std::max(d, limit.min), limit.max);
        const float decay = std::exp(-std::exp(aLog[hh]) * d);
        for (int p = 0; p < dh; ++p) {
          const float xv = x[((size_t(bi) * l + t) * h + hh) * dh + p];
          double acc = 0;
          for (int s = 0; s < n; ++s) {
            float& st = state[((size_t(bi) * h + hh) * dh + p) * n + s];
            st = decay * st + d * xv * B[((size_t(bi) * l + t) * g + gi) * n + s];
            acc += double(st) * C[((size_t(bi) * l + t) * g + gi) * n + s];
          }
          y[((size_t(bi) * l + t) * h + hh) * dh + p] = float(acc) + D[hh] * xv;
        }
      }
    }
  return {y, state};
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  float worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
  EXPECT_LT(worst, tol);
}

TEST(StateSpaceUpdate, QuadraticFormIsTheRecurrence) {
  // (heads, groups): several heads per group, and one head per group.
  for (auto [h, g] : {std::pair{4, 2}, std::pair{3, 3}}) {
    for (bool withState : {false, true}) {
      SCOPED_TRACE(testing::Message() << "h=" << h << " g=" << g << " state=" << withState);
      auto in = makeInputs(2, 6, h, 5, g, 8, 11 + h);
      TimeStepLimit limit{0.0f, std::numeric_limits<float>::infinity()};
      auto [y, next] = stateSpaceQuadratic(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.dtBias, limit,
                                           withState ? std::optional(in.state) : std::nullopt);
      EXPECT_EQ(y.shape(), (mx::Shape{2, 6, h, 5}));
      EXPECT_EQ(next.shape(), (mx::Shape{2, h, 5, 8}));
      auto ref = recurrence(in, withState, limit);
      expectNear(values(y), ref.y, 2e-4f);
      expectNear(values(next), ref.state, 2e-4f);
    }
  }
}

TEST(StateSpaceUpdate, OneTokenKernelMatchesQuadraticForm) {
  ASSERT_TRUE(SSMKernelManager::shared().ssmKernel.has_value());
  for (auto [type, name] : {std::pair{mx::float32, "float32"}, std::pair{mx::bfloat16, "bfloat16"},
                            std::pair{mx::float16, "float16"}}) {
    SCOPED_TRACE(name);
    // 64 state entries, 4 heads over 2 groups, two batch rows.
    auto in = makeInputs(2, 1, 4, 3, 2, 64, 5, type);
    TimeStepLimit limit{0.01f, 5.0f};
    auto [yk, sk] = stateSpaceUpdate(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.dtBias, limit, in.state);
    auto [yq, sq] = stateSpaceQuadratic(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.dtBias, limit, in.state);
    // The recurrence runs in float32 whatever the inputs; the output keeps their type.
    EXPECT_EQ(sk.dtype(), mx::float32);
    EXPECT_EQ(yk.dtype(), type);
    EXPECT_EQ(yk.shape(), yq.shape());
    EXPECT_EQ(sk.shape(), sq.shape());
    const float tol = type == mx::float32 ? 1e-4f : 0.15f;
    EXPECT_LT(maxDiff(yk, yq), tol);
    EXPECT_LT(maxDiff(sk, sq), tol);
  }
  // A float32 state from a first quadratic step feeding a bfloat16 kernel step.
  auto in = makeInputs(1, 1, 2, 4, 1, 32, 9, mx::bfloat16);
  auto f32state = mx::astype(in.state, mx::float32);
  auto [yk, sk] = stateSpaceUpdate(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.dtBias, {}, f32state);
  auto [yq, sq] = stateSpaceQuadratic(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.dtBias, {}, f32state);
  EXPECT_EQ(sk.dtype(), mx::float32);
  EXPECT_LT(maxDiff(sk, sq), 0.1f);
  EXPECT_LT(maxDiff(yk, yq), 0.15f);
  // The same step from float32 copies of the inputs, rounded once at the end.
  auto f = [](const mx::array& a) { return mx::astype(a, mx::float32); };
  auto [y32, s32] = stateSpaceUpdate(f(in.x), f(in.aLog), f(in.B), f(in.C), f(in.D), f(in.dt), f(in.dtBias), {},
                                     f32state);
  EXPECT_EQ(maxDiff(sk, s32), 0.0f);
  EXPECT_EQ(maxDiff(yk, mx::astype(y32, mx::bfloat16)), 0.0f);
}

TEST(StateSpaceUpdate, TokenByTokenEqualsOneBlockWithEarlierState) {
  // A prompt block after an earlier state, against feeding the same tokens one at a time
  // (the kernel path for every step) from that state.
  auto in = makeInputs(1, 5, 4, 4, 2, 32, 21);
  TimeStepLimit limit{};
  auto [yBlock, sBlock] = stateSpaceUpdate(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.dtBias, limit, in.state);
  mx::array state = in.state;
  std::vector<mx::array> ys;
  for (int t = 0; t < 5; ++t) {
    auto at = [&](const mx::array& a) {
      mx::Shape start(a.ndim(), 0), stop = a.shape();
      start[1] = t;
      stop[1] = t + 1;
      return mx::slice(a, start, stop);
    };
    auto [y, s] = stateSpaceUpdate(at(in.x), in.aLog, at(in.B), at(in.C), in.D, at(in.dt), in.dtBias, limit, state);
    ys.push_back(y);
    state = s;
  }
  EXPECT_LT(maxDiff(mx::concatenate(ys, 1), yBlock), 2e-4f);
  EXPECT_LT(maxDiff(state, sBlock), 2e-4f);
  auto ref = recurrence(in, true, limit);
  expectNear(values(yBlock), ref.y, 2e-4f);
}

TEST(StateSpaceUpdate, FirstTokenWithoutStateIsTheClosedForm) {
  auto in = makeInputs(1, 1, 2, 3, 1, 4, 3);
  auto [y, next] = stateSpaceUpdate(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.dtBias, {}, std::nullopt);
  auto dtp = stateSpaceTimeStep(in.dt, in.dtBias, 0.0f, std::numeric_limits<float>::infinity());  // [1, 1, 2]
  auto cb = mx::sum(mx::multiply(in.B, in.C), -1);                                                 // [1, 1, 1]
  auto dtx = mx::multiply(mx::expand_dims(dtp, -1), in.x);                                         // [1, 1, 2, 3]
  auto want = mx::add(mx::multiply(mx::expand_dims(cb, -1), dtx), mx::multiply(in.x, mx::reshape(in.D, {1, 1, 2, 1})));
  EXPECT_LT(maxDiff(y, want), 1e-5f);
  auto outer = mx::multiply(mx::expand_dims(mx::reshape(dtx, {1, 2, 3}), -1), mx::reshape(in.B, {1, 1, 1, 4}));
  EXPECT_LT(maxDiff(next, outer), 1e-5f);
}

TEST(StateSpaceUpdate, TimeStepsAreClippedBeforeUse) {
  auto dt = mx::array({-30.0f, 0.0f, 30.0f}, {1, 1, 3});
  auto bias = mx::zeros({3}, mx::float32);
  auto v = values(stateSpaceTimeStep(dt, bias, 0.1f, 2.0f));
  EXPECT_FLOAT_EQ(v[0], 0.1f);
  EXPECT_NEAR(v[1], std::log(2.0f), 1e-6f);
  EXPECT_FLOAT_EQ(v[2], 2.0f);
  // The clipped deltas drive both paths.
  auto in = makeInputs(1, 3, 2, 2, 1, 32, 4);
  in.dt = mx::multiply(in.dt, mx::array(20.0f));
  TimeStepLimit limit{0.05f, 0.2f};
  auto [y, s] = stateSpaceQuadratic(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.dtBias, limit, in.state);
  auto ref = recurrence(in, true, limit);
  expectNear(values(y), ref.y, 2e-4f);
  expectNear(values(s), ref.state, 2e-4f);
}

TEST(StateSpaceUpdate, MaskedPositionsContributeNothing) {
  // Row 0 has two padding positions in front; its result must equal the run over its
  // last three tokens alone, and row 1 (unmasked) the plain run.
  auto in = makeInputs(2, 5, 2, 3, 1, 4, 8);
  std::vector<bool> m{false, false, true, true, true, true, true, true, true, true};
  bool raw[10];
  for (int i = 0; i < 10; ++i) raw[i] = m[i];
  auto mask = mx::array(raw, {2, 5}, mx::bool_);
  auto [y, next] = stateSpaceQuadratic(in.x, in.aLog, in.B, in.C, in.D, in.dt, in.dtBias, {}, std::nullopt, mask);
  auto ref = recurrence(in, false, {}, &m);
  expectNear(values(next), ref.state, 2e-4f);
  auto yv = values(y);
  // Valid positions only (masked ones keep just their skip term).
  for (int bi = 0; bi < 2; ++bi)
    for (int t = 0; t < 5; ++t) {
      if (!m[bi * 5 + t]) continue;
      for (int i = 0; i < 2 * 3; ++i) {
        const size_t at = (size_t(bi) * 5 + t) * 6 + i;
        EXPECT_NEAR(yv[at], ref.y[at], 2e-4f);
      }
    }
  auto s = segmentSum(mx::ones({1, 1, 3}), mx::array({false, true, true}, {1, 3}));
  auto sv = values(s);
  EXPECT_TRUE(std::isinf(sv[0]) && sv[0] < 0);  // pair (0, 0) touches the padding
  EXPECT_FLOAT_EQ(sv[4], 0.0f);                 // (1, 1)
  EXPECT_FLOAT_EQ(sv[7], 1.0f);                 // (2, 1): v[2]
}

TEST(StateSpaceUpdate, ConvolutionKeepsItsHistory) {
  // Two calls through one cache equal one call over the joined input.
  mx::nn::Conv1d conv(6, 6, 4, 1, 0, 1, 6, true);
  auto x = mx::random::normal({1, 7, 6}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
  auto whole = stateSpaceConv(conv, 4, x, std::nullopt, nullptr);
  MambaCache cache;
  auto a = stateSpaceConv(conv, 4, mx::slice(x, {0, 0, 0}, {1, 5, 6}), std::nullopt, &cache);
  auto b = stateSpaceConv(conv, 4, mx::slice(x, {0, 5, 0}, {1, 7, 6}), std::nullopt, &cache);
  EXPECT_LT(maxDiff(mx::concatenate({a, b}, 1), whole), 1e-5f);
  ASSERT_TRUE(cache[0].has_value());
  EXPECT_EQ(cache[0]->shape(), (mx::Shape{1, 3, 6}));
  EXPECT_LT(maxDiff(*cache[0], mx::slice(x, {0, 4, 0}, {1, 7, 6})), 0.0f + 1e-7f);
}

}  // namespace
}  // namespace lm
