// The Olmo2 and Olmo3 families: post-norm blocks, query/key norms over the whole
// projection, the rotary variants, interleaved sliding and full layers with their caches.
#include "lm/models/families/olmo2.h"
#include "lm/models/families/olmo3.h"

#include "folder_test_support.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "lm/runtime/layers/masks.h"
#include "lm/runtime/layers/rope.h"
#include "lm/models/blocks/rope.h"

namespace lm::foldertest {
namespace {

// These tests cover two related families with small models: configuration decoding, choice of
// rotation, reference math, cached decoding and loading. Each family has a base configuration that
// tests change through merged keys and then decode. The Olmo2 part concentrates on the rotary
// variants and the post-norm block, while the Olmo3 part concentrates on mixing sliding and full
// layers. Models with random weights serve as their own reference, either through formulas applied
// to their weights or by comparing two ways of running them.
ConfigJSON olmo2Config(const ConfigJSON& extra = ConfigJSON::object()) {
  return merged({{"model_type", "olmo2"},
                 {"hidden_size", 32},
                 {"num_hidden_layers", 2},
                 {"intermediate_size", 48},
                 {"num_attention_heads", 4},
                 {"num_key_value_heads", 2},
                 {"rms_norm_eps", 1e-6},
                 {"vocab_size", 50}},
                extra);
}

Olmo2Configuration decodeOlmo2(const ConfigJSON& extra = ConfigJSON::object()) {
  return Olmo2Configuration::decode(olmo2Config(extra));
}

// The four layers are enough for the default pattern to include one full layer, and the window of
// 3 is short enough for brief inputs to pass it.
ConfigJSON olmo3Config(const ConfigJSON& extra = ConfigJSON::object()) {
  return merged({{"model_type", "olmo3"},
                 {"hidden_size", 32},
                 {"num_hidden_layers", 4},
                 {"intermediate_size", 48},
                 {"num_attention_heads", 4},
                 {"num_key_value_heads", 2},
                 {"rms_norm_eps", 1e-6},
                 {"vocab_size", 50},
                 {"max_position_embeddings", 4096},
                 {"sliding_window", 3}},
                extra);
}

Olmo3Configuration decodeOlmo3(const ConfigJSON& extra = ConfigJSON::object()) {
  return Olmo3Configuration::decode(olmo3Config(extra));
}

// ---------------------------------------------------------------- Olmo2

TEST(Olmo2Test, ConfigurationDefaultsAndModuleTree) {
  // With the key/value count null it falls back to the 4 attention heads, and the head size is
  // derived as 32 / 4 = 8.
  auto c = Olmo2Configuration::decode(olmo2Config({{"num_key_value_heads", nullptr}}));
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.headDim(), 8);
  // Olmo2 ties the head to the embeddings by default. Olmo3 does not, so the default cannot be
  // shared between the two.
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.attentionBias || c.mlpBias || c.ropeTraditional);
  EXPECT_EQ(Olmo2Configuration::decode(c.encode()).encode(), c.encode());

  // An explicit head_dim of 128 replaces the derived 32 / 16 = 2, so the projections become wider
  // than the hidden size.
  Olmo2Model model(decodeOlmo2({{"num_attention_heads", 16}, {"num_key_value_heads", 8}, {"head_dim", 128},
                                {"num_hidden_layers", 1}, {"attention_bias", true}, {"intermediate_size", 4}}));
  auto shapes = parameterShapes(model);
  // The query norm spans the whole projection, 16 * 128 = 2048, and the key norm 8 * 128 = 1024.
  // Per-head norms would have 128 entries each.
  EXPECT_EQ(shapes["model.layers.0.self_attn.q_norm.weight"], (mx::Shape{2048}));
  EXPECT_EQ(shapes["model.layers.0.self_attn.k_norm.weight"], (mx::Shape{1024}));
  EXPECT_EQ(shapes["model.layers.0.self_attn.o_proj.bias"], (mx::Shape{32}));
  EXPECT_EQ(shapes.count("model.layers.0.mlp.up_proj.bias"), 0u);
  // Blocks normalize their outputs, not their inputs, so no input norm exists for a checkpoint to
  // fill.
  EXPECT_EQ(shapes.count("model.layers.0.input_layernorm.weight"), 0u);
  EXPECT_EQ(shapes.count("model.layers.0.post_feedforward_layernorm.weight"), 1u);
  EXPECT_EQ(shapes.count("lm_head.weight"), 0u);
  // The two bias flags are separate: mlp_bias adds biases to the feed-forward maps and leaves the
  // attention and the head without them.
  Olmo2Model biased(decodeOlmo2({{"mlp_bias", true}, {"tie_word_embeddings", false}}));
  auto names = parameterNames(biased);
  EXPECT_EQ(names.count("model.layers.1.mlp.down_proj.bias"), 1u);
  EXPECT_EQ(names.count("model.layers.1.self_attn.q_proj.bias"), 0u);
  EXPECT_EQ(names.count("lm_head.bias"), 0u);

