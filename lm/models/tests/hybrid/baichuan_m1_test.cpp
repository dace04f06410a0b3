// BaichuanM1: the two-tap key/value convolution and its carried inputs, sliding-window
// layers with their own heads, the normalised output projection, bf16 and 4-bit
// checkpoints, cached and windowed decoding, refused configurations.
#include <gtest/gtest.h>

#include "checkpoint_test_util.h"
#include "lm/models/families/baichuan_m1.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "mx/random.h"

namespace lm {
namespace {

using hybridtest::maxAbsDiff;
using hybridtest::tokens;

// Exercises the model from its convolution up to whole checkpoints, on tiny networks with random
// weights. One base configuration is varied per test by overrides, then parsed into a model or
// written into a folder for the loader. The convolution is compared with a hand-built sum, and
// loaded models with a second network that is given the expected weights directly. The prompt has
// ten tokens against a sliding window of four, so cached decoding has to pass the point where the
// window drops old positions.
const std::vector<int32_t> kPrompt = {274, 10, 100, 200, 33, 7, 99, 150, 3, 61};

// Three layers of width 32. Layers 0 and 2 have 4 heads of 32 / 4 = 8 with 2 key/value heads;
// layer 1, the sliding-window one, has 2 heads of 32 / 2 = 16 with 1 key/value head. The differing
// counts expose a layer that reads the wrong pair.
nlohmann::json baichuanConfig(const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json c = {{"model_type", "baichuan_m1"},
                      {"vocab_size", fixtures::tokenizerVocabularySize()},
                      {"hidden_size", 32},
                      {"intermediate_size", 32},
                      {"num_hidden_layers", 3},
                      {"num_attention_heads", 4},
                      {"num_key_value_heads", 2},
                      {"num_swa_attention_heads", 2},
                      {"num_swa_key_value_heads", 1},
                      {"rope_theta", 10000.0},
                      {"sliding_window", 4},
                      {"sliding_window_layers", {1}},
                      {"conv_window", 2},
                      {"rms_norm_eps", 1e-5},
                      {"tie_word_embeddings", false}};
  return modeltest::merged(c, extra);
}

BaichuanM1Configuration decoded(const nlohmann::json& c) {
  // The dumped string is a temporary that lives until the end of this statement, so the view is
  // valid only while decode runs.
  return BaichuanM1Configuration::decode(std::string_view(c.dump()));
}

std::shared_ptr<BaichuanM1Model> randomModel(const nlohmann::json& config, uint64_t seed) {
  auto m = std::make_shared<BaichuanM1Model>(decoded(config));
  modeltest::load(*m, modeltest::randomWeights(*m, seed));
  return m;
}

// For {0.5, 2} and two heads the values are 0.5, 2, 1, 4. Giving each head its own scale makes a
// mix-up between heads visible.
mx::array taps(std::vector<float> t, int heads) {
  // [1, 1, heads, 1, W], the same taps for every head but scaled by the head number + 1.
  const int W = static_cast<int>(t.size());
  std::vector<float> all;
  for (int h = 0; h < heads; ++h)
    for (float v : t) all.push_back(v * static_cast<float>(h + 1));
  return mx::array(all.data(), {1, 1, heads, 1, W}, mx::float32);
}

TEST(BaichuanM1ModelTest, ConvolutionCarriesTheLastInput) {
  mx::random::seed(1);
  auto x = mx::random::normal({1, 2, 5, 3});
  auto kernel = taps({0.5f, 2.0f}, 2);
  // The axes of x are batch, heads, positions and width. With no carried input the position before
  // the first counts as zero.
  auto y = BaichuanM1Attention::convolve(x, kernel, std::nullopt);
  // Per head h: (h + 1) * (0.5 * x[t - 1] + 2 * x[t]), zero before the first position.
  auto scale = mx::reshape(mx::array({1.0f, 2.0f}), {1, 2, 1, 1});
  // The input shifted one position later: a zero row in front, the last position dropped.
  auto prev = mx::concatenate({mx::zeros({1, 2, 1, 3}), mx::slice(x, {0, 0, 0, 0}, {1, 2, 4, 3})}, 2);
  auto expected = mx::multiply(scale, mx::add(mx::multiply(prev, mx::array(0.5f)), mx::multiply(x, mx::array(2.0f))));
  EXPECT_LT(maxAbsDiff(y, expected), 1e-6f);

  // Taps from index 2 on are ignored; two calls continue one.
  auto wide = BaichuanM1Attention::convolve(x, taps({0.5f, 2.0f, 100.0f}, 2), std::nullopt);
  EXPECT_LT(maxAbsDiff(wide, y), 1e-6f);
  // Split after two positions: the first call sees 0 and 1, the second 2 to 4 with position 1 as
  // its carried input. Without that carry, position 2 would lose its 0.5 * x[1] term and differ
  // from the single call.
  auto first = BaichuanM1Attention::convolve(mx::slice(x, {0, 0, 0, 0}, {1, 2, 2, 3}), kernel, std::nullopt);
  auto second = BaichuanM1Attention::convolve(mx::slice(x, {0, 0, 2, 0}, {1, 2, 5, 3}), kernel,
                                              mx::slice(x, {0, 0, 1, 0}, {1, 2, 2, 3}));
  EXPECT_LT(maxAbsDiff(mx::concatenate({first, second}, 2), y), 1e-6f);
}

TEST(BaichuanM1ModelTest, LayersCachesAndHeads) {
  BaichuanM1Model m(decoded(baichuanConfig()));
  // The reported count is the global one for each layer, although layer 1 works with a single
  // key/value head.
  EXPECT_EQ(m.kvHeads(), (std::vector<int>{2, 2, 2}));
  auto shapes = modeltest::parameterShapes(m);
  // One matrix yields queries, keys and values: 32 query rows plus 2 * 2 * 8 = 32 for keys and
  // values. Layer 1 also reaches 64, as 32 + 2 * 1 * 16, so this shape alone does not tell the two
  // layouts apart; the head axis of conv_k below does.
  EXPECT_EQ(shapes.at("model.layers.0.self_attn.W_pack.weight"), (mx::Shape{32 + 2 * 2 * 8, 32}));
  EXPECT_EQ(shapes.at("model.layers.1.self_attn.W_pack.weight"), (mx::Shape{32 + 2 * 1 * 16, 32}));
  EXPECT_EQ(shapes.at("model.layers.1.self_attn.conv_k"), (mx::Shape{1, 1, 1, 1, 2}));
  EXPECT_EQ(shapes.at("model.layers.1.self_attn.o_proj.weight"), (mx::Shape{32, 32}));
  auto cache = m.newCache(nullptr);
  ASSERT_EQ(cache.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Each layer's cache is a pair whose order matters: the convolution's carried inputs first,
    // then the keys and values. Only layer 1 gets a rotating cache, as long as its window of 4.
    auto* list = dynamic_cast<CacheList*>(cache[i].get());
    ASSERT_NE(list, nullptr);
    EXPECT_NE(dynamic_cast<MambaCache*>((*list)[0].get()), nullptr);
    auto* rotating = dynamic_cast<RotatingKVCache*>((*list)[1].get());
    EXPECT_EQ(rotating != nullptr, i == 1) << i;
    if (rotating) {
      EXPECT_EQ(rotating->maxCacheSize(), 4);
    }
  }
  // Without its own head counts a sliding-window layer uses the global ones.
  BaichuanM1Model plain(decoded(baichuanConfig({{"num_swa_attention_heads", nullptr}, {"num_swa_key_value_heads", nullptr}})));
  // 32 / 4 = 8, where the layer's own count of 2 heads would have given 16.
  EXPECT_EQ(plain.model->layers[1]->attention->headDim, 8);
  EXPECT_EQ(plain.model->layers[1]->attention->numKVHeads, 2);
  EXPECT_TRUE(BaichuanM1Model(decoded(baichuanConfig({{"tie_word_embeddings", true}}))).lmHead == nullptr);
}

TEST(BaichuanM1ModelTest, CheckpointsLoadAndDecodeWithCaches) {
  testing::TempFolder t;
  auto config = baichuanConfig();
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "4-bit" : "bf16");
    auto source = randomModel(config, quantized ? 4 : 3);
    auto checkpoint = hybridtest::storedCheckpoint(hybridtest::parametersOf(*source), quantized);
    auto ctx = hybridtest::load(t, modeltest::writeFolder(t, quantized ? "baichuan_q4" : "baichuan_bf16", config,
                                                           checkpoint.stored, quantized));
    // The loader hands back a general model; the cast shows that model_type selected this class.
    auto* model = dynamic_cast<BaichuanM1Model*>(ctx.model.get());
    ASSERT_NE(model, nullptr);

