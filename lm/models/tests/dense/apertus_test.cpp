// The Apertus family: per-head query/key norms, the xIELU feed-forward network, the
// Llama reading of "rope_scaling", its checks, the system-message probe, and loading.
#include <gtest/gtest.h>

#include <cmath>

#include "family_test_util.h"
#include "lm/models/families/apertus.h"
#include "lm/models/families/llama.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "mx/transforms.h"
#include "reference.h"

namespace lm {
namespace {

using famtest::with;

// Exercises the Apertus model from configuration to folder loading, using a tiny two-layer config
// that tests alter key by key. Decoding and model building are checked separately because they
// refuse different mistakes. The activation is compared with scalar math, and the whole model with
// a reference forward pass that reads the same randomized weights by name. The rotation table from
// the Llama 3 scaling feeds both the rope test and that reference, so the two must use the same
// head width and theta.
ConfigJSON apertusConfig(const ConfigJSON& change = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "apertus"},  {"hidden_size", 32},        {"num_hidden_layers", 2},
                  {"intermediate_size", 48},  {"num_attention_heads", 4}, {"rms_norm_eps", 1e-5},
                  {"vocab_size", 40},         {"num_key_value_heads", 2}};
  return with(c, change);
}

// As Apertus 8B writes it: "rope_type" and an integer original length.
const ConfigJSON kLlama3Scaling = {{"factor", 8.0},
                                   {"high_freq_factor", 4.0},
                                   {"low_freq_factor", 1.0},
                                   {"original_max_position_embeddings", 8},
                                   {"rope_type", "llama3"}};

TEST(ApertusConfigurationTest, DefaultsAndRopeScalingChecks) {
  // An explicit null counts as an absent key, so the key/value heads fall back to the 4 attention
  // heads.
  auto c = ApertusConfiguration::decode(apertusConfig({{"num_key_value_heads", nullptr}}));
  EXPECT_EQ(c.numKeyValueHeads, 4);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FLOAT_EQ(c.ropeTheta, 1e6f);
  EXPECT_FALSE(c.ropeTraditional || c.maxPositionEmbeddings || c.ropeScaling);
  EXPECT_EQ(ApertusConfiguration::decode(c.encode()).encode(), c.encode());

  const char* types = "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'";
  // The empty object lacks both keys yet must report 'factor', which fixes the order of the
  // checks. An unsupported name gives the same message under either spelling of the type key.
  struct Case {
    ConfigJSON scaling;
    const char* message;
  } cases[] = {
      {ConfigJSON::object(), "rope_scaling must contain 'factor'"},
      {{{"factor", 2.0}}, "rope_scaling must contain either 'type' or 'rope_type'"},
      {{{"factor", 2.0}, {"type", "yarn"}}, types},
      {{{"factor", 2.0}, {"rope_type", "yarn"}}, types},
      {{{"factor", 0.0}, {"type", "linear"}}, "rope_scaling 'factor' must be a positive finite number"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.scaling.dump());
    famtest::expectDecodingError([&] { ApertusConfiguration::decode(apertusConfig({{"rope_scaling", k.scaling}})); },
                                 DecodingError::Kind::dataCorrupted, "rope_scaling", k.message);
  }
  // A type that is not a string is let through by decoding, unlike an unsupported string.
  EXPECT_NO_THROW(ApertusConfiguration::decode(apertusConfig({{"rope_scaling", {{"factor", 2.0}, {"type", 3}}}})));
  for (const ConfigJSON& bad : {ConfigJSON{{"vocab_size", 0}}, ConfigJSON{{"num_hidden_layers", -1}},
                                ConfigJSON{{"num_attention_heads", 0}}}) {
    // Decoding stands outside the expectation on purpose: it must accept these sizes, and the
    // model's constructor must refuse them with an error naming the changed key.
    auto cfg = ApertusConfiguration::decode(apertusConfig(bad));
    famtest::expectBuildError([&] { ApertusModel m(cfg); }, bad.begin().key());
  }
}

TEST(ApertusRopeTest, RealCheckpointScalingBuildsTheLlama3Table) {
  const auto config = ApertusConfiguration::decode(apertusConfig({{"rope_scaling", kLlama3Scaling}}));
  ApertusModel m(config);
  const auto& rope = *m.model->layers[0]->attention->rope;
  // The frequency table replaces the base, so exactly one of the two is set.
  ASSERT_TRUE(rope.freqs);
  EXPECT_FALSE(rope.base);
  auto expected = llama3RopeFrequencies(8, 1e6f, *config.ropeScaling);
  ASSERT_TRUE(expected);
  // The head width is 32 / 4 = 8, and one frequency serves each pair of dimensions, hence 4
  // entries.
  EXPECT_TRUE(mx::array_equal(*rope.freqs, mx::array(expected->begin(), {4}, mx::float32)).item<bool>());
  // Linear scaling slows the positions down.
  ApertusModel linear(ApertusConfiguration::decode(apertusConfig({{"rope_scaling", {{"factor", 4}, {"type", "linear"}}}})));
  // A factor of 4 becomes a position scale of 1 / 4.
  EXPECT_FLOAT_EQ(linear.model->layers[0]->attention->rope->scale, 0.25f);
}

