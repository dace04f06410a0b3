// The routing rules and expert-tensor conversions of the expert families on small hand-worked
// cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lm/models/blocks/experts.h"
#include "mx/ops.h"
#include "mx/transforms.h"

namespace lm::blocks {
namespace {

// Checks how experts are chosen and weighed, and how their tensors are converted from checkpoint
// form, on inputs small enough to work out by hand. Routing tests pass a row of scores through a
// rule and then compare the chosen set and the weight of a given expert, since the order of the
// choice is not part of the contract. The tensor tests edit a weight map in place, checking which
// names remain, or scale a weight block by block. Refusals are compared by their full message.
std::vector<int> sortedIndices(const mx::array& indices) {
  auto flat = mx::astype(mx::reshape(indices, {-1}), mx::int32);
  mx::eval(flat);
  std::vector<int> out(flat.data<int32_t>(), flat.data<int32_t>() + flat.size());
  std::sort(out.begin(), out.end());
  return out;
}

// The weight given to expert e in row 0 (0 when it was not chosen).
float weightOf(const ExpertChoice& c, int e) {
  // The casts fix the element types before the raw buffers are read, because data<T>() does not
  // convert. With a single row, position i in the flat indices belongs to position i in the flat
  // weights.
  auto idx = mx::astype(mx::reshape(c.indices, {-1}), mx::int32);
  auto w = mx::astype(mx::reshape(c.weights, {-1}), mx::float32);
  // Operations are lazy, so both arrays must be evaluated before their data can be read.
  mx::eval(idx, w);
  for (size_t i = 0; i < idx.size(); ++i)
    if (idx.data<int32_t>()[i] == e) return w.data<float>()[i];
  return 0;
}

TEST(ExpertRoutingTest, EachRuleChoosesAndWeighsTheExpertsItNames) {
  const std::vector<float> logits = {1.0f, 3.0f, 0.0f, 2.0f};
  auto x = mx::array(logits.data(), {1, 4}, mx::float32);
  float total = 0;
  // The full softmax denominator is e + e^3 + 1 + e^2, about 31.19, which gives p1 near 0.644 and
  // p3 near 0.237.
  for (float l : logits) total += std::exp(l);
  const float p1 = std::exp(3.0f) / total, p3 = std::exp(2.0f) / total;

  auto plain = routing::softmaxTopK(x, 2, false);
  EXPECT_EQ(sortedIndices(plain.indices), (std::vector<int>{1, 3}));
  // Without renormalising, the two chosen weights keep their share of the full softmax and sum to
  // about 0.88, not 1.
  EXPECT_NEAR(weightOf(plain, 1), p1, 1e-6);
  EXPECT_NEAR(weightOf(plain, 3), p3, 1e-6);

  auto renormalised = routing::softmaxTopK(x, 2, true);
  // Dividing by the chosen sum gives 0.644 / 0.881, about 0.731.
  EXPECT_NEAR(weightOf(renormalised, 1), p1 / (p1 + p3), 1e-6);

  // Softmax over the chosen logits only: the same as renormalising the full softmax.
  auto within = routing::topKSoftmax(x, 2);
  EXPECT_EQ(sortedIndices(within.indices), (std::vector<int>{1, 3}));
  // Over the logits 3 and 2 alone, expert 3 gets e^2 / (e^3 + e^2) = 1 / (1 + e), about 0.269.
  EXPECT_NEAR(weightOf(within, 3), 1.0f / (1.0f + std::exp(1.0f)), 1e-6);

  // The bias steers the choice; the weights stay the unbiased scores.
  const std::vector<float> scores = {0.9f, 0.8f, 0.1f, 0.2f};
  // Adding the bias lifts expert 2 from 0.1 to 1.1, so it displaces expert 1 at 0.8 and joins
  // expert 0 at 0.9.
  const std::vector<float> bias = {0.0f, 0.0f, 1.0f, 0.0f};
  auto s = mx::array(scores.data(), {1, 4}, mx::float32);
  auto b = mx::array(bias.data(), {4}, mx::float32);
  auto biased = routing::biasedTopK(s, b, {.k = 2, .normalize = true, .epsilon = 0, .scale = 2.5f});
  EXPECT_EQ(sortedIndices(biased.indices), (std::vector<int>{0, 2}));
  // The divisor is the sum of the unbiased scores chosen, 0.9 + 0.1 = 1.0, and the scale is
  // applied afterwards: 2.5 * 0.1 = 0.25.
  EXPECT_NEAR(weightOf(biased, 2), 2.5f * 0.1f / 1.0f, 1e-6);
  auto unbiased = routing::biasedTopK(s, std::nullopt, {.k = 2, .normalize = false, .epsilon = 0, .scale = 1});
  EXPECT_EQ(sortedIndices(unbiased.indices), (std::vector<int>{0, 1}));
  EXPECT_NEAR(weightOf(unbiased, 1), 0.8f, 1e-6);
  auto withEpsilon = routing::biasedTopK(s, std::nullopt, {.k = 2, .normalize = true, .epsilon = 0.3f, .scale = 1});
  // Epsilon goes into the divisor: 0.9 + 0.8 + 0.3 = 2.0, so expert 0 gets 0.45.
  EXPECT_NEAR(weightOf(withEpsilon, 0), 0.9f / 2.0f, 1e-6);
}

TEST(ExpertRoutingTest, GroupLimitedRoutingKeepsTheBestGroupsByTheirTwoLargestScores) {
  // Groups {0,1,2} {3,4,5} {6,7,8}: sums of the two largest 1.0, 1.05, 0.7. Group 0 holds the
  // single largest score but loses to group 1 when only one group is kept.
  const std::vector<float> scores = {0.9f, 0.1f, 0.0f, 0.55f, 0.5f, 0.45f, 0.4f, 0.3f, 0.2f};
  auto s = mx::array(scores.data(), {1, 9}, mx::float32);
  auto kept = dropWeakGroups(s, 3, 1);
  mx::eval(kept);
  // Dropped groups are zeroed in place, so the positions still serve as expert indices for the
  // later top-k step.
  const std::vector<float> expect = {0, 0, 0, 0.55f, 0.5f, 0.45f, 0, 0, 0};
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(kept.data<float>()[i], expect[i]) << i;
  auto two = routing::biasedTopK(s, std::nullopt, {.k = 2, .groups = 3, .keep = 2, .normalize = false});
  // Keeping two groups drops just the third, and the best two left are 0.9 and 0.55, both leaders
  // of their groups.
  EXPECT_EQ(sortedIndices(two.indices), (std::vector<int>{0, 3}));
  EXPECT_FLOAT_EQ(weightOf(two, 0), 0.9f);
  // With group 1 kept alone, its experts win although expert 0 scores higher.
  auto one = routing::biasedTopK(s, std::nullopt, {.k = 2, .groups = 3, .keep = 1, .normalize = false});
  EXPECT_EQ(sortedIndices(one.indices), (std::vector<int>{3, 4}));
  // One group, or keeping every group, leaves the scores alone.
  EXPECT_EQ(mx::array_equal(dropWeakGroups(s, 1, 1), s).item<bool>(), true);
  EXPECT_EQ(mx::array_equal(dropWeakGroups(s, 3, 3), s).item<bool>(), true);

  // The weighted sum over the chosen experts.
  auto y = mx::reshape(mx::arange(0.0f, 6.0f, 1.0f), {1, 2, 3});  // k = 2, D = 3
  auto w = mx::array({0.25f, 0.75f}, {1, 2});
  auto sum = weightedSum(y, w);
  mx::eval(sum);
  EXPECT_EQ(sum.shape(), (mx::Shape{1, 3}));
  // The rows are {0, 1, 2} and {3, 4, 5}, so d = 0 gives 0.75 * 3 = 2.25 and d = 1 gives 0.25 +
  // 0.75 * 4 = 3.25. The sum removes the expert axis.
  for (int d = 0; d < 3; ++d) EXPECT_FLOAT_EQ(sum.data<float>()[d], 0.25f * d + 0.75f * (3 + d));
}

TEST(ExpertRoutingTest, GroupRoutingChecksNameTheKeyAndTheBound) {
  const std::string p = "Cannot build a Toy model from this configuration: ";
  auto failure = [](const std::function<void()>& f) -> std::string {
    try {
      f();
      return "";
    } catch (const InvalidConfigurationError& e) {
      return e.what();
    }
  };
  struct Case {
    // The four numbers share a type and are filled by position, so a row with two of them swapped
    // still compiles; keep the order of the call to checkGroupRouting. The last row fails because
    // groups are ranked by their two largest scores, and 8 experts in 8 groups leave one apiece.
    int64_t experts, k, groups, keep;
    std::string message;
  } cases[] = {
      {8, 2, 1, 1, ""},
      {8, 8, 4, 2, ""},
      {8, 2, 8, 8, ""},  // one expert per group is fine when no group is dropped
      {0, 1, 1, 1, "n_routed_experts must be at least 1, got 0"},
      {8, 0, 1, 1, "num_experts_per_tok must be between 1 and n_routed_experts (8), got 0"},
      {8, 9, 1, 1, "num_experts_per_tok must be between 1 and n_routed_experts (8), got 9"},
      {8, 2, 3, 1, "n_routed_experts (8) must be a multiple of n_group (3)"},
      {8, 2, 4, 0, "topk_group must be between 1 and n_group (4), got 0"},
      {8, 2, 4, 5, "topk_group must be between 1 and n_group (4), got 5"},
      {8, 2, 8, 4, "each of the n_group (8) expert groups needs at least two experts"},
  };
  for (const auto& c : cases) {
    const auto got = failure([&] { checkGroupRouting("Toy", c.experts, c.k, c.groups, c.keep); });
    EXPECT_EQ(got, c.message.empty() ? "" : p + c.message) << c.experts << " " << c.k << " " << c.groups;
  }
}

TEST(ExpertTensorsTest, PerExpertTensorsStackInExpertOrderAndAMissingExpertIsNamed) {
  WeightMap w;
  const std::string p = "model.layers.1.mlp";
  for (int e = 0; e < 3; ++e) {
    // The fill value is the expert's number, so a slice of the stacked tensor shows which expert
    // landed there. The scales start at 10 to keep them distinct from the weights.
    w.insert_or_assign(p + ".experts." + std::to_string(e) + ".up_proj.weight", mx::full({2, 2}, float(e)));
    w.insert_or_assign(p + ".experts." + std::to_string(e) + ".up_proj.scales", mx::full({2, 1}, float(10 + e)));
  }
  w.insert_or_assign("model.layers.1.self_attn.q_proj.weight", mx::zeros({2, 2}));
  w.insert_or_assign("model.layers.3.mlp.gate.weight", mx::zeros({2, 2}));
  w.insert_or_assign("model.layers.30.mlp.gate.weight", mx::zeros({2, 2}));
  stackLayerExperts(w, 1, 3);
  std::set<std::string> names;
  for (const auto& [k, v] : w) names.insert(k);
  // The per-expert names are gone, replaced by one stacked name for each tensor kind, and entries
  // outside layer 1's experts are untouched.
  EXPECT_EQ(names, (std::set<std::string>{"model.layers.1.mlp.switch_mlp.up_proj.weight",
                                          "model.layers.1.mlp.switch_mlp.up_proj.scales",
                                          "model.layers.1.self_attn.q_proj.weight", "model.layers.3.mlp.gate.weight",
                                          "model.layers.30.mlp.gate.weight"}));
  auto stacked = w.at(p + ".switch_mlp.up_proj.weight");
  EXPECT_EQ(stacked.shape(), (mx::Shape{3, 2, 2}));
  // Experts lie along the new first axis, so index 2 must hold the value 2 given to expert 2.
  EXPECT_FLOAT_EQ(mx::slice(stacked, {2, 0, 0}, {3, 1, 1}).item<float>(), 2.0f);

  // eraseLayer removes "model.layers.3" and, by prefix, "model.layers.30" too: the caller
  // passes the index after the last decoder layer, so no regular layer shares the prefix.
  eraseLayer(w, 3);
  EXPECT_EQ(w.count("model.layers.3.mlp.gate.weight") + w.count("model.layers.30.mlp.gate.weight"), 0u);
  EXPECT_EQ(w.count("model.layers.1.self_attn.q_proj.weight"), 1u);

  WeightMap gap;
  gap.insert_or_assign("e.0.down_proj.weight", mx::zeros({2}));
  // Expert 1 is skipped while a count of 3 is requested, so the gap falls in the middle and the
  // message must name index 1.
  gap.insert_or_assign("e.2.down_proj.weight", mx::zeros({2}));
  try {
    stackExpertTensors(gap, "e", "down_proj", "s.down_proj", "weight", 3);
    FAIL() << "a missing expert was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The checkpoint lacks the expert tensor e.1.down_proj.weight");
  }
  // Presence has to be established before tensors are taken out; otherwise a failure would leave
  // the map half converted.
  EXPECT_EQ(gap.size(), 2u) << "nothing is removed when an expert is missing";
}

TEST(ExpertTensorsTest, BlockScaledWeightsScaleEachBlockAndRefuseScalesThatDoNotFit) {
  // [130, 3] weight: two row blocks (128 + 2) and one column block.
  auto weight = mx::ones({130, 3}, mx::float32);
  auto scales = mx::array({2.0f, 5.0f}, {2, 1});
  // This grid fits exactly, so both modes must give the same result.
  for (bool exact : {true, false}) {
    auto w = dequantizeBlockScaled(weight, scales, exact);
    auto at = [&](int r, int c) { return mx::slice(w, {r, c}, {r + 1, c + 1}).item<float>(); };
    EXPECT_EQ(w.shape(), (mx::Shape{130, 3}));
    // Rows 127 and 128 sit on either side of the block edge, so an edge off by one would swap a 2
    // for a 5.
    EXPECT_FLOAT_EQ(at(127, 2), 2.0f);
    EXPECT_FLOAT_EQ(at(128, 0), 5.0f);
    EXPECT_FLOAT_EQ(at(129, 2), 5.0f);
  }
  auto error = [](const mx::array& w, const mx::array& s, bool exact) -> std::string {
    try {
      dequantizeBlockScaled(w, s, exact);
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  };
  // A larger grid than needed covers the weight, but is not the exact grid.
  auto wide = mx::ones({2, 2}, mx::float32);
  EXPECT_EQ(error(weight, wide, false), "");
  EXPECT_EQ(error(weight, wide, true), "A block scale of a [130, 3] weight must have the shape [2, 1]");
  // One row of scales reaches 128 rows and the weight has 130, so even the lenient mode refuses
  // it.
  EXPECT_EQ(error(weight, mx::ones({1, 1}), false), "Block scales [1, 1] do not cover a [130, 3] weight");
  // The rank is checked in both modes, but the wording differs with the flag.
  EXPECT_EQ(error(mx::ones({130}), scales, true), "A block-scaled weight must have two axes, got 1");
  EXPECT_EQ(error(mx::ones({130}), scales, false), "A block-scaled weight and its scales must have two axes each");
}

}  // namespace
}  // namespace lm::blocks
