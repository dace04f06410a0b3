// The Qwen3MoE and PhiMoE families: which layers are sparse, the routing of each family
// against a plain per-token computation, the stacking of per-expert checkpoint tensors,
// and cached decoding through the expert layers.
#include <algorithm>
#include <numeric>

#include "../model_test_util.h"
#include "lm/models/families/phimoe.h"
#include "lm/models/families/qwen3_moe.h"

namespace lm::modeltest {
namespace {

// Checks two expert families with different routing rules against the same per-token reference.
// routedReference picks the top experts from the router logits and leaves their weights to a
// callback: Qwen3MoE takes a softmax over all experts and then selects, PhiMoE selects first and
// takes the softmax over the chosen logits. Other tests feed per-expert tensors to sanitize or the
// factory and compare cached decoding with a full pass. This base configuration gives dense layers
// a width of 48 and experts 16, so a weight's shape tells which kind of layer owns it.
ConfigJSON qwenMoEConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "qwen3_moe"}, {"hidden_size", 32},         {"num_hidden_layers", 4},
                  {"intermediate_size", 48},    {"num_attention_heads", 4},  {"num_key_value_heads", 2},
                  {"head_dim", 16},             {"num_experts", 4},          {"num_experts_per_tok", 2},
                  {"decoder_sparse_step", 1},   {"mlp_only_layers", ConfigJSON::array()},
                  {"moe_intermediate_size", 16}, {"rms_norm_eps", 1e-6},     {"vocab_size", 40}};
  return merged(c, extra);
}

// The head width is 32 / 4 = 8, which gives 4 rotary pairs, and the two context lengths have the
// ratio 131072 / 4096 = 32. The rope tests below depend on both numbers.
ConfigJSON phiMoEConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "phimoe"},      {"vocab_size", 40},           {"hidden_size", 32},
                  {"intermediate_size", 16},      {"num_hidden_layers", 2},     {"num_attention_heads", 4},
                  {"num_key_value_heads", 2},     {"max_position_embeddings", 131072},
                  {"original_max_position_embeddings", 4096}, {"rms_norm_eps", 1e-5},
                  {"num_local_experts", 4},       {"num_experts_per_tok", 2},   {"rope_theta", 10000.0}};
  return merged(c, extra);
}

// Expert e of the layer applied to one row x [D]: down_e(silu(gate_e x) * up_e x).
mx::array expertOutput(const SwitchGLU& s, int e, const mx::array& x) {
  // Taking index e along axis 0 removes the expert axis, so the weight becomes an [out, in] matrix
  // that multiplies the row as a column vector.
  auto w = [&](const SwitchLinear& l) { return mx::take(l.weight, e, 0); };
  auto g = mx::matmul(w(*s.gateProj), x), u = mx::matmul(w(*s.upProj), x);
  return mx::matmul(w(*s.downProj), mx::multiply(silu(g), u));
}

// Each token's output from its own top-k choice: `weigh` turns the router logits of the
// token and the chosen experts into their weights.
mx::array routedReference(const mx::nn::Linear& gate, const SwitchGLU& experts, int k, const mx::array& x,
                          const std::function<std::vector<float>(const std::vector<float>&, const std::vector<int>&)>& weigh) {
  // Handles a batch of one, as the slices below read batch index 0 alone.
  const int L = x.shape(1), D = x.shape(2);
  std::vector<mx::array> rows;
  for (int t = 0; t < L; ++t) {
    auto row = mx::reshape(mx::slice(x, {0, t, 0}, {1, t + 1, D}), {D});
    auto logits = mx::astype(mx::matmul(gate.weight, row), mx::float32);
    // Arrays are evaluated lazily, so the logits must be computed before their memory is read
    // through data().
    mx::eval(logits);
    std::vector<float> l(logits.data<float>(), logits.data<float>() + logits.size());
    std::vector<int> order(l.size());
    std::iota(order.begin(), order.end(), 0);
    // The stable sort settles equal logits in favour of the lower expert index, which keeps the
    // reference deterministic.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return l[a] > l[b]; });
    // k must not exceed the number of experts: a larger value would pad the list with zeros and
    // count expert 0 again.
    order.resize(k);
    // The callback gets the logits of all experts together with the choice, so it can normalise
    // before or after selecting. It must return one weight per chosen expert, in the same order.
    auto w = weigh(l, order);
    auto out = mx::zeros({D});
    for (int j = 0; j < k; ++j) out = mx::add(out, mx::multiply(expertOutput(experts, order[j], row), mx::array(w[j])));
    rows.push_back(out);
  }
  return mx::reshape(mx::stack(rows, 0), {1, L, D});
}

