// Qwen3Next and LFM2: raw checkpoints rewritten at load, layer patterns and cache
// lists, cached decoding against the full pass, configuration rules and refusals.
#include <gtest/gtest.h>

#include "hybrid_test_util.h"
#include "lm/models/families/lfm2.h"
#include "lm/models/families/qwen3next.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "mx/random.h"

namespace lm {
namespace {

using hybridtest::maxAbsDiff;
using hybridtest::tokens;

// The ids index the embedding, so the largest, 274, has to stay below the tokenizer's vocabulary
// size that both configurations use. Eight tokens also leave room on both sides of the cache
// splits 1, 4 and 5.
const std::vector<int32_t> kPrompt = {274, 10, 100, 200, 33, 7, 99, 150};

// Passes no cache, so the result is the full pass that other runs are measured against. The
// explicit eval computes the lazy array before it is returned.
mx::array logits(LanguageModel& m) {
  auto l = m(tokens(kPrompt), nullptr);
  mx::eval(l);
  return l;
}

// Gives one letter per layer in layer order, so a whole cache list compares as one string. A cache
// of neither kind, or a null one, becomes '?' and fails the comparison instead of being skipped.
std::string cacheKinds(const KVCacheList& cache) {
  std::string kinds;
  for (auto& c : cache) kinds += dynamic_cast<MambaCache*>(c.get()) ? 'M' : dynamic_cast<KVCacheSimple*>(c.get()) ? 'K' : '?';
  return kinds;
}

// The length test has to come first: for a string shorter than the suffix the unsigned subtraction
// would wrap around.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Norm weights away from one, so that a missed or doubled shift shows.
void perturbNorms(mx::nn::Module& m) {
  // The shifts come from the global random generator, so a caller that wants repeatable weights
  // seeds it first. Changes are collected and then applied in one update.
  std::vector<std::pair<std::string, mx::array>> changed;
  for (auto& [k, v] : hybridtest::parametersOf(m))
    if (k.find("norm.weight") != std::string::npos || k.find("layernorm.weight") != std::string::npos)
      changed.emplace_back(k, mx::add(v, mx::random::uniform(-0.3f, 0.3f, v.shape())));
  // Only norm weights are in the list, so the update must not insist on a complete set of
  // parameters.
  m.update(mx::nn::unflatten(changed), mx::nn::VerifyUpdate::none);
}

// ---------------------------------------------------------------- Qwen3Next

nlohmann::json nextConfig(const nlohmann::json& extra = nlohmann::json::object()) {
  // A four-layer model small enough to run in a test. The sizes depend on each other: 4 value
  // heads are a multiple of 2 key heads, and 2 experts per token fit within 4 experts. Change one
  // and the expectations below may need to follow.
  nlohmann::json c = {{"model_type", "qwen3_next"},
                      {"hidden_size", 32},
                      {"num_hidden_layers", 4},
                      {"intermediate_size", 40},
                      {"num_attention_heads", 2},
                      {"num_key_value_heads", 1},
                      {"head_dim", 16},
                      {"linear_num_value_heads", 4},
                      {"linear_num_key_heads", 2},
                      {"linear_key_head_dim", 8},
                      {"linear_value_head_dim", 4},
                      {"linear_conv_kernel_dim", 4},
                      {"num_experts", 4},
                      {"num_experts_per_tok", 2},
                      {"decoder_sparse_step", 1},
                      {"shared_expert_intermediate_size", 24},
                      {"moe_intermediate_size", 12},
                      {"mlp_only_layers", {2}},
                      {"full_attention_interval", 2},
                      {"partial_rotary_factor", 0.25},
                      {"rms_norm_eps", 1e-6},
                      {"vocab_size", fixtures::tokenizerVocabularySize()},
                      {"tie_word_embeddings", false}};
  // An override replaces the whole top-level value and nested objects are not merged. A null stays
  // in the configuration as null; it does not remove the key.
  for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
  return c;
}

// Seeding comes before construction, so both the initial parameters and the norm shifts repeat for
// a given seed. The dumped string is a temporary that lives until the decode has returned, long
// enough for the view into it.
std::shared_ptr<Qwen3NextModel> nextReference(const nlohmann::json& config, uint64_t seed) {
  mx::random::seed(seed);
  auto m = std::make_shared<Qwen3NextModel>(Qwen3NextConfiguration::decode(std::string_view(config.dump())));
  perturbNorms(*m);
  return m;
}

// Per-expert tensors, [C, 1, K] convolutions, zero-centred norms and "mtp." tensors.
WeightMap rawNextCheckpoint(const WeightMap& own, int experts) {
  // Undoes what the load is expected to do, starting from the model's own tensors. The experts
  // argument has to equal the size of the stacks: a smaller number would silently leave out the
  // last experts.
  WeightMap out;
  for (const auto& [k, v] : own) {
    // For expert 3, "model.layers.1.mlp.switch_mlp.up_proj.weight" becomes
    // "model.layers.1.mlp.experts.3.up_proj.weight". Taking a single index on axis 0 also drops
    // that axis, so a stack of four matrices turns into four separate matrices.
    auto at = k.find(".switch_mlp.");
    if (at != std::string::npos) {
      const std::string p = k.substr(0, at), rest = k.substr(at + std::string(".switch_mlp.").size());
      for (int e = 0; e < experts; ++e)
        out.insert_or_assign(p + ".experts." + std::to_string(e) + "." + rest, mx::take(v, e, 0));
      continue;
    }
    mx::array a = v;
    // The model keeps [C, K, 1], so exchanging the last two axes gives the raw layout.
    if (k.find("conv1d.weight") != std::string::npos) a = mx::swapaxes(a, 1, 2);
    // Only these suffixes are stored minus one, so a weight of 1.2 is written as 0.2. Any other
    // norm weight is written unchanged, and because perturbNorms matches more broadly than this
    // list, a load that shifted it as well would alter the logits.
    for (const char* s : {".input_layernorm.weight", ".post_attention_layernorm.weight", "model.norm.weight",
                          ".q_norm.weight", ".k_norm.weight"})
      if (endsWith(k, s)) a = mx::subtract(a, mx::array(1.0f));
    out.insert_or_assign(k, a);
  }
  // Adds a name under the "mtp." prefix, so the load also has to cope with a tensor that did not
  // come from the model's own parameters.
  out.insert_or_assign("mtp.fc.weight", mx::zeros({2, 2}));
  return out;
}

// The reference model supplies both the stored tensors and the expected logits. Its structure is
// checked first, then two stored layouts of the same weights, then cached decoding, and last a
// checkpoint with a gap.
TEST(Qwen3NextModelTest, RawCheckpointLoadsAndDecodesWithCaches) {
  testing::TempFolder t;
  auto config = nextConfig();
  auto ref = nextReference(config, 21);
  // Layer 2 is listed as dense; the rest are sparse.
  EXPECT_TRUE(ref->model->layers[0]->moe && ref->model->layers[1]->moe && ref->model->layers[3]->moe);
  EXPECT_TRUE(ref->model->layers[2]->mlp);
  // An interval of 2 over four layers puts full attention at layers 1 and 3, which get the K
  // caches.
  EXPECT_EQ(cacheKinds(ref->newCache(nullptr)), "MKMK");
  // Only a quarter of each head is rotated: 16 * 0.25 = 4.
  EXPECT_EQ(ref->model->layers[1]->selfAttn->rope->dims, 4);

  auto own = hybridtest::parametersOf(*ref);
  // The converted entry holds the model's own layout and must load unchanged. Subtracting or
  // adding one a second time would move the logits far beyond the tolerance.
  for (const auto& [name, stored] : {std::pair<std::string, WeightMap>{"raw", rawNextCheckpoint(own, 4)}, {"converted", own}}) {
    SCOPED_TRACE(name);
    auto ctx = hybridtest::load(t, hybridtest::writeFolder(t, "next_" + name, config, stored));
    EXPECT_LT(maxAbsDiff(logits(*ctx.model), logits(*ref)), 1e-3f);
  }
  // The splits lie on either side of the convolution kernel length of 4.
  for (int split : {1, 5}) hybridtest::expectCachedDecodingMatches(*ref, kPrompt, split);

  // An expert missing from a stack fails the load with its name.
  auto broken = rawNextCheckpoint(own, 4);
  // Experts 0 to 2 stay in place, so the layer is still recognisable as a set of separate experts
  // and only the last member is absent.
  broken.erase("model.layers.1.mlp.experts.3.up_proj.weight");
  auto error = hybridtest::loadError(t, hybridtest::writeFolder(t, "next_broken", config, broken));
  EXPECT_NE(error.find("experts.3.up_proj"), std::string::npos) << error;
}

TEST(Qwen3NextModelTest, DenseRawCheckpointIsStillRewritten) {
  // Without experts nothing names expert 0, yet the convolution and norm layout of a raw
  // checkpoint must still be rewritten.
  testing::TempFolder t;
  // With num_experts at 0 the layers have no expert stacks, so the 0 passed to rawNextCheckpoint
  // drops nothing.
  auto config = nextConfig({{"num_experts", 0}, {"tie_word_embeddings", true}});
  auto ref = nextReference(config, 5);
  auto raw = rawNextCheckpoint(hybridtest::parametersOf(*ref), 0);
  // The output is tied to the embedding here, so the stored head must not be used. Three rows do
  // not fit the vocabulary, which makes any use of it show.
  raw.insert_or_assign("lm_head.weight", mx::zeros({3, 32}));
  auto ctx = hybridtest::load(t, hybridtest::writeFolder(t, "next_dense", config, raw));
  EXPECT_LT(maxAbsDiff(logits(*ctx.model), logits(*ref)), 1e-3f);
}

TEST(Qwen3NextModelTest, ConfigurationErrors) {
  testing::TempFolder t;
  // When remove is set the key is erased and its value in extra is ignored. The numeric cases each
  // break one relation: 5 experts per token out of 4, an interval of 9 over 4 layers, 3 value
  // heads for 2 key heads.
  struct Case {
    nlohmann::json extra;
    bool remove;
    const char* message;
  } cases[] = {
      {{{"num_experts", nullptr}}, true, "Failed to parse"},
      {{{"hidden_size", "wide"}}, false, "Failed to parse"},
      {{{"decoder_sparse_step", 0}}, false, "decoder_sparse_step"},
      {{{"num_experts_per_tok", 5}}, false, "num_experts_per_tok"},
      {{{"full_attention_interval", 9}}, false, "full_attention_interval"},
      {{{"linear_num_value_heads", 3}}, false, "linear_num_value_heads"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    auto config = nextConfig();
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) {
      if (c.remove)
        config.erase(it.key());
      else
        config[it.key()] = it.value();
    }
    // The folder is written without tensors, so the expected text has to come from the
    // configuration checks. The counter gives each case its own folder name.
    auto error = hybridtest::loadError(t, hybridtest::writeFolder(t, "next_bad" + std::to_string(n++), config, {}));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  // Without head_dim the width follows from the hidden size and the head count: 32 / 2 = 16.
  auto noHeadDim = nextConfig();
  noHeadDim.erase("head_dim");
  auto args = Qwen3NextConfiguration::decode(std::string_view(noHeadDim.dump())).args();
  EXPECT_EQ(args.headDim, 16);
}

// ---------------------------------------------------------------- LFM2

nlohmann::json lfmConfig(const nlohmann::json& extra = nlohmann::json::object()) {
  // Has layer_types but neither full_attn_idxs nor a rope base, so tests can add those keys and
  // see which source is used.
  nlohmann::json c = {{"model_type", "lfm2"},
                      {"vocab_size", fixtures::tokenizerVocabularySize()},
                      {"hidden_size", 32},
                      {"num_hidden_layers", 4},
                      {"num_attention_heads", 4},
                      {"num_key_value_heads", 2},
                      {"norm_eps", 1e-5},
                      {"conv_L_cache", 3},
                      {"block_ff_dim", 96},
                      {"block_multiple_of", 16},
                      {"layer_types", {"conv", "conv", "full_attention", "conv"}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
  return c;
}

TEST(LFM2ConfigurationTest, LayerPatternRopeBaseAndWidth) {
  // kvHeads has one entry per layer, 2 for attention and 0 for convolution. The second and third
  // cases keep layer_types from lfmConfig, so they prove precedence; an empty index list still
  // counts as given and leaves no attention layer.
  struct Case {
    const char* name;
    nlohmann::json extra;
    std::vector<int> kvHeads;
  } cases[] = {
      {"layer_types", nlohmann::json::object(), {0, 0, 2, 0}},
      {"full_attn_idxs wins", {{"full_attn_idxs", {0, 3}}}, {2, 0, 0, 2}},
      {"empty full_attn_idxs", {{"full_attn_idxs", nlohmann::json::array()}}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LFM2Model m(LFM2Configuration::decode(std::string_view(lfmConfig(c.extra).dump())));
    EXPECT_EQ(m.kvHeads(), c.kvHeads);
  }
  // With neither key present the model falls back to attention in all four layers.
  auto neither = lfmConfig();
  neither.erase("layer_types");
  LFM2Model all(LFM2Configuration::decode(std::string_view(neither.dump())));
  EXPECT_EQ(cacheKinds(all.newCache(nullptr)), "KKKK");

  // In the last case the top-level value wins, and the unusable nested "high" must not make the
  // decode fail.
  struct Rope {
    nlohmann::json extra;
    float base;
  } ropes[] = {
      {nlohmann::json::object(), 1000000.0f},
      {{{"rope_parameters", {{"rope_theta", 10000}}}}, 10000.0f},
      {{{"rope_theta", 500.0}, {"rope_parameters", {{"rope_theta", "high"}}}}, 500.0f},
  };
  for (const auto& r : ropes) EXPECT_FLOAT_EQ(LFM2Configuration::decode(std::string_view(lfmConfig(r.extra).dump())).ropeTheta, r.base);

  // Two thirds of the configured width is rounded up to the multiple: 6656 gives about 4437, then
  // 18 * 256 = 4608. With adjustment off, 6656 passes through. A null width starts from the hidden
  // size: 1024 gives about 682, then 3 * 256 = 768.
  struct Width {
    nlohmann::json extra;
    int64_t width;
  } widths[] = {
      {{{"block_ff_dim", 6656}, {"block_multiple_of", 256}}, 4608},
      {{{"block_ff_dim", 6656}, {"block_auto_adjust_ff_dim", false}}, 6656},
      {{{"block_ff_dim", nullptr}, {"hidden_size", 1024}, {"block_multiple_of", 256}}, 768},
  };
  for (const auto& w : widths)
    EXPECT_EQ(LFM2Configuration::decode(std::string_view(lfmConfig(w.extra).dump())).feedForwardWidth(), w.width) << w.extra.dump();
}

TEST(LFM2ModelTest, CheckpointLoadsAndCachedDecodingMatches) {
  testing::TempFolder t;
  for (bool bias : {false, true}) {
    SCOPED_TRACE(bias ? "conv_bias" : "no bias");
    auto config = lfmConfig({{"conv_bias", bias}});
    mx::random::seed(bias ? 2 : 1);
    auto ref = std::make_shared<LFM2Model>(LFM2Configuration::decode(std::string_view(config.dump())));
    perturbNorms(*ref);
    EXPECT_EQ(cacheKinds(ref->newCache(nullptr)), "MMKM");
    // Checkpoints store the depthwise weights as [H, 1, C].
    WeightMap stored;
    for (auto& [k, v] : hybridtest::parametersOf(*ref))
      stored.insert_or_assign(k, k.find("conv.conv.weight") != std::string::npos ? mx::swapaxes(v, 1, 2) : v);
    // Confirms that the swap really happened, since a name that no longer matched would leave the
    // test loading the model's own layout.
    EXPECT_EQ(stored.at("model.layers.0.conv.conv.weight").shape(), (mx::Shape{32, 1, 3}));
    EXPECT_EQ(stored.count("model.layers.0.conv.in_proj.bias"), bias ? 1u : 0u);
    auto ctx = hybridtest::load(t, hybridtest::writeFolder(t, bias ? "lfm_b" : "lfm", config, stored));
    EXPECT_LT(maxAbsDiff(logits(*ctx.model), logits(*ref)), 1e-3f);
    // Runs on the loaded model, so the caches are exercised with weights that went through the
    // rewrite. A kernel of 3 looks back two steps: split 1 is shorter than that, split 4 longer.
    for (int split : {1, 4}) hybridtest::expectCachedDecodingMatches(*ctx.model, kPrompt, split);
    // Sanitizing its own layout changes nothing.
    auto again = ref->sanitize(hybridtest::parametersOf(*ref));
    EXPECT_EQ(again.at("model.layers.0.conv.conv.weight").shape(), (mx::Shape{32, 3, 1}));
  }
}

TEST(LFM2ModelTest, ConvolutionStateHoldsTheLastGatedInputs) {
  mx::random::seed(4);
  LFM2Configuration c = LFM2Configuration::decode(std::string_view(lfmConfig().dump()));
  // Builds the block alone, outside a model, so its cache slot can be inspected directly.
  blocks::ShortConv conv({"LFM2ShortConv", static_cast<int>(c.hiddenSize), static_cast<int>(c.convLCache), c.convBias});
  auto x = mx::random::normal({1, 1, 32});
  MambaCache cache;
  // The output is ignored; the call matters for what it leaves in the cache.
  conv(x, &cache);
  // A fatal check, because the next lines dereference the slot.
  ASSERT_TRUE(cache[0]);
  EXPECT_EQ(cache[0]->shape(), (mx::Shape{1, 2, 32}));
  // The projection yields three parts of width 32. The state holds the product of the first and
  // third; the second plays no part in it.
  auto p = mx::split((*conv.inProj)(x), 3, -1);
  auto gated = mx::multiply(p[0], p[2]);
  // One zero step, then the token's gated input.
  EXPECT_LT(maxAbsDiff(*cache[0], mx::concatenate({mx::zeros({1, 1, 32}), gated}, 1)), 1e-6f);
}

TEST(LFM2ModelTest, RefusedConfigurations) {
  testing::TempFolder t;
  // The index -1 lies outside layers 0 to 3, and a multiplier of 1e30 pushes the width past what a
  // 64-bit integer can hold.
  struct Case {
    nlohmann::json extra;
    const char* message;
  } cases[] = {
      {{{"norm_eps", nullptr}}, "Failed to parse"},
      {{{"num_attention_heads", 0}}, "num_attention_heads"},
      {{{"vocab_size", 0}}, "vocab_size"},
      {{{"block_multiple_of", 0}}, "block_multiple_of"},
      {{{"conv_L_cache", 0}}, "conv_L_cache"},
      {{{"full_attn_idxs", {-1, 2}}}, "full_attn_idxs"},
      {{{"block_ffn_dim_multiplier", 1e30}}, "feed-forward width"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    auto config = lfmConfig(c.extra);
    // The null in this case only marks the key; erasing it tests an absent norm_eps rather than a
    // null one.
    if (c.extra.contains("norm_eps")) config.erase("norm_eps");
    auto error = hybridtest::loadError(t, hybridtest::writeFolder(t, "lfm_bad" + std::to_string(n++), config, {}));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace lm
