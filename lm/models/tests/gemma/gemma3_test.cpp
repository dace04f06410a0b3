// The Gemma3 text family: configuration defaults and the "text_config" rule, the
// sliding/global layer pattern (rotary bases, masks, caches), the forward pass against a
// plain computation, cached decoding past the window, clipped float16 residuals, the
// checkpoint clean-up, prompt preparation and loading through the factory.
#include <set>

#include "gemma_test_util.h"
#include "lm/models/families/gemma3_text.h"
#include "lm/runtime/cache/rotating_kv_cache.h"

namespace lm {
namespace {

using namespace gemmatest;
using testing::TempFolder;

// A small network whose numbers differ on purpose-relevant points: 4 heads of 8 make 32, not the
// hidden size 48, and the attention scalar 10 is not the head size, so mixing them up changes the
// result. With a pattern of 2, layers 1 and 3 are global and layers 0 and 2 slide.
ConfigJSON gemma3Config(const ConfigJSON& extra = ConfigJSON::object()) {
  return merged({{"model_type", "gemma3_text"},
                 {"hidden_size", 48},
                 {"num_hidden_layers", 4},
                 {"intermediate_size", 64},
                 {"num_attention_heads", 4},
                 {"num_key_value_heads", 2},
                 {"head_dim", 8},
                 {"vocab_size", 40},
                 {"rope_theta", 1000.0},
                 {"rope_local_base_freq", 50.0},
                 {"query_pre_attn_scalar", 10.0},
                 {"sliding_window", 3},
                 {"sliding_window_pattern", 2}},
                extra);
}

// The seed fixes the weights, so tests can compare separate passes over a known network.
std::shared_ptr<Gemma3TextModel> randomModel(const ConfigJSON& config, uint64_t seed) {
  auto m = std::make_shared<Gemma3TextModel>(Gemma3TextConfiguration::decode(config));
  randomize(*m, seed, -0.5f, 0.5f);
  return m;
}

// ---------------------------------------------------------------- configuration

TEST(Gemma3ConfigurationTest, DefaultsAndTheTextConfigRule) {
  // Only "model_type" is given, so the values below are the family's defaults.
  auto d = Gemma3TextConfiguration::decode(ConfigJSON{{"model_type", "gemma3_text"}});
  EXPECT_EQ(d.hiddenLayers, 26);
  EXPECT_EQ(d.hiddenSize, 1152);
  EXPECT_EQ(d.attentionHeads, 4);
  EXPECT_EQ(d.kvHeads, 1);
  EXPECT_EQ(d.headDim, 256);
  EXPECT_EQ(d.vocabularySize, 262144);
  EXPECT_EQ(d.slidingWindow, 512);
  EXPECT_EQ(d.slidingWindowPattern, 6);
  EXPECT_FLOAT_EQ(d.ropeTheta, 1000000.0f);
  EXPECT_FLOAT_EQ(d.queryPreAttnScalar, 256.0f);
  EXPECT_FALSE(d.ropeScaling);
  // Pins the number of keys written, so adding a field to the encoded form has to be reflected
  // here.
  EXPECT_EQ(d.encode().size(), 16u);

  // Nested: every value from "text_config", the top level ignored.
  auto nested = Gemma3TextConfiguration::decode(
      ConfigJSON{{"model_type", "gemma3"}, {"vocab_size", 7}, {"text_config", gemma3Config({{"model_type", "gemma3_text"}})}});
  // The outer object says "gemma3" and a vocabulary of 7. Reading 40 proves that the nested value
  // wins over the outer one.
  EXPECT_EQ(nested.modelType, "gemma3_text");
  EXPECT_EQ(nested.vocabularySize, 40);
  EXPECT_EQ(nested.hiddenSize, 48);
  auto scaled = Gemma3TextConfiguration::decode(gemma3Config({{"rope_scaling", {{"factor", 8.0}, {"rope_type", "linear"}}}}));
  // Round trip with "rope_scaling" present, which the defaults above leave empty.
  EXPECT_EQ(Gemma3TextConfiguration::decode(scaled.encode()).encode(), scaled.encode());

  struct Case {
    ConfigJSON json;
    // The full path of the offending key. For nested configurations it begins with "text_config.",
    // so the error shows which of the two levels is at fault.
    const char* path;
  } failures[] = {
      {{{"hidden_size", 8}}, "model_type"},
      {{{"model_type", "gemma3"}, {"text_config", {{"hidden_size", 8}}}}, "text_config.model_type"},
      {{{"model_type", "gemma3"}, {"text_config", "text"}}, "text_config"},
      {gemma3Config({{"sliding_window", "512"}}), "sliding_window"},
  };
  // The rows cover a missing key at the top level and nested, a "text_config" that is not an
  // object, and a number given as a string.
  for (const auto& f : failures) {
    SCOPED_TRACE(f.json.dump());
    try {
      Gemma3TextConfiguration::decode(f.json);
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.pathText(), f.path);
    }
  }
}

// Each change decodes without error and is refused when the model is built. A DecodingError would
// not match the catch below and would fail the test.
TEST(Gemma3ConfigurationTest, ConfigurationsNoNetworkFitsAreRefused) {
  // The first layer list has 2 entries for 4 layers, the second an unknown kind. In the last row
  // 2^20 heads of size 2^14 make 2^34, which is beyond a 32-bit int, so the sizes must be checked
  // before arrays are shaped from them.
  struct Case {
    ConfigJSON change;
    const char* mentions;
  } cases[] = {
      {{{"num_key_value_heads", 0}}, "num_key_value_heads"},
      {{{"sliding_window_pattern", 0}}, "sliding_window_pattern"},
      {{{"sliding_window", 0}}, "sliding_window"},
      {{{"num_hidden_layers", -2}}, "num_hidden_layers"},
      {{{"layer_types", {"sliding_attention", "full_attention"}}}, "layer_types"},
      {{{"layer_types", {"sliding_attention", "full_attention", "chunked_attention", "full_attention"}}},
       "chunked_attention"},
      {{{"num_attention_heads", 3}}, "multiple of num_key_value_heads"},
      {{{"num_attention_heads", 1 << 20}, {"num_key_value_heads", 1}, {"head_dim", 1 << 14}}, "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    try {
      Gemma3TextModel m(Gemma3TextConfiguration::decode(gemma3Config(c.change)));
      ADD_FAILURE() << "built";
    } catch (const InvalidConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
  // Only global layers consult "rope_scaling".
  const ConfigJSON bad = {{"rope_scaling", {{"factor", 2.0}, {"type", "mystery"}}}};
  // With the pattern of 2 there are global layers, so the unknown rope type is reached and refused
  // while the model is built.
  try {
    Gemma3TextModel m(Gemma3TextConfiguration::decode(gemma3Config(bad)));
    ADD_FAILURE() << "built";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported RoPE type: mystery");
  }
  // A pattern of 5 over 4 layers leaves no global one, since the first would be layer 4. The same
  // unknown rope type is then not consulted, and the model builds.
  const auto noGlobal = Gemma3TextConfiguration::decode(gemma3Config(merged(bad, {{"sliding_window_pattern", 5}})));
  EXPECT_NO_THROW(Gemma3TextModel{noGlobal});
}

// ---------------------------------------------------------------- layer pattern

TEST(Gemma3ModelTest, SlidingAndGlobalLayers) {
  // Changes the pattern, window and rope settings together, then checks each layer's rotary
  // embedding and cache against its kind.
  Gemma3TextModel m(Gemma3TextConfiguration::decode(gemma3Config({{"num_hidden_layers", 26},
                                                                   {"sliding_window_pattern", 6},
                                                                   {"sliding_window", 512},
                                                                   {"rope_traditional", true},
                                                                   {"rope_scaling", {{"factor", 4.0}, {"type", "linear"}}}})));
  // A layer is global when its index plus one is a multiple of the pattern: 6, 12, 18 and 24 give
  // layers 5, 11, 17 and 23. The other 22 of the 26 slide.
  const std::set<int> globals = {5, 11, 17, 23};
  auto caches = m.newCache(nullptr);
  ASSERT_EQ(caches.size(), 26u);
  int rotating = 0;
  for (int l = 0; l < 26; ++l) {
    SCOPED_TRACE(l);
    const bool global = globals.count(l) > 0;
    const auto& a = *m.model->layers[l]->attention;
    EXPECT_EQ(m.config.pattern().sliding[l], !global);
    EXPECT_FLOAT_EQ(*a.rope->base, global ? 1000.0f : 50.0f);
    // A linear factor of 4 becomes a position scale of 1 / 4 on global layers. Sliding layers keep
    // scale 1 and use the local base frequency.
    EXPECT_FLOAT_EQ(a.rope->scale, global ? 0.25f : 1.0f);
    EXPECT_FALSE(a.rope->traditional);  // "rope_traditional" does not reach the network
    if (global) {
      // Global layers need all earlier positions, so their cache grows, here in steps of 1024.
      auto* c = dynamic_cast<KVCacheSimple*>(caches[l].get());
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->step(), 1024);
    } else {
      // Sliding layers can drop what has left the window, so their cache is limited to the window
      // size, and keep 0 means that no leading positions are held back.
      auto* c = dynamic_cast<RotatingKVCache*>(caches[l].get());
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->maxCacheSize(), 512);
      EXPECT_EQ(c->keep(), 0);
      ++rotating;
    }
  }
  EXPECT_EQ(rotating, 22);
  // A maximum cache size in the parameters changes nothing.
  GenerateParameters p;
  p.maxKVSize = 64;
  // Layer 5 is global and would be the one affected by a limit of 64, yet it still gets the
  // growing cache.
  EXPECT_NE(dynamic_cast<KVCacheSimple*>(m.newCache(&p)[5].get()), nullptr);

  // With a pattern of 1 each layer index plus one is a multiple, so no layer slides.
  Gemma3TextModel allGlobal(Gemma3TextConfiguration::decode(gemma3Config({{"sliding_window_pattern", 1}})));
  for (const auto& c : allGlobal.newCache(nullptr)) EXPECT_NE(dynamic_cast<KVCacheSimple*>(c.get()), nullptr);
  EXPECT_FALSE(allGlobal.config.pattern().sliding[0]);
  // Zero layers is an accepted configuration with an empty cache list, whereas a negative count is
  // refused above.
  EXPECT_TRUE(Gemma3TextModel(Gemma3TextConfiguration::decode(gemma3Config({{"num_hidden_layers", 0}})))
                  .newCache(nullptr)
                  .empty());
}

TEST(Gemma3ModelTest, ForwardMatchesAPlainComputation) {
  // Layers 0 and 2 slide over 3 positions, 1 and 3 attend globally; 9 tokens pass the window.
  auto m = randomModel(gemma3Config(), 1);
  auto ids = tokens(9, 40, 2);
  // Describes the network to the independent computation in gemma_test_util.h. These fields repeat
  // gemma3Config by hand, so a change there has to be made here as well.
  Reference r{.H = 48, .n = 4, .k = 2, .d = 8, .eps = 1e-6f};
  r.embedScale = 6.9375f;  // sqrt(48) = 6.928 rounded to bfloat16
  r.fourNorms = r.qkNorm = r.tanhGelu = r.ownHead = true;
  // Uses the configured scalar 10, giving about 0.316. The head size 8 would give about 0.354.
  r.attnScale = 1.0f / std::sqrt(10.0f);
  // One entry per layer, where 0 stands for no window. The list of rotary bases below must follow
  // the same order: 50 for sliding layers and 1000 for global ones.
  r.window = {3, 0, 3, 0};
  r.base = {50, 1000, 50, 1000};
  auto expected = referenceLogits(parametersOf(*m), r, ids);
  auto got = (*m)(ids, nullptr);
  // The bound is relative to the largest expected logit, so it does not depend on the scale of the
  // random weights.
  EXPECT_LT(maxAbsDiff(got, expected), 1e-4f * maxAbs(expected));
  // Without the window the result differs: the sliding mask is in force.
  r.window = {0, 0, 0, 0};
  // Only the window entries were cleared while the bases stay, so the difference comes from the
  // mask alone. The 9 tokens must exceed the window of 3, or both results would agree.
  EXPECT_GT(maxAbsDiff(got, referenceLogits(parametersOf(*m), r, ids)), 1e-2f * maxAbs(expected));

  // A layer_types list (as newer configurations write it) decides over the pattern.
  auto typed = randomModel(
      gemma3Config({{"layer_types", {"full_attention", "sliding_attention", "sliding_attention", "full_attention"}}}), 1);
  // Window and bases now follow the list: global at both ends, sliding in the middle. The pattern
  // of 2 is still in the configuration and would have made layer 0 slide.
  r.window = {0, 3, 3, 0};
  r.base = {1000, 50, 50, 1000};
  auto typedExpected = referenceLogits(parametersOf(*typed), r, ids);
  EXPECT_LT(maxAbsDiff((*typed)(ids, nullptr), typedExpected), 1e-4f * maxAbs(typedExpected));
  // The cache choice has to follow the list as well, so layer 0 must not get a rotating cache.
  EXPECT_EQ(dynamic_cast<RotatingKVCache*>(typed->newCache(nullptr)[0].get()), nullptr);
}

TEST(Gemma3ModelTest, CachedDecodingPastTheWindowEqualsTheFullPass) {
  // The variants cover different mixes: alternating layers, two sliding layers before one global,
  // sliding layers only (a pattern of 4 over 2 layers), and a list that begins with a global
  // layer.
  for (const ConfigJSON& extra : {ConfigJSON::object(), ConfigJSON{{"num_hidden_layers", 3}, {"sliding_window_pattern", 3}},
                                  ConfigJSON{{"num_hidden_layers", 2}, {"sliding_window_pattern", 4}},
                                  ConfigJSON{{"layer_types", {"full_attention", "sliding_attention",
                                                              "sliding_attention", "full_attention"}}}}) {
    SCOPED_TRACE(extra.dump());
    auto m = randomModel(gemma3Config(extra), 3);
    // 14 tokens run well past the window of 3, so the rotating caches have to overwrite old
    // positions during the decoding.
    auto ids = tokens(14, 40, 4);
    auto full = (*m)(ids, nullptr);
    EXPECT_LT(cachedVersusFull(*m, ids, full, 2), 1e-4f);
    // Steps of several tokens once the rotating caches have wrapped.
    EXPECT_LT(cachedVersusFull(*m, ids, full, 5, {4, 2, 1, 2}), 1e-4f);
  }
}

TEST(Gemma3ModelTest, Float16ResidualsAreClipped) {
  auto config = Gemma3TextConfiguration::decode(gemma3Config());
  Gemma3TransformerBlock block(config, 0);
  randomize(block, 5, 0.0f, 0.0f);
  // The branches leave their post norms scaled by 5000: sums beyond the float16 range.
  std::vector<std::pair<std::string, mx::array>> big;
  for (const char* n : {"post_attention_layernorm.weight", "post_feedforward_layernorm.weight"})
    big.emplace_back(n, mx::full({48}, 4999.0f, mx::float32));
  // Replaces just the two norm weights. VerifyUpdate::none permits a partial update, and the
  // remaining parameters keep the values set above.
  block.update(mx::nn::unflatten(big), mx::nn::VerifyUpdate::none);
  // 62000 still fits float16, whose largest finite value is 65504, so an overflow can come only
  // from adding the branches.
  auto x = mx::full({1, 2, 48}, 62000.0f, mx::float16);
  auto y = mx::astype(block(x, AttentionMaskMode::causal(), nullptr), mx::float32);
  EXPECT_TRUE(mx::all(mx::isfinite(y)).item<bool>());
  // The maximum must be exactly the float16 limit: clipped, not infinite and not merely finite.
  EXPECT_FLOAT_EQ(mx::max(mx::abs(y)).item<float>(), 65504.0f);
  // bfloat16 adds plainly: the sum passes 65504.
  auto z = mx::astype(block(mx::full({1, 2, 48}, 62000.0f, mx::bfloat16), AttentionMaskMode::causal(), nullptr),
                      mx::float32);
  // bfloat16 has a far wider range, so the same sum stays finite without clipping. A result above
  // 66000 shows that the float16 limit is not applied to it.
  EXPECT_GT(mx::max(mx::abs(z)).item<float>(), 66000.0f);
}

// ---------------------------------------------------------------- clean-up and prepare

TEST(Gemma3ModelTest, SanitizeKeepsTheTextHalfTrimsAndTiesTheHead) {
  Gemma3TextModel m(Gemma3TextConfiguration::decode(gemma3Config()));
  // The values and the 4 columns do not matter here; the tests look at names and row counts only.
  auto rows = [](int n) { return mx::zeros({n, 4}); };
  // A combined checkpoint: vision tensors dropped, prefix removed, a table of 45 rows
  // trimmed to 40 and copied to the head with its scales and biases.
  WeightMap combined = {{"language_model.model.embed_tokens.weight", rows(45)},
                        {"language_model.model.embed_tokens.scales", rows(45)},
                        {"language_model.model.embed_tokens.biases", rows(40)},
                        {"language_model.model.layers.0.mlp.up_proj.weight", rows(2)},
                        {"vision_tower.encoder.weight", rows(2)},
                        {"multi_modal_projector.weight", rows(2)}};
  // The vocabulary size of 40 sets the row limit. Tables of 45 rows lose their last 5, and the
  // biases with 40 rows keep their shape.
  auto out = m.sanitize(combined);
  std::set<std::string> keys;
  for (const auto& [k, v] : out) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"model.embed_tokens.weight", "model.embed_tokens.scales",
                                         "model.embed_tokens.biases", "model.layers.0.mlp.up_proj.weight",
                                         "lm_head.weight", "lm_head.scales", "lm_head.biases"}));
  EXPECT_EQ(out.at("lm_head.weight").shape(), (mx::Shape{40, 4}));
  EXPECT_EQ(out.at("lm_head.scales").shape(), (mx::Shape{40, 4}));
  EXPECT_EQ(out.at("model.embed_tokens.weight").shape(), (mx::Shape{40, 4}));

  // A plain checkpoint with its own head keeps it (and gets no scales from the embedding).
  WeightMap own = {{"model.embed_tokens.weight", rows(40)},
                   {"model.embed_tokens.scales", rows(40)},
                   {"lm_head.weight", rows(50)}};
  // The head's 50 rows are cut to 40, but its missing scales are not filled in from the embedding.
  // Scales taken from another table would not belong to these weights.
  auto kept = m.sanitize(own);
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.at("lm_head.weight").shape(), (mx::Shape{40, 4}));
  EXPECT_EQ(kept.count("lm_head.scales"), 0u);
}

