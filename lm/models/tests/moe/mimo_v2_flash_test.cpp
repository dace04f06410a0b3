// The MiMo-V2-Flash family: per-layer attention kinds and block kinds, sink logits,
// group-limited sigmoid routing, block-scaled dequantisation, expert stacking, loading
// through the factory and cached decoding.
#include <cmath>

#include "lm/models/families/mimo_v2_flash.h"
#include "lm/runtime/cache/quantized_kv_cache.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "moe_test_util.h"

namespace lm::moe {
namespace {

// Builds small four-layer models from one JSON configuration and checks them against arithmetic
// written out in the tests. Each test overlays its own changes on this base, decodes the result
// and constructs the model; tests that compute outputs also load seeded random weights. Routing
// and attention are recomputed from the model's own weight matrices, so a mismatch points to the
// order of operations and not to the data. Checkpoint tests go the other way: they split or scale
// tensors, pass them through sanitize or the folder loader, and compare the result with known
// values. The base numbers are chosen so that full and sliding layers differ in head count, key
// size and value size.
ConfigJSON mimoConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "mimo_v2_flash"},
                  {"num_experts_per_tok", 2},
                  {"hybrid_layer_pattern", {0, 1, 1, 0}},
                  {"moe_layer_freq", {0, 1, 1, 1}},
                  {"add_swa_attention_sink_bias", true},
                  {"add_full_attention_sink_bias", false},
                  {"sliding_window_size", 4},
                  {"vocab_size", 40},
                  {"hidden_size", 32},
                  {"intermediate_size", 48},
                  {"moe_intermediate_size", 32},
                  {"num_hidden_layers", 4},
                  {"num_attention_heads", 2},
                  {"num_key_value_heads", 1},
                  {"n_shared_experts", 1},
                  {"n_routed_experts", 8},
                  {"routed_scaling_factor", 2.5},
                  {"topk_method", "noaux_tc"},
                  {"scoring_func", "sigmoid"},
                  {"norm_topk_prob", true},
                  {"n_group", 2},
                  {"topk_group", 1},
                  {"max_position_embeddings", 4096},
                  {"layernorm_epsilon", 1e-5},
                  {"rope_theta", 5000.0},
                  {"swa_rope_theta", 10000.0},
                  {"swa_num_attention_heads", 4},
                  {"swa_num_key_value_heads", 2},
                  {"head_dim", 16},
                  {"v_head_dim", 8},
                  {"swa_head_dim", 8},
                  {"swa_v_head_dim", 16},
                  {"partial_rotary_factor", 0.5}};
  return merged(c, extra);
}

// The configuration is overlaid on the base before decoding, and the weights are generated from
// the model's own parameters, so a test can change shapes without listing tensors. Different seeds
// keep the tests from sharing weights.
std::shared_ptr<MiMoV2FlashModel> build(const ConfigJSON& extra, uint64_t seed = 1) {
  auto m = std::make_shared<MiMoV2FlashModel>(MiMoV2FlashConfiguration::decode(mimoConfig(extra)));
  load(*m, randomWeights(*m, seed));
  return m;
}

