// The MiniMax family: sigmoid routing with a selection-only bias, partial rotary and
// whole-width query/key norms, block-scaled dequantisation and per-expert stacking,
// loading through the factory and cached decoding.
#include <cmath>

#include "lm/models/families/minimax.h"
#include "moe_test_util.h"

namespace lm::moe {
namespace {

// Checks a small two-layer model against plain arithmetic and against checkpoints taken apart by
// hand. Tests overlay their changes on this base configuration, where 32 features over 4 heads
// give a head size of 8. Routing and attention references read the block's own matrices and repeat
// the calculation step by step. The sanitize tests use constant tensors whose values reveal where
// they came from, and the last test sends per-expert tensors through the folder loader and
// compares the outputs with the model they were cut from.
ConfigJSON miniMaxConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "minimax"},        {"hidden_size", 32},          {"intermediate_size", 16},
                  {"num_attention_heads", 4},        {"num_key_value_heads", 2},   {"max_position_embeddings", 4096},
                  {"num_experts_per_tok", 2},        {"num_local_experts", 4},     {"shared_intermediate_size", 0},
                  {"num_hidden_layers", 2},          {"rms_norm_eps", 1e-6},       {"rope_theta", 10000.0},
                  {"rotary_dim", 4},                 {"vocab_size", 40},           {"tie_word_embeddings", false},
                  {"scoring_func", "sigmoid"},       {"use_qk_norm", true}};
  return merged(c, extra);
}

// Weights are generated for whatever shapes the changed configuration yields, so callers can alter
// head sizes or drop norms without supplying tensors.
std::shared_ptr<MiniMaxModel> build(const ConfigJSON& extra, uint64_t seed = 1) {
  auto m = std::make_shared<MiniMaxModel>(MiniMaxConfiguration::decode(miniMaxConfig(extra)));
  load(*m, randomWeights(*m, seed));
  return m;
}

float sigmoidOf(float x) { return 1.0f / (1.0f + std::exp(-x)); }

