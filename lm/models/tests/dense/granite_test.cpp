// The Granite family: its required keys, the four multipliers against a plain
// computation, linear rotary scaling, tied and untied heads, and loading a folder.
#include <gtest/gtest.h>

#include "family_test_util.h"
#include "lm/models/families/granite.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "reference.h"

namespace lm {
namespace {

using famtest::with;

// The base configuration that the tests vary through change. attention_multiplier is 1/128, far
// from the usual 1 / sqrt(8), about 0.354, for heads of 32 / 4 = 8 features, so a model that
// ignored the multiplier would give other logits. rope_theta and rope_scaling are absent and take
// their defaults.
ConfigJSON graniteConfig(const ConfigJSON& change = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "granite"},
                  {"hidden_size", 32},
                  {"num_hidden_layers", 2},
                  {"intermediate_size", 48},
                  {"num_attention_heads", 4},
                  {"rms_norm_eps", 1e-5},
                  {"vocab_size", 40},
                  {"logits_scaling", 8.0},
                  {"attention_multiplier", 0.0078125},
                  {"embedding_multiplier", 12.0},
                  {"residual_multiplier", 0.22},
                  {"max_position_embeddings", 4096},
                  {"num_key_value_heads", 2},
                  {"attention_bias", false},
                  {"mlp_bias", false},
                  {"tie_word_embeddings", true}};
  return with(c, change);
}

// Checks what decoding fills in or rejects, then how rope_scaling becomes the rotation scale of a
// built model.
TEST(GraniteConfigurationTest, RequiredKeysDefaultsAndRopeScale) {
  auto c = GraniteConfiguration::decode(graniteConfig());
  EXPECT_FLOAT_EQ(c.ropeTheta, 1e7f);
  EXPECT_FALSE(c.ropeScaling);
  EXPECT_EQ(GraniteConfiguration::decode(c.encode()).encode(), c.encode());

  for (const char* key : {"hidden_size", "logits_scaling", "attention_multiplier", "embedding_multiplier",
                          "residual_multiplier", "max_position_embeddings", "num_key_value_heads", "attention_bias",
                          "mlp_bias", "tie_word_embeddings"}) {
    SCOPED_TRACE(key);
    famtest::expectDecodingError([&] { GraniteConfiguration::decode(graniteConfig({{key, nullptr}})); },
                                 DecodingError::Kind::keyNotFound, key);
  }
  // An integer is not accepted in place of a boolean, so 1 is a type mismatch and not true.
  famtest::expectDecodingError([&] { GraniteConfiguration::decode(graniteConfig({{"mlp_bias", 1}})); },
                               DecodingError::Kind::typeMismatch, "mlp_bias");

  // Linear scaling with factor f gives the scale 1 / f, so 4 gives 0.25, and a list of one number
  // counts as that number. Another type, a missing factor or a missing type leaves 1; rope_type is
  // not read as type.
  struct Case {
    ConfigJSON scaling;
    float scale;
  } cases[] = {
      {{{"type", "linear"}, {"factor", 4}}, 0.25f},  {{{"type", "linear"}, {"factor", {2}}}, 0.5f},
      {{{"type", "dynamic"}, {"factor", 4}}, 1.0f},  {{{"type", "linear"}}, 1.0f},
      {ConfigJSON::object(), 1.0f},                  {{{"rope_type", "linear"}, {"factor", 4}}, 1.0f},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.scaling.dump());
    GraniteModel m(GraniteConfiguration::decode(graniteConfig({{"rope_scaling", k.scaling}})));
    EXPECT_FLOAT_EQ(m.model->layers[0]->attention->rope->scale, k.scale);
  }
}

