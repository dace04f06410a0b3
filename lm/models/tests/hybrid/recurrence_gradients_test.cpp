// Gradients of the native recurrences: the gated delta rule's backward kernel and the
// state-space kernel step, against the same computation written with array operations and
// against central differences.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "lm/models/blocks/gated_delta.h"
#include "lm/models/blocks/ssm.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace lm {
namespace {

using namespace blocks;

using Arrays = std::vector<mx::array>;
using Fn = std::function<mx::array(const Arrays&)>;

// Reading through a raw pointer needs evaluated, densely packed float data, hence the cast, the
// contiguous copy and the eval before data(). The returned vector owns its values and outlives the
// array.
std::vector<float> values(const mx::array& a) {
  auto f = mx::contiguous(mx::astype(a, mx::float32));
  mx::eval(f);
  const float* p = f.data<float>();
  return {p, p + f.size()};
}

// A scalar that weighs every element differently.
mx::array weigh(const mx::array& y) {
  // The weights follow sin(0.173 * i - 0.4), about -0.389 for element 0 and -0.225 for element 1.
  // With a plain sum, two exchanged elements would go unnoticed.
  auto w = mx::add(mx::multiply(mx::astype(mx::arange(static_cast<int>(y.size())), mx::float32), mx::array(0.173f)),
                   mx::array(-0.4f));
  return mx::sum(mx::multiply(mx::reshape(mx::astype(y, mx::float32), {-1}), mx::sin(w)));
}

// The tolerance is absolute up to a magnitude of one and relative above it: with tol 1e-4, a
// wanted value of 50 allows 5e-3. A size mismatch leaves this helper before the loop can index out
// of range, but the calling test carries on.
void expectClose(const std::vector<float>& got, const std::vector<float>& want, float tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tol * std::max(1.0f, std::abs(want[i]))) << what << " at " << i;
}

// Central differences of f in every element of every input.
std::vector<std::vector<float>> numericGradients(const Fn& f, const Arrays& inputs, float eps) {
  // Calls f twice per input element, so the cost grows with the total size of the inputs.
  std::vector<std::vector<float>> out;
  for (size_t a = 0; a < inputs.size(); ++a) {
    const auto x0 = values(inputs[a]);
    std::vector<float> g(x0.size());
    for (size_t i = 0; i < x0.size(); ++i) {
      // Starts from the untouched x0 on each call, so shifts never add up, and replaces only input
      // a while the others keep their values.
      auto shifted = [&](float d) {
        auto x = x0;
        x[i] += d;
        Arrays in = inputs;
        in[a] = mx::array(x.begin(), inputs[a].shape(), mx::float32);
        return static_cast<double>(f(in).item<float>());
      };
      // For f = x * x at 3 with eps 0.01 this is (9.0601 - 8.9401) / 0.02 = 6. The difference is
      // taken in double, though f itself returns a float.
      g[i] = static_cast<float>((shifted(eps) - shifted(-eps)) / (2.0 * eps));
    }
    out.push_back(std::move(g));
  }
  return out;
}

// mx::grad differentiates only the first argument by default; this list, 0 to n - 1, asks for all
// of them.
std::vector<int> allArguments(size_t n) {
  std::vector<int> a(n);
  for (size_t i = 0; i < n; ++i) a[i] = static_cast<int>(i);
  return a;
}

