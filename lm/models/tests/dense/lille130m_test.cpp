// The Lille130m family: short configuration keys, the derived feed-forward width, norms
// inside the sub-modules, the fused projection cut by ranges, and loading a folder.
#include <gtest/gtest.h>

#include "family_test_util.h"
#include "lm/models/families/lille130m.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "reference.h"

namespace lm {
namespace {

using famtest::with;

// The head size is 48 / 6 = 8. The fused projection then has (6 + 2 * 2) * 8 = 80 output columns.
ConfigJSON lilleConfig(const ConfigJSON& change = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "lille-130m"}, {"block_size", 512}, {"layer_norm_eps", 1e-5},
                  {"n_embd", 48},               {"n_head", 6},       {"n_kv_heads", 2},
                  {"n_layer", 2},               {"rope_theta", 10000.0}, {"vocab_size", 40}};
  return with(c, change);
}

TEST(Lille130mConfigurationTest, KeysAndFeedForwardWidth) {
  // None of these keys has a default, so each is removed in turn and the error must name it.
  for (const char* key : {"model_type", "block_size", "layer_norm_eps", "n_embd", "n_head", "n_kv_heads", "n_layer",
                          "rope_theta", "vocab_size"})
    famtest::expectDecodingError([&] { Lille130mConfiguration::decode(lilleConfig({{key, nullptr}})); },
                                 DecodingError::Kind::keyNotFound, key);
  // The embedding table always serves as the output head: an explicit false in the configuration
  // is overridden.
  auto c = Lille130mConfiguration::decode(lilleConfig({{"tie_word_embeddings", false}}));
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_EQ(Lille130mConfiguration::decode(c.encode()).encode(), c.encode());
  // The expected widths are 8/3 of the hidden size taken to the nearest multiple of 256: 640 gives
  // about 1706.7, hence 1792. For 48 the value is 128, exactly half a step, and goes up to 256.
  // For 1 the result is 1 and not 0.
  for (auto [hidden, width] : std::vector<std::pair<int64_t, int64_t>>{
           {640, 1792}, {768, 2048}, {1024, 2816}, {4096, 11008}, {48, 256}, {1, 1}}) {
    // The width is worked out from the current field at each call, so changing the hidden size on
    // one record is enough.
    c.hiddenSize = hidden;
    EXPECT_EQ(c.feedForwardWidth(), width) << hidden;
  }
  // Nine query heads, three key-value heads of 64: 576 query rows, then 192 and 192.
  Lille130mModel big(Lille130mConfiguration::decode(
      lilleConfig({{"n_embd", 576}, {"n_head", 9}, {"n_kv_heads", 3}, {"n_layer", 1}})));
  // 576 / 9 = 64 per head, and (9 + 2 * 3) * 64 = 960 rows.
  EXPECT_EQ(big.transformer->layers[0]->attention->wqkv->weight.shape(), (mx::Shape{960, 576}));
  EXPECT_EQ(big.kvHeads(), (std::vector<int>{3}));
  // Four key-value heads are refused because they do not divide the 6 query heads.
  for (const ConfigJSON& bad : {ConfigJSON{{"vocab_size", 0}}, ConfigJSON{{"n_layer", -1}}, ConfigJSON{{"n_head", 0}},
                                ConfigJSON{{"n_kv_heads", 4}}}) {
    auto cfg = Lille130mConfiguration::decode(lilleConfig(bad));
    famtest::expectBuildError([&] { Lille130mModel m(cfg); }, bad.begin().key());
  }
}

