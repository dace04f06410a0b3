// The GLM4 family: sandwich norms, partial rotation, the fused gate/up projection, the
// output head (own or tied), and loading a folder with the glm4 tool-call format.
#include <gtest/gtest.h>

#include "family_test_util.h"
#include "lm/models/families/glm4.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "reference.h"

namespace lm {
namespace {

using famtest::with;

// The base configuration that the tests vary through change. head_dim is set apart from
// hidden_size / heads (16 against 32 / 4 = 8), so code that derives the head size despite an
// explicit value gets other shapes. With the factor 0.5, 8 of the 16 features rotate.
ConfigJSON glm4Config(const ConfigJSON& change = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "glm4"},       {"hidden_size", 32},          {"num_hidden_layers", 2},
                  {"intermediate_size", 48},    {"num_attention_heads", 4},   {"attention_bias", true},
                  {"head_dim", 16},             {"rms_norm_eps", 1e-5},       {"vocab_size", 40},
                  {"num_key_value_heads", 2},   {"partial_rotary_factor", 0.5}};
  return with(c, change);
}

// Covers decoding first and building second: defaults for absent keys, a decode and encode round
// trip, required keys, then widths and refusals that show up when a model is constructed.
TEST(GLM4ConfigurationTest, KeysDefaultsAndDerivedWidths) {
  auto c = GLM4Configuration::decode(glm4Config());
  EXPECT_TRUE(c.ropeTraditional);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(c.maxPositionEmbeddings, 32768);
  EXPECT_EQ(c.modelType, "glm4");
  EXPECT_EQ(GLM4Configuration::decode(c.encode()).encode(), c.encode());
  // A null in change removes the key, so each pass decodes a configuration that lacks exactly one
  // required key, and the error path must be that key.
  for (const char* key : {"model_type", "attention_bias", "head_dim", "partial_rotary_factor", "num_key_value_heads"})
    famtest::expectDecodingError([&] { GLM4Configuration::decode(glm4Config({{key, nullptr}})); },
                                 DecodingError::Kind::keyNotFound, key);

  // head_dim 0 falls back to hidden_size / heads; the factor picks the rotated features.
  GLM4Model big(GLM4Configuration::decode(glm4Config(
      {{"hidden_size", 4096}, {"num_attention_heads", 32}, {"num_key_value_heads", 2}, {"head_dim", 0},
       {"num_hidden_layers", 1}, {"intermediate_size", 8}})));
  // 4096 / 32 gives 128 features per head and a scale of 1 / sqrt(128), about 0.088. The base
  // factor 0.5 then rotates 64 of them.
  EXPECT_EQ(big.configuration.headSize(), 128);
  EXPECT_FLOAT_EQ(big.model->layers[0]->attention->scale, 1.0f / std::sqrt(128.0f));
  EXPECT_EQ(big.model->layers[0]->attention->rope->dims, 64);

  // Values of the right type that cannot make a model. With head_dim 16 the factor 3.0 would
  // rotate 48 features, more than a head has, and 0.3125 gives 5, which cannot be split into
  // pairs.
  struct Bad {
    ConfigJSON change;
    const char* mentions;
  } bad[] = {{{{"partial_rotary_factor", 0.0}}, "partial_rotary_factor"},
             {{{"partial_rotary_factor", 3.0}}, "partial_rotary_factor"},
             {{{"partial_rotary_factor", 1e30}}, "partial_rotary_factor"},
             {{{"partial_rotary_factor", 0.3125}}, "even"},  // 5 features
             {{{"vocab_size", 0}}, "vocab_size"},
             {{{"num_hidden_layers", -2}}, "num_hidden_layers"},
             {{{"head_dim", 0}, {"num_attention_heads", 0}}, "num_attention_heads"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.change.dump());
    // Decoding stays outside the checked callable: it has to accept these values, and
    // expectBuildError reports a DecodingError as a failure.
    auto cfg = GLM4Configuration::decode(glm4Config(b.change));
    famtest::expectBuildError([&] { GLM4Model m(cfg); }, b.mentions);
  }
}