// Subtracting the maximum keeps every exponent at or below zero, so exp cannot overflow. For [2,
// 1] the terms are 1 and 0.368 with sum 1.368, giving 0.731 and 0.269. The input must not be
// empty, because the maximum is dereferenced.
std::vector<float> softmaxOf(const std::vector<float>& v) {
  const float m = *std::max_element(v.begin(), v.end());
  std::vector<float> e;
  float sum = 0;
  for (float x : v) sum += e.emplace_back(std::exp(x - m));
  for (float& x : e) x /= sum;
  return e;
}

// ---------------------------------------------------------------- Qwen3MoE

TEST(Qwen3MoETest, SparseLayerChoice) {
  // Layer i is expected to be sparse when there are experts, i is not in mlp_only_layers and i + 1
  // is a multiple of decoder_sparse_step; a step of 2 therefore picks layers 1 and 3. The last two
  // cases have a step of 0 and must still build, since no layer there can be sparse.
  struct Case {
    ConfigJSON change;
    std::vector<bool> sparse;
  } cases[] = {
      {{{"mlp_only_layers", {0}}}, {false, true, true, true}},
      {{{"decoder_sparse_step", 2}}, {false, true, false, true}},
      {{{"num_experts", 0}, {"decoder_sparse_step", 0}}, {false, false, false, false}},
      {{{"mlp_only_layers", {0, 1, 2, 3}}, {"decoder_sparse_step", 0}}, {false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    Qwen3MoEModel m(Qwen3MoEConfiguration::decode(qwenMoEConfig(c.change)));
    std::vector<bool> sparse;
    // The cast yields null for a dense feed-forward block, so the vector records the kind of each
    // layer in order.
    for (const auto& layer : m.model->layers)
      sparse.push_back(dynamic_cast<blocks::SwitchExperts*>(layer->mlp.get()) != nullptr);
    EXPECT_EQ(sparse, c.sparse);
    // Dense and sparse layers both have attention, so there is one entry for each of the 4 layers.
    EXPECT_EQ(m.kvHeads().size(), 4u);
  }
  // Layer 0 is now dense and layer 1 sparse, so one model shows both naming schemes and both
  // widths.
  Qwen3MoEModel m(Qwen3MoEConfiguration::decode(qwenMoEConfig({{"mlp_only_layers", {0}}})));
  auto shapes = parameterShapes(m);
  EXPECT_EQ(shapes["model.layers.0.mlp.gate_proj.weight"], (mx::Shape{48, 32}));
  EXPECT_EQ(shapes["model.layers.1.mlp.gate.weight"], (mx::Shape{4, 32}));
  EXPECT_EQ(shapes["model.layers.1.mlp.switch_mlp.gate_proj.weight"], (mx::Shape{4, 16, 32}));
  // The down projection reverses the axes of the other two: 16 inputs and 32 outputs for each of
  // the 4 experts.
  EXPECT_EQ(shapes["model.layers.1.mlp.switch_mlp.down_proj.weight"], (mx::Shape{4, 32, 16}));
  EXPECT_EQ(shapes.count("model.layers.1.self_attn.q_norm.weight"), 1u);
  // Expert layers are not offered to adapters.
  auto lora = m.loraLinearLayers();
  EXPECT_EQ(std::count(lora.begin(), lora.end(), "mlp.switch_mlp.up_proj"), 0);
  // The router is an ordinary linear map and stays in the list. Its name appears once although
  // layers 1 to 3 each have a router, as names are relative to the layer.
  EXPECT_EQ(std::count(lora.begin(), lora.end(), "mlp.gate"), 1);

  // A null list is already a decoding failure, unlike the out-of-range values below, which raise
  // InvalidConfigurationError.
  EXPECT_THROW(Qwen3MoEConfiguration::decode(merged(qwenMoEConfig(), {{"mlp_only_layers", nullptr}})), DecodingError);
  // Here the step of 0 is refused, because the base configuration has experts and no dense-only
  // layers, so the step is needed to choose the layers.
  for (const ConfigJSON& change : {ConfigJSON{{"decoder_sparse_step", 0}}, ConfigJSON{{"num_experts_per_tok", 5}},
                                   ConfigJSON{{"vocab_size", 0}}, ConfigJSON{{"num_hidden_layers", -1}}}) {
    SCOPED_TRACE(change.dump());
    EXPECT_THROW(Qwen3MoEModel(Qwen3MoEConfiguration::decode(qwenMoEConfig(change))), InvalidConfigurationError);
  }
}

TEST(Qwen3MoETest, RoutingEqualsAPlainComputation) {
  for (const bool norm : {false, true}) {
    // Covers a single expert, a real selection and all four experts. With k = 1 normalising turns
    // the weight into 1; with k = 4 it changes nothing beyond rounding, as the probabilities
    // already sum to one.
    for (const int k : {1, 2, 4}) {
      SCOPED_TRACE(std::to_string(k) + (norm ? " normalised" : ""));
      auto m = std::make_shared<Qwen3MoEModel>(Qwen3MoEConfiguration::decode(
          qwenMoEConfig({{"norm_topk_prob", norm}, {"num_experts_per_tok", k}, {"num_hidden_layers", 1}})));
      load(*m, randomWeights(*m, 10 + k));
      // The reference cast throws if the layer is dense, so the test cannot go on with the wrong
      // kind of block.
      auto& block = dynamic_cast<blocks::SwitchExperts&>(*m->model->layers[0]->mlp);
      auto x = mx::random::normal({1, 5, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(k));
      auto expected = routedReference(*block.gate, *block.switchMLP, k, x,
                                      [&](const std::vector<float>& l, const std::vector<int>& chosen) {
                                        // The softmax covers all experts, including those not
                                        // chosen. Probabilities 0.5 and 0.3 for the chosen pair
                                        // stay so without normalising and become 0.625 and 0.375
                                        // with it.
                                        auto p = softmaxOf(l);
                                        std::vector<float> w;
                                        float sum = 0;
                                        for (int e : chosen) sum += w.emplace_back(p[e]);
                                        if (norm)
                                          for (float& v : w) v /= sum;
                                        return w;
                                      });
      EXPECT_CLOSE(block(x), expected, 1e-5f);
    }
  }
}

TEST(Qwen3MoETest, CachedDecodingThroughSortedAndUnsortedExperts) {
  // The variants combine a dense first layer with normalised weights, tied embeddings with
  // alternating dense and sparse layers, and biased attention maps. Layer 1 is sparse in all
  // three.
  for (const ConfigJSON& v : {ConfigJSON{{"mlp_only_layers", {0}}, {"norm_topk_prob", true}},
                              ConfigJSON{{"tie_word_embeddings", true}, {"decoder_sparse_step", 2}},
                              ConfigJSON{{"attention_bias", true}}}) {
    SCOPED_TRACE(v.dump());
    auto m = std::make_shared<Qwen3MoEModel>(Qwen3MoEConfiguration::decode(qwenMoEConfig(v)));
    // "attention_bias" gives each of the four attention maps a bias.
    const auto shapes = parameterShapes(*m);
    // Just one variant contains the key, and it sets it to true, so the presence of the key is
    // enough to decide the expected count.
    for (const char* map : {"q_proj", "k_proj", "v_proj", "o_proj"})
      EXPECT_EQ(shapes.count(std::string("model.layers.1.self_attn.") + map + ".bias"),
                v.contains("attention_bias") ? 1u : 0u)
          << map;
    load(*m, randomWeights(*m, 3));
    // 36 tokens route 72 token-expert pairs at once (the sorted path); steps route 2.
    expectCachedEqualsFull(*m, 40, 36);
  }
}

// Layer 0 is sparse and layer 1 dense, so stacked names may appear for layer 0 alone. Weights hold
// e and scales 10 + e, which makes both the expert order and a mix-up of the two suffixes visible.
TEST(Qwen3MoETest, SanitizeStacksPerExpertTensorsInOrder) {
  Qwen3MoEModel m(Qwen3MoEConfiguration::decode(
      qwenMoEConfig({{"num_hidden_layers", 2}, {"mlp_only_layers", {1}}, {"tie_word_embeddings", true}})));
  WeightMap w = {{"lm_head.weight", mx::zeros({2})}, {"model.norm.weight", mx::zeros({2})}};
  for (int e = 0; e < 4; ++e)
    for (const char* n : {"up_proj", "down_proj", "gate_proj"}) {
      const std::string p = "model.layers.0.mlp.experts." + std::to_string(e) + "." + n;
      w.emplace(p + ".weight", mx::full({2, 3}, static_cast<float>(e)));
      w.emplace(p + ".scales", mx::full({2, 1}, static_cast<float>(10 + e)));
    }
  auto out = m.sanitize(w);
  std::set<std::string> keys;
  for (const auto& [k, v] : out) keys.insert(k);
  std::set<std::string> expected = {"model.norm.weight"};
  for (const char* n : {"up_proj", "down_proj", "gate_proj"})
    for (const char* s : {".weight", ".scales"}) expected.insert(std::string("model.layers.0.mlp.switch_mlp.") + n + s);
  // The exact set also shows that no per-expert name is left over and that lm_head.weight is
  // dropped when the embeddings are tied.
  EXPECT_EQ(keys, expected);
  auto stacked = out.at("model.layers.0.mlp.switch_mlp.down_proj.weight");
  EXPECT_EQ(stacked.shape(), (mx::Shape{4, 2, 3}));
  // The minimum of slice e must be e, so position e along the stacked axis holds expert e.
  for (int e = 0; e < 4; ++e) EXPECT_EQ(mx::min(mx::take(stacked, e, 0)).item<float>(), static_cast<float>(e));
  // Expert 3's scales were filled with 10 + 3.
  EXPECT_EQ(mx::max(mx::take(out.at("model.layers.0.mlp.switch_mlp.up_proj.scales"), 3, 0)).item<float>(), 13.0f);

  // Already stacked: nothing is restacked.
  WeightMap stackedIn = {{"model.layers.0.mlp.switch_mlp.up_proj.weight", mx::zeros({4, 2, 3})}};
  // The input has one projection of one layer; the absent ones are neither demanded nor created.
  EXPECT_EQ(m.sanitize(stackedIn).size(), 1u);
  // A missing expert fails.
  w.erase("model.layers.0.mlp.experts.2.gate_proj.weight");
  EXPECT_THROW(m.sanitize(w), std::runtime_error);
}

// Splits the weights of a randomly filled model into per-expert tensors, writes them to a folder
// and expects the loaded model to give the same logits. The first change leaves layers 1 to 3
// sparse. In the second the step selects layers 1 and 3 and the list removes 3, so layer 1 is the
// only sparse one.
TEST(Qwen3MoETest, PerExpertCheckpointsWithDenseFirstLayersLoadThroughTheFactory) {
  // The dense layers ("mlp_only_layers", "decoder_sparse_step") may come first: the
  // experts of every sparse layer are stacked all the same.
  testing::TempFolder t;
  for (const ConfigJSON& change : {ConfigJSON{{"mlp_only_layers", {0}}},
                                   ConfigJSON{{"mlp_only_layers", {0, 3}}, {"decoder_sparse_step", 2}}}) {
    SCOPED_TRACE(change.dump());
    const auto config = qwenMoEConfig(change);
    auto expected = std::make_shared<Qwen3MoEModel>(Qwen3MoEConfiguration::decode(config));
    auto weights = randomWeights(*expected, 9);
    load(*expected, weights);
    WeightMap published;
    for (const auto& [k, v] : weights) {
      // The search text includes both dots and is 12 characters long, hence at + 12 below:
      // "model.layers.1.mlp.switch_mlp.up_proj.weight" becomes
      // "model.layers.1.mlp.experts.0.up_proj.weight" for expert 0.
      auto at = k.find(".switch_mlp.");
      if (at == std::string::npos) {
        published.emplace(k, v);
        continue;
      }
      for (int e = 0; e < 4; ++e)
        published.emplace(k.substr(0, at) + ".experts." + std::to_string(e) + "." + k.substr(at + 12),
                          mx::take(v, e, 0));
    }
    // These two checks make sure the folder has the intended layout, a dense layer 0 ahead of a
    // sparse layer 1 with four experts, before anything is loaded.
    ASSERT_TRUE(published.count("model.layers.1.mlp.experts.3.down_proj.weight"));
    ASSERT_TRUE(published.count("model.layers.0.mlp.gate_proj.weight"));
    // The number of changed keys, 1 or 2, keeps the folder names apart inside the shared temporary
    // folder. A further change with the same number of keys would reuse a name.
    auto context = loadFolder(t, writeFolder(t, "dense-first" + std::to_string(change.size()), config, published));
    auto ids = tokens(7, 40, 2);
    EXPECT_LT(maxAbsDiff((*context.model)(ids, nullptr), (*expected)(ids, nullptr)), 1e-4f);
  }
}

// ---------------------------------------------------------------- PhiMoE

TEST(PhiMoETest, NamesAndLongContextRope) {
  PhiMoEModel m(PhiMoEConfiguration::decode(phiMoEConfig({{"num_hidden_layers", 1}})));
  std::set<std::string> expected = {"model.embed_tokens.weight", "model.layers.0.block_sparse_moe.gate.weight"};
  for (const char* p : {"model.layers.0.self_attn.q_proj", "model.layers.0.self_attn.k_proj",
                        "model.layers.0.self_attn.v_proj", "model.layers.0.self_attn.o_proj",
                        "model.layers.0.input_layernorm", "model.layers.0.post_attention_layernorm", "model.norm",
                        "lm_head"}) {
    // Attention maps, norms and the output head each have a weight and a bias, while the
    // embedding, the router and the expert projections have a weight only.
    expected.insert(std::string(p) + ".weight");
    expected.insert(std::string(p) + ".bias");
  }
  for (const char* p : {"gate_proj", "up_proj", "down_proj"})
    expected.insert(std::string("model.layers.0.block_sparse_moe.switch_mlp.") + p + ".weight");
  EXPECT_EQ(parameterNames(m), expected);
  EXPECT_EQ(parameterShapes(m)["model.layers.0.block_sparse_moe.switch_mlp.gate_proj.weight"], (mx::Shape{4, 16, 32}));

  // Without scaling: unit factors, magnitude sqrt(1 + ln 32 / ln 4096) = sqrt(17/12).
  auto& rope = dynamic_cast<SuScaledRoPE&>(*m.model->layers[0]->attention->rope);
  EXPECT_NEAR(rope._shortScale, std::sqrt(17.0f / 12.0f), 1e-6f);
  EXPECT_NEAR(rope._longScale, std::sqrt(17.0f / 12.0f), 1e-6f);
  // The rotation covers one head: 32 features / 4 heads.
  EXPECT_EQ(rope.dims, 8);
  // Magnitudes given in rope_scaling replace the computed sqrt(17/12), and the factor of 9 does
  // not change them.
  PhiMoEModel given(PhiMoEConfiguration::decode(phiMoEConfig(
      {{"rope_scaling", {{"short_mscale", 1.25}, {"long_mscale", 1.5}, {"type", "longrope"}, {"factor", 9.0}}}})));
  auto& givenRope = dynamic_cast<SuScaledRoPE&>(*given.model->layers[0]->attention->rope);
  EXPECT_FLOAT_EQ(givenRope._shortScale, 1.25f);
  EXPECT_FLOAT_EQ(givenRope._longScale, 1.5f);

  EXPECT_THROW(PhiMoEConfiguration::decode(merged(phiMoEConfig(), {{"rope_theta", nullptr}})), DecodingError);
  EXPECT_THROW(PhiMoEConfiguration::decode(merged(phiMoEConfig(), {{"model_type", nullptr}})), DecodingError);
  // A hidden size of 36 would make heads of width 9, which cannot be split into rotary pairs, and
  // three short factors do not fit the 4 pairs of a head of width 8. Any exception type is
  // accepted here.
  for (const ConfigJSON& change : {ConfigJSON{{"num_attention_heads", 0}}, ConfigJSON{{"hidden_size", 36}},
                                   ConfigJSON{{"num_experts_per_tok", 0}},
                                   ConfigJSON{{"rope_scaling", {{"short_factor", {1.0, 2.0, 3.0}}}}}}) {
    SCOPED_TRACE(change.dump());
    EXPECT_ANY_THROW(PhiMoEModel(PhiMoEConfiguration::decode(phiMoEConfig(change))));
  }
}

// Compares the block with the reference on random weights, then replaces the router weight to
// check one choice whose numbers are known in advance.
TEST(PhiMoETest, RoutingBySoftmaxOverTheChosenLogits) {
  auto m = std::make_shared<PhiMoEModel>(PhiMoEConfiguration::decode(phiMoEConfig({{"num_hidden_layers", 1}})));
  load(*m, randomWeights(*m, 21));
  auto& block = *m->model->layers[0]->mlp;
  // Selects first and normalises afterwards, so the logits of the experts left out have no
  // influence and the weights sum to one.
  auto weigh = [](const std::vector<float>& l, const std::vector<int>& chosen) {
    std::vector<float> picked;
    for (int e : chosen) picked.push_back(l[e]);
    return softmaxOf(picked);
  };
  auto x = mx::random::normal({1, 6, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(4));
  EXPECT_CLOSE(block(x), routedReference(*block.gate, *block.switchMLP, 2, x, weigh), 1e-5f);
  // Router logits [2, 1, 0.5, 3]: experts 3 and 0 with weights 0.731 and 0.269.
  auto row = std::vector<float>(32, 0.0f);
  // With a one in feature 0 and zeros elsewhere, the router logits are exactly the first column of
  // its weight matrix.
  row[0] = 1.0f;
  auto gateWeight = mx::concatenate({mx::reshape(mx::array({2.0f, 1.0f, 0.5f, 3.0f}), {4, 1}), mx::zeros({4, 31})}, 1);
  // Only the router is replaced; the experts keep their random weights, so the outputs of experts
  // 3 and 0 still differ.
  block.gate->weight = gateWeight;
  auto one = mx::array(row.data(), {1, 1, 32}, mx::float32);
  // The chosen logits 3 and 2 differ by 1, so the larger weight is 1 / (1 + exp(-1)) = 0.7310586
  // and the other is the remainder.
  auto expected = mx::add(mx::multiply(expertOutput(*block.switchMLP, 3, mx::reshape(one, {32})), mx::array(0.7310586f)),
                          mx::multiply(expertOutput(*block.switchMLP, 0, mx::reshape(one, {32})), mx::array(0.2689414f)));
  EXPECT_CLOSE(block(one), mx::reshape(expected, {1, 1, 32}), 1e-5f);
}

TEST(PhiMoETest, CachedDecodingAndLongFactorsPastTheOriginalLength) {
  auto m = std::make_shared<PhiMoEModel>(PhiMoEConfiguration::decode(phiMoEConfig()));
  load(*m, randomWeights(*m, 5));
  // The 36 tokens stay far below the original length of 4096, so this comparison runs on the short
  // factors.
  expectCachedEqualsFull(*m, 40, 36);
  // Past the original length the long factors apply to the whole call; up to it the
  // short (here unit) ones.
  const ConfigJSON unitScales = {{"short_mscale", 1.0}, {"long_mscale", 1.0}};
  // Both models fix the magnitudes at 1. Otherwise they would be derived from different original
  // lengths, 4096 and 4, and hide the effect of the factors.
  auto plain = std::make_shared<PhiMoEModel>(PhiMoEConfiguration::decode(phiMoEConfig({{"rope_scaling", unitScales}})));
  // One factor for each of the 4 rotary pairs. Unit short factors make the scaled model behave
  // like the plain one until its length is passed.
  std::vector<double> shortF(4, 1.0), longF = {2.0, 3.0, 4.0, 5.0};
  auto scaled = std::make_shared<PhiMoEModel>(PhiMoEConfiguration::decode(
      phiMoEConfig({{"original_max_position_embeddings", 4},
                    {"rope_scaling", merged(unitScales, {{"short_factor", shortF}, {"long_factor", longF}})}})));
  // One set of weights serves both models, so a difference in their output can come only from the
  // rotary embedding.
  auto w = randomWeights(*scaled, 5);
  load(*scaled, w);
  load(*plain, w);
  auto ids = tokens(6, 40, 9);
  // Exactly 4 tokens, the original length, which is the last length that still uses the short
  // factors.
  auto within = (*scaled)(mx::slice(ids, {0, 0}, {1, 4}), nullptr);
  // Attention is causal, so the first 4 positions of the plain model's longer pass can stand for a
  // pass over those 4 tokens alone.
  EXPECT_CLOSE(within, mx::slice((*plain)(ids, nullptr), {0, 0, 0}, {1, 4, 40}), 1e-4f);
  auto beyond = (*scaled)(ids, nullptr);
  // Even the first 4 positions change in the longer call, which shows that the long factors are
  // not limited to the positions past the limit.
  EXPECT_GT(maxAbsDiff(mx::slice(beyond, {0, 0, 0}, {1, 4, 40}), within), 1e-3f);
}

// Gives the tensors of expert e the value e under the source names w1, w2 and w3, each with scales
// and biases, and expects them under the three projection names.
TEST(PhiMoETest, SanitizeStacksW1W2W3WithTheirCompanions) {
  PhiMoEModel m(PhiMoEConfiguration::decode(phiMoEConfig({{"num_hidden_layers", 1}})));
  WeightMap w = {{"model.layers.0.block_sparse_moe.gate.weight", mx::zeros({4, 32})}};
  for (int e = 0; e < 4; ++e)
    for (const char* src : {"w1", "w2", "w3"})
      for (const char* s : {".weight", ".scales", ".biases"})
        w.emplace("model.layers.0.block_sparse_moe.experts." + std::to_string(e) + "." + src + s,
                  mx::full({2, 2}, static_cast<float>(e)));
  auto out = m.sanitize(w);
  // The router weight plus 3 projections with 3 suffixes each: the 36 per-expert tensors shrink to
  // 9 stacked ones.
  EXPECT_EQ(out.size(), 1u + 9u);
  const std::string p = "model.layers.0.block_sparse_moe.switch_mlp.";
  for (const char* t : {"gate_proj", "down_proj", "up_proj"})
    for (const char* s : {".weight", ".scales", ".biases"}) {
      ASSERT_EQ(out.count(p + t + s), 1u) << t << s;
      // Slice 2 must hold expert 2's value for the companions as well as for the weights.
      EXPECT_EQ(mx::max(mx::take(out.at(p + t + s), 2, 0)).item<float>(), 2.0f);
    }
  WeightMap stacked = {{p + "gate_proj.weight", mx::zeros({4, 16, 32})}};
  EXPECT_EQ(m.sanitize(stacked).size(), 1u);
  // Removes one weight while its scales and biases remain, so three of four experts are left for
  // that tensor and stacking must fail.
  w.erase("model.layers.0.block_sparse_moe.experts.3.w2.weight");
  EXPECT_THROW(m.sanitize(w), std::runtime_error);
}

}  // namespace
}  // namespace lm::modeltest
