// The AfMoE family: defaults, layer kinds and caches, gated attention without position
// encoding on full layers, selection-only expert bias with group limit and route scale,
// expert stacking, loading through the factory and cached decoding.
#include <cmath>

#include "lm/models/families/afmoe.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "moe_test_util.h"

namespace lm::moe {
namespace {

// Builds tiny random AfMoE networks from a JSON configuration and checks them against the same
// arithmetic written out with plain loops and array operations. A test overlays the four-layer
// base configuration with the keys it is about and decodes the result; where numbers are compared,
// the model is filled with seeded weights and one module or the whole network runs on random
// input. The checkpoint test goes through a model folder on disk instead, and compares the loaded
// model with a second one filled in memory from the matching tensors.
ConfigJSON afmoeConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "afmoe"},
                  {"vocab_size", 40},
                  {"hidden_size", 32},
                  {"intermediate_size", 48},
                  {"moe_intermediate_size", 32},
                  {"num_hidden_layers", 4},
                  {"num_attention_heads", 4},
                  {"num_key_value_heads", 2},
                  {"head_dim", 8},
                  {"num_experts", 8},
                  {"num_experts_per_tok", 2},
                  {"num_shared_experts", 1},
                  {"num_dense_layers", 1},
                  {"layer_types", {"sliding_attention", "full_attention", "sliding_attention", "full_attention"}},
                  {"sliding_window", 4}};
  return merged(c, extra);
}

// The random weights are drawn for the built model from the seed, so a test that compares two
// configurations passes the same seed to both and leaves the configuration as the only difference.
std::shared_ptr<AfMoEModel> build(const ConfigJSON& extra, uint64_t seed = 1) {
  auto m = std::make_shared<AfMoEModel>(AfMoEConfiguration::decode(afmoeConfig(extra)));
  load(*m, randomWeights(*m, seed));
  return m;
}

float sigmoidOf(float x) { return 1.0f / (1.0f + std::exp(-x)); }