// These configurations decode but must be refused by the constructor, with a message that names
// the offending value.
TEST(GraniteConfigurationTest, UnbuildableConfigurationsAreRefused) {
  // The less obvious cases: 4 heads cannot be shared among 3 key/value heads, hidden_size 2 over 4
  // heads leaves a head size of 0, and a zero logits_scaling or factor would be a divisor.
  struct Case {
    ConfigJSON change;
    const char* mentions;
  } cases[] = {
      {{{"rope_scaling", {{"type", "linear"}, {"factor", "4"}}}}, "ropeScaling.factor must be a float"},
      {{{"rope_scaling", {{"type", "linear"}, {"factor", {1, 2}}}}}, "ropeScaling.factor must be a float"},
      {{{"rope_scaling", {{"type", "linear"}, {"factor", 0}}}}, "ropeScaling.factor"},
      {{{"vocab_size", 0}}, "vocab_size"},
      {{{"num_hidden_layers", -1}}, "num_hidden_layers"},
      {{{"num_attention_heads", 0}}, "num_attention_heads"},
      {{{"num_key_value_heads", 3}}, "multiple of num_key_value_heads"},
      {{{"hidden_size", 2}}, "head size"},
      {{{"logits_scaling", 0}}, "logits_scaling"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.change.dump());
    // Decoded outside the checked callable, so even a factor that is a string or a list of two
    // numbers has to pass decoding and fail at the build.
    auto c = GraniteConfiguration::decode(graniteConfig(k.change));
    famtest::expectBuildError([&] { GraniteModel m(c); }, k.mentions);
  }
}

// The whole network written out with plain operations.
mx::array graniteReference(const ref::Weights& w, const GraniteConfiguration& c, const mx::array& ids) {
  const int D = static_cast<int>(c.headDim()), Nq = static_cast<int>(c.attentionHeads),
            Nkv = static_cast<int>(c.kvHeads);
  float s = 1.0f;
  // The factor is read without looking at the type, so a variant with scaling must be a linear one
  // with a valid factor. Factor 2 gives 0.5, which turns position 6 as far as position 3 would
  // turn unscaled.
  if (c.ropeScaling && c.ropeScaling->count("factor")) s = 1.0f / *c.ropeScaling->at("factor").asFloat();
  // The multiplier applies to the looked-up rows, not to the matrix, so the tied head below works
  // with the unscaled embedding.
  auto h = mx::multiply(mx::take(mx::astype(w.at("model.embed_tokens.weight"), mx::float32), ids, 0),
                        mx::array(c.embeddingMultiplier));
  for (int64_t n = 0; n < c.hiddenLayers; ++n) {
    const std::string p = "model.layers." + std::to_string(n) + ".";
    auto x = ref::rmsNorm(h, w.at(p + "input_layernorm.weight"), c.rmsNormEps);
    auto q = ref::rope(ref::heads(ref::linear(w, p + "self_attn.q_proj", x), Nq), D, false, c.ropeTheta, s, 0);
    auto k = ref::rope(ref::heads(ref::linear(w, p + "self_attn.k_proj", x), Nkv), D, false, c.ropeTheta, s, 0);
    auto v = ref::heads(ref::linear(w, p + "self_attn.v_proj", x), Nkv);
    // attentionMultiplier takes the place of 1 / sqrt(D) and is not applied on top of it.
    auto a = ref::linear(w, p + "self_attn.o_proj", ref::merge(ref::attention(q, k, v, c.attentionMultiplier)));
    // The multiplier scales what the branch adds and leaves h itself alone: h + 0.22 a. The MLP
    // branch below follows the same rule.
    h = mx::add(h, mx::multiply(a, mx::array(c.residualMultiplier)));
    auto y = ref::rmsNorm(h, w.at(p + "post_attention_layernorm.weight"), c.rmsNormEps);
    auto m = ref::linear(w, p + "mlp.down_proj",
                         mx::multiply(ref::silu(ref::linear(w, p + "mlp.gate_proj", y)),
                                      ref::linear(w, p + "mlp.up_proj", y)));
    h = mx::add(h, mx::multiply(m, mx::array(c.residualMultiplier)));
  }
  h = ref::rmsNorm(h, w.at("model.norm.weight"), c.rmsNormEps);
  auto logits = c.tieWordEmbeddings ? mx::matmul(h, mx::transpose(w.at("model.embed_tokens.weight")))
                                    : ref::linear(w, "lm_head", h);
  // logits_scaling divides, so with 8 a raw logit of 4 becomes 0.5. It applies to tied and untied
  // heads alike.
  return mx::divide(logits, mx::array(c.logitsScaling));
}