    auto reference = checkpoint.reference;
    auto head = reference.at("lm_head.weight");
    if (!quantized) {
      // Every vocabulary row of the loaded head has unit length, in float32.
      auto loaded = model->lmHead->weight;
      EXPECT_EQ(loaded.dtype(), mx::float32);
      auto norms = mx::sqrt(mx::sum(mx::square(loaded), -1));
      EXPECT_LT(maxAbsDiff(norms, mx::ones(norms.shape())), 1e-5f);
      // The expected head is widened to float32 before its rows are divided by their lengths,
      // since doing the division in bf16 would round the result beyond what the comparison should
      // absorb.
      head = mx::divide(mx::astype(head, mx::float32), mx::sqrt(mx::sum(mx::square(mx::astype(head, mx::float32)), -1, true)));
    }
    // A quantized head is loaded as stored.
    reference.insert_or_assign("lm_head.weight", head);
    // Starts from a different seed than the source, so a match depends on the assigned weights and
    // not on equal initial ones.
    auto ref = randomModel(config, 1);
    hybridtest::assign(*ref, reference);
    // The prompt is longer than the window of layer 1.
    hybridtest::expectLoadedMatchesReference(*model, *ref, kPrompt, quantized);
  }
}

TEST(BaichuanM1ModelTest, SanitizeRules) {
  auto model = randomModel(baichuanConfig(), 2);
  auto own = hybridtest::parametersOf(*model);
  auto once = model->sanitize(own);
  auto twice = model->sanitize(once);
  // Rows of unit length stay the same when normalised again, so sanitizing weights that were
  // already sanitized must change nothing beyond rounding.
  EXPECT_LT(maxAbsDiff(once.at("lm_head.weight"), twice.at("lm_head.weight")), 1e-6f);
  EXPECT_LT(maxAbsDiff(once.at("model.layers.0.self_attn.conv_k"), own.at("model.layers.0.self_attn.conv_k")), 0.0f + 1e-9f);

  // A quantized head stays as stored; a tied model drops the head.
  WeightMap quantizedHead = {{"lm_head.weight", mx::ones({4, 4}, mx::uint32)}, {"lm_head.scales", mx::ones({4, 1})}};
  EXPECT_EQ(model->sanitize(quantizedHead).at("lm_head.weight").dtype(), mx::uint32);
  BaichuanM1Model tied(decoded(baichuanConfig({{"tie_word_embeddings", true}})));
  auto dropped = tied.sanitize(own);
  EXPECT_EQ(dropped.count("lm_head.weight"), 0u);
  // Exactly one entry fewer: nothing but the head is dropped.
  EXPECT_EQ(dropped.size(), own.size() - 1);
}

TEST(BaichuanM1ModelTest, RefusedConfigurations) {
  testing::TempFolder t;
  // An override and a piece of the message it must produce. In the last two cases the single
  // key/value head divides any head count, which leaves the width as the failing check: 32 is a
  // multiple of neither 3 nor 5.
  struct Case {
    nlohmann::json extra;
    const char* message;
  } cases[] = {
      {{{"tie_word_embeddings", nullptr}}, "Failed to parse"},
      {{{"sliding_window_layers", 1}}, "Failed to parse"},
      {{{"conv_window", 1}}, "conv_window"},
      {{{"num_attention_heads", 0}}, "num_attention_heads"},
      {{{"num_swa_attention_heads", 3}}, "num_swa_attention_heads"},
      {{{"num_attention_heads", 5}, {"num_key_value_heads", 1}}, "multiple of num_attention_heads"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    // The folder gets an empty weight map, so the expected message has to come from the
    // configuration. The counter gives each case a folder of its own.
    auto error = hybridtest::loadError(t, hybridtest::writeFolder(t, "baichuan_bad" + std::to_string(n++), baichuanConfig(c.extra), {}));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace lm