  expectRefused([] { Olmo2Model(decodeOlmo2({{"num_attention_heads", 0}})); }, "num_attention_heads");
  expectRefused([] { Olmo2Model(decodeOlmo2({{"vocab_size", 0}})); }, "vocab_size");
  expectRefused([] { Olmo2Model(decodeOlmo2({{"num_hidden_layers", -3}})); }, "num_hidden_layers");
  // Epsilon has no default in this family; a null value is refused and not replaced.
  expectRefused([] { Olmo2Model(decodeOlmo2({{"rms_norm_eps", nullptr}})); }, "rms_norm_eps");
}

TEST(Olmo2Test, RopeScalingChoosesTheRotation) {
  // Returns the rotation of the single layer. The shared pointer keeps it alive after the model is
  // gone.
  auto rotation = [](const ConfigJSON& scaling) {
    Olmo2Model m(decodeOlmo2({{"rope_scaling", scaling}, {"num_hidden_layers", 1}}));
    return m.model->layers[0]->attention->rope;
  };
  // Linear scaling stores the inverse of the factor, so 4 becomes 0.25. The "type" key is looked
  // at before "rope_type": with "type" set to 3, the valid "rope_type" beside it is not used and
  // the scale stays 1. A factor given as text and an unknown type also leave the rotation
  // unscaled, without an error.
  struct Case {
    ConfigJSON scaling;
    float scale;
  } cases[] = {
      {{{"type", "linear"}, {"factor", 4}}, 0.25f},  {{{"rope_type", "linear"}, {"factor", 4}}, 0.25f},
      {{{"type", 3}, {"rope_type", "linear"}, {"factor", 4}}, 1.0f}, {{{"type", "linear"}, {"factor", "x"}}, 1.0f},
      {{{"type", "dynamic"}, {"factor", 2}}, 1.0f},  {{{"type", "unknown"}}, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scaling.dump());
    auto r = rotation(c.scaling);
    ASSERT_TRUE(std::dynamic_pointer_cast<blocks::ScaledRoPE>(r));
    EXPECT_FLOAT_EQ(r->scale, c.scale);
    EXPECT_EQ(r->base, 10000.0f);
  }
  // Only the type is given, so the values checked below are the defaults. The maximum of 2048 is
  // also a default, since the base configuration does not set max_position_embeddings.
  auto yarn = std::dynamic_pointer_cast<YarnRoPE>(rotation({{"type", "yarn"}}));
  ASSERT_TRUE(yarn);
  EXPECT_FLOAT_EQ(yarn->scalingFactor, 32.0f);
  EXPECT_EQ(yarn->originalMaxPositionEmbeddings, 4096);
  EXPECT_EQ(yarn->maxPositionEmbeddings, 2048);
  EXPECT_FLOAT_EQ(yarn->betaFast, 32.0f);
  EXPECT_FLOAT_EQ(yarn->betaSlow, 1.0f);
  EXPECT_FLOAT_EQ(yarn->mscale, 1.0f);
  EXPECT_FLOAT_EQ(yarn->mscaleAllDim, 0.0f);
}

