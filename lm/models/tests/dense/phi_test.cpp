// The Phi family: parallel blocks with one shared layer norm, partial rotary embedding,
// float32 queries, the tanh GELU, biased linear maps and the width check.
#include "../model_test_util.h"
#include "lm/models/families/phi.h"

namespace lm::modeltest {
namespace {

// Checks the Phi model with a small JSON from phiConfig, width 64 with 4 heads of 16. Tests decode
// it, build the model, load random weights and compare the logits with reference, which repeats
// the network in plain operations on that model's own weights and uses geluTanh for the
// feed-forward part. Further tests cover parameter names, element types under bfloat16 weights,
// and configurations that must be refused.
ConfigJSON phiConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "phi"},       {"max_position_embeddings", 2048}, {"vocab_size", 40},
                  {"hidden_size", 64},          {"num_attention_heads", 4},        {"num_hidden_layers", 2},
                  {"partial_rotary_factor", 0.4}, {"intermediate_size", 96},       {"layer_norm_eps", 1e-5}};
  return merged(c, extra);
}

TEST(PhiTest, ConfigurationDerivedSizesAndNames) {
  auto c = PhiConfiguration::decode(phiConfig());
  EXPECT_EQ(c.kvHeads, 4);  // defaults to the head count
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_EQ(PhiConfiguration::decode(c.encode()).encode(), c.encode());
  // These keys have no default, unlike num_key_value_heads and the rotary base above.
  for (const char* key : {"partial_rotary_factor", "layer_norm_eps", "max_position_embeddings"})
    EXPECT_THROW(PhiConfiguration::decode(merged(phiConfig(), {{key, nullptr}})), DecodingError) << key;

  // Phi-2: 2560 wide, 32 heads of 80, 32 of them rotated.
  auto phi2 = PhiConfiguration::decode(phiConfig({{"hidden_size", 2560}, {"num_attention_heads", 32}}));
  EXPECT_EQ(phi2.headDim(), 80);
  // 0.4 * 80 = 32, an exact product; the small model further down covers the truncated case.
  EXPECT_EQ(phi2.rotaryWidth(), 32);

  PhiModel m(PhiConfiguration::decode(phiConfig({{"num_hidden_layers", 1}})));
  std::set<std::string> expected;
  // Nine modules carry both weight and bias, including the output layer; with the embedding that
  // makes 19 names. There is one norm per layer, so a second one would fail the comparison.
  for (const char* p : {"model.layers.0.self_attn.q_proj", "model.layers.0.self_attn.k_proj",
                        "model.layers.0.self_attn.v_proj", "model.layers.0.self_attn.dense", "model.layers.0.mlp.fc1",
                        "model.layers.0.mlp.fc2", "model.layers.0.input_layernorm", "model.final_layernorm", "lm_head"}) {
    expected.insert(std::string(p) + ".weight");
    expected.insert(std::string(p) + ".bias");
  }
  expected.insert("model.embed_tokens.weight");
  EXPECT_EQ(parameterNames(m), expected);
  EXPECT_EQ(m.model->layers[0]->attention->rope->dims, 6);  // 0.4 * 16 truncated
  EXPECT_EQ(parameterShapes(m)["model.layers.0.self_attn.k_proj.weight"], (mx::Shape{64, 64}));
  EXPECT_EQ(m.kvHeads(), (std::vector<int>{4}));
}

// The tanh form 0.5 * v * (1 + tanh(c * (v + 0.044715 * v^3))), with c = sqrt(2 / pi). For v = 1
// the inner value is about 0.834 and the result about 0.841. The exact erf form gives slightly
// different values.
mx::array geluTanh(const mx::array& v) {
  const float c = 0.7978845834732056f;
  auto inner = mx::multiply(mx::array(c), mx::add(v, mx::multiply(mx::array(0.044715f), mx::power(v, mx::array(3.0f)))));
  return mx::multiply(mx::multiply(mx::array(0.5f), v), mx::add(mx::array(1.0f), mx::tanh(inner)));
}

