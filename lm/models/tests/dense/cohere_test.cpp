// The Cohere family: parallel blocks under one layer norm without a bias, interleaved rotation
// whatever the file says, the logit scale, and loading a folder.
#include <gtest/gtest.h>

#include "family_test_util.h"
#include "lm/models/families/cohere.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "reference.h"

namespace lm {
namespace {

using famtest::with;

// A small model with four heads of size 32 / 4 = 8, two of them for keys and values. The logit
// scale 0.0625 is 1 / 16, which floats hold exactly. A null in the override shows how decoding
// treats an absent key.
ConfigJSON cohereConfig(const ConfigJSON& change = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "cohere"},   {"hidden_size", 32},         {"num_hidden_layers", 2},
                  {"intermediate_size", 48},  {"num_attention_heads", 4},  {"layer_norm_eps", 1e-5},
                  {"vocab_size", 40},         {"num_key_value_heads", 2},  {"logit_scale", 0.0625},
                  {"rope_theta", 10000.0}};
  return with(c, change);
}

TEST(CohereConfigurationTest, KeysDefaultsAndOrder) {
  // The file's false for rope_traditional is overruled: the decoded value stays true. Without
  // rope_theta the default is 8e6, not the 10000 the other tests use.
  auto c = CohereConfiguration::decode(cohereConfig({{"rope_theta", nullptr}, {"rope_traditional", false}}));
  EXPECT_FLOAT_EQ(c.ropeTheta, 8e6f);
  EXPECT_TRUE(c.ropeTraditional);
  std::vector<std::string> keys;
  const auto encoded = c.encode();
  for (auto it = encoded.begin(); it != encoded.end(); ++it) keys.push_back(it.key());
  // The comparison is ordered, so it fixes the sequence in which keys are written as well as the
  // set. The model type and the options left at their defaults, such as the bias and query/key
  // norm switches, are not written.
  EXPECT_EQ(keys, (std::vector<std::string>{"hidden_size", "num_hidden_layers", "intermediate_size",
                                            "num_attention_heads", "num_key_value_heads", "rope_theta", "vocab_size",
                                            "layer_norm_eps", "logit_scale", "rope_traditional"}));
  // These three have no default, unlike rope_theta above, and the error has to name the key.
  for (const char* key : {"layer_norm_eps", "num_key_value_heads", "logit_scale"})
    famtest::expectDecodingError([&] { CohereConfiguration::decode(cohereConfig({{key, nullptr}})); },
                                 DecodingError::Kind::keyNotFound, key);
  // A factor that is itself an object cannot be decoded, and the error must give the nested path,
  // not just the outer key.
  famtest::expectDecodingError(
      [&] { CohereConfiguration::decode(cohereConfig({{"rope_scaling", {{"factor", {{"a", 1}}}}}})); },
      DecodingError::Kind::typeMismatch, "rope_scaling.factor");
  // Each entry holds one bad key, so begin().key() below is the name the build error must mention.
  // Three key/value heads are refused because four query heads cannot be shared evenly among them.
  for (const ConfigJSON& bad : {ConfigJSON{{"vocab_size", 0}}, ConfigJSON{{"num_hidden_layers", -1}},
                                ConfigJSON{{"num_attention_heads", 0}}, ConfigJSON{{"num_key_value_heads", 3}}}) {
    auto cfg = CohereConfiguration::decode(cohereConfig(bad));
    famtest::expectBuildError([&] { CohereModel m(cfg); }, bad.begin().key());
  }
}

// Recomputes the logits directly from the weight map. Attention and feed-forward both read the
// same normalised x, and their results join the residual in one step, so a sequential block would
// not match.
mx::array cohereReference(const ref::Weights& w, const CohereConfiguration& c, const mx::array& ids) {
  const int D = static_cast<int>(c.headDim()), Nq = static_cast<int>(c.attentionHeads),
            Nkv = static_cast<int>(c.kvHeads);
  auto h = mx::take(mx::astype(w.at("model.embed_tokens.weight"), mx::float32), ids, 0);
  // The layer-norm helper takes a bias, but this family stores none, so zeros stand in for it.
  const auto noBias = mx::zeros({static_cast<int>(c.hiddenSize)}, mx::float32);
  for (int64_t n = 0; n < c.hiddenLayers; ++n) {
    const std::string p = "model.layers." + std::to_string(n) + ".";
    auto x = ref::layerNorm(h, w.at(p + "input_layernorm.weight"), noBias, c.layerNormEps);
    auto q = ref::heads(ref::linear(w, p + "self_attn.q_proj", x), Nq);
    auto k = ref::heads(ref::linear(w, p + "self_attn.k_proj", x), Nkv);
    // The norms act before rotation. Reshaping the weight to [heads, 1, head size] gives every
    // head its own row and broadcasts that row over the positions.
    if (c.useQKNorm) {
      // A layer norm over each head's features, one weight row per head.
      q = ref::layerNorm(q, mx::reshape(w.at(p + "self_attn.q_norm.weight"), {Nq, 1, D}), mx::zeros({1}),
                         c.layerNormEps);
      k = ref::layerNorm(k, mx::reshape(w.at(p + "self_attn.k_norm.weight"), {Nkv, 1, D}), mx::zeros({1}),
                         c.layerNormEps);
    }
    // The rotation style is a constant true here, not read from the configuration, and rope
    // scaling is not read at all. A model that honoured either setting would fail the variants
    // that set them.
    q = ref::rope(q, D, true, c.ropeTheta, 1, 0);
    k = ref::rope(k, D, true, c.ropeTheta, 1, 0);
    auto v = ref::heads(ref::linear(w, p + "self_attn.v_proj", x), Nkv);
    auto a = ref::linear(w, p + "self_attn.o_proj",
                         ref::merge(ref::attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(D)))));
    auto f = ref::linear(w, p + "mlp.down_proj",
                         mx::multiply(ref::silu(ref::linear(w, p + "mlp.gate_proj", x)),
                                      ref::linear(w, p + "mlp.up_proj", x)));
    // The layer's only residual addition: neither branch sees the other's output.
    h = mx::add(mx::add(a, f), h);
  }
  h = ref::layerNorm(h, w.at("model.norm.weight"), noBias, c.layerNormEps);
  // The embedding matrix also serves as the output head, and the logits are then multiplied by the
  // configured scale.
  return mx::multiply(mx::matmul(h, mx::transpose(w.at("model.embed_tokens.weight"))), mx::array(c.logitScale));
}

