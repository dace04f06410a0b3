// FalconH1: multipliers folded into unconverted checkpoints (and never twice), bf16 and
// 4-bit folders through the factory, parallel mixers decoding with their cache lists,
// the gated norm's two orders, and the configuration defaults and refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "hybrid_test_util.h"
#include "lm/models/families/falcon_h1.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "ssm_family_test_util.h"

namespace lm {
namespace {

using hybridtest::maxAbsDiff;
using hybridtest::tokens;
using ssmtest::endsWith;

// Tiny randomly initialised models are written to checkpoint folders, loaded back, and their
// logits compared with an in-memory reference. Each test starts from falconConfig, whose overrides
// select the variant, and reference builds the seeded model whose parameters are the expected
// values. Those parameters reach disk divided by their multipliers, cast to bf16 or packed to 4
// bits, and the load must restore the same function. The remaining tests run models directly to
// compare cached with uncached passes, inspect the mixer, or check which configurations are
// refused.
const std::vector<int32_t> kPrompt = {274, 10, 100, 200, 33, 7, 99, 150, 41};

// The base sizes agree with each other: mamba_d_ssm 32 is mamba_n_heads 4 times mamba_d_head 8. An
// override that changes one of them has to keep that product, unless a refusal is what the test
// wants.
nlohmann::json falconConfig(const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json c = {{"model_type", "falcon_h1"},
                      {"vocab_size", fixtures::tokenizerVocabularySize()},
                      {"hidden_size", 32},
                      {"num_hidden_layers", 2},
                      {"num_attention_heads", 2},
                      {"num_key_value_heads", 1},
                      {"head_dim", 16},
                      {"mamba_n_heads", 4},
                      {"mamba_d_head", 8},
                      {"mamba_d_ssm", 32},
                      {"mamba_d_state", 32},
                      {"mamba_n_groups", 2},
                      {"mamba_d_conv", 4},
                      {"intermediate_size", 64},
                      {"mamba_rms_norm", true},
                      {"rope_theta", 10000.0}};
  // Overrides replace whole top-level keys, so an array or object is not merged with the old one.
  // A null override is stored as an explicit null instead of removing the key, which the
  // intermediate_size check relies on.
  for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
  return c;
}

// Goes through JSON text, as a config file would. The dumped string is a temporary that lives
// until decode returns, so the view stays valid during the call.
FalconH1Configuration decoded(const nlohmann::json& c) { return FalconH1Configuration::decode(std::string_view(c.dump())); }

// Seeding comes before construction, so values drawn from the global generator while the layers
// are built repeat from run to run.
std::shared_ptr<FalconH1Model> reference(const nlohmann::json& config, uint64_t seed) {
  mx::random::seed(seed);
  auto m = std::make_shared<FalconH1Model>(decoded(config));
  ssmtest::randomize(*m, seed);
  return m;
}

// Dotted names are unflattened into the module tree, and the strict check makes a mismatch in
// names an error instead of leaving an old value in place.
void setWeights(mx::nn::Module& m, const WeightMap& w) {
  m.update(mx::nn::unflatten(std::vector<std::pair<std::string, mx::array>>(w.begin(), w.end())),
           mx::nn::VerifyUpdate::all);
}

// Spells each layer's cache list as a bracketed group, M for a recurrent cache and K for a
// key-value cache, so two hybrid layers give "[MK][MK]". A layer cache that is not a list turns
// the whole result into "?".
std::string cacheKinds(const KVCacheList& cache) {
  std::string kinds;
  for (auto& c : cache) {
    auto* list = dynamic_cast<CacheList*>(c.get());
    if (!list) return "?";
    kinds += "[";
    for (auto& s : list->caches())
      kinds += dynamic_cast<MambaCache*>(s.get()) ? 'M' : dynamic_cast<KVCacheSimple*>(s.get()) ? 'K' : '?';
    kinds += "]";
  }
  return kinds;
}

// The checkpoint as published: every folded multiplier divided out again and the
// convolutions stored [C, 1, K].
WeightMap unconverted(const WeightMap& own, const FalconH1Model& m) {
  const auto& c = m.configuration;
  // One factor per output row of in_proj, since the input multiplier and the per-part multipliers
  // apply together. Expanding it to a column later makes the division run row by row.
  auto rows = mx::multiply(m.model->mupVector, mx::array(c.ssmInMultiplier));
  WeightMap out;
  for (const auto& [k, v] : own) {
    // The init capture is needed because a structured binding cannot be captured directly before
    // C++20.
    auto by = [&v = v](float f) { return mx::divide(v, mx::array(f)); };
    // Tensors that match no branch, such as biases, norms and up_proj, keep this unchanged copy.
    mx::array a = v;
    if (endsWith(k, "embed_tokens.weight"))
      a = by(c.embeddingMultiplier);
    else if (endsWith(k, "lm_head.weight"))
      a = by(c.lmHeadMultiplier);
    else if (endsWith(k, "q_proj.weight") || endsWith(k, "v_proj.weight"))
      a = by(c.attentionInMultiplier);
    else if (endsWith(k, "k_proj.weight"))
      a = by(c.attentionInMultiplier * c.keyMultiplier);
    else if (endsWith(k, "o_proj.weight"))
      a = by(c.attentionOutMultiplier);
    else if (endsWith(k, "out_proj.weight"))
      a = by(c.ssmOutMultiplier);
    else if (endsWith(k, "gate_proj.weight"))
      a = by(c.mlpMultipliers[0]);
    else if (endsWith(k, "down_proj.weight"))
      a = by(c.mlpMultipliers[1]);
    else if (endsWith(k, "in_proj.weight"))
      a = mx::divide(v, mx::expand_dims(rows, 1));
    else if (k.find("conv1d.weight") != std::string::npos)
      a = mx::swapaxes(v, 1, 2);
    out.insert_or_assign(k, a);
  }
  return out;
}

// No multiplier here is 1, so one that is skipped or applied twice changes a weight. Keys combine
// two of them: the stored k_proj is divided by 1.5 x 4 = 6. The bias flags add tensors that must
// stay unscaled beside scaled weights.
const nlohmann::json kMultipliers = {{"embedding_multiplier", 3.0},   {"lm_head_multiplier", 0.5},
                                     {"attention_in_multiplier", 1.5}, {"attention_out_multiplier", 0.75},
                                     {"ssm_out_multiplier", 2.0},      {"mlp_multipliers", {1.25, 0.8}},
                                     {"ssm_in_multiplier", 0.6},       {"ssm_multipliers", {1.1, 0.9, 1.3, 0.7, 2.0, 9.0}},
                                     {"key_multiplier", 4.0},          {"attention_bias", true},
                                     {"mlp_bias", true},               {"projectors_bias", true},
                                     {"mamba_proj_bias", true}};

TEST(FalconH1Test, UnconvertedCheckpointsGetTheirMultipliersOnce) {
  testing::TempFolder t;
  auto config = falconConfig(kMultipliers);
  auto ref = reference(config, 11);
  // The sixth multiplier is ignored: the vector covers gate, x, B, C and dt rows.
  EXPECT_EQ(ref->model->mupVector.shape(), (mx::Shape{2 * 32 + 2 * 64 + 4}));
  // The reference's parameters already contain the multipliers; raw has them divided out. Loading
  // raw must multiply them back once to reach the same logits.
  auto own = hybridtest::parametersOf(*ref);
  auto raw = unconverted(own, *ref);
  auto want = (*ref)(tokens(kPrompt), nullptr);
  auto ctx = hybridtest::load(t, hybridtest::writeFolder(t, "falcon_raw", config, raw));
  ASSERT_NE(dynamic_cast<FalconH1Model*>(ctx.model.get()), nullptr);
  EXPECT_LT(maxAbsDiff((*ctx.model)(tokens(kPrompt), nullptr), want), 1e-4f);

  // A converted checkpoint passes bit for bit, whatever the multipliers say.
  auto same = ref->sanitize(own);
  // The size check catches added or dropped tensors, and at() in the loop throws if one was
  // renamed.
  ASSERT_EQ(same.size(), own.size());
  for (const auto& [k, v] : own) EXPECT_EQ(maxAbsDiff(same.at(k), v), 0.0f) << k;
  // Unscaled tensors of an unconverted checkpoint stay as they are.
  auto rewritten = ref->sanitize(raw);
  for (const char* k : {"model.layers.1.feed_forward.up_proj.weight",
                        "model.layers.0.input_layernorm.weight", "model.layers.0.self_attn.q_proj.bias",
                        "model.layers.1.mamba.norm.weight", "model.layers.0.mamba.A_log", "model.layers.0.mamba.D"})
    EXPECT_EQ(maxAbsDiff(rewritten.at(k), raw.at(k)), 0.0f) << k;
  // The 160 channels are the 32 inner features plus 2 x 2 groups x 32 states. The stored [160, 1,
  // 4] has its last two axes swapped.
  EXPECT_EQ(rewritten.at("model.layers.0.mamba.conv1d.weight").shape(), (mx::Shape{160, 4, 1}));
}

TEST(FalconH1Test, BFloat16AndQuantizedFoldersLoadAndDecode) {
  testing::TempFolder t;
  auto config = falconConfig();
  auto ref = reference(config, 12);
  auto bf16 = ssmtest::astype(hybridtest::parametersOf(*ref), mx::bfloat16);
  // The reference takes the rounded values too. Against its float32 originals the exact comparison
  // below would fail on rounding alone.
  setWeights(*ref, bf16);
  auto ctx = hybridtest::load(t, hybridtest::writeFolder(t, "falcon_bf16", config, bf16));
  EXPECT_EQ(maxAbsDiff((*ctx.model)(tokens(kPrompt), nullptr), (*ref)(tokens(kPrompt), nullptr)), 0.0f);
  // bfloat16 states through the kernel path still follow the full pass closely.
  hybridtest::expectCachedDecodingMatches(*ctx.model, kPrompt, 3, 0.1f);

  auto ref32 = reference(config, 13);
  // The packed checkpoint is made from the float parameters first; the reference is then quantized
  // to match it, so both models multiply by the same packed values and can be compared exactly.
  auto stored = ssmtest::quantizedCheckpoint(*ref32);
  ssmtest::quantizeLike(*ref32, stored);
  auto qconfig = config;
  // With hidden_size 32, a group of 32 covers a whole row of the projections that read the hidden
  // state.
  qconfig["quantization"] = {{"group_size", 32}, {"bits", 4}};
  auto qctx = hybridtest::load(t, hybridtest::writeFolder(t, "falcon_q4", qconfig, stored));
  auto* model = dynamic_cast<FalconH1Model*>(qctx.model.get());
  ASSERT_NE(model, nullptr);
  // Equal logits alone would not show that the projection stayed packed, so the layer type is
  // checked as well.
  EXPECT_NE(dynamic_cast<mx::nn::Quantized*>(model->model->layers[0]->mamba->inProj.get()), nullptr);
  EXPECT_EQ(maxAbsDiff((*model)(tokens(kPrompt), nullptr), (*ref32)(tokens(kPrompt), nullptr)), 0.0f);
  // The quantized products also round their activations, differently for one row than
  // for several: a looser bound (logits here are about 2 in size; a wrong cache shows
  // as errors of their own size).
  const float tol = 0.15f;
  // The windows 5 + 4 cover the nine prompt tokens.
  ssmtest::expectWindowsMatch(*model, kPrompt, {5, 4}, tol);
}

TEST(FalconH1Test, CachedDecodingAndWindowsMatchOnePass) {
  // The variants cover the default gated norm, no norm with scaled rotary positions, and the other
  // norm order with traditional rotary positions.
  for (const auto& extra : {nlohmann::json::object(), nlohmann::json{{"mamba_rms_norm", false}, {"rope_scaling", 2.0}},
                            nlohmann::json{{"mamba_norm_before_gate", false}, {"rope_traditional", true}}}) {
    SCOPED_TRACE(extra.dump());
    auto ref = reference(falconConfig(extra), 14);
    EXPECT_EQ(cacheKinds(ref->newCache(nullptr)), "[MK][MK]");
    EXPECT_EQ(ref->kvHeads(), (std::vector<int>{1, 1}));
    for (int split : {1, 5}) hybridtest::expectCachedDecodingMatches(*ref, kPrompt, split);
    ssmtest::expectWindowsMatch(*ref, kPrompt, {4, 3, 2});
  }
  // Caches that are not all cache lists are ignored: the pass runs uncached and leaves
  // them untouched.
  auto ref = reference(falconConfig(), 15);
  // There is one cache per layer, so the count fits and the kind alone is wrong.
  KVCacheList plain{std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()};
  auto got = (*ref)(tokens(kPrompt), &plain);
  EXPECT_EQ(maxAbsDiff(got, (*ref)(tokens(kPrompt), nullptr)), 0.0f);
  EXPECT_EQ(plain[0]->offset(), 0);
}

TEST(FalconH1Test, GatedNormOrderMatters) {
  // Same parameters, gating before or after the normalisation; no norm without the flag.
  auto before = reference(falconConfig(), 16);
  auto after = reference(falconConfig({{"mamba_norm_before_gate", false}}), 16);
  // Copying the parameters leaves the order flag as the one difference between the two mixers.
  setWeights(*after, hybridtest::parametersOf(*before));
  auto x = mx::random::normal({1, 5, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(4));
  auto a = (*before->model->layers[0]->mamba)(x, std::nullopt, nullptr);
  auto b = (*after->model->layers[0]->mamba)(x, std::nullopt, nullptr);
  EXPECT_GT(maxAbsDiff(a, b), 1e-3f);
  auto plain = reference(falconConfig({{"mamba_rms_norm", false}}), 16);
  // Searching for "mamba.norm" leaves the layers' own input_layernorm out of the match.
  for (const auto& [k, v] : hybridtest::parametersOf(*plain)) EXPECT_EQ(k.find("mamba.norm"), std::string::npos) << k;
}

TEST(FalconH1Test, ConfigurationDefaultsAndRefusals) {
  auto d = FalconH1Configuration::decode(std::string_view(R"({"model_type": "falcon_h1"})"));
  EXPECT_EQ(d.hiddenSize, 4096);
  EXPECT_EQ(d.numHiddenLayers, 32);
  EXPECT_EQ(d.numAttentionHeads, 32);
  EXPECT_EQ(d.numKeyValueHeads, 8);
  // Decoding accepts 1536 beside 128 x 64 = 8192, so the product rule among the refusals below is
  // not enforced by decode.
  EXPECT_EQ(d.mambaDSSM, 1536);
  EXPECT_EQ(d.mambaNHeads, 128);
  EXPECT_EQ(d.mambaDHead, 64);
  EXPECT_EQ(d.mambaDState, 256);
  EXPECT_EQ(d.mambaNGroups, 1);
  EXPECT_EQ(d.mambaDConv, 4);
  EXPECT_EQ(d.vocabSize, 128000);
  // An absent intermediate_size falls back to four times the hidden size, here 4 x 4096. An
  // explicit null does the same below: 4 x 32 = 128.
  EXPECT_EQ(d.intermediateSize(), 16384);
  EXPECT_EQ(d.mlpMultipliers, (std::vector<float>{1.0f, 1.0f}));
  EXPECT_EQ(d.ssmMultipliers, (std::vector<float>(5, 1.0f)));
  EXPECT_FALSE(d.ropeScaling);
  EXPECT_EQ(decoded(falconConfig()).intermediateSize(), 64);
  EXPECT_EQ(decoded(falconConfig({{"intermediate_size", nullptr}})).intermediateSize(), 128);
  auto full = decoded(falconConfig({{"rope_scaling", 2.0}}));
  // The input has 17 keys, so the encoded form also writes out defaults that the input left out.
  EXPECT_EQ(full.encode().size(), 48u);
  EXPECT_EQ(FalconH1Configuration::decode(full.encode()).encode().dump(), full.encode().dump());

  testing::TempFolder t;
  struct ErrorCase {
    nlohmann::json config;
    std::string expected;
  };
  // Each entry breaks one rule: 48 is not 4 x 8, 2 heads do not divide among 3 key-value heads,
  // and 2 x 1073741824 = 2147483648 is one more than a 32-bit int holds.
  for (const auto& c : std::vector<ErrorCase>{
           {falconConfig({{"rope_scaling", {{"type", "linear"}, {"factor", 2.0}}}}),
            "Failed to parse config.json for model 'acme/bad': Type mismatch at 'rope_scaling'"},
           {falconConfig({{"mamba_d_ssm", 48}}), "mamba_d_ssm (48) must equal mamba_n_heads x mamba_d_head (32)"},
           {falconConfig({{"ssm_multipliers", {1.0, 1.0}}}), "ssm_multipliers needs five entries"},
           {falconConfig({{"num_key_value_heads", 3}}), "num_attention_heads must be a multiple of num_key_value_heads"},
           {falconConfig({{"num_hidden_layers", 0}}), "num_hidden_layers must be at least 1"},
           {falconConfig({{"head_dim", 1073741824}}), "num_attention_heads * head_dim is too large"},
       }) {
    // The folder gets no weights, so the configuration error has to be reported ahead of any
    // complaint about missing tensors.
    const auto message = hybridtest::loadError(t, hybridtest::writeFolder(t, "bad", c.config, {}));
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace lm
