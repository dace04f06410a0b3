// The OlmoE family: top-k routing over gathered experts, stacking of per-expert
// checkpoint tensors, loading through the factory.
#include "lm/models/families/olmoe.h"

#include <algorithm>
#include <numeric>

#include "../dense/folder_test_support.h"
#include "lm/runtime/layers/masks.h"
#include "mx/quantized.h"

namespace lm::foldertest {
namespace {

// Checks OlmoE from configuration to loaded folder on models small enough to recompute by hand.
// Each test starts from this base object, lays its own changes over it and builds a randomly
// weighted model through decodeOlmoE or OlmoEConfiguration::decode. The routing test recomputes
// the expert block token by token, while the folder tests split the stacked expert tensors of a
// reference model into per-expert names, load them back and compare logits. The sizes fix the
// expected shapes: 32 features over 4 heads give a head width of 8, and 2 key/value heads give 16.
ConfigJSON olmoeConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  return merged({{"model_type", "olmoe"},
                 {"hidden_size", 32},
                 {"num_hidden_layers", 2},
                 {"intermediate_size", 16},
                 {"num_attention_heads", 4},
                 {"num_key_value_heads", 2},
                 {"rms_norm_eps", 1e-5},
                 {"vocab_size", 50},
                 {"num_experts", 4},
                 {"num_experts_per_tok", 2}},
                extra);
}

OlmoEConfiguration decodeOlmoE(const ConfigJSON& extra = ConfigJSON::object()) {
  return OlmoEConfiguration::decode(olmoeConfig(extra));
}

TEST(OlmoETest, ConfigurationAndLimits) {
  auto c = decodeOlmoE();
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.normTopkProb);
  // Compares the encoded forms, so a field that encode writes but decode drops or alters shows up
  // as a difference.
  EXPECT_EQ(OlmoEConfiguration::decode(c.encode()).encode(), c.encode());
  OlmoEModel model(c);
  // Stacked expert weights are [experts, output, input]: 4 experts mapping 32 features to 16.
  EXPECT_EQ(parameterShapes(model)["model.layers.1.mlp.switch_mlp.gate_proj.weight"], (mx::Shape{4, 16, 32}));
  EXPECT_EQ(parameterShapes(model)["model.layers.1.self_attn.q_norm.weight"], (mx::Shape{32}));
  // The norm covers all key heads together, 2 heads of width 8, where q_norm above covers 4 * 8 =
  // 32.
  EXPECT_EQ(parameterShapes(model)["model.layers.1.self_attn.k_norm.weight"], (mx::Shape{16}));
  // Each change must be refused with an error that mentions the given text. With 4 experts, 5 per
  // token is just above the valid range and 0 just below it.
  struct Case {
    ConfigJSON change;
    const char* mentions;
  } cases[] = {
      {{{"num_experts", nullptr}}, "num_experts"},
      {{{"num_experts_per_tok", 5}}, "num_experts_per_tok"},
      {{{"num_experts_per_tok", 0}}, "num_experts_per_tok"},
      {{{"num_experts", 0}}, "num_experts"},
      {{{"vocab_size", 0}}, "vocab_size"},
      {{{"num_attention_heads", 0}}, "num_attention_heads"},
      {{{"rope_theta", 1.0}, {"rope_scaling", {{"rope_type", "yarn"}}}}, "YarnRoPE"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.change.dump());
    expectRefused([&] { OlmoEModel(OlmoEConfiguration::decode(olmoeConfig(k.change))); }, k.mentions);
  }
}

