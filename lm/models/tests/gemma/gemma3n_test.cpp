// The Gemma3n text family: configuration decoding and refusal, the cache map of the
// key/value-sharing layers, the alternating-updates, sparse feed-forward and per-layer
// input components against plain computations, key/value sharing, cached decoding past
// the window, the checkpoint rewriting and loading through the factory.
#include <set>

#include "gemma_test_util.h"
#include "lm/models/families/gemma3n.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "mx/activations.h"
#include "mx/fast.h"

namespace lm {
namespace {

using namespace gemmatest;
using testing::TempFolder;

// Spelled once here because the layer patterns below are lists of these two strings, one entry per
// layer.
const char* const S = "sliding_attention";
const char* const F = "full_attention";

// Five layers of which the last two share: layers 0 to 2 own caches, layer 3 (full) reads the
// cache of layer 1 and layer 4 (sliding) that of layer 2. The window of 3 is shorter than the
// sequences decoded below, and the per-layer vocabulary of 30 is smaller than the main one of 40,
// so both limits come into play. Keys in extra replace the ones given here; a null replaces the
// value and does not remove the key.
ConfigJSON gemma3nConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  return merged({{"model_type", "gemma3n_text"},
                 {"hidden_size", 32},
                 {"num_hidden_layers", 5},
                 {"intermediate_size", {48, 48, 32, 32, 32}},
                 {"num_attention_heads", 4},
                 {"head_dim", 8},
                 {"rms_norm_eps", 1e-6},
                 {"vocab_size", 40},
                 {"num_key_value_heads", 2},
                 {"num_kv_shared_layers", 2},
                 {"vocab_size_per_layer_input", 30},
                 {"sliding_window", 3},
                 {"max_position_embeddings", 1000},
                 {"rope_local_base_freq", 50.0},
                 {"rope_theta", 1000.0},
                 {"final_logit_softcapping", 4.0},
                 {"layer_types", {S, F, S, F, S}},
                 {"activation_sparsity_pattern", {0.95, 0.0, 0.0, 0.0, 0.0}},
                 {"hidden_size_per_layer_input", 8},
                 {"altup_num_inputs", 3},
                 {"altup_coef_clip", 120.0},
                 {"altup_correct_scale", true},
                 {"altup_active_idx", 0},
                 {"laurel_rank", 4}},
                extra);
}

// The bounds 0.5 and 1.5 centre on 1 because the norm weights of this family multiply directly, as
// routerNorm does in the alternating-updates test, instead of being offsets from 1.
std::shared_ptr<Gemma3nTextModel> randomModel(const ConfigJSON& config, uint64_t seed) {
  auto m = std::make_shared<Gemma3nTextModel>(Gemma3nTextConfiguration::decode(config));
  randomize(*m, seed, 0.5f, 1.5f);
  return m;
}

// An explicit key makes the values depend on the seed alone, not on how many draws came before.
// MLX is lazy, so eval fixes the array here, outside the graphs under test.
mx::array random(const mx::Shape& shape, uint64_t seed, float s = 1.0f) {
  auto a = mx::random::normal(shape, mx::float32, 0.0f, s, mx::random::key(seed));
  mx::eval(a);
  return a;
}

// ---------------------------------------------------------------- configuration

TEST(Gemma3nConfigurationTest, Decoding) {
  auto root = Gemma3nTextConfiguration::decode(gemma3nConfig());
  // The outer hidden_size of 7 must lose to the 32 inside text_config; equal encodings show that
  // nothing leaks in from the outer level.
  auto nested = Gemma3nTextConfiguration::decode(
      ConfigJSON{{"model_type", "gemma3n"}, {"hidden_size", 7}, {"text_config", gemma3nConfig()}});
  EXPECT_EQ(nested.encode(), root.encode());
  EXPECT_EQ(Gemma3nTextConfiguration::decode(root.encode()).encode(), root.encode());
  EXPECT_EQ(root.intermediateSize.values, (std::vector<int64_t>{48, 48, 32, 32, 32}));
  // The base configuration gives no such value, so the optional stays empty and no default is
  // filled in.
  EXPECT_FALSE(root.queryPreAttnScalar);

  // A bare number stands for all layers, so valueFor gives 16384 for layer 0 and layer 4 alike,
  // and encoding writes the number back, not a list of one.
  auto single = Gemma3nTextConfiguration::decode(gemma3nConfig({{"intermediate_size", 16384}}));
  EXPECT_EQ(single.intermediateSize.valueFor(0), 16384);
  EXPECT_EQ(single.intermediateSize.valueFor(4), 16384);
  EXPECT_EQ(single.encode()["intermediate_size"], 16384);
  // Two sizes for five layers still decode. The length is held against the layer count only when a
  // model is built, which the refusal test below covers.
  auto pair = Gemma3nTextConfiguration::decode(gemma3nConfig({{"intermediate_size", {16384, 8192}}}));
  EXPECT_EQ(pair.intermediateSize.valueFor(1), 8192);
  EXPECT_EQ(pair.encode()["intermediate_size"], ConfigJSON({16384, 8192}));
  // An explicit null is accepted and leaves the optional empty, whereas a missing layer_types key
  // is an error in the table below.
  auto nullTypes = Gemma3nTextConfiguration::decode(gemma3nConfig({{"layer_types", nullptr}}));
  EXPECT_FALSE(nullTypes.layerTypes);

  // The kinds separate three mistakes: a required key that is missing (keyNotFound), a null where
  // a value is needed (valueNotFound) and a value of the wrong type (typeMismatch). The number 1
  // does not pass for a boolean.
  struct Case {
    const char* key;
    ConfigJSON value;  // "<absent>": removed
    DecodingError::Kind kind;
    const char* description;  // nullptr: not checked
  } cases[] = {
      {"intermediate_size", "big", DecodingError::Kind::typeMismatch, "Expected Int or [Int]"},
      {"intermediate_size", {1, "x"}, DecodingError::Kind::typeMismatch, "Expected Int or [Int]"},
      {"layer_types", "<absent>", DecodingError::Kind::keyNotFound, nullptr},
      {"num_kv_shared_layers", nullptr, DecodingError::Kind::valueNotFound, nullptr},
      {"laurel_rank", "<absent>", DecodingError::Kind::keyNotFound, nullptr},
      {"rope_scaling", {{"factor", 8.0}}, DecodingError::Kind::typeMismatch, nullptr},
      {"altup_correct_scale", 1, DecodingError::Kind::typeMismatch, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ConfigJSON j = gemma3nConfig();
    // Removal needs a marker string of its own, since null is itself one of the tested values.
    if (c.value == "<absent>")
      j.erase(c.key);
    else
      j[c.key] = c.value;
    try {
      Gemma3nTextConfiguration::decode(j);
      // Reached only when decoding did not throw; the failure is recorded and the remaining cases
      // still run.
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      // Only the outermost key is compared, so the check holds even if the path goes on to an
      // element inside a list.
      EXPECT_EQ(e.codingPath().front(), c.key);
      if (c.description) EXPECT_STREQ(e.what(), c.description);
    }
  }
}

TEST(Gemma3nConfigurationTest, ConfigurationsNoNetworkFitsAreRefused) {
  // These values have acceptable JSON types but contradict each other. With 4 of 5 layers sharing,
  // only layer 0 owns a cache, and it is sliding, so the full layers have nothing to read. With 3
  // streams the active index may be 0 to 2, so 3 is out of range. An unknown type gives a
  // different message in layer 3, which shares, than in layer 1, which owns its cache.
  struct Case {
    ConfigJSON change;
    const char* message;  // the whole message, or a part of it
    bool exact;
  } cases[] = {
      {{{"layer_types", nullptr}}, "Layer type 'sliding_attention' not found in layer_types", true},
      {{{"layer_types", {S, S, S, S, S}}}, "Layer type 'full_attention' not found in layer_types", true},
      {{{"layer_types", {S, F, S, "chunked_attention", S}}}, "Unknown layer type: chunked_attention", true},
      {{{"layer_types", {S, "chunked", F, F, S}}}, "Unknown layer type: chunked for layer 1", true},
      {{{"num_kv_shared_layers", 6}}, "num_kv_shared_layers", false},
      {{{"num_kv_shared_layers", 4}}, "own caches", false},
      {{{"layer_types", {S, F, S, F}}}, "layer_types has 4 entries for 5 layers", false},
      {{{"intermediate_size", {48, 48}}}, "intermediate_size has 2 entries", false},
      {{{"activation_sparsity_pattern", {0.9}}}, "activation_sparsity_pattern has 1 entries", false},
      {{{"num_key_value_heads", 0}}, "num_key_value_heads", false},
      {{{"altup_num_inputs", 0}}, "altup_num_inputs", false},
      {{{"altup_active_idx", 3}}, "altup_active_idx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    try {
      // Decoding and construction sit in one try block, so a case passes whichever of the two
      // refuses it.
      Gemma3nTextModel m(Gemma3nTextConfiguration::decode(gemma3nConfig(c.change)));
      ADD_FAILURE() << "built";
    } catch (const InvalidConfigurationError& e) {
      if (c.exact)
        EXPECT_STREQ(e.what(), c.message);
      else
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // One stream and no shared layers are served.
  EXPECT_NO_THROW(randomModel(gemma3nConfig({{"altup_num_inputs", 1}, {"num_kv_shared_layers", 0}}), 1));
}

TEST(Gemma3nModelTest, SharingLayersReadTheCacheOfTheLastLayerOfTheirKind) {
  std::vector<std::string> types;
  // Every fifth layer is full: 4, 9, 14, 19, 24 and 29.
  for (int i = 0; i < 30; ++i) types.push_back(i % 5 == 4 ? F : S);
  // The five-entry lists of the base configuration would be refused for 30 layers, so the size
  // becomes a single number and the sparsity pattern null.
  auto m = std::make_shared<Gemma3nTextModel>(Gemma3nTextConfiguration::decode(gemma3nConfig(
      {{"num_hidden_layers", 30}, {"num_kv_shared_layers", 10}, {"layer_types", types}, {"intermediate_size", 16},
       {"activation_sparsity_pattern", nullptr}, {"sliding_window", 0}})));
  std::vector<int> expected;
  // With 10 sharing layers, 0 to 19 own their caches. The last full layer among them is 19 and the
  // last sliding one 18, so layer 20 maps to 18 and layer 24 to 19.
  for (int i = 0; i < 30; ++i) expected.push_back(i < 20 ? i : (i % 5 == 4 ? 19 : 18));
  EXPECT_EQ(m->languageModel->layerIdxToCacheIdx, expected);
  // Head counts are listed for all 30 layers although only 20 caches are created.
  EXPECT_EQ(m->kvHeads, std::vector<int>(30, 2));
  auto caches = m->newCache(nullptr);
  ASSERT_EQ(caches.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    auto* rotating = dynamic_cast<RotatingKVCache*>(caches[i].get());
    // Sliding layers get a rotating cache, full layers a cache of another type.
    EXPECT_EQ(rotating != nullptr, i % 5 != 4) << i;
    if (rotating) EXPECT_EQ(rotating->maxCacheSize(), 4096);  // "sliding_window" 0
  }
  // Layers 24 and 19 are both full and lie on either side of the boundary at 20.
  EXPECT_TRUE(m->languageModel->layers[24]->attention->isKvSharedLayer);
  EXPECT_FALSE(m->languageModel->layers[19]->attention->isKvSharedLayer);
  // The rotary base follows the layer kind: full layer 4 takes rope_theta, sliding layer 3 takes
  // rope_local_base_freq.
  EXPECT_FLOAT_EQ(*m->languageModel->layers[4]->attention->rope->base, 1000.0f);
  EXPECT_FLOAT_EQ(*m->languageModel->layers[3]->attention->rope->base, 50.0f);
  EXPECT_EQ(m->loraLayers().size(), 30u);
}

// ---------------------------------------------------------------- components

TEST(Gemma3nComponentsTest, AlternatingUpdatesFollowThePerStreamFormulas) {
  for (std::optional<float> clip : {std::optional<float>(), std::optional<float>(0.2f)}) {
    SCOPED_TRACE(clip ? "clipped" : "unclipped");
    auto config = Gemma3nTextConfiguration::decode(gemma3nConfig({{"altup_num_inputs", 4}, {"altup_active_idx", 1}}));
    // Replaces the 120.0 of the base configuration; an empty optional means that no clipping takes
    // place.
    config.altupCoefClip = clip;
    Gemma3nAltUp altup(config);
    randomize(altup, 3, 0.5f, 1.5f);
    const int n = 4, T = 3, H = 32;
    auto x = random({n, 1, T, H}, 4);
    auto activated = random({1, T, H}, 5);

    // Normalizes by the root mean square over the last axis, applies the norm weight, divides by
    // 32 (equal to H) and squashes the router's projection with tanh. Linear weights are stored as
    // [out, in], hence the transpose before multiplying from the right.
    auto router = [&](const mx::array& v) {
      auto normed = mx::multiply(mx::multiply(v, mx::rsqrt(mx::add(mx::mean(mx::square(v), -1, true), mx::array(1e-6f)))),
                                 altup.routerNorm->weight);
      return mx::tanh(mx::matmul(mx::divide(normed, mx::array(32.0f)), mx::transpose(altup.modalityRouter->weight)));
    };
    // Clipping acts on the coefficient weights before the product, not on the coefficients that
    // come out of it.
    auto clipped = [&](const mx::array& w) { return clip ? mx::clip(w, mx::array(-*clip), mx::array(*clip)) : w; };
    // Taking a single index drops the stream axis, leaving [1, T, H].
    auto stream = [&](const mx::array& a, int r) { return mx::take(a, r, 0); };

    // Prediction is routed by the active stream, index 1 here. A non-zero index catches code that
    // simply takes the first stream.
    auto m = router(stream(x, 1));
    auto coef = mx::matmul(m, mx::transpose(clipped(altup.predictionCoefs->weight)));  // [1, T, n*n]
    auto predictions = altup.predictStreams(x);
    // Each prediction is the stream itself plus a mix of all streams, weighted per position.
    // Target r owns the block of n coefficients starting at r * n: for r = 2 and s = 1 the index
    // is 9, while the transposed layout would read 6.
    for (int r = 0; r < n; ++r) {
      mx::array expected = stream(x, r);
      for (int s = 0; s < n; ++s)
        expected = mx::add(expected, mx::multiply(mx::expand_dims(mx::take(coef, r * n + s, -1), -1), stream(x, s)));
      EXPECT_LT(maxAbsDiff(stream(predictions, r), expected), 1e-4f) << r;
    }

    // Correction is routed by the activated output, not by a predicted stream, and needs just one
    // coefficient per stream.
    auto mc = router(activated);
    auto corr = mx::matmul(mc, mx::transpose(clipped(altup.correctionCoefs->weight)));  // [1, T, n]
    auto corrected = altup.correctStreams(predictions, activated);
    // The difference between what the layer produced and what was predicted for the active stream;
    // every stream is corrected by this same amount.
    auto innovation = mx::subtract(activated, stream(predictions, 1));
    for (int r = 0; r < n; ++r) {
      // The added 1 makes a zero coefficient apply the difference once in full. For the active
      // stream that would give exactly the activated values.
      auto c = mx::expand_dims(mx::add(mx::take(corr, r, -1), mx::array(1.0f)), -1);
      auto expected = mx::add(stream(predictions, r), mx::multiply(c, innovation));
      EXPECT_LT(maxAbsDiff(stream(corrected, r), expected), 1e-4f) << r;
    }
  }
}

TEST(Gemma3nComponentsTest, SparseGateCutsBelowTheQuantile) {
  auto config = Gemma3nTextConfiguration::decode(gemma3nConfig());
  // The sparsity pattern is 0.95 for layer 0 and 0.0 for layer 1, so only the first gets a
  // multiplier.
  Gemma3nMLP sparse(config, 0), dense(config, 1);
  ASSERT_TRUE(sparse._stdMultiplier);
  // The 0.95 quantile of the standard normal distribution: about 5% of normally distributed values
  // lie more than 1.645 standard deviations above the mean.
  EXPECT_NEAR(sparse._stdMultiplier->item<float>(), 1.6448536f, 1e-5f);
  EXPECT_FALSE(dense._stdMultiplier);
  auto g = random({2, 5, 48}, 6);
  // The statistics are taken per position over the 48 features, and the deviation divides by 48,
  // not 47.
  auto mean = mx::mean(g, -1, true);
  auto sd = mx::sqrt(mx::mean(mx::square(mx::subtract(g, mean)), -1, true));
  auto cutoff = mx::add(mean, mx::multiply(sd, mx::array(1.6448536f)));
  // Values under the cutoff become 0, and GELU maps 0 to 0, so they stay exactly zero and can be
  // counted below.
  auto expected = mx::nn::gelu_approx(mx::maximum(mx::subtract(g, cutoff), mx::array(0.0f)));
  auto got = sparse.sparseGate(g);
  EXPECT_LT(maxAbsDiff(got, expected), 1e-5f);
  // About 95% of the activations are exactly zero.
  const float zeros = mx::mean(mx::astype(mx::equal(got, mx::array(0.0f)), mx::float32)).item<float>();
  // Of the 480 values about 24 should survive. The bound allows up to 72, since a row of 48 varies
  // around its expected 2.4.
  EXPECT_GT(zeros, 0.85f);
  randomize(sparse, 7, 1, 1);
  auto x = random({1, 2, 32}, 8);
  // Only the gate projection is cut and activated; the up projection enters the product as it is.
  auto viaGate = (*sparse.down)(mx::multiply(sparse.sparseGate((*sparse.gate)(x)), (*sparse.up)(x)));
  EXPECT_LT(maxAbsDiff(sparse(x), viaGate), 1e-6f);
}

TEST(Gemma3nComponentsTest, PerLayerInputsAndSoftCappedLogits) {
  auto m = randomModel(gemma3nConfig(), 9);
  auto& lm = *m->languageModel;
  // Ids beyond the per-layer vocabulary (30) take its row 0.
  auto ids = mx::array({35, 0, 5, 29}, {1, 4}, mx::int32);
  // The result has one 8-wide vector per token and layer: [batch, tokens, layers, width].
  auto e = lm.perLayerInputsFromTokens(ids);
  ASSERT_EQ(e.shape(), (mx::Shape{1, 4, 5, 8}));
  auto table = lm.embedTokensPerLayer->weight;
  // One table row holds the vectors of all five layers end to end, 5 * 8 = 40 values, and is
  // scaled by the square root of the per-layer width.
  auto row = [&](int r) { return mx::multiply(mx::reshape(mx::take(table, r, 0), {5, 8}), mx::array(std::sqrt(8.0f))); };
  auto at = [&](int t) { return mx::reshape(mx::take(e, t, 1), {5, 8}); };
  // Id 35 must give the same as id 0, while 29, the last id inside the per-layer vocabulary, still
  // reads its own row.
  EXPECT_LT(maxAbsDiff(at(0), row(0)), 1e-5f);
  EXPECT_LT(maxAbsDiff(at(1), row(0)), 1e-5f);
  EXPECT_LT(maxAbsDiff(at(2), row(5)), 1e-5f);
  EXPECT_LT(maxAbsDiff(at(3), row(29)), 1e-5f);
  // Given inputs with more layers than the model are cut to its layers before adding.
  auto embeds = random({1, 4, 32}, 10);
  // Seven layers where the model has five; the last two must have no effect.
  auto wide = random({1, 4, 7, 8}, 11);
  auto combined = lm.combinePerLayerInputs(embeds, wide);
  auto cut = mx::slice(wide, {0, 0, 0, 0}, {1, 4, 5, 8});
  // Without given inputs the same method returns the part computed from the embeddings alone.
  // Adding the cut inputs to it and scaling by 1 / sqrt(2) must give the combined result.
  auto expected = mx::multiply(mx::add(lm.combinePerLayerInputs(embeds, std::nullopt), cut), mx::array(0.70710678f));
  EXPECT_LT(maxAbsDiff(combined, expected), 1e-5f);

  // Soft-capped logits stay within the cap; the raw ones would not.
  auto logits = (*m)(mx::array({1, 2, 3, 38, 39}, {1, 5}, mx::int32), nullptr);
  EXPECT_EQ(logits.shape(), (mx::Shape{1, 5, 40}));
  EXPECT_LT(maxAbs(logits), 4.0f);
  // The lower bound keeps the cap check from passing on logits that are merely tiny.
  EXPECT_GT(maxAbs(logits), 1.0f);
}

TEST(Gemma3nComponentsTest, SharingLayersAttendOverTheCachedKeysAtTheirOwnPositions) {
  auto config = Gemma3nTextConfiguration::decode(gemma3nConfig());
  Gemma3nAttention shared(config, 3);  // a full layer reading layer 1's cache
  ASSERT_TRUE(shared.isKvSharedLayer);
  randomize(shared, 12, 0.5f, 1.5f);
  auto x = random({1, 2, 32}, 13);
  // Two key/value heads, six positions, head size 8. The state is set directly, so the expected
  // output can use the very same arrays.
  auto keys = random({1, 2, 6, 8}, 14), values = random({1, 2, 6, 8}, 15);
  auto cache = std::make_shared<KVCacheSimple>();
  cache->setState({keys, values});
  auto got = shared(x, AttentionMaskMode::none(), cache.get());
  EXPECT_EQ(cache->offset(), 6);  // nothing stored
  // The norm runs over the 8 values of each head, so the split into heads comes first; the
  // transpose then puts the heads ahead of the positions.
  auto q = mx::transpose(mx::reshape((*shared.qNorm)(mx::reshape((*shared.wq)(x), {1, 2, 4, 8})), {1, 2, 4, 8}),
                         {0, 2, 1, 3});
  // The cache's owner stored the two new positions already: they are positions 4 and 5.
  q = refRope(q, 4, 1000.0f);
  // Each of the two key heads serves two neighbouring query heads, in the order 0, 0, 1, 1. The
  // cached keys are used as stored, with no further norm or rotation.
  auto scores = mx::matmul(q, mx::transpose(mx::repeat(keys, 2, 1), {0, 1, 3, 2}));  // scale 1
  auto att = mx::matmul(mx::softmax(scores, -1), mx::repeat(values, 2, 1));
  auto expected = (*shared.wo)(mx::reshape(mx::transpose(att, {0, 2, 1, 3}), {1, 2, 32}));
  EXPECT_LT(maxAbsDiff(got, expected), 1e-4f * maxAbs(expected));
  // An empty cache: the layer computes and stores keys and values of its own.
  auto fresh = std::make_shared<KVCacheSimple>();
  shared(x, AttentionMaskMode::causal(), fresh.get());
  EXPECT_EQ(fresh->offset(), 2);
}

// ---------------------------------------------------------------- decoding

TEST(Gemma3nModelTest, CachedDecodingPastTheWindowEqualsOnePass) {
  for (const ConfigJSON& extra : {ConfigJSON::object(), ConfigJSON{{"altup_num_inputs", 1}, {"altup_correct_scale", false}}}) {
    SCOPED_TRACE(extra.dump());
    auto m = randomModel(gemma3nConfig(extra), 16);
    auto ids = tokens(11, 40, 17);
    // One pass over the whole sequence on fresh caches, as generation prepares a prompt.
    auto cache = m->newCache(nullptr);
    // Five layers less the two that share.
    ASSERT_EQ(cache.size(), 3u);
    auto full = (*m)(ids, &cache);
    // The offset counts all positions seen, not the few a window of 3 keeps; later rotary
    // positions depend on it.
    EXPECT_EQ(cache[0]->offset(), 11);
    EXPECT_LT(cachedVersusFull(*m, ids, full, 6), 1e-4f);
    EXPECT_LT(cachedVersusFull(*m, ids, full, 2, {3, 2}), 1e-4f);
  }
  // The prompt is handed over whole.
  auto m = randomModel(gemma3nConfig(), 18);
  auto caches = m->newCache(nullptr);
  // Neither the length nor the last argument of 8 makes it split the prompt. The ids run far past
  // the vocabulary of 40, but only their count is read.
  auto prepared = m->prepare(LMInput(mx::arange(3000, mx::int32)), caches, 8);
  EXPECT_EQ(prepared.text().count(), 3000);
  ::testing::internal::CaptureStdout();
  auto empty = m->prepare(LMInput(mx::zeros({0}, mx::int32)), caches, 8);
  // The comparison is exact, so nothing else may be printed while the output is captured.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Warning: Preparing with empty prompt tokens.\n");
  EXPECT_EQ(empty.text().tokens.dtype(), mx::int32);
}

// ---------------------------------------------------------------- checkpoints

TEST(Gemma3nModelTest, SanitizeRenamesAndTrims) {
  Gemma3nTextModel m(Gemma3nTextConfiguration::decode(gemma3nConfig()));
  auto rows = [](int n) { return mx::zeros({n, 2}); };
  // The row counts tell the tables apart: 50 and 44 exceed the vocabulary of 40, while the 40
  // scales already fit. The vision weight shares the "model." prefix but must keep its name.
  WeightMap in = {{"model.language_model.layers.0.mlp.up_proj.weight", rows(1)},
                  {"model.vision_tower.weight", rows(1)},
                  {"language_model.model.embed_tokens.weight", rows(50)},
                  {"language_model.model.embed_tokens.scales", rows(40)},
                  {"model.language_model.embed_tokens.weight", rows(44)},
                  {"model.language_model.embed_tokens_per_layer.weight", rows(44)}};
  auto out = m.sanitize(in);
  std::set<std::string> keys;
  for (const auto& [k, v] : out) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"language_model.layers.0.mlp.up_proj.weight", "model.vision_tower.weight",
                                         "language_model.model.embed_tokens.weight",
                                         "language_model.model.embed_tokens.scales", "language_model.embed_tokens.weight",
                                         "language_model.embed_tokens_per_layer.weight"}));
  // The main embedding is trimmed under either name, the one that arrived as it is and the one
  // that was renamed.
  EXPECT_EQ(out.at("language_model.model.embed_tokens.weight").shape(0), 40);
  EXPECT_EQ(out.at("language_model.embed_tokens.weight").shape(0), 40);
  EXPECT_EQ(out.at("language_model.embed_tokens_per_layer.weight").shape(0), 44);  // its own vocabulary
}

TEST(Gemma3nModelTest, TinyFoldersLoadThroughTheFactory) {
  TempFolder t;
  const int V = fixtures::tokenizerVocabularySize();
  // The hidden, intermediate and per-layer widths are multiples of 64, MLX's default quantization
  // group size, because a packed row has to divide evenly into groups.
  const ConfigJSON text = gemma3nConfig({{"hidden_size", 64},
                                         {"intermediate_size", 128},
                                         {"head_dim", 16},
                                         {"vocab_size", V},
                                         {"vocab_size_per_layer_input", 128},
                                         {"hidden_size_per_layer_input", 64}});
  auto ids = tokens(6, V, 19);
  for (std::optional<int> bits : {std::optional<int>(), std::optional<int>(4)}) {
    SCOPED_TRACE(bits ? "4-bit" : "bf16");
    auto source = randomModel(text, 20);
    WeightMap dequantized;
    // Also fills dequantized with the values the checkpoint really stands for, after rounding.
    auto weights = checkpointOf(*source, bits ? mx::float32 : mx::bfloat16, bits, &dequantized);
    WeightMap stored;
    // The extra prefix makes loading depend on the renaming tested above.
    for (auto& [k, v] : weights) stored.insert_or_assign("model." + k, v);  // "model.language_model...."
    const std::string name = bits ? "gemma3n-4bit" : "gemma3n-bf16";
    auto context = loadFolder(t, writeFolder(t, name, {{"model_type", "gemma3n"}, {"text_config", text}}, stored, bits));
    auto* loaded = dynamic_cast<Gemma3nTextModel*>(context.model.get());
    ASSERT_NE(loaded, nullptr);
    // Gives the source network the rounded weights, so the comparison measures the loaded network
    // and not the loss from storing. It must come after checkpointOf, which reads the original
    // weights.
    source->update(mx::nn::unflatten(std::vector<std::pair<std::string, mx::array>>(dequantized.begin(), dequantized.end())),
                   mx::nn::VerifyUpdate::none);
    auto c1 = loaded->newCache(nullptr), c2 = source->newCache(nullptr);
    // One token runs the products exactly on the packed weights; more round the
    // activations to 8 bits on the way.
    auto probe = bits ? columns(ids, 0, 1) : ids;
    // The whole sequence is checked only for finite values, because in the 4-bit run it takes the
    // rounded route.
    EXPECT_TRUE(mx::all(mx::isfinite((*loaded)(ids, nullptr))).item<bool>());
    auto logits = (*loaded)(probe, &c1);
    auto expected = (*source)(probe, &c2);
    // The looser bound belongs to bf16, whose 8 significant bits make each operation round by up
    // to about 0.4%.
    EXPECT_LT(maxAbsDiff(logits, expected), (bits ? 1e-3f : 3e-2f) * maxAbs(expected));
    EXPECT_EQ(dynamic_cast<mx::nn::QuantizedEmbedding*>(loaded->languageModel->embedTokens.get()) != nullptr,
              bits.has_value());
  }
}

}  // namespace
}  // namespace lm
