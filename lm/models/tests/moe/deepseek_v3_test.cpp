// The DeepseekV3 family: configuration and module tree, the YaRN rotary embedding and
// attention scale, the latent attention against plain operations, group-limited routing,
// weight conversion, and checkpoints (bf16 and 4-bit, per-expert) through the factory.
#include <cmath>

#include "deepseek_test_util.h"
#include "lm/models/families/deepseek_v3.h"

namespace lm::moe {
namespace {

// Checks small DeepseekV3 networks at several levels: which modules a configuration creates, the
// numbers of the rotary table, one attention block, one expert block, the rewriting of checkpoint
// names, and whole models loaded from disk. Each level compares the module with a plain
// recomputation that reads the module's own weights, so a difference points to the arithmetic and
// not to the data. Tests overlay one base configuration of three layers, the first dense and the
// others with 8 experts in 4 groups. The folder tests rely on the lower levels: tensors are split
// per expert, stacked again on loading and compared through cached decoding.
ConfigJSON deepseekConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "deepseek_v3"}, {"vocab_size", 40},          {"hidden_size", 32},
                  {"intermediate_size", 64},      {"moe_intermediate_size", 32}, {"num_hidden_layers", 3},
                  {"num_attention_heads", 4},     {"num_key_value_heads", 4},  {"n_shared_experts", 1},
                  {"n_routed_experts", 8},        {"routed_scaling_factor", 2.5}, {"kv_lora_rank", 32},
                  {"q_lora_rank", 32},            {"qk_rope_head_dim", 8},     {"v_head_dim", 8},
                  {"qk_nope_head_dim", 8},        {"norm_topk_prob", true},    {"n_group", 4},
                  {"topk_group", 2},              {"num_experts_per_tok", 2},  {"moe_layer_freq", 1},
                  {"first_k_dense_replace", 1},   {"max_position_embeddings", 4096}, {"rms_norm_eps", 1e-6},
                  {"rope_theta", 10000.0},        {"attention_bias", false}};
  return merged(c, extra);
}

// The same configuration and seed are used again in the loading test to get a second network of
// identical structure, whose weights are then replaced.
std::shared_ptr<DeepseekV3Model> build(const ConfigJSON& extra, uint64_t seed = 1) {
  auto m = std::make_shared<DeepseekV3Model>(DeepseekV3Configuration::decode(deepseekConfig(extra)));
  load(*m, randomWeights(*m, seed));
  return m;
}

float sigmoidOf(float x) { return 1.0f / (1.0f + std::exp(-x)); }