float sigmoidOf(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Expected shapes follow from heads times head size, with separate sizes for values. Layer 0 has 2
// query heads of 16, giving 32 rows, and 1 value head of 8, giving 8; its output projection reads
// 2 x 8 = 16 features. Layer 1 has 4 query heads of 8 and 2 value heads of 16, so values have 32
// rows and the output projection reads 4 x 16 = 64.
TEST(MiMoV2FlashTest, LayerKindsShapesAndConfiguration) {
  MiMoV2FlashModel m(MiMoV2FlashConfiguration::decode(mimoConfig()));
  auto shapes = parameterShapes(m);
  // Layer 0: full, dense. Layer 1: sliding, experts.
  for (const auto& [name, shape] : std::map<std::string, mx::Shape>{
           {"model.layers.0.self_attn.q_proj.weight", {32, 32}},
           {"model.layers.0.self_attn.k_proj.weight", {16, 32}},
           {"model.layers.0.self_attn.v_proj.weight", {8, 32}},
           {"model.layers.0.self_attn.o_proj.weight", {32, 16}},
           {"model.layers.0.mlp.gate_proj.weight", {48, 32}},
           {"model.layers.1.self_attn.q_proj.weight", {32, 32}},
           {"model.layers.1.self_attn.k_proj.weight", {16, 32}},
           {"model.layers.1.self_attn.v_proj.weight", {32, 32}},
           {"model.layers.1.self_attn.o_proj.weight", {32, 64}},
           {"model.layers.1.self_attn.attention_sink_bias", {4}},
           {"model.layers.1.mlp.gate.weight", {8, 32}},
           {"model.layers.1.mlp.gate.e_score_correction_bias", {8}},
           {"model.layers.1.mlp.switch_mlp.down_proj.weight", {8, 32, 32}},
           {"model.layers.1.mlp.shared_experts.up_proj.weight", {32, 32}},
           {"lm_head.weight", {40, 32}}})
    EXPECT_EQ(shapes[name], shape) << name;
  EXPECT_EQ(shapes.count("model.layers.0.self_attn.attention_sink_bias"), 0u);  // no sinks in full layers
  // The last entry of moe_layer_freq is 1, so layer 3 holds experts and must not also own a dense
  // feed-forward matrix.
  EXPECT_EQ(shapes.count("model.layers.3.mlp.gate_proj.weight"), 0u);
  // The rotary factor applies to the head size of the layer's own kind: 16 x 0.5 = 8 for the full
  // layer and 8 x 0.5 = 4 for the sliding one.
  EXPECT_EQ(m.model->layers[0]->selfAttn->rope->dims, 8);
  EXPECT_EQ(m.model->layers[1]->selfAttn->rope->dims, 4);
  // The reported counts come from num_key_value_heads for sliding layers too, although those
  // layers use 2 key/value heads. Code that sizes buffers from this list must not take it as the
  // sliding layers' real count.
  EXPECT_EQ(m.kvHeads(), (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(m.loraLayers().size(), 4u);
  // Decoding what was encoded and encoding it again must reproduce the same JSON, so no field may
  // be lost or renamed on the way.
  EXPECT_EQ(MiMoV2FlashConfiguration::decode(m.configuration.encode()).encode(), m.configuration.encode());

  // swa is the first position holding 1 and ga the first holding 0. In {2, 1, 0, 2} these are 1
  // and 2, so the value 2 counts as neither. With no 1 present, as in {0, 0, 2, 0}, swaIdx stays
  // at 0.
  struct Indices {
    std::vector<int> pattern;
    size_t swa, ga;
  } patterns[] = {{{0, 1, 1, 1}, 1, 0}, {{0, 0, 2, 0}, 0, 0}, {{2, 1, 0, 2}, 1, 2}};
  for (const auto& p : patterns) {
    MiMoV2FlashModel k(MiMoV2FlashConfiguration::decode(mimoConfig({{"hybrid_layer_pattern", p.pattern}})));
    EXPECT_EQ(k.model->swaIdx, p.swa);
    EXPECT_EQ(k.model->gaIdx, p.ga);
    GenerateParameters params;
    // A limit of 100 is requested to show that it does not override the layer kinds: sliding
    // layers keep their window of 4, and the others still get a cache that does not rotate.
    params.maxKVSize = 100;
    auto caches = k.newCache(&params);
    ASSERT_EQ(caches.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      auto* r = dynamic_cast<RotatingKVCache*>(caches[i].get());
      EXPECT_EQ(r != nullptr, p.pattern[i] == 1) << i;
      if (r) {
        EXPECT_EQ(r->maxCacheSize(), 4);
      }
      if (r) {
        // Nothing is pinned at the start of the window, so the oldest entries are the ones
        // overwritten.
        EXPECT_EQ(r->keep(), 0);
      }
    }
  }
  // 192 x 0.334 = 64.128 rotates 64 features.
  MiMoV2FlashModel wide(MiMoV2FlashConfiguration::decode(
      mimoConfig({{"head_dim", 192}, {"partial_rotary_factor", 0.334}, {"swa_head_dim", 192}})));
  // Layer 0 is a full layer, so head_dim decides here; the fractional product is cut down to a
  // whole number of features.
  EXPECT_EQ(wide.model->layers[0]->selfAttn->rope->dims, 64);

  // A null overlay stands for an absent key. These four are required by the decoder itself, so the
  // failure comes before any model is built.
  for (const char* key : {"topk_method", "swa_v_head_dim", "hybrid_layer_pattern", "scoring_func"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(MiMoV2FlashConfiguration::decode(mimoConfig({{key, nullptr}})), DecodingError);
  }
  // The expert count is optional while decoding, because a model made of dense layers has no use
  // for it. The constructor is what refuses once a layer asks for experts, hence the different
  // exception type.
  try {
    MiMoV2FlashModel bad(MiMoV2FlashConfiguration::decode(mimoConfig({{"n_routed_experts", nullptr}})));
    ADD_FAILURE() << "built";
  } catch (const InvalidConfigurationError& e) {
    EXPECT_STREQ(e.what(), "MiMoV2FlashMoE requires nRoutedExperts.");
  }
  // Without expert layers the expert keys are not needed.
  EXPECT_NO_THROW(MiMoV2FlashModel(MiMoV2FlashConfiguration::decode(
      mimoConfig({{"n_routed_experts", nullptr}, {"moe_layer_freq", {0, 0, 0, 0}}, {"topk_method", "greedy"}}))));
  // Each change decodes as JSON but contradicts the rest of the configuration: lists of 2 and 1
  // entries for 4 layers, 8 experts in 3 groups, 4 sliding query heads over 3 key/value heads, a
  // rotary size far beyond an int, and a negative layer count.
  for (const ConfigJSON& change :
       {ConfigJSON{{"topk_method", "greedy"}}, ConfigJSON{{"hybrid_layer_pattern", {0, 1}}},
        ConfigJSON{{"moe_layer_freq", {1}}}, ConfigJSON{{"partial_rotary_factor", 1e30}},
        ConfigJSON{{"n_group", 3}}, ConfigJSON{{"swa_num_key_value_heads", 3}}, ConfigJSON{{"num_hidden_layers", -1}}}) {
    SCOPED_TRACE(change.dump());
    // Every change holds a single key, so begin() yields the field that the refusal is about.
    expectRefused<MiMoV2FlashModel, MiMoV2FlashConfiguration>(mimoConfig(change), change.begin().key());
  }
}

// The reference picks experts by biased scores but weighs them by unbiased ones. Mixing up the two
// lists would change the weights whenever a correction bias is nonzero.
TEST(MiMoV2FlashTest, GroupLimitedRoutingEqualsAPlainComputation) {
  // Groups are equal runs of the 8 experts. With k 3, 4 groups and keep 2, two groups of 2
  // survive, leaving 4 candidates for 3 places. The case with one group skips the group step, and
  // the case without a scaling value expects a factor of 1. The bias of -2 makes every selection
  // score negative, where a score of zero ranks highest.
  struct Case {
    int k, groups, keep;
    bool norm;
    std::optional<float> scaling;
    float bias;  // added to every correction bias
  } cases[] = {{2, 2, 1, true, 2.5f, 0.0f}, {3, 4, 2, true, {}, 0.0f},  {1, 1, 1, true, 2.0f, 0.0f},
               {2, 4, 1, false, 1.5f, 0.0f}, {4, 2, 1, true, 1.0f, -2.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.k) + " " + std::to_string(c.groups) + " " + std::to_string(c.keep));
    // The base configuration's factor of 2.5 is cleared first; otherwise the case with no scaling
    // value would silently inherit it.
    ConfigJSON change = {{"num_experts_per_tok", c.k}, {"n_group", c.groups}, {"topk_group", c.keep},
                         {"norm_topk_prob", c.norm}, {"routed_scaling_factor", nullptr}};
    if (c.scaling) change["routed_scaling_factor"] = *c.scaling;
    auto m = build(change, 20 + c.k);
    auto& moe = *m->model->layers[1]->moe;
    // The small random part differs from expert to expert and can change the ranking, while the
    // constant shifts all scores alike. For -2 the bias lies between -2.1 and -1.9, so adding a
    // sigmoid below 1 cannot reach zero.
    auto bias = mx::add(mx::random::uniform(-0.1f, 0.1f, {8}, mx::float32, mx::random::key(c.k)), mx::array(c.bias));
    moe.gate->eScoreCorrectionBias = bias;
    auto b = floatValues(bias);
    auto x = mx::random::normal({1, 7, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(c.groups));
    // The reference helper expects a Linear, so the router matrix is wrapped in one without a bias
    // term. It shares the model's weight, and the logits therefore match the router's.
    mx::nn::Linear gateAsLinear(32, 8, false);
    gateAsLinear.weight = moe.gate->weight;
    auto expected = routedReference(gateAsLinear, *moe.switchMLP, x, [&](const std::vector<float>& l) {
      std::vector<float> s, sel;
      // emplace_back returns the stored element, so s receives the plain sigmoid and sel the same
      // value plus the bias.
      for (size_t e = 0; e < 8; ++e) sel.push_back((s.emplace_back(sigmoidOf(l[e]))) + b[e]);
      if (c.groups >= 2) zeroWeakGroups(sel, c.groups, c.keep);
      auto chosen = topK(sel, c.k);
      std::vector<float> w;
      float sum = 0;
      for (int e : chosen) sum += w.emplace_back(s[e]);
      // Normalising applies from two experts upward. Scores 0.6 and 0.2 with a factor of 2.5
      // become 1.875 and 0.625, whereas a single expert scored 0.6 with a factor of 2 keeps 1.2
      // and is not raised to 2. The tiny addend keeps a zero sum from dividing by zero.
      for (float& v : w) v = (c.k >= 2 && c.norm ? v / (sum + 1e-20f) : v) * c.scaling.value_or(1.0f);
      return Route{chosen, w};
    });
    // The shared expert sees every token and is added after routing, so neither the routing
    // weights nor the scaling factor touch it.
    expected = mx::add(expected, (*moe.sharedExperts)(x));
    EXPECT_CLOSE(moe(x), expected, 1e-5f);
  }
}

// Layer 0 has no sinks and a value size half its key size; layer 1 has sinks and the reverse
// ratio. Running both through the same reference catches any place where the two head sizes are
// swapped.
TEST(MiMoV2FlashTest, SinkAttentionAndValueHeadSize) {
  auto m = build({}, 3);
  const int L = 6;
  auto x = mx::random::normal({1, L, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(4));
  for (int layer : {0, 1}) {
    SCOPED_TRACE(layer);
    auto& attn = *m->model->layers[layer]->selfAttn;
    const int H = attn.numAttentionHeads, K = attn.numKeyValueHeads, d = attn.headDim, dv = attn.vHeadDim;
    auto lin = [](const mx::nn::Linear& l, const mx::array& a) { return mx::matmul(a, mx::transpose(l.weight)); };
    auto split = [&](const mx::array& a, int h, int w) {
      // The width is split into heads and the head axis moved ahead of the positions, giving {1,
      // heads, 6, width}.
      return mx::transpose(mx::reshape(a, {1, L, h, w}), {0, 2, 1, 3});
    };
    // Queries and keys are rotated from position 0 while values stay as projected. The model's own
    // rope is used, so this test leaves the rotation itself out of the comparison.
    auto q = (*attn.rope)(split(lin(*attn.wq, x), H, d), 0);
    auto k = (*attn.rope)(split(lin(*attn.wk, x), K, d), 0);
    auto v = split(lin(*attn.wv, x), K, dv);
    // The scale comes from the key size and not the value size: 16 gives 0.25 in layer 0, and 8
    // gives about 0.354 in layer 1.
    auto o = referenceAttention(q, k, v, std::pow(float(d), -0.5f), attn.attentionSinkBias);
    EXPECT_CLOSE(attn(x, AttentionMaskMode::causal(), nullptr), lin(*attn.wo, o), 1e-5f);
  }
  EXPECT_TRUE(m->model->layers[1]->selfAttn->hasSinks);
  QuantizedKVCache quantized(32, 8);
  // A layer with sinks cannot work on quantized keys and values and has to refuse them. The offset
  // check below shows that the refusal comes before anything is appended to the cache.
  EXPECT_THROW((*m->model->layers[1]->selfAttn)(x, AttentionMaskMode::causal(), &quantized), std::runtime_error);
  EXPECT_EQ(quantized.offset(), 0);
}

TEST(MiMoV2FlashTest, CachedDecodingEqualsTheFullPass) {
  // The second variant gives full layers sinks as well, turns group limiting off and removes the
  // shared expert, so both sides of these options run with a cache.
  for (const ConfigJSON& v : {ConfigJSON{}, ConfigJSON{{"add_full_attention_sink_bias", true}, {"n_group", 1},
                                                       {"n_shared_experts", nullptr}}}) {
    SCOPED_TRACE(v.dump());
    auto m = build(v, 5);
    // 40 tokens route 80 pairs at once (sorted experts); the window of 4 is passed.
    expectCachedEqualsFull(*m, 40, 40);
  }
}

// Blocks are 128 x 128, so a 300 x 200 weight needs at least 3 x 2 scales. That grid spans 384 x
// 256 and the 4 x 2 grid 512 x 256; in both cases the padding must be cut off again.
TEST(MiMoV2FlashTest, SanitizeDequantizesStacksAndDrops) {
  // The pad comes from the scale grid, which may reach past the weight.
  for (auto [rows, cols] : {std::pair{3, 2}, {4, 2}}) {
    SCOPED_TRACE(rows);
    std::vector<float> s;
    for (int i = 0; i < rows * cols; ++i) s.push_back(1.0f + i);
    auto w = mx::astype(mx::random::uniform(-1.0f, 1.0f, {300, 200}, mx::float32, mx::random::key(rows)), mx::bfloat16);
    auto out = MiMoV2FlashModel::dequantizeBlockFP8(w, mx::array(s.data(), {rows, cols}, mx::float32));
    ASSERT_EQ(out.shape(), (mx::Shape{300, 200}));
    EXPECT_EQ(out.dtype(), mx::bfloat16);
    auto wf = floatValues(w), of = floatValues(out);
    // The points sit on block borders and in the last corner. Row 127, column 128 uses scale index
    // 1, value 2; row 128, column 5 uses index 2, value 3; row 299, column 199 uses index 5, value
    // 6.
    for (auto [r, c] : {std::pair{0, 0}, {127, 128}, {128, 5}, {299, 199}}) {
      const float e = wf[r * 200 + c] * s[(r / 128) * cols + c / 128];
      EXPECT_NEAR(of[r * 200 + c], e, std::abs(e) * 1e-2f) << r << "," << c;
    }
  }
  // Two rows of scales reach 256 rows at most and cannot cover 300, and a weight with one axis has
  // no blocks to scale.
  EXPECT_THROW(MiMoV2FlashModel::dequantizeBlockFP8(mx::zeros({300, 200}), mx::ones({2, 2})), std::runtime_error);
  EXPECT_THROW(MiMoV2FlashModel::dequantizeBlockFP8(mx::zeros({3}), mx::ones({1, 1})), std::runtime_error);

  MiMoV2FlashModel m(MiMoV2FlashConfiguration::decode(mimoConfig({{"n_routed_experts", 2}, {"n_group", 1}})));
  auto key = [](int l, int e, const char* w, const char* s) {
    return "model.layers." + std::to_string(l) + ".mlp.experts." + std::to_string(e) + "." + w + "." + s;
  };
  // Besides the scaled pair, the map holds what must vanish: a scale without its weight,
  // prediction-block tensors, and sink values for layer 0, which is a full layer without sinks.
  // The sinks of sliding layer 1 must stay.
  WeightMap w = {{"a.weight", mx::ones({2, 3})},
                 {"a.weight_scale_inv", mx::full({1, 1}, 4.0f)},
                 {"b.weight_scale_inv", mx::ones({1, 1})},
                 {"model.mtp.0.weight", mx::ones({2, 3})},
                 {"model.mtp.0.weight_scale_inv", mx::ones({1, 1})},
                 {"model.layers.0.self_attn.attention_sink_bias", mx::ones({2})},
                 {"model.layers.1.self_attn.attention_sink_bias", mx::ones({4})}};
  for (int e = 0; e < 2; ++e)
    for (const char* proj : {"w1", "w2", "w3"}) {
      // Filling each tensor with its expert number makes the stacking order visible: expert 0 must
      // give the first row and expert 1 the second.
      w.emplace(key(2, e, proj, "weight"), mx::full({1, 3}, static_cast<float>(e)));
      w.emplace(key(2, e, proj, "scales"), mx::full({1, 1}, static_cast<float>(e)));
    }
  auto out = m.sanitize(w);
  std::set<std::string> names;
  for (const auto& [k, v] : out) names.insert(k);
  const std::string p = "model.layers.2.mlp.switch_mlp.";
  // Comparing the whole set of names also proves that no per-expert or scale key is left over. The
  // other layers have no expert tensors here, and that is accepted.
  EXPECT_EQ(names, (std::set<std::string>{"a.weight", "model.layers.1.self_attn.attention_sink_bias",
                                          p + "gate_proj.weight", p + "gate_proj.scales", p + "down_proj.weight",
                                          p + "down_proj.scales", p + "up_proj.weight", p + "up_proj.scales"}));
  EXPECT_EQ(floatValues(out.at("a.weight")), std::vector<float>(6, 4.0f));
  EXPECT_EQ(floatValues(out.at(p + "up_proj.weight")), (std::vector<float>{0, 0, 0, 1, 1, 1}));
  // A missing expert names itself; without n_routed_experts expert 0 alone is stacked.
  WeightMap gap = {{key(1, 0, "w1", "weight"), mx::ones({1, 3})}};
  EXPECT_THROW(m.sanitize(gap), std::runtime_error);
  // The same map that fails for two experts now stacks, giving a leading axis of 1. Layer 1 is
  // dense in this model, so stacking follows the tensor names and not the layer kind.
  MiMoV2FlashModel single(MiMoV2FlashConfiguration::decode(
      mimoConfig({{"n_routed_experts", nullptr}, {"moe_layer_freq", {0, 0, 0, 0}}})));
  auto one = single.sanitize(gap);
  ASSERT_TRUE(one.count("model.layers.1.mlp.switch_mlp.gate_proj.weight"));
  EXPECT_EQ(one.at("model.layers.1.mlp.switch_mlp.gate_proj.weight").shape(), (mx::Shape{1, 1, 3}));
}

TEST(MiMoV2FlashTest, CheckpointsLoadThroughTheFactory) {
  testing::TempFolder t;
  auto reference = build({}, 7);
  WeightMap stacked;
  for (const auto& [k, v] : mx::nn::flatten(reference->parameters())) stacked.emplace(k, mx::astype(v, mx::bfloat16));
  // The released layout: one tensor per expert, a multi-token-prediction block.
  WeightMap perExpert;
  // Runs the stacking backwards so that loading has to redo it. Names without the stacked part are
  // copied unchanged.
  for (const auto& [k, v] : stacked) {
    const auto pos = k.find(".switch_mlp.");
    if (pos == std::string::npos) {
      perExpert.emplace(k, v);
      continue;
    }
    // 12 is the length of ".switch_mlp.", so rest starts at the projection name.
    const std::string rest = k.substr(pos + 12), proj = rest.substr(0, rest.find('.'));
    const char* old = proj == "gate_proj" ? "w1" : proj == "down_proj" ? "w2" : "w3";
    // Taking index e along axis 0 removes the expert axis, turning {8, 32, 32} into {32, 32}.
    for (int e = 0; e < 8; ++e)
      perExpert.emplace(k.substr(0, pos) + ".experts." + std::to_string(e) + "." + old + ".weight", mx::take(v, e, 0));
  }
  perExpert.emplace("model.mtp.layers.0.weight", mx::ones({4}));
  auto ids = tokens(9, 40, 3);
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized);
    // Holds the stacked plain weights that the checkpoint is equivalent to. In the quantized pass
    // they are replaced through the output argument, so the comparison does not count the rounding
    // of the weights as an error.
    WeightMap standsFor = stacked;
    auto checkpoint = quantized ? quantizedCheckpoint(perExpert, "affine") : perExpert;
    if (quantized) quantizedCheckpoint(stacked, "affine", &standsFor);
    // The router matrix is a plain parameter, never quantized.
    for (int l = 1; l < 4 && quantized; ++l) {
      // Layer 0 is dense, so routers start at layer 1. The matrix must be restored in both maps,
      // or the two models would route by different logits.
      const std::string g = "model.layers." + std::to_string(l) + ".mlp.gate.";
      checkpoint.erase(g + "scales");
      checkpoint.erase(g + "biases");
      checkpoint.insert_or_assign(g + "weight", stacked.at(g + "weight"));
      standsFor.insert_or_assign(g + "weight", stacked.at(g + "weight"));
    }
    ConfigJSON config = mimoConfig();
    if (quantized) config["quantization"] = {{"group_size", 32}, {"bits", 4}};
    auto folder = writeFolder(t, quantized ? "q4" : "bf16", config, checkpoint);
    auto context = loadFolder(t, folder);
    // Confirms that the factory chose this family from the configuration's model_type.
    ASSERT_TRUE(dynamic_cast<MiMoV2FlashModel*>(context.model.get()));
    auto expected = build({}, 7);
    load(*expected, standsFor);
    // four layers of 4-bit products on 8-bit activations: a few percent apart
    EXPECT_CLOSE((*context.model)(ids, nullptr), (*expected)(ids, nullptr), quantized ? 8e-2f : 1e-2f);
  }
  // The weights are fine here, so the load has to stop on the configuration, and the message must
  // name the key at fault.
  auto bad = writeFolder(t, "bad", mimoConfig({{"topk_method", "greedy"}}), perExpert);
  EXPECT_NE(loadError(t, bad).find("topk_method"), std::string::npos) << loadError(t, bad);
}

}  // namespace
}  // namespace lm::moe
