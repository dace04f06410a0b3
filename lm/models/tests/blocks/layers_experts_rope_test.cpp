// The pre-norm, post-norm and parallel decoder layers, the plain expert block and the rotations chosen
// from "rope_scaling", against plain array operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/long_rope.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/parallel.h"
#include "lm/models/blocks/post_norm.h"
#include "lm/models/blocks/rope.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/blocks/switch_experts.h"
#include "lm/models/blocks/yarn_rope.h"
#include "lm/runtime/layers/rope.h"
#include "../model_test_util.h"

namespace lm::blocks {
namespace {

using modeltest::maxAbs;
using modeltest::maxAbsDiff;
using modeltest::randomWeights;
using modeltest::refLayerNorm;
using modeltest::refLinear;
using modeltest::refRMSNorm;

// Compares the decoder layers, the expert block and the choice of rotation with the same
// arithmetic written out in plain array operations. Layers are built from small attention and MLP
// parts, filled with seeded random weights, and run once as a whole and once by hand from their
// own submodules, so the comparison tests how the parts are wired. Weights must be loaded before
// the expected value is formed, because both paths read the same parameters. The rotation tests
// inspect the chosen type and its fields instead of its output.
mx::array input(int L, int D, uint64_t seed) {
  auto x = mx::random::normal({1, L, D}, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
  mx::eval(x);
  return x;
}

// Lists the direct children in the order in which the module reports them; the tests compare that
// order as well as the names.
std::vector<std::string> childKeys(mx::nn::Module& m) {
  std::vector<std::string> keys;
  for (auto& [path, child] : m.named_modules())
    if (!path.empty() && path.find('.') == std::string::npos) keys.push_back(path);
  return keys;
}

// The sizes agree with one another: 2 heads of 8 make the hidden size 16. One key-value head
// shared by the two query heads covers the grouped case too.
std::shared_ptr<Attention> toyAttention() {
  AttentionOptions o;
  o.hiddenSize = 16;
  o.heads = 2;
  o.kvHeads = 1;
  o.headDim = 8;
  o.rope = std::make_shared<mx::nn::RoPE>(8, false, 100.0f, 1.0f);
  return std::make_shared<Attention>(o);
}

std::shared_ptr<GatedMLP> toyMLP() { return std::make_shared<GatedMLP>(MLPOptions{.dims = 16, .hidden = 24}); }

TEST(DecoderLayersTest, EachLayerPlacesItsNormsAndJoinsTheBranches) {
  const auto mask = AttentionMaskMode::causal();
  auto x = input(5, 16, 3);
  {
    // A factory, not a shared object: each call makes a new norm, so the two norms in a layer have
    // separate weights and using one in place of the other changes the output.
    auto norm = [] { return std::make_shared<mx::nn::RMSNorm>(16, 1e-5f); };
    PreNormLayer<Attention, FeedForward> layer("ToyPreNorm", toyAttention(), toyMLP(), norm(), norm());
    modeltest::load(layer, randomWeights(layer, 6));
    EXPECT_EQ(childKeys(layer),
              (std::vector<std::string>{"self_attn", "mlp", "input_layernorm", "post_attention_layernorm"}));
    // The option moves the MLP to the end of the child order; the names stay the same.
    PreNormLayer<Attention, FeedForward> mlpLast("ToyPreNorm", toyAttention(), toyMLP(), norm(), norm(),
                                                 {.mlpLast = true});
    EXPECT_EQ(childKeys(mlpLast),
              (std::vector<std::string>{"self_attn", "input_layernorm", "post_attention_layernorm", "mlp"}));
    // Each branch takes the normalised stream and joins the stream as it is.
    auto h = mx::add(x, (*layer.attention)(refRMSNorm(x, layer.inputLayerNorm->weight, 1e-5f), mask, nullptr));
    // The second branch starts from h, which already includes the attention output, and both its
    // norm and its residual use h, not x.
    auto expected = mx::add(h, (*layer.mlp)(refRMSNorm(h, layer.postAttentionLayerNorm->weight, 1e-5f)));
    auto got = layer(x, mask, nullptr);
    // The tolerance grows with the largest expected value, so rounding in a sum of large terms
    // does not fail the test.
    EXPECT_LT(maxAbsDiff(got, expected), 1e-5f * maxAbs(expected));
  }
  {
    PostNormLayer<Attention, GatedMLP> layer("ToyPostNorm", toyAttention(), toyMLP(),
                                             std::make_shared<mx::nn::RMSNorm>(16, 1e-5f),
                                             std::make_shared<mx::nn::RMSNorm>(16, 1e-5f));
    modeltest::load(layer, randomWeights(layer, 7));
    EXPECT_EQ(layer.type_name(), "ToyPostNorm");
    EXPECT_EQ(childKeys(layer), (std::vector<std::string>{"self_attn", "mlp", "post_attention_layernorm",
                                                          "post_feedforward_layernorm"}));
    // The branches take the stream as it is; their outputs are normalised.
    auto h = mx::add(x, refRMSNorm((*layer.attention)(x, mask, nullptr), layer.postAttentionLayerNorm->weight, 1e-5f));
    // In contrast with the pre-norm layer, the MLP sees h unnormalised and the norm is applied to
    // its output before the addition.
    auto expected = mx::add(h, refRMSNorm((*layer.mlp)(h), layer.postFeedforwardLayerNorm->weight, 1e-5f));
    auto got = layer(x, mask, nullptr);
    EXPECT_LT(maxAbsDiff(got, expected), 1e-5f * maxAbs(expected));
  }
  {
    // The child names are options, so a family can match its checkpoint keys; the layer below sets
    // none and gets the default ones.
    ParallelLayer<Attention, GatedMLP> layer("ToyParallel", toyAttention(),
                                             std::make_shared<mx::nn::LayerNorm>(16, 1e-5f), toyMLP(),
                                             {.attention = "attn", .norm = "ln", .mlp = "ffn"});
    modeltest::load(layer, randomWeights(layer, 8));
    EXPECT_EQ(childKeys(layer), (std::vector<std::string>{"attn", "ln", "ffn"}));
    ParallelLayer<Attention, GatedMLP> normLast("ToyParallel", toyAttention(),
                                                std::make_shared<mx::nn::LayerNorm>(16, 1e-5f), toyMLP(),
                                                {.normLast = true});
    EXPECT_EQ(childKeys(normLast), (std::vector<std::string>{"self_attn", "mlp", "input_layernorm"}));
    // One norm feeds both branches, which join the unnormalised stream.
    auto n = refLayerNorm(x, *layer.inputLayerNorm->weight, *layer.inputLayerNorm->bias, 1e-5f);
    // Both branches read the same n, so the MLP does not see the attention output, and x is added
    // once for the pair.
    auto expected = mx::add(mx::add((*layer.attention)(n, mask, nullptr), (*layer.mlp)(n)), x);
    auto got = layer(x, mask, nullptr);
    EXPECT_LT(maxAbsDiff(got, expected), 1e-5f * maxAbs(expected));
  }
}

// Expert e's gated SiLU MLP on one row x [1, D].
mx::array expertMLP(const SwitchGLU& glu, int e, const mx::array& x) {
  auto map = [&](const std::shared_ptr<SwitchLinear>& l, const mx::array& in) {
    const auto& w = l->weight;
    // Weights are stacked as [experts, out, in]. The slice keeps a leading axis of 1, which the
    // squeeze removes to leave one expert's matrix.
    auto we = mx::squeeze(mx::slice(w, {e, 0, 0}, {e + 1, w.shape(1), w.shape(2)}), 0);
    // The matrix is [out, in] and the input is a row vector, so it is transposed before the
    // product.
    auto y = mx::matmul(in, mx::transpose(we));
    if (!l->bias) return y;
    return mx::add(y, mx::squeeze(mx::slice(*l->bias, {e, 0}, {e + 1, l->bias->shape(1)}), 0));
  };
  auto g = map(glu.gateProj, x);
  // The activated gate multiplies the up projection element by element, and the down projection
  // returns the product to D features.
  return map(glu.downProj, mx::multiply(modeltest::silu(g), map(glu.upProj, x)));
}

std::vector<float> valuesOf(const mx::array& a) {
  auto f = mx::astype(mx::reshape(a, {-1}), mx::float32);
  mx::eval(f);
  // The values are copied out, so the result does not depend on the local array staying alive.
  return {f.data<float>(), f.data<float>() + f.size()};
}

TEST(SwitchExpertsTest, EachRuleWeighsTheChosenExpertsMLPs) {
  using Rule = SwitchExpertsOptions::Rule;
  // The second row also turns the bias on, so the bias path of expertMLP is covered without a case
  // of its own.
  struct Case {
    const char* name;
    Rule rule;
    bool normalize, bias;
  } cases[] = {
      {"probabilities of all experts", Rule::softmaxTopK, false, false},
      {"probabilities renormalised over the chosen", Rule::softmaxTopK, true, true},
      {"softmax over the chosen logits", Rule::topKSoftmax, false, false},
  };
  const int D = 8, E = 4, K = 2, L = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchExperts block({.typeName = "ToyExperts", .dims = D, .hidden = 6, .experts = E, .k = K, .bias = c.bias,
                         .rule = c.rule, .normalize = c.normalize});
    modeltest::load(block, randomWeights(block, 9));
    EXPECT_EQ(block.type_name(), "ToyExperts");
    EXPECT_EQ(childKeys(block), (std::vector<std::string>{"gate", "switch_mlp"}));
    auto x = input(L, D, 5);
    auto got = block(x);
    // With a batch of 1 the flat logits hold 3 * 4 = 12 values, and position t owns entries 4t to
    // 4t + 3.
    const auto logits = valuesOf(refLinear(x, *block.gate));
    std::vector<mx::array> rows;
    for (int t = 0; t < L; ++t) {
      std::vector<float> l(logits.begin() + t * E, logits.begin() + (t + 1) * E);
      std::vector<int> order(E);
      std::iota(order.begin(), order.end(), 0);
      // Sorting expert numbers by descending logit puts the chosen experts in the first K places,
      // which is what the loops below rely on.
      std::sort(order.begin(), order.end(), [&](int a, int b) { return l[a] > l[b]; });
      // Softmax over all experts, or over the chosen ones only.
      const int over = c.rule == Rule::topKSoftmax ? K : E;
      float total = 0;
      // Adding in sorted order lets one loop serve both rules: stopping at 2 covers just the
      // chosen experts, going on to 4 covers the full softmax.
      for (int j = 0; j < over; ++j) total += std::exp(l[order[j]]);
      std::vector<float> w(K);
      for (int j = 0; j < K; ++j) w[j] = std::exp(l[order[j]]) / total;
      if (c.normalize) {
        // Written out for K = 2; a larger K needs more terms here.
        const float sum = w[0] + w[1];
        for (auto& v : w) v /= sum;
      }
      auto xt = mx::slice(x, {0, t, 0}, {1, t + 1, D});
      auto out = mx::zeros({1, 1, D});
      // Runs the chosen experts one by one, which the block must match although it handles the
      // positions together.
      for (int j = 0; j < K; ++j)
        out = mx::add(out, mx::multiply(mx::array(w[j]), expertMLP(*block.switchMLP, order[j], xt)));
      rows.push_back(out);
    }
    auto expected = mx::concatenate(rows, 1);
    EXPECT_LT(maxAbsDiff(got, expected), 1e-5f * maxAbs(expected));
  }
}

TEST(RopeChoiceTest, YarnForYarnMapsAndTheLlamaStyleRotationOtherwise) {
  auto text = [](const char* s) { return StringOrNumber::string(s); };
  auto number = [](float v) { return StringOrNumber::float_(v); };
  auto yarn = std::dynamic_pointer_cast<YarnRoPE>(yarnOrScaledRoPE(
      "ToyRoPE", 16, std::nullopt, false, 500.0f,
      StringOrNumberMap{{"rope_type", text("yarn")}, {"factor", number(4)}, {"beta_fast", number(8)}}, kTwoPiNearest));
  // The cast gives null if another rotation was chosen, and the assertion stops the test before
  // the pointer is used.
  ASSERT_TRUE(yarn);
  EXPECT_FLOAT_EQ(yarn->scalingFactor, 4.0f);
  EXPECT_FLOAT_EQ(yarn->betaFast, 8.0f);
  // From here on, the checks pin the values used when the map or the caller gives none, such as a
  // beta_slow of 1 and 4096 original positions.
  EXPECT_FLOAT_EQ(yarn->betaSlow, 1.0f);
  EXPECT_EQ(yarn->originalMaxPositionEmbeddings, 4096);
  EXPECT_EQ(yarn->maxPositionEmbeddings, 2048);
  EXPECT_FLOAT_EQ(yarn->mscale, 1.0f);
  EXPECT_FLOAT_EQ(yarn->mscaleAllDim, 0.0f);
  auto withPositions = std::dynamic_pointer_cast<YarnRoPE>(
      yarnOrScaledRoPE("ToyRoPE", 16, 512, false, 500.0f, StringOrNumberMap{{"type", text("yarn")}}, kTwoPiNearest));
  ASSERT_TRUE(withPositions);
  EXPECT_EQ(withPositions->maxPositionEmbeddings, 512);
  // A yarn map without a factor still selects yarn, here through the "type" key, and gets a factor
  // of 32.
  EXPECT_FLOAT_EQ(withPositions->scalingFactor, 32.0f);

  struct Case {
    const char* name;
    std::optional<StringOrNumberMap> scaling;
    // Linear scaling by 4 becomes a position scale of 1 / 4 = 0.25. The "dynamic" row has the same
    // factor but keeps a scale of 1 and no table, as it is handled like a plain rotation.
    float scale;
    bool table;
  } cases[] = {
      {"no map", std::nullopt, 1.0f, false},
      {"linear", StringOrNumberMap{{"type", text("linear")}, {"factor", number(4)}}, 0.25f, false},
      {"dynamic", StringOrNumberMap{{"type", text("dynamic")}, {"factor", number(4)}}, 1.0f, false},
      {"llama3", StringOrNumberMap{{"rope_type", text("llama3")}, {"factor", number(8)}}, 1.0f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = yarnOrScaledRoPE("ToyRoPE", 16, std::nullopt, true, 500.0f, c.scaling, kTwoPiNearest);
    ASSERT_TRUE(std::dynamic_pointer_cast<ScaledRoPE>(r));
    EXPECT_EQ(r->type_name(), "ToyRoPE");
    EXPECT_FLOAT_EQ(r->scale, c.scale);
    EXPECT_TRUE(r->traditional);
    // Tests for the presence of a table, which just the llama3 row expects, even though its map
    // gives no original length.
    EXPECT_EQ(static_cast<bool>(r->freqs), c.table);
  }
}

TEST(RopeChoiceTest, FactorListsExpandAndMagnitudesComeFromTheFileOnlyWhenAsked) {
  auto decoded = [](const ConfigJSON& j) { return RopeScalingWithFactorArrays::decode(JSONReader(j)); };
  auto freqs = [](const mx::array& a) { return valuesOf(a); };
  // A one-entry list stands for the same factor at each frequency. With 8 features there are 4
  // frequencies, so {2.0} must behave like the four entries of the full list.
  const auto one = decoded({{"short_factor", {2.0}}, {"long_factor", {3.0}}, {"short_mscale", 1.25}});
  const auto full = decoded({{"short_factor", {2.0, 2.0, 2.0, 2.0}}, {"long_factor", {3.0, 3.0, 3.0, 3.0}}});
  // Encoding writes back what was given: the list keeps its single entry, and no long magnitude is
  // added.
  EXPECT_EQ(one.encode(), (ConfigJSON{{"long_factor", {3.0}}, {"short_factor", {2.0}}, {"short_mscale", 1.25}}));
  auto a = suScaledRoPE(8, 100.0f, 8192, 1024, one, false);
  auto b = suScaledRoPE(8, 100.0f, 8192, 1024, full, false);
  EXPECT_EQ(freqs(a->_shortFreqs), freqs(b->_shortFreqs));
  EXPECT_EQ(freqs(a->_longFreqs), freqs(b->_longFreqs));
  EXPECT_FLOAT_EQ(a->_shortScale, b->_shortScale);
  // The last argument was false, so the 1.25 in the map is passed over and the magnitude is
  // computed instead; with true, on the next line, the map's value is used.
  EXPECT_NE(a->_shortScale, 1.25f);
  EXPECT_FLOAT_EQ(suScaledRoPE(8, 100.0f, 8192, 1024, one, true)->_shortScale, 1.25f);
  // No map: unit factors.
  auto unit = suScaledRoPE(8, 100.0f, 8192, 1024, std::nullopt, true);
  // This map carries no magnitudes, so asking for them with true must still work, and unit factors
  // must give the same frequencies as no map.
  auto ones = suScaledRoPE(8, 100.0f, 8192, 1024, decoded({{"short_factor", {1.0}}, {"long_factor", {1.0}}}), true);
  EXPECT_EQ(freqs(unit->_shortFreqs), freqs(ones->_shortFreqs));
  EXPECT_EQ(freqs(unit->_longFreqs), freqs(ones->_longFreqs));
}

}  // namespace
}  // namespace lm::blocks
