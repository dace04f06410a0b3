// The InternLM2 family: the grouped layout of the fused projection, the growing rotary
// base, "rope_scaling" checks, the biases that default to on, and loading a folder.
#include <gtest/gtest.h>

#include "family_test_util.h"
#include "lm/models/families/internlm2.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "reference.h"

namespace lm {
namespace {

using famtest::with;

// The base settings give a head size of 32 / 4 = 8 and two key-value heads, so each key-value head
// serves two query heads. A null in the change makes a key count as absent, which the default and
// missing-key tests rely on.
ConfigJSON internConfig(const ConfigJSON& change = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "internlm2"}, {"hidden_size", 32}, {"num_hidden_layers", 2},
                  {"intermediate_size", 48},   {"num_attention_heads", 4}, {"rms_norm_eps", 1e-5},
                  {"vocab_size", 40},          {"max_position_embeddings", 64}, {"num_key_value_heads", 2}};
  return with(c, change);
}

TEST(InternLM2ConfigurationTest, DefaultsAndRopeScalingChecks) {
  // With both keys absent the key-value head count falls back to the 4 attention heads, and the
  // bias turns on.
  auto c = InternLM2Configuration::decode(internConfig({{"num_key_value_heads", nullptr}, {"bias", nullptr}}));
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_FALSE(c.ropeTraditional || c.tieWordEmbeddings || c.ropeScaling);
  EXPECT_TRUE(c.bias);
  // Comparing the encoded JSON covers each written key at once, without a comparison per field.
  EXPECT_EQ(InternLM2Configuration::decode(c.encode()).encode(), c.encode());
  famtest::expectDecodingError([] { InternLM2Configuration::decode(internConfig({{"max_position_embeddings", nullptr}})); },
                               DecodingError::Kind::keyNotFound, "max_position_embeddings");

  const char* keys = "rope_scaling must contain keys [\"factor\", \"type\"]";
  const char* types = "rope_scaling 'type' currently only supports 'linear' or 'dynamic'";
  struct Case {
    // Both keys must be present before the type is looked at, and the type must be one of two
    // strings, so the number 1 is refused like "yarn". A factor given as text still decodes and is
    // refused when the model is built.
    ConfigJSON scaling;
    const char* decodeError;  // nullptr: decodes
    // Not read when decodeError is set. Linear scaling stores the reciprocal: factor 2 gives 0.5
    // and the one-element list [4.0] gives 0.25. Dynamic scaling keeps 1 whatever the factor.
    float scale;              // position scale, or < 0: building fails
  } cases[] = {
      {ConfigJSON::object(), keys, 0},
      {{{"factor", 2.0}}, keys, 0},
      {{{"type", "linear"}}, keys, 0},
      {{{"type", "yarn"}, {"factor", 4}}, types, 0},
      {{{"type", 1}, {"factor", 4}}, types, 0},
      {{{"type", "linear"}, {"factor", 2}}, nullptr, 0.5f},
      {{{"type", "linear"}, {"factor", {4.0}}}, nullptr, 0.25f},
      {{{"type", "dynamic"}, {"factor", 8}}, nullptr, 1.0f},
      {{{"type", "linear"}, {"factor", "2"}}, nullptr, -1},
      {{{"type", "dynamic"}, {"factor", "2"}}, nullptr, -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.scaling.dump());
    auto json = internConfig({{"rope_scaling", k.scaling}});
    if (k.decodeError) {
      famtest::expectDecodingError([&] { InternLM2Configuration::decode(json); }, DecodingError::Kind::dataCorrupted,
                                   "rope_scaling", k.decodeError);
      continue;
    }
    auto cfg = InternLM2Configuration::decode(json);
    if (k.scale < 0) {
      // Decoding stays outside the lambda, so the error can come from the constructor alone.
      famtest::expectBuildError([&] { InternLM2Model m(cfg); }, "ropeScaling.factor must be a float");
      continue;
    }
    InternLM2Model m(cfg);
    EXPECT_FLOAT_EQ(m.model->layers[0]->attention->rope->scale, k.scale);
  }
  // Each of these decodes and then fails in the constructor. The changed key doubles as the text
  // expected for the error. Three key-value heads fail because 4 query heads cannot be split
  // evenly among them.
  for (const ConfigJSON& bad : {ConfigJSON{{"vocab_size", 0}}, ConfigJSON{{"num_hidden_layers", -1}},
                                ConfigJSON{{"num_attention_heads", 0}}, ConfigJSON{{"num_key_value_heads", 0}},
                                ConfigJSON{{"num_key_value_heads", 3}}}) {
    auto cfg = InternLM2Configuration::decode(internConfig(bad));
    famtest::expectBuildError([&] { InternLM2Model m(cfg); }, bad.begin().key());
  }
}

