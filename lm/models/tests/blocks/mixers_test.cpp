// The state-space mixer and the gated norms against plain array operations on their own
// weights (the state-space update itself is tested on its own).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lm/models/blocks/mamba2.h"
#include "lm/models/blocks/norms.h"
#include "../model_test_util.h"

namespace lm::blocks {
namespace {

using modeltest::load;
using modeltest::maxAbs;
using modeltest::maxAbsDiff;
using modeltest::parameterNames;
using modeltest::randomWeights;
using modeltest::refLinear;
using modeltest::refRMSNorm;
using modeltest::silu;
using Gate = GatedRMSNormOptions::Gate;

// Checks the gated norm and the state-space mixer by recomputing their outputs from the modules'
// own weights with basic array operations. The reference mixer reuses the reference gated norm and
// calls the library's state-space update directly, so only the steps around that update are
// recomputed independently. Inputs come from fixed keys, which makes runs repeatable, and
// tolerances scale with the largest expected value. The mixer's uncached output then serves as the
// standard for its cached steps.
mx::array normal(const mx::Shape& shape, uint64_t seed) {
  auto x = mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
  mx::eval(x);
  return x;
}

// Takes [begin, end) of the last axis and the whole of the others. For shape {2, 3, 8} and the
// range 4 to 8, the starts are {0, 0, 4} and the ends {2, 3, 8}.
mx::array lastAxis(const mx::array& x, int begin, int end) {
  mx::Shape b(x.ndim(), 0), e = x.shape();
  b.back() = begin;
  e.back() = end;
  return mx::slice(x, b, e);
}

// The gated norm by its definition.
mx::array refGatedNorm(const GatedRMSNorm& n, const GatedRMSNormOptions& o, const mx::array& y, const mx::array& z) {
  switch (o.gate) {
    case Gate::before: return refRMSNorm(mx::multiply(y, silu(z)), n.weight, o.eps);
    case Gate::after: return mx::multiply(refRMSNorm(y, n.weight, o.eps), silu(z));
    // Leaves the switch for the grouped computation below; the other two placements have already
    // returned.
    case Gate::beforeGrouped: break;
  }
  auto g = mx::multiply(y, silu(z));
  std::vector<mx::array> parts;
  // With dims 8 and groupSize 4 the groups are [0, 4) and [4, 8). Each is normalized with unit
  // weights, and the learned weight is applied once after joining, so it does not affect the group
  // statistics. The width must be a multiple of groupSize for the last slice to be full.
  for (int c = 0; c < o.dims; c += o.groupSize)
    parts.push_back(refRMSNorm(lastAxis(g, c, c + o.groupSize), mx::ones({o.groupSize}), o.eps));
  return mx::multiply(mx::concatenate(parts, -1), n.weight);
}

TEST(GatedNormTest, EachGatePlacementIsItsDefinition) {
  for (Gate gate : {Gate::before, Gate::after, Gate::beforeGrouped}) {
    GatedRMSNormOptions o{.typeName = "ToyGatedNorm", .dims = 8, .eps = 1e-5f, .gate = gate, .groupSize = 4};
    GatedRMSNorm n(o);
    // Weights away from 1 make a skipped or misplaced scaling visible.
    n.weight = mx::random::uniform(0.5f, 1.5f, {8}, mx::float32, mx::random::key(3));
    auto y = normal({2, 3, 8}, 1), z = normal({2, 3, 8}, 2);
    auto want = refGatedNorm(n, o, y, z);
    EXPECT_LE(maxAbsDiff(n(y, z), want), 1e-5f * maxAbs(want)) << static_cast<int>(gate);
    EXPECT_EQ(n.type_name(), "ToyGatedNorm");
  }
}

// The mixer by its definition: in_proj gives [z | x B C | dt]; a causal depthwise
// convolution and SiLU over the middle part; the state-space update; gate; out_proj.
mx::array refMixer(const Mamba2Mixer& m, const Mamba2Options& o, const mx::array& x) {
  const int B = x.shape(0), L = x.shape(1), I = m.innerSize, C = m.convDim, K = o.convKernel;
  auto p = refLinear(x, *m.inProj);
  auto z = lastAxis(p, 0, I), xBC = lastAxis(p, I, I + C), dt = lastAxis(p, I + C, I + C + o.heads);
  // Padding only on the left, by K - 1 zeros, keeps the convolution causal and the output L long.
  // With K = 3, position 0 sees two zeros and itself.
  auto padded = mx::concatenate({mx::zeros({B, K - 1, C}), xBC}, 1);
  auto w = mx::reshape(m.conv1d->weight, {C, K});  // [channels, taps]
  mx::array conv = mx::zeros({B, L, C});
  for (int t = 0; t < K; ++t) {
    auto tap = mx::reshape(mx::slice(w, {0, t}, {C, t + 1}), {C});
    // Tap t reads the input K - 1 - t positions back, so tap 0 weighs the oldest position and the
    // last tap the current one.
    conv = mx::add(conv, mx::multiply(mx::slice(padded, {0, t, 0}, {B, t + L, C}), tap));
  }
  if (m.conv1d->bias) conv = mx::add(conv, *m.conv1d->bias);
  conv = silu(conv);
  const int gn = o.groups * o.stateSize;
  auto xs = mx::reshape(lastAxis(conv, 0, I), {B, L, o.heads, o.headDim});
  auto Bm = mx::reshape(lastAxis(conv, I, I + gn), {B, L, o.groups, o.stateSize});
  auto Cm = mx::reshape(lastAxis(conv, I + gn, I + 2 * gn), {B, L, o.groups, o.stateSize});
  auto [y, state] = stateSpaceQuadratic(xs, m.aLog, Bm, Cm, m.D, dt, m.dtBias, o.timeStepLimit, std::nullopt);
  y = mx::reshape(y, {B, L, I});
  // The test cases leave the norm's dims unset, so a copy of the options gets the inner width,
  // which the grouped loop needs. With 16 channels and groupSize 8 that makes two groups.
  auto gated = m.norm ? refGatedNorm(*m.norm, [&] {
    auto n = *o.norm;
    n.dims = I;
    return n;
  }(), y, z)
                      : mx::multiply(y, silu(z));
  return refLinear(gated, *m.outProj);
}

TEST(Mamba2MixerTest, EveryGateEqualsItsDefinitionAndCachedStepsEqualTheWholePrompt) {
  struct Case {
    std::optional<GatedRMSNormOptions> norm;
    bool convBias, inBias, outBias;
    std::set<std::string> extraKeys;
  } cases[] = {
      {GatedRMSNormOptions{.gate = Gate::before}, false, false, false, {"norm.weight"}},
      {GatedRMSNormOptions{.gate = Gate::after}, true, true, false, {"norm.weight", "conv1d.bias", "in_proj.bias"}},
      {GatedRMSNormOptions{.gate = Gate::beforeGrouped, .groupSize = 8}, false, false, true, {"norm.weight", "out_proj.bias"}},
      {std::nullopt, true, false, false, {"conv1d.bias"}},
  };
  for (const auto& c : cases) {
    Mamba2Options o{.typeName = "ToyMixer",
                    .hiddenSize = 12,
                    .heads = 4,
                    .headDim = 4,
                    .groups = 2,
                    .stateSize = 32,
                    .convKernel = 3,
                    .convBias = c.convBias,
                    .inBias = c.inBias,
                    .outBias = c.outBias,
                    .timeStepLimit = {0.01f, 5.0f},
                    .norm = c.norm};
    Mamba2Mixer m(o);
    std::set<std::string> keys = {"conv1d.weight", "in_proj.weight", "out_proj.weight", "dt_bias", "A_log", "D"};
    keys.insert(c.extraKeys.begin(), c.extraKeys.end());
    // The exact set is compared, so a bias or norm that is switched off must not register a
    // parameter.
    EXPECT_EQ(parameterNames(m), keys);
    load(m, randomWeights(m, 11));
    EXPECT_EQ(m.type_name(), "ToyMixer");

    auto x = normal({1, 6, 12}, 4);
    auto full = m(x, std::nullopt, nullptr);
    auto want = refMixer(m, o, x);
    EXPECT_LE(maxAbsDiff(full, want), 1e-4f * maxAbs(want));

    // A prompt of 4 positions, then one position per step through the kernel.
    MambaCache cache;
    // The steps share this cache and must run in order: with a kernel of 3, a single new position
    // also needs the two before it, which are no longer in the input.
    auto first = m(mx::slice(x, {0, 0, 0}, {1, 4, 12}), std::nullopt, &cache);
    EXPECT_LE(maxAbsDiff(first, mx::slice(full, {0, 0, 0}, {1, 4, 12})), 1e-4f * maxAbs(want));
    for (int i = 4; i < 6; ++i) {
      auto step = m(mx::slice(x, {0, i, 0}, {1, i + 1, 12}), std::nullopt, &cache);
      EXPECT_LE(maxAbsDiff(step, mx::slice(full, {0, i, 0}, {1, i + 1, 12})), 1e-4f * maxAbs(want)) << i;
    }
  }
}

}  // namespace
}  // namespace lm::blocks