double softplus(double t) { return std::log1p(std::exp(t)); }

TEST(ApertusXIELUTest, BothBranchesAgainstScalarMath) {
  XIELU act;
  // The alphas are stored raw and pass through softplus before use; the negative one also has beta
  // added. Here they become about 0.854 and 0.5 + 0.513 = 1.013.
  act.alphaPParam = mx::array({0.3f}, {1}, mx::float32);
  act.alphaNParam = mx::array({-0.4f}, {1}, mx::float32);
  act.betaParam = mx::array(0.5f);
  act.epsParam = mx::array(-1e-6f);
  // The inputs cover both branches and the boundary. Zero belongs to the negative branch, where
  // the minimum with eps gives roughly -1e-6 instead of an exact 0. For 2 the positive branch
  // gives 0.854 * 4 + 0.5 * 2, about 4.417.
  const std::vector<float> xs = {-3.0f, -0.5f, 0.0f, 1e-3f, 2.0f};
  auto y = act(mx::array(xs.begin(), {5}, mx::float32));
  mx::eval(y);
  const double ap = softplus(0.3), an = 0.5 + softplus(-0.4);
  for (size_t i = 0; i < xs.size(); ++i) {
    const double x = xs[i];
    const double expected = x > 0 ? ap * x * x + 0.5 * x : an * std::expm1(std::min(x, -1e-6)) - an * x + 0.5 * x;
    EXPECT_NEAR(y.data<float>()[i], expected, 1e-6) << x;
  }
}

// Recomputes the logits without a cache: embedding, then for each layer normalized attention and a
// normalized feed-forward network, each added back to its input, and finally the last norm and the
// projection to the vocabulary. The table, when given, must come from the same theta and head
// width as the model's.
mx::array apertusReference(const ref::Weights& w, const ApertusConfiguration& c, const mx::array& ids,
                           const std::optional<std::vector<float>>& table) {
  const int D = static_cast<int>(c.headDim()), H = static_cast<int>(c.numAttentionHeads),
            KV = static_cast<int>(c.numKeyValueHeads);
  const float eps = c.rmsNormEps;
  auto h = mx::take(mx::astype(w.at("model.embed_tokens.weight"), mx::float32), ids, 0);
  for (int64_t n = 0; n < c.numHiddenLayers; ++n) {
    const std::string p = "model.layers." + std::to_string(n) + ".";
    auto x = ref::rmsNorm(h, w.at(p + "attention_layernorm.weight"), eps);
    // Splits a projection into heads before normalizing, so the norm runs over the D entries of
    // one head and not over the joined width. The transpose then puts heads ahead of positions, as
    // the rotation and attention need. An empty norm name skips the norm, which is how the values
    // are made.
    auto perHead = [&](const std::string& proj, const std::string& norm, int heads) {
      auto t = ref::linear(w, p + "self_attn." + proj, x);
      t = mx::reshape(t, {t.shape(0), t.shape(1), heads, D});
      if (!norm.empty()) t = ref::rmsNorm(t, w.at(p + "self_attn." + norm + ".weight"), eps);
      return mx::transpose(t, {0, 2, 1, 3});
    };
    // Queries and keys are rotated after their norms; values are neither normalized nor rotated.
    auto q = ref::rope(perHead("q_proj", "q_norm", H), D, false, c.ropeTheta, 1, 0, table);
    auto k = ref::rope(perHead("k_proj", "k_norm", KV), D, false, c.ropeTheta, 1, 0, table);
    auto v = perHead("v_proj", "", KV);
    h = mx::add(h, ref::linear(w, p + "self_attn.o_proj",
                               ref::merge(ref::attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(D))))));
    auto u = ref::linear(w, p + "mlp.up_proj", ref::rmsNorm(h, w.at(p + "feedforward_layernorm.weight"), eps));
    auto sp = [](const mx::array& t) { return mx::log(mx::add(mx::array(1.0f), mx::exp(t))); };
    auto beta = w.at(p + "mlp.act_fn.beta");
    auto ap = sp(w.at(p + "mlp.act_fn.alpha_p")), an = mx::add(beta, sp(w.at(p + "mlp.act_fn.alpha_n")));
    // The scalar formula of the activation test regrouped: an * (exp(min(u, eps)) - 1 - u) + beta
    // * u. Taking the minimum before the exponential keeps this branch from overflowing for large
    // positive u, which matters because both branches are computed for every entry.
    auto neg = mx::add(mx::multiply(an, mx::subtract(mx::subtract(mx::exp(mx::minimum(u, w.at(p + "mlp.act_fn.eps"))),
                                                                  mx::array(1.0f)),
                                                     u)),
                       mx::multiply(beta, u));
    auto pos = mx::add(mx::multiply(ap, mx::square(u)), mx::multiply(beta, u));
    // Strictly greater, so an input of exactly 0 takes the negative branch, as in the scalar
    // version.
    auto act = mx::where(mx::greater(u, mx::array(0.0f)), pos, neg);
    h = mx::add(h, ref::linear(w, p + "mlp.down_proj", act));
  }
  h = ref::rmsNorm(h, w.at("model.norm.weight"), eps);
  // With tied embeddings the transposed embedding matrix is the output projection and no lm_head
  // weight is looked up.
  return c.tieWordEmbeddings ? mx::matmul(h, mx::transpose(w.at("model.embed_tokens.weight")))
                             : ref::linear(w, "lm_head", h);
}