// Recomputes the expert block one token at a time, with and without norm_topk_prob, and compares
// it with the batched result. The softmax runs over all four experts before two are chosen, so
// without renormalising the two weights usually sum to less than one.
TEST(OlmoETest, RoutingMatchesAPlainComputation) {
  for (bool renormalise : {false, true}) {
    SCOPED_TRACE(renormalise);
    auto model = randomModel<OlmoEModel>(decodeOlmoE({{"norm_topk_prob", renormalise}}));
    auto& moe = *model->model->layers[0]->mlp;
    auto x = mx::random::normal({1, 3, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(8));
    auto got = moe(x);
    // Flat row-major probabilities for 3 tokens by 4 experts: expert e of token t sits at p[t * 4
    // + e].
    auto p = values(mx::softmax(linear(x, moe.gate->weight), std::vector<int>{-1}, true));
    std::vector<mx::array> rows;
    for (int t = 0; t < 3; ++t) {
      std::vector<int> order(4);
      std::iota(order.begin(), order.end(), 0);
      // Descending by probability, so order[0] and order[1] are the two experts the block has to
      // pick.
      std::sort(order.begin(), order.end(), [&](int a, int b) { return p[t * 4 + a] > p[t * 4 + b]; });
      const float sum = p[t * 4 + order[0]] + p[t * 4 + order[1]];
      auto xt = mx::slice(x, {0, t, 0}, {1, t + 1, 32});
      auto out = mx::zeros({1, 1, 32});
      for (int j = 0; j < 2; ++j) {
        const int e = order[j];
        // Cuts expert e out of the stacked [4, out, in] weight and drops the leading axis, leaving
        // a plain [out, in] matrix.
        auto w = [&](const std::shared_ptr<SwitchLinear>& l) { return mx::squeeze(mx::slice(l->weight, {e, 0, 0}, {e + 1, l->weight.shape(1), l->weight.shape(2)}), 0); };
        auto g = linear(xt, w(moe.switchMLP->gateProj));
        // g * sigmoid(g) is SiLU; it gates the up projection before the down projection returns to
        // 32 features.
        auto y = linear(mx::multiply(mx::multiply(g, mx::sigmoid(g)), linear(xt, w(moe.switchMLP->upProj))),
                        w(moe.switchMLP->downProj));
        // Probabilities 0.4 and 0.2 stay as they are without renormalising and become 0.667 and
        // 0.333 with it.
        const float score = p[t * 4 + e] / (renormalise ? sum : 1.0f);
        out = mx::add(out, mx::multiply(y, mx::array(score)));
      }
      rows.push_back(out);
    }
    auto expected = mx::concatenate(rows, 1);
    // The tolerance scales with the largest expected value, so it does not depend on the magnitude
    // of the random weights.
    EXPECT_LT(maxAbsDiff(got, expected), 1e-4f * maxAbs(expected));
  }
}

// Fills every tensor of expert e with the value e, so the stacked result reveals the order. The
// small 2 by 3 shapes need not fit the model, as sanitize is called without loading its result.
// Only up_proj has scales and biases, so the output must carry these companions for that
// projection alone.
TEST(OlmoETest, SanitizeStacksExpertTensors) {
  OlmoEModel model(decodeOlmoE({{"num_hidden_layers", 1}}));
  WeightMap w;
  for (int e = 0; e < 4; ++e)
    for (const char* proj : {"up_proj", "down_proj", "gate_proj"}) {
      const std::string base = "model.layers.0.mlp.experts." + std::to_string(e) + "." + proj;
      w.emplace(base + ".weight", mx::full({2, 3}, static_cast<float>(e)));
      if (std::string(proj) == "up_proj") {
        w.emplace(base + ".scales", mx::full({2, 1}, static_cast<float>(e)));
        w.emplace(base + ".biases", mx::full({2, 1}, static_cast<float>(e)));
      }
    }
  w.emplace("model.layers.0.mlp.gate.weight", mx::zeros({4, 32}));
  w.emplace("lm_head.weight", mx::zeros({1}));
  auto out = model.sanitize(w);
  EXPECT_EQ(keysOf(out), (std::set<std::string>{"model.layers.0.mlp.switch_mlp.up_proj.weight",
                                                 "model.layers.0.mlp.switch_mlp.up_proj.scales",
                                                 "model.layers.0.mlp.switch_mlp.up_proj.biases",
                                                 "model.layers.0.mlp.switch_mlp.down_proj.weight",
                                                 "model.layers.0.mlp.switch_mlp.gate_proj.weight",
                                                 "model.layers.0.mlp.gate.weight", "lm_head.weight"}));
  auto stacked = out.at("model.layers.0.mlp.switch_mlp.down_proj.weight");
  EXPECT_EQ(stacked.shape(), (mx::Shape{4, 2, 3}));
  // Reads the first element of each expert's slice; 0, 1, 2, 3 shows that position e along the new
  // axis holds expert e.
  EXPECT_EQ(values(mx::slice(stacked, {0, 0, 0}, {4, 1, 1})), (std::vector<float>{0, 1, 2, 3}));
  // Already stacked: unchanged. A missing expert fails.
  EXPECT_EQ(keysOf(model.sanitize(out)), keysOf(out));
  w.erase("model.layers.0.mlp.experts.2.gate_proj.weight");
  EXPECT_THROW(model.sanitize(w), std::invalid_argument);
}

// Runs the defaults, then a variant that changes weight normalisation, the output head and the
// rotary embedding together. A fresh cache is made for each variant, and 50 is the configured
// vocabulary size.
TEST(OlmoETest, CachedDecodingEqualsTheFullPass) {
  for (const ConfigJSON& variant : {ConfigJSON::object(), ConfigJSON{{"norm_topk_prob", true},
                                                                     {"tie_word_embeddings", false},
                                                                     {"rope_scaling", {{"rope_type", "yarn"}, {"factor", 4}}}}}) {
    SCOPED_TRACE(variant.dump());
    auto model = randomModel<OlmoEModel>(decodeOlmoE(variant));
    expectCachedEqualsFull(*model, model->newCache(nullptr), 50, 9, 4);
  }
}

TEST(OlmoETest, PerExpertFoldersLoadThroughTheFactory) {
  testing::TempFolder t;
  const int vocab = fixtures::tokenizerVocabularySize();
  auto config = olmoeConfig({{"vocab_size", vocab}});
  auto reference = randomModel<OlmoEModel>(OlmoEConfiguration::decode(config));
  std::map<std::string, mx::array> tensors;
  for (const auto& [k, v] : parameterTensors(*reference)) {
    // Tensors outside the expert layers keep their names. The others are split along axis 0, so
    // "mlp.switch_mlp.up_proj.weight" becomes "mlp.experts.0.up_proj.weight" to
    // "mlp.experts.3.up_proj.weight"; 11 is the length of "switch_mlp.".
    auto pos = k.find("switch_mlp.");
    if (pos == std::string::npos) {
      tensors.emplace(k, v);
      continue;
    }
    for (int e = 0; e < 4; ++e)
      tensors.emplace(k.substr(0, pos) + "experts." + std::to_string(e) + "." + k.substr(pos + 11),
                      mx::squeeze(mx::slice(v, {e, 0, 0}, {e + 1, v.shape(1), v.shape(2)}), 0));
  }
  auto context = loadFolder(t, writeModelFolder(t, "olmoe", config, tensors));
  // The context holds the model through a more general type; the cast shows that the factory chose
  // this family.
  ASSERT_NE(dynamic_cast<OlmoEModel*>(context.model.get()), nullptr);
  expectSameLogits(*context.model, *reference, vocab);
}

TEST(OlmoETest, QuantizedPerExpertFoldersLoadThroughTheFactory) {
  // Every linear map, the embedding and the experts at 4 bits in groups of 32, written per
  // expert as converted checkpoints store them; the reference holds the dequantized values.
  testing::TempFolder t;
  const int vocab = fixtures::tokenizerVocabularySize();
  // intermediate_size rises from 16 to 32 because down_proj takes that width as input, and
  // quantization groups of 32 must divide the last axis.
  auto config = olmoeConfig({{"vocab_size", vocab}, {"intermediate_size", 32}, {"quantization", {{"group_size", 32}, {"bits", 4}}}});
  auto reference = randomModel<OlmoEModel>(OlmoEConfiguration::decode(config));
  std::map<std::string, mx::array> tensors;
  std::vector<std::pair<std::string, mx::array>> dequantized;
  for (const auto& [k, v] : parameterTensors(*reference)) {
    // The length test comes first, since size() - 7 is unsigned and would wrap around for a
    // shorter name.
    const bool quantizable = k.size() > 7 && k.compare(k.size() - 7, 7, ".weight") == 0 && k.find("norm") == std::string::npos;
    if (!quantizable) {
      tensors.emplace(k, v);
      continue;
    }
    // Groups run along the last axis, so quantizing the stacked tensor and slicing it afterwards
    // gives the same parts as quantizing each expert alone.
    auto q = mx::quantize(v, 32, 4);
    dequantized.emplace_back(k, mx::dequantize(q[0], q[1], q[2], 32, 4));
    const std::string base = k.substr(0, k.size() - 7);
    auto pos = base.find("switch_mlp.");
    for (int part = 0; part < 3; ++part) {
      static const char* const suffixes[] = {".weight", ".scales", ".biases"};
      if (pos == std::string::npos) {
        tensors.emplace(base + suffixes[part], q[part]);
        continue;
      }
      for (int e = 0; e < 4; ++e) {
        // The bounds come from the part itself, as its last axis differs from that of the weight:
        // 32 values at 4 bits pack into 4 words of 32 bits, with one scale and one bias.
        auto slice = mx::slice(q[part], {e, 0, 0}, {e + 1, q[part].shape(1), q[part].shape(2)});
        tensors.emplace(base.substr(0, pos) + "experts." + std::to_string(e) + "." + base.substr(pos + 11) +
                            suffixes[part],
                        mx::contiguous(mx::squeeze(slice, 0)));
      }
    }
  }
  // The list holds just the quantized weights; the norms keep the values already written to the
  // folder. With the rounding loss now in the reference too, the logits can be compared closely.
  reference->update(mx::nn::unflatten(dequantized), mx::nn::VerifyUpdate::none);
  auto folder = t.model("olmoe-q4");
  std::filesystem::create_directories(folder);
  fixtures::writeText(folder / "config.json", config.dump(2));
  fixtures::writeWeights(folder, tensors);
  fixtures::writeTokenizer(folder, fixtures::TokenizerFixture{});
  auto context = loadFolder(t, folder);
  auto* model = dynamic_cast<OlmoEModel*>(context.model.get());
  ASSERT_NE(model, nullptr);
  // Matching logits alone would not show that the experts stayed quantized after loading, so the
  // layer type is checked as well.
  EXPECT_NE(dynamic_cast<QuantizedSwitchLinear*>(model->model->layers[0]->mlp->switchMLP->upProj.get()), nullptr);
  auto ids = tokens(1, vocab, 9);
  auto a = (*model)(ids, nullptr), b = (*reference)(ids, nullptr);
  // The floor of 1.0 keeps the bound from becoming too tight when all logits are small.
  EXPECT_LT(maxAbsDiff(a, b), 2e-3f * std::max(maxAbs(b), 1.0f));
}

}  // namespace
}  // namespace lm::foldertest
