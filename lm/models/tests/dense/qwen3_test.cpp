// The Qwen3 family: configuration keys and rotary scaling, checkpoint names, the per-head
// query/key norms against a plain computation, cached decoding, weight clean-up, loading.
#include "../model_test_util.h"
#include "lm/models/families/qwen3.h"

namespace lm::modeltest {
namespace {

// Small two-layer configuration that the tests vary through extra. hidden_size / heads is 64 / 4 =
// 16 while head_dim is 32, so a model that derived the head size instead of reading it would get
// the wrong shapes.
ConfigJSON qwen3Config(const ConfigJSON& extra = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "qwen3"},    {"hidden_size", 64},       {"num_hidden_layers", 2},
                  {"intermediate_size", 96},   {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                  {"head_dim", 32},            {"rms_norm_eps", 1e-6},    {"vocab_size", 40}};
  return merged(c, extra);
}

// The weights are made from the built model, so they follow the parameters that extra adds,
// removes or reshapes.
std::shared_ptr<Qwen3Model> qwen3(const ConfigJSON& extra = ConfigJSON::object(), uint64_t seed = 1) {
  auto m = std::make_shared<Qwen3Model>(Qwen3Configuration::decode(qwen3Config(extra)));
  load(*m, randomWeights(*m, seed));
  return m;
}

TEST(Qwen3Test, ConfigurationKeysAndDefaults) {
  auto c = Qwen3Configuration::decode(qwen3Config());
  // rope_theta is absent from the test configuration, so this is the decoder's default, as are the
  // next two values.
  EXPECT_FLOAT_EQ(c.ropeTheta, 1000000.0f);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(c.maxPositionEmbeddings, 32768);
  EXPECT_EQ(c.headDim, 32);  // not hidden_size / heads
  EXPECT_FALSE(c.ropeScaling);
  EXPECT_FALSE(Qwen3Configuration::decode(qwen3Config({{"rope_scaling", nullptr}})).ropeScaling);
  // Encoding has to be stable: decoding what encode wrote and encoding it again gives the same
  // JSON.
  EXPECT_EQ(Qwen3Configuration::decode(c.encode()).encode(), c.encode());

  // head_dim is required even though hidden_size / heads would give one; entries of
  // rope_scaling must be strings, numbers, lists or booleans.
  struct Case {
    ConfigJSON json;
    const char* key;
  } bad[] = {{merged(qwen3Config(), {{"head_dim", nullptr}}), "head_dim"},
             {merged(qwen3Config(), {{"num_key_value_heads", nullptr}}), "num_key_value_heads"},
             {qwen3Config({{"rope_scaling", {{"type", "linear"}, {"factor", ConfigJSON::object()}}}}), "rope_scaling"},
             {qwen3Config({{"rope_scaling", {{"factor", nullptr}}}}), "rope_scaling"},
             {qwen3Config({{"tie_word_embeddings", 1}}), "tie_word_embeddings"},
             {qwen3Config({{"max_position_embeddings", "long"}}), "max_position_embeddings"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.key);
    // Caught by hand rather than with EXPECT_THROW, because the path inside the exception is
    // checked too.
    try {
      Qwen3Configuration::decode(b.json);
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      // A fatal check, since front() on an empty path would be undefined behaviour.
      ASSERT_FALSE(e.codingPath().empty());
      // The first path element is the outermost key, so a bad factor nested inside rope_scaling is
      // expected under rope_scaling.
      EXPECT_EQ(e.codingPath().front(), b.key);
    }
  }
}

TEST(Qwen3Test, OnlyLinearScalingWithAFactorScalesPositions) {
  // The expected scale is 1 / factor: 4 gives 0.25, 2 gives 0.5, and a one-element list counts as
  // its number. The remaining rows stay at 1: linear given under rope_type instead of type,
  // another or non-string type, a missing factor, an empty object.
  struct Case {
    ConfigJSON scaling;
    float scale;
  } cases[] = {
      {{{"type", "linear"}, {"factor", 4.0}}, 0.25f}, {{{"type", "linear"}, {"factor", 2}}, 0.5f},
      {{{"type", "linear"}, {"factor", {2.0}}}, 0.5f}, {{{"rope_type", "linear"}, {"factor", 4.0}}, 1.0f},
      {{{"type", "yarn"}, {"factor", 4.0}}, 1.0f},     {{{"type", "linear"}}, 1.0f},
      {{{"type", 3}, {"factor", 4.0}}, 1.0f},          {ConfigJSON::object(), 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scaling.dump());
    Qwen3Model m(Qwen3Configuration::decode(qwen3Config({{"rope_scaling", c.scaling}})));
    // Reading layer 1 shows that the scaling reaches a layer after the first.
    EXPECT_FLOAT_EQ(m.model->layers[1]->attention->rope->scale, c.scale);
  }
  for (const ConfigJSON& factor : {ConfigJSON("4"), ConfigJSON({1.0, 2.0})}) {
    // Decoding stays outside the try block: a string or a two-number list is a legal rope_scaling
    // entry, and it is building the model that refuses it as a factor.
    const auto config = Qwen3Configuration::decode(qwen3Config({{"rope_scaling", {{"type", "linear"}, {"factor", factor}}}}));
    try {
      Qwen3Model m(config);
      ADD_FAILURE() << "built";
    } catch (const InvalidConfigurationError& e) {
      // EXPECT_STREQ compares characters; EXPECT_EQ on two C strings would compare pointers.
      EXPECT_STREQ(e.what(), "ropeScaling.factor must be a float");
    }
  }
}

TEST(Qwen3Test, ParametersAreTheCheckpointNames) {
  Qwen3Model m(Qwen3Configuration::decode(qwen3Config({{"num_hidden_layers", 1}})));
  // Three model-wide names, four norms and the seven projections below make 14. Comparing whole
  // sets catches a surplus name, such as a bias, as well as a missing one.
  std::set<std::string> expected = {"model.embed_tokens.weight", "model.norm.weight", "lm_head.weight",
                                    "model.layers.0.input_layernorm.weight",
                                    "model.layers.0.post_attention_layernorm.weight",
                                    "model.layers.0.self_attn.q_norm.weight", "model.layers.0.self_attn.k_norm.weight"};
  for (const char* p : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj", "mlp.gate_proj",
                        "mlp.up_proj", "mlp.down_proj"})
    expected.insert(std::string("model.layers.0.") + p + ".weight");
  EXPECT_EQ(parameterNames(m), expected);
  auto shapes = parameterShapes(m);
  // Weights are [out, in]: queries need 4 heads * 32 = 128 rows, keys 2 * 32 = 64, and o_proj maps
  // 128 back to 64. The query norm has 32 entries, one head's width.
  EXPECT_EQ(shapes["model.layers.0.self_attn.q_proj.weight"], (mx::Shape{128, 64}));
  EXPECT_EQ(shapes["model.layers.0.self_attn.k_proj.weight"], (mx::Shape{64, 64}));
  EXPECT_EQ(shapes["model.layers.0.self_attn.o_proj.weight"], (mx::Shape{64, 128}));
  EXPECT_EQ(shapes["model.layers.0.self_attn.q_norm.weight"], (mx::Shape{32}));
  EXPECT_EQ(m.kvHeads(), (std::vector<int>{2}));
  EXPECT_EQ(m.loraLayers().size(), 1u);

