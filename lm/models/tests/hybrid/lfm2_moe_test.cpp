// LFM2MoE: dense and routed layers, the sigmoid router (bias chooses only), per-expert checkpoints
// stacked at load (bf16 and 4-bit), cached and windowed decoding, the left-padding mask
// of the convolution and refused configurations.
#include <gtest/gtest.h>

#include <algorithm>

#include "checkpoint_test_util.h"
#include "lm/models/families/lfm2_moe.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "mx/random.h"

namespace lm {
namespace {

using hybridtest::maxAbsDiff;
using hybridtest::tokens;

const std::vector<int32_t> kPrompt = {274, 10, 100, 200, 33, 7, 99, 150, 3};

// Layer 0 is dense and layers 1 to 3 are routed, with attention in layer 1 only. The tests rely on
// these positions when they pick a layer by index.
nlohmann::json moeConfig(const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json c = {{"model_type", "lfm2_moe"},
                      {"vocab_size", fixtures::tokenizerVocabularySize()},
                      {"hidden_size", 32},
                      {"intermediate_size", 32},
                      {"moe_intermediate_size", 32},
                      {"num_hidden_layers", 4},
                      {"num_experts", 4},
                      {"num_experts_per_tok", 2},
                      {"norm_topk_prob", true},
                      {"num_attention_heads", 4},
                      {"num_key_value_heads", 2},
                      {"max_position_embeddings", 128},
                      {"use_expert_bias", true},
                      {"num_dense_layers", 1},
                      {"norm_eps", 1e-5},
                      {"conv_bias", false},
                      {"conv_L_cache", 3},
                      {"layer_types", {"conv", "full_attention", "conv", "conv"}}};
  return modeltest::merged(c, extra);
}

// The view points into a temporary string that ends with this statement, so decoding has to be
// complete by then.
LFM2MoEConfiguration decoded(const nlohmann::json& c) { return LFM2MoEConfiguration::decode(std::string_view(c.dump())); }

std::string cacheKinds(const KVCacheList& cache) {
  std::string kinds;
  // Convolution layers use MambaCache too, so M marks them here; a class that is neither of the
  // two gives a question mark and fails the comparison.
  for (auto& c : cache) kinds += dynamic_cast<MambaCache*>(c.get()) ? 'M' : dynamic_cast<KVCacheSimple*>(c.get()) ? 'K' : '?';
  return kinds;
}

// A raw checkpoint: experts one by one, w1/w2/w3 names, [H, 1, C] convolutions.
WeightMap rawCheckpoint(const WeightMap& own, int experts) {
  WeightMap out;
  // Works on a copy of the key and changes the first match of each pattern. Names such as
  // gate.weight and expert_bias contain none of the three patterns and come back unchanged.
  auto rename = [](std::string k) {
    for (auto [from, to] : {std::pair{"gate_proj", "w1"}, {"down_proj", "w2"}, {"up_proj", "w3"}}) {
      auto at = k.find(from);
      if (at != std::string::npos) k.replace(at, std::string(from).size(), to);
    }
    return k;
  };
  for (const auto& [k, v] : own) {
    // Twelve is the length of the searched part, so rest begins at the projection name:
    // switch_mlp.up_proj.weight yields experts.0.w3.weight to experts.3.w3.weight, each one slice
    // of the stack without its expert axis.
    auto at = k.find(".switch_mlp.");
    if (at != std::string::npos) {
      const std::string p = k.substr(0, at), rest = rename(k.substr(at + 12));
      for (int e = 0; e < experts; ++e) out.insert_or_assign(p + ".experts." + std::to_string(e) + "." + rest, mx::take(v, e, 0));
    } else if (k.find("conv.conv.weight") != std::string::npos) {
      // Turns the module's [32, 3, 1] into the stored [32, 1, 3].
      out.insert_or_assign(k, mx::swapaxes(v, 1, 2));
    } else {
      // The w names are used in dense feed-forward layers as well, so the renaming covers all of
      // feed_forward and leaves attention and convolution keys alone.
      out.insert_or_assign(k.find("feed_forward") != std::string::npos ? rename(k) : k, v);
    }
  }
  return out;
}

// Equal seeds give equal weights; a reference built with another seed differs until its tensors
// are assigned.
std::shared_ptr<LFM2MoEModel> randomModel(const nlohmann::json& config, uint64_t seed) {
  auto m = std::make_shared<LFM2MoEModel>(decoded(config));
  modeltest::load(*m, modeltest::randomWeights(*m, seed));
  return m;
}

TEST(LFM2MoEConfigurationTest, LayerKindsFollowTheConfiguration) {
  LFM2MoEModel six(decoded(moeConfig({{"num_hidden_layers", 6},
                                      {"num_dense_layers", 2},
                                      {"layer_types", {"conv", "conv", "full_attention", "conv", "conv", "full_attention"}}})));
  auto names = modeltest::parameterNames(six);
  // The first num_dense_layers layers, here 0 and 1, have plain projections; from layer 2 on each
  // has the expert stack, its router and the bias. Every name is checked for presence and absence,
  // so a layer with both kinds fails.
  for (int l = 0; l < 6; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".feed_forward.";
    EXPECT_EQ(names.count(p + "gate_proj.weight"), l < 2 ? 1u : 0u) << l;
    EXPECT_EQ(names.count(p + "switch_mlp.down_proj.weight"), l < 2 ? 0u : 1u) << l;
    EXPECT_EQ(names.count(p + "gate.weight"), l < 2 ? 0u : 1u) << l;
    EXPECT_EQ(names.count(p + "expert_bias"), l < 2 ? 0u : 1u) << l;
  }
  EXPECT_EQ(modeltest::parameterShapes(six).at("model.layers.4.feed_forward.switch_mlp.down_proj.weight"),
            (mx::Shape{4, 32, 32}));
  // Convolution layers count 0 key-value heads, which keeps the list aligned with the layers and
  // their caches.
  EXPECT_EQ(six.kvHeads(), (std::vector<int>{0, 0, 2, 0, 0, 2}));
  EXPECT_EQ(cacheKinds(six.newCache(nullptr)), "MMKMMK");

  // Neither key: convolution layers only (LFM2 itself falls back to attention only).
  LFM2MoEModel convOnly(decoded(moeConfig({{"layer_types", nullptr}, {"use_expert_bias", false}})));
  // No index exists when there is no attention layer, so code that reads it must handle the empty
  // case.
  EXPECT_FALSE(convOnly.model->firstAttentionIndex);
  EXPECT_EQ(convOnly.model->firstConvIndex, 0);
  EXPECT_EQ(convOnly.kvHeads(), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(cacheKinds(convOnly.newCache(nullptr)), "MMMM");
  // Turning the bias off removes the parameter itself, so such a checkpoint need not contain it.
  EXPECT_EQ(modeltest::parameterNames(convOnly).count("model.layers.3.feed_forward.expert_bias"), 0u);

  // The defaults still contain layer_types with attention in layer 1, yet the result is 3:
  // explicit indices win over the layer names. The rotary base is read from inside
  // rope_parameters, and an integer is accepted for it.
  auto withIdxs = decoded(moeConfig({{"full_attn_idxs", {3}}, {"rope_parameters", {{"rope_theta", 5000}}}}));
  EXPECT_EQ(withIdxs.fullAttnIdxs(), (std::vector<int64_t>{3}));
  EXPECT_FLOAT_EQ(withIdxs.ropeTheta, 5000.0f);
  auto again = LFM2MoEConfiguration::decode(withIdxs.encode());
  EXPECT_EQ(again.encode(), withIdxs.encode());
}

TEST(LFM2MoEModelTest, TheBiasChoosesAndThePlainSigmoidScoresWeigh) {
  // Expert 3's bias lifts it into every token's top two; its weight is its sigmoid score
  // without the bias (normalised over the two when asked), times routed_scaling_factor.
  mx::random::seed(3);
  // The three cases separate the two options: normalised weights, raw scores, and a scale applied
  // after normalising.
  for (auto [norm, scale] : {std::pair{true, 1.0f}, {false, 1.0f}, {true, 2.5f}}) {
    SCOPED_TRACE(std::string(norm ? "normalised" : "raw") + " x" + std::to_string(scale));
    auto args = decoded(moeConfig({{"norm_topk_prob", norm}, {"routed_scaling_factor", scale}}));
    // The block is built alone, so its output can be recomputed without the rest of the network.
    Lfm2MoeSparseMoeBlock block(args);
    modeltest::load(block, modeltest::randomWeights(block, 11));
    // A sigmoid stays below 1, so no other expert can exceed 1.05, while expert 3 reaches at least
    // 2 and is chosen for every token. The small values for experts 1 and 2 can still tip a close
    // choice for the second place.
    std::vector<float> bias = {0.0f, 0.05f, -0.05f, 2.0f};
    // Set after loading, because loading fills the bias with random values too.
    block.expertBias = mx::array(bias.data(), {4}, mx::float32);
    auto x = mx::random::normal({1, 5, 32});
    auto out = block(x);

    auto probs = mx::sigmoid(mx::matmul(x, mx::transpose(block.gate->weight)));
    // The scores are read through a raw pointer in the loop, so the lazy array must be computed
    // before it.
    mx::eval(probs);
    std::vector<mx::array> rows;
    for (int t = 0; t < 5; ++t) {
      std::vector<float> s(4), choice(4);
      // Two lists are kept on purpose: s holds the plain scores for the weights, and choice adds
      // the bias for the ranking.
      for (int e = 0; e < 4; ++e) choice[e] = (s[e] = probs.data<float>()[t * 4 + e]) + bias[e];
      std::vector<int> chosen = {0, 1, 2, 3};
      // Sorts by the biased score in descending order; the first two entries are the chosen
      // experts.
      std::sort(chosen.begin(), chosen.end(), [&](int a, int b) { return choice[a] > choice[b]; });
      chosen.resize(2);
      // If the bias did not decide the choice, the rest of the comparison would say nothing about
      // how it is used.
      ASSERT_EQ(chosen[0], 3) << t;
      // The sum is taken over the plain scores of the two chosen experts, not over all four.
      const float sum = s[chosen[0]] + s[chosen[1]];
      auto row = mx::reshape(mx::slice(x, {0, t, 0}, {1, t + 1, 32}), {32});
      auto y = mx::zeros({32});
      for (int e : chosen) {
        // With scores 0.3 and 0.6 the normalised weights are 0.33 and 0.67, the raw ones 0.3 and
        // 0.6, and a factor of 2.5 on the normalised ones gives 0.83 and 1.67. A bias that leaked
        // into the score would make expert 3 dominate.
        const float w = (norm ? s[e] / sum : s[e]) * scale;
        // Cuts one expert's [32, 32] matrix out of the stack.
        auto sw = [&](const SwitchLinear& l) { return mx::take(l.weight, e, 0); };
        // The gate passes through SiLU and multiplies the up projection; the down projection then
        // maps the product back to the hidden size.
        auto h = mx::multiply(modeltest::silu(mx::matmul(sw(*block.switchMLP->gateProj), row)),
                              mx::matmul(sw(*block.switchMLP->upProj), row));
        y = mx::add(y, mx::multiply(mx::matmul(sw(*block.switchMLP->downProj), h), mx::array(w)));
      }
      rows.push_back(y);
    }
    EXPECT_LT(maxAbsDiff(out, mx::reshape(mx::stack(rows, 0), {1, 5, 32})), 1e-4f);
  }
}

TEST(LFM2MoEModelTest, CheckpointsLoadAndDecodeWithCaches) {
  testing::TempFolder t;
  auto config = moeConfig();
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "4-bit" : "bf16");
    auto source = randomModel(config, quantized ? 7 : 6);
    auto own = hybridtest::parametersOf(*source);
    auto checkpoint = hybridtest::storedCheckpoint(own, quantized);
    // Stored per expert with the original names; the quantized one keeps its stacks.
    auto stored = quantized ? checkpoint.stored : rawCheckpoint(checkpoint.stored, 4);
    if (!quantized) {
      // Checks one expert key and one dense key, so that both branches of the renaming are known
      // to reach the loader.
      EXPECT_TRUE(stored.count("model.layers.2.feed_forward.experts.3.w1.weight"));
      EXPECT_TRUE(stored.count("model.layers.0.feed_forward.w2.weight"));
    }
    auto ref = randomModel(config, 1);
    // The reference gets the tensors without passing through the loader, which keeps conversion
    // errors on one side of the comparison.
    hybridtest::assign(*ref, checkpoint.reference);
    auto folder = modeltest::writeFolder(t, quantized ? "lfm2moe_q4" : "lfm2moe_bf16", config, stored, quantized);
    auto ctx = hybridtest::load(t, folder);
    auto* model = dynamic_cast<LFM2MoEModel*>(ctx.model.get());
    ASSERT_NE(model, nullptr);
    // Layer 2 is the first routed convolution layer; the cast gives null if a dense block was
    // built in its place.
    auto* sparse = dynamic_cast<Lfm2MoeSparseMoeBlock*>(model->model->layers[2]->feedForward.get());
    ASSERT_NE(sparse, nullptr);
    // The layer class must follow the checkpoint: quantized stacks need the quantized layer, and
    // bf16 ones must not get it.
    EXPECT_EQ(dynamic_cast<QuantizedSwitchLinear*>(sparse->switchMLP->upProj.get()) != nullptr, quantized);
    hybridtest::expectLoadedMatchesReference(*model, *ref, kPrompt, quantized);
  }
}

TEST(LFM2MoEModelTest, SanitizeIsIdempotentAndRefusesBrokenTensors) {
  auto model = randomModel(moeConfig(), 2);
  auto own = hybridtest::parametersOf(*model);
  // The model's own tensors are already stacked, renamed and transposed, so nothing may change in
  // a second pass.
  auto again = model->sanitize(own);
  ASSERT_EQ(again.size(), own.size());
  for (const auto& [k, v] : own) {
    ASSERT_TRUE(again.count(k)) << k;
    EXPECT_EQ(again.at(k).shape(), v.shape()) << k;
  }
  auto raw = model->sanitize(rawCheckpoint(own, 4));
  EXPECT_EQ(raw.at("model.layers.3.feed_forward.switch_mlp.gate_proj.weight").shape(), (mx::Shape{4, 32, 32}));
  // The single tensors must disappear once stacked, under their new names too; together with the
  // equal size this shows that nothing is left behind.
  EXPECT_EQ(raw.count("model.layers.3.feed_forward.experts.0.gate_proj.weight"), 0u);
  EXPECT_EQ(raw.size(), own.size());

  testing::TempFolder t;
  auto missing = rawCheckpoint(own, 4);
  // The stored name is w3, but the error is expected to speak of up_proj, so the renaming comes
  // before the search for missing experts.
  missing.erase("model.layers.2.feed_forward.experts.2.w3.weight");
  auto flat = own;
  // A convolution weight with one axis has no axes to swap, and the load must end with an error
  // naming the tensor.
  flat.insert_or_assign("model.layers.0.conv.conv.weight", mx::zeros({32}));
  struct Case {
    const char* name;
    WeightMap weights;
    const char* message;
  } cases[] = {{"missing expert", missing, "experts.2.up_proj"}, {"flat conv", flat, "conv.conv.weight"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = hybridtest::loadError(t, hybridtest::writeFolder(t, std::string("lfm2moe_") + c.name, moeConfig(), c.weights));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(LFM2MoEModelTest, LeftPaddingIsMaskedOnTheFirstCallOnly) {
  // Convolution layers only: a row padded by two tokens continues as if it began at its
  // first real token.
  auto model = randomModel(moeConfig({{"layer_types", nullptr}}), 9);
  const std::vector<int32_t> real = {10, 100, 200, 33};
  // The unpadded run in one pass is what the padded row has to reproduce.
  auto alone = (*model)(tokens(real), nullptr);

  KVCacheList cache;
  // One cache for each of the 4 layers, each told that its single row starts with 2 padding
  // tokens.
  for (int i = 0; i < 4; ++i) cache.push_back(std::make_shared<MambaCache>(std::vector<int>{2}));
  auto padded = (*model)(tokens({250, 251, 10, 100, 200}), &cache);
  // This call holds one real token. Were the padding applied again, it would fall on that token
  // and change its logits.
  auto next = (*model)(tokens({33}), &cache);
  // Positions 2 to 4 of the padded call belong to the three real tokens; with the last one they
  // line up with the four of the unpadded run.
  auto got = mx::concatenate({mx::slice(padded, {0, 2, 0}, {1, 5, padded.shape(2)}), next}, 1);
  EXPECT_LT(maxAbsDiff(got, alone), 1e-4f);

  // Without the padding the garbage tokens change what follows.
  auto unpadded = model->newCache(nullptr);
  // The same tokens with ordinary caches serve as the counter-check: the difference shows that the
  // two leading tokens do reach the later ones through the convolutions unless they are masked.
  auto plain = (*model)(tokens({250, 251, 10, 100, 200}), &unpadded);
  EXPECT_GT(maxAbsDiff(mx::slice(plain, {0, 2, 0}, {1, 5, plain.shape(2)}), mx::slice(alone, {0, 0, 0}, {1, 3, alone.shape(2)})),
            1e-3f);
}

TEST(LFM2MoEModelTest, RefusedConfigurations) {
  testing::TempFolder t;
  // Decoding rejects wrong types and absent required keys, and the remaining cases name the
  // setting at fault. The experts per token must lie between 1 and 4 here, 3 heads do not divide
  // the hidden size of 32, and a layer index cannot be negative.
  struct Case {
    nlohmann::json extra;
    const char* message;
  } cases[] = {
      {{{"use_expert_bias", nullptr}}, "Failed to parse"},
      {{{"conv_L_cache", "three"}}, "Failed to parse"},
      {{{"num_experts_per_tok", 5}}, "num_experts_per_tok"},
      {{{"num_experts_per_tok", 0}}, "num_experts_per_tok"},
      {{{"num_attention_heads", 0}}, "num_attention_heads"},
      {{{"num_attention_heads", 3}}, "num_attention_heads"},
      {{{"moe_intermediate_size", 0}}, "moe_intermediate_size"},
      {{{"full_attn_idxs", {-1}}}, "full_attn_idxs"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    // The folder holds no tensors because the configuration alone should stop the load; the
    // counter keeps the folder names distinct.
    auto error = hybridtest::loadError(t, hybridtest::writeFolder(t, "lfm2moe_bad" + std::to_string(n++), moeConfig(c.extra), {}));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  // Every layer dense: no expert settings are needed.
  EXPECT_NO_THROW(LFM2MoEModel(decoded(moeConfig({{"num_dense_layers", 4}, {"num_experts", 0}}))));
}

}  // namespace
}  // namespace lm