TEST(InternLM2RopeTest, BaseGrowsPastTheMaximumLength) {
  // With factor 1 the growth at length 4096 is 4096 / 2048 = 2, raised to 128 / 126, which gives
  // 10000 * 2.022126. A length equal to the maximum still uses the configured base.
  Internlm2DynamicNTKScalingRoPE plain(128, 2048, false, 10000.0f, 1.0f);
  EXPECT_FLOAT_EQ(plain.baseFor(2048), 10000.0f);
  EXPECT_NEAR(plain.baseFor(4096), 20221.26f, 0.05f);
  // A factor of 2 grows the base faster and leaves the positions unscaled.
  Internlm2DynamicNTKScalingRoPE doubled(128, 2048, false, 10000.0f, 2.0f);
  EXPECT_FLOAT_EQ(doubled.baseFor(2048), 10000.0f);
  // Here the growth is 2 * 4096 / 2048 - (2 - 1) = 3, and 3 to the power 128 / 126 is about
  // 3.052774.
  EXPECT_NEAR(doubled.baseFor(4096), 30527.74f, 0.1f);
  EXPECT_FLOAT_EQ(doubled.scale, 1.0f);
}

// Query, key and value weights cut from the fused rows by the group layout.
mx::array rows(const mx::array& w, const std::vector<int>& index) {
  // Selecting along axis 0 lets the same index list cut both the two-dimensional weight and the
  // one-dimensional bias.
  return mx::take(w, mx::array(index.begin(), {static_cast<int>(index.size())}, mx::int32), 0);
}

// Recomputes the logits from the named weights in one uncached pass, with the fused projection
// split into separate matrices first. The model's result is compared with this, so a change to the
// row layout or the rotary rule has to be made in both places.
mx::array internReference(const ref::Weights& w, const InternLM2Configuration& c, const mx::array& ids) {
  const int D = static_cast<int>(c.headDim()), H = static_cast<int>(c.attentionHeads),
            KV = static_cast<int>(c.kvHeads), G = H / KV, L = ids.shape(1);
  // Both entries are dereferenced without a check. Decoding guarantees that they exist and that
  // the type is a string, but a factor given as text would be empty here, so the variants use
  // numbers.
  const std::string type = c.ropeScaling ? *c.ropeScaling->at("type").asString() : "";
  const float factor = c.ropeScaling ? *c.ropeScaling->at("factor").asFloat() : 1.0f;
  // Linear scaling divides the positions; dynamic scaling grows the base of a call over a
  // prompt longer than the maximum (one call here), positions unscaled.
  const float s = type == "linear" ? 1.0f / factor : 1.0f;
  float base = c.ropeTheta;
  // For the dynamic variant L = 9, the maximum is 6, the factor 2 and D = 8: the growth is 2 * 9 /
  // 6 - 1 = 2, raised to 8 / 6, so a base of 10000 becomes about 25198.
  if (type == "dynamic" && L > c.maxPositionEmbeddings)
    base *= std::pow(factor * static_cast<float>(L) / static_cast<float>(c.maxPositionEmbeddings) - (factor - 1.0f),
                     static_cast<float>(D) / static_cast<float>(D - 2));
  std::vector<int> qi, ki, vi;
  // The fused rows come in one block per key-value head: G query heads, then one key head, then
  // one value head, each D rows high. With G = 2 and D = 8 a block has 32 rows: queries 0 to 15,
  // key 16 to 23, value 24 to 31.
  for (int g = 0; g < KV; ++g) {
    for (int j = 0; j < G; ++j)
      for (int d = 0; d < D; ++d) qi.push_back((g * (G + 2) + j) * D + d);
    // For the second block of that example the key starts at (4 + 2) * 8 = 48 and the value at 56.
    for (int d = 0; d < D; ++d) ki.push_back((g * (G + 2) + G) * D + d);
    for (int d = 0; d < D; ++d) vi.push_back((g * (G + 2) + G + 1) * D + d);
  }
  ref::Weights split;
  auto h = mx::take(mx::astype(w.at("model.tok_embeddings.weight"), mx::float32), ids, 0);
  for (int64_t n = 0; n < c.hiddenLayers; ++n) {
    const std::string p = "model.layers." + std::to_string(n) + ".";
    const auto& fused = w.at(p + "attention.wqkv.weight");
    // The same short names are reused for each layer, so the entries must be overwritten. A plain
    // insert would keep the first layer's weights.
    split.insert_or_assign("q.weight", rows(fused, qi));
    split.insert_or_assign("k.weight", rows(fused, ki));
    split.insert_or_assign("v.weight", rows(fused, vi));
    if (c.bias) {
      const auto& b = w.at(p + "attention.wqkv.bias");
      split.insert_or_assign("q.bias", rows(b, qi));
      split.insert_or_assign("k.bias", rows(b, ki));
      split.insert_or_assign("v.bias", rows(b, vi));
    }
    auto x = ref::rmsNorm(h, w.at(p + "attention_norm.weight"), c.rmsNormEps);
    // Queries and keys must be rotated with the same base and scale, because attention depends on
    // their relative angle. Values are not rotated.
    auto q = ref::rope(ref::heads(ref::linear(split, "q", x), H), D, c.ropeTraditional, base, s, 0);
    auto k = ref::rope(ref::heads(ref::linear(split, "k", x), KV), D, c.ropeTraditional, base, s, 0);
    auto v = ref::heads(ref::linear(split, "v", x), KV);
    h = mx::add(h, ref::linear(w, p + "attention.wo",
                               ref::merge(ref::attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(D))))));
    auto y = ref::rmsNorm(h, w.at(p + "ffn_norm.weight"), c.rmsNormEps);
    // The gate is w1 passed through silu, w3 is the branch it multiplies, and w2 projects back to
    // the hidden size.
    h = mx::add(h, ref::linear(w, p + "feed_forward.w2",
                               mx::multiply(ref::silu(ref::linear(w, p + "feed_forward.w1", y)),
                                            ref::linear(w, p + "feed_forward.w3", y))));
  }
  h = ref::rmsNorm(h, w.at("model.norm.weight"), c.rmsNormEps);
  return c.tieWordEmbeddings ? mx::matmul(h, mx::transpose(w.at("model.tok_embeddings.weight")))
                             : ref::linear(w, "output", h);
}

