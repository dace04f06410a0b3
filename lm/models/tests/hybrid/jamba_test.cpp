// Jamba: the computed layer list and expert layers, the selective scan and its carried
// states, the top-k router, per-expert and [I, 1, K] checkpoints (bf16 and 4-bit, both
// model type names), cached and windowed decoding, refused configurations.
#include <gtest/gtest.h>

#include <tuple>

#include "checkpoint_test_util.h"
#include "lm/models/families/jamba.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "mx/random.h"

namespace lm {
namespace {

using hybridtest::maxAbsDiff;
using hybridtest::tokens;

const std::vector<int32_t> kPrompt = {274, 10, 100, 200, 33, 7, 99, 150, 3};

// The defaults give attention to layers 1 and 3 and experts to the same two layers, so layer 0 is
// a dense state-space layer and layer 1 a routed attention layer; the tests below index them on
// that basis. The state-space width is 2 * 32 = 64.
nlohmann::json jambaConfig(const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json c = {{"model_type", "jamba_3b"},
                      {"hidden_size", 32},
                      {"intermediate_size", 32},
                      {"num_hidden_layers", 4},
                      {"num_attention_heads", 4},
                      {"num_key_value_heads", 2},
                      {"attn_layer_offset", 1},
                      {"attn_layer_period", 2},
                      {"expert_layer_offset", 1},
                      {"expert_layer_period", 2},
                      {"mamba_d_conv", 4},
                      {"mamba_d_state", 8},
                      {"mamba_expand", 2},
                      {"num_experts", 4},
                      {"num_experts_per_tok", 2},
                      {"rms_norm_eps", 1e-6},
                      {"max_position_embeddings", 128},
                      {"vocab_size", fixtures::tokenizerVocabularySize()},
                      {"tie_word_embeddings", false}};
  return modeltest::merged(c, extra);
}

// The dumped string lives until the end of the statement, so decode must not keep the view.
JambaConfiguration decoded(const nlohmann::json& c) { return JambaConfiguration::decode(std::string_view(c.dump())); }

std::shared_ptr<JambaModel> randomModel(const nlohmann::json& config, uint64_t seed) {
  auto m = std::make_shared<JambaModel>(decoded(config));
  // The weights are adjusted before loading, since the plain random values do not suit every
  // parameter.
  auto w = modeltest::randomWeights(*m, seed);
  // A_log near the logarithms of 1..N keeps the scan stable over the prompt.
  for (auto& [k, v] : w)
    if (k.ends_with("A_log")) v = mx::add(mx::log(mx::arange(1.0, 9.0, 1.0, mx::float32)), mx::multiply(v, mx::array(0.5f)));
  modeltest::load(*m, w);
  return m;
}

// HF-style checkpoint: experts one by one and [I, 1, K] convolutions.
WeightMap rawCheckpoint(const WeightMap& own, int experts) {
  // The module stacks its experts on axis 0, and this undoes the stacking so that sanitize has
  // something to convert.
  WeightMap out;
  for (const auto& [k, v] : own) {
    // The searched part is 12 characters long, which is the offset used below to reach the rest of
    // the key. For expert 3, feed_forward.switch_mlp.gate_proj.weight becomes
    // feed_forward.experts.3.gate_proj.weight, and taking one index drops the expert axis: [4, 32,
    // 32] gives [32, 32].
    auto at = k.find(".switch_mlp.");
    if (at != std::string::npos) {
      for (int e = 0; e < experts; ++e)
        out.insert_or_assign(k.substr(0, at) + ".experts." + std::to_string(e) + "." + k.substr(at + 12), mx::take(v, e, 0));
    } else {
      // Module convolutions are [64, 4, 1]; swapping the last two axes gives the stored [64, 1,
      // 4]. Other tensors are copied as they are.
      out.insert_or_assign(k, k.find("conv1d.weight") != std::string::npos ? mx::swapaxes(v, 1, 2) : v);
    }
  }
  return out;
}

TEST(JambaConfigurationTest, LayerListRankAndBlocks) {
  // Attention falls on the layers i with i mod 4 = 2, which are 2 and 6 out of 8.
  auto eight = decoded(jambaConfig({{"num_hidden_layers", 8}, {"attn_layer_period", 4}, {"attn_layer_offset", 2}}));
  EXPECT_EQ(eight.layersBlockType(), (std::vector<std::string>{"mamba", "mamba", "attention", "mamba", "mamba", "mamba",
                                                              "attention", "mamba"}));
  JambaModel m8(eight);
  // These are the positions of the first attention and the first state-space layer.
  EXPECT_EQ(m8.model->attnIdx, 2u);
  EXPECT_EQ(m8.model->ssmIdx, 0u);
  // Just the two attention layers are offered for LoRA, whereas the key-value head count is
  // reported for all eight layers, state-space ones included.
  EXPECT_EQ(m8.loraLayers().size(), 2u);
  EXPECT_EQ(m8.kvHeads(), std::vector<int>(8, 2));

  // The default rank is the hidden size over 16, rounded up: 2560 / 16 = 160 exactly, while 2570 /
  // 16 = 160.6 gives 161. A configured rank is taken as it stands.
  for (auto [hidden, rank] : {std::pair{2560, 160}, {2570, 161}})
    EXPECT_EQ(decoded(jambaConfig({{"hidden_size", hidden}})).mambaDtRank(), rank);
  EXPECT_EQ(decoded(jambaConfig({{"mamba_dt_rank", 3}})).mambaDtRank(), 3);

  // One expert: dense blocks; tied by default: no head.
  JambaModel dense(decoded(jambaConfig({{"num_experts", 1}, {"tie_word_embeddings", nullptr}})));
  auto names = modeltest::parameterNames(dense);
  EXPECT_TRUE(names.count("model.layers.1.feed_forward.gate_proj.weight"));
  for (const auto& n : names) {
    EXPECT_EQ(n.find("router"), std::string::npos) << n;
    EXPECT_EQ(n.find("lm_head"), std::string::npos) << n;
  }
  auto shapes = modeltest::parameterShapes(dense);
  EXPECT_EQ(shapes.at("model.layers.0.mamba.conv1d.weight"), (mx::Shape{64, 4, 1}));
  // The rank here is 32 / 16 = 2, and the projection also yields B and C with 8 states each: 2 + 2
  // * 8 = 18 outputs.
  EXPECT_EQ(shapes.at("model.layers.0.mamba.x_proj.weight"), (mx::Shape{2 + 16, 64}));
  // By default the convolution has a bias and the projections have none.
  EXPECT_EQ(shapes.at("model.layers.0.mamba.conv1d.bias"), (mx::Shape{64}));
  EXPECT_EQ(names.count("model.layers.0.mamba.in_proj.bias"), 0u);

  // Experts in the layers i with i mod expert_layer_period = expert_layer_offset.
  for (auto [period, offset, sparse] : {std::tuple{2, 1, std::vector<bool>{false, true, false, true}},
                                        {1, 0, {true, true, true, true}},
                                        {4, 2, {false, false, true, false}}}) {
    SCOPED_TRACE(period);
    JambaModel m(decoded(jambaConfig({{"expert_layer_period", period}, {"expert_layer_offset", offset}})));
    auto n = modeltest::parameterNames(m);
    for (int l = 0; l < 4; ++l) {
      // A routed layer has a router and no plain gate projection, a dense layer the reverse, so
      // checking both names catches a layer that builds both or neither.
      const std::string p = "model.layers." + std::to_string(l) + ".feed_forward.";
      EXPECT_EQ(m.model->layers[l]->isSparseMoe, sparse[l]) << l;
      EXPECT_EQ(n.count(p + "router.weight"), sparse[l] ? 1u : 0u) << l;
      EXPECT_EQ(n.count(p + "gate_proj.weight"), sparse[l] ? 0u : 1u) << l;
    }
  }

  auto given = jambaConfig({{"layers_block_type", {"attention", "mamba", "mamba"}}});
  JambaModel listed(decoded(given));
  // An explicit list replaces the computed one and also sets the layer count: 3 layers, although
  // num_hidden_layers is 4.
  EXPECT_EQ(listed.model->layers.size(), 3u);
  EXPECT_EQ(JambaConfiguration::decode(decoded(given).encode()).encode(), decoded(given).encode());
}

TEST(JambaModelTest, MambaStatesContinueTheScan) {
  // The mixer over a prompt in two windows with carried states equals one pass; the
  // states hold the last K - 1 convolution inputs and the scan state after the last step.
  auto model = randomModel(jambaConfig(), 3);
  // Layer 0 is a state-space layer, and calling its mixer directly leaves out the norms and the
  // feed-forward block.
  const auto& mixer = *model->model->layers[0]->mamba;
  mx::random::seed(5);
  auto x = mx::random::normal({2, 7, 32});
  auto [whole, conv, state] = mixer(x, std::nullopt, std::nullopt);
  EXPECT_EQ(conv.shape(), (mx::Shape{2, 3, 64}));
  EXPECT_EQ(state.shape(), (mx::Shape{2, 64, 8}));
  // The input projection gives 128 channels; the first half feeds the convolution and the second
  // half is not part of the carried state.
  auto xs = mx::split((*mixer.inProj)(x), 2, -1)[0];
  // Positions 4 to 6 of the 7 are the last 3, which the next window needs on its left for a kernel
  // of 4.
  EXPECT_LT(maxAbsDiff(conv, mx::slice(xs, {0, 4, 0}, {2, 7, 64})), 1e-6f);

  auto [a, c1, s1] = mixer(mx::slice(x, {0, 0, 0}, {2, 3, 32}), std::nullopt, std::nullopt);
  // Both states are passed on: the convolution inputs keep the kernel from seeing padding at the
  // seam, and the scan state carries everything older.
  auto [b, c2, s2] = mixer(mx::slice(x, {0, 3, 0}, {2, 7, 32}), c1, s1);
  EXPECT_LT(maxAbsDiff(mx::concatenate({a, b}, 1), whole), 1e-4f);
  EXPECT_LT(maxAbsDiff(s2, state), 1e-4f);
  // Without the carried states the second window starts afresh.
  auto [fresh, c3, s3] = mixer(mx::slice(x, {0, 3, 0}, {2, 7, 32}), std::nullopt, std::nullopt);
  // Without this difference the equality above would prove little, since a mixer that ignored its
  // states could pass it.
  EXPECT_GT(maxAbsDiff(fresh, b), 1e-3f);

  // One step by hand: h = exp(delta A) h0 + delta x B, y = C.h + D x.
  auto one = mx::random::normal({1, 1, 64});
  // The parameter stores a logarithm, so A is negative whatever its value, and exp(delta A) stays
  // a decay below 1.
  auto A = mx::negative(mx::exp(mixer.aLog));
  // A random starting state, not zeros, makes the decay term count in the comparison.
  auto h0 = mx::random::normal({1, 64, 8});
  auto [y, h] = mixer.selectiveScan(one, A, h0);
  // The numbers are split positions, not sizes: channels 0 to 1 give the time step, 2 to 9 give B
  // and 10 to 17 give C.
  auto parts = mx::split((*mixer.xProj)(one), mx::Shape{2, 10}, -1);
  // The time step is normalised, widened from 2 to 64 channels and then made positive by softplus.
  // Its shape [64, 1] broadcasts over the 8 states of each channel.
  auto delta = mx::reshape(mx::softplus((*mixer.dtProj)((*mixer.dtLayernorm)(parts[0]))), {64, 1});
  // B as a row and C as a column give the outer product in the state update and the sum over the
  // states in the output.
  auto Bv = mx::reshape((*mixer.bLayernorm)(parts[1]), {1, 8});
  auto Cv = mx::reshape((*mixer.cLayernorm)(parts[2]), {8, 1});
  auto xv = mx::reshape(one, {64, 1});
  auto expectedH = mx::add(mx::multiply(mx::exp(mx::multiply(delta, A)), mx::reshape(h0, {64, 8})),
                           mx::multiply(mx::multiply(delta, xv), Bv));
  // The output reads the state after this step's update; using h0 here would delay it by one
  // token.
  auto expectedY = mx::add(mx::matmul(expectedH, Cv), mx::multiply(mx::reshape(mixer.D, {64, 1}), xv));
  EXPECT_LT(maxAbsDiff(h, mx::reshape(expectedH, {1, 64, 8})), 1e-5f);
  EXPECT_LT(maxAbsDiff(y, mx::reshape(expectedY, {1, 1, 64})), 1e-5f);
}

TEST(JambaModelTest, RouterWeighsByTheSoftmaxOverAllExperts) {
  auto model = randomModel(jambaConfig(), 4);
  // Layer 1 is routed in the default configuration; the reference cast throws if it is not.
  auto& block = dynamic_cast<JambaSparseMoeBlock&>(*model->model->layers[1]->feedForward);
  mx::random::seed(2);
  auto x = mx::random::normal({1, 4, 32});
  auto gates = (*block.router)(x);
  // The values are read through a raw pointer below, which requires the lazy array to be computed
  // first.
  mx::eval(gates);
  // Each token's two best experts, weighted by their probabilities over all four experts
  // (not renormalised over the two).
  auto y = block(x);
  std::vector<mx::array> rows;
  for (int t = 0; t < 4; ++t) {
    const float* g = gates.data<float>() + t * 4;
    int first = 0;
    for (int e = 1; e < 4; ++e)
      if (g[e] > g[first]) first = e;
    // The search for the runner-up has to start from an expert other than the best one, or no
    // later expert could beat it.
    int second = first == 0 ? 1 : 0;
    for (int e = 0; e < 4; ++e)
      if (e != first && g[e] > g[second]) second = e;
    float total = 0;
    // Measuring the logits from the largest gives the same softmax with no exponential above 1.
    // For logits 2, 1, 0, 0 the total is 1 + 0.368 + 0.135 + 0.135 = 1.638, so the weights are
    // 0.61 and 0.22.
    for (int e = 0; e < 4; ++e) total += std::exp(g[e] - g[first]);
    const float w1 = 1.0f / total, w2 = std::exp(g[second] - g[first]) / total;
    // Renormalised weights would add up to 1, so this makes sure that the inputs can tell the two
    // rules apart.
    EXPECT_LT(w1 + w2, 0.99f) << t;
    auto row = mx::slice(x, {0, t, 0}, {1, t + 1, 32});
    // Each call sends one token to one chosen expert, with an index array of one entry for that
    // token.
    auto out = mx::add(mx::multiply((*block.switchMLP)(row, mx::full({1, 1, 1}, first, mx::int32)), mx::array(w1)),
                       mx::multiply((*block.switchMLP)(row, mx::full({1, 1, 1}, second, mx::int32)), mx::array(w2)));
    rows.push_back(mx::reshape(out, {1, 1, 32}));
  }
  EXPECT_LT(maxAbsDiff(y, mx::concatenate(rows, 1)), 1e-4f);
  EXPECT_FALSE(std::isnan(modeltest::maxAbs(y)));
}

TEST(JambaModelTest, CheckpointsLoadAndDecodeWithCaches) {
  testing::TempFolder t;
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "4-bit" : "bf16");
    // Published checkpoints name the type "jamba".
    auto config = jambaConfig({{"model_type", quantized ? "jamba_3b" : "jamba"}});
    auto source = randomModel(config, quantized ? 8 : 7);
    auto checkpoint = hybridtest::storedCheckpoint(hybridtest::parametersOf(*source), quantized);
    // Only the bf16 checkpoint is split into single experts; the quantized one keeps the module's
    // stacks.
    auto stored = quantized ? checkpoint.stored : rawCheckpoint(checkpoint.stored, 4);
    if (!quantized) {
      EXPECT_EQ(stored.at("model.layers.0.mamba.conv1d.weight").shape(), (mx::Shape{64, 1, 4}));
      EXPECT_TRUE(stored.count("model.layers.3.feed_forward.experts.3.down_proj.weight"));
    }
    auto ref = randomModel(config, 1);
    // The reference is filled directly from the tensors, so it does not depend on the conversion
    // being tested.
    hybridtest::assign(*ref, checkpoint.reference);
    auto ctx = hybridtest::load(t, modeltest::writeFolder(t, quantized ? "jamba_q4" : "jamba_bf16", config, stored, quantized));
    auto* model = dynamic_cast<JambaModel*>(ctx.model.get());
    ASSERT_NE(model, nullptr);
    auto cache = model->newCache(nullptr);
    // Layer 0 needs the two-state cache and layer 1 the key-value cache.
    EXPECT_NE(dynamic_cast<MambaCache*>(cache[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<KVCacheSimple*>(cache[1].get()), nullptr);
    hybridtest::expectLoadedMatchesReference(*model, *ref, kPrompt, quantized, 3e-3f);
  }
}

TEST(JambaModelTest, SanitizeConvertsOnceAndRefusesMissingExperts) {
  auto model = randomModel(jambaConfig({{"tie_word_embeddings", true}}), 2);
  auto own = hybridtest::parametersOf(*model);
  auto again = model->sanitize(own);
  ASSERT_EQ(again.size(), own.size());
  // Tensors already stacked and transposed must come back with the same shapes, since a converted
  // checkpoint passes through sanitize again when it is loaded.
  for (const auto& [k, v] : own) EXPECT_EQ(again.at(k).shape(), v.shape()) << k;

  // The Mixtral-style names and a stray head of a tied model.
  WeightMap mixtral;
  // Replaces the first occurrence and leaves a name without a match unchanged, so it can be
  // applied to every key.
  auto replace = [](std::string& n, const std::string& from, const std::string& to) {
    auto at = n.find(from);
    if (at != std::string::npos) n.replace(at, from.size(), to);
  };
  for (const auto& [k, v] : rawCheckpoint(own, 4)) {
    std::string n = k;
    // The projections are renamed for experts alone: gate, down and up become w1, w2 and w3. Dense
    // layers keep their feed_forward names.
    if (n.find("feed_forward.experts") != std::string::npos) {
      replace(n, "feed_forward.experts", "block_sparse_moe.experts");
      replace(n, "gate_proj", "w1");
      replace(n, "down_proj", "w2");
      replace(n, "up_proj", "w3");
    }
    replace(n, "feed_forward.router", "block_sparse_moe.gate");
    mixtral.insert_or_assign(n, v);
  }
  mixtral.insert_or_assign("lm_head.weight", mx::zeros({4, 32}));
  // Confirms that the renaming took effect before its reversal is tested.
  ASSERT_TRUE(mixtral.count("model.layers.1.block_sparse_moe.experts.2.w3.weight"));
  ASSERT_TRUE(mixtral.count("model.layers.1.block_sparse_moe.gate.weight"));
  auto converted = model->sanitize(mixtral);
  // Equal sizes mean that no old name is left over and that the stray head is gone.
  ASSERT_EQ(converted.size(), own.size());
  for (const auto& [k, v] : own) {
    ASSERT_TRUE(converted.count(k)) << k;
    // Values are compared, not just shapes: all experts have the same shape, so a stack in the
    // wrong order would otherwise pass. The conversion only moves numbers, hence the very small
    // tolerance.
    EXPECT_LT(maxAbsDiff(converted.at(k), v), 1e-7f) << k;
  }

  testing::TempFolder t;
  auto missing = rawCheckpoint(own, 4);
  // One tensor of one expert is enough to make the stack incomplete, and the error must name the
  // expert and projection that are absent.
  missing.erase("model.layers.3.feed_forward.experts.1.gate_proj.weight");
  auto error = hybridtest::loadError(t, hybridtest::writeFolder(t, "jamba_missing", jambaConfig({{"tie_word_embeddings", true}}), missing));
  EXPECT_NE(error.find("experts.1.gate_proj"), std::string::npos) << error;
}

TEST(JambaModelTest, RefusedConfigurations) {
  testing::TempFolder t;
  // A wrong type or an absent required key fails in decoding, the rest by a message naming the
  // key. A zero attention period would mean a remainder by zero when the layer list is computed,
  // and 5 experts per token exceed the 4 there are.
  struct Case {
    nlohmann::json extra;
    const char* message;
  } cases[] = {
      {{{"expert_layer_period", nullptr}}, "Failed to parse"},
      {{{"mamba_conv_bias", "yes"}}, "Failed to parse"},
      {{{"attn_layer_period", 0}}, "attn_layer_period"},
      {{{"num_attention_heads", 0}}, "num_attention_heads"},
      {{{"num_experts_per_tok", 5}}, "num_experts_per_tok"},
      {{{"mamba_d_state", 0}}, "mamba_d_state"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    auto error = hybridtest::loadError(t, hybridtest::writeFolder(t, "jamba_bad" + std::to_string(n++), jambaConfig(c.extra), {}));
    // An accepted configuration may return an empty error, which does not contain the expected
    // text.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace lm
