// The Exaone4 family: local and global layers from the pattern, their caches and masks,
// per-head query/key norms, output norms, the tied head, and loading a folder.
#include <gtest/gtest.h>

#include "family_test_util.h"
#include "lm/models/families/exaone4.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "reference.h"

namespace lm {
namespace {

using famtest::with;

// Three layers with the pattern LLG and a window of 4, shorter than the prompts used below, so the
// window really cuts off positions. Heads have size 8, and the output head is separate.
ConfigJSON exaoneConfig(const ConfigJSON& change = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "exaone4"},    {"hidden_size", 32},          {"num_hidden_layers", 3},
                  {"intermediate_size", 48},    {"num_attention_heads", 4},   {"rms_norm_eps", 1e-5},
                  {"vocab_size", 40},           {"num_key_value_heads", 2},   {"max_position_embeddings", 4096},
                  {"rope_theta", 10000.0},      {"head_dim", 8},              {"tie_word_embeddings", false},
                  {"sliding_window", 4},        {"sliding_window_pattern", "LLG"}};
  return with(c, change);
}

TEST(Exaone4ConfigurationTest, LayerKindsAndTheirCaches) {
  // The three strings are indexed by layer and set the expected kind, rotation and cache side by
  // side. They differ on purpose: without a pattern no layer is local yet all rotate, and a
  // lower-case l does not count as local, so those layers are global and do not rotate.
  struct Case {
    ConfigJSON change;
    std::string local;     // per layer: L local, G global
    std::string rotates;   // per layer: r rotates, - not
    std::string rotating;  // per layer: R rotating cache, S simple
  } cases[] = {
      {{{"num_hidden_layers", 8}, {"sliding_window", 4096}, {"sliding_window_pattern", "LLLG"}},
       "LLLGLLLG", "rrr-rrr-", "RRRSRRRS"},
      {{{"num_hidden_layers", 8}, {"sliding_window", nullptr}, {"sliding_window_pattern", "LLLG"}},
       "LLLGLLLG", "rrr-rrr-", "SSSSSSSS"},
      {{{"sliding_window_pattern", nullptr}}, "GGG", "rrr", "SSS"},
      {{{"sliding_window_pattern", "lG"}}, "GGG", "---", "SSS"},
      {{{"num_hidden_layers", 2}, {"sliding_window_pattern", "GLLLLL"}}, "GL", "-r", "SR"},
      // The period form of published configurations: every fourth layer global.
      {{{"num_hidden_layers", 8}, {"sliding_window", 4096}, {"sliding_window_pattern", 4}},
       "LLLGLLLG", "rrr-rrr-", "RRRSRRRS"},
      {{{"sliding_window_pattern", 1}}, "GGG", "---", "SSS"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.change.dump());
    Exaone4Model m(Exaone4Configuration::decode(exaoneConfig(k.change)));
    auto caches = m.newCache(nullptr);
    // The loop below indexes caches and layers by the length of the expectation, so a mismatch has
    // to stop the test. A pattern may be shorter than the layers and repeat, or longer and be cut:
    // GLLLLL over two layers gives GL.
    ASSERT_EQ(caches.size(), k.local.size());
    for (size_t i = 0; i < k.local.size(); ++i) {
      const auto& a = *m.model->layers[i]->attention;
      EXPECT_EQ(a.isLocal, k.local[i] == 'L') << i;
      // A layer that does not rotate holds no rope object at all, so code that reads rope has to
      // check it first.
      EXPECT_EQ(a.rope != nullptr, k.rotates[i] == 'r') << i;
      auto* rotating = dynamic_cast<RotatingKVCache*>(caches[i].get());
      // A rotating cache needs both a local layer and a configured window. With the window null,
      // even local layers get a simple cache.
      EXPECT_EQ(rotating != nullptr, k.rotating[i] == 'R') << i;
      // Dereferencing slidingWindow is valid here, since the cases that expect a rotating cache
      // all have a window.
      if (rotating) EXPECT_EQ(rotating->maxSize(), *m.configuration.slidingWindow);
    }
    EXPECT_EQ(m.kvHeads(), std::vector<int>(k.local.size(), 2));
  }
}