TEST(Olmo2Test, Llama3TableFromNumberEntries) {
  auto f = [](float v) { return StringOrNumber::float_(v); };
  StringOrNumberMap m = {{"rope_type", StringOrNumber::string("llama3")},
                         {"factor", f(8)},
                         {"low_freq_factor", f(1)},
                         {"high_freq_factor", f(4)},
                         {"original_max_position_embeddings", f(8192)}};
  // The table holds one period per pair of dimensions, 128 / 2 = 64 entries.
  auto table = blocks::llama3Frequencies(128, 10000.0f, m, blocks::kTwoPiNearest);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 64u);
  // Independently: wavelengths above 8192 scaled by 8, between 2048 and 8192 blended.
  for (size_t i = 0; i < 64; ++i) {
    // fi is the unscaled period and w its wavelength. The limits follow from the map: 8192 / 1 =
    // 8192 and 8192 / 4 = 2048. Shorter wavelengths keep their period.
    const double fi = std::pow(10000.0, 2.0 * i / 128), w = 2 * M_PI * fi;
    double expected = fi;
    if (w > 8192)
      expected = fi * 8;
    else if (w > 2048) {
      // The blend joins the two outer ranges without a jump: s is 1 at w = 2048, giving fi, and 0
      // at 8192, giving 8 * fi. At w = 4096, s = 1/3 and the period is fi / (1/12 + 1/3) = 2.4 *
      // fi.
      const double s = (8192 / w - 1) / 3;
      expected = fi / ((1 - s) / 8 + s);
    }
    EXPECT_NEAR((*table)[i] / expected, 1.0, 1e-4) << i;
  }
  // Numbers written as integers are the same numbers; a text is none.
  auto withIntegers = m;
  withIntegers["factor"] = StringOrNumber::int_(8);
  withIntegers["original_max_position_embeddings"] = StringOrNumber::int_(8192);
  // The tables are compared exactly, so the integer entries must be converted to the same floats
  // before the arithmetic starts.
  EXPECT_EQ(blocks::llama3Frequencies(128, 10000.0f, withIntegers, blocks::kTwoPiNearest), table);
  auto withText = m;
  withText["low_freq_factor"] = StringOrNumber::string("1");
  // The text "1" is not parsed as a number. The result is no table, not a table built from a
  // default.
  EXPECT_FALSE(blocks::llama3Frequencies(128, 10000.0f, withText, blocks::kTwoPiNearest));
  auto noFactor = m;
  noFactor.erase("factor");
  EXPECT_FALSE(blocks::llama3Frequencies(128, 10000.0f, noFactor, blocks::kTwoPiNearest));

  // From JSON, 8, 8.0 and 8.5 all give a table; without rope_scaling the rotation is plain.
  for (const ConfigJSON& factor : {ConfigJSON(8), ConfigJSON(8.0), ConfigJSON(8.5)}) {
    // Only the factor is given here, yet a table is built, so the frequency limits and the
    // original length have defaults. The factor does not: removing it above gave no table.
    Olmo2Model m8(decodeOlmo2({{"rope_scaling", {{"rope_type", "llama3"}, {"factor", factor}}}}));
    EXPECT_TRUE(m8.model->layers[0]->attention->rope->freqs) << factor.dump();
    // A rotation holds either a table or a base. With a table present the base stays empty, so
    // code reading base must expect that.
    EXPECT_FALSE(m8.model->layers[0]->attention->rope->base) << factor.dump();
  }
  Olmo2Model tabled(decodeOlmo2({{"rope_scaling", {{"rope_type", "llama3"}, {"factor", 8}}}}));
  Olmo2Model plain(decodeOlmo2({}));
  EXPECT_FALSE(plain.model->layers[0]->attention->rope->freqs);
  EXPECT_EQ(plain.model->layers[0]->attention->rope->base, 10000.0f);
  // The table is state, never a parameter to load.
  EXPECT_EQ(parameterNames(tabled), parameterNames(plain));
}