TEST(MiniMaxTest, ConfigurationShapesAndErrors) {
  // headDim is the size the model should arrive at: 32 / 4 = 8 when the key is absent, or the
  // configured 12. In the latter case the heads span 4 x 12 = 48 features, so the projections need
  // not match the hidden size of 32.
  struct Case {
    ConfigJSON change;
    int headDim;
    bool qkNorm;
  } cases[] = {
      {{}, 8, true},
      {{{"head_dim", 12}, {"rotary_dim", 6}}, 12, true},
      {{{"use_qk_norm", false}}, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    MiniMaxModel m(MiniMaxConfiguration::decode(miniMaxConfig(c.change)));
    auto shapes = parameterShapes(m);
    const std::string a = "model.layers.1.self_attn.";
    EXPECT_EQ(shapes[a + "q_proj.weight"], (mx::Shape{4 * c.headDim, 32}));
    EXPECT_EQ(shapes[a + "k_proj.weight"], (mx::Shape{2 * c.headDim, 32}));
    EXPECT_EQ(shapes[a + "o_proj.weight"], (mx::Shape{32, 4 * c.headDim}));
    // The norms must be absent as parameters when switched off, otherwise loading would ask a
    // checkpoint for tensors it does not have.
    EXPECT_EQ(shapes.count(a + "q_norm.weight"), c.qkNorm ? 1u : 0u);
    if (c.qkNorm) {
      // One norm weight spans all heads together, 4 x 8 = 32 for queries and 2 x 8 = 16 for keys,
      // because normalising happens before the split into heads.
      EXPECT_EQ(shapes[a + "q_norm.weight"], (mx::Shape{4 * c.headDim}));
      EXPECT_EQ(shapes[a + "k_norm.weight"], (mx::Shape{2 * c.headDim}));
    }
    const std::string e = "model.layers.1.block_sparse_moe.";
    EXPECT_EQ(shapes[e + "gate.weight"], (mx::Shape{4, 32}));
    // The correction bias belongs to the block and not to its gate, which matters for the
    // checkpoint name.
    EXPECT_EQ(shapes[e + "e_score_correction_bias"], (mx::Shape{4}));
    EXPECT_EQ(shapes[e + "switch_mlp.gate_proj.weight"], (mx::Shape{4, 16, 32}));
    EXPECT_EQ(shapes[e + "switch_mlp.down_proj.weight"], (mx::Shape{4, 32, 16}));
    EXPECT_EQ(shapes.count("lm_head.weight"), 1u);
    EXPECT_EQ(m.kvHeads(), (std::vector<int>{2, 2}));
    EXPECT_EQ(m.loraLayers().size(), 2u);
    // Encoding gives back what was decoded.
    EXPECT_EQ(MiniMaxConfiguration::decode(m.configuration.encode()).encode(), m.configuration.encode());
  }
  // The derived head size must not be written back: encoding leaves an absent key absent.
  EXPECT_FALSE(MiniMaxConfiguration::decode(miniMaxConfig()).encode().contains("head_dim"));

  // A null overlay acts as an absent key. shared_intermediate_size is required even though the
  // base sets it to 0.
  for (const char* key : {"rotary_dim", "scoring_func", "use_qk_norm", "shared_intermediate_size", "model_type"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(MiniMaxConfiguration::decode(miniMaxConfig({{key, nullptr}})), DecodingError);
  }
  // A string is not converted to a flag; the wrong type is a decoding error.
  EXPECT_THROW(MiniMaxConfiguration::decode(miniMaxConfig({{"use_qk_norm", "yes"}})), DecodingError);
  // These values have the right types but cannot work together: 5 experts chosen out of 4, 10
  // rotated features in a head of 8, and 4 query heads shared over 3 key/value heads. Zero heads
  // and a negative layer count are refused as well.
  for (const ConfigJSON& change :
       {ConfigJSON{{"num_attention_heads", 0}}, ConfigJSON{{"num_hidden_layers", -1}},
        ConfigJSON{{"num_experts_per_tok", 5}}, ConfigJSON{{"rotary_dim", 10}}, ConfigJSON{{"num_key_value_heads", 3}}}) {
    SCOPED_TRACE(change.dump());
    try {
      MiniMaxModel m(MiniMaxConfiguration::decode(miniMaxConfig(change)));
      ADD_FAILURE() << "built";
    } catch (const InvalidConfigurationError& e) {
      // The message must contain the changed key, so that someone with a faulty configuration can
      // find the field.
      EXPECT_NE(std::string(e.what()).find(change.begin().key()), std::string::npos) << e.what();
    }
  }
}

// The bias may decide which experts run but must not enter their weights. The reference therefore
// keeps the plain scores and the biased ones in separate lists.
TEST(MiniMaxTest, RoutingEqualsAPlainComputation) {
  // The softmax cases expect the same sigmoid scores as the others, so the configured name must
  // not alter the result.
  struct Case {
    int k;
    std::string scoring;
    int favoured;  // -1: no bias
  } cases[] = {{2, "sigmoid", -1}, {1, "sigmoid", -1}, {3, "softmax", -1}, {2, "sigmoid", 3}, {1, "softmax", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.k) + " " + c.scoring + " " + std::to_string(c.favoured));
    auto m = build({{"num_experts_per_tok", c.k}, {"scoring_func", c.scoring}, {"num_hidden_layers", 1}}, 10 + c.k);
    auto& block = *m->model->layers[0]->blockSparseMoe;
    std::vector<float> bias(4, 0.0f);
    // A sigmoid stays below 1, so 100 puts this expert first whatever its logit is. Its weight
    // still comes from the unbiased score, and a bias leaking into the weights would show at once.
    if (c.favoured >= 0) bias[c.favoured] = 100.0f;
    block.eScoreCorrectionBias = mx::array(bias.data(), {4}, mx::float32);
    auto x = mx::random::normal({1, 6, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(c.k));
    auto expected = routedReference(*block.gate, *block.switchMLP, x, [&](const std::vector<float>& l) {
      std::vector<float> s, sel;
      for (size_t e = 0; e < l.size(); ++e) {
        s.push_back(sigmoidOf(l[e]));
        sel.push_back(s.back() + bias[e]);
      }
      auto chosen = topK(sel, c.k);
      // Guards the reference itself: the favoured expert has to be chosen exactly once for the
      // case to test anything.
      if (c.favoured >= 0) EXPECT_EQ(std::count(chosen.begin(), chosen.end(), c.favoured), 1);
      std::vector<float> w;
      float sum = 0;
      for (int e : chosen) sum += w.emplace_back(s[e]);
      // The chosen scores are divided by their sum, so 0.6 and 0.2 become 0.75 and 0.25. With one
      // expert the weight is exactly 1.
      for (float& v : w) v /= sum;
      return Route{chosen, w};
    });
    EXPECT_CLOSE(block(x), expected, 1e-5f);
  }
  // A half-precision model keeps its activations' element type through the float router.
  auto m = build({{"num_hidden_layers", 1}});
  WeightMap half;
  // The cast covers the router and its bias as well as the experts, so any float32 in the output
  // would have to come from the calculation.
  for (const auto& [k, v] : mx::nn::flatten(m->parameters())) half.emplace(k, mx::astype(v, mx::bfloat16));
  load(*m, half);
  auto x = mx::astype(mx::random::normal({1, 3, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(3)), mx::bfloat16);
  // The scores may be computed in float32, but the result must be cast back, or the layers after
  // it would continue in the wider type.
  EXPECT_EQ((*m->model->layers[0]->blockSparseMoe)(x).dtype(), mx::bfloat16);
}

// The two variants cover a half-rotated head with norms and a fully rotated head without them.
TEST(MiniMaxTest, AttentionNormsBeforeHeadsAndPartialRotation) {
  // One layer with identity experts removed: compare the attention against plain ops.
  for (const ConfigJSON& v : {ConfigJSON{{"rotary_dim", 4}}, ConfigJSON{{"rotary_dim", 8}, {"use_qk_norm", false}}}) {
    SCOPED_TRACE(v.dump());
    auto m = build(merged(v, {{"num_hidden_layers", 1}}), 4);
    auto& attn = *m->model->layers[0]->selfAttn;
    const int L = 5, rd = m->configuration.rotaryDim;
    auto x = mx::random::normal({1, L, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(9));
    auto lin = [](const mx::nn::Linear& l, const mx::array& a) { return mx::matmul(a, mx::transpose(l.weight)); };
    // Divides by the root of the mean square over the last axis, then applies the learned weight.
    // The small constant matches rms_norm_eps and sits inside the root, which keeps an all-zero
    // row finite.
    auto rms = [](const mx::array& a, const mx::array& w, float eps) {
      return mx::multiply(mx::multiply(a, mx::rsqrt(mx::add(mx::mean(mx::square(a), -1, true), mx::array(eps)))), w);
    };
    auto q = lin(*attn.wq, x), k = lin(*attn.wk, x), vv = lin(*attn.wv, x);
    // At this point the last axis still holds every head, so the mean runs over 32 query features
    // and 16 key features. Normalising after the split would give each head its own mean and a
    // different result.
    if (attn.qNorm) {
      q = rms(q, attn.qNorm->weight, 1e-6f);
      k = rms(k, attn.kNorm->weight, 1e-6f);
    }
    auto split = [&](const mx::array& a, int h) { return mx::transpose(mx::reshape(a, {1, L, h, 8}), {0, 2, 1, 3}); };
    // Feature j is paired with feature j + half, not with its neighbour. With 4 rotated features,
    // the pairs are (0, 2) and (1, 3), turning by p and 0.01 p radians at position p. Features 4
    // to 7 pass through unchanged.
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
      // With all 8 features rotated there is no remainder to append, so the empty slice is
      // avoided.
      return rd == 8 ? out : mx::concatenate({out, mx::slice(a, {0, 0, 0, rd}, {1, H, L, 8})}, -1);
    };
    // Each key/value head serves two query heads, and repeating along axis 1 gives the order 0, 0,
    // 1, 1. Values are neither normalised nor rotated.
    auto qh = rot(split(q, 4)), kh = mx::repeat(rot(split(k, 2)), 2, 1), vh = mx::repeat(split(vv, 2), 2, 1);
    auto scores = mx::multiply(mx::matmul(qh, mx::transpose(kh, {0, 1, 3, 2})), mx::array(std::pow(8.0f, -0.5f)));
    auto rows = mx::reshape(mx::arange(L, mx::int32), {L, 1}), cols = mx::reshape(mx::arange(L, mx::int32), {1, L});
    // A position sees itself and earlier ones. The large negative score leaves a softmax weight of
    // zero for later positions.
    scores = mx::where(mx::less_equal(cols, rows), scores, mx::array(-1e30f));
    // The heads move behind the positions again and are joined, 4 x 8 = 32 features, before the
    // output projection.
    auto o = mx::reshape(mx::transpose(mx::matmul(mx::softmax(scores, -1), vh), {0, 2, 1, 3}), {1, L, 32});
    EXPECT_CLOSE(attn(x, AttentionMaskMode::causal(), nullptr), lin(*attn.wo, o), 1e-5f);
  }
}

TEST(MiniMaxTest, CachedDecodingEqualsTheFullPass) {
  // The second variant reuses the embedding as output head and drops the norms, so caching is
  // checked on both paths.
  for (const ConfigJSON& v : {ConfigJSON{}, ConfigJSON{{"tie_word_embeddings", true}, {"use_qk_norm", false}}}) {
    SCOPED_TRACE(v.dump());
    auto m = build(v, 3);
    // 36 tokens route 72 token-expert pairs at once (the sorted path); steps route 2.
    expectCachedEqualsFull(*m, 40, 36);
  }
}

// One scale covers a 128 x 128 block. The 300 x 200 weight ends inside its last blocks, so the
// result must be cut back to the original shape and keep the weight's element type.
TEST(MiniMaxTest, BlockScaledDequantisation) {
  std::vector<float> scale = {1, 2, 3, 4, 5, 6};
  auto w = mx::astype(mx::random::uniform(-1.0f, 1.0f, {300, 200}, mx::float32, mx::random::key(1)), mx::bfloat16);
  auto out = MiniMaxModel::dequantizeBlockFP8(w, mx::array(scale.data(), {3, 2}, mx::float32));
  ASSERT_EQ(out.shape(), (mx::Shape{300, 200}));
  EXPECT_EQ(out.dtype(), mx::bfloat16);
  auto wf = mx::astype(w, mx::float32), of = mx::astype(out, mx::float32);
  // Arrays are evaluated lazily; without this the raw pointers read below would have no finished
  // data behind them. The cast to float32 is what makes data<float>() valid.
  mx::eval(wf, of);
  // The points test both sides of the block borders. Row 128, column 127 has index 1 x 2 + 0 = 2
  // and scale 3; row 130, column 150 has index 3 and scale 4; row 299, column 199 has index 5 and
  // scale 6.
  for (auto [r, c] : {std::pair{0, 0}, {127, 127}, {128, 127}, {130, 150}, {299, 199}, {5, 199}}) {
    const float expected = wf.data<float>()[r * 200 + c] * scale[(r / 128) * 2 + c / 128];
    // The relative part allows for bfloat16 rounding, and the small constant covers expected
    // values close to zero.
    EXPECT_NEAR(of.data<float>()[r * 200 + c], expected, std::abs(expected) * 1e-2f + 1e-6f) << r << "," << c;
  }
  EXPECT_THROW(MiniMaxModel::dequantizeBlockFP8(mx::zeros({4}), mx::ones({1, 1})), std::runtime_error);

  MiniMaxModel m(MiniMaxConfiguration::decode(miniMaxConfig({{"num_hidden_layers", 1}})));
  // The scaled pair turns into one tensor of fours, the scale without a weight disappears, and the
  // unrelated bias passes through, which leaves two entries.
  WeightMap weights = {{"a.weight", mx::ones({2, 3})},
                       {"a.weight_scale_inv", mx::full({1, 1}, 4.0f)},
                       {"b.weight_scale_inv", mx::ones({1, 1})},
                       {"c.bias", mx::ones({3})}};
  auto s = m.sanitize(weights);
  EXPECT_EQ(s.size(), 2u);
  ASSERT_TRUE(s.count("a.weight"));
  EXPECT_EQ(mx::min(s.at("a.weight")).item<float>(), 4.0f);
  EXPECT_TRUE(s.count("c.bias"));
  // A weight with one axis is refused inside sanitize too, so the error reaches the caller and the
  // tensor is not skipped.
  EXPECT_THROW(m.sanitize({{"a.weight", mx::ones({3})}, {"a.weight_scale_inv", mx::ones({1, 1})}}), std::runtime_error);
}

TEST(MiniMaxTest, SanitizeStacksPerExpertTensors) {
  MiniMaxModel m(MiniMaxConfiguration::decode(miniMaxConfig({{"tie_word_embeddings", true}})));
  auto expertKey = [](int l, int e, const std::string& w, const std::string& s) {
    return "model.layers." + std::to_string(l) + ".block_sparse_moe.experts." + std::to_string(e) + "." + w + "." + s;
  };
  // Biases are optional next to weights and scales. Their absence must not count as a missing
  // expert, nor may it create an empty stacked tensor.
  for (const bool withBiases : {true, false}) {
    SCOPED_TRACE(withBiases);
    WeightMap w = {{"lm_head.weight", mx::zeros({2})}, {"model.norm.weight", mx::zeros({2})}};
    for (int l = 0; l < 2; ++l)
      for (int e = 0; e < 4; ++e)
        for (const char* n : {"w1", "w2", "w3"})
          for (const char* s : {"weight", "scales", "biases"}) {
            if (!withBiases && std::string(s) == "biases") continue;
            // The value encodes its origin: layer 1, expert 2, w3 gives 100 + 20 + 3 = 123. A
            // swapped layer, expert or projection would therefore show up as a wrong number.
            w.emplace(expertKey(l, e, n, s), mx::full({1, 2}, static_cast<float>(100 * l + 10 * e + (n[1] - '0'))));
          }
    auto out = m.sanitize(w);
    EXPECT_FALSE(out.count("lm_head.weight"));
    EXPECT_TRUE(out.count("model.norm.weight"));
    // The norm plus 2 layers x 3 projections x 3 kinds makes 19 entries, or 13 without biases. The
    // output head is gone because this model ties it to the embedding.
    EXPECT_EQ(out.size(), 1u + 2 * 3 * (withBiases ? 3 : 2));
    for (int l = 0; l < 2; ++l)
      for (auto [n, target] : {std::pair{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}}) {
        const std::string key =
            "model.layers." + std::to_string(l) + ".block_sparse_moe.switch_mlp." + target + ".scales";
        ASSERT_TRUE(out.count(key)) << key;
        const auto& t = out.at(key);
        EXPECT_EQ(t.shape(), (mx::Shape{4, 1, 2}));
        // Flattening {4, 1, 2} puts expert e at index 2e. This checks the order of the experts and
        // also that w2 went to down_proj and w3 to up_proj.
        for (int e = 0; e < 4; ++e)
          EXPECT_EQ(mx::take(mx::reshape(t, {-1}), e * 2).item<float>(), 100 * l + 10 * e + (n[1] - '0'));
        EXPECT_EQ(out.count("model.layers." + std::to_string(l) + ".block_sparse_moe.switch_mlp." + target + ".biases"),
                  withBiases ? 1u : 0u);
      }
  }
  // Already stacked: unchanged; a missing expert fails with its name.
  WeightMap stacked = {{"model.layers.0.block_sparse_moe.switch_mlp.gate_proj.weight", mx::zeros({4, 16, 32})}};
  EXPECT_EQ(m.sanitize(stacked).size(), 1u);
  WeightMap gap;
  // Expert 2 is left out while 3 is present, so stacking has to look for every index up to the
  // configured count and cannot merely stop at the first gap.
  for (int e : {0, 1, 3}) gap.emplace(expertKey(0, e, "w1", "weight"), mx::zeros({16, 32}));
  try {
    m.sanitize(gap);
    ADD_FAILURE() << "stacked with a gap";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("experts.2.w1.weight"), std::string::npos) << e.what();
  }
}

// Tensors of a known model are renamed and split, then loaded from a folder, so the whole path
// from names to outputs is compared and not just the stacking.
TEST(MiniMaxTest, PerExpertCheckpointLoadsThroughTheFactory) {
  testing::TempFolder t;
  auto reference = build({{"tie_word_embeddings", true}}, 7);
  // The checkpoint stores each expert apart and a stray head the tied model drops.
  WeightMap checkpoint;
  for (const auto& [k, v] : mx::nn::flatten(reference->parameters())) {
    const auto pos = k.find(".switch_mlp.");
    if (pos == std::string::npos) {
      checkpoint.emplace(k, v);
      continue;
    }
    // The stacked marker is 12 characters long. What precedes it is the block's prefix, and what
    // follows starts with the projection name.
    const std::string layer = k.substr(0, pos), rest = k.substr(pos + 12);
    const std::string proj = rest.substr(0, rest.find('.'));
    const char* old = proj == "gate_proj" ? "w1" : proj == "down_proj" ? "w2" : "w3";
    // Index e along the first axis gives one expert's matrix without the expert axis, which is the
    // form that stacking expects.
    for (int e = 0; e < 4; ++e) checkpoint.emplace(layer + ".experts." + std::to_string(e) + "." + old + ".weight",
                                                   mx::take(v, e, 0));
  }
  // The zeros have the shape of a real head, 40 tokens by 32 features. Using them would give zero
  // logits, so the comparison below also shows that they were ignored.
  checkpoint.emplace("lm_head.weight", mx::zeros({40, 32}));
  auto folder = writeFolder(t, "minimax", miniMaxConfig({{"tie_word_embeddings", true}}), checkpoint);
  auto context = loadFolder(t, folder);
  ASSERT_TRUE(dynamic_cast<MiniMaxModel*>(context.model.get()));
  auto ids = tokens(8, 40, 2);
  // The tensors were split and stacked again without quantising or changing type, so the tolerance
  // can be as tight as in the reference tests.
  EXPECT_CLOSE((*context.model)(ids, nullptr), (*reference)(ids, nullptr), 1e-5f);

  // A checkpoint missing one expert fails to load with a readable message.
  checkpoint.erase("model.layers.1.block_sparse_moe.experts.3.w2.weight");
  auto bad = writeFolder(t, "minimax-gap", miniMaxConfig({{"tie_word_embeddings", true}}), checkpoint);
  // The message has to carry the name as stored in the checkpoint, not the stacked name that the
  // model uses, so the absent tensor can be looked up directly.
  EXPECT_NE(loadError(t, bad).find("experts.3.w2.weight"), std::string::npos) << loadError(t, bad);
}

}  // namespace
}  // namespace lm::moe
