// The GLM4MoE family: module tree and configuration errors, the router (sigmoid or
// softmax, selection-only bias, group limit, renormalisation and scaling), per-head
// query/key norms and partial rotation, weight rewriting, cached decoding, and bf16 and
// 4-bit per-expert checkpoints through the factory.
#include <cmath>

#include "deepseek_test_util.h"
#include "lm/models/families/glm4_moe.h"

namespace lm::moe {
namespace {

// These tests hold the model against arithmetic written out independently on a very small
// configuration. glmConfig lays a test's changes over one base, and build decodes the result and
// fills the model with random weights drawn from a seed. The routing and attention tests then read
// weights out of the built modules and recompute the block's output from them, so the reference
// and the model share parameters but no routing or rotation code. The remaining tests check
// parameter names and shapes, refused configurations, and the path of a checkpoint from per-expert
// names to stacked tensors.
ConfigJSON glmConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "glm4_moe"},     {"vocab_size", 40},          {"hidden_size", 32},
                  {"intermediate_size", 64},       {"max_position_embeddings", 4096}, {"moe_intermediate_size", 32},
                  {"norm_topk_prob", true},        {"num_attention_heads", 4},  {"n_group", 4},
                  {"head_dim", 16},                {"topk_group", 2},           {"n_shared_experts", 1},
                  {"n_routed_experts", 8},         {"routed_scaling_factor", 1.5}, {"num_experts_per_tok", 2},
                  {"first_k_dense_replace", 1},    {"num_hidden_layers", 3},    {"num_key_value_heads", 2},
                  {"rms_norm_eps", 1e-5},          {"rope_theta", 10000.0},     {"use_qk_norm", true},
                  {"tie_word_embeddings", false},  {"attention_bias", true},    {"partial_rotary_factor", 0.5}};
  return merged(c, extra);
}

std::shared_ptr<GLM4MoEModel> build(const ConfigJSON& extra, uint64_t seed = 1) {
  auto m = std::make_shared<GLM4MoEModel>(GLM4MoEConfiguration::decode(glmConfig(extra)));
  load(*m, randomWeights(*m, seed));
  return m;
}

// Scalar version for the reference computation, so that the gate's own sigmoid is checked by
// separate code.
float sigmoidOf(float x) { return 1.0f / (1.0f + std::exp(-x)); }