// The recurrence token by token with the one-step operation (array operations only).
std::pair<mx::array, mx::array> plainRecurrence(const mx::array& q, const mx::array& k, const mx::array& v,
                                                const mx::array& g, const mx::array& beta, mx::array state,
                                                const std::optional<mx::array>& mask) {
  // The integer division requires Hv to be a multiple of Hk. S must be at least 1, or there is
  // nothing to concatenate at the end.
  const int B = q.shape(0), S = q.shape(1), Hk = q.shape(2), Hv = v.shape(2), r = Hv / Hk;
  // Cuts out token t and drops the time axis, turning [B, S, H, D] into [B, H, D].
  auto at = [&](const mx::array& a, int t) {
    mx::Shape start(a.ndim(), 0);
    start[1] = t;
    mx::Shape stop = a.shape();
    stop[1] = t + 1;
    return mx::squeeze(mx::slice(a, start, stop), 1);
  };
  std::vector<mx::array> ys;
  for (int t = 0; t < S; ++t) {
    // Repeats lie next to each other: with 2 key heads and 4 value heads the order is 0, 0, 1, 1,
    // so neighbouring value heads share a key head.
    auto qt = r == 1 ? at(q, t) : mx::repeat(at(q, t), r, 1);
    auto kt = r == 1 ? at(k, t) : mx::repeat(at(k, t), r, 1);
    std::optional<mx::array> m;
    if (mask) m = mx::reshape(at(*mask, t), {B});
    auto [y, next] = gatedDeltaRecurrenceStep(qt, kt, at(v, t), at(g, t), at(beta, t), state, m);
    ys.push_back(mx::expand_dims(y, 1));
    // Carrying the state forward links the steps, so differentiating the result goes back through
    // the whole run.
    state = next;
  }
  return {mx::concatenate(ys, 1), state};
}