TEST(Gemma3ModelTest, PrepareHandsTheWholePromptToTheFirstStep) {
  Gemma3TextModel m(Gemma3TextConfiguration::decode(gemma3Config()));
  auto caches = m.newCache(nullptr);
  auto prompt = mx::arange(3000, mx::int32);
  // The window of 16 is far below the 3000 tokens, yet nothing is processed in pieces: the prompt
  // comes back whole as tokens, and the cache offset of 0 shows that no pass has run.
  auto result = m.prepare(LMInput(prompt), caches, 16);
  ASSERT_TRUE(result.isTokens());
  EXPECT_EQ(result.text().count(), 3000);
  EXPECT_TRUE(mx::array_equal(result.text().tokens, prompt).item<bool>());
  EXPECT_EQ(caches[0]->offset(), 0);
  ::testing::internal::CaptureStdout();
  auto empty = m.prepare(LMInput(mx::zeros({0}, mx::int32)), caches, 16);
  // Reading the captured text also ends the capture, so it must directly follow the call being
  // observed.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Warning: Preparing with empty prompt tokens.\n");
  EXPECT_EQ(empty.text().tokens.dtype(), mx::int32);
  EXPECT_EQ(empty.text().tokens.shape(), (mx::Shape{0}));
}

// ---------------------------------------------------------------- factory