mx::array reference(const PhiModel& m, const mx::array& ids) {
  const auto& c = m.configuration;
  auto h = mx::take(m.model->embedTokens->weight, ids, 0);
  for (const auto& layer : m.model->layers) {
    const auto& a = *layer->attention;
    // Rotates only the first components of each head, 6 of 16 in the base configuration; the rest
    // pass through without position information.
    const int width = static_cast<int>(c.rotaryWidth());
    // One norm feeds both branches.
    auto x = refLayerNorm(h, *layer->inputLayerNorm->weight, *layer->inputLayerNorm->bias, c.layerNormEps);
    auto q = refRope(heads(refLinear(x, *a.wq), a.heads), width, false, c.ropeTheta, 1.0f, 0);
    auto k = refRope(heads(refLinear(x, *a.wk), a.kvHeads), width, false, c.ropeTheta, 1.0f, 0);
    auto v = heads(refLinear(x, *a.wv), a.kvHeads);
    auto attn = refLinear(merge(refAttention(q, k, v, std::sqrt(1.0f / a.headDim))), *a.wo);
    auto mlp = refLinear(geluTanh(refLinear(x, *layer->mlp->up)), *layer->mlp->down);
    // Attention and feed-forward outputs are added to the input in one step. The feed-forward
    // branch reads x, not the attention result, so turning this into two successive residual steps
    // would compute another network.
    h = mx::add(mx::add(attn, mlp), h);
  }
  h = refLayerNorm(h, *m.model->norm->weight, *m.model->norm->bias, c.layerNormEps);
  return refLinear(h, *m.lmHead);
}

TEST(PhiTest, ForwardEqualsAPlainComputationAndCachedDecoding) {
  // The second variant shares 2 key/value heads among 4 query heads and rotates the whole head of
  // 16.
  for (const ConfigJSON& v : {ConfigJSON::object(), ConfigJSON{{"num_key_value_heads", 2}, {"partial_rotary_factor", 1.0}}}) {
    SCOPED_TRACE(v.dump());
    auto m = std::make_shared<PhiModel>(PhiConfiguration::decode(phiConfig(v)));
    load(*m, randomWeights(*m, 5));
    auto ids = tokens(7, 40, 1);
    EXPECT_CLOSE((*m)(ids, nullptr), reference(*m, ids), 1e-4f);
    expectCachedEqualsFull(*m, 40);
  }
}

TEST(PhiTest, HalfPrecisionWeightsKeepTheirTypeThroughTheAttention) {
  auto m = std::make_shared<PhiModel>(PhiConfiguration::decode(phiConfig()));
  auto w = randomWeights(*m, 6);
  load(*m, astype(w, mx::bfloat16));
  auto ids = tokens(5, 40, 2);
  const auto& a = *m->model->layers[0]->attention;
  // The embeddings go straight into the attention without the layer norm, as only the element type
  // of the result matters here. Whatever precision is used inside, the output must return to
  // bfloat16 or later layers would run in a wider type.
  auto x = (*m->model->embedTokens)(ids);
  auto out = a(x, AttentionMaskMode::causal(), nullptr);
  EXPECT_EQ(out.dtype(), mx::bfloat16);
  auto logits = (*m)(ids, nullptr);
  EXPECT_EQ(logits.dtype(), mx::bfloat16);
  auto f32 = std::make_shared<PhiModel>(PhiConfiguration::decode(phiConfig()));
  // The weights are rounded to bfloat16 before being widened, so both models hold equal values and
  // the difference comes from the arithmetic alone. That still calls for a much looser tolerance
  // than 1e-4.
  load(*f32, astype(astype(w, mx::bfloat16), mx::float32));
  EXPECT_CLOSE(logits, (*f32)(ids, nullptr), 5e-2f);
}

TEST(PhiTest, BadConfigurations) {
  try {
    // 2561 leaves a remainder of 1 when divided by 32. The message is compared in full, so
    // changing its wording breaks this test.
    PhiModel(PhiConfiguration::decode(phiConfig({{"hidden_size", 2561}, {"num_attention_heads", 32}})));
    ADD_FAILURE() << "built";
  } catch (const InvalidConfigurationError& e) {
    EXPECT_STREQ(e.what(), "hidden_size must be divisible by num_heads");
  }
  // A rotary factor of 1e30 gives a width no integer can hold, 0.0 leaves nothing to rotate, and 3
  // key/value heads do not divide 4 query heads.
  for (const ConfigJSON& change :
       {ConfigJSON{{"num_attention_heads", 0}}, ConfigJSON{{"num_hidden_layers", -1}},
        ConfigJSON{{"partial_rotary_factor", 1e30}}, ConfigJSON{{"partial_rotary_factor", 0.0}},
        ConfigJSON{{"num_key_value_heads", 3}}}) {
    SCOPED_TRACE(change.dump());
    EXPECT_THROW(PhiModel(PhiConfiguration::decode(phiConfig(change))), InvalidConfigurationError);
  }
}

}  // namespace
}  // namespace lm::modeltest
