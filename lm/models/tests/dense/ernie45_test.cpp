// The Ernie45 family: every key required, the bias switch, an explicit head size,
// interleaved rotation, and loading a folder.
#include <gtest/gtest.h>

#include "family_test_util.h"
#include "lm/models/families/ernie45.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "reference.h"

namespace lm {
namespace {

using famtest::with;

// The head size of 16 is set apart from the hidden size: four heads span 64 features while the
// model width is 32. Code that derived it as 32 / 4 = 8 would build projections of the wrong
// shape.
ConfigJSON ernieConfig(const ConfigJSON& change = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "ernie4_5"},    {"hidden_size", 32},          {"intermediate_size", 48},
                  {"max_position_embeddings", 128}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                  {"head_dim", 16},              {"num_hidden_layers", 2},     {"rms_norm_eps", 1e-5},
                  {"vocab_size", 40},            {"rope_theta", 10000.0},      {"use_bias", false},
                  {"tie_word_embeddings", true}};
  return with(c, change);
}

TEST(Ernie45ConfigurationTest, EveryKeyIsRequired) {
  auto c = Ernie45Configuration::decode(ernieConfig());
  // Encoding has to write every field decoding needs, or the second decode would fail.
  EXPECT_EQ(Ernie45Configuration::decode(c.encode()).encode(), c.encode());
  const auto encoded = c.encode();
  // The keys to test come from the encoded form, so a field added to it is covered without a
  // change here. Each pass nulls one key and expects the error to name it.
  for (auto it = encoded.begin(); it != encoded.end(); ++it) {
    const std::string key = it.key();
    famtest::expectDecodingError([&] { Ernie45Configuration::decode(ernieConfig({{key, nullptr}})); },
                                 DecodingError::Kind::keyNotFound, key);
  }
  for (const ConfigJSON& bad : {ConfigJSON{{"num_hidden_layers", -1}}, ConfigJSON{{"vocab_size", 0}},
                                ConfigJSON{{"head_dim", 0}}, ConfigJSON{{"num_key_value_heads", 3}}}) {
    // Decoding accepts these values; the constructor refuses them, naming the key at fault. Three
    // key/value heads do not divide four query heads.
    auto cfg = Ernie45Configuration::decode(ernieConfig(bad));
    famtest::expectBuildError([&] { Ernie45Model m(cfg); }, bad.begin().key());
  }
}

// Computes the logits from the weight map with the plain helpers and no cache. Each layer
// normalises before attention and again before the feed-forward part, and adds each result to the
// unnormalised h.
mx::array ernieReference(const ref::Weights& w, const Ernie45Configuration& c, const mx::array& ids) {
  const int D = static_cast<int>(c.headDim), H = static_cast<int>(c.numAttentionHeads),
            KV = static_cast<int>(c.numKeyValueHeads);
  auto h = mx::take(mx::astype(w.at("model.embed_tokens.weight"), mx::float32), ids, 0);
  for (int64_t n = 0; n < c.numHiddenLayers; ++n) {
    const std::string p = "model.layers." + std::to_string(n) + ".";
    auto x = ref::rmsNorm(h, w.at(p + "input_layernorm.weight"), c.rmsNormEps);
    // The interleaved form is fixed as true, since the configuration has no key for it.
    auto q = ref::rope(ref::heads(ref::linear(w, p + "self_attn.q_proj", x), H), D, true, c.ropeTheta, 1, 0);
    auto k = ref::rope(ref::heads(ref::linear(w, p + "self_attn.k_proj", x), KV), D, true, c.ropeTheta, 1, 0);
    auto v = ref::heads(ref::linear(w, p + "self_attn.v_proj", x), KV);
    h = mx::add(h, ref::linear(w, p + "self_attn.o_proj",
                               ref::merge(ref::attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(D))))));
    // The second norm reads h after attention has been added, so the two halves of the block run
    // in sequence.
    auto y = ref::rmsNorm(h, w.at(p + "post_attention_layernorm.weight"), c.rmsNormEps);
    h = mx::add(h, ref::linear(w, p + "mlp.down_proj",
                               mx::multiply(ref::silu(ref::linear(w, p + "mlp.gate_proj", y)),
                                            ref::linear(w, p + "mlp.up_proj", y))));
  }
  h = ref::rmsNorm(h, w.at("model.norm.weight"), c.rmsNormEps);
  return c.tieWordEmbeddings ? mx::matmul(h, mx::transpose(w.at("model.embed_tokens.weight")))
                             : ref::linear(w, "lm_head", h);
}

TEST(Ernie45ModelTest, MatchesThePlainComputationAndItsCache) {
  // The second variant changes the bias, the output head, the head size (4 * 8 = 32 now equals the
  // hidden size) and shares one key/value head among all queries.
  const ConfigJSON variants[] = {
      ConfigJSON::object(),
      {{"use_bias", true}, {"tie_word_embeddings", false}, {"head_dim", 8}, {"num_key_value_heads", 1}},
  };
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.dump());
    auto c = Ernie45Configuration::decode(ernieConfig(variant));
    Ernie45Model model(c);
    auto w = famtest::randomize(model, 3);
    int biases = 0;
    // The length test comes first because size() - 5 is unsigned and would wrap around for a
    // shorter name.
    for (const auto& [k, v] : w) biases += k.size() > 5 && k.substr(k.size() - 5) == ".bias";
    // Seven projections per layer carry a bias, four in attention and three in the feed-forward
    // part, so two layers give 14. The norms add none.
    EXPECT_EQ(biases, c.useBias ? 2 * 7 : 0);
    // The bias switch does not reach the output head, even when the head is separate.
    EXPECT_FALSE(w.count("lm_head.bias"));
    // Rows are heads times head size: 4 * 16 = 64 by default and 4 * 8 = 32 in the second variant.
    EXPECT_EQ(w.at("model.layers.0.self_attn.q_proj.weight").shape(), (mx::Shape{4 * static_cast<int>(c.headDim), 32}));
    auto ids = famtest::tokens(9, 40, 4);
    auto expected = ernieReference(w, c, ids);
    EXPECT_LT(famtest::maxAbsDiff(model(ids, nullptr), expected), 1e-4f * famtest::maxAbs(expected));
    famtest::expectCachedEqualsFull(model, 40);
  }
}

TEST(Ernie45ModelTest, TinyFolderLoadsThroughTheFactory) {
  testing::TempFolder t;
  const int V = famtest::fixtureVocab();
  auto config = ernieConfig({{"vocab_size", V}, {"use_bias", true}});
  Ernie45Model model(Ernie45Configuration::decode(config));
  auto w = famtest::randomize(model, 8);
  // Clean-up must drop nothing from a map that holds exactly the model's own parameters.
  EXPECT_EQ(model.sanitize(w).size(), w.size());
  auto context = famtest::loadTiny(t, "ernie", config, w);
  ASSERT_NE(dynamic_cast<Ernie45Model*>(context.model.get()), nullptr);
  auto ids = famtest::tokens(6, V, 2);
  // The local model holds the weights that were written to the folder, so any larger difference
  // comes from saving, loading or building.
  EXPECT_LT(famtest::maxAbsDiff((*context.model)(ids, nullptr), model(ids, nullptr)), 1e-5f);
}

}  // namespace
}  // namespace lm