TEST(AfMoETest, DefaultsLayerKindsAndCaches) {
  // "layer_types" is given because decoding without it throws, as the empty object below shows;
  // the values checked next are therefore defaults.
  auto d = AfMoEConfiguration::decode(ConfigJSON{{"layer_types", {"full_attention"}}});
  EXPECT_EQ(d.vocabularySize, 200192);
  EXPECT_EQ(d.hiddenLayers, 32);
  EXPECT_EQ(d.headDim, 64);
  EXPECT_EQ(d.numExperts, 128);
  EXPECT_TRUE(d.mupEnabled);
  EXPECT_TRUE(d.routeNorm);
  EXPECT_FLOAT_EQ(d.routeScale, 2.826f);
  EXPECT_EQ(d.scoreFunc, "sigmoid");
  EXPECT_EQ(d.nGroup, 1);
  EXPECT_EQ(d.slidingWindow, 2048);
  EXPECT_EQ(d.modelType, "afmoe");
  EXPECT_FALSE(d.encode().contains("rope_scaling"));
  EXPECT_EQ(d.encode().size(), 25u);
  EXPECT_THROW(AfMoEConfiguration::decode(ConfigJSON::object()), DecodingError);
  // A string where a boolean belongs is an error and does not fall back to the default of true.
  EXPECT_THROW(AfMoEConfiguration::decode(afmoeConfig({{"mup_enabled", "yes"}})), DecodingError);

  // Four layer_types entries build four layers whatever num_hidden_layers says.
  AfMoEModel m(AfMoEConfiguration::decode(
      afmoeConfig({{"num_hidden_layers", 32}, {"layer_types", {"sliding_attention", "full_attention", "attention",
                                                               "sliding_attention"}}})));
  // Layers and caches follow the four "layer_types" entries, while kvHeads() follows
  // num_hidden_layers and has 32 entries here, so the two lengths must not be taken as equal.
  EXPECT_EQ(m.model->layers.size(), 4u);
  EXPECT_EQ(m.kvHeads().size(), 32u);
  // Both indices name the first layer of their kind: "full_attention" first appears at 1 and
  // "sliding_attention" at 0, although layer 3 slides too.
  EXPECT_EQ(m.model->faIdx, 1u);
  EXPECT_EQ(m.model->swaIdx, std::optional<size_t>(0));
  GenerateParameters p;
  // The limit differs from sliding_window so that the checks below can tell them apart: sliding
  // layers must report 4, not 100, and the other layers must not become rotating because of it.
  p.maxKVSize = 100;
  auto caches = m.newCache(&p);
  ASSERT_EQ(caches.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    auto* r = dynamic_cast<RotatingKVCache*>(caches[i].get());
    // Only the exact name "sliding_attention" gives a rotating cache and a position encoding. The
    // plain "attention" of layer 2 is handled like a full layer and gets neither.
    EXPECT_EQ(r != nullptr, i == 0 || i == 3) << i;
    if (r) {
      EXPECT_EQ(r->maxCacheSize(), 4);
    }
    EXPECT_EQ(m.model->layers[i]->selfAttn->rope != nullptr, i == 0 || i == 3) << i;
  }
  auto shapes = parameterShapes(m);
  // Weights are [outputs, inputs]. Layer 0 is dense (num_dense_layers is 1), hence 48 x 32; the
  // attention gate gives 4 heads * 8 = 32 outputs; the query norm covers one head of 8; expert
  // weights carry a leading axis of 8. An absent name yields an empty shape from operator[] and so
  // fails the comparison.
  for (const auto& [name, shape] : std::map<std::string, mx::Shape>{
           {"model.layers.0.mlp.gate_proj.weight", {48, 32}},
           {"model.layers.1.self_attn.gate_proj.weight", {32, 32}},
           {"model.layers.1.self_attn.q_norm.weight", {8}},
           {"model.layers.1.mlp.router.gate.weight", {8, 32}},
           {"model.layers.1.mlp.expert_bias", {8}},
           {"model.layers.1.mlp.experts.up_proj.weight", {8, 32, 32}},
           {"model.layers.1.mlp.shared_experts.down_proj.weight", {32, 32}},
           {"model.layers.2.pre_mlp_layernorm.weight", {32}},
           {"model.layers.3.post_mlp_layernorm.weight", {32}},
           {"lm_head.weight", {40, 32}}})
    EXPECT_EQ(shapes[name], shape) << name;
  EXPECT_EQ(m.loraLayers().size(), 4u);
  EXPECT_EQ(AfMoEConfiguration::decode(m.configuration.encode()).encode(), m.configuration.encode());

  AfMoEModel none(AfMoEConfiguration::decode(afmoeConfig({{"layer_types", {"full_attention", "full_attention"}},
                                                          {"num_shared_experts", 0}, {"tie_word_embeddings", true}})));
  EXPECT_FALSE(none.model->swaIdx);
  EXPECT_EQ(parameterShapes(none).count("model.layers.1.mlp.shared_experts.up_proj.weight"), 0u);
  EXPECT_EQ(parameterShapes(none).count("lm_head.weight"), 0u);

  // Position scale: only a "linear" "type" with a readable factor.
  struct Rope {
    // A linear factor of 4 becomes a position scale of 1 / 4 = 0.25. A factor written as a string,
    // or the type under "rope_type", leaves the scale at 1.
    ConfigJSON scaling;
    float scale;
  } ropes[] = {{{{"type", "linear"}, {"factor", 4}}, 0.25f},
               {{{"type", "linear"}, {"factor", "4"}}, 1.0f},
               {{{"rope_type", "linear"}, {"factor", 4}}, 1.0f},
               {{{"type", "yarn"}, {"factor", 4}}, 1.0f}};
  for (const auto& r : ropes) {
    AfMoEModel s(AfMoEConfiguration::decode(afmoeConfig({{"rope_scaling", r.scaling}})));
    // Layer 0 is looked at because it slides; a full layer has no rope to dereference.
    EXPECT_EQ(s.model->layers[0]->selfAttn->rope->scale, r.scale) << r.scaling.dump();
  }

  // Each change breaks one rule of the base configuration, for example 9 chosen experts out of 8,
  // or 3 groups, which do not divide 8 experts. The changed key is handed on as the one the
  // refusal is about.
  for (const ConfigJSON& change :
       {ConfigJSON{{"vocab_size", 0}}, ConfigJSON{{"num_hidden_layers", -1}}, ConfigJSON{{"head_dim", 7}},
        ConfigJSON{{"num_experts_per_tok", 9}}, ConfigJSON{{"n_group", 3}}, ConfigJSON{{"num_key_value_heads", 3}}}) {
    SCOPED_TRACE(change.dump());
    expectRefused<AfMoEModel, AfMoEConfiguration>(afmoeConfig(change), change.begin().key());
  }
}

