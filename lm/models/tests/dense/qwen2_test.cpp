// The Qwen2 family: the head size from the width, biased q/k/v projections, the rotary
// layout switch, rotary tables dropped from checkpoints.
#include "../model_test_util.h"
#include "lm/models/families/qwen2.h"

namespace lm::modeltest {
namespace {

// Checks the Qwen2 model built from a small JSON, width 64 with 4 query and 2 key/value heads.
// Decoding is tested for defaults and derived sizes, and the built model for its exact parameter
// shapes. Its logits are compared with reference, a plain version of the network that reads the
// same loaded weights, and with cached decoding. The last test covers which checkpoint tensors
// sanitize keeps and which configurations are refused.
ConfigJSON qwen2Config(const ConfigJSON& extra = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "qwen2"},    {"hidden_size", 64},       {"num_hidden_layers", 2},
                  {"intermediate_size", 96},   {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                  {"rms_norm_eps", 1e-6},      {"vocab_size", 40}};
  return merged(c, extra);
}

TEST(Qwen2Test, ConfigurationAndModuleShapes) {
  auto c = Qwen2Configuration::decode(qwen2Config({{"head_dim", 128}}));
  EXPECT_FLOAT_EQ(c.ropeTheta, 1000000.0f);
  EXPECT_FALSE(c.ropeTraditional);
  EXPECT_FALSE(c.tieWordEmbeddings);
  // The head size is hidden_size / num_attention_heads = 64 / 4, so the 128 in the file has no
  // effect and is not written back either.
  EXPECT_EQ(c.headDim(), 16);  // "head_dim" is not read
  EXPECT_FALSE(c.encode().contains("head_dim"));
  EXPECT_EQ(Qwen2Configuration::decode(c.encode()).encode(), c.encode());
  // The key/value head count is required here; it does not fall back to the number of query heads.
  EXPECT_THROW(Qwen2Configuration::decode(merged(qwen2Config(), {{"num_key_value_heads", nullptr}})), DecodingError);

  // Qwen2.5-0.5B's attention: 896 wide, 14 heads of 64, 2 key/value heads.
  Qwen2Model m(Qwen2Configuration::decode(
      qwen2Config({{"hidden_size", 896}, {"num_attention_heads", 14}, {"num_hidden_layers", 1}, {"intermediate_size", 32}})));
  auto shapes = parameterShapes(m);
  const std::string a = "model.layers.0.self_attn.";
  EXPECT_EQ(shapes[a + "q_proj.weight"], (mx::Shape{896, 896}));
  EXPECT_EQ(shapes[a + "q_proj.bias"], (mx::Shape{896}));
  // 2 key/value heads of 64 give 128 rows, against 14 * 64 = 896 for the queries.
  EXPECT_EQ(shapes[a + "k_proj.weight"], (mx::Shape{128, 896}));
  EXPECT_EQ(shapes[a + "k_proj.bias"], (mx::Shape{128}));
  EXPECT_EQ(shapes[a + "v_proj.bias"], (mx::Shape{128}));
  EXPECT_EQ(shapes[a + "o_proj.weight"], (mx::Shape{896, 896}));
  EXPECT_EQ(shapes.count(a + "o_proj.bias"), 0u);
  EXPECT_EQ(shapes.count("model.layers.0.mlp.gate_proj.bias"), 0u);
  EXPECT_EQ(shapes.count("lm_head.weight"), 1u);
  // Three tensors lie outside the layers: embedding, final norm and output layer. The single layer
  // has 12: six for the biased q/k/v projections, one for the output projection, three for the
  // feed-forward maps and two norms.
  EXPECT_EQ(shapes.size(), 3u + 12u);
}

mx::array reference(const Qwen2Model& m, const mx::array& ids) {
  const auto& c = m.configuration;
  auto h = mx::take(m.model->embedTokens->weight, ids, 0);
  for (const auto& layer : m.model->layers) {
    const auto& a = *layer->attention;
    auto x = refRMSNorm(h, layer->inputLayerNorm->weight, c.rmsNormEps);
    // The whole head is rotated. The scale is taken from the model's embedding, so a linear factor
    // reaches the reference as well.
    auto q = refRope(heads(refLinear(x, *a.wq), a.heads), a.headDim, c.ropeTraditional, c.ropeTheta, a.rope->scale, 0);
    auto k = refRope(heads(refLinear(x, *a.wk), a.kvHeads), a.headDim, c.ropeTraditional, c.ropeTheta, a.rope->scale, 0);
    auto v = heads(refLinear(x, *a.wv), a.kvHeads);
    h = mx::add(h, refLinear(merge(refAttention(q, k, v, 1.0f / std::sqrt(float(a.headDim)))), *a.wo));
    // The second norm sees the sum that already includes the attention output, so the two branches
    // run one after the other.
    auto y = refRMSNorm(h, layer->postAttentionLayerNorm->weight, c.rmsNormEps);
    const auto& mlp = *layer->mlp;
    h = mx::add(h, refLinear(mx::multiply(silu(refLinear(y, *mlp.gate)), refLinear(y, *mlp.up)), *mlp.down));
  }
  h = refRMSNorm(h, m.model->norm->weight, c.rmsNormEps);
  return m.lmHead ? refLinear(h, *m.lmHead) : mx::matmul(h, mx::transpose(m.model->embedTokens->weight));
}

TEST(Qwen2Test, ForwardEqualsAPlainComputationAndCachedDecoding) {
  const ConfigJSON variants[] = {
      ConfigJSON::object(),
      {{"rope_traditional", true}, {"tie_word_embeddings", true}, {"rope_theta", 10000.0}},
      {{"rope_scaling", {{"type", "linear"}, {"factor", 2}}}, {"num_key_value_heads", 4}},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.dump());
    auto m = std::make_shared<Qwen2Model>(Qwen2Configuration::decode(qwen2Config(v)));
    load(*m, randomWeights(*m, 8));
    auto ids = tokens(7, 40, 4);
    EXPECT_CLOSE((*m)(ids, nullptr), reference(*m, ids), 1e-4f);
    expectCachedEqualsFull(*m, 40);
  }
  // The layout switch changes the result.
  auto plain = std::make_shared<Qwen2Model>(Qwen2Configuration::decode(qwen2Config()));
  auto interleaved = std::make_shared<Qwen2Model>(Qwen2Configuration::decode(qwen2Config({{"rope_traditional", true}})));
  auto w = randomWeights(*plain, 9);
  load(*plain, w);
  // The layout adds no parameters, so one weight map fits both models and the rotation is the only
  // difference between them.
  load(*interleaved, w);
  auto ids = tokens(5, 40, 4);
  EXPECT_GT(maxAbsDiff((*plain)(ids, nullptr), (*interleaved)(ids, nullptr)), 1e-3f);
}