TEST(Gemma3ModelTest, TinyFoldersLoadThroughTheFactory) {
  TempFolder t;
  // The folder carries the fixture tokenizer, so the model's vocabulary has to match its size.
  const int V = fixtures::tokenizerVocabularySize();
  // Quantization packs rows in groups that must divide the row length, so the widths are raised
  // from 48 to 64 and from 64 to 128.
  const ConfigJSON text = gemma3Config({{"hidden_size", 64}, {"intermediate_size", 128}, {"head_dim", 16}, {"vocab_size", V}});
  auto ids = tokens(6, V, 8);
  struct Case {
    const char* name;
    bool combined;  // "gemma3" with "text_config" and a vision tower
    bool tied;      // no "lm_head" tensors
    std::optional<int> bits;
  } cases[] = {{"text-bf16-tied", false, true, {}},
               {"text-4bit-tied", false, true, 4},
               {"text-4bit-head", false, false, 4},
               {"combined-bf16", true, true, {}},
               {"combined-4bit", true, true, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // First supplies the checkpoint's weights, later serves as the reference for the loaded model.
    auto source = randomModel(text, 9);
    // A tied checkpoint's head is the embedding table.
    if (c.tied)
      source->update(mx::nn::unflatten(std::vector<std::pair<std::string, mx::array>>{
                         {"lm_head.weight", source->model->embedTokens->weight}}),
                     mx::nn::VerifyUpdate::none);
    WeightMap dequantized;
    // Plain checkpoints are stored as bfloat16, and quantized ones start from float32. The call
    // also fills dequantized with the values the reference needs in order to match what was
    // stored.
    auto weights = checkpointOf(*source, c.bits ? mx::float32 : mx::bfloat16, c.bits, &dequantized);
    // After this the loader has nothing for the head and must build it from the embedding table,
    // including scales and biases when they exist.
    if (c.tied)
      for (const char* s : {"lm_head.weight", "lm_head.scales", "lm_head.biases"}) weights.erase(s);
    ConfigJSON config = text;
    // Wraps the same text weights as a combined checkpoint: prefixed names, one vision tensor that
    // the text model must drop, and the text configuration nested one level down.
    if (c.combined) {
      WeightMap prefixed;
      for (auto& [k, v] : weights) prefixed.insert_or_assign("language_model." + k, v);
      prefixed.insert_or_assign("vision_tower.patch_embedding.weight", mx::zeros({4, 4}));
      weights = prefixed;
      config = {{"model_type", "gemma3"}, {"text_config", text}, {"vision_config", {{"hidden_size", 4}}}};
    }
    auto context = loadFolder(t, writeFolder(t, c.name, config, weights, c.bits));
    auto* loaded = dynamic_cast<Gemma3TextModel*>(context.model.get());
    ASSERT_NE(loaded, nullptr);
    // One token runs the products exactly on the packed weights; more round the
    // activations to 8 bits on the way.
    auto probe = c.bits ? columns(ids, 0, 1) : ids;
    // Checks the full sequence even for 4-bit models, whose numerical comparison below covers a
    // single token.
    EXPECT_TRUE(mx::all(mx::isfinite((*loaded)(ids, nullptr))).item<bool>());
    auto logits = (*loaded)(probe, nullptr);
    // The reference takes the stored values only now, after the checkpoint was made from the
    // original weights. Comparing with the originals would measure quantization error instead of
    // loading.
    source->update(mx::nn::unflatten(std::vector<std::pair<std::string, mx::array>>(dequantized.begin(), dequantized.end())),
                   mx::nn::VerifyUpdate::none);
    auto expected = (*source)(probe, nullptr);
    EXPECT_LT(maxAbsDiff(logits, expected), (c.bits ? 1e-3f : 2e-2f) * maxAbs(expected));
    // In the tied 4-bit cases no head was stored, so a quantized head here proves that the copy
    // from the embedding kept the packed form.
    EXPECT_EQ(dynamic_cast<mx::nn::QuantizedLinear*>(loaded->lmHead.get()) != nullptr, c.bits.has_value());
  }
}

}  // namespace
}  // namespace lm
