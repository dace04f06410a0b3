// The configuration checks and the rotary pieces the families build from their configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/rope.h"
#include "../model_test_util.h"

namespace lm::blocks {
namespace {

using modeltest::maxAbsDiff;

// Exercises the configuration checks, the rotary embeddings built from a scaling map, and the
// small decoder helpers. Refusals are tested by running a callable and comparing the message of
// the InvalidConfigurationError it throws, with an empty string standing for success; an exception
// of another type escapes and fails the test. Scaling maps start as JSON and are decoded before
// they reach the factor, frequency-table or layer code. Rotations are compared with a reference
// implementation on one fixed random input, while the cache, head and weight-map helpers are
// checked on small literal cases.
std::string failure(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const InvalidConfigurationError& e) {
    return e.what();
  }
}

TEST(ConfigChecksTest, EachCheckPassesAtItsBoundsAndNamesTheFamilyAndKeyBeyondThem) {
  const ConfigChecks c("Toy");
  // Messages in the table leave out this prefix, which the loop puts back, so a row holds just the
  // part that names the key and the bound.
  const std::string p = "Cannot build a Toy model from this configuration: ";
  // Most limits appear as a pair of rows, one at the bound and one just past it. For products the
  // pair is 65536 * 32767 = 2147418112, which passes, and 65536 * 32768 = 2^31, which is refused.
  // A zero factor makes the product 0, so the 2^40 beside it does no harm.
  struct Case {
    std::function<void()> check;
    std::string message;  // empty: passes
  } cases[] = {
      {[&] { c.positive("hidden_size", 1); }, ""},
      {[&] { c.positive("hidden_size", ConfigChecks::kMaxSize); }, ""},
      {[&] { c.positive("hidden_size", 0); }, "hidden_size must be at least 1, got 0"},
      {[&] { c.positive("n_group", 1, 2); }, "n_group must be at least 2, got 1"},
      {[&] { c.positive("vocab_size", int64_t{1} << 31); }, "vocab_size is too large (2147483648)"},
      {[&] { c.layers("num_hidden_layers", 0); }, ""},
      {[&] { c.layers("num_hidden_layers", 4096); }, ""},
      {[&] { c.layers("n_layer", 4097); }, "n_layer must be between 0 and 4096, got 4097"},
      {[&] { c.layers("n_layer", -1); }, "n_layer must be between 0 and 4096, got -1"},
      {[&] { c.multiple("a", 6, "b", 3); }, ""},
      {[&] { c.multiple("a", 6, "b", 4); }, "a (6) must be a multiple of b (4)"},
      {[&] { c.multiple("a", 6, "b", 0); }, "a (6) must be a multiple of b (0)"},
      {[&] { c.heads(8, 2); }, ""},
      {[&] { c.heads(8, 0); }, "num_key_value_heads must be at least 1, got 0"},
      {[&] { c.heads(6, 4, "n_head", "n_kv_heads"); }, "n_head (6) must be a multiple of n_kv_heads (4)"},
      {[&] { c.headSize(65536); }, ""},
      {[&] { c.headSize(0); }, "the head size must be at least 1, got 0"},
      {[&] { c.headSize(7); }, "the head size must be even for the rotary embedding, got 7"},
      {[&] { c.headSize(7, "head_dim", false); }, ""},
      {[&] { c.headSize(65538, "head_dim"); }, "head_dim must be at most 65536, got 65538"},
      {[&] { c.givenOrDerivedHeadSize(0, true); }, "head_dim must be at least 1, got 0"},
      {[&] { c.givenOrDerivedHeadSize(0, false); }, "hidden_size must be at least num_attention_heads"},
      {[&] { c.givenOrDerivedHeadSize(9, true); }, "the head size must be even for the rotary embedding, got 9"},
      {[&] { c.product("heads * head size", {65536, 32767}); }, ""},
      {[&] { c.product("heads * head size", {65536, 32768}); }, "heads * head size is too large"},
      {[&] { c.product("heads * head size", {0, int64_t{1} << 40}); }, ""},
      {[&] { c.positiveNumber("rope_theta", 1e-30f); }, ""},
      {[&] { c.positiveNumber("rope_theta", 0.0f); }, "rope_theta must be a positive number"},
      {[&] { c.positiveNumber("rope_theta", INFINITY); }, "rope_theta must be a positive number"},
      {[&] { c.positiveNumber("rope_theta", NAN); }, "rope_theta must be a positive number"},
  };
  // A passing row must compare with the bare empty string: adding the prefix to an empty message
  // would demand an error where none is thrown.
  for (const auto& k : cases) EXPECT_EQ(failure(k.check), k.message.empty() ? "" : p + k.message);
}

TEST(ConfigChecksTest, GeluNames) {
  EXPECT_TRUE(tanhGelu("hidden_act", "gelu_pytorch_tanh"));
  EXPECT_TRUE(tanhGelu("hidden_act", "gelu_new"));
  EXPECT_TRUE(tanhGelu("hidden_act", "gelu_fast"));
  EXPECT_FALSE(tanhGelu("hidden_act", "gelu"));
  // The key is passed in purely for the message, so the family's own spelling, here
  // hidden_activation, has to show up in the text.
  EXPECT_EQ(failure([] { tanhGelu("hidden_activation", "silu"); }),
            "Unsupported hidden_activation 'silu': expected a GELU");
}

StringOrNumberMap scaling(const ConfigJSON& j) { return decodeJSONValue<StringOrNumberMap>(j, {}); }

TEST(RopeFromConfigTest, TypesFactorsAndTheirRefusals) {
  EXPECT_EQ(ropeType(std::nullopt), "default");
  EXPECT_EQ(ropeType(scaling({{"rope_type", "yarn"}})), "yarn");
  // When both keys are present, "type" wins over "rope_type".
  EXPECT_EQ(ropeType(scaling({{"type", "linear"}, {"rope_type", "yarn"}})), "linear");
  // A number under "type" is not an error here; it counts as no type at all and falls back to the
  // default.
  EXPECT_EQ(ropeType(scaling({{"type", 3}})), "default");

  // "linear" under "type" only; integers and floats alike.
  EXPECT_FLOAT_EQ(linearRopeScale(scaling({{"type", "linear"}, {"factor", 4}})), 0.25f);
  EXPECT_FLOAT_EQ(linearRopeScale(scaling({{"type", "linear"}, {"factor", 4.0}})), 0.25f);
  // The two functions differ in the key they read. This one ignores "rope_type" and leaves the
  // scale at 1, while ropeTypeLinearScale accepts it and returns 1 / 4 = 0.25.
  EXPECT_FLOAT_EQ(linearRopeScale(scaling({{"rope_type", "linear"}, {"factor", 4}})), 1.0f);
  EXPECT_FLOAT_EQ(ropeTypeLinearScale(scaling({{"rope_type", "linear"}, {"factor", 4}})), 0.25f);
  EXPECT_FLOAT_EQ(linearRopeScale(std::nullopt), 1.0f);
  // Text is refused even when it spells a number: "2" is not parsed.
  EXPECT_EQ(failure([] { linearRopeScale(scaling({{"type", "linear"}, {"factor", "2"}})); }),
            "ropeScaling.factor must be a float");
  // 1e39 is finite as a double but exceeds the largest float, about 3.4e38, so it has to be
  // refused along with zero and negative factors.
  for (double bad : {0.0, -2.0, 1e39})
    EXPECT_EQ(failure([&] { linearRopeScale(scaling({{"type", "linear"}, {"factor", bad}})); }),
              "ropeScaling.factor must be a positive finite number");

  auto m = scaling({{"factor", 8}, {"beta", 2.5}, {"name", "x"}});
  EXPECT_EQ(intEntry(m, "factor"), 8);
  EXPECT_FLOAT_EQ(*floatEntry(m, "beta"), 2.5f);
  // An entry of the wrong kind reads as empty, just like a missing one, so callers cannot tell the
  // two apart from the result.
  EXPECT_FALSE(floatEntry(m, "name"));
  EXPECT_FALSE(intEntry(m, "missing"));
  EXPECT_EQ(encodeMap(m), ConfigJSON({{"beta", 2.5}, {"factor", 8}, {"name", "x"}}));
}

TEST(RopeFromConfigTest, Llama3TableRegionsAndNumberKinds) {
  // base 10000 over 8 features: periods 1, 10, 100, 1000; wavelengths 2 pi times those.
  auto t = llama3Frequencies(8, 10000.0f, scaling({{"factor", 8}, {"original_max_position_embeddings", 1000}}),
                             kTwoPiNearest);
  ASSERT_TRUE(t);
  // Features rotate in pairs, so 8 of them need 4 periods.
  ASSERT_EQ(t->size(), 4u);
  EXPECT_FLOAT_EQ((*t)[0], 1.0f);     // 6.28 below the high-frequency wavelength 250: kept
  EXPECT_FLOAT_EQ((*t)[1], 10.0f);    // 62.8: kept
  EXPECT_FLOAT_EQ((*t)[3], 8000.0f);  // 6283 beyond the low-frequency wavelength 1000: times 8
  // 628 lies between the two: blended.
  const float s = (1000.0f / (kTwoPiNearest * 100.0f) - 1.0f) / 3.0f;
  // The low and high factors are absent from the map, so 1 and 4 apply, which gives the divisor 4
  // - 1 = 3. Then s = (1.5915 - 1) / 3 = 0.197, the denominator is 0.803 / 8 + 0.197 = 0.2975, and
  // the period becomes about 336, between the unscaled 100 and the fully scaled 800.
  EXPECT_FLOAT_EQ((*t)[2], 100.0f / ((1.0f - s) / 8.0f + s));
  // Integer and float entries give the same table; a text entry gives none.
  EXPECT_EQ(*t, *llama3Frequencies(8, 10000.0f, scaling({{"factor", 8.0}, {"original_max_position_embeddings", 1000.0}}),
                                   kTwoPiNearest));
  EXPECT_FALSE(llama3Frequencies(8, 10000.0f, scaling({{"factor", "8"}}), kTwoPiNearest));
  // An optional entry may be left out, but one given as text voids the whole table instead of
  // falling back to its default.
  EXPECT_FALSE(llama3Frequencies(8, 10000.0f, scaling({{"factor", 8}, {"low_freq_factor", "1"}}), kTwoPiNearest));
  EXPECT_FALSE(llama3Frequencies(8, 10000.0f, scaling({{"low_freq_factor", 1}}), kTwoPiNearest));
  // The two roundings of 2 pi differ by one unit in the last place.
  EXPECT_LT(kTwoPiDown, kTwoPiNearest);
  // The 7 merely sets the direction: nextafter steps one float upwards from kTwoPiDown.
  EXPECT_EQ(std::nextafter(kTwoPiDown, 7.0f), kTwoPiNearest);
}

TEST(RopeFromConfigTest, RotaryLayersTurnAsTheirTablesSay) {
  // The axes are batch, heads, 5 positions and 8 features. The fixed key keeps the input the same
  // from run to run.
  auto x = mx::random::normal({1, 2, 5, 8}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
  const auto s = scaling({{"rope_type", "llama3"}, {"factor", 8}, {"original_max_position_embeddings", 1000}});
  ScaledRoPE table("R", 8, std::nullopt, false, 10000.0f, 1.0f, s, kTwoPiNearest);
  EXPECT_EQ(table.type_name(), "R");
  EXPECT_EQ(table.maxPositionEmbeddings, 2048);
  EXPECT_EQ(table.ropeType, "llama3");
  ASSERT_TRUE(table.freqs);
  // A frequency table replaces the base, so the layer holds one or the other; the plain layer
  // below has no table.
  EXPECT_FALSE(table.base);
  auto periods = *llama3Frequencies(8, 10000.0f, s, kTwoPiNearest);
  EXPECT_LT(maxAbsDiff(table(x, 3), modeltest::refRope(x, 8, false, 10000.0f, 1.0f, 3, periods)), 1e-5f);

  ScaledRoPE plain("R", 8, 512, true, 100.0f, 0.5f, std::nullopt, kTwoPiNearest);
  EXPECT_FALSE(plain.freqs);
  EXPECT_EQ(plain.maxPositionEmbeddings, 512);
  EXPECT_LT(maxAbsDiff(plain(x, 2), modeltest::refRope(x, 8, true, 100.0f, 0.5f, 2)), 1e-5f);

  // Dynamic NTK: the base grows once the positions pass the trained length.
  DynamicNTKRoPE ntk("N", 8, 6, false, 100.0f, 2.0f);
  EXPECT_FLOAT_EQ(ntk.baseFor(6), 100.0f);
  // The two sixes are unrelated: the first is the trained length, the second is 8 - 2 from the
  // feature count. The growth is 9 * 2 / 6 - 1 = 2, and 2^(8/6) is about 2.52, so the base rises
  // from 100 to about 252.
  EXPECT_FLOAT_EQ(ntk.baseFor(9), 100.0f * std::pow(9.0f * 2.0f / 6.0f - 1.0f, 8.0f / 6.0f));
  // Offset 1 plus 5 positions ends at 6, exactly the trained length, so the base stays 100. Offset
  // 4 on the next line ends at 9 and switches to the grown base.
  EXPECT_LT(maxAbsDiff(ntk(x, 1), modeltest::refRope(x, 8, false, 100.0f, 2.0f, 1)), 1e-5f);
  EXPECT_LT(maxAbsDiff(ntk(x, 4), modeltest::refRope(x, 8, false, ntk.baseFor(9), 2.0f, 4)), 1e-5f);
  // A growth factor of its own leaves the positions unscaled.
  DynamicNTKRoPE grown("N", 8, 6, false, 100.0f, 1.0f, 2.0f);
  EXPECT_FLOAT_EQ(grown.baseFor(9), ntk.baseFor(9));
  EXPECT_LT(maxAbsDiff(grown(x, 4), modeltest::refRope(x, 8, false, ntk.baseFor(9), 1.0f, 4)), 1e-5f);

  NoPE none;
  EXPECT_EQ(mx::array_equal(none(x, 7), x).item<bool>(), true);
}

TEST(DecoderPiecesTest, CacheListsHeadsAndCleanUps) {
  KVCacheList two = {std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()};
  EXPECT_EQ(layerCaches("ToyModel", &two, 2), &two);
  EXPECT_EQ(layerCaches("ToyModel", nullptr, 2), nullptr);
  KVCacheList empty;
  // An empty list means the same as no list, so it is not reported as a count mismatch.
  EXPECT_EQ(layerCaches("ToyModel", &empty, 2), nullptr);
  // The default mode wants an exact count, so a list of two is refused both for one layer and for
  // three.
  for (size_t layers : {1u, 3u}) {
    try {
      layerCaches("ToyModel", &two, layers);
      ADD_FAILURE() << layers;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "ToyModel: expected " + std::to_string(layers) + " caches, got 2");
    }
  }
  EXPECT_EQ(layerCaches("ToyModel", &two, 1, CacheCount::atLeast), &two);
  try {
    layerCaches("ToyModel", &two, 3, CacheCount::atLeast);
    ADD_FAILURE() << "a short list was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "ToyModel: expected 3 caches, got 2");
  }
  EXPECT_EQ(cacheAt(&two, 1), two[1].get());
  // An index past the end gives null instead of reading out of range, so a layer without a cache
  // can be asked for one.
  EXPECT_EQ(cacheAt(&two, 2), nullptr);
  EXPECT_EQ(cacheAt(nullptr, 0), nullptr);

  auto x = mx::random::normal({2, 3, 12}, mx::float32, 0.0f, 1.0f, mx::random::key(1));
  auto h = splitHeads(x, 4);
  // The 12 features split into 4 heads of 3, and the heads axis moves ahead of the sequence axis.
  // Merging must undo both steps exactly.
  EXPECT_EQ(h.shape(), (mx::Shape{2, 4, 3, 3}));
  EXPECT_TRUE(mx::array_equal(mergeHeads(h), x).item<bool>());

  mx::nn::Embedding table(10, 12);
  EXPECT_EQ(untiedHead(true, 12, 10), nullptr);
  auto head = untiedHead(false, 12, 10);
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->bias);
  // A null head means tied weights: the logits then come from the embedding table used as a linear
  // map.
  EXPECT_TRUE(mx::array_equal(outputLogits(x, nullptr, table), table.as_linear(x)).item<bool>());
  EXPECT_TRUE(mx::array_equal(outputLogits(x, head, table), (*head)(x)).item<bool>());

  WeightMap w;
  for (const char* k : {"lm_head.weight", "lm_head.bias", "model.layers.0.self_attn.rotary_emb.inv_freq", "model.norm.weight"})
    w.emplace(k, mx::zeros({1}));
  // Separate copies let each helper start from the same four names.
  WeightMap a = w, b = w, c = w;
  eraseContaining(a, "rotary_emb.inv_freq");
  erasePrefixed(b, "lm_head.");
  // Whole names must match here, so "lm_head.bias" survives, and asking for the absent
  // "lm_head.scales" is harmless: 4 - 1 = 3 remain. The prefix form above removes both lm_head
  // entries and leaves 2.
  eraseKeys(c, {"lm_head.weight", "lm_head.scales"});
  EXPECT_EQ(a.size(), 3u);
  EXPECT_FALSE(a.count("model.layers.0.self_attn.rotary_emb.inv_freq"));
  EXPECT_EQ(b.size(), 2u);
  EXPECT_TRUE(b.count("model.norm.weight"));
  EXPECT_EQ(c.size(), 3u);
  EXPECT_TRUE(c.count("lm_head.bias"));
}

}  // namespace
}  // namespace lm::blocks