  Qwen3Model tied(Qwen3Configuration::decode(qwen3Config({{"tie_word_embeddings", true}})));
  EXPECT_EQ(parameterNames(tied).count("lm_head.weight"), 0u);
  // This configuration keeps the default two layers, hence two caches.
  EXPECT_EQ(tied.newCache(nullptr).size(), 2u);
}

// The whole network with plain ops.
mx::array reference(const Qwen3Model& m, const mx::array& ids) {
  const auto& c = m.configuration;
  const float eps = c.rmsNormEps;
  auto h = mx::take(m.model->embedTokens->weight, ids, 0);
  for (const auto& layer : m.model->layers) {
    const auto& a = *layer->attention;
    auto x = refRMSNorm(h, layer->inputLayerNorm->weight, eps);
    // Per-head norms before the rotation.
    auto q = heads(refLinear(x, *a.wq), a.heads), k = heads(refLinear(x, *a.wk), a.kvHeads);
    // The norm weight has head_dim entries, so it fits the last axis only after the split into
    // heads, and the heads share it.
    q = refRMSNorm(q, a.qNorm->weight, eps);
    k = refRMSNorm(k, a.kNorm->weight, eps);
    // The scale comes from the model's own rope; its value is checked separately in
    // OnlyLinearScalingWithAFactorScalesPositions.
    q = refRope(q, a.headDim, false, c.ropeTheta, a.rope->scale, 0);
    k = refRope(k, a.headDim, false, c.ropeTheta, a.rope->scale, 0);
    // Values are neither normalised nor rotated; position enters through the query/key scores
    // alone.
    auto v = heads(refLinear(x, *a.wv), a.kvHeads);
    h = mx::add(h, refLinear(merge(refAttention(q, k, v, 1.0f / std::sqrt(float(a.headDim)))), *a.wo));
    auto y = refRMSNorm(h, layer->postAttentionLayerNorm->weight, eps);
    const auto& mlp = *layer->mlp;
    // The gate branch passes through SiLU and multiplies the up branch elementwise before down
    // returns to the hidden size.
    h = mx::add(h, refLinear(mx::multiply(silu(refLinear(y, *mlp.gate)), refLinear(y, *mlp.up)), *mlp.down));
  }
  h = refRMSNorm(h, m.model->norm->weight, eps);
  // Without a head of its own the model scores each token by the dot product with its embedding
  // row: [B, L, 64] times [64, 40] gives [B, L, 40].
  return m.lmHead ? refLinear(h, *m.lmHead) : mx::matmul(h, mx::transpose(m.model->embedTokens->weight));
}