TEST(Exaone4ConfigurationTest, DecodingAndConstructionErrors) {
  for (const char* key : {"head_dim", "rope_theta", "tie_word_embeddings", "max_position_embeddings"})
    famtest::expectDecodingError([&] { Exaone4Configuration::decode(exaoneConfig({{key, nullptr}})); },
                                 DecodingError::Kind::keyNotFound, key);
  // The pattern may be a string or a whole number; a boolean is neither and must not be read as
  // the period 1.
  famtest::expectDecodingError([] { Exaone4Configuration::decode(exaoneConfig({{"sliding_window_pattern", true}})); },
                               DecodingError::Kind::typeMismatch, "sliding_window_pattern");
  // Zero has an accepted type but is no usable period, so the error kind is dataCorrupted and not
  // typeMismatch.
  famtest::expectDecodingError([] { Exaone4Configuration::decode(exaoneConfig({{"sliding_window_pattern", 0}})); },
                               DecodingError::Kind::dataCorrupted, "sliding_window_pattern");
  auto c = Exaone4Configuration::decode(exaoneConfig({{"rope_scaling", {{"type", "linear"}, {"factor", 4}}}}));
  EXPECT_EQ(Exaone4Configuration::decode(c.encode()).encode(), c.encode());
  Exaone4Model scaled(c);
  // Layer 0 is local under LLG and therefore has a rope. Linear scaling by 4 shows up as its
  // inverse, 0.25.
  EXPECT_FLOAT_EQ(scaled.model->layers[0]->attention->rope->scale, 0.25f);
  struct Bad {
    ConfigJSON change;
    const char* mentions;
  } bad[] = {{{{"rope_scaling", {{"type", "linear"}, {"factor", "4"}}}}, "ropeScaling.factor must be a float"},
             {{{"sliding_window_pattern", ""}}, "sliding_window_pattern"},
             {{{"sliding_window", 0}}, "sliding_window"},
             {{{"vocab_size", 0}}, "vocab_size"},
             {{{"num_hidden_layers", -1}}, "num_hidden_layers"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.change.dump());
    // These values pass decoding and are refused only when the model is built, which is why decode
    // stands outside the checked lambda.
    auto cfg = Exaone4Configuration::decode(exaoneConfig(b.change));
    famtest::expectBuildError([&] { Exaone4Model m(cfg); }, b.mentions);
  }
}

// Recomputes the logits from the weight map in a single pass, with the window applied inside
// attention. It stands in for no cache, so the cached runs are compared with the model's own full
// pass instead.
mx::array exaoneReference(const ref::Weights& w, const Exaone4Configuration& c, const mx::array& ids) {
  const int D = static_cast<int>(c.headDim), H = static_cast<int>(c.attentionHeads), KV = static_cast<int>(c.kvHeads);
  const float eps = c.rmsNormEps;
  auto h = mx::take(mx::astype(w.at("model.embed_tokens.weight"), mx::float32), ids, 0);
  for (int64_t n = 0; n < c.hiddenLayers; ++n) {
    const std::string p = "model.layers." + std::to_string(n) + ".";
    // The answer has three states: local, global, or empty when no pattern is set. The empty case
    // is read in two ways below: it rotates like a local layer but gets no window, like a global
    // one.
    const auto local = c.isLocal(n);
    const bool rotates = local.value_or(true);
    std::optional<int> window;
    if (local.value_or(false) && c.slidingWindow) window = static_cast<int>(*c.slidingWindow);
    // Projects h as it is, since these blocks have no norm on their input. The split into heads
    // comes before the norm, so one weight of the head size D is shared by all heads, and the
    // transpose then puts heads ahead of positions.
    auto perHead = [&](const std::string& proj, const std::string& norm, int heads) {
      auto t = ref::linear(w, p + "self_attn." + proj, h);
      t = mx::reshape(t, {t.shape(0), t.shape(1), heads, D});
      // The value projection passes no norm name and skips this step; only queries and keys are
      // normalised.
      if (!norm.empty()) t = ref::rmsNorm(t, w.at(p + "self_attn." + norm + ".weight"), eps);
      t = mx::transpose(t, {0, 2, 1, 3});
      return t;
    };
    auto q = perHead("q_proj", "q_norm", H), k = perHead("k_proj", "k_norm", KV), v = perHead("v_proj", "", KV);
    if (rotates) {
      q = ref::rope(q, D, false, c.ropeTheta, 1, 0);
      k = ref::rope(k, D, false, c.ropeTheta, 1, 0);
    }
    // The window reaches attention only for local layers with a configured size; otherwise it
    // stays empty and every earlier position is visible.
    auto a = ref::linear(w, p + "self_attn.o_proj",
                         ref::merge(ref::attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(D)), window)));
    // The norm is applied to the attention output before the addition. The updated h then feeds
    // the feed-forward part directly, without another norm.
    h = mx::add(h, ref::rmsNorm(a, w.at(p + "post_attention_layernorm.weight"), eps));
    auto m = ref::linear(w, p + "mlp.down_proj",
                         mx::multiply(ref::silu(ref::linear(w, p + "mlp.gate_proj", h)),
                                      ref::linear(w, p + "mlp.up_proj", h)));
    h = mx::add(h, ref::rmsNorm(m, w.at(p + "post_feedforward_layernorm.weight"), eps));
  }
  h = ref::rmsNorm(h, w.at("model.norm.weight"), eps);
  return c.tieWordEmbeddings ? mx::matmul(h, mx::transpose(w.at("model.embed_tokens.weight")))
                             : ref::linear(w, "lm_head", h);
}