// Recomputes the logits from the named weights without the model's layers or a cache, so a wrong
// norm, rotation or split in the model shows as a difference. Returns [B, L, vocab] for ids [B,
// L].
mx::array glm4Reference(const ref::Weights& w, const GLM4Configuration& c, const mx::array& ids) {
  const int D = static_cast<int>(c.headSize()), R = static_cast<int>(c.rotaryWidth()),
            Nq = static_cast<int>(c.attentionHeads), Nkv = static_cast<int>(c.kvHeads),
            I = static_cast<int>(c.intermediateSize);
  const float eps = c.rmsNormEps;
  auto h = mx::take(mx::astype(w.at("model.embed_tokens.weight"), mx::float32), ids, 0);
  for (int64_t n = 0; n < c.hiddenLayers; ++n) {
    const std::string p = "model.layers." + std::to_string(n) + ".";
    auto x = ref::rmsNorm(h, w.at(p + "input_layernorm.weight"), eps);
    // Heads are split before rotation because R counts features within one head. Queries and keys
    // rotate alike; the values below are left unrotated.
    auto q = ref::rope(ref::heads(ref::linear(w, p + "self_attn.q_proj", x), Nq), R, c.ropeTraditional, c.ropeTheta, 1, 0);
    auto k = ref::rope(ref::heads(ref::linear(w, p + "self_attn.k_proj", x), Nkv), R, c.ropeTraditional, c.ropeTheta, 1, 0);
    auto v = ref::heads(ref::linear(w, p + "self_attn.v_proj", x), Nkv);
    auto a = ref::linear(w, p + "self_attn.o_proj",
                         ref::merge(ref::attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(D)))));
    // The attention output is normalized before it joins the residual. In spite of its name,
    // post_attention_layernorm below is the norm on the MLP's input, so swapping the two keys
    // would still fit in shape but change the logits.
    h = mx::add(h, ref::rmsNorm(a, w.at(p + "post_self_attn_layernorm.weight"), eps));
    auto y = ref::rmsNorm(h, w.at(p + "post_attention_layernorm.weight"), eps);
    // Rows 0 ... I-1 of the fused weight are the gate.
    auto gu = ref::linear(w, p + "mlp.gate_up_proj", y);
    const int B = gu.shape(0), L = gu.shape(1);
    // With I = 48 the projection is 96 wide: columns 0 to 47 are the gate and 48 to 95 the up
    // part. The halves are not interchangeable, as silu is applied to the gate alone.
    auto gate = mx::slice(gu, {0, 0, 0}, {B, L, I});
    auto up = mx::slice(gu, {0, 0, I}, {B, L, 2 * I});
    auto m = ref::linear(w, p + "mlp.down_proj", mx::multiply(ref::silu(gate), up));
    h = mx::add(ref::rmsNorm(m, w.at(p + "post_mlp_layernorm.weight"), eps), h);
  }
  h = ref::rmsNorm(h, w.at("model.norm.weight"), eps);
  // A tied head reuses the embedding matrix: [B, L, 32] times [32, 40] gives 40 logits per
  // position.
  return c.tieWordEmbeddings ? mx::matmul(h, mx::transpose(w.at("model.embed_tokens.weight")))
                             : ref::linear(w, "lm_head", h);
}

// Together these cover both rotation layouts, biases on and off, and both heads. Of 16 features
// per head they rotate 8, 16 and 4.
const ConfigJSON kVariants[] = {
    ConfigJSON::object(),
    {{"rope_traditional", false}, {"attention_bias", false}, {"partial_rotary_factor", 1.0}},
    {{"tie_word_embeddings", true}, {"num_key_value_heads", 1}, {"partial_rotary_factor", 0.25}},
};

// Checks the uncached pass against glm4Reference first, then the cached steps against the uncached
// pass, so a failure tells the network from the cache.
TEST(GLM4ModelTest, MatchesThePlainComputationAndItsCache) {
  for (const auto& variant : kVariants) {
    SCOPED_TRACE(variant.dump());
    auto c = GLM4Configuration::decode(glm4Config(variant));
    GLM4Model model(c);
    auto w = famtest::randomize(model, 3);
    // attention_bias governs the query projection but not the output projection, which has no bias
    // in any variant.
    EXPECT_FALSE(w.count("model.layers.0.self_attn.o_proj.bias"));
    EXPECT_EQ(w.count("model.layers.0.self_attn.q_proj.bias"), c.attentionBias ? 1u : 0u);
    EXPECT_EQ(w.count("lm_head.weight"), c.tieWordEmbeddings ? 0u : 1u);
    auto ids = famtest::tokens(9, 40, 4);
    auto expected = glm4Reference(w, c, ids);
    EXPECT_LT(famtest::maxAbsDiff(model(ids, nullptr), expected), 1e-4f * famtest::maxAbs(expected));
    famtest::expectCachedEqualsFull(model, 40);
  }
}

// The tensors' contents play no part here, just their names. A tied model must drop everything of
// the head, the scales included, and leave the other weights.
TEST(GLM4ModelTest, SanitizeKeepsTheHeadUnlessTied) {
  const auto t = mx::zeros({2});
  WeightMap weights = {{"lm_head.weight", t}, {"lm_head.scales", t}, {"model.norm.weight", t}};
  GLM4Model untied(GLM4Configuration::decode(glm4Config()));
  EXPECT_EQ(untied.sanitize(weights).size(), 3u);
  GLM4Model tied(GLM4Configuration::decode(glm4Config({{"tie_word_embeddings", true}})));
  auto kept = tied.sanitize(weights);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.count("model.norm.weight"));
}

TEST(GLM4ModelTest, TinyFoldersLoadWithTheGlm4ToolFormat) {
  testing::TempFolder t;
  // The vocabulary follows the tokenizer written into the folder, not the 40 of the base
  // configuration.
  const int V = famtest::fixtureVocab();
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied);
    auto config = glm4Config({{"vocab_size", V}, {"tie_word_embeddings", tied}});
    GLM4Model model(GLM4Configuration::decode(config));
    // randomize returns no head for a tied model, so this emplace does insert one. Its shape is
    // vocabulary by hidden_size.
    auto w = famtest::randomize(model, 8);
    // A tied checkpoint that still carries a head tensor loads as well.
    if (tied) w.emplace("lm_head.weight", mx::random::normal({V, 32}));
    auto context = famtest::loadTiny(t, tied ? "glm4-tied" : "glm4", config, w);
    ASSERT_NE(dynamic_cast<GLM4Model*>(context.model.get()), nullptr);
    // Stops the test before the next line dereferences an empty optional.
    ASSERT_TRUE(context.configuration.toolCallFormat());
    EXPECT_EQ(*context.configuration.toolCallFormat(), ToolCallFormat::glm4);
    auto ids = famtest::tokens(6, V, 2);
    EXPECT_LT(famtest::maxAbsDiff((*context.model)(ids, nullptr), model(ids, nullptr)), 1e-5f);
  }
}

}  // namespace
}  // namespace lm