// Beyond the base case: a tied head with scaled positions and another theta, one key/value head
// shared by four query heads with head_dim 16, and biased attention projections.
const ConfigJSON kQwen3Variants[] = {
    ConfigJSON::object(),
    {{"tie_word_embeddings", true}, {"rope_scaling", {{"type", "linear"}, {"factor", 4.0}}}, {"rope_theta", 10000.0}},
    {{"num_key_value_heads", 1}, {"head_dim", 16}},
    {{"attention_bias", true}},
};

TEST(Qwen3Test, ForwardEqualsAPlainComputationAndCachedDecoding) {
  for (const auto& v : kQwen3Variants) {
    SCOPED_TRACE(v.dump());
    auto m = qwen3(v, 3);
    // Confirms that the bias variant really has bias tensors; otherwise the comparison below could
    // pass without covering them.
    EXPECT_EQ(parameterNames(*m).count("model.layers.1.self_attn.o_proj.bias"), v.contains("attention_bias") ? 1u : 0u);
    auto ids = tokens(7, 40, 2);
    EXPECT_CLOSE((*m)(ids, nullptr), reference(*m, ids), 1e-4f);
    expectCachedEqualsFull(*m, 40);
  }
  // A list of the wrong length is refused.
  auto m = qwen3();
  // One cache for a model of two layers.
  KVCacheList one = {std::make_shared<KVCacheSimple>()};
  EXPECT_THROW((*m)(tokens(2, 40, 1), &one), std::invalid_argument);
}

TEST(Qwen3Test, SanitizeDropsOnlyATiedHead) {
  auto t = mx::zeros({2});
  WeightMap w = {{"lm_head.weight", t}, {"model.embed_tokens.weight", t}, {"model.layers.0.self_attn.rotary_emb.inv_freq", t}};
  Qwen3Model tied(Qwen3Configuration::decode(qwen3Config({{"tie_word_embeddings", true}})));
  // The tied model reads its output weights from the embedding, so lm_head goes; the unrelated
  // inv_freq entry stays, leaving 2 of 3.
  auto kept = tied.sanitize(w);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.count("lm_head.weight"), 0u);
  Qwen3Model untied(Qwen3Configuration::decode(qwen3Config()));
  EXPECT_EQ(untied.sanitize(w).size(), 3u);
}

TEST(Qwen3Test, BadConfigurationsFailTheBuildReadably) {
  struct Case {
    ConfigJSON change;
    const char* mentions;
  } cases[] = {{{{"vocab_size", 0}}, "vocab_size"},
               {{{"num_hidden_layers", -1}}, "num_hidden_layers"},
               {{{"num_key_value_heads", 3}}, "multiple of num_key_value_heads"},
               {{{"head_dim", 0}}, "head_dim"},
               {{{"head_dim", 15}}, "even"},
               {{{"num_attention_heads", 0}}, "num_attention_heads"},
               {{{"rope_scaling", {{"type", "linear"}, {"factor", 0.0}}}}, "factor"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    // These values have the right JSON type, so decoding accepts them outside the try block; the
    // constructor does the range checks.
    const auto config = Qwen3Configuration::decode(qwen3Config(c.change));
    try {
      Qwen3Model m(config);
      ADD_FAILURE() << "built";
    } catch (const InvalidConfigurationError& e) {
      // Only a fragment is matched, so the wording may change as long as the message still names
      // the offending key or rule.
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
  // Zero layers is the accepted boundary, next to the refused -1.
  EXPECT_NO_THROW(Qwen3Model(Qwen3Configuration::decode(qwen3Config({{"num_hidden_layers", 0}}))));
}

}  // namespace
}  // namespace lm::modeltest