TEST(AfMoETest, RoutingEqualsAPlainComputation) {
  struct Case {
    int k, groups, keep;
    bool norm;
    std::string score;
    int favoured;  // -1: small random biases
  } cases[] = {{2, 1, 1, true, "sigmoid", -1}, {2, 4, 1, true, "sigmoid", -1}, {3, 4, 4, false, "softmax", -1},
               {1, 1, 1, true, "sigmoid", 5},  {2, 2, 1, true, "softmax", 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.k) + " " + std::to_string(c.groups) + " " + c.score);
    auto m = build({{"num_experts_per_tok", c.k}, {"n_group", c.groups}, {"topk_group", c.keep},
                    {"route_norm", c.norm}, {"score_func", c.score}, {"route_scale", 1.5}},
                   30 + c.k);
    auto& moe = *m->model->layers[1]->moe;
    std::vector<float> b(8);
    // Without a favoured expert the biases are -0.15, -0.05, 0.05, 0.15, -0.1, 0, 0.1 and -0.15.
    // Scores lie between 0 and 1, so a bias of 50 forces its expert into the selection whatever
    // the logits are.
    for (int e = 0; e < 8; ++e) b[e] = c.favoured == e ? 50.0f : 0.05f * ((e * 37) % 7 - 3);
    moe.expertBias = mx::array(b.data(), {8}, mx::float32);
    auto x = mx::random::normal({1, 6, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(c.groups));
    auto expected = routedReference(*moe.router->gate, *moe.experts, x, [&](const std::vector<float>& l) {
      std::vector<float> s(8), sel(8);
      // Subtracting the largest logit keeps every exponential at 1 or below and leaves the softmax
      // quotient unchanged.
      float total = 0, top = *std::max_element(l.begin(), l.end());
      for (int e = 0; e < 8; ++e) total += std::exp(l[e] - top);
      for (int e = 0; e < 8; ++e) {
        s[e] = c.score == "sigmoid" ? sigmoidOf(l[e]) : std::exp(l[e] - top) / total;
        // Two lists are kept apart on purpose: sel decides which experts run, s is what their
        // outputs are weighted with. Using sel for both would let the bias leak into the output.
        sel[e] = s[e] + b[e];
      }
      if (c.groups >= 2) zeroWeakGroups(sel, c.groups, c.keep);
      auto chosen = topK(sel, c.k);
      if (c.favoured >= 0) {
        EXPECT_EQ(std::count(chosen.begin(), chosen.end(), c.favoured), 1);
      }
      std::vector<float> w;
      float sum = 0;
      // emplace_back returns the new element, so one pass both fills the weights and sums them.
      for (int e : chosen) sum += w.emplace_back(s[e]);
      // Scores 0.6 and 0.2 become 0.75 and 0.25, then 1.125 and 0.375 with the route scale of 1.5.
      // A single expert is not normalised, since that would turn its weight into 1 and lose the
      // score.
      for (float& v : w) v = (c.k >= 2 && c.norm ? v / sum : v) * 1.5f;
      return Route{chosen, w};
    });
    // The shared expert is added once per token, outside the route weights and their scale.
    EXPECT_CLOSE(moe(x), mx::add(expected, (*moe.sharedExperts)(x)), 1e-5f);
  }
}