TEST(RecurrenceGradients, GatedDeltaBackwardKernelMatchesPlainStepsAndFiniteDifferences) {
  // perKey gives g an extra axis of size Dk. Finite differences are kept to small shapes: the
  // first case has 82 input elements and so needs 164 kernel runs.
  struct Case {
    const char* name;
    int B, S, Hk, Hv, Dk, Dv;
    bool perKey, masked, finiteDifferences;
  } cases[] = {
      {"two value heads per key head", 1, 5, 1, 2, 3, 2, false, false, true},
      {"decay per key channel, masked, uneven chunks", 2, 7, 1, 2, 3, 2, true, true, true},
      {"one token", 1, 1, 2, 2, 2, 3, false, false, false},
      {"longer run", 1, 20, 2, 4, 4, 3, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mx::random::seed(17);
    // This order fixes what in[0] to in[5] mean in both functions and must agree with the labels
    // in names.
    Arrays inputs{mx::random::normal({c.B, c.S, c.Hk, c.Dk}),
                  mx::multiply(mx::random::normal({c.B, c.S, c.Hk, c.Dk}), mx::array(0.5f)),
                  mx::random::normal({c.B, c.S, c.Hv, c.Dv}),
                  c.perKey ? mx::random::uniform(0.5f, 1.0f, {c.B, c.S, c.Hv, c.Dk})
                           : mx::random::uniform(0.5f, 1.0f, {c.B, c.S, c.Hv}),
                  mx::random::uniform(0.1f, 0.9f, {c.B, c.S, c.Hv}),
                  mx::random::normal({c.B, c.Hv, c.Dv, c.Dk})};
    std::optional<mx::array> mask;
    if (c.masked) {
      // Masks token 1 of the first sequence and the second-to-last token of the last one. With B =
      // 2 and S = 7 that is index 12, token 5 of sequence 1. A masked case needs at least two
      // entries in total.
      std::vector<int> m(static_cast<size_t>(c.B) * c.S, 1);
      m[1] = 0;
      m[m.size() - 2] = 0;
      mask = mx::astype(mx::array(m.begin(), {c.B, c.S}, mx::int32), mx::bool_);
    }
    // Both the outputs and the final state enter the scalar, so the backward pass receives a
    // gradient from each. The mask is captured rather than passed, so it is not differentiated.
    Fn kernel = [&](const Arrays& in) {
      auto [y, s] = gatedDeltaRecurrence(in[0], in[1], in[2], in[3], in[4], in[5], mask);
      return mx::add(weigh(y), weigh(s));
    };
    Fn plain = [&](const Arrays& in) {
      auto [y, s] = plainRecurrence(in[0], in[1], in[2], in[3], in[4], in[5], mask);
      return mx::add(weigh(y), weigh(s));
    };
    EXPECT_NEAR(kernel(inputs).item<float>(), plain(inputs).item<float>(), 1e-4f);
    auto got = mx::grad(kernel, allArguments(inputs.size()))(inputs);
    auto want = mx::grad(plain, allArguments(inputs.size()))(inputs);
    const char* names[] = {"q", "k", "v", "g", "beta", "state"};
    for (size_t a = 0; a < inputs.size(); ++a) {
      EXPECT_EQ(got[a].shape(), inputs[a].shape()) << names[a];
      expectClose(values(got[a]), values(want[a]), 1e-4f, std::string("d/d") + names[a] + " against the steps");
    }
    if (!c.finiteDifferences) continue;
    // Differences are taken on the kernel's own forward pass, a check that does not rely on the
    // plain steps. Step size and float rounding limit their accuracy, hence the looser tolerance.
    auto numeric = numericGradients(kernel, inputs, 1e-2f);
    for (size_t a = 0; a < inputs.size(); ++a)
      expectClose(values(got[a]), numeric[a], 2e-2f, std::string("d/d") + names[a] + " against differences");
  }
}

TEST(RecurrenceGradients, StateSpaceKernelStepMatchesTheQuadraticFormAndFiniteDifferences) {
  // One token with a state and a state size that is a multiple of 32 runs the kernel.
  const int b = 2, h = 4, dh = 3, g = 2, n = 32;
  mx::random::seed(23);
  Arrays inputs{mx::random::normal({b, 1, h, dh}),
                mx::random::uniform(-1.0f, 0.5f, {h}),
                mx::multiply(mx::random::normal({b, 1, g, n}), mx::array(0.5f)),
                mx::multiply(mx::random::normal({b, 1, g, n}), mx::array(0.5f)),
                mx::random::normal({h}),
                mx::random::normal({b, 1, h}),
                mx::multiply(mx::random::normal({h}), mx::array(0.5f)),
                mx::random::normal({b, h, dh, n})};
  const TimeStepLimit limit{0.0f, 4.0f};
  // The inner function captures by value because kernelPath is a parameter that is gone once run
  // returns. Both paths get the same inputs and limit, so only the implementation differs.
  auto run = [&](bool kernelPath) {
    return Fn([=](const Arrays& in) {
      auto [y, next] = kernelPath ? stateSpaceUpdate(in[0], in[1], in[2], in[3], in[4], in[5], in[6], limit, in[7])
                                  : stateSpaceQuadratic(in[0], in[1], in[2], in[3], in[4], in[5], in[6], limit, in[7]);
      return mx::add(weigh(y), weigh(next));
    });
  };
  const Fn kernel = run(true), quadratic = run(false);
  EXPECT_NEAR(kernel(inputs).item<float>(), quadratic(inputs).item<float>(), 1e-3f);
  auto got = mx::grad(kernel, allArguments(inputs.size()))(inputs);
  auto want = mx::grad(quadratic, allArguments(inputs.size()))(inputs);
  // The state alone has 2 * 4 * 3 * 32 = 768 elements of the 1068 in total, so this line makes
  // 2136 kernel calls. Larger shapes would slow the test quickly.
  auto numeric = numericGradients(kernel, inputs, 1e-2f);
  const char* names[] = {"x", "A_log", "B", "C", "D", "dt", "dt_bias", "state"};
  for (size_t a = 0; a < inputs.size(); ++a) {
    EXPECT_EQ(got[a].shape(), inputs[a].shape()) << names[a];
    expectClose(values(got[a]), values(want[a]), 1e-4f, std::string("d/d") + names[a] + " against the quadratic form");
    expectClose(values(got[a]), numeric[a], 2e-2f, std::string("d/d") + names[a] + " against differences");
  }
}

}  // namespace
}  // namespace lm
