// GraniteMoeHybrid: the configuration's derived values, the multipliers, fused expert and
// shared-MLP checkpoints split at load (bf16 and 4-bit), cached and windowed decoding over
// state-space and attention layers, refused configurations.
#include <gtest/gtest.h>

#include <limits>

#include "checkpoint_test_util.h"
#include "lm/models/families/granite_moe_hybrid.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "mx/random.h"

namespace lm {
namespace {

using hybridtest::maxAbsDiff;
using hybridtest::tokens;

// Nine ids reach well past the convolution kernel of 4, so a comparison over the prompt also
// covers positions whose whole kernel window lies on real tokens.
const std::vector<int32_t> kPrompt = {274, 10, 100, 200, 33, 7, 99, 150, 3};

// Keys in extra override the defaults. The sizes give numbers the tests write out by hand:
// attention heads of 32 / 4 = 8 channels, a state-space width of 4 * 8 = 32, and 32 + 2 * 2 * 32 =
// 160 convolution channels (width plus two projections of groups times state). None of the four
// multipliers is 1, so a factor left out of a computation changes its result.
nlohmann::json graniteConfig(const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json c = {{"model_type", "granitemoehybrid"},
                      {"vocab_size", fixtures::tokenizerVocabularySize()},
                      {"hidden_size", 32},
                      {"intermediate_size", 32},
                      {"num_hidden_layers", 3},
                      {"max_position_embeddings", 128},
                      {"num_attention_heads", 4},
                      {"num_key_value_heads", 2},
                      {"attention_bias", false},
                      {"embedding_multiplier", 2.0},
                      {"attention_multiplier", 0.3},
                      {"logits_scaling", 4.0},
                      {"residual_multiplier", 0.5},
                      {"layer_types", {"mamba", "attention", "mamba"}},
                      {"rms_norm_eps", 1e-5},
                      {"rope_theta", 10000.0},
                      {"num_local_experts", 4},
                      {"num_experts_per_tok", 2},
                      {"shared_intermediate_size", 32},
                      {"mamba_n_heads", 4},
                      {"mamba_d_head", 8},
                      {"mamba_d_state", 32},
                      {"mamba_d_conv", 4},
                      {"mamba_n_groups", 2},
                      {"time_step_limit", {0.0, 1000.0}},
                      {"tie_word_embeddings", false}};
  return modeltest::merged(c, extra);
}

// The dumped string is a temporary that lives until the end of this statement, so decode has to
// finish reading the view before it returns.
GraniteMoeHybridConfiguration decoded(const nlohmann::json& c) {
  return GraniteMoeHybridConfiguration::decode(std::string_view(c.dump()));
}

// The seed fixes the weights: tests use different seeds for a source model and its reference, so a
// tensor that was never replaced shows up as a difference in the output.
std::shared_ptr<GraniteMoeHybridModel> randomModel(const nlohmann::json& config, uint64_t seed) {
  auto m = std::make_shared<GraniteMoeHybridModel>(decoded(config));
  modeltest::load(*m, modeltest::randomWeights(*m, seed));
  return m;
}

// The checkpoint's layout: fused expert or shared-MLP projections, [C, 1, K] convolutions.
WeightMap rawCheckpoint(const WeightMap& own, bool moe) {
  // The map is rebuilt under new keys, since two of the model's tensors become one in the
  // checkpoint. This is the inverse of what sanitize does at load.
  WeightMap out;
  for (const auto& [k, v] : own) {
    // [160, 4, 1] in the module becomes [160, 1, 4] in the checkpoint.
    if (k.find("conv1d.weight") != std::string::npos) {
      out.insert_or_assign(k, mx::swapaxes(v, 1, 2));
    } else if (k.find(".switch_mlp.up_proj") != std::string::npos || k.find(".mlp.up_proj") != std::string::npos) {
      // The up projection is written out together with its gate projection below; copying it here
      // as well would leave a tensor the fused layout does not have.
      continue;
    } else if (moe && k.find(".switch_mlp.gate_proj.weight") != std::string::npos) {
      // The prefix ends before the switch_mlp part, for example model.layers.2.block_sparse_moe.
      const std::string p = k.substr(0, k.find(".switch_mlp."));
      // Expert stacks are [experts, output, input], so the outputs are joined on axis 1: two [4,
      // 32, 32] tensors give [4, 64, 32]. The gate half comes first; the other order would swap
      // the two projections at load without any shape error.
      out.insert_or_assign(p + ".input_linear.weight", mx::concatenate({v, own.at(p + ".switch_mlp.up_proj.weight")}, 1));
    } else if (moe && k.find(".switch_mlp.down_proj.weight") != std::string::npos) {
      out.insert_or_assign(k.substr(0, k.find(".switch_mlp.")) + ".output_linear.weight", v);
    } else if (!moe && k.find(".mlp.gate_proj.weight") != std::string::npos) {
      const std::string p = k.substr(0, k.find(".mlp."));
      // A dense projection has no expert axis, so the join is on axis 0: two [32, 32] matrices
      // give [64, 32], gate half first.
      out.insert_or_assign(p + ".shared_mlp.input_linear.weight", mx::concatenate({v, own.at(p + ".mlp.up_proj.weight")}, 0));
    } else if (!moe && k.find(".mlp.down_proj.weight") != std::string::npos) {
      out.insert_or_assign(k.substr(0, k.find(".mlp.")) + ".shared_mlp.output_linear.weight", v);
    } else {
      // Everything else passes through, including the shared_mlp tensors of a model with experts,
      // which are already fused in the module itself.
      out.insert_or_assign(k, v);
    }
  }
  return out;
}

// One letter per layer in layer order: M for a state-space layer, K for an attention layer. Any
// other cache class gives a question mark, so it fails the string comparison instead of passing
// unnoticed.
std::string cacheKinds(const KVCacheList& cache) {
  std::string kinds;
  for (auto& c : cache) kinds += dynamic_cast<MambaCache*>(c.get()) ? 'M' : dynamic_cast<KVCacheSimple*>(c.get()) ? 'K' : '?';
  return kinds;
}

TEST(GraniteMoeHybridConfigurationTest, DerivedValuesAndLayers) {
  // The lower bound is the first element and the upper bound the last, not the smallest and
  // largest: [0, 1000, 5] gives 0 and 5. A single element serves as both, and a null or empty list
  // leaves the range from 0 to infinity.
  struct Limit {
    nlohmann::json value;
    float lo, hi;
  } limits[] = {{nullptr, 0.0f, std::numeric_limits<float>::infinity()},
                {nlohmann::json::array(), 0.0f, std::numeric_limits<float>::infinity()}, {{0.0, 1000.0, 5.0}, 0.0f, 5.0f},
                {{5.0}, 5.0f, 5.0f}};
  for (const auto& l : limits) {
    auto bounds = decoded(graniteConfig({{"time_step_limit", l.value}})).timeStepBounds();
    EXPECT_FLOAT_EQ(bounds.min, l.lo) << l.value.dump();
    EXPECT_FLOAT_EQ(bounds.max, l.hi) << l.value.dump();
  }

  GraniteMoeHybridModel moe(decoded(graniteConfig()));
  // The cache list follows layer_types position by position; a state-space layer given a key-value
  // cache would have nowhere to keep its two states.
  EXPECT_EQ(cacheKinds(moe.newCache(nullptr)), "MKM");
  // State-space layers report 0 key-value heads, which keeps the list as long as the layer list.
  EXPECT_EQ(moe.kvHeads(), (std::vector<int>{0, 2, 0}));
  EXPECT_TRUE(moe.model->layers[1]->selfAttention->rope);
  auto shapes = modeltest::parameterShapes(moe);
  // The input projection produces three parts at once: 32 gate channels, 160 convolution channels
  // and one time step for each of the 4 heads, 196 in all.
  EXPECT_EQ(shapes.at("model.layers.0.mamba.in_proj.weight"), (mx::Shape{32 + 160 + 4, 32}));
  EXPECT_EQ(shapes.at("model.layers.0.mamba.conv1d.weight"), (mx::Shape{160, 4, 1}));
  EXPECT_EQ(shapes.at("model.layers.2.block_sparse_moe.switch_mlp.down_proj.weight"), (mx::Shape{4, 32, 32}));
  // The shared MLP keeps gate and up projection fused as 2 * 32 = 64 outputs, while the experts
  // beside it hold theirs split.
  EXPECT_EQ(shapes.at("model.layers.2.shared_mlp.input_linear.weight"), (mx::Shape{64, 32}));
  EXPECT_EQ(shapes.count("model.layers.0.mamba.conv1d.bias"), 0u);
  EXPECT_EQ(shapes.count("model.layers.0.mamba.in_proj.bias"), 0u);

  // More layer types than num_hidden_layers, no experts, no rotary embedding.
  auto other = decoded(graniteConfig({{"layer_types", {"mamba", "attention", "attention", "mamba"}},
                                      {"num_local_experts", nullptr},
                                      {"position_embedding_type", "nope"},
                                      {"num_attention_heads", 8},
                                      {"num_key_value_heads", 8}}));
  GraniteMoeHybridModel dense(other);
  EXPECT_EQ(dense.model->layers.size(), 4u);
  EXPECT_EQ(dense.kvHeads(), (std::vector<int>{0, 8, 8, 0}));
  EXPECT_FALSE(dense.model->layers[1]->selfAttention->rope);
  auto names = modeltest::parameterNames(dense);
  EXPECT_TRUE(names.count("model.layers.3.mlp.gate_proj.weight"));
  // Without experts the same tensors are held split under mlp, so the fused name may appear in
  // checkpoints but not among the parameters.
  for (const auto& n : names) EXPECT_EQ(n.find("shared_mlp"), std::string::npos) << n;
  // The encoded forms are compared, so a field that is lost or altered in one round trip shows up.
  EXPECT_EQ(GraniteMoeHybridConfiguration::decode(other.encode()).encode(), other.encode());

  // Attention only: key-value caches only.
  GraniteMoeHybridModel attention(decoded(graniteConfig({{"layer_types", {"attention", "attention"}}, {"mamba_n_heads", nullptr}})));
  // mamba_n_heads may be null here because no layer needs it; with state-space layers present, a
  // missing mamba setting is refused, as the last test shows for mamba_d_state.
  EXPECT_EQ(cacheKinds(attention.newCache(nullptr)), "KK");
}

TEST(GraniteMoeHybridModelTest, MultipliersScaleEmbeddingsScoresAndLogits) {
  // Without layers: logits = norm(embedding * 2) . embeddingT / 4.
  auto empty = randomModel(graniteConfig({{"layer_types", nlohmann::json::array()}, {"tie_word_embeddings", true}}), 3);
  auto ids = tokens({10, 20});
  // With tied embeddings the same table looks up the tokens and projects to the logits, so the
  // whole expected result needs just this table and the norm's weight.
  auto table = empty->model->embedTokens->weight;
  auto h = mx::multiply(mx::take(table, mx::array({10, 20}), 0), mx::array(2.0f));
  auto n = modeltest::refRMSNorm(h, empty->model->norm->weight, 1e-5f);
  auto expected = mx::divide(mx::matmul(n, mx::transpose(table)), mx::array(4.0f));
  EXPECT_LT(maxAbsDiff((*empty)(ids, nullptr), mx::expand_dims(expected, 0)), 1e-4f);

  // The attention scores use attention_multiplier itself as the scale.
  auto model = randomModel(graniteConfig(), 4);
  // Layer 1 is the attention layer in the default layer_types.
  const auto& attn = *model->model->layers[1]->selfAttention;
  mx::random::seed(6);
  auto x = mx::random::normal({1, 5, 32});
  // The queries have 4 heads and the keys and values 2, each 8 channels wide. The usual scale of 1
  // / sqrt(8) is about 0.354, far enough from 0.3 for a fallback to it to break the comparison.
  auto q = modeltest::refRope(modeltest::heads(modeltest::refLinear(x, *attn.wq), 4), 8, false, 10000.0f, 1.0f, 0);
  auto k = modeltest::refRope(modeltest::heads(modeltest::refLinear(x, *attn.wk), 2), 8, false, 10000.0f, 1.0f, 0);
  auto v = modeltest::heads(modeltest::refLinear(x, *attn.wv), 2);
  auto o = modeltest::refLinear(modeltest::merge(modeltest::refAttention(q, k, v, 0.3f)), *attn.wo);
  EXPECT_LT(maxAbsDiff(attn(x, AttentionMaskMode::causal(), nullptr), o), 1e-4f);
}

TEST(GraniteMoeHybridModelTest, CheckpointsLoadAndDecodeWithCaches) {
  testing::TempFolder t;
  struct Case {
    const char* name;
    nlohmann::json config;
    bool quantized;
  } cases[] = {
      {"experts bf16", graniteConfig(), false},
      {"experts 4-bit", graniteConfig(), true},
      {"dense bf16", graniteConfig({{"num_local_experts", 0}, {"tie_word_embeddings", true}}), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag selects the fused layout to write and the key to look for afterwards.
    const bool moe = c.config["num_local_experts"].get<int>() > 0;
    auto source = randomModel(c.config, 10 + n);
    auto checkpoint = hybridtest::storedCheckpoint(hybridtest::parametersOf(*source), c.quantized);
    // The quantized checkpoint keeps the module's own names and layout; only the bf16 one is
    // rewritten into the raw form, so the two kinds take different paths through sanitize.
    auto stored = c.quantized ? checkpoint.stored : rawCheckpoint(checkpoint.stored, moe);
    if (!c.quantized) {
      // These checks make sure the stored tensors really are in the raw layout; otherwise the load
      // below would succeed without converting anything.
      EXPECT_EQ(stored.at("model.layers.0.mamba.conv1d.weight").shape(), (mx::Shape{160, 1, 4}));
      EXPECT_TRUE(stored.count(moe ? "model.layers.2.block_sparse_moe.input_linear.weight"
                                   : "model.layers.2.shared_mlp.input_linear.weight"));
    }
    // The dense case is the one with tied embeddings, where a stored head has no parameter to go
    // to and must be dropped at load.
    if (!moe) stored.insert_or_assign("lm_head.weight", mx::zeros({4, 32}));
    auto ref = randomModel(c.config, 1);
    // The reference receives its tensors directly, without the factory or sanitize, so an error in
    // the conversion cannot appear on both sides.
    hybridtest::assign(*ref, checkpoint.reference);
    auto ctx = hybridtest::load(t, modeltest::writeFolder(t, "granite" + std::to_string(n++), c.config, stored, c.quantized));
    // The cast confirms that the factory chose this class from model_type.
    auto* model = dynamic_cast<GraniteMoeHybridModel*>(ctx.model.get());
    ASSERT_NE(model, nullptr);
    hybridtest::expectLoadedMatchesReference(*model, *ref, kPrompt, c.quantized);
    // The convolution state keeps exactly K - 1 positions.
    auto cache = model->newCache(nullptr);
    (*model)(tokens({1, 2}), &cache);
    auto* mamba = dynamic_cast<MambaCache*>(cache[0].get());
    ASSERT_TRUE(mamba && (*mamba)[0] && (*mamba)[1]);
    // Two tokens are fewer than the 3 positions kept, so the rest of the state has to be filled
    // in; the shape must not depend on the prompt's length. The second slot holds batch, heads,
    // head width and state size.
    EXPECT_EQ((*mamba)[0]->shape(), (mx::Shape{1, 3, 160}));
    EXPECT_EQ((*mamba)[1]->shape(), (mx::Shape{1, 4, 8, 32}));
  }
}

TEST(GraniteMoeHybridModelTest, SanitizeKeepsConvertedCheckpoints) {
  auto model = randomModel(graniteConfig({{"tie_word_embeddings", true}}), 2);
  auto own = hybridtest::parametersOf(*model);
  own.insert_or_assign("lm_head.weight", mx::zeros({4, 32}));
  // Only the exact name lm_head.weight is removed for a tied model; the scales stay, which is why
  // the size falls by one and not by two.
  own.insert_or_assign("lm_head.scales", mx::zeros({4, 1}));
  auto once = model->sanitize(own);
  EXPECT_EQ(once.count("lm_head.weight"), 0u);
  EXPECT_EQ(once.count("lm_head.scales"), 1u);
  EXPECT_EQ(once.size(), own.size() - 1);
  // Equal shapes show that convolutions already in module layout are not transposed a second time.
  for (const auto& [k, v] : once) EXPECT_EQ(v.shape(), own.at(k).shape()) << k;
  // A layer without the fused input tensor is skipped, its output tensor kept.
  auto raw = rawCheckpoint(hybridtest::parametersOf(*model), true);
  // Layer 1 loses its fused input while layer 2 stays complete, so the conversion must be decided
  // layer by layer.
  raw.erase("model.layers.1.block_sparse_moe.input_linear.weight");
  auto partial = model->sanitize(raw);
  EXPECT_TRUE(partial.count("model.layers.1.block_sparse_moe.output_linear.weight"));
  EXPECT_TRUE(partial.count("model.layers.2.block_sparse_moe.switch_mlp.up_proj.weight"));
}

TEST(GraniteMoeHybridModelTest, RefusedConfigurations) {
  testing::TempFolder t;
  // Values of the wrong type or absent required ones fail while decoding; the others decode and
  // are then refused by a message naming the key. For example, 5 experts per token exceed the 4
  // available, and 3 groups divide neither the 4 heads nor their 32 channels.
  struct Case {
    nlohmann::json extra;
    const char* message;
  } cases[] = {
      {{{"layer_types", nullptr}}, "Failed to parse"},
      {{{"residual_multiplier", "half"}}, "Failed to parse"},
      {{{"mamba_d_state", nullptr}}, "mamba_d_state"},
      {{{"layer_types", {"mamba", "conv"}}}, "layer_types"},
      {{{"shared_intermediate_size", nullptr}}, "shared_intermediate_size"},
      {{{"num_experts_per_tok", 5}}, "num_experts_per_tok"},
      {{{"num_attention_heads", 0}}, "num_attention_heads"},
      {{{"mamba_n_groups", 3}}, "mamba_n_groups"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    // No tensors are written, since the load should stop at the configuration. A load that
    // succeeds returns an empty string, which contains none of the messages, so the case fails.
    auto error = hybridtest::loadError(t, hybridtest::writeFolder(t, "granite_bad" + std::to_string(n++), graniteConfig(c.extra), {}));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace lm