TEST(DeepseekV3Test, ModuleTreeAndSparseLayers) {
  // A layer is sparse when experts are configured, its index is at least first_k_dense_replace and
  // moe_layer_freq divides the index. With 7 layers, 3 dense ones and a frequency of 2, layer 3
  // fails the division and layers 4 and 6 pass. Without n_routed_experts every layer is dense.
  struct Case {
    ConfigJSON change;
    std::vector<bool> sparse;
  } cases[] = {
      {{}, {false, true, true}},
      {{{"num_hidden_layers", 7}, {"first_k_dense_replace", 3}, {"moe_layer_freq", 2}},
       {false, false, false, false, true, false, true}},
      {{{"n_routed_experts", nullptr}, {"first_k_dense_replace", 0}}, {false, false, false}},
      {{{"attention_bias", true}, {"n_shared_experts", nullptr}}, {false, true, true}},
      {{{"rms_norm_eps", 1e-5}}, {false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    DeepseekV3Model m(DeepseekV3Configuration::decode(deepseekConfig(c.change)));
    auto shapes = parameterShapes(m);
    const bool bias = m.args.attentionBias;
    const std::string a = "model.layers.0.self_attn.";
    // Queries and keys go through a narrow latent. q_b gives 4 heads * (8 plain + 8 rotary)
    // features; kv_a gives the 32 latent features plus 8 rotary key features shared by all heads;
    // kv_b gives 4 * (8 plain key + 8 value).
    EXPECT_EQ(shapes[a + "q_a_proj.weight"], (mx::Shape{32, 32}));
    EXPECT_EQ(shapes[a + "q_b_proj.weight"], (mx::Shape{4 * 16, 32}));
    EXPECT_EQ(shapes[a + "kv_a_proj_with_mqa.weight"], (mx::Shape{32 + 8, 32}));
    EXPECT_EQ(shapes[a + "kv_b_proj.weight"], (mx::Shape{4 * 16, 32}));
    EXPECT_EQ(shapes[a + "o_proj.weight"], (mx::Shape{32, 32}));
    // attention_bias reaches the projections that read or write the model width; the two that
    // expand a latent stay without bias in every case.
    for (const char* p : {"q_a_proj", "kv_a_proj_with_mqa", "o_proj"}) EXPECT_EQ(shapes.count(a + p + ".bias"), bias);
    for (const char* p : {"q_b_proj", "kv_b_proj"}) EXPECT_EQ(shapes.count(a + p + ".bias"), 0u);
    // The latent attention's norms keep 1e-6 whatever rms_norm_eps says.
    EXPECT_EQ(m.model->layers[0]->selfAttn->qALayerNorm->eps, 1e-6f);
    EXPECT_EQ(m.model->layers[0]->selfAttn->kvALayerNorm->eps, 1e-6f);
    EXPECT_EQ(m.model->layers[0]->inputLayerNorm->eps, m.args.rmsNormEps);
    for (size_t i = 0; i < c.sparse.size(); ++i) {
      const std::string p = "model.layers." + std::to_string(i) + ".mlp.";
      // The names differ by little: "gate.weight" is the router of a sparse layer,
      // "gate_proj.weight" a projection of a dense one. Exactly one of them may exist.
      EXPECT_EQ(shapes.count(p + "gate.weight"), c.sparse[i] ? 1u : 0u) << i;
      EXPECT_EQ(shapes.count(p + "gate_proj.weight"), c.sparse[i] ? 0u : 1u) << i;
      if (!c.sparse[i]) {
        EXPECT_EQ(shapes[p + "gate_proj.weight"], (mx::Shape{64, 32}));
        continue;
      }
      EXPECT_EQ(shapes[p + "gate.e_score_correction_bias"], (mx::Shape{8}));
      EXPECT_EQ(shapes[p + "switch_mlp.down_proj.weight"], (mx::Shape{8, 32, 32}));
      EXPECT_EQ(shapes.count(p + "shared_experts.up_proj.weight"), m.args.nSharedExperts ? 1u : 0u);
    }
    EXPECT_EQ(shapes.count("lm_head.weight"), 1u);
    // Every layer reports 4 key heads, dense or sparse, since the attention does not depend on the
    // kind of MLP.
    EXPECT_EQ(m.kvHeads(), std::vector<int>(c.sparse.size(), 4));
    EXPECT_EQ(m.newCache(nullptr).size(), c.sparse.size());
    EXPECT_EQ(m.loraLayers().size(), c.sparse.size());
    EXPECT_EQ(DeepseekV3Configuration::decode(m.args.encode()).encode(), m.args.encode());
  }
}

TEST(DeepseekV3Test, ConfigurationErrors) {
  // These keys are required, so null throws while decoding. n_group and num_experts_per_tok below
  // are optional and accept it.
  for (const char* key : {"q_lora_rank", "kv_lora_rank", "routed_scaling_factor", "moe_layer_freq", "attention_bias"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(DeepseekV3Configuration::decode(deepseekConfig({{key, nullptr}})), DecodingError);
  }
  // The number 1 does not pass for a boolean.
  EXPECT_THROW(DeepseekV3Configuration::decode(deepseekConfig({{"norm_topk_prob", 1}})), DecodingError);
  auto absent = DeepseekV3Configuration::decode(deepseekConfig({{"n_group", nullptr}, {"num_experts_per_tok", nullptr}}));
  // An absent optional value is left out when encoding and is not written as null.
  EXPECT_FALSE(absent.encode().contains("n_group"));
  // Each value has the right type but fits no network: 3 groups do not divide 8 experts, 5 kept
  // groups exceed the 4 there are, 9 experts exceed 8, and a rotary width of 7 cannot be split
  // into pairs.
  for (const ConfigJSON& change :
       {ConfigJSON{{"num_hidden_layers", -1}}, ConfigJSON{{"moe_layer_freq", 0}}, ConfigJSON{{"n_group", 3}},
        ConfigJSON{{"topk_group", 5}}, ConfigJSON{{"num_experts_per_tok", 9}}, ConfigJSON{{"qk_rope_head_dim", 7}},
        ConfigJSON{{"q_lora_rank", 0}}}) {
    SCOPED_TRACE(change.dump());
    try {
      DeepseekV3Model m(DeepseekV3Configuration::decode(deepseekConfig(change)));
      // Reached only if nothing was thrown. An exception of another type is not caught here and
      // fails the test too.
      ADD_FAILURE() << "built";
    } catch (const InvalidConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find(change.begin().key()), std::string::npos) << e.what();
    }
  }
  // moe_layer_freq 0 is harmless when no layer reaches the test.
  EXPECT_NO_THROW(DeepseekV3Model(DeepseekV3Configuration::decode(
      deepseekConfig({{"moe_layer_freq", 0}, {"first_k_dense_replace", 3}}))));
}

TEST(DeepseekV3Test, YarnScalingOfTheRotaryTableAndTheAttentionScale) {
  // The unscaled softmax factor is one over the root of the key width: 8 plain + 8 rotary features
  // give 1 / sqrt(16) = 0.25.
  const float base = std::pow(16.0f, -0.5f);
  // For a factor s above 1, get_mscale(s, m) is 0.1 * m * ln(s) + 1. With s = 40 and m = 1 that is
  // about 1.369, and its square times 0.25 gives a softmax scale of about 0.468. At s of 1 or
  // below it is 1, which is why the case with factor 0.5 keeps the base scale.
  const float ln25 = std::log(2.5f), ln40 = std::log(40.0f);
  struct Case {
    ConfigJSON scaling;
    // The expected multiplier of the rotated features, the expected softmax scale, and the factor
    // the rope reports. One unreadable number, even a beta beside a valid factor, makes the whole
    // scaling fall back to factor 1.
    float mscale, scale, factor;
  } cases[] = {
      {nullptr, 1.0f, base, 1.0f},
      {{{"factor", 2.5}}, 0.1f * ln25 + 1, base, 2.5f},
      // The rotated features get get_mscale(s, mscale) / get_mscale(s, mscale_all_dim), the
      // softmax scale get_mscale(s, mscale_all_dim) squared.
      {{{"factor", 2.5}, {"mscale_all_dim", 0.5}}, (0.1f * ln25 + 1) / (0.05f * ln25 + 1),
       base * (0.05f * ln25 + 1) * (0.05f * ln25 + 1), 2.5f},
      {{{"factor", 2.5}, {"mscale", 0.7}, {"mscale_all_dim", 0.5}}, (0.07f * ln25 + 1) / (0.05f * ln25 + 1),
       base * (0.05f * ln25 + 1) * (0.05f * ln25 + 1), 2.5f},
      // mscale equal to mscale_all_dim (DeepSeek-V3's configuration, integer-valued numbers
      // as it writes them, and the same as floats): no factor on the rotated features.
      {{{"type", "yarn"}, {"factor", 40}, {"beta_fast", 32}, {"beta_slow", 1}, {"mscale", 1}, {"mscale_all_dim", 1},
        {"original_max_position_embeddings", 4096}},
       1.0f, base * (0.1f * ln40 + 1) * (0.1f * ln40 + 1), 40.0f},
      {{{"type", "yarn"}, {"factor", 40.0}, {"beta_fast", 32.0}, {"beta_slow", 1.0}, {"mscale", 1.0},
        {"mscale_all_dim", 1.0}, {"original_max_position_embeddings", 4096}},
       1.0f, base * (0.1f * ln40 + 1) * (0.1f * ln40 + 1), 40.0f},
      {{{"factor", 0.5}, {"mscale_all_dim", 1.0}}, 1.0f, base, 0.5f},
      {{{"factor", "2"}}, 1.0f, base, 1.0f},
      {{{"factor", 2.5}, {"beta_fast", "fast"}}, 1.0f, base, 1.0f},
      {ConfigJSON::object(), 1.0f, base, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scaling.dump());
    DeepseekV3Model m(DeepseekV3Configuration::decode(
        deepseekConfig({{"rope_scaling", c.scaling}, {"num_hidden_layers", 1}})));
    auto& attn = *m.model->layers[0]->selfAttn;
    EXPECT_NEAR(attn.scale, c.scale, 1e-6f);
    EXPECT_NEAR(attn.rope->_mscale, c.mscale, 1e-6f);
    EXPECT_EQ(attn.rope->scalingFactor, c.factor);
    EXPECT_TRUE(attn.rope->traditional);
    // The table has to be evaluated before its values can be read through data().
    auto freqs = *attn.rope->freqs;
    mx::eval(freqs);
    ASSERT_EQ(freqs.size(), 4u);
    // The entries are divisors of the position, one for each of the 4 feature pairs. Unscaled they
    // are 1, 10, 100 and 1000; with a factor of 2.5 the last becomes 2500.
    if (c.factor == 1.0f)
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(freqs.data<float>()[i], std::pow(10000.0f, 2.0f * i / 8), 1e-2f) << i;
    else  // the lowest pair extrapolates, the highest is interpolated by the factor
      EXPECT_NEAR(freqs.data<float>()[3] / std::pow(10000.0f, 6.0f / 8), c.factor, 1e-3f * c.factor);
  }
  // The table is derived from the configuration. If it counted as a parameter, loading would
  // expect it in every checkpoint.
  EXPECT_EQ(parameterShapes(DeepseekV3Model(DeepseekV3Configuration::decode(deepseekConfig({{"rope_scaling",
                                                                                             {{"factor", 2.5}}}}))))
                .count("model.layers.0.self_attn.rope._freqs"),
            0u);
}

// The latent attention written out: per-head keys [nope | shared rotary part], values.
mx::array plainAttention(const DeepseekV3Attention& a, const mx::array& x) {
  // Plain and rotary features sit next to each other in every query and key, P of the first
  // followed by R of the second; C is the width of the key/value latent that precedes the shared
  // rotary key.
  const int L = x.shape(1), H = a.numHeads, P = a.qkNopeHeadDim, R = a.qkRopeHeadDim, C = a.kvLoraRank;
  auto lin = [](const mx::nn::Linear& l, const mx::array& v) { return mx::matmul(v, mx::transpose(l.weight)); };
  auto rms = [](const mx::array& v, const mx::array& w) {
    return mx::multiply(mx::multiply(v, mx::rsqrt(mx::add(mx::mean(mx::square(v), -1, true), mx::array(1e-5f)))), w);
  };
  // The module's own table and multiplier are used, so this function checks how they are applied;
  // their values are checked in the scaling test.
  auto freqs = *a.rope->freqs;
  mx::eval(freqs);
  // With divisors 1, 10, 100 and 1000 the token at position 2 turns its pairs by 2, 0.2, 0.02 and
  // 0.002 radians. The multiplier is applied to the features before they turn.
  auto rotate = [&](const mx::array& v) {  // [.., L, R], adjacent pairs
    std::vector<float> ang;
    for (int p = 0; p < L; ++p)
      for (int j = 0; j < R / 2; ++j) ang.push_back(p / freqs.data<float>()[j]);
    // The trailing axis of 1 lets the angles broadcast over batch and heads against the halves of
    // each pair.
    auto t = mx::array(ang.data(), {L, R / 2, 1}, mx::float32);
    auto pairs = mx::unflatten(mx::multiply(v, mx::array(a.rope->_mscale)), -1, {R / 2, 2});
    // The head count is read from the tensor because rotate() serves both the single shared key
    // head and all H query heads.
    auto x1 = mx::slice(pairs, {0, 0, 0, 0, 0}, {1, pairs.shape(1), L, R / 2, 1});
    auto x2 = mx::slice(pairs, {0, 0, 0, 0, 1}, {1, pairs.shape(1), L, R / 2, 2});
    auto c = mx::cos(t), s = mx::sin(t);
    return mx::flatten(mx::concatenate({mx::subtract(mx::multiply(x1, c), mx::multiply(x2, s)),
                                        mx::add(mx::multiply(x1, s), mx::multiply(x2, c))}, -1), -2, -1);
  };
  // The width of a head is inferred, because queries have P + R features and the key/value output
  // has P plus the value width.
  auto heads = [&](const mx::array& v) { return mx::transpose(mx::reshape(v, {1, L, H, -1}), {0, 2, 1, 3}); };
  auto q = heads(lin(*a.qBProj, rms(lin(*a.qAProj, x), a.qALayerNorm->weight)));
  auto c = lin(*a.kvAProjWithMqa, x);
  auto latent = mx::slice(c, {0, 0, 0}, {1, L, C});
  // The rotary key is computed for one head only; it is repeated for all H heads below, after the
  // rotation.
  auto kRot = rotate(mx::reshape(mx::slice(c, {0, 0, C}, {1, L, C + R}), {1, 1, L, R}));
  auto kv = heads(lin(*a.kvBProj, rms(latent, a.kvALayerNorm->weight)));
  auto keys = mx::concatenate({mx::slice(kv, {0, 0, 0, 0}, {1, H, L, P}), mx::repeat(kRot, H, 1)}, -1);
  // Each head's values follow directly behind its P plain key features.
  auto values = mx::slice(kv, {0, 0, 0, P}, {1, H, L, P + a.vHeadDim});
  auto queries = mx::concatenate({mx::slice(q, {0, 0, 0, 0}, {1, H, L, P}),
                                  rotate(mx::slice(q, {0, 0, 0, P}, {1, H, L, P + R}))}, -1);
  auto scores = mx::multiply(mx::matmul(queries, mx::transpose(keys, {0, 1, 3, 2})), mx::array(a.scale));
  auto rows = mx::reshape(mx::arange(L, mx::int32), {L, 1}), cols = mx::reshape(mx::arange(L, mx::int32), {1, L});
  // Position p may look at columns up to p. The large negative score turns into a weight of 0 in
  // the softmax.
  scores = mx::where(mx::less_equal(cols, rows), scores, mx::array(-1e30f));
  auto o = mx::reshape(mx::transpose(mx::matmul(mx::softmax(scores, -1), values), {0, 2, 1, 3}), {1, L, -1});
  return lin(*a.oProj, o);
}

TEST(DeepseekV3Test, LatentAttentionEqualsPlainOperationsAndCachesPerHeadKeys) {
  for (const ConfigJSON& scaling : {ConfigJSON(nullptr), ConfigJSON{{"factor", 4.0}, {"mscale_all_dim", 1.0},
                                                                    {"original_max_position_embeddings", 64}}}) {
    SCOPED_TRACE(scaling.dump());
    // The value width of 12 differs from the key width of 16, so confusing the two would break a
    // shape instead of passing unnoticed.
    auto m = build({{"num_hidden_layers", 1}, {"rope_scaling", scaling}, {"v_head_dim", 12}}, 4);
    auto& attn = *m->model->layers[0]->selfAttn;
    auto x = mx::random::normal({1, 6, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(9));
    EXPECT_CLOSE(attn(x, AttentionMaskMode::causal(), nullptr), plainAttention(attn, x), 1e-4f);

    // A prefill of 5 and one step: keys [1, H, 6, P + R] and values [1, H, 6, Dv] stored.
    auto cache = m->newCache(nullptr);
    (*m)(tokens(5, 40, 1), &cache);
    (*m)(tokens(1, 40, 2), &cache);
    // The cache holds full per-head keys, with the shared rotary part repeated into each of the 4
    // heads, and not the latent. 5 + 1 tokens give the length of 6.
    auto state = cache[0]->state();
    ASSERT_EQ(state.size(), 2u);
    EXPECT_EQ(state[0].shape(), (mx::Shape{1, 4, 6, 16}));
    EXPECT_EQ(state[1].shape(), (mx::Shape{1, 4, 6, 12}));
  }
}

TEST(DeepseekV3Test, GroupLimitedRoutingEqualsAPlainComputation) {
  struct Case {
    ConfigJSON change;
    std::vector<float> bias;
  } cases[] = {
      {{}, {0.3f, -0.2f, 0.1f, 0.0f, -0.4f, 0.2f, 0.05f, -0.1f}},
      {{{"norm_topk_prob", false}}, {0.3f, -0.2f, 0.1f, 0.0f, -0.4f, 0.2f, 0.05f, -0.1f}},
      {{{"num_experts_per_tok", 1}}, std::vector<float>(8, 0.1f)},
      {{{"n_group", nullptr}, {"topk_group", nullptr}, {"num_experts_per_tok", 3}}, std::vector<float>(8, -0.1f)},
      // Every corrected score negative: the zeroed experts of the two dropped groups win
      // (all four, so that no tie decides) and are weighted by their sigmoid scores.
      {{{"num_experts_per_tok", 4}}, std::vector<float>(8, -2.0f)},
      {{{"n_shared_experts", nullptr}, {"num_experts_per_tok", 8}, {"n_group", 1}}, std::vector<float>(8, 0.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump() + " bias " + std::to_string(c.bias[0]));
    // Two layers suffice: layer 0 is dense and layer 1 is the first with experts. The cast to a
    // reference throws if that layer were dense.
    auto m = build(merged({{"num_hidden_layers", 2}}, c.change), 11);
    auto& block = dynamic_cast<DeepseekV3MoE&>(*m->model->layers[1]->mlp);
    block.gate->eScoreCorrectionBias = mx::array(c.bias.data(), {8}, mx::float32);
    const auto& args = m->args;
    // Absent optional keys count as 1, the reading the block itself must share: one expert per
    // token and no group limit.
    const int k = static_cast<int>(args.numExpertsPerTok.value_or(1));
    const int groups = static_cast<int>(args.nGroup.value_or(1)), keep = static_cast<int>(args.topkGroup.value_or(1));
    auto x = mx::random::normal({1, 5, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(k));
    // The router keeps a bare weight matrix, so it is wrapped in a Linear to fit the shared
    // helper.
    auto expected = routedReference(mx::nn::Linear(block.gate->weight), *block.switchMLP, x,
                                    [&](const std::vector<float>& l) {
      std::vector<float> corrected;
      for (size_t e = 0; e < l.size(); ++e) corrected.push_back(sigmoidOf(l[e]) + c.bias[e]);
      if (groups > 1) {
        // With 4 groups each holds 2 experts, and expert e belongs to group e / 2, so experts 4
        // and 5 form group 2.
        const int size = 8 / groups;
        std::vector<float> groupScore;
        for (int g = 0; g < groups; ++g) {
          std::vector<float> members(corrected.begin() + g * size, corrected.begin() + (g + 1) * size);
          // A group is rated by the sum of its two best corrected scores, not by its best one
          // alone. Dropped groups are set to 0 and not removed, so they can still be chosen when
          // the kept scores are negative.
          auto best = topK(members, 2);
          groupScore.push_back(members[best[0]] + members[best[1]]);
        }
        auto kept = topK(groupScore, keep);
        for (int e = 0; e < 8; ++e)
          if (std::find(kept.begin(), kept.end(), e / size) == kept.end()) corrected[e] = 0.0f;
      }
      // The bias only chooses: the weights are the plain sigmoid scores, renormalised with
      // norm_topk_prob, and always times routed_scaling_factor.
      auto chosen = topK(corrected, k);
      std::vector<float> w;
      float sum = 0;
      for (int e : chosen) sum += w.emplace_back(sigmoidOf(l[e]));
      // Normalised scores of 0.6 and 0.3 become 2/3 and 1/3, then about 1.67 and 0.83 with the
      // scaling factor of 2.5. With one expert per token, or norm_topk_prob off, the sigmoid score
      // is scaled as it is.
      for (float& v : w) v = (k > 1 && args.normTopkProb ? v / (sum + 1e-20f) : v) * 2.5f;
      return Route{chosen, w};
    });
    // The shared experts are optional; the last case runs without them.
    if (block.sharedExperts) expected = mx::add(expected, (*block.sharedExperts)(x));
    EXPECT_CLOSE(block(x), expected, 1e-5f);
    auto [inds, weights] = (*block.gate)(x);
    // The normalised weights of a token add up to 2.5, so 5 tokens give 12.5.
    if (k == 8 && args.normTopkProb) EXPECT_NEAR(mx::sum(weights).item<float>(), 5 * 2.5f, 1e-4f);
  }
  // The routed experts' activation is clipped, the plain silu of the shared experts not.
  std::vector<float> z = {300.0f, 1.0f, -300.0f};
  auto a = DeepseekV3MoE::clippedSiLU(mx::array(z.data(), {3}, mx::float32));
  mx::eval(a);
  EXPECT_EQ(a.data<float>()[0], 100.0f);
  EXPECT_NEAR(a.data<float>()[1], sigmoidOf(1.0f), 1e-6f);
  EXPECT_NEAR(a.data<float>()[2], 0.0f, 1e-6f);
}

TEST(DeepseekV3Test, SanitizeDequantizesStacksAndDrops) {
  DeepseekV3Model m(DeepseekV3Configuration::decode(deepseekConfig()));
  // One scale covers a block of 128 x 128 values. A 300 x 200 matrix needs 3 x 2 of them, and the
  // last row and column of blocks are only partly filled.
  std::vector<float> scale = {1, 2, 3, 4, 5, 6};
  auto w = mx::astype(mx::random::uniform(-1.0f, 1.0f, {300, 200}, mx::float32, mx::random::key(1)), mx::bfloat16);
  WeightMap in = {{"model.layers.0.self_attn.q_a_proj.weight", w},
                  {"model.layers.0.self_attn.q_a_proj.weight_scale_inv", mx::array(scale.data(), {3, 2}, mx::float32)},
                  {"model.layers.0.self_attn.rotary_emb.inv_freq", mx::ones({4})},
                  {"model.layers.3.embed_tokens.weight", mx::ones({2})},  // the prediction block after layer 2
                  {"model.layers.61.mlp.gate.weight", mx::ones({2})},
                  {"model.norm.weight", mx::ones({2})}};
  auto key = [](int l, int e, const std::string& proj, const std::string& kind) {
    return "model.layers." + std::to_string(l) + ".mlp.experts." + std::to_string(e) + "." + proj + "." + kind;
  };
  // Each tensor is filled with 10 * e + l, so a value tells where it came from: 52 is expert 5 of
  // layer 2. That shows a wrong order or mixed layers after stacking.
  for (int l : {1, 2})
    for (int e = 0; e < 8; ++e)
      for (const char* proj : {"gate_proj", "up_proj", "down_proj"})
        for (const char* kind : {"weight", "scales", "biases"})
          in.emplace(key(l, e, proj, kind), mx::full({2, 3}, static_cast<float>(10 * e + l)));
  // One expert weight is block-scaled itself.
  in.emplace(key(2, 5, "up_proj", "weight_scale_inv"), mx::full({1, 1}, 3.0f));

  auto out = m.sanitize(in);
  // Two single tensors remain, the dequantized q_a_proj and the final norm, plus one stack for
  // each of 2 layers, 3 projections and 3 kinds, 20 in all. The scales, the rotary table and the
  // extra blocks are gone.
  EXPECT_EQ(out.size(), 2u + 2 * 3 * 3);
  const auto& d = out.at("model.layers.0.self_attn.q_a_proj.weight");
  ASSERT_EQ(d.shape(), (mx::Shape{300, 200}));
  EXPECT_EQ(d.dtype(), mx::float32);
  // The check below computes flat offsets as r * 200 + c, which needs the rows to lie in memory
  // without gaps.
  auto wf = mx::astype(w, mx::float32), dc = mx::contiguous(d);
  mx::eval(wf, dc);
  // The points lie on both sides of the block borders: (127, 127) uses scale 0, (128, 127) uses
  // scale 1 * 2 + 0 = 2, and (299, 199) falls into the partly filled last block with scale 5.
  for (auto [r, c] : {std::pair{0, 0}, {127, 127}, {128, 127}, {130, 150}, {299, 199}, {256, 128}})
    EXPECT_FLOAT_EQ(dc.data<float>()[r * 200 + c], wf.data<float>()[r * 200 + c] * scale[(r / 128) * 2 + c / 128]);
  for (int l : {1, 2})
    for (const char* proj : {"gate_proj", "up_proj", "down_proj"})
      for (const char* kind : {"weight", "scales", "biases"}) {
        const auto& t = out.at("model.layers." + std::to_string(l) + ".mlp.switch_mlp." + proj + "." + kind);
        ASSERT_EQ(t.shape(), (mx::Shape{8, 2, 3}));
        for (int e = 0; e < 8; ++e) {
          // Just one expert's weight carried its own block scale, so it alone is multiplied: 3 *
          // 52 = 156. Its scales and biases and the other experts in the stack must stay as they
          // were.
          const float factor = l == 2 && e == 5 && std::string(proj) == "up_proj" && std::string(kind) == "weight" ? 3 : 1;
          // An expert has 2 * 3 = 6 values, so its first one lies at e * 6 in the flattened stack.
          EXPECT_EQ(mx::take(mx::reshape(t, {-1}), e * 6).item<float>(), factor * (10 * e + l)) << proj << kind << e;
        }
      }
  EXPECT_TRUE(out.count("model.norm.weight"));

  // An already converted checkpoint only loses the extra blocks; a missing expert fails.
  WeightMap stacked = {{"model.layers.1.mlp.switch_mlp.gate_proj.weight", mx::zeros({8, 2, 3})},
                       {"model.layers.61.self_attn.o_proj.weight", mx::zeros({2})}};
  EXPECT_EQ(m.sanitize(stacked).size(), 1u);
  // Removing a single quantization tensor is enough: stacks are made per kind, and a gap in the
  // scales must be reported with the same per-expert name as a gap in the weights.
  in.erase(key(1, 6, "down_proj", "scales"));
  try {
    m.sanitize(in);
    ADD_FAILURE() << "stacked with a gap";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("experts.6.down_proj.scales"), std::string::npos) << e.what();
  }

  // Deeper than DeepSeek-V3: layer 61 is a regular layer, the block after the last is not.
  DeepseekV3Model deep(DeepseekV3Configuration::decode(deepseekConfig({{"num_hidden_layers", 63}, {"n_routed_experts", nullptr}})));
  auto kept = deep.sanitize({{"model.layers.61.input_layernorm.weight", mx::ones({2})},
                             {"model.layers.62.input_layernorm.weight", mx::ones({2})},
                             {"model.layers.63.input_layernorm.weight", mx::ones({2})}});
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_FALSE(kept.count("model.layers.63.input_layernorm.weight"));
}

TEST(DeepseekV3Test, CachedDecodingEqualsTheFullPass) {
  // The second variant adds biases and a scaled rotary table, whose positions must continue
  // correctly when decoding resumes from a cache.
  for (const ConfigJSON& v : {ConfigJSON{}, ConfigJSON{{"attention_bias", true}, {"rope_scaling", {{"factor", 4.0},
                                                                                                  {"mscale_all_dim", 1.0}}}}}) {
    SCOPED_TRACE(v.dump());
    auto m = build(v, 3);
    expectCachedEqualsFull(*m, 40, 36);  // 36 tokens route 72 pairs at once (the sorted path)
  }
}

TEST(DeepseekV3Test, PerExpertCheckpointsLoadThroughTheFactory) {
  testing::TempFolder t;
  auto reference = build({}, 7);
  // Norms and the router stay unpacked. The search for "norm" also matches names such as
  // "input_layernorm"; biases are already left alone by the helper, which packs only names ending
  // in ".weight".
  auto isQuantized = [](const std::string& k) {
    return k.find("norm") == std::string::npos && k.find("mlp.gate.weight") == std::string::npos;
  };
  // 0 stands for the unpacked bf16 checkpoint.
  for (const int bits : {0, 4}) {
    SCOPED_TRACE(bits);
    WeightMap expected;
    // The packed form also fills `expected` with the dequantized values, under the stacked names
    // the comparison model uses.
    WeightMap stored = bits ? quantizedCheckpoint(flatParameters(*reference), 32, bits, isQuantized, expected)
                            : converted(flatParameters(*reference), mx::bfloat16);
    if (!bits) expected = stored;
    // Splitting comes after packing, so scales and biases are written per expert as well and have
    // to be stacked again on loading.
    auto checkpoint = perExpert(stored);
    // Layer 3 lies beyond the three configured layers, and the rotary table is no parameter;
    // loading succeeds only if both are dropped.
    checkpoint.emplace("model.layers.3.shared_head.norm.weight", mx::ones({32}));
    checkpoint.emplace("model.layers.0.self_attn.rotary_emb.inv_freq", mx::ones({4}));
    auto config = bits ? deepseekConfig({{"quantization", {{"group_size", 32}, {"bits", bits}}}}) : deepseekConfig();
    auto plain = build({}, 7);
    load(*plain, expected);
    auto [context, diff] = loadAndCompare<DeepseekV3Model>(t, "deepseek-" + std::to_string(bits), config, checkpoint,
                                                           *plain, 40);
    EXPECT_LT(diff, 2e-2f);
    auto& moe = dynamic_cast<DeepseekV3MoE&>(*dynamic_cast<DeepseekV3Model&>(*context.model).model->layers[2]->mlp);
    // The 4-bit experts must stay packed after loading. Matching logits alone would not show
    // whether they had been expanded.
    EXPECT_EQ(dynamic_cast<QuantizedSwitchLinear*>(moe.switchMLP->downProj.get()) != nullptr, bits == 4);
  }
  // A configuration no network fits fails the load with its reason.
  auto bad = writeFolder(t, "deepseek-bad", deepseekConfig({{"moe_layer_freq", 0}}), flatParameters(*reference));
  // The reason found while building the network must survive into the load error, so the message
  // itself is checked and not just the failure.
  EXPECT_NE(loadError(t, bad).find("moe_layer_freq must not be 0"), std::string::npos) << loadError(t, bad);
}

}  // namespace
}  // namespace lm::moe
