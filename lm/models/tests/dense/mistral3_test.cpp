// The Mistral3 text family: keys from "text_config", sliding and full layers with their
// caches, query scaling by position, the rope factory, the language-model extraction and
// FP8 weights.
#include "lm/models/families/mistral3.h"

#include "folder_test_support.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "lm/runtime/layers/masks.h"
#include "lm/runtime/layers/rope.h"

namespace lm::foldertest {
namespace {

// These tests build very small Mistral3 models from JSON and check them against hand-written
// reference math, against cached decoding, and against models loaded from a folder. The helpers
// feed most tests: one supplies a small set of text keys with overrides, the other decodes those
// keys laid flat at the top level. Tests that need weights fill a model with random values, run
// it, and compare the outputs within a tolerance. Configuration errors are expected to surface
// while decoding or constructing, before a forward pass is run.
ConfigJSON textKeys(const ConfigJSON& extra = ConfigJSON::object()) {
  return merged({{"hidden_size", 32},
                 {"num_hidden_layers", 2},
                 {"intermediate_size", 48},
                 {"num_attention_heads", 4},
                 {"num_key_value_heads", 2},
                 {"head_dim", 16},
                 {"rms_norm_eps", 1e-5},
                 {"vocab_size", 50}},
                extra);
}

// There is no text_config here, so decode reads the keys from the top level. The model type is
// merged in after the caller's extra keys.
Mistral3TextConfiguration decodeFlat(const ConfigJSON& extra = ConfigJSON::object()) {
  return Mistral3TextConfiguration::decode(merged(textKeys(extra), {{"model_type", "mistral3"}}));
}

TEST(Mistral3Test, KeysComeFromTextConfigWithTheTiedFlagFallingBackToTheTop) {
  // The two other hidden_size values, 999 at the top and 8 under vision_config, are decoys: if
  // decode read the wrong level, the check for 32 would fail.
  ConfigJSON vlm = {{"model_type", "mistral3"},
                    {"tie_word_embeddings", true},
                    {"hidden_size", 999},
                    {"text_config", textKeys()},
                    {"vision_config", {{"hidden_size", 8}}}};
  auto c = Mistral3TextConfiguration::decode(vlm);
  EXPECT_EQ(c.hiddenSize, 32);
  // The nested block carries no model_type, so the default "ministral3" appears. The top-level
  // "mistral3" is not borrowed, unlike the tied flag just below.
  EXPECT_EQ(c.modelType, "ministral3");
  EXPECT_TRUE(c.tieWordEmbeddings);
  Mistral3TextModel tied(c);
  // A tied model has no head module at all, so code that touches lmHead must handle null.
  EXPECT_EQ(tied.lmHead, nullptr);
  // The nested flag wins over the top-level one.
  vlm["text_config"]["tie_word_embeddings"] = false;
  EXPECT_FALSE(Mistral3TextConfiguration::decode(vlm).tieWordEmbeddings);

  // With no text_config the same decoder takes the flat keys, and now the top-level model_type is
  // the one that is kept.
  auto flat = decodeFlat();
  EXPECT_EQ(flat.modelType, "mistral3");
  EXPECT_FALSE(flat.tieWordEmbeddings);
  EXPECT_EQ(flat.kvHeads, 2);
  // When layer_types is absent, one full_attention entry is made per hidden layer, here two.
  EXPECT_EQ(flat.layerTypes, (std::vector<std::string>{"full_attention", "full_attention"}));
  // The round trip compares encoded JSON, so a field that encode leaves out would not be noticed
  // here.
  EXPECT_EQ(Mistral3TextConfiguration::decode(flat.encode()).encode(), flat.encode());

  // A key missing from text_config is not looked up at the top level.
  ConfigJSON missing = vlm;
  // The nested key is removed and a valid one is placed at the top. If decode fell back to the top
  // level it would succeed, and ADD_FAILURE would report it.
  missing["text_config"].erase("vocab_size");
  missing["vocab_size"] = 50;
  try {
    Mistral3TextConfiguration::decode(missing);
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
    // The path names the enclosing block as well as the key, so a user can tell which level lacks
    // it.
    EXPECT_EQ(e.pathText(), "text_config.vocab_size");
  }
}

TEST(Mistral3Test, LayerTypesChooseMasksAndCaches) {
  // Three layer types for two hidden layers: three layers and caches, two kvHeads entries.
  auto c = decodeFlat(
      {{"layer_types", {"sliding_attention", "full_attention", "attention"}}, {"sliding_window", 4}});
  // The layer count follows layer_types (3) while kvHeads follows num_hidden_layers (2). Caches
  // therefore have to be made per layer; sizing them by kvHeads would leave the third layer
  // without one.
  Mistral3TextModel model(c);
  ASSERT_EQ(model.model->layers.size(), 3u);
  EXPECT_EQ(model.kvHeads().size(), 2u);
  EXPECT_TRUE(model.model->layers[0]->useSliding);
  // The entry "attention" is not the exact text sliding_attention, so this layer attends in full.
  EXPECT_FALSE(model.model->layers[2]->useSliding);
  // These are positions in the layer list: entry 1 is the first full_attention and entry 0 the
  // first sliding_attention. swaIdx is optional, so read it only after checking that it holds a
  // value.
  EXPECT_EQ(model.model->faIdx, 1u);
  EXPECT_EQ(model.model->swaIdx, std::optional<size_t>(0));
  GenerateParameters parameters;
  // A general limit of 64 is passed to show that it does not take over: the sliding cache still
  // holds 4 entries, and the full layers still get the simple growing cache.
  parameters.maxKVSize = 64;
  auto caches = model.newCache(&parameters);
  ASSERT_EQ(caches.size(), 3u);
  auto* rotating = dynamic_cast<RotatingKVCache*>(caches[0].get());
  ASSERT_NE(rotating, nullptr);
  EXPECT_EQ(rotating->maxCacheSize(), 4);
  EXPECT_EQ(rotating->keep(), 0);
  EXPECT_NE(dynamic_cast<KVCacheSimple*>(caches[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<KVCacheSimple*>(caches[2].get()), nullptr);
  // Without a window the sliding layers grow like the others.
  Mistral3TextModel unbounded(decodeFlat({{"layer_types", {"sliding_attention", "full_attention"}}}));
  for (const auto& cache : unbounded.newCache(nullptr)) EXPECT_NE(dynamic_cast<KVCacheSimple*>(cache.get()), nullptr);
}

// The factor for position p is 1 + beta * log(1 + floor(p / period)), so it is constant within a
// period and steps up at each multiple of it. The first argument of queryScale is the position of
// the first token, the second the number of positions.
TEST(Mistral3Test, QueryScaleFollowsThePosition) {
  auto scaled = [](const ConfigJSON& parameters, int64_t offset, int length) {
    Mistral3TextModel model(decodeFlat({{"rope_parameters", parameters}}));
    return values(model.model->queryScale(offset, length));
  };
  const ConfigJSON llama4 = {{"llama_4_scaling_beta", 0.1}, {"original_max_position_embeddings", 16384}};
  // Positions 16382 and 16383 give floor 0 and factor 1. Position 16384 gives floor 1, hence 1 +
  // 0.1 * log 2.
  EXPECT_EQ(scaled(llama4, 16382, 3), (std::vector<float>{1.0f, 1.0f, 1.0f + 0.1f * std::log(2.0f)}));
  // Position 32767 is the last with floor 1, giving 1.0693. Position 32768 has floor 2, giving 1 +
  // 0.1 * log 3 = 1.1099.
  auto far = scaled(llama4, 32767, 2);
  EXPECT_FLOAT_EQ(far[0], 1.0693147f);
  EXPECT_FLOAT_EQ(far[1], 1.1098612f);
  // 65535 / 16384 floors to 3, so the factor is 1 + 0.1 * log 4. The next check, at 20000, lies
  // inside the second period and gives the same value as its start.
  EXPECT_FLOAT_EQ(scaled(llama4, 65535, 1)[0], 1.1386294f);
  EXPECT_FLOAT_EQ(scaled(llama4, 20000, 1)[0], 1.0693147f);
  // Either part missing, or a period that is not an integer: no scaling.
  EXPECT_EQ(scaled({{"llama_4_scaling_beta", 0.1}}, 40000, 2), (std::vector<float>{1, 1}));
  // The period 16384.5 is not rounded to an integer. It turns scaling off, so position 40000 keeps
  // factor 1.
  EXPECT_EQ(scaled({{"llama_4_scaling_beta", 0.1}, {"original_max_position_embeddings", 16384.5}}, 40000, 1),
            (std::vector<float>{1}));
}

// The attention module is compared with a reference built step by step from its own weights. The
// nested rope_theta of 300 must win over the top-level 10, because the reference angles use 300.
TEST(Mistral3Test, AttentionScalesRotatedQueries) {
  // A short period makes the scale change within a few positions.
  auto model = randomModel<Mistral3TextModel>(decodeFlat(
      {{"rope_theta", 10.0},
       {"rope_parameters", {{"rope_theta", 300.0}, {"llama_4_scaling_beta", 0.5}, {"original_max_position_embeddings", 2}}}}));
  auto& attn = *model->model->layers[0]->attention;
  auto x = mx::random::normal({1, 6, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
  // The caller computes the scales once from offset and length and hands them to the attention,
  // which does not derive them itself.
  auto qs = model->model->queryScale(0, 6);
  auto got = attn(x, AttentionMaskMode::causal(), nullptr, qs);

  // The head size is 16, so the periods are built for 16 dimensions, and the attention scale used
  // below is 1 / sqrt(16) = 0.25.
  auto angles = ropeAngles(6, 0, ropePeriods(16, 300.0f));
  std::vector<float> s;
  // With beta 0.5 and period 2, positions 0 and 1 get 1, positions 2 and 3 get 1 + 0.5 * log 2 =
  // 1.347, and positions 4 and 5 get 1 + 0.5 * log 3 = 1.549.
  for (int p = 0; p < 6; ++p) s.push_back(1.0f + 0.5f * std::log(1.0f + std::floor(p / 2.0f)));
  // The {6, 1} shape broadcasts one factor per position over the head dimension. Only the queries
  // are scaled; scaling the keys too would square the effect on the attention scores.
  auto q = mx::multiply(rotateHalves(heads(linear(x, attn.wq->weight), 4), angles), mx::array(s.data(), {6, 1}));
  auto k = rotateHalves(heads(linear(x, attn.wk->weight), 2), angles);
  auto v = heads(linear(x, attn.wv->weight), 2);
  auto expected = linear(unheads(referenceAttention(q, k, v, 0.25f)), attn.wo->weight);
  EXPECT_LT(maxAbsDiff(got, expected), 1e-4f * maxAbs(expected));
}

TEST(Mistral3Test, RopeParametersDriveTheRopeFactory) {
  Mistral3TextModel yarn(decodeFlat({{"rope_theta", 10000.0},
                                     {"max_position_embeddings", 262144},
                                     {"rope_parameters",
                                      {{"rope_type", "yarn"},
                                       {"factor", 16.0},
                                       {"original_max_position_embeddings", 16384},
                                       {"llama_4_scaling_beta", 0.1},
                                       {"rope_theta", 1000000.0}}}}));
  auto* rope = dynamic_cast<YarnRoPE*>(yarn.model->layers[0]->attention->rope.get());
  ASSERT_NE(rope, nullptr);
  // Of the two base values, the one inside rope_parameters (1000000) is expected, while the
  // maximum of 262144 comes from the top level. Comparing the frequency tables exactly works
  // because both sides should be built from identical arguments.
  YarnRoPE expected(16, false, 262144, 1000000.0f, 16.0f, 16384);
  EXPECT_TRUE(mx::array_equal(*rope->freqs, *expected.freqs).item<bool>());
  Mistral3TextModel plain(decodeFlat({{"rope_theta", 5000.0}}));
  // Without rope_parameters the top-level rope_theta is the base.
  EXPECT_EQ(plain.model->layers[0]->attention->rope->base, 5000.0f);

  expectRefused([] { Mistral3TextModel(decodeFlat({{"rope_parameters", {{"rope_type", "wavy"}}}})); },
                "Unsupported RoPE type: wavy");
}

TEST(Mistral3Test, BadConfigurationsAreRefused) {
  // Each case spoils an otherwise valid configuration. The zero-heads case also drops head_dim, so
  // no explicit head size can hide the zero, and 3 key/value heads fail because 4 is not a
  // multiple of 3.
  struct Case {
    ConfigJSON change;
    const char* mentions;
  } cases[] = {
      {{{"vocab_size", 0}}, "vocab_size"},
      {{{"num_hidden_layers", -2}}, "num_hidden_layers"},
      {{{"num_attention_heads", 0}, {"head_dim", nullptr}}, "num_attention_heads"},
      {{{"num_key_value_heads", 3}}, "multiple of num_key_value_heads"},
      {{{"sliding_window", 0}}, "sliding_window"},
      {{{"layer_types", "full_attention"}}, "layer_types"},
      {{{"rope_parameters", {{"llama_4_scaling_beta", 0.1}, {"original_max_position_embeddings", 0}}}},
       "original_max_position_embeddings"},
  };
  for (const auto& c : cases) {
    // The trace prints the changed keys on failure, since the cases share one assertion.
    SCOPED_TRACE(c.change.dump());
    // Decoding and construction both run inside the lambda, so the refusal may come from either
    // step.
    expectRefused([&] { Mistral3TextModel(decodeFlat(c.change)); }, c.mentions);
  }
}

TEST(Mistral3Test, SanitizeExtractsTheLanguageModelAndMultipliesFP8Scales) {
  Mistral3TextModel model(decodeFlat());
  auto w = mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2});
  // Once a language_model subtree exists, only its tensors survive and they lose that prefix. The
  // rotary table is dropped as well, so two of the five entries remain.
  WeightMap vlm = {{"language_model.model.layers.0.mlp.up_proj.weight", w},
                   {"language_model.model.layers.0.self_attn.rotary_emb.inv_freq", w},
                   {"language_model.lm_head.weight", w},
                   {"vision_tower.patch_conv.weight", w},
                   {"multi_modal_projector.linear_1.weight", w}};
  EXPECT_EQ(keysOf(model.sanitize(vlm)),
            (std::set<std::string>{"model.layers.0.mlp.up_proj.weight", "lm_head.weight"}));
  // Without a language_model subtree the keys stay.
  WeightMap text = {{"model.norm.weight", w}, {"vision_tower.x.weight", w}};
  EXPECT_EQ(keysOf(model.sanitize(text)), keysOf(text));

  // The inverse scale is multiplied into its weight and then removed. The activation scale is
  // dropped unused, and the up_proj scale, which has no matching weight, disappears without
  // creating an entry.
  WeightMap fp8 = {{"model.layers.0.mlp.down_proj.weight", w},
                   {"model.layers.0.mlp.down_proj.weight_scale_inv", mx::array(0.5f)},
                   {"model.layers.0.mlp.down_proj.activation_scale", mx::array(3.0f)},
                   {"model.layers.0.mlp.up_proj.weight_scale_inv", mx::array(2.0f)},
                   {"model.norm.weight", w}};
  auto out = model.sanitize(fp8);
  EXPECT_EQ(keysOf(out), (std::set<std::string>{"model.layers.0.mlp.down_proj.weight", "model.norm.weight"}));
  // Each weight is multiplied by 0.5, so 1, 2, 3, 4 become 0.5, 1, 1.5, 2.
  EXPECT_EQ(values(out.at("model.layers.0.mlp.down_proj.weight")), (std::vector<float>{0.5f, 1.0f, 1.5f, 2.0f}));

  Mistral3TextModel tied(decodeFlat({{"tie_word_embeddings", true}}));
  // A tied model has nowhere to put a head, so sanitize removes lm_head from the same input that
  // kept it above.
  EXPECT_EQ(keysOf(tied.sanitize(vlm)), (std::set<std::string>{"model.layers.0.mlp.up_proj.weight"}));
}

TEST(Mistral3Test, CachedDecodingEqualsTheFullPassWithSlidingLayers) {
  // The third variant lists three layer types against two hidden layers and combines sliding
  // windows, a tied head, yarn and query scaling. Its period of 8 makes the factor change from 1
  // to 1 + 0.3 * log 2 at position 8, so a wrong cache offset would show there.
  const ConfigJSON variants[] = {
      ConfigJSON::object(),
      {{"layer_types", {"sliding_attention", "full_attention"}}, {"sliding_window", 3}},
      {{"layer_types", {"full_attention", "sliding_attention", "sliding_attention"}},
       {"sliding_window", 4},
       {"tie_word_embeddings", true},
       {"rope_parameters",
        {{"rope_type", "yarn"}, {"factor", 4.0}, {"original_max_position_embeddings", 8},
         {"llama_4_scaling_beta", 0.3}}}},
  };
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.dump());
    auto model = randomModel<Mistral3TextModel>(decodeFlat(variant));
    // Each run gets fresh caches, because entries left from an earlier run would shift the
    // positions and join the attention.
    expectCachedEqualsFull(*model, model->newCache(nullptr), 50, 11, 2);
    expectCachedEqualsFull(*model, model->newCache(nullptr), 50, 11, 6);
  }
}

TEST(Mistral3Test, SlidingLayersForgetPositionsOutsideTheirWindow) {
  // One layer only: each further sliding layer passes information on by up to two more positions,
  // so with two layers position 0 could still reach position 4.
  auto model = randomModel<Mistral3TextModel>(
      decodeFlat({{"layer_types", {"sliding_attention"}}, {"num_hidden_layers", 1}, {"sliding_window", 3}}));
  auto ids = tokens(8, 50, 4);
  // Adding 1 modulo 50 gives a first token that surely differs and is still a valid id. The cast
  // to int32 comes first because item reads the value as int.
  auto changed = mx::concatenate({mx::array({(mx::astype(mx::slice(ids, {0, 0}, {1, 1}), mx::int32).item<int>() + 1) % 50}, {1, 1}),
                                  mx::slice(ids, {0, 1}, {1, 8})},
                                 1);
  auto a = (*model)(ids, nullptr), b = (*model)(changed, nullptr);
  // Position 0 is seen by positions 0, 1 and 2 only.
  EXPECT_GT(maxAbsDiff(mx::slice(a, {0, 2, 0}, {1, 3, 50}), mx::slice(b, {0, 2, 0}, {1, 3, 50})), 1e-4f);
  // With a window of 3, position 3 sees positions 1 to 3. The slice covers positions 3 to 7, none
  // of which may react to the changed token.
  EXPECT_LT(maxAbsDiff(mx::slice(a, {0, 3, 0}, {1, 8, 50}), mx::slice(b, {0, 3, 0}, {1, 8, 50})), 1e-6f);
}

TEST(Mistral3Test, VisionLanguageAndFP8FoldersLoadThroughTheFactory) {
  testing::TempFolder t;
  const int vocab = fixtures::tokenizerVocabularySize();
  ConfigJSON config = {{"model_type", "mistral3"},
                       {"text_config", textKeys({{"vocab_size", vocab},
                                                 {"layer_types", {"sliding_attention", "full_attention"}},
                                                 {"sliding_window", 4}})},
                       {"vision_config", {{"hidden_size", 8}}}};
  // The reference decodes the same nested configuration that is written to disk, so both models
  // have the same shape.
  auto reference = randomModel<Mistral3TextModel>(Mistral3TextConfiguration::decode(config));
  std::map<std::string, mx::array> tensors;
  // The prefix reproduces the layout of a vision-language checkpoint, which loading has to undo.
  for (auto& [k, v] : parameterTensors(*reference)) tensors.emplace("language_model." + k, v);
  // One weight stored at half its value with an inverse scale of 2.
  const std::string down = "language_model.model.layers.1.mlp.down_proj.weight";
  // Halving and doubling are exact in binary floating point, so the loaded weight can equal the
  // reference. If the inverse scale were ignored, the logits would differ.
  tensors.at(down) = mx::multiply(tensors.at(down), mx::array(0.5f));
  tensors.emplace("language_model.model.layers.1.mlp.down_proj.weight_scale_inv", mx::array(2.0f));
  tensors.emplace("language_model.model.layers.1.mlp.down_proj.activation_scale", mx::array(1.0f));
  // The text model has no parameter for this tensor or the projector one, so both must be filtered
  // out before the weights are assigned.
  tensors.emplace("vision_tower.patch_conv.weight", mx::ones({8, 3, 2, 2}));
  tensors.emplace("multi_modal_projector.linear_1.weight", mx::ones({8, 8}));
  auto context = loadFolder(t, writeModelFolder(t, "mistral3-vlm", config, tensors));
  // The cast confirms that the factory chose the text model for a configuration that also has a
  // vision block.
  auto* model = dynamic_cast<Mistral3TextModel*>(context.model.get());
  ASSERT_NE(model, nullptr);
  expectSameLogits(*model, *reference, vocab);
}

}  // namespace
}  // namespace lm::foldertest
