// The Starcoder2 family: the short configuration, layer norms with bias, the GELU MLP,
// biased (or unbiased) projections, the sliding window of every layer and the tied or own
// output head.
#include "../model_test_util.h"
#include "lm/models/families/starcoder2.h"

namespace lm::modeltest {
namespace {

ConfigJSON starConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "starcoder2"}, {"hidden_size", 64},          {"num_hidden_layers", 2},
                  {"intermediate_size", 96},     {"num_attention_heads", 4},   {"num_key_value_heads", 2},
                  {"vocab_size", 40}};
  return merged(c, extra);
}

TEST(Starcoder2Test, FiveKeysSufficeAndNamesFollowTheCheckpoint) {
  auto c = Starcoder2Configuration::decode(merged(starConfig(), {{"vocab_size", nullptr}}));
  EXPECT_EQ(c.vocabularySize, 49152);
  EXPECT_FLOAT_EQ(c.normEpsilon, 1e-5f);
  EXPECT_FLOAT_EQ(c.ropeTheta, 100000.0f);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_EQ(c.maxPositionEmbeddings, 16384);
  EXPECT_EQ(c.normType, "layer_norm");
  EXPECT_EQ(Starcoder2Configuration::decode(c.encode()).encode(), c.encode());
  for (const char* key : {"hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads",
                          "num_key_value_heads"})
    EXPECT_THROW(Starcoder2Configuration::decode(merged(starConfig(), {{key, nullptr}})), DecodingError) << key;

  Starcoder2Model m(Starcoder2Configuration::decode(starConfig({{"num_hidden_layers", 1}, {"norm_type", "rms_norm"}})));
  std::set<std::string> expected = {"model.embed_tokens.weight"};
  for (const char* p : {"model.layers.0.self_attn.q_proj", "model.layers.0.self_attn.k_proj",
                        "model.layers.0.self_attn.v_proj", "model.layers.0.self_attn.o_proj", "model.layers.0.mlp.c_fc",
                        "model.layers.0.mlp.c_proj", "model.layers.0.input_layernorm",
                        "model.layers.0.post_attention_layernorm", "model.norm"}) {
    expected.insert(std::string(p) + ".weight");
    expected.insert(std::string(p) + ".bias");
  }
  EXPECT_EQ(parameterNames(m), expected);  // layer norms whatever norm_type says

  Starcoder2Model untied(Starcoder2Configuration::decode(starConfig({{"tie_word_embeddings", false}})));
  auto names = parameterNames(untied);
  EXPECT_EQ(names.count("lm_head.weight"), 1u);
  EXPECT_EQ(names.count("lm_head.bias"), 0u);
  // A width the heads do not divide: the head size rounds down.
  Starcoder2Model odd(Starcoder2Configuration::decode(starConfig({{"hidden_size", 66}})));
  EXPECT_EQ(parameterShapes(odd)["model.layers.0.self_attn.q_proj.weight"], (mx::Shape{64, 66}));
}

// gelu_pytorch_tanh: 0.5 v (1 + tanh(sqrt(2 / pi) (v + 0.044715 v^3))).
mx::array geluTanh(const mx::array& v) {
  auto inner = mx::multiply(mx::array(0.7978845608028654f),
                            mx::add(v, mx::multiply(mx::array(0.044715f), mx::multiply(v, mx::multiply(v, v)))));
  return mx::multiply(mx::multiply(v, mx::add(mx::array(1.0f), mx::tanh(inner))), mx::array(0.5f));
}

mx::array reference(const Starcoder2Model& m, const mx::array& ids,
                    std::optional<int> window = std::nullopt) {
  const auto& c = m.configuration;
  if (!window && c.slidingWindow) window = static_cast<int>(*c.slidingWindow);
  auto ln = [&](const mx::array& x, const mx::nn::LayerNorm& n) {
    return refLayerNorm(x, *n.weight, *n.bias, c.normEpsilon);
  };
  auto h = mx::take(m.model->embedTokens->weight, ids, 0);
  for (const auto& layer : m.model->layers) {
    const auto& a = *layer->attention;
    auto x = ln(h, *layer->inputLayerNorm);
    auto q = refRope(heads(refLinear(x, *a.wq), a.heads), a.headDim, false, c.ropeTheta, 1.0f, 0);
    auto k = refRope(heads(refLinear(x, *a.wk), a.kvHeads), a.headDim, false, c.ropeTheta, 1.0f, 0);
    auto v = heads(refLinear(x, *a.wv), a.kvHeads);
    h = mx::add(h, refLinear(merge(refAttention(q, k, v, 1.0f / std::sqrt(float(a.headDim)), window)), *a.wo));
    auto y = ln(h, *layer->postAttentionLayerNorm);
    h = mx::add(h, refLinear(geluTanh(refLinear(y, *layer->mlp->up)), *layer->mlp->down));
  }
  h = ln(h, *m.model->norm);
  return m.lmHead ? refLinear(h, *m.lmHead) : mx::matmul(h, mx::transpose(m.model->embedTokens->weight));
}