TEST(ApertusModelTest, MatchesThePlainComputationAndItsCache) {
  // The second variant changes what the first leaves at its default: a separate output head, one
  // key/value head shared by 4 query heads, another theta and a frequency table.
  const ConfigJSON variants[] = {
      ConfigJSON::object(),
      {{"tie_word_embeddings", false}, {"num_key_value_heads", 1}, {"rope_theta", 500000.0},
       {"rope_scaling", kLlama3Scaling}},
  };
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.dump());
    auto c = ApertusConfiguration::decode(apertusConfig(variant));
    ApertusModel model(c);
    auto w = famtest::randomize(model, 3);
    // Beta is a true scalar while the alphas hold one element. The shapes matter because loaded
    // weights have to match them.
    EXPECT_EQ(w.at("model.layers.1.mlp.act_fn.beta").ndim(), 0);
    EXPECT_EQ(w.at("model.layers.1.mlp.act_fn.alpha_p").shape(), (mx::Shape{1}));
    std::optional<std::vector<float>> table;
    // Without scaling the table stays empty and the reference rotation works from ropeTheta alone.
    if (c.ropeScaling) table = llama3RopeFrequencies(8, c.ropeTheta, *c.ropeScaling);
    auto ids = famtest::tokens(9, 40, 4);
    auto expected = apertusReference(w, c, ids, table);
    EXPECT_LT(famtest::maxAbsDiff(model(ids, nullptr), expected), 1e-4f * famtest::maxAbs(expected));
    famtest::expectCachedEqualsFull(model, 40);
  }
}

TEST(ApertusModelTest, SanitizeProbeAndFolderLoading) {
  ApertusModel m(ApertusConfiguration::decode(apertusConfig()));
  // The inverse frequencies are dropped by name and the norm weight stays. Layer 3 does not exist
  // in this two-layer model, so sanitizing does not depend on the layer count.
  auto kept = m.sanitize({{"model.layers.3.self_attn.rotary_emb.inv_freq", mx::zeros({2})},
                          {"model.layers.3.self_attn.q_norm.weight", mx::zeros({2})}});
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.count("model.layers.3.self_attn.q_norm.weight"));

  testing::TempFolder t;
  // The vocabulary size follows the fixture tokenizer, since the folder is loaded together with
  // one.
  const int V = famtest::fixtureVocab();
  auto config = apertusConfig({{"vocab_size", V}, {"tie_word_embeddings", false}, {"rope_scaling", kLlama3Scaling}});
  ApertusModel model(ApertusConfiguration::decode(config));
  auto w = famtest::randomize(model, 8);
  auto context = famtest::loadTiny(t, "apertus", config, w);
  auto* loaded = dynamic_cast<ApertusModel*>(context.model.get());
  ASSERT_NE(loaded, nullptr);
  auto ids = famtest::tokens(6, V, 2);
  // The in-memory model holds the weights written to the folder, so equal logits show that each
  // weight reached its place.
  EXPECT_LT(famtest::maxAbsDiff((*context.model)(ids, nullptr), model(ids, nullptr)), 1e-5f);
  EXPECT_TRUE(std::dynamic_pointer_cast<DefaultMessageGenerator>(loaded->messageGenerator(*context.tokenizer)));

  // Config and weights are the same as before and only the chat template differs, so the change of
  // message generator must come from probing the tokenizer.
  auto rejecting = famtest::loadTiny(t, "apertus-nosystem", config, w,
                                     fixtures::TokenizerFixture{fixtures::kSystemRejectingTemplate});
  EXPECT_TRUE(std::dynamic_pointer_cast<NoSystemMessageGenerator>(
      dynamic_cast<ApertusModel*>(rejecting.model.get())->messageGenerator(*rejecting.tokenizer)));
}

}  // namespace
}  // namespace lm
