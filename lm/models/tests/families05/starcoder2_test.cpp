// The Starcoder2 family: the short configuration, layer norms with bias, the exact GELU
// MLP, biased attention and the tied or own output head.
#include "family_test_util.h"
#include "lm/models/families/starcoder2.h"

namespace lm::families05 {
namespace {

// Seven keys and no optional ones, so the family's defaults stay in force unless extra sets them.
// A null in extra makes a key count as absent: {"vocab_size", nullptr} decodes to the default
// 49152.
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
  // Compares encoded forms, so a key that were lost or changed between encode and decode would
  // show up here.
  EXPECT_EQ(Starcoder2Configuration::decode(c.encode()).encode(), c.encode());
  for (const char* key : {"hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads",
                          "num_key_value_heads"})
    EXPECT_THROW(Starcoder2Configuration::decode(merged(starConfig(), {{key, nullptr}})), DecodingError) << key;

  // One layer keeps the list of names short. Nine modules with a weight and a bias, plus the
  // embedding table, make 19 names. Comparing whole sets also catches an unexpected tensor, such
  // as a head in this tied model.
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
  // The separate output head has no bias, unlike the attention and MLP projections.
  EXPECT_EQ(names.count("lm_head.weight"), 1u);
  EXPECT_EQ(names.count("lm_head.bias"), 0u);
  // A width the heads do not divide: the head size rounds down.
  Starcoder2Model odd(Starcoder2Configuration::decode(starConfig({{"hidden_size", 66}})));
  // 66 / 4 rounds down to a head size of 16, so the query projection maps 66 inputs to 4 * 16 = 64
  // outputs. The shape lists outputs first.
  EXPECT_EQ(parameterShapes(odd)["model.layers.0.self_attn.q_proj.weight"], (mx::Shape{64, 66}));
}

// gelu_pytorch_tanh: 0.5 v (1 + tanh(sqrt(2 / pi) (v + 0.044715 v^3))).
mx::array geluTanh(const mx::array& v) {
  // The first constant is sqrt(2 / pi). At v = 1 the inner value is about 0.8336, its tanh about
  // 0.6824, and the result 0.5 * 1.6824 = 0.8412, the value the activation test below expects.
  auto inner = mx::multiply(mx::array(0.7978845608028654f),
                            mx::add(v, mx::multiply(mx::array(0.044715f), mx::multiply(v, mx::multiply(v, v)))));
  return mx::multiply(mx::multiply(v, mx::add(mx::array(1.0f), mx::tanh(inner))), mx::array(0.5f));
}

// Recomputes the forward pass from the model's own parameters with plain helpers, so a difference
// points to the network code and not to the weights. Each block normalizes before its branch and
// adds the result to the unnormalized input, first for attention and then for the MLP.
mx::array reference(const Starcoder2Model& m, const mx::array& ids) {
  const auto& c = m.configuration;
  auto ln = [&](const mx::array& x, const mx::nn::LayerNorm& n) {
    return refLayerNorm(x, *n.weight, *n.bias, c.normEpsilon);
  };
  auto h = mx::take(m.model->embedTokens->weight, ids, 0);
  for (const auto& layer : m.model->layers) {
    const auto& a = *layer->attention;
    auto x = ln(h, *layer->inputLayerNorm);
    // Queries and keys are rotated, values are not. Keys and values are split by kvHeads, which
    // may be smaller than the number of query heads.
    auto q = refRope(heads(refLinear(x, *a.wq), a.heads), a.headDim, false, c.ropeTheta, 1.0f, 0);
    auto k = refRope(heads(refLinear(x, *a.wk), a.kvHeads), a.headDim, false, c.ropeTheta, 1.0f, 0);
    auto v = heads(refLinear(x, *a.wv), a.kvHeads);
    // The scale is one over the root of the head size: 64 / 4 = 16 gives 0.25.
    h = mx::add(h, refLinear(merge(refAttention(q, k, v, 1.0f / std::sqrt(float(a.headDim)))), *a.wo));
    auto y = ln(h, *layer->postAttentionLayerNorm);
    h = mx::add(h, refLinear(geluTanh(refLinear(y, *layer->mlp->cFc)), *layer->mlp->cProj));
  }
  h = ln(h, *m.model->norm);
  // Without a head of its own the model reuses the embedding table transposed: {1, n, 64} times
  // {64, 40} gives {1, n, 40}.
  return m.lmHead ? refLinear(h, *m.lmHead) : mx::matmul(h, mx::transpose(m.model->embedTokens->weight));
}

TEST(Starcoder2Test, ForwardEqualsAPlainComputationAndCachedDecoding) {
  // The second variant covers the other output path together with a single key/value head shared
  // by four query heads.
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
    // With unit weights and zero biases both projections pass their input through, so the MLP's
    // output is the activation itself.
    Starcoder2MLP mlp(1, 1, tanh);
    mlp.cFc->weight = mx::ones({1, 1});
    mlp.cFc->bias = mx::zeros({1});
    mlp.cProj->weight = mx::ones({1, 1});
    mlp.cProj->bias = mx::zeros({1});
    EXPECT_NEAR(mlp(mx::ones({1, 1})).item<float>(), want, 1e-6f) << tanh;
    EXPECT_EQ(mlp(mx::zeros({1, 1})).item<float>(), 0.0f);
  }
  // The activation name is resolved when the model is built: "gelu" clears the flag, and an
  // unknown name such as "relu" is refused by the constructor, not by decode.
  EXPECT_FALSE(Starcoder2Model(Starcoder2Configuration::decode(starConfig({{"hidden_act", "gelu"}})))
                   .model->layers[0]->mlp->tanhGelu);
  EXPECT_THROW(Starcoder2Model(Starcoder2Configuration::decode(starConfig({{"hidden_act", "relu"}}))),
               InvalidConfigurationError);
}

// These values are well-formed numbers that describe no network, so the constructor has to refuse
// them. The last one fails because 4 heads are not a multiple of 3.
TEST(Starcoder2Test, BadConfigurations) {
  for (const ConfigJSON& change : {ConfigJSON{{"num_attention_heads", 0}}, ConfigJSON{{"num_hidden_layers", -1}},
                                   ConfigJSON{{"vocab_size", 0}}, ConfigJSON{{"num_key_value_heads", 3}}}) {
    SCOPED_TRACE(change.dump());
    EXPECT_THROW(Starcoder2Model(Starcoder2Configuration::decode(starConfig(change))), InvalidConfigurationError);
  }
}

}  // namespace
}  // namespace lm::families05
