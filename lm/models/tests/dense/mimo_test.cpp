// The MiMo family: configuration, linear rope scale, biased attention, weight clean-up
// (multi-token-prediction layers) and loading through the factory.
#include "lm/models/families/mimo.h"

#include "folder_test_support.h"
#include "lm/runtime/layers/masks.h"

namespace lm::foldertest {
namespace {

// Keys in extra replace those of the base. The base has 32 / 4 = 8 values per head and two
// key/value heads for four query heads, numbers that the tests below rely on.
ConfigJSON mimoConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  return merged({{"model_type", "mimo"},
                 {"hidden_size", 32},
                 {"num_hidden_layers", 2},
                 {"intermediate_size", 48},
                 {"num_attention_heads", 4},
                 {"rms_norm_eps", 1e-5},
                 {"vocab_size", 50},
                 {"num_key_value_heads", 2}},
                extra);
}

MiMoConfiguration decodeMiMo(const ConfigJSON& extra = ConfigJSON::object()) {
  return MiMoConfiguration::decode(mimoConfig(extra));
}

// The first half reads keys that the base config leaves out, so those values are the defaults of
// the decoder.
TEST(MiMoTest, ConfigurationDefaultsAndPositionScale) {
  auto c = decodeMiMo();
  EXPECT_EQ(c.maxPositionEmbeddings, 32768);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_FALSE(c.ropeTraditional);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(c.numNextnPredictLayers, 2);
  EXPECT_FLOAT_EQ(c.ropeScale(), 1.0f);
  // Comparing the encoded forms checks that a decode and encode round trip loses no encoded field.
  EXPECT_EQ(MiMoConfiguration::decode(c.encode()).encode(), c.encode());

  // The scale is 1 / factor only if the key "type" says "linear": factor 4 gives 0.25 and 2.5
  // gives 0.4. The same word under "rope_type", a missing factor or another type leaves it at 1,
  // and a one-element array counts as its number.
  struct Case {
    ConfigJSON scaling;
    float scale;
  } cases[] = {
      {{{"type", "linear"}, {"factor", 4}}, 0.25f},   {{{"rope_type", "linear"}, {"factor", 4}}, 1.0f},
      {{{"type", "linear"}}, 1.0f},                   {{{"type", "dynamic"}, {"factor", 4}}, 1.0f},
      {{{"type", "linear"}, {"factor", 2.5}}, 0.4f},  {{{"type", "linear"}, {"factor", {2}}}, 0.5f},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.scaling.dump());
    auto model = MiMoModel(decodeMiMo({{"rope_scaling", k.scaling}}));
    // The value is read from the attention layer of a built model, so the test covers the way from
    // the configuration to the rotation as well as the arithmetic.
    EXPECT_FLOAT_EQ(model.model->layers[0]->attention->rope->scale, k.scale);
  }
  // A factor without a float view refuses the configuration.
  for (const ConfigJSON& factor : {ConfigJSON("x"), ConfigJSON({2, 3})})
    expectRefused([&] { MiMoModel(decodeMiMo({{"rope_scaling", {{"type", "linear"}, {"factor", factor}}}})); },
                  "ropeScaling.factor must be a float");
}

