// The BailingMoe family: required keys and first-generation configurations, fused
// query/key/value with partial rotation, routing (the bias chooses, the plain scores
// weigh) under the group limit, stacked and per-expert checkpoints through the factory
// and cached decoding; "head_dim" and "norm_head".
#include <cmath>

#include "lm/models/families/bailing_moe.h"
#include "moe_test_util.h"

namespace lm::moe {
namespace {

// Checks BailingMoe networks of three small layers against hand-written attention and routing,
// against their own cached decoding, and against checkpoints stored in several layouts. A base
// configuration with every newer option switched on is overlaid per test, decoded, built and
// filled with seeded weights. The configuration test needs no weights and looks at parameter names
// and shapes, because those show which options created which modules. The checkpoint tests write a
// folder, load it through the factory and compare logits with a model filled directly in memory.
ConfigJSON bailingConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "bailing_moe"},
                  {"hidden_size", 32},
                  {"intermediate_size", 48},
                  {"moe_intermediate_size", 32},
                  {"num_experts", 8},
                  {"num_shared_experts", 1},
                  {"norm_topk_prob", true},
                  {"num_attention_heads", 4},
                  {"num_experts_per_tok", 2},
                  {"num_hidden_layers", 3},
                  {"num_key_value_heads", 2},
                  {"rms_norm_eps", 1e-6},
                  {"rope_theta", 10000.0},
                  {"vocab_size", 40},
                  {"first_k_dense_replace", 1},
                  {"use_bias", false},
                  {"use_qkv_bias", true},
                  {"use_qk_norm", true},
                  {"tie_word_embeddings", false},
                  {"partial_rotary_factor", 0.5},
                  {"moe_router_enable_expert_bias", true},
                  {"routed_scaling_factor", 2.0},
                  {"score_function", "sigmoid"},
                  {"n_group", 2},
                  {"topk_group", 1}};
  return merged(c, extra);
}

// Returns a model ready to run: the configuration is decoded, the modules are built, and only then
// can the random weights be drawn to fit them.
std::shared_ptr<BailingMoeModel> build(const ConfigJSON& extra, uint64_t seed = 1) {
  auto m = std::make_shared<BailingMoeModel>(BailingMoeConfiguration::decode(bailingConfig(extra)));
  load(*m, randomWeights(*m, seed));
  return m;
}

float sigmoidOf(float x) { return 1.0f / (1.0f + std::exp(-x)); }