TEST(GLM4MoETest, ModuleTreeAndConfiguration) {
  struct Case {
    ConfigJSON change;
    // d is the width of one head and rotated the part of it that the rotary embedding turns. In
    // the second row head_dim 0 falls back to hidden_size / num_attention_heads = 32 / 4 = 8, and
    // the factor 0.5 leaves 4 rotated.
    int d, rotated;
    bool qkNorm, head, shared, sparse;
  } cases[] = {
      {{}, 16, 8, true, true, true, true},
      {{{"head_dim", 0}, {"use_qk_norm", false}}, 8, 4, false, true, true, true},
      {{{"tie_word_embeddings", true}, {"n_shared_experts", 0}}, 16, 8, true, false, false, true},
      {{{"n_routed_experts", nullptr}, {"topk_method", "greedy"}}, 16, 8, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    GLM4MoEModel m(GLM4MoEConfiguration::decode(glmConfig(c.change)));
    auto shapes = parameterShapes(m);
    const std::string a = "model.layers.1.self_attn.";
    // Weights are stored as [output, input]. Queries have 4 heads and keys and values 2, so with d
    // = 16 the outputs are 64 and 32 wide.
    EXPECT_EQ(shapes[a + "q_proj.weight"], (mx::Shape{4 * c.d, 32}));
    EXPECT_EQ(shapes[a + "k_proj.bias"], (mx::Shape{2 * c.d}));
    EXPECT_EQ(shapes[a + "v_proj.weight"], (mx::Shape{2 * c.d, 32}));
    // attention_bias is true in the base configuration, yet it covers just the q, k and v
    // projections.
    EXPECT_EQ(shapes.count(a + "o_proj.bias"), 0u);
    EXPECT_EQ(shapes.count(a + "q_norm.weight"), c.qkNorm ? 1u : 0u);
    // The norm has one weight per dimension of a head, shared by the heads, and not one per output
    // of the projection.
    if (c.qkNorm) EXPECT_EQ(shapes[a + "k_norm.weight"], (mx::Shape{c.d}));
    EXPECT_EQ(m.model->layers[1]->attention->rope->dims, c.rotated);
    // first_k_dense_replace is 1, so layer 0 keeps a plain MLP and layer 1 is the first that can
    // hold experts.
    EXPECT_EQ(shapes.count("model.layers.0.mlp.gate_proj.weight"), 1u);
    const std::string e = "model.layers.1.mlp.";
    // Without n_routed_experts layer 1 is dense as well. That row also sets topk_method to
    // "greedy", which is accepted there because no router is built; with experts the same value is
    // refused further down.
    EXPECT_EQ(shapes.count(e + "gate.weight"), c.sparse ? 1u : 0u);
    if (c.sparse) {
      EXPECT_EQ(shapes[e + "gate.e_score_correction_bias"], (mx::Shape{8}));
      // The experts share one tensor: 8 experts, each moe_intermediate_size 32 by hidden_size 32.
      EXPECT_EQ(shapes[e + "switch_mlp.up_proj.weight"], (mx::Shape{8, 32, 32}));
    }
    EXPECT_EQ(shapes.count(e + "shared_experts.down_proj.weight"), c.shared ? 1u : 0u);
    EXPECT_EQ(shapes.count("lm_head.weight"), c.head ? 1u : 0u);
    EXPECT_EQ(m.kvHeads(), (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(m.loraLayers().size(), 3u);
    // A decoded configuration must survive being written and read again, so encode has to write
    // out what decode requires.
    EXPECT_EQ(GLM4MoEConfiguration::decode(m.configuration.encode()).encode(), m.configuration.encode());
  }
  // glmConfig sets neither scoring_func nor topk_method, so these values come from the decoder.
  auto defaults = GLM4MoEConfiguration::decode(glmConfig());
  EXPECT_EQ(defaults.scoringFunc, "sigmoid");
  EXPECT_EQ(defaults.topkMethod, "noaux_tc");

  // These keys have no default: a null is a decoding error, raised before there is any model to
  // validate.
  for (const char* key : {"n_group", "head_dim", "partial_rotary_factor", "use_qk_norm", "model_type"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(GLM4MoEConfiguration::decode(glmConfig({{key, nullptr}})), DecodingError);
  }
  EXPECT_THROW(GLM4MoEConfiguration::decode(glmConfig({{"scoring_func", 1}})), DecodingError);
  // These values have the right type but cannot be built, and the message must name the key at
  // fault. With head_dim 0 the head width would come from a division by num_attention_heads, so a
  // zero there has to be caught first. n_group 3 fails because 8 experts do not split into 3 equal
  // groups.
  for (const auto& [change, word] :
       {std::pair{ConfigJSON{{"vocab_size", 0}}, "vocab_size"}, {ConfigJSON{{"num_hidden_layers", -1}}, "num_hidden_layers"},
        {ConfigJSON{{"head_dim", 0}, {"num_attention_heads", 0}}, "num_attention_heads"},
        {ConfigJSON{{"partial_rotary_factor", 0.0}}, "partial_rotary_factor"},
        {ConfigJSON{{"topk_method", "greedy"}}, "topk_method"}, {ConfigJSON{{"n_group", 3}}, "n_group"},
        {ConfigJSON{{"num_experts_per_tok", 0}}, "num_experts_per_tok"}}) {
    SCOPED_TRACE(change.dump());
    try {
      GLM4MoEModel m(GLM4MoEConfiguration::decode(glmConfig(change)));
      ADD_FAILURE() << "built";
    } catch (const InvalidConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find(word), std::string::npos) << e.what();
    }
  }
  // Built directly, without the model around them, the gate and the block must each refuse a
  // missing expert count. The block has to check before it creates its gate, or the gate's message
  // would come out instead of its own.
  GLM4MoERouting none{"GLM4MoE", 32, 32, std::nullopt, std::nullopt, 2, 1, 1, true, 1.0f, "sigmoid", "noaux_tc"};
  for (const auto& [make, message] :
       {std::pair<std::function<void()>, std::string>{[&] { GLM4MoEGate g(none); }, "GLM4MoEGate requires nRoutedExperts"},
        {[&] { GLM4MoE b(none); }, "GLM4MoE requires nRoutedExperts"}}) {
    try {
      make();
      ADD_FAILURE() << message;
    } catch (const InvalidConfigurationError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// Recomputes the block's output token by token with plain loops. Biased scores decide which
// experts run, while the unbiased scores decide how much each one counts.
TEST(GLM4MoETest, RoutingEqualsAPlainComputation) {
  struct Case {
    ConfigJSON change;
    int favoured;  // an expert with a large correction bias, or -1
  } cases[] = {
      {{}, -1},
      {{{"scoring_func", "softmax"}}, -1},
      {{{"n_group", 1}, {"num_experts_per_tok", 3}}, -1},
      {{{"topk_group", 4}}, 6},
      {{{"num_experts_per_tok", 1}}, 2},
      {{{"norm_topk_prob", false}, {"n_shared_experts", nullptr}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    // Two layers are enough: layer 0 is dense and layer 1 holds the experts under test.
    auto m = build(merged({{"num_hidden_layers", 2}}, c.change), 12);
    auto& block = dynamic_cast<GLM4MoE&>(*m->model->layers[1]->mlp);
    std::vector<float> bias = {0.05f, -0.1f, 0.2f, 0.0f, -0.05f, 0.1f, 0.0f, 0.15f};
    // A sigmoid or softmax score is at most 1, so a bias of 50 forces this expert into the choice.
    // If the bias leaked into the mixing weights as well, the output would be far off.
    if (c.favoured >= 0) bias[c.favoured] = 50.0f;
    block.gate->eScoreCorrectionBias = mx::array(bias.data(), {8}, mx::float32);
    const auto& args = m->configuration;
    const int k = static_cast<int>(args.numExpertsPerTok), groups = static_cast<int>(args.nGroup);
    auto x = mx::random::normal({1, 5, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(k + 3));
    // The callback gets the router logits of one token and returns the chosen experts with their
    // weights.
    auto expected = routedReference(mx::nn::Linear(block.gate->weight), *block.switchMLP, x,
                                    [&](const std::vector<float>& l) {
      std::vector<float> scores, choice;
      float total = 0;
      for (float v : l) total += std::exp(v);
      for (size_t e = 0; e < l.size(); ++e) {
        scores.push_back(args.scoringFunc == "sigmoid" ? sigmoidOf(l[e]) : std::exp(l[e]) / total);
        choice.push_back(scores.back() + bias[e]);
      }
      // Keeping all the groups, or having just one, limits nothing, so the step is skipped. The
      // rows with topk_group 4 and n_group 1 take this way out.
      if (groups > 1 && args.topkGroup < groups) {
        const int size = 8 / groups;
        std::vector<float> groupScore;
        // A group is ranked by the sum of its two best experts. With 8 experts in 4 groups that is
        // the whole group, so no sorting is needed here.
        for (int g = 0; g < groups; ++g) groupScore.push_back(choice[g * size] + choice[g * size + 1]);
        auto kept = topK(groupScore, static_cast<int>(args.topkGroup));
        // Expert e belongs to group e / size, so experts 2 and 3 form group 1. Experts of dropped
        // groups get 0 and not minus infinity, which means a kept expert whose biased score is
        // negative ranks behind them.
        for (int e = 0; e < 8; ++e)
          if (std::find(kept.begin(), kept.end(), e / size) == kept.end()) choice[e] = 0.0f;
      }
      auto chosen = topK(choice, k);
      if (c.favoured >= 0) EXPECT_EQ(std::count(chosen.begin(), chosen.end(), c.favoured), 1);
      std::vector<float> w;
      float sum = 0;
      for (int e : chosen) sum += w.emplace_back(scores[e]);
      // Renormalisation needs at least two experts. Scores 0.6 and 0.2 become 0.75 and 0.25, then
      // 1.125 and 0.375 after scaling by 1.5. A single expert with score 0.6 keeps it and gets
      // 0.9; dividing by the sum would turn any single score into 1.5.
      for (float& v : w) v = (k >= 2 && args.normTopkProb ? v / sum : v) * 1.5f;
      return Route{chosen, w};
    });
    // The shared experts are added after routing, without the 1.5 scaling. The last row has none.
    if (block.sharedExperts) expected = mx::add(expected, (*block.sharedExperts)(x));
    EXPECT_CLOSE(block(x), expected, 1e-5f);
  }
  // Half-precision experts give half-precision output through the float32 router.
  auto m = build({{"num_hidden_layers", 2}});
  load(*m, converted(flatParameters(*m), mx::bfloat16));
  auto x = mx::astype(mx::random::normal({1, 3, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(3)), mx::bfloat16);
  // Multiplying bf16 expert outputs by these float32 weights promotes the result, so the block has
  // to cast back to keep the type of its input.
  EXPECT_EQ(std::get<1>((*dynamic_cast<GLM4MoE&>(*m->model->layers[1]->mlp).gate)(x)).dtype(), mx::float32);
  EXPECT_EQ((*m->model->layers[1]->mlp)(x).dtype(), mx::bfloat16);
}

// Rebuilds attention from the layer's own weights. RMS is unchanged by a rotation but the norm's
// per-dimension weights are not symmetric, so normalising after rotating would give a different
// result.
TEST(GLM4MoETest, PerHeadNormsBeforePartialRotation) {
  // The first variant has norms and rotates 8 of 16 dimensions; the second has no norms and
  // rotates the whole head.
  for (const ConfigJSON& v : {ConfigJSON{}, ConfigJSON{{"use_qk_norm", false}, {"partial_rotary_factor", 1.0}}}) {
    SCOPED_TRACE(v.dump());
    auto m = build(merged(v, {{"num_hidden_layers", 1}}), 4);
    auto& attn = *m->model->layers[0]->attention;
    const int L = 5, d = 16, rd = attn.rope->dims;
    auto x = mx::random::normal({1, L, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(9));
    auto lin = [](const mx::nn::Linear& l, const mx::array& a) { return mx::add(mx::matmul(a, mx::transpose(l.weight)), l.bias ? *l.bias : mx::array(0.0f)); };
    // The constant 1e-5 must match rms_norm_eps in glmConfig.
    auto rms = [](const mx::array& a, const mx::array& w) {
      return mx::multiply(mx::multiply(a, mx::rsqrt(mx::add(mx::mean(mx::square(a), -1, true), mx::array(1e-5f)))), w);
    };
    // Heads are split off before the norm, so that the mean over the last axis covers one head and
    // not the whole projection.
    auto heads = [&](const mx::array& a, int h) { return mx::reshape(a, {1, L, h, d}); };
    auto q = heads(lin(*attn.wq, x), 4), k = heads(lin(*attn.wk, x), 2);
    if (attn.qNorm) {
      q = rms(q, attn.qNorm->weight);
      k = rms(k, attn.kNorm->weight);
    }
    // Dimension j is paired with j + half, not with its neighbour. With rd = 8, dimensions 0 to 3
    // turn together with 4 to 7, and 8 to 15 pass through. The angle is p * 10000^(-2j / rd), so
    // pair 1 at position 3 turns by 3 * 0.1 = 0.3.
    auto rot = [&](const mx::array& a) {
      const int H = a.shape(1), half = rd / 2;
      std::vector<float> ang;
      for (int p = 0; p < L; ++p)
        for (int j = 0; j < half; ++j) ang.push_back(p * std::pow(10000.0f, -2.0f * j / rd));
      auto t = mx::array(ang.data(), {L, half}, mx::float32);
      auto x1 = mx::slice(a, {0, 0, 0, 0}, {1, H, L, half}), x2 = mx::slice(a, {0, 0, 0, half}, {1, H, L, rd});
      auto c = mx::cos(t), s = mx::sin(t);
      auto out = mx::concatenate({mx::subtract(mx::multiply(x1, c), mx::multiply(x2, s)),
                                  mx::add(mx::multiply(x1, s), mx::multiply(x2, c))}, -1);
      // When the whole head is rotated nothing is left over to append.
      return rd == d ? out : mx::concatenate({out, mx::slice(a, {0, 0, 0, rd}, {1, H, L, d})}, -1);
    };
    auto t = [](const mx::array& a) { return mx::transpose(a, {0, 2, 1, 3}); };
    // Each of the 2 key/value heads serves two neighbouring query heads, giving the order 0, 0, 1,
    // 1. Values are not rotated.
    auto qh = rot(t(q)), kh = mx::repeat(rot(t(k)), 2, 1), vh = mx::repeat(t(heads(lin(*attn.wv, x), 2)), 2, 1);
    // The scale 0.25 is 1 / sqrt(16), for heads of 16.
    auto scores = mx::multiply(mx::matmul(qh, mx::transpose(kh, {0, 1, 3, 2})), mx::array(0.25f));
    auto rows = mx::reshape(mx::arange(L, mx::int32), {L, 1}), cols = mx::reshape(mx::arange(L, mx::int32), {1, L});
    // Position r may look at columns 0 to r. The others get a score so low that their softmax
    // weight is zero.
    scores = mx::where(mx::less_equal(cols, rows), scores, mx::array(-1e30f));
    auto o = mx::reshape(t(mx::matmul(mx::softmax(scores, -1), vh)), {1, L, 64});
    EXPECT_CLOSE(attn(x, AttentionMaskMode::causal(), nullptr), mx::matmul(o, mx::transpose(attn.wo->weight)), 1e-5f);
  }
}

TEST(GLM4MoETest, SanitizeStacksExpertsAndDropsThePredictionLayer) {
  auto key = [](int l, int e, const std::string& proj, const std::string& kind) {
    return "model.layers." + std::to_string(l) + ".mlp.experts." + std::to_string(e) + "." + proj + "." + kind;
  };
  // The model has layers 0 to 2, so everything under layer 3 belongs to the prediction layer and
  // must go, its expert tensor included.
  WeightMap in = {{"lm_head.weight", mx::zeros({2})},
                  {"model.layers.2.input_layernorm.weight", mx::ones({2})},
                  {"model.layers.3.eh_proj.weight", mx::ones({2})},
                  {"model.layers.3.mlp.experts.0.up_proj.weight", mx::ones({2})}};
  // Each tensor of expert e is filled with e, which makes the order of the experts visible after
  // stacking.
  for (int e = 0; e < 8; ++e)
    for (const char* proj : {"gate_proj", "up_proj", "down_proj"})
      for (const char* kind : {"weight", "scales", "biases"})
        in.emplace(key(2, e, proj, kind), mx::full({1, 2}, static_cast<float>(e)));
  // The 72 tensors of 8 experts, 3 projections and 3 kinds stack into 9. The other survivors are
  // the layer norm and, unless the embeddings are tied, the head. Without routed experts nothing
  // is stacked and the 72 stay.
  struct Case {
    ConfigJSON change;
    size_t size;
    bool head, stacked;
  } cases[] = {{{}, 1 + 1 + 9, true, true},
               {{{"tie_word_embeddings", true}}, 1 + 9, false, true},
               {{{"n_routed_experts", nullptr}}, 1 + 1 + 72, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    GLM4MoEModel m(GLM4MoEConfiguration::decode(glmConfig(c.change)));
    auto out = m.sanitize(in);
    EXPECT_EQ(out.size(), c.size);
    EXPECT_EQ(out.count("lm_head.weight"), c.head ? 1u : 0u);
    EXPECT_TRUE(out.count("model.layers.2.input_layernorm.weight"));
    EXPECT_FALSE(out.count("model.layers.3.eh_proj.weight"));
    if (!c.stacked) continue;
    const auto& t = out.at("model.layers.2.mlp.switch_mlp.down_proj.biases");
    ASSERT_EQ(t.shape(), (mx::Shape{8, 1, 2}));
    // Each expert contributes two values, so expert e starts at flat index 2e.
    for (int e = 0; e < 8; ++e) EXPECT_EQ(mx::take(mx::reshape(t, {-1}), 2 * e).item<float>(), e);
  }
  GLM4MoEModel m(GLM4MoEConfiguration::decode(glmConfig()));
  // One missing tensor out of 72 must stop the stacking, and the error must name it. Stacking the
  // other seven would give a tensor that is one expert short.
  in.erase(key(2, 7, "gate_proj", "scales"));
  try {
    m.sanitize(in);
    ADD_FAILURE() << "stacked with a gap";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("experts.7.gate_proj.scales"), std::string::npos) << e.what();
  }
}

TEST(GLM4MoETest, CachedDecodingEqualsTheFullPass) {
  for (const ConfigJSON& v : {ConfigJSON{}, ConfigJSON{{"tie_word_embeddings", true}, {"scoring_func", "softmax"}}}) {
    SCOPED_TRACE(v.dump());
    auto m = build(v, 3);
    expectCachedEqualsFull(*m, 40, 36);
  }
}

// Writes a checkpoint under per-expert names, loads it as a user would and compares the logits
// with a model that was given the same values directly.
TEST(GLM4MoETest, PerExpertCheckpointsLoadThroughTheFactory) {
  testing::TempFolder t;
  auto reference = build({}, 7);
  // Norms and the router weight stay unquantized. The pattern ends in ".weight", so it does not
  // match the "mlp.gate_proj.weight" of the dense layer.
  auto isQuantized = [](const std::string& k) {
    return k.find("norm") == std::string::npos && k.find("mlp.gate.weight") == std::string::npos;
  };
  // Here 0 bits stands for the bf16 checkpoint.
  for (const int bits : {0, 4}) {
    SCOPED_TRACE(bits);
    WeightMap expected;
    WeightMap stored = bits ? quantizedCheckpoint(flatParameters(*reference), 32, bits, isQuantized, expected)
                            : converted(flatParameters(*reference), mx::bfloat16);
    // Taken before the tensors are split by expert, because the comparison model is loaded under
    // the stacked names.
    if (!bits) expected = stored;
    auto checkpoint = perExpert(stored);
    checkpoint.emplace("model.layers.3.enorm.weight", mx::ones({32}));  // the prediction layer
    auto config = bits ? glmConfig({{"quantization", {{"group_size", 32}, {"bits", bits}}}}) : glmConfig();
    auto plain = build({}, 7);
    load(*plain, expected);
    auto [context, diff] =
        loadAndCompare<GLM4MoEModel>(t, "glm4moe-" + std::to_string(bits), config, checkpoint, *plain, 40);
    EXPECT_LT(diff, 2e-2f);
    auto& moe = dynamic_cast<GLM4MoE&>(*dynamic_cast<GLM4MoEModel&>(*context.model).model->layers[1]->mlp);
    // The 4-bit experts must still be quantized after loading, not expanded to floats, and the
    // bf16 ones must not become quantized.
    EXPECT_EQ(dynamic_cast<QuantizedSwitchLinear*>(moe.switchMLP->gateProj.get()) != nullptr, bits == 4);
  }
}

}  // namespace
}  // namespace lm::moe