TEST(MiMoTest, BadConfigurationsAreRefused) {
  // Each row changes one key of a valid config and names a text that the error must contain, so a
  // refusal for an unrelated reason does not pass. Three key/value heads fail because 4 is not a
  // multiple of 3.
  struct Case {
    ConfigJSON change;
    const char* mentions;
  } cases[] = {
      {{{"num_key_value_heads", nullptr}}, "num_key_value_heads"},
      {{{"rms_norm_eps", nullptr}}, "rms_norm_eps"},
      {{{"hidden_size", "32"}}, "hidden_size"},
      {{{"num_attention_heads", 0}}, "num_attention_heads"},
      {{{"vocab_size", 0}}, "vocab_size"},
      {{{"num_hidden_layers", -1}}, "num_hidden_layers"},
      {{{"num_key_value_heads", 3}}, "multiple of num_key_value_heads"},
      {{{"hidden_size", 36}}, "even"},  // head size 9
      {{{"rope_scaling", {{"type", "linear"}, {"factor", 0}}}}, "factor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    // Decoding and construction both run inside the lambda, since a bad value may be refused at
    // either step.
    expectRefused([&] { MiMoModel(MiMoConfiguration::decode(mimoConfig(c.change))); }, c.mentions);
  }
}

TEST(MiMoTest, ModuleTreeAndSanitize) {
  // The head size is 1024 / 8 = 128. Two key/value heads remain from the base config, so keys and
  // values have 2 * 128 = 256 outputs, while queries have 1024. The other sizes are kept small to
  // make the model cheap.
  MiMoModel model(decodeMiMo({{"hidden_size", 1024}, {"num_attention_heads", 8}, {"num_hidden_layers", 1},
                              {"intermediate_size", 8}, {"vocab_size", 4}}));
  // Indexing a missing name inserts an empty shape, which then fails the comparison. Absent
  // parameters are checked with count instead, and must not be indexed before that.
  auto shapes = parameterShapes(model);
  EXPECT_EQ(shapes["model.layers.0.self_attn.q_proj.weight"], (mx::Shape{1024, 1024}));
  EXPECT_EQ(shapes["model.layers.0.self_attn.k_proj.weight"], (mx::Shape{256, 1024}));
  EXPECT_EQ(shapes["model.layers.0.self_attn.v_proj.bias"], (mx::Shape{256}));
  EXPECT_EQ(shapes["model.layers.0.self_attn.q_proj.bias"], (mx::Shape{1024}));
  EXPECT_EQ(shapes.count("model.layers.0.self_attn.o_proj.bias"), 0u);
  EXPECT_EQ(shapes.count("model.layers.0.mlp.gate_proj.bias"), 0u);
  EXPECT_EQ(shapes["lm_head.weight"], (mx::Shape{4, 1024}));
  EXPECT_FLOAT_EQ(model.model->layers[0]->attention->scale, 1.0f / std::sqrt(128.0f));
  // The list has one entry per layer, here a single one.
  EXPECT_EQ(model.kvHeads(), (std::vector<int>{2}));

  // Only names are compared after the clean-up, so one placeholder array serves for every tensor.
  auto t = mx::zeros({1});
  WeightMap weights = {{"model.mtp_layers.0.proj.weight", t},
                       {"model.mtp_layers.1.final_layernorm.weight", t},
                       {"model.layers.0.self_attn.rotary_emb.inv_freq", t},
                       {"model.layers.0.self_attn.q_proj.bias", t},
                       {"model.norm.weight", t},
                       {"lm_head.weight", t}};
  EXPECT_EQ(keysOf(model.sanitize(weights)),
            (std::set<std::string>{"model.layers.0.self_attn.q_proj.bias", "model.norm.weight", "lm_head.weight"}));
  // With one prediction layer configured, the tensor of mtp_layers.1 must go as well, so the
  // filter may not depend on the configured count. Tying additionally drops the separate head.
  MiMoModel tied(decodeMiMo({{"tie_word_embeddings", true}, {"num_nextn_predict_layers", 1}}));
  EXPECT_EQ(keysOf(tied.sanitize(weights)),
            (std::set<std::string>{"model.layers.0.self_attn.q_proj.bias", "model.norm.weight"}));
}

TEST(MiMoTest, AttentionMatchesAPlainComputation) {
  // A linear factor of 2 becomes a rope scale of 0.5, and the base of 500 differs from the default
  // of 10000, so ignoring either setting changes the result.
  auto model = randomModel<MiMoModel>(decodeMiMo({{"rope_theta", 500.0}, {"rope_scaling", {{"type", "linear"}, {"factor", 2}}}}));
  auto& attn = *model->model->layers[0]->attention;
  auto x = mx::random::normal({1, 5, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
  auto got = attn(x, AttentionMaskMode::causal(), nullptr);

  // Five positions from offset 0, for heads of size 8. With the scale of 0.5, position 4 is
  // rotated as position 2 would be without scaling.
  auto angles = ropeAngles(5, 0, ropePeriods(8, 500.0f), 0.5f);
  // Queries split into 4 heads, keys and values into 2. Only queries and keys are rotated;
  // rotating the values too would give a different result.
  auto q = rotateHalves(heads(linear(x, attn.wq->weight, attn.wq->bias), 4), angles);
  auto k = rotateHalves(heads(linear(x, attn.wk->weight, attn.wk->bias), 2), angles);
  auto v = heads(linear(x, attn.wv->weight, attn.wv->bias), 2);
  // The output projection is called without a bias, unlike the other three. The score factor is
  // one over the square root of the head size, 8.
  auto expected = linear(unheads(referenceAttention(q, k, v, 1.0f / std::sqrt(8.0f))), attn.wo->weight);
  // The bound is relative to the largest expected value, so it does not depend on the magnitude of
  // the random weights.
  EXPECT_LT(maxAbsDiff(got, expected), 1e-4f * maxAbs(expected));
}

TEST(MiMoTest, CachedDecodingEqualsTheFullPass) {
  // The variants cover the default rotation, the traditional one with a tied head, and scaled
  // positions. Each of them must turn the cache offset into the same angles as a pass over the
  // whole sequence.
  for (const ConfigJSON& variant :
       {ConfigJSON::object(), ConfigJSON{{"tie_word_embeddings", true}, {"rope_traditional", true}},
        ConfigJSON{{"rope_scaling", {{"type", "linear"}, {"factor", 4}}}}}) {
    SCOPED_TRACE(variant.dump());
    auto model = randomModel<MiMoModel>(decodeMiMo(variant));
    expectCachedEqualsFull(*model, model->newCache(nullptr), 50, 10, 4);
  }
}

TEST(MiMoTest, LoadsThroughTheFactoryWithoutPredictionLayers) {
  testing::TempFolder t;
  const int vocab = fixtures::tokenizerVocabularySize();
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied);
    auto config = mimoConfig({{"vocab_size", vocab}, {"tie_word_embeddings", tied}, {"num_nextn_predict_layers", 1}});
    auto reference = randomModel<MiMoModel>(MiMoConfiguration::decode(config));
    // The checkpoint is made from the parameters of the reference, so equal logits at the end mean
    // that the loader put each value where it belongs.
    auto tensors = parameterTensors(*reference);
    // Neither prediction tensors nor inv_freq have a place in the module tree, so the load depends
    // on the clean-up removing them first.
    tensors.emplace("model.mtp_layers.0.input_layernorm.weight", mx::ones({32}));
    tensors.emplace("model.mtp_layers.0.eh_proj.weight", mx::ones({32, 64}));
    tensors.emplace("model.layers.1.self_attn.rotary_emb.inv_freq", mx::ones({4}));
    // The reference computes its logits through the embedding, so a head of ones that was used by
    // mistake would show up in the comparison.
    if (tied) tensors.emplace("lm_head.weight", mx::ones({vocab, 32}));
    auto context = loadFolder(t, writeModelFolder(t, tied ? "mimo-tied" : "mimo", config, tensors));
    auto* mimo = dynamic_cast<MiMoModel*>(context.model.get());
    // The cast gives null for any other class, and the assertion stops the test before the pointer
    // is used.
    ASSERT_NE(mimo, nullptr);
    EXPECT_EQ(mimo->lmHead == nullptr, tied);
    expectSameLogits(*mimo, *reference, vocab);
  }
  // A checkpoint missing a bias is rejected by the update.
  auto config = mimoConfig({{"vocab_size", vocab}});
  // The temporary model is gone after this statement. The tensors remain valid because mx::array
  // is a shared handle to its data.
  auto tensors = parameterTensors(*randomModel<MiMoModel>(MiMoConfiguration::decode(config)));
  tensors.erase("model.layers.0.self_attn.k_proj.bias");
  EXPECT_NE(loadError(t, writeModelFolder(t, "mimo-missing", config, tensors)).find("k_proj.bias"), std::string::npos);
}

}  // namespace
}  // namespace lm::foldertest