TEST(CohereModelTest, MatchesThePlainComputationAndItsCache) {
  // The variants cover as many key/value heads as query heads, a single shared one, settings that
  // must have no effect on the rotation, and the query/key norms with and without attention
  // biases.
  for (const ConfigJSON& variant :
       {ConfigJSON::object(), ConfigJSON{{"num_key_value_heads", 4}, {"rope_traditional", false}},
        ConfigJSON{{"rope_scaling", {{"type", "linear"}, {"factor", 4}}}, {"num_key_value_heads", 1}},
        ConfigJSON{{"use_qk_norm", true}}, ConfigJSON{{"use_qk_norm", true}, {"attention_bias", true}}}) {
    SCOPED_TRACE(variant.dump());
    auto c = CohereConfiguration::decode(cohereConfig(variant));
    CohereModel model(c);
    // The map returned here is what the model now holds, so its keys also show which parameters
    // exist.
    auto w = famtest::randomize(model, 3);
    // The layer norms hold a weight only, as published checkpoints do.
    ASSERT_TRUE(w.count("model.norm.weight") && !w.count("model.norm.bias") &&
                !w.count("model.layers.1.input_layernorm.bias"));
    // The head is always tied, so no weight of its own may appear.
    EXPECT_FALSE(w.count("lm_head.weight"));
    EXPECT_EQ(w.count("model.layers.0.self_attn.q_norm.weight"), c.useQKNorm ? 1u : 0u);
    EXPECT_EQ(w.count("model.layers.0.self_attn.o_proj.bias"), c.attentionBias ? 1u : 0u);
    if (c.useQKNorm) {
      // One row per head: 4 query heads of size 8. The key norm follows the number of key/value
      // heads instead.
      EXPECT_EQ(w.at("model.layers.0.self_attn.q_norm.weight").shape(), (mx::Shape{4, 8}));
      EXPECT_EQ(w.at("model.layers.0.self_attn.k_norm.weight").shape(), (mx::Shape{static_cast<int>(c.kvHeads), 8}));
    }
    auto ids = famtest::tokens(9, 40, 4);
    auto expected = cohereReference(w, c, ids);
    EXPECT_LT(famtest::maxAbsDiff(model(ids, nullptr), expected), 1e-4f * famtest::maxAbs(expected));
    famtest::expectCachedEqualsFull(model, 40);
  }
}

TEST(CohereModelTest, TinyFolderLoadsThroughTheFactory) {
  testing::TempFolder t;
  const int V = famtest::fixtureVocab();
  // Query and key norms as Command R+ checkpoints hold them: one [heads, head_dim] weight each.
  {
    // The loaded model is checked against the reference, not a second CohereModel, so the norm
    // weights must both load and be applied correctly.
    auto config = cohereConfig({{"vocab_size", V}, {"use_qk_norm", true}});
    CohereModel model(CohereConfiguration::decode(config));
    auto w = famtest::randomize(model, 5);
    auto context = famtest::loadTiny(t, "cohere-qknorm", config, w);
    auto ids = famtest::tokens(6, V, 2);
    EXPECT_LT(famtest::maxAbsDiff((*context.model)(ids, nullptr), cohereReference(w, CohereConfiguration::decode(config), ids)),
              1e-4f);
    // Removing the key norm of a single layer must be enough to make loading fail. An empty string
    // from loadError would mean the folder was accepted.
    w.erase("model.layers.1.self_attn.k_norm.weight");
    EXPECT_NE(famtest::loadError(t, "cohere-qknorm-missing", config, w), "");
  }
  auto config = cohereConfig({{"vocab_size", V}});
  CohereModel model(CohereConfiguration::decode(config));
  auto w = famtest::randomize(model, 8);
  auto context = famtest::loadTiny(t, "cohere", config, w);
  // The factory returns a base pointer, so the cast confirms that the configuration's model type
  // selected this family.
  ASSERT_NE(dynamic_cast<CohereModel*>(context.model.get()), nullptr);
  // One entry per layer, each with the two key/value heads of the configuration.
  EXPECT_EQ(dynamic_cast<KVCacheDimensionProvider*>(context.model.get())->kvHeads(), (std::vector<int>{2, 2}));
  auto ids = famtest::tokens(6, V, 2);
  // Both models hold the same weights and run the same code, so the bound is tighter than the one
  // against the reference.
  EXPECT_LT(famtest::maxAbsDiff((*context.model)(ids, nullptr), model(ids, nullptr)), 1e-5f);
  // A checkpoint without the final norm does not fit.
  w.erase("model.norm.weight");
  EXPECT_NE(famtest::loadError(t, "cohere-nonorm", config, w), "");
}

}  // namespace
}  // namespace lm