// Recomputes the logits from the named weights without a cache. Unlike InternLM2, the fused output
// holds all queries, then all keys, then all values, so plain ranges replace the row index lists.
mx::array lilleReference(const ref::Weights& w, const Lille130mConfiguration& c, const mx::array& ids) {
  const int D = static_cast<int>(c.headDim()), H = static_cast<int>(c.attentionHeads),
            KV = static_cast<int>(c.kvHeads);
  const float eps = c.layerNormEps;
  auto h = mx::take(mx::astype(w.at("transformer.tok_embeddings.weight"), mx::float32), ids, 0);
  for (int64_t n = 0; n < c.hiddenLayers; ++n) {
    const std::string p = "transformer.layers." + std::to_string(n) + ".";
    // The norm belongs to the attention module, hence its name under "attention." and not beside
    // it in the layer.
    auto qkv = ref::linear(w, p + "attention.qkv_proj", ref::rmsNorm(h, w.at(p + "attention.norm.weight"), eps));
    const int B = qkv.shape(0), L = qkv.shape(1);
    // With 6 query heads, 2 key-value heads and D = 8 the cuts on the last axis are 0 to 48, 48 to
    // 64 and 64 to 80. The traditional rotation is fixed here, as the configuration has no key for
    // it.
    auto q = ref::rope(ref::heads(mx::slice(qkv, {0, 0, 0}, {B, L, H * D}), H), D, true, c.ropeTheta, 1, 0);
    auto k = ref::rope(ref::heads(mx::slice(qkv, {0, 0, H * D}, {B, L, (H + KV) * D}), KV), D, true, c.ropeTheta, 1, 0);
    auto v = ref::heads(mx::slice(qkv, {0, 0, (H + KV) * D}, {B, L, (H + 2 * KV) * D}), KV);
    h = mx::add(h, ref::linear(w, p + "attention.out_proj",
                               ref::merge(ref::attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(D))))));
    auto y = ref::rmsNorm(h, w.at(p + "feed_forward.norm.weight"), eps);
    h = mx::add(h, ref::linear(w, p + "feed_forward.down_proj",
                               mx::multiply(ref::silu(ref::linear(w, p + "feed_forward.gate_proj", y)),
                                            ref::linear(w, p + "feed_forward.up_proj", y))));
  }
  h = ref::rmsNorm(h, w.at("transformer.norm.weight"), eps);
  // The transposed embedding table turns hidden states into logits, since no head tensor exists.
  return mx::matmul(h, mx::transpose(w.at("transformer.tok_embeddings.weight")));
}

TEST(Lille130mModelTest, MatchesThePlainComputationAndItsCache) {
  // The second variant gives each query head its own key-value head, which widens the fused output
  // to (6 + 2 * 6) * 8 = 144 columns.
  for (const ConfigJSON& variant : {ConfigJSON::object(), ConfigJSON{{"n_kv_heads", 6}}}) {
    SCOPED_TRACE(variant.dump());
    auto c = Lille130mConfiguration::decode(lilleConfig(variant));
    Lille130mModel model(c);
    auto w = famtest::randomize(model, 3);
    EXPECT_EQ(w.at("transformer.layers.0.feed_forward.gate_proj.weight").shape(), (mx::Shape{256, 48}));
    auto ids = famtest::tokens(9, 40, 4);
    auto expected = lilleReference(w, c, ids);
    EXPECT_LT(famtest::maxAbsDiff(model(ids, nullptr), expected), 1e-4f * famtest::maxAbs(expected));
    famtest::expectCachedEqualsFull(model, 40);
  }
}

TEST(Lille130mModelTest, SanitizeAndFolderLoading) {
  Lille130mModel m(Lille130mConfiguration::decode(lilleConfig()));
  // Rotary tensors are dropped both inside a layer and at the top level, whatever their last name
  // part.
  auto kept = m.sanitize({{"transformer.layers.0.attention.rotary_emb.inv_freq", mx::zeros({2})},
                          {"rotary_emb.cache", mx::zeros({2})},
                          {"transformer.norm.weight", mx::zeros({2})}});
  EXPECT_EQ(kept.size(), 1u);

  testing::TempFolder t;
  // The vocabulary size comes from the fixture, so the embedding table and the token ids agree
  // with the folder that is loaded.
  const int V = famtest::fixtureVocab();
  auto config = lilleConfig({{"vocab_size", V}});
  Lille130mModel model(Lille130mConfiguration::decode(config));
  auto w = famtest::randomize(model, 8);
  auto context = famtest::loadTiny(t, "lille", config, w);
  ASSERT_NE(dynamic_cast<Lille130mModel*>(context.model.get()), nullptr);
  auto ids = famtest::tokens(6, V, 2);
  EXPECT_LT(famtest::maxAbsDiff((*context.model)(ids, nullptr), model(ids, nullptr)), 1e-5f);
  // There is no output head to take a separate tensor.
  w.emplace("lm_head.weight", mx::random::normal({V, 48}));
  // The clean-up does not remove a separate head for this family, so the extra tensor reaches the
  // loader and must make it report an error, even though its shape equals that of the embedding
  // table.
  EXPECT_NE(famtest::loadError(t, "lille-head", config, w), "");
}

}  // namespace
}  // namespace lm