// The order matters: the module tree test takes entry 1 as the untied variant with biases. The
// entries also cover 2, 4 and 1 key/value heads for 4 query heads, and the last one has linear
// scaling.
const ConfigJSON kVariants[] = {
    ConfigJSON::object(),
    {{"tie_word_embeddings", false}, {"attention_bias", true}, {"mlp_bias", true}, {"num_key_value_heads", 4}},
    {{"rope_scaling", {{"type", "linear"}, {"factor", 2.0}}}, {"rope_theta", 10000.0}, {"num_key_value_heads", 1}},
};

// The reference gets the tensors that randomize put into the model, so both sides compute from
// equal weights. The cached check then relies on the uncached pass just compared.
TEST(GraniteModelTest, MatchesThePlainComputationAndItsCache) {
  for (const auto& variant : kVariants) {
    SCOPED_TRACE(variant.dump());
    auto c = GraniteConfiguration::decode(graniteConfig(variant));
    GraniteModel model(c);
    auto w = famtest::randomize(model, 3);
    auto ids = famtest::tokens(9, 40, 4);
    auto expected = graniteReference(w, c, ids);
    auto logits = model(ids, nullptr);
    EXPECT_LT(famtest::maxAbsDiff(logits, expected), 1e-4f * famtest::maxAbs(expected));
    famtest::expectCachedEqualsFull(model, 40);
  }
}

TEST(GraniteModelTest, ModuleTreeFollowsTheHeadAndBiasSwitches) {
  // Counts the parameters whose full name contains text; each comparison adds 0 or 1.
  auto count = [](const GraniteModel& m, const std::string& text) {
    int n = 0;
    for (const auto& [k, v] : mx::nn::flatten(m.parameters())) n += k.find(text) != std::string::npos;
    return n;
  };
  GraniteModel tied(GraniteConfiguration::decode(graniteConfig()));
  EXPECT_EQ(count(tied, "lm_head"), 0);
  EXPECT_EQ(count(tied, ".bias"), 0);
  // One entry per layer, here two layers with 2 key/value heads each.
  EXPECT_EQ(tied.kvHeads(), (std::vector<int>{2, 2}));
  GraniteModel untied(GraniteConfiguration::decode(graniteConfig(kVariants[1])));
  EXPECT_EQ(count(untied, "lm_head.weight"), 1);
  EXPECT_EQ(count(untied, "self_attn.o_proj.bias"), 2);
  // Seven biased projections in each of the two layers: four in attention (q, k, v, o) and three
  // in the MLP (gate, down, up). That makes 14, so the untied head must have no bias.
  EXPECT_EQ(count(untied, ".bias"), 2 * 7);
  EXPECT_EQ(untied.loraLayers().size(), 2u);
}

// Builds each variant directly and through a folder with the same weights, and requires nearly
// equal logits, which ties the stored names and configuration keys to what the factory reads.
TEST(GraniteModelTest, TinyFolderLoadsThroughTheFactory) {
  testing::TempFolder t;
  const int V = famtest::fixtureVocab();
  for (const auto& variant : kVariants) {
    SCOPED_TRACE(variant.dump());
    // The vocabulary size is laid over the variant before the base, so the variant's other changes
    // stay in force.
    auto config = graniteConfig(with(variant, {{"vocab_size", V}}));
    GraniteModel model(GraniteConfiguration::decode(config));
    auto w = famtest::randomize(model, 8);
    auto context = famtest::loadTiny(t, "granite", config, w);
    // Stops the test if the factory built another model type or none, before the model is
    // dereferenced below.
    ASSERT_NE(dynamic_cast<GraniteModel*>(context.model.get()), nullptr);
    auto ids = famtest::tokens(6, V, 2);
    EXPECT_LT(famtest::maxAbsDiff((*context.model)(ids, nullptr), model(ids, nullptr)), 1e-5f);
    // The variants share one folder name, so it is removed here and the next variant starts
    // without files from this one.
    std::filesystem::remove_all(t.model("granite"));
  }
}

}  // namespace
}  // namespace lm