TEST(BailingMoeTest, ConfigurationAndShapes) {
  // The cases turn on what makes a layer dense and how wide the shared expert is. With num_experts
  // 0 every layer is dense even though first_k_dense_replace is 0. Two shared experts of width 16
  // form one block of 2 * 16 = 32, while without an own width the shared block takes
  // moe_intermediate_size.
  struct Case {
    ConfigJSON change;
    std::set<int> dense;
    int sharedWidth;  // 0: none
  } cases[] = {{{}, {0}, 32},
               {{{"num_experts", 0}, {"first_k_dense_replace", 0}}, {0, 1, 2}, 0},
               {{{"moe_shared_expert_intermediate_size", 16}, {"num_shared_experts", 2}}, {0}, 32},
               {{{"num_shared_experts", 0}, {"use_bias", true}, {"use_qk_norm", false},
                 {"moe_router_enable_expert_bias", false}},
                {0},
                0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    BailingMoeModel m(BailingMoeConfiguration::decode(bailingConfig(c.change)));
    auto shapes = parameterShapes(m);
    for (int l = 0; l < 3; ++l) {
      const std::string p = "model.layers." + std::to_string(l) + ".";
      // One projection yields queries, keys and values side by side: 4 * 8 + 2 * 8 + 2 * 8 = 64
      // outputs.
      EXPECT_EQ(shapes[p + "attention.query_key_value.weight"], (mx::Shape{64, 32}));
      // The fused projection's bias follows use_qkv_bias, which stays on in all cases; use_bias
      // governs the output projection and the experts instead.
      EXPECT_EQ(shapes.count(p + "attention.query_key_value.bias"), 1u);
      EXPECT_EQ(shapes.count(p + "attention.dense.bias"), m.configuration.useBias ? 1u : 0u);
      EXPECT_EQ(shapes.count(p + "attention.query_layernorm.weight"), m.configuration.useQKNorm ? 1u : 0u);
      if (c.dense.count(l)) {
        EXPECT_EQ(shapes[p + "mlp.gate_proj.weight"], (mx::Shape{48, 32}));
        // A dense layer has none of the router and expert names checked below.
        continue;
      }
      EXPECT_EQ(shapes[p + "mlp.gate.gate_proj.weight"], (mx::Shape{8, 32}));
      EXPECT_EQ(shapes.count(p + "mlp.gate.expert_bias"), m.configuration.moeRouterEnableExpertBias ? 1u : 0u);
      EXPECT_EQ(shapes[p + "mlp.switch_mlp.down_proj.weight"], (mx::Shape{8, 32, 32}));
      EXPECT_EQ(shapes.count(p + "mlp.switch_mlp.down_proj.bias"), m.configuration.useBias ? 1u : 0u);
      EXPECT_EQ(shapes.count(p + "mlp.shared_experts.up_proj.weight"), c.sharedWidth ? 1u : 0u);
      // The shape is read only after the count, since operator[] would insert a missing name and
      // make a later count succeed.
      if (c.sharedWidth) {
        EXPECT_EQ(shapes[p + "mlp.shared_experts.up_proj.weight"], (mx::Shape{c.sharedWidth, 32}));
      }
    }
    // Half of a head of 8 features turns: 8 * 0.5 = 4.
    EXPECT_EQ(m.model->layers[0]->attention->ropeDim, 4);
    EXPECT_EQ(m.kvHeads(), (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(m.newCache(nullptr).size(), 3u);
    EXPECT_EQ(BailingMoeConfiguration::decode(m.configuration.encode()).encode(), m.configuration.encode());
  }
  // These keys have no default, so a null value must throw and not be read as false or 0.
  for (const char* key : {"use_qkv_bias", "first_k_dense_replace", "norm_topk_prob"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(BailingMoeConfiguration::decode(bailingConfig({{key, nullptr}})), DecodingError);
  }
  // A first-generation configuration (BailingMoeForCausalLM) has none of the keys below:
  // whole-head rotation, no query/key norms, softmax routing without bias, groups or scaling.
  ConfigJSON v1 = bailingConfig();
  for (const char* key : {"use_qk_norm", "partial_rotary_factor", "moe_router_enable_expert_bias",
                          "routed_scaling_factor", "score_function", "n_group", "topk_group"})
    v1.erase(key);
  const auto c1 = BailingMoeConfiguration::decode(v1);
  EXPECT_FALSE(c1.useQKNorm);
  EXPECT_EQ(c1.partialRotaryFactor, 1.0f);
  EXPECT_FALSE(c1.moeRouterEnableExpertBias);
  EXPECT_EQ(c1.routedScalingFactor, 1.0f);
  EXPECT_EQ(c1.scoreFunction, "softmax");
  EXPECT_EQ(c1.nGroup, 1);
  EXPECT_EQ(c1.topkGroup, 1);
  BailingMoeModel first(c1);
  // With the partial factor at its default of 1 the whole head of 8 rotates.
  EXPECT_EQ(first.model->layers[0]->attention->ropeDim, 8);
  EXPECT_FALSE(first.model->layers[1]->moe->gate->expertBias);
  // Only decoding is checked here; no model is built from this configuration.
  EXPECT_NO_THROW(BailingMoeConfiguration::decode(bailingConfig({{"rope_scaling", {{"type", "linear"}}}})));
  // Values that decode but describe no network are refused. The rotary factor of 1e30 would ask
  // for 8e30 rotated features, far beyond an int, and 3 groups do not divide 8 experts.
  for (const ConfigJSON& change :
       {ConfigJSON{{"num_attention_heads", 0}}, ConfigJSON{{"partial_rotary_factor", 1e30}},
        ConfigJSON{{"vocab_size", 0}}, ConfigJSON{{"num_hidden_layers", -1}}, ConfigJSON{{"n_group", 3}},
        ConfigJSON{{"topk_group", 0}}}) {
    SCOPED_TRACE(change.dump());
    expectRefused<BailingMoeModel, BailingMoeConfiguration>(bailingConfig(change), change.begin().key());
  }
}

// Recomputes the routing of each token from its logits and compares the whole expert block. The
// cases cross softmax and sigmoid scores, normalised and plain weights, and group limits that keep
// one group, some or all of them.
TEST(BailingMoeTest, TheBiasChoosesAndThePlainScoresWeigh) {
  struct Case {
    int k, groups, keep;
    bool norm, softmax;
    int favoured;
  } cases[] = {{2, 2, 1, true, false, -1},
               {3, 1, 1, true, true, -1},
               {1, 4, 2, true, false, 3},
               {2, 4, 1, false, false, -1},
               {2, 1, 1, true, false, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.k) + " " + std::to_string(c.groups) + " " + std::to_string(c.favoured));
    auto m = build({{"num_experts_per_tok", c.k}, {"n_group", c.groups}, {"topk_group", c.keep},
                    {"norm_topk_prob", c.norm}, {"score_function", c.softmax ? "softmax" : "sigmoid"}},
                   40 + c.k);
    auto& moe = *m->model->layers[1]->moe;
    std::vector<float> b(8);
    // The unfavoured pattern is -0.3, 0.2, 0, -0.2, 0.3, 0.1, -0.1 and -0.3. No other expert can
    // exceed 1 + 0.3, so a bias of 5 puts the favoured one first and its group among the kept
    // ones.
    for (int e = 0; e < 8; ++e) b[e] = c.favoured == e ? 5.0f : 0.1f * ((e * 5) % 7 - 3);
    moe.gate->expertBias = mx::array(b.data(), {8}, mx::float32);
    auto x = mx::random::normal({1, 6, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(c.groups));
    // The callback receives one token's logits and returns the chosen experts with their weights;
    // routedReference applies the experts accordingly.
    auto expected = routedReference(*moe.gate->gate, *moe.switchMLP, x, [&](const std::vector<float>& l) {
      std::vector<float> score(8), sel(8);
      // The largest logit is subtracted so that the exponentials cannot overflow; the quotient
      // stays the same.
      const float top = *std::max_element(l.begin(), l.end());
      float total = 0;
      for (int e = 0; e < 8; ++e) total += std::exp(l[e] - top);
      for (int e = 0; e < 8; ++e) score[e] = c.softmax ? std::exp(l[e] - top) / total : sigmoidOf(l[e]);
      for (int e = 0; e < 8; ++e) sel[e] = score[e] + b[e];
      // This comes before the choice and works on biased scores, so the bias also influences which
      // groups survive. With one group, and that one kept, nothing is dropped.
      zeroWeakGroups(sel, c.groups, c.keep);
      auto chosen = topK(sel, c.k);
      if (c.favoured >= 0) {
        // Reading the first entry relies on topK listing the largest value first.
        EXPECT_EQ(chosen[0], c.favoured);
      }
      std::vector<float> w;
      float sum = 0;
      for (int e : chosen) sum += w.emplace_back(score[e]);  // the bias does not count in the weight
      // With norm, scores 0.6 and 0.3 become 2/3 and 1/3, then about 1.33 and 0.67 with the
      // scaling factor of 2. The tiny addend keeps the division defined if all chosen scores are
      // 0. For k = 1 the plain score is kept, because normalising would always give 1.
      for (float& v : w) v = (c.k >= 2 && c.norm ? v / (sum + 1e-20f) : v) * 2.0f;
      return Route{chosen, w};
    });
    // The shared expert's output is added unscaled, after the routed sum.
    EXPECT_CLOSE(moe(x), mx::add(expected, (*moe.sharedExperts)(x)), 1e-5f);
  }
}

TEST(BailingMoeTest, FusedProjectionWithPartialRotation) {
  // One layer is enough, and it is a dense one, since only its attention module is called.
  auto m = build({{"num_hidden_layers", 1}}, 3);
  auto& a = *m->model->layers[0]->attention;
  const int L = 5;
  auto x = mx::random::normal({1, L, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(6));
  auto qkv = mx::add(mx::matmul(x, mx::transpose(a.qkv->weight)), *a.qkv->bias);
  auto rms = [](const mx::array& v, const mx::array& w) {
    return mx::multiply(mx::multiply(v, mx::rsqrt(mx::add(mx::mean(mx::square(v), -1, true), mx::array(1e-6f)))), w);
  };
  // Cuts h heads of 8 features out of the fused output, starting at feature `from`: queries are 0
  // to 31, keys 32 to 47 and values 48 to 63. A wrong order here would still have valid shapes for
  // keys and values, which both have 2 heads.
  auto heads = [&](int from, int h) {
    return mx::reshape(mx::slice(qkv, {0, 0, from}, {1, L, from + h * 8}), {1, L, h, 8});
  };
  // Only the first 4 of the 8 features of a head turn (pairs j, j + 2).
  auto t = [](const mx::array& v) { return mx::transpose(v, {0, 2, 1, 3}); };
  auto q = referenceRotation(t(rms(heads(0, 4), a.qNorm->weight)), 4, 10000.0f);
  auto k = referenceRotation(t(rms(heads(32, 2), a.kNorm->weight)), 4, 10000.0f);
  auto o = referenceAttention(q, k, t(heads(48, 2)), std::pow(8.0f, -0.5f));
  // The output projection has no bias because use_bias is false; the fused one above adds its own.
  EXPECT_CLOSE(a(x, AttentionMaskMode::causal(), nullptr), mx::matmul(o, mx::transpose(a.wo->weight)), 1e-5f);
}

TEST(BailingMoeTest, CachedDecodingEqualsTheFullPass) {
  // The second variant reverses several options at once, so the cached path is also covered with
  // tied embeddings, without query and key norms and without a group limit.
  for (const ConfigJSON& v : {ConfigJSON{}, ConfigJSON{{"use_bias", true}, {"tie_word_embeddings", true},
                                                       {"use_qk_norm", false}, {"n_group", 1}}}) {
    SCOPED_TRACE(v.dump());
    auto m = build(v, 5);
    expectCachedEqualsFull(*m, 40, 36);
  }
}

TEST(BailingMoeTest, StackedCheckpointsLoadThroughTheFactory) {
  testing::TempFolder t;
  auto reference = build({}, 7);
  WeightMap weights;
  for (const auto& [k, v] : mx::nn::flatten(reference->parameters())) weights.emplace(k, mx::astype(v, mx::bfloat16));
  BailingMoeModel plain(BailingMoeConfiguration::decode(bailingConfig()));
  // Names that are already stacked must pass through with none dropped or added.
  EXPECT_EQ(plain.sanitize(weights).size(), weights.size());
  auto ids = tokens(9, 40, 3);
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized);
    WeightMap standsFor = weights;
    // The quantized run fills standsFor with the values that the packed tensors represent, so the
    // expected model is compared on equal terms and the rounding of the weights does not count as
    // an error.
    auto checkpoint = quantized ? quantizedCheckpoint(weights, "affine", &standsFor) : weights;
    ConfigJSON config = bailingConfig();
    if (quantized) config["quantization"] = {{"group_size", 32}, {"bits", 4}};
    auto context = loadFolder(t, writeFolder(t, quantized ? "q4" : "bf16", config, checkpoint));
    // The class must come from "model_type" in the written configuration; nothing else tells the
    // factory what to build.
    ASSERT_TRUE(dynamic_cast<BailingMoeModel*>(context.model.get()));
    auto expected = build({}, 7);
    load(*expected, standsFor);
    EXPECT_CLOSE((*context.model)(ids, nullptr), (*expected)(ids, nullptr), quantized ? 5e-2f : 1e-2f);
  }
  // The published layout: per-expert projections and the router under "mlp.gate.weight".
  // A first-generation configuration also loads it, without expert bias.
  for (bool v1 : {false, true}) {
    SCOPED_TRACE(v1);
    ConfigJSON config = bailingConfig();
    if (v1)
      for (const char* key : {"use_qk_norm", "partial_rotary_factor", "moe_router_enable_expert_bias",
                              "routed_scaling_factor", "score_function", "n_group", "topk_group"})
        config.erase(key);
    auto expected = std::make_shared<BailingMoeModel>(BailingMoeConfiguration::decode(config));
    WeightMap published;
    // Takes just the parameters this configuration has. The first-generation model has no query
    // and key norms and no expert bias, so those tensors of the reference are left out, and at()
    // throws if a needed one is missing.
    for (const auto& [k, v] : mx::nn::flatten(expected->parameters())) published.emplace(k, weights.at(k));
    // The expected model must be loaded before the names below are rewritten, as its own
    // parameters use the stacked form.
    load(*expected, published);
    // Layer 0 is dense: its MLP keeps the dense names; a bias the configuration does not
    // enable is dropped.
    if (v1) published.emplace("model.layers.1.mlp.gate.expert_bias", mx::ones({8}));
    for (int l = 1; l < 3; ++l) {
      const std::string p = "model.layers." + std::to_string(l) + ".mlp.";
      // The router changes its name from "mlp.gate.gate_proj.weight" to "mlp.gate.weight".
      // Extracting it also removes the old name, so the checkpoint never offers both.
      published.emplace(p + "gate.weight", published.extract(p + "gate.gate_proj.weight").mapped());
      for (const char* proj : {"gate_proj", "up_proj", "down_proj"}) {
        // `auto` copies the array out of the extracted node, which is destroyed at the end of this
        // statement.
        auto stacked = published.extract(p + "switch_mlp." + proj + ".weight").mapped();
        for (int e = 0; e < 8; ++e)
          published.emplace(p + "experts." + std::to_string(e) + "." + proj + ".weight", mx::take(stacked, e, 0));
      }
    }
    auto context = loadFolder(t, writeFolder(t, v1 ? "published-v1" : "published", config, published));
    EXPECT_CLOSE((*context.model)(ids, nullptr), (*expected)(ids, nullptr), 1e-2f);
  }
  // A missing expert is refused.
  WeightMap partial = weights;
  auto stacked = partial.extract("model.layers.1.mlp.switch_mlp.up_proj.weight").mapped();
  // Seven of the eight experts are written, so expert 7 is the gap; stacking the rest would give a
  // tensor with the wrong leading axis.
  for (int e = 0; e < 7; ++e)
    partial.emplace("model.layers.1.mlp.experts." + std::to_string(e) + ".up_proj.weight", mx::take(stacked, e, 0));
  EXPECT_NE(loadError(t, writeFolder(t, "per-expert", bailingConfig(), partial)), "");
}

TEST(BailingMoeTest, HeadDimAndNormHead) {
  // "head_dim" sets the head width apart from hidden_size / num_attention_heads.
  auto wide = build({{"head_dim", 16}}, 2);
  // Heads of 16 give 16 * (4 + 2 + 2) = 128 fused outputs, and the output projection takes 4 * 16
  // = 64 features back to 32.
  EXPECT_EQ(parameterShapes(*wide)["model.layers.0.attention.query_key_value.weight"], (mx::Shape{128, 32}));
  EXPECT_EQ(parameterShapes(*wide)["model.layers.0.attention.dense.weight"], (mx::Shape{32, 64}));
  expectCachedEqualsFull(*wide, 40, 8);
  expectRefused<BailingMoeModel, BailingMoeConfiguration>(bailingConfig({{"head_dim", 0}}), "head_dim");

  // "norm_head": the logits see every row of the output head at unit length, whether the
  // head is its own map or the tied embedding table (whose lookups keep the stored rows).
  testing::TempFolder t;
  auto ids = tokens(6, 40, 4);
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied);
    // This model has no "norm_head"; its stored weights go into the folder unchanged, and the
    // configuration written beside them switches the option on.
    auto plain = build({{"tie_word_embeddings", tied}}, 9);
    WeightMap weights;
    for (const auto& [k, v] : mx::nn::flatten(plain->parameters())) weights.emplace(k, v);
    auto config = bailingConfig({{"tie_word_embeddings", tied}, {"norm_head", true}});
    auto context = loadFolder(t, writeFolder(t, tied ? "tied" : "untied", config, weights));
    auto head = weights.at(tied ? "model.word_embeddings.weight" : "lm_head.weight");
    auto unit = mx::divide(head, mx::sqrt(mx::sum(mx::square(head), -1, true)));
    // The hidden states come from the plain model, so with a tied table this also proves that
    // token lookups still use the rows at their stored length.
    auto expected = mx::matmul((*plain->model)(ids, nullptr), mx::transpose(unit));
    EXPECT_CLOSE((*context.model)(ids, nullptr), expected, 1e-4f);
    // Guards the check above: if the rows already had unit length, a loader that ignored
    // "norm_head" would pass as well.
    EXPECT_GT(maxAbsDiff((*plain)(ids, nullptr), expected), 1e-2f);
  }
}

}  // namespace
}  // namespace lm::moe