TEST(Exaone4ModelTest, MatchesThePlainComputationAndItsCaches) {
  // Prompts longer than the window: local layers see only their window, global layers
  // every position, in one pass and step by step through rotating caches alike.
  const ConfigJSON variants[] = {
      ConfigJSON::object(),
      {{"sliding_window_pattern", "GL"}, {"tie_word_embeddings", true}},
      {{"sliding_window_pattern", nullptr}, {"num_key_value_heads", 4}},
      {{"sliding_window", nullptr}},
  };
  // Besides the default, the variants put a global layer first with a tied head, remove the
  // pattern, and keep local layers without a window, so that each way of choosing rotation and
  // window is compared.
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.dump());
    auto c = Exaone4Configuration::decode(exaoneConfig(variant));
    Exaone4Model model(c);
    auto w = famtest::randomize(model, 3);
    // Ten tokens against a window of 4, so the later positions lose sight of the first ones in
    // local layers.
    auto ids = famtest::tokens(10, 40, 4);
    auto expected = exaoneReference(w, c, ids);
    EXPECT_LT(famtest::maxAbsDiff(model(ids, nullptr), expected), 1e-4f * famtest::maxAbs(expected));
    famtest::expectCachedEqualsFull(model, 40, 12);
  }
}

TEST(Exaone4ModelTest, TiedHeadAndFolderLoading) {
  Exaone4Model tied(Exaone4Configuration::decode(exaoneConfig({{"tie_word_embeddings", true}})));
  // With tied embeddings the head is not created at all, so a head weight in a checkpoint would
  // have no place to go.
  EXPECT_FALSE(tied.lmHead);
  auto kept = tied.sanitize({{"lm_head.weight", mx::zeros({2})}, {"model.norm.weight", mx::zeros({2})}});
  // Clean-up therefore drops lm_head.weight and keeps the norm, while the untied model below keeps
  // the head.
  EXPECT_EQ(kept.size(), 1u);
  Exaone4Model untied(Exaone4Configuration::decode(exaoneConfig()));
  EXPECT_EQ(untied.sanitize({{"lm_head.weight", mx::zeros({2})}}).size(), 1u);

  testing::TempFolder t;
  const int V = famtest::fixtureVocab();
  auto config = exaoneConfig({{"vocab_size", V}});
  Exaone4Model model(Exaone4Configuration::decode(config));
  // These weights go both into the folder and into the local model, which makes the two outputs at
  // the end comparable.
  auto w = famtest::randomize(model, 8);
  auto context = famtest::loadTiny(t, "exaone4", config, w);
  // Stops the test unless the model type in the configuration led the factory to this family.
  ASSERT_NE(dynamic_cast<Exaone4Model*>(context.model.get()), nullptr);
  auto ids = famtest::tokens(6, V, 2);
  EXPECT_LT(famtest::maxAbsDiff((*context.model)(ids, nullptr), model(ids, nullptr)), 1e-5f);
}

}  // namespace
}  // namespace lm