TEST(Starcoder2Test, ForwardEqualsAPlainComputationAndCachedDecoding) {
  for (const ConfigJSON& v : {ConfigJSON::object(), ConfigJSON{{"tie_word_embeddings", false}, {"num_key_value_heads", 1}}}) {
    SCOPED_TRACE(v.dump());
    auto m = std::make_shared<Starcoder2Model>(Starcoder2Configuration::decode(starConfig(v)));
    load(*m, randomWeights(*m, 9));
    auto ids = tokens(7, 40, 6);
    EXPECT_CLOSE((*m)(ids, nullptr), reference(*m, ids), 1e-4f);
    expectCachedEqualsFull(*m, 40);
  }
  // gelu_pytorch_tanh (the default) is the tanh approximation, 0.8411920 at 1; "gelu" the
  // exact one, 0.8413447.
  for (auto [tanh, want] : {std::pair{true, 0.8411920f}, std::pair{false, 0.8413447f}}) {
    Starcoder2MLP mlp(1, 1, tanh);
    mlp.up->weight = mx::ones({1, 1});
    mlp.up->bias = mx::zeros({1});
    mlp.down->weight = mx::ones({1, 1});
    mlp.down->bias = mx::zeros({1});
    EXPECT_NEAR(mlp(mx::ones({1, 1})).item<float>(), want, 1e-6f) << tanh;
    EXPECT_EQ(mlp(mx::zeros({1, 1})).item<float>(), 0.0f);
  }
  EXPECT_EQ(Starcoder2Model(Starcoder2Configuration::decode(starConfig({{"hidden_act", "gelu"}})))
                .model->layers[0]->mlp->activation,
            blocks::Activation::gelu);
  EXPECT_THROW(Starcoder2Model(Starcoder2Configuration::decode(starConfig({{"hidden_act", "relu"}}))),
               InvalidConfigurationError);
}

// Published configurations set "sliding_window": every layer then attends to that many most
// recent positions, in one pass, in cached decoding past the window and across prefill
// windows.
TEST(Starcoder2Test, EveryLayerAttendsWithinTheSlidingWindow) {
  for (const ConfigJSON& v : {ConfigJSON{{"sliding_window", 3}},
                              ConfigJSON{{"sliding_window", 4}, {"use_bias", false}, {"num_key_value_heads", 1}}}) {
    SCOPED_TRACE(v.dump());
    auto m = std::make_shared<Starcoder2Model>(Starcoder2Configuration::decode(starConfig(v)));
    load(*m, randomWeights(*m, 11));
    auto ids = tokens(14, 40, 3);
    auto expected = reference(*m, ids);
    EXPECT_CLOSE((*m)(ids, nullptr), expected, 1e-4f);
    // The window changes the result (the case is not one where all positions fit).
    EXPECT_GT(maxAbsDiff(expected, reference(*m, ids, 1000)), 1e-3f);
    expectCachedEqualsFull(*m, 40, 14);
    expectChunkedPrefillEqualsFull(*m, ids, 5, 11);
    EXPECT_EQ(m->newCache(nullptr)[1]->maxSize(), v["sliding_window"].get<int64_t>());
  }
  // Without the key (or with null, as the configuration class writes it) nothing is forgotten.
  for (const ConfigJSON& v : {ConfigJSON::object(), ConfigJSON{{"sliding_window", nullptr}}}) {
    Starcoder2Model m(Starcoder2Configuration::decode(starConfig(v)));
    EXPECT_FALSE(m.configuration.slidingWindow);
    EXPECT_FALSE(m.newCache(nullptr)[0]->maxSize());
  }
  // use_bias false: no projection has a bias; the layer norms keep theirs.
  auto names = parameterNames(Starcoder2Model(Starcoder2Configuration::decode(starConfig({{"use_bias", false}}))));
  EXPECT_EQ(names.count("model.layers.0.self_attn.q_proj.bias") + names.count("model.layers.1.mlp.c_fc.bias") +
                names.count("model.layers.0.self_attn.o_proj.bias"),
            0u);
  EXPECT_EQ(names.count("model.layers.0.input_layernorm.bias"), 1u);
}

// A folder in the published layout with a sliding window of 8 (as published configurations
// write it) loads through the factory and computes the windowed model.
TEST(Starcoder2Test, PublishedFolderWithASlidingWindow) {
  testing::TempFolder t;
  auto folder = testing::referenceModelFolder(t, "starcoder2-sw8",
                                              "--family starcoder2 --cfg '{\"sliding_window\": 8}'");
  auto context = loadFolder(t, folder);
  auto* m = dynamic_cast<Starcoder2Model*>(context.model.get());
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->configuration.slidingWindow, 8);
  auto ids = tokens(21, 512, 8);
  auto expected = reference(*m, ids);
  EXPECT_CLOSE((*m)(ids, nullptr), expected, 1e-4f);
  EXPECT_GT(maxAbsDiff(expected, reference(*m, ids, 1000)), 1e-2f);
  expectChunkedPrefillEqualsFull(*m, ids, 5, 12);
}

TEST(Starcoder2Test, BadConfigurations) {
  for (const ConfigJSON& change : {ConfigJSON{{"num_attention_heads", 0}}, ConfigJSON{{"num_hidden_layers", -1}},
                                   ConfigJSON{{"vocab_size", 0}}, ConfigJSON{{"num_key_value_heads", 3}},
                                   ConfigJSON{{"sliding_window", 0}},
                                   ConfigJSON{{"rope_scaling", {{"type", "unknown-kind"}, {"factor", 2}}}}}) {
    SCOPED_TRACE(change.dump());
    EXPECT_THROW(Starcoder2Model(Starcoder2Configuration::decode(starConfig(change))), InvalidConfigurationError);
  }
}

}  // namespace
}  // namespace lm::modeltest
