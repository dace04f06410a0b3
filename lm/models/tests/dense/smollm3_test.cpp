// The SmolLM3 family: which layers go without position embedding, that those layers
// still cache and mask, tied heads by default, and weight clean-up.
#include "../model_test_util.h"
#include "lm/models/families/smollm3.h"

namespace lm::modeltest {
namespace {

// There is no head_dim here, so the head size has to come from hidden_size / heads.
ConfigJSON smolConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "smollm3"},  {"hidden_size", 64},       {"num_hidden_layers", 4},
                  {"intermediate_size", 96},   {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                  {"rms_norm_eps", 1e-6},      {"vocab_size", 40}};
  return merged(c, extra);
}

// Recognises the layers by the type of their rope object, so it reports what was built rather than
// what the configuration says.
std::vector<int> layersWithoutRope(const SmolLM3Model& m) {
  std::vector<int> out;
  for (size_t i = 0; i < m.model->layers.size(); ++i)
    if (dynamic_cast<NoPE*>(m.model->layers[i]->attention->rope.get())) out.push_back(static_cast<int>(i));
  return out;
}

TEST(SmolLM3Test, LayersWithoutPositionEmbedding) {
  // Without a list, layer i goes unrotated when i + 1 is a multiple of the interval: the default 4
  // gives 3 and 7 of eight layers, and the sign of the interval does not matter. An explicit list
  // wins, even over interval 0: a 0 entry drops the rotation, any other number keeps it, layers
  // past its end rotate and surplus entries are ignored.
  struct Case {
    ConfigJSON change;
    std::vector<int> nope;
  } cases[] = {
      {{{"num_hidden_layers", 8}}, {3, 7}},
      {{{"num_hidden_layers", 3}, {"no_rope_layer_interval", 1}}, {0, 1, 2}},
      {{{"num_hidden_layers", 7}, {"no_rope_layer_interval", 3}}, {2, 5}},
      {{{"num_hidden_layers", 7}, {"no_rope_layer_interval", -3}}, {2, 5}},
      {{{"num_hidden_layers", 5}, {"no_rope_layers", {1, 0, 1}}, {"no_rope_layer_interval", 0}}, {1}},
      {{{"num_hidden_layers", 3}, {"no_rope_layers", {2, -1, 0, 0, 0}}}, {2}},
      {{{"num_hidden_layers", 0}, {"no_rope_layer_interval", 0}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    SmolLM3Model m(SmolLM3Configuration::decode(smolConfig(c.change)));
    EXPECT_EQ(layersWithoutRope(m), c.nope);
    // Layers without rotation need a cache as well, so the count follows all layers.
    EXPECT_EQ(m.newCache(nullptr).size(), m.model->layers.size());
  }
  auto derived = SmolLM3Configuration::decode(smolConfig());
  // In the derived list 1 means the layer rotates and 0 that it does not, so with four layers only
  // the last is 0.
  EXPECT_EQ(derived.noRopeLayers, (std::vector<int64_t>{1, 1, 1, 0}));
  EXPECT_EQ(derived.encode()["no_rope_layers"], ConfigJSON({1, 1, 1, 0}));
  EXPECT_EQ(SmolLM3Configuration::decode(derived.encode()).encode(), derived.encode());
  try {
    // Four layers and no list, so the interval is needed and 0 cannot serve as a divisor. The
    // zero-layer case above decodes with the same interval.
    SmolLM3Configuration::decode(smolConfig({{"no_rope_layer_interval", 0}}));
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.pathText(), "no_rope_layer_interval");
  }
}

TEST(SmolLM3Test, DefaultsNamesAndSanitize) {
  auto c = SmolLM3Configuration::decode(smolConfig({{"rope_scaling", {{"type", "linear"}, {"factor", 4.0}}}}));
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_EQ(c.headDim(), 16);
  SmolLM3Model m(c);
  // The linear factor 4 in the configuration leaves the scale at 1: this family does not apply
  // rope_scaling.
  EXPECT_FLOAT_EQ(m.model->layers[0]->attention->rope->scale, 1.0f);
  auto names = parameterNames(m);
  EXPECT_EQ(names.count("lm_head.weight"), 0u);
  EXPECT_EQ(names.count("model.layers.0.self_attn.q_proj.bias"), 0u);
  // Embedding and final norm, then nine weights in each of four layers: four attention
  // projections, three MLP projections and two norms, 38 in all.
  EXPECT_EQ(names.size(), 2u + 4u * 9u);

  SmolLM3Model biased(SmolLM3Configuration::decode(
      smolConfig({{"attention_bias", true}, {"mlp_bias", true}, {"tie_word_embeddings", false}, {"head_dim", 8}})));
  auto shapes = parameterShapes(biased);
  EXPECT_EQ(shapes["model.layers.0.self_attn.o_proj.bias"], (mx::Shape{64}));
  EXPECT_EQ(shapes["model.layers.0.mlp.down_proj.bias"], (mx::Shape{64}));
  // An explicit head_dim of 8 overrides 64 / 4 = 16, so the four query heads need 32 rows.
  EXPECT_EQ(shapes["model.layers.0.self_attn.q_proj.weight"], (mx::Shape{32, 64}));
  EXPECT_EQ(shapes.count("lm_head.weight"), 1u);

  auto t = mx::zeros({2});
  WeightMap w = {{"lm_head.weight", t}, {"model.layers.0.self_attn.rotary_emb.inv_freq", t}, {"model.norm.weight", t}};
  // The rotary inv_freq entry is dropped from both models, lm_head only from the tied one. That
  // leaves 1 entry here and 2 for the untied model.
  EXPECT_EQ(m.sanitize(w).size(), 1u);
  EXPECT_EQ(biased.sanitize(w).size(), 2u);
}

// The whole network from plain operations, using the model's weights but deciding from the
// configuration which layers rotate.
mx::array reference(const SmolLM3Model& m, const mx::array& ids) {
  const auto& c = m.configuration;
  auto h = mx::take(m.model->embedTokens->weight, ids, 0);
  for (size_t i = 0; i < m.model->layers.size(); ++i) {
    const auto& layer = m.model->layers[i];
    const auto& a = *layer->attention;
    // A layer beyond the end of the list rotates, matching the short-list case in
    // LayersWithoutPositionEmbedding.
    const bool rotate = i >= c.noRopeLayers.size() || c.noRopeLayers[i] != 0;
    auto x = refRMSNorm(h, layer->inputLayerNorm->weight, c.rmsNormEps);
    auto q = heads(refLinear(x, *a.wq), a.heads), k = heads(refLinear(x, *a.wk), a.kvHeads);
    if (rotate) {
      // The scale is fixed at 1 and the offset at 0, because the full sequence is computed in one
      // pass from position 0.
      q = refRope(q, a.headDim, c.ropeTraditional, c.ropeTheta, 1.0f, 0);
      k = refRope(k, a.headDim, c.ropeTraditional, c.ropeTheta, 1.0f, 0);
    }
    auto v = heads(refLinear(x, *a.wv), a.kvHeads);
    h = mx::add(h, refLinear(merge(refAttention(q, k, v, 1.0f / std::sqrt(float(a.headDim)))), *a.wo));
    auto y = refRMSNorm(h, layer->postAttentionLayerNorm->weight, c.rmsNormEps);
    const auto& mlp = *layer->mlp;
    h = mx::add(h, refLinear(mx::multiply(silu(refLinear(y, *mlp.gate)), refLinear(y, *mlp.up)), *mlp.down));
  }
  h = refRMSNorm(h, m.model->norm->weight, c.rmsNormEps);
  // With a tied head the embedding matrix doubles as the output projection.
  return m.lmHead ? refLinear(h, *m.lmHead) : mx::matmul(h, mx::transpose(m.model->embedTokens->weight));
}

TEST(SmolLM3Test, ForwardEqualsAPlainComputationAndCachedDecoding) {
  // The second variant alternates unrotated and rotated layers and adds biases and a separate
  // head; interval 1 in the third leaves every layer unrotated.
  const ConfigJSON variants[] = {
      ConfigJSON::object(),
      {{"no_rope_layers", {0, 1, 0, 1}}, {"attention_bias", true}, {"mlp_bias", true}, {"tie_word_embeddings", false}},
      {{"no_rope_layer_interval", 1}, {"rope_traditional", true}},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.dump());
    auto m = std::make_shared<SmolLM3Model>(SmolLM3Configuration::decode(smolConfig(v)));
    load(*m, randomWeights(*m, 7));
    auto ids = tokens(7, 40, 5);
    // The tolerance allows for float32 rounding, since the two sides need not perform their
    // operations in the same order.
    EXPECT_CLOSE((*m)(ids, nullptr), reference(*m, ids), 1e-4f);
    // Layers without position embedding still store their keys and values.
    expectCachedEqualsFull(*m, 40);
  }
}

TEST(SmolLM3Test, BadConfigurations) {
  // The odd head_dim 7 is refused because rotation works on pairs of features.
  for (const ConfigJSON& change : {ConfigJSON{{"vocab_size", 0}}, ConfigJSON{{"num_hidden_layers", -1}},
                                   ConfigJSON{{"num_attention_heads", 0}}, ConfigJSON{{"head_dim", 7}}}) {
    SCOPED_TRACE(change.dump());
    EXPECT_THROW(SmolLM3Model(SmolLM3Configuration::decode(smolConfig(change))), InvalidConfigurationError);
  }
}

}  // namespace
}  // namespace lm::modeltest