// One block is recomputed from its own weights. Biases are switched on for both parts so that a
// forgotten one would show in the result.
TEST(Olmo2Test, PostNormBlockMatchesAPlainComputation) {
  auto model = randomModel<Olmo2Model>(decodeOlmo2({{"attention_bias", true}, {"mlp_bias", true}}));
  auto& block = *model->model->layers[0];
  auto& attn = *block.attention;
  auto x = mx::random::normal({1, 5, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(4));
  auto got = block(x, AttentionMaskMode::causal(), nullptr);

  const float eps = 1e-6f;
  auto angles = ropeAngles(5, 0, ropePeriods(8, 10000.0f));
  // The norm is applied to the whole 32-wide projection before the split into 4 heads, so the
  // heads share one root mean square. Normalizing after the split would give different values. The
  // keys are handled the same way at 2 * 8 = 16 wide.
  auto q = rotateHalves(heads(rmsNorm(linear(x, attn.wq->weight, attn.wq->bias), attn.qNorm->weight, eps), 4), angles);
  auto k = rotateHalves(heads(rmsNorm(linear(x, attn.wk->weight, attn.wk->bias), attn.kNorm->weight, eps), 2), angles);
  auto v = heads(linear(x, attn.wv->weight, attn.wv->bias), 2);
  auto a = linear(unheads(referenceAttention(q, k, v, 1.0f / std::sqrt(8.0f))), attn.wo->weight, attn.wo->bias);
  // The attention output is normalized and then added to the untouched input. The residual path
  // itself never passes through a norm.
  auto h = mx::add(x, rmsNorm(a, block.postAttentionLayerNorm->weight, eps));
  auto& mlp = *block.mlp;
  auto g = linear(h, mlp.gate->weight, mlp.gate->bias);
  // The gate uses x * sigmoid(x) and multiplies the up projection elementwise before the down
  // projection.
  auto m = linear(mx::multiply(mx::multiply(g, mx::sigmoid(g)), linear(h, mlp.up->weight, mlp.up->bias)),
                  mlp.down->weight, mlp.down->bias);
  auto expected = mx::add(h, rmsNorm(m, block.postFeedforwardLayerNorm->weight, eps));
  EXPECT_LT(maxAbsDiff(got, expected), 1e-4f * maxAbs(expected));
}

TEST(Olmo2Test, CachedDecodingEqualsTheFullPass) {
  // The last variant uses a fractional factor and a fractional original length, showing that the
  // llama3 table accepts both, and adds the traditional rotation layout and a separate head.
  for (const ConfigJSON& variant :
       {ConfigJSON::object(), ConfigJSON{{"rope_scaling", {{"rope_type", "yarn"}, {"factor", 4.0}}}},
        ConfigJSON{{"rope_scaling", {{"rope_type", "llama3"}, {"factor", 8.5}, {"original_max_position_embeddings", 16.5}}},
                   {"tie_word_embeddings", false}, {"rope_traditional", true}}}) {
    SCOPED_TRACE(variant.dump());
    auto model = randomModel<Olmo2Model>(decodeOlmo2(variant));
    // Stepwise decoding has to pass the cache offset to the rotation. A wrong offset would rotate
    // new tokens as if they stood at the start.
    expectCachedEqualsFull(*model, model->newCache(nullptr), 50, 9, 4);
  }
}

TEST(Olmo2Test, SanitizeKeepsTheHeadAndLoadsThroughTheFactory) {
  Olmo2Model tied(decodeOlmo2());
  WeightMap w = {{"model.layers.0.self_attn.rotary_emb.inv_freq", mx::zeros({1})}, {"lm_head.weight", mx::zeros({1})}};
  // The rotary table is removed, but the head stays even though this model is tied, which leads to
  // the load error checked at the end of this test.
  EXPECT_EQ(keysOf(tied.sanitize(w)), (std::set<std::string>{"lm_head.weight"}));

  testing::TempFolder t;
  const int vocab = fixtures::tokenizerVocabularySize();
  auto config = olmo2Config({{"vocab_size", vocab}, {"tie_word_embeddings", false}, {"attention_bias", true}});
  auto reference = randomModel<Olmo2Model>(Olmo2Configuration::decode(config));
  auto tensors = parameterTensors(*reference);
  // This leftover rotary table has no matching parameter, so the load succeeds only if sanitize
  // removes it.
  tensors.emplace("model.layers.0.self_attn.rotary_emb.inv_freq", mx::ones({4}));
  auto context = loadFolder(t, writeModelFolder(t, "olmo2", config, tensors));
  ASSERT_NE(dynamic_cast<Olmo2Model*>(context.model.get()), nullptr);
  expectSameLogits(*context.model, *reference, vocab);
  // A tied configuration does not take a checkpoint that carries a head.
  auto tiedConfig = olmo2Config({{"vocab_size", vocab}, {"attention_bias", true}});
  // The kept head tensor has no parameter in the tied model, so loading reports it by name and
  // does not ignore it.
  EXPECT_NE(loadError(t, writeModelFolder(t, "olmo2-tied", tiedConfig, tensors)).find("lm_head"), std::string::npos);
}

// ---------------------------------------------------------------- Olmo3

TEST(Olmo3Test, DefaultLayerTypesAndCaches) {
  auto c = decodeOlmo3({{"num_hidden_layers", 8}, {"num_key_value_heads", nullptr}});
  // Without layer_types every fourth layer is full and the others slide.
  EXPECT_EQ(c.layerTypes, (std::vector<std::string>{"sliding_attention", "sliding_attention", "sliding_attention",
                                                     "full_attention", "sliding_attention", "sliding_attention",
                                                     "sliding_attention", "full_attention"}));
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(Olmo3Configuration::decode(c.encode()).encode(), c.encode());
  Olmo3Model model(c);
  EXPECT_NE(model.lmHead, nullptr);
  GenerateParameters parameters;
  // The limit of 100 does not change the sliding caches, which keep the configured window of 3.
  parameters.maxKVSize = 100;
  auto caches = model.newCache(&parameters);
  ASSERT_EQ(caches.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    auto* rotating = dynamic_cast<RotatingKVCache*>(caches[i].get());
    // Layers 3 and 7 are the full ones, as (3 + 1) and (7 + 1) divide by 4, so these two must not
    // get a rotating cache.
    EXPECT_EQ(rotating != nullptr, (i + 1) % 4 != 0) << i;
    if (rotating) {
      EXPECT_EQ(rotating->maxCacheSize(), 3);
      EXPECT_EQ(rotating->keep(), 0);
    }
  }
  // Full layers take rope_scaling, sliding ones rotate plainly.
  Olmo3Model scaled(decodeOlmo3({{"rope_scaling", {{"rope_type", "yarn"}, {"factor", 8}, {"original_max_position_embeddings", 8192}}}}));
  EXPECT_NE(dynamic_cast<YarnRoPE*>(scaled.model->layers[3]->attention->rope.get()), nullptr);
  EXPECT_EQ(dynamic_cast<YarnRoPE*>(scaled.model->layers[0]->attention->rope.get()), nullptr);
  EXPECT_EQ(scaled.model->layers[0]->attention->rope->base, 10000.0f);
  // An unknown entry is a sliding layer; more entries than layers only add caches.
  Olmo3Model odd(decodeOlmo3({{"layer_types", {"full_attention", "global", "full_attention", "full_attention", "x"}}}));
  EXPECT_FALSE(odd.model->full[1]);
  // The layer count comes from num_hidden_layers, 4, but newCache follows the five layer_types
  // entries. Do not assume that both counts are equal; the first four caches belong to the layers.
  EXPECT_EQ(odd.model->layers.size(), 4u);
  EXPECT_EQ(odd.newCache(nullptr).size(), 5u);
  // No entry reads sliding_attention in this list, and swaIdx is 0. gaIdx is 0 because the first
  // entry is full_attention.
  EXPECT_EQ(odd.model->swaIdx, 0u);
  EXPECT_EQ(odd.model->gaIdx, 0u);
}

TEST(Olmo3Test, BadConfigurationsAreRefused) {
  // A layer_types list may be longer than the layer count but not shorter: one entry for four
  // layers is refused. An unknown rope type is refused here as well, while Olmo2 leaves the
  // rotation unscaled for it.
  struct Case {
    ConfigJSON change;
    const char* mentions;
  } cases[] = {
      {{{"sliding_window", nullptr}}, "sliding_window"},
      {{{"max_position_embeddings", nullptr}}, "max_position_embeddings"},
      {{{"sliding_window", 0}}, "sliding_window"},
      {{{"layer_types", {"full_attention"}}}, "fewer than num_hidden_layers"},
      {{{"num_hidden_layers", -1}}, "num_hidden_layers"},
      {{{"num_attention_heads", 0}}, "num_attention_heads"},
      {{{"vocab_size", 0}}, "vocab_size"},
      {{{"rope_scaling", {{"rope_type", "bogus"}}}}, "Unsupported RoPE type: bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    expectRefused([&] { Olmo3Model(decodeOlmo3(c.change)); }, c.mentions);
  }
}

TEST(Olmo3Test, CachedDecodingEqualsTheFullPassAcrossTheWindow) {
  // Both variants use the default pattern of three sliding layers and one full one. In the second,
  // linear scaling reaches only the full layer, so the two kinds of layer rotate differently
  // within one model.
  for (const ConfigJSON& variant :
       {ConfigJSON::object(), ConfigJSON{{"tie_word_embeddings", true}, {"attention_bias", true},
                                         {"rope_scaling", {{"rope_type", "linear"}, {"factor", 2.0}}}}}) {
    SCOPED_TRACE(variant.dump());
    auto model = randomModel<Olmo3Model>(decodeOlmo3(variant));
    // The cache vector is created anew for each run, since a rotating cache that has already
    // wrapped holds entries of the earlier sequence.
    expectCachedEqualsFull(*model, model->newCache(nullptr), 50, 12, 2);
    expectCachedEqualsFull(*model, model->newCache(nullptr), 50, 12, 7);
  }
}

TEST(Olmo3Test, SlidingLayersForgetPositionsOutsideTheirWindow) {
  // The same comparison runs for both layer types, with the flag telling whether late positions
  // must ignore a changed first token.
  auto check = [](const ConfigJSON& types, bool forgets) {
    // With a single layer the reach equals the window. Stacked sliding layers would carry the
    // change further.
    auto model = randomModel<Olmo3Model>(decodeOlmo3({{"num_hidden_layers", 1}, {"layer_types", types}}));
    auto ids = tokens(8, 50, 4);
    // The replacement id is the old one plus 1 modulo 50, so it differs and stays within the
    // vocabulary.
    auto changed = mx::concatenate({mx::array({(mx::slice(ids, {0, 0}, {1, 1}).item<int>() + 1) % 50}, {1, 1}),
                                    mx::slice(ids, {0, 1}, {1, 8})},
                                   1);
    // The full pass relies on the mask and the stepwise pass on the rotating cache, so each
    // mechanism has to enforce the window by itself.
    for (bool cached : {false, true}) {
      auto run = [&](const mx::array& input) {
        if (!cached) return (*model)(input, nullptr);
        // Each input gets its own cache; sharing one would let the first sequence leak into the
        // second.
        auto cache = model->newCache(nullptr);
        std::vector<mx::array> steps;
        // Tokens are fed one at a time, and the eight logits are joined along the sequence axis to
        // give the same shape as the full pass.
        for (int i = 0; i < 8; ++i) steps.push_back((*model)(mx::slice(input, {0, i}, {1, i + 1}), &cache));
        return mx::concatenate(steps, 1);
      };
      auto a = run(ids), b = run(changed);
      // With a window of 3, position 3 sees positions 1 to 3, so positions 3 to 7 are the ones out
      // of reach of the change.
      const float late = maxAbsDiff(mx::slice(a, {0, 3, 0}, {1, 8, 50}), mx::slice(b, {0, 3, 0}, {1, 8, 50}));
      if (forgets)
        EXPECT_LT(late, 1e-6f) << cached;
      else
        EXPECT_GT(late, 1e-4f) << cached;
    }
  };
  check({"sliding_attention"}, true);
  // This is the control: a full layer must react to the changed token, otherwise the sliding check
  // could pass merely because the change has no effect.
  check({"full_attention"}, false);
}

TEST(Olmo3Test, LoadsThroughTheFactory) {
  testing::TempFolder t;
  const int vocab = fixtures::tokenizerVocabularySize();
  auto config = olmo3Config({{"vocab_size", vocab}});
  auto reference = randomModel<Olmo3Model>(Olmo3Configuration::decode(config));
  auto tensors = parameterTensors(*reference);
  // The extra rotary table sits on layer 3, the full layer, and has to be removed before the
  // weights are matched.
  tensors.emplace("model.layers.3.self_attn.rotary_emb.inv_freq", mx::ones({4}));
  auto context = loadFolder(t, writeModelFolder(t, "olmo3", config, tensors));
  ASSERT_NE(dynamic_cast<Olmo3Model*>(context.model.get()), nullptr);
  // This model is untied, so its head is stored and reloaded too; a head left uninitialized would
  // change the logits.
  expectSameLogits(*context.model, *reference, vocab);
}

}  // namespace
}  // namespace lm::foldertest