TEST(AfMoETest, GatedAttentionRotatesOnlySlidingLayers) {
  auto m = build({}, 4);
  const int L = 5;
  auto x = mx::random::normal({1, L, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(8));
  for (int layer : {0, 1}) {
    SCOPED_TRACE(layer);
    auto& a = *m->model->layers[layer]->selfAttn;
    auto lin = [](const mx::nn::Linear& l, const mx::array& v) { return mx::matmul(v, mx::transpose(l.weight)); };
    auto rms = [](const mx::array& v, const mx::array& w) {
      return mx::multiply(mx::multiply(v, mx::rsqrt(mx::add(mx::mean(mx::square(v), -1, true), mx::array(1e-5f)))), w);
    };
    auto split = [&](const mx::array& v, int h) { return mx::transpose(mx::reshape(v, {1, L, h, 8}), {0, 2, 1, 3}); };
    // The norms act on each head's 8 features after the split and before any rotation. Queries
    // have 4 heads, keys and values 2.
    auto q = rms(split(lin(*a.qProj, x), 4), a.qNorm->weight), k = rms(split(lin(*a.kProj, x), 2), a.kNorm->weight);
    if (layer == 0) {  // sliding: non-traditional rotation at base 10000
      q = referenceRotation(q, 8, 10000.0f);
      k = referenceRotation(k, 8, 10000.0f);
    }
    auto o = referenceAttention(q, k, split(lin(*a.vProj, x), 2), std::pow(8.0f, -0.5f));
    // The gate is computed from the layer's input, not from the attention result, and is applied
    // before the output projection.
    o = mx::multiply(o, mx::sigmoid(lin(*a.gateProj, x)));
    EXPECT_CLOSE(a(x, AttentionMaskMode::causal(), nullptr), lin(*a.oProj, o), 1e-5f);
  }
}

TEST(AfMoETest, CachedDecodingEqualsTheFullPass) {
  for (const ConfigJSON& v :
       {ConfigJSON{}, ConfigJSON{{"mup_enabled", false}, {"tie_word_embeddings", true}, {"n_group", 2}}}) {
    SCOPED_TRACE(v.dump());
    auto m = build(v, 5);
    // 36 tokens run well past the sliding window of 4, so the rotating caches have to overwrite
    // old entries during the comparison.
    expectCachedEqualsFull(*m, 40, 36);
  }
  // The embeddings are scaled by sqrt(32) unless mup is off.
  auto on = build({}, 6), off = build({{"mup_enabled", false}}, 6);
  auto ids = tokens(3, 40, 2);
  // This shows only that the flag reaches the logits; the size of the factor is not measured.
  EXPECT_GT(maxAbsDiff((*on)(ids, nullptr), (*off)(ids, nullptr)), 1e-3f);
}

TEST(AfMoETest, PerExpertCheckpointsLoadThroughTheFactory) {
  testing::TempFolder t;
  const ConfigJSON tied = {{"tie_word_embeddings", true}};
  auto reference = build(tied, 7);
  WeightMap stacked;
  for (const auto& [k, v] : mx::nn::flatten(reference->parameters())) stacked.emplace(k, mx::astype(v, mx::bfloat16));
  WeightMap perExpert;
  for (const auto& [k, v] : stacked) {
    const auto pos = k.find(".mlp.experts.");
    if (pos == std::string::npos) {
      perExpert.emplace(k, v);
      continue;
    }
    // The offset 13 is the length of ".mlp.experts.". One [8, 32, 32] tensor
    // "….mlp.experts.up_proj.weight" becomes eight [32, 32] tensors such as
    // "….mlp.experts.5.up_proj.weight".
    const std::string rest = k.substr(pos + 13);  // "<proj>.weight"
    for (int e = 0; e < 8; ++e)
      perExpert.emplace(k.substr(0, pos) + ".mlp.experts." + std::to_string(e) + "." + rest, mx::take(v, e, 0));
  }
  perExpert.emplace("model.layers.0.self_attn.rotary_emb.inv_freq", mx::ones({4}));
  auto ids = tokens(9, 40, 3);
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized);
    WeightMap standsFor = stacked;
    auto checkpoint = quantized ? quantizedCheckpoint(perExpert, "affine") : perExpert;
    // The checkpoint itself holds per-expert tensors, but the comparison model takes stacked
    // names, so the stacked weights are quantized a second time just to fill standsFor.
    if (quantized) quantizedCheckpoint(stacked, "affine", &standsFor);
    if (!quantized) checkpoint.emplace("lm_head.weight", mx::ones({40, 32}));  // a stray head of a tied model
    ConfigJSON config = afmoeConfig(tied);
    if (quantized) config["quantization"] = {{"group_size", 32}, {"bits", 4}};
    auto context = loadFolder(t, writeFolder(t, quantized ? "q4" : "bf16", config, checkpoint));
    ASSERT_TRUE(dynamic_cast<AfMoEModel*>(context.model.get()));
    auto expected = build(tied, 7);
    load(*expected, standsFor);
    EXPECT_CLOSE((*context.model)(ids, nullptr), (*expected)(ids, nullptr), quantized ? 5e-2f : 1e-2f);
  }
  // A missing expert fails the load.
  perExpert.erase("model.layers.2.mlp.experts.5.down_proj.weight");
  // The error has to name the per-expert key that is absent, not the stacked tensor it would have
  // gone into.
  auto gap = writeFolder(t, "gap", afmoeConfig(tied), perExpert);
  EXPECT_NE(loadError(t, gap).find("experts.5.down_proj.weight"), std::string::npos) << loadError(t, gap);
}

}  // namespace
}  // namespace lm::moe