TEST(InternLM2ModelTest, MatchesThePlainComputationAndItsCache) {
  // The first three variants cover two, one and four query heads per block. The last three shorten
  // the maximum to 6 so that the 9-token prompt exceeds it.
  const ConfigJSON variants[] = {
      ConfigJSON::object(),
      {{"num_key_value_heads", 4}, {"bias", false}, {"tie_word_embeddings", true}},
      {{"num_key_value_heads", 1}, {"rope_traditional", true}, {"rope_scaling", {{"type", "linear"}, {"factor", 2}}}},
      // A prompt longer than the maximum: only dynamic scaling grows the base.
      {{"max_position_embeddings", 6}},
      {{"max_position_embeddings", 6}, {"rope_scaling", {{"type", "linear"}, {"factor", 2}}}},
      {{"max_position_embeddings", 6}, {"rope_scaling", {{"type", "dynamic"}, {"factor", 2}}}},
  };
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.dump());
    auto c = InternLM2Configuration::decode(internConfig(variant));
    InternLM2Model model(c);
    auto w = famtest::randomize(model, 3);
    // The output projection follows the same "bias" switch as the fused one.
    EXPECT_EQ(w.count("model.layers.0.attention.wo.bias"), c.bias ? 1u : 0u);
    EXPECT_EQ(w.count("output.weight"), c.tieWordEmbeddings ? 0u : 1u);
    auto ids = famtest::tokens(9, 40, 4);
    auto expected = internReference(w, c, ids);
    // The bound is relative to the largest expected logit, so it does not depend on the scale of
    // the random weights.
    EXPECT_LT(famtest::maxAbsDiff(model(ids, nullptr), expected), 1e-4f * famtest::maxAbs(expected));
    // Dynamic scaling picks the base from the call length, so a stepwise pass over a prompt beyond
    // the maximum need not equal one full pass. The variants with a maximum of 6 are left out
    // here.
    if (c.maxPositionEmbeddings > 12) famtest::expectCachedEqualsFull(model, 40);
  }
}

TEST(InternLM2ModelTest, SanitizeAndFolderLoading) {
  InternLM2Model m(InternLM2Configuration::decode(internConfig()));
  auto kept = m.sanitize({{"model.layers.0.attention.rope.inv_freq", mx::zeros({2})},
                          {"model.layers.0.attention.wo.weight", mx::zeros({2})}});
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.count("model.layers.0.attention.wo.weight"));

  testing::TempFolder t;
  const int V = famtest::fixtureVocab();
  auto config = internConfig({{"vocab_size", V}});
  InternLM2Model model(InternLM2Configuration::decode(config));
  auto w = famtest::randomize(model, 8);
  // This extra tensor matches no parameter, so the folder loads only if the clean-up is applied on
  // the way.
  w.emplace("model.layers.1.attention.rope.inv_freq", mx::ones({8}));
  auto context = famtest::loadTiny(t, "internlm2", config, w);
  // The cast shows that the "model_type" in the folder led to this class. It is asserted because
  // the next steps use the model.
  ASSERT_NE(dynamic_cast<InternLM2Model*>(context.model.get()), nullptr);
  auto ids = famtest::tokens(6, V, 2);
  EXPECT_LT(famtest::maxAbsDiff((*context.model)(ids, nullptr), model(ids, nullptr)), 1e-5f);
  // "bias" defaults to on: a checkpoint without the biases does not fit.
  w.erase("model.layers.0.attention.wqkv.bias");
  EXPECT_NE(famtest::loadError(t, "internlm2-nobias", config, w), "");
}

}  // namespace
}  // namespace lm