TEST(Qwen2Test, SanitizeAndBadConfigurations) {
  auto t = mx::zeros({2});
  WeightMap w = {{"lm_head.weight", t},
                 {"model.embed_tokens.weight", t},
                 {"model.layers.0.self_attn.rotary_emb.inv_freq", t},
                 {"model.layers.13.self_attn.rotary_emb.inv_freq", t}};
  Qwen2Model untied(Qwen2Configuration::decode(qwen2Config()));
  auto kept = untied.sanitize(w);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.count("lm_head.weight"), 1u);
  Qwen2Model tied(Qwen2Configuration::decode(qwen2Config({{"tie_word_embeddings", true}})));
  // With tied embeddings the separate output weight is dropped as well, leaving just the
  // embedding.
  EXPECT_EQ(tied.sanitize(w).size(), 1u);

  for (const ConfigJSON& change : {ConfigJSON{{"num_attention_heads", 0}}, ConfigJSON{{"vocab_size", -1}},
                                   ConfigJSON{{"num_hidden_layers", -2}}}) {
    SCOPED_TRACE(change.dump());
    EXPECT_THROW(Qwen2Model(Qwen2Configuration::decode(qwen2Config(change))), InvalidConfigurationError);
  }
  try {
    // A factor given as text is refused even when it spells a number, while the integer 2 is
    // accepted in the forward test. The error must be an InvalidConfigurationError with exactly
    // this message.
    Qwen2Model(Qwen2Configuration::decode(qwen2Config({{"rope_scaling", {{"type", "linear"}, {"factor", "2"}}}})));
    ADD_FAILURE() << "built";
  } catch (const InvalidConfigurationError& e) {
    EXPECT_STREQ(e.what(), "ropeScaling.factor must be a float");
  }
}

}  // namespace
}  // namespace lm::modeltest
