// NemotronH: the block pattern and its caches, raw, converted and 4-bit checkpoints
// through the factory, cached decoding and windowed prefill against one pass, the
// configuration rules, and the grouped sigmoid router of the expert blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "hybrid_test_util.h"
#include "lm/models/families/nemotron_h.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "ssm_family_test_util.h"

namespace lm {
namespace {

using hybridtest::maxAbsDiff;
using hybridtest::tokens;

const std::vector<int32_t> kPrompt = {274, 10, 100, 200, 33, 7, 99, 150, 41};

nlohmann::json nemotronConfig(const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json c = {{"model_type", "nemotron_h"},
                      {"vocab_size", fixtures::tokenizerVocabularySize()},
                      {"hidden_size", 32},
                      {"num_hidden_layers", 5},
                      {"num_attention_heads", 2},
                      {"num_key_value_heads", 1},
                      {"head_dim", 16},
                      {"mamba_num_heads", 4},
                      {"mamba_head_dim", 8},
                      {"ssm_state_size", 32},
                      {"conv_kernel", 4},
                      {"n_groups", 2},
                      {"intermediate_size", 64},
                      {"moe_intermediate_size", 32},
                      {"moe_shared_expert_intermediate_size", 32},
                      {"n_routed_experts", 4},
                      {"n_shared_experts", 1},
                      {"num_experts_per_tok", 2},
                      {"hybrid_override_pattern", "M*-EM"},
                      {"time_step_limit_min", 0.0},
                      {"layer_norm_epsilon", 1e-5}};
  for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
  return c;
}

NemotronHConfiguration decoded(const nlohmann::json& c) { return NemotronHConfiguration::decode(std::string_view(c.dump())); }

std::shared_ptr<NemotronHModel> reference(const nlohmann::json& config, uint64_t seed) {
  mx::random::seed(seed);
  auto m = std::make_shared<NemotronHModel>(decoded(config));
  ssmtest::randomize(*m, seed);
  return m;
}

// The checkpoint as published: convolutions [C, 1, K] and one tensor per expert.
WeightMap rawCheckpoint(const WeightMap& own) {
  WeightMap out;
  for (const auto& [k, v] : own) {
    auto at = k.find(".switch_mlp.");
    if (at != std::string::npos) {
      const std::string p = k.substr(0, at), rest = k.substr(at + 12);
      const std::string source = rest.rfind("fc1", 0) == 0 ? "up_proj" : "down_proj";
      for (int e = 0; e < v.shape(0); ++e)
        out.insert_or_assign(p + ".experts." + std::to_string(e) + "." + source + rest.substr(3), mx::take(v, e, 0));
      continue;
    }
    out.insert_or_assign(k, k.find("conv1d.weight") != std::string::npos ? mx::swapaxes(v, 1, 2) : v);
  }
  return out;
}

std::string cacheKinds(const KVCacheList& cache) {
  std::string kinds;
  for (auto& c : cache)
    kinds += dynamic_cast<MambaCache*>(c.get()) ? 'M' : dynamic_cast<KVCacheSimple*>(c.get()) ? 'K' : '?';
  return kinds;
}

TEST(NemotronHTest, PatternBuildsBlocksCachesAndHeads) {
  auto m = reference(nemotronConfig({{"hybrid_override_pattern", "M*-E"}}), 1);
  ASSERT_EQ(m->backbone->layers.size(), 4u);
  EXPECT_TRUE(dynamic_cast<blocks::Mamba2Mixer*>(m->backbone->layers[0]->mixer.get()));
  EXPECT_TRUE(dynamic_cast<blocks::Attention*>(m->backbone->layers[1]->mixer.get()));
  EXPECT_TRUE(dynamic_cast<blocks::PlainMLP*>(m->backbone->layers[2]->mixer.get()));
  EXPECT_TRUE(dynamic_cast<NemotronHMoE*>(m->backbone->layers[3]->mixer.get()));
  EXPECT_EQ(cacheKinds(m->newCache(nullptr)), "MK");
  EXPECT_EQ(m->kvHeads(), (std::vector<int>{0, 1}));
  EXPECT_EQ(m->backbone->firstAttentionCacheIndex, 1);
  EXPECT_EQ(m->backbone->firstMambaCacheIndex, 0);
  auto* mixer = dynamic_cast<blocks::Mamba2Mixer*>(m->backbone->layers[0]->mixer.get());
  EXPECT_EQ(mixer->conv1d->weight.shape(), (mx::Shape{160, 4, 1}));
  EXPECT_TRUE(mixer->conv1d->bias.has_value());  // use_conv_bias defaults to true
  EXPECT_EQ(mixer->inProj->weight.shape(), (mx::Shape{196, 32}));

  // The same pattern split over an array of strings names the same tensors.
  auto split = reference(nemotronConfig({{"hybrid_override_pattern", {"M*", "-E"}}}), 1);
  auto a = hybridtest::parametersOf(*m), b = hybridtest::parametersOf(*split);
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [k, v] : a) {
    ASSERT_TRUE(b.count(k)) << k;
    EXPECT_EQ(b.at(k).shape(), v.shape()) << k;
  }
  // Without attention blocks no attention index; without Mamba blocks no state-space index.
  EXPECT_FALSE(reference(nemotronConfig({{"hybrid_override_pattern", "M-M"}}), 1)->backbone->firstAttentionCacheIndex);
  EXPECT_FALSE(reference(nemotronConfig({{"hybrid_override_pattern", "*E-"}}), 1)->backbone->firstMambaCacheIndex);
}

TEST(NemotronHTest, CheckpointsLoadThroughTheFactory) {
  testing::TempFolder t;
  auto config = nemotronConfig();
  auto ref = reference(config, 7);
  // bfloat16 tensors, raw and converted: the reference holds the same values.
  auto bf16 = ssmtest::astype(hybridtest::parametersOf(*ref), mx::bfloat16);
  ref->update(mx::nn::unflatten(std::vector<std::pair<std::string, mx::array>>(bf16.begin(), bf16.end())),
              mx::nn::VerifyUpdate::all);
  auto want = ref->operator()(tokens(kPrompt), nullptr);
  for (const auto& [name, stored] : {std::pair<std::string, WeightMap>{"raw", rawCheckpoint(bf16)}, {"converted", bf16}}) {
    SCOPED_TRACE(name);
    auto ctx = hybridtest::load(t, hybridtest::writeFolder(t, "nemotron_" + name, config, stored));
    ASSERT_NE(dynamic_cast<NemotronHModel*>(ctx.model.get()), nullptr);
    EXPECT_EQ(maxAbsDiff((*ctx.model)(tokens(kPrompt), nullptr), want), 0.0f);
  }

  // 4 bits in groups of 32, stacked experts included, against the same layers quantized
  // in memory. Every expert is chosen, so that rounding cannot flip a choice below.
  config["num_experts_per_tok"] = 4;
  auto ref32 = reference(config, 8);
  auto stored = ssmtest::quantizedCheckpoint(*ref32);
  ssmtest::quantizeLike(*ref32, stored);
  auto qconfig = config;
  qconfig["quantization"] = {{"group_size", 32}, {"bits", 4}};
  auto ctx = hybridtest::load(t, hybridtest::writeFolder(t, "nemotron_q4", qconfig, stored));
  auto* model = dynamic_cast<NemotronHModel*>(ctx.model.get());
  ASSERT_NE(model, nullptr);
  auto* moe = dynamic_cast<NemotronHMoE*>(model->backbone->layers[3]->mixer.get());
  ASSERT_NE(moe, nullptr);
  EXPECT_NE(dynamic_cast<QuantizedSwitchLinear*>(moe->switchMLP->fc1.get()), nullptr);
  EXPECT_EQ(maxAbsDiff((*model)(tokens(kPrompt), nullptr), (*ref32)(tokens(kPrompt), nullptr)), 0.0f);
  // The quantized products also round their activations, differently for one row than
  // for several (and, below eight rows, differently on each vector level): a looser bound
  // (logits here are about 2 in size; a wrong cache shows as errors of their own size).
  const float tol = 0.25f;
  hybridtest::expectCachedDecodingMatches(*model, kPrompt, 4, tol);
}

TEST(NemotronHTest, CachedDecodingAndWindowsMatchOnePass) {
  for (const char* pattern : {"M*-EM", "MM-", "*E*"}) {
    SCOPED_TRACE(pattern);
    auto ref = reference(nemotronConfig({{"hybrid_override_pattern", pattern}}), 3);
    // One-token prompt (first step without a state), and longer prefills.
    for (int split : {1, 5}) hybridtest::expectCachedDecodingMatches(*ref, kPrompt, split);
    ssmtest::expectWindowsMatch(*ref, kPrompt, {4, 3, 2});
  }
  // A tied head uses the embedding table.
  auto tied = reference(nemotronConfig({{"tie_word_embeddings", true}}), 4);
  EXPECT_EQ(tied->lmHead, nullptr);
  EXPECT_FALSE(hybridtest::parametersOf(*tied).count("lm_head.weight"));
  auto h = (*tied->backbone)(tokens(kPrompt), nullptr);
  auto want = mx::matmul(h, mx::transpose(tied->backbone->embeddings->weight));
  EXPECT_LT(maxAbsDiff((*tied)(tokens(kPrompt), nullptr), want), 1e-5f);
}

TEST(NemotronHTest, ACacheListShorterThanTheCachedLayersIsRefused) {
  auto ref = reference(nemotronConfig({{"hybrid_override_pattern", "M*-M*"}}), 6);
  auto caches = ref->newCache(nullptr);
  ASSERT_EQ(caches.size(), 4u);
  caches.pop_back();
  try {
    (*ref)(tokens(kPrompt), &caches);
    ADD_FAILURE() << "ran with 3 caches";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("expected 4 caches, got 3"), std::string::npos) << e.what();
  }
}

TEST(NemotronHTest, CacheLessPassIsCausal) {
  // Without caches a longer prompt must not change the logits of its first positions.
  auto ref = reference(nemotronConfig({{"hybrid_override_pattern", "*-M*"}}), 5);
  auto longer = (*ref)(tokens(kPrompt), nullptr);
  auto shorter = (*ref)(tokens({kPrompt.begin(), kPrompt.begin() + 4}), nullptr);
  EXPECT_LT(maxAbsDiff(ssmtest::columns(longer, 0, 4), shorter), 1e-5f);
}

TEST(NemotronHTest, SanitizeReordersConvolutionsAndStacksExperts) {
  auto ref = reference(nemotronConfig({{"n_routed_experts", 8}, {"hybrid_override_pattern", "M*-E"},
                                       {"num_hidden_layers", 4}}),
                       2);
  WeightMap w;
  w.insert_or_assign("backbone.layers.0.mixer.conv1d.weight", mx::zeros({160, 1, 4}));
  w.insert_or_assign("backbone.layers.9.mixer.conv1d.weight", mx::zeros({160, 4, 1}));
  for (int e = 0; e < 8; ++e) {
    const std::string p = "backbone.layers.3.mixer.experts." + std::to_string(e);
    w.insert_or_assign(p + ".up_proj.weight", mx::full({32, 32}, static_cast<float>(e)));
    w.insert_or_assign(p + ".down_proj.weight", mx::full({32, 32}, static_cast<float>(-e)));
  }
  auto out = ref->sanitize(w);
  EXPECT_EQ(out.at("backbone.layers.0.mixer.conv1d.weight").shape(), (mx::Shape{160, 4, 1}));
  EXPECT_EQ(out.at("backbone.layers.9.mixer.conv1d.weight").shape(), (mx::Shape{160, 4, 1}));
  const auto& fc1 = out.at("backbone.layers.3.mixer.switch_mlp.fc1.weight");
  const auto& fc2 = out.at("backbone.layers.3.mixer.switch_mlp.fc2.weight");
  EXPECT_EQ(fc1.shape(), (mx::Shape{8, 32, 32}));
  EXPECT_EQ(fc2.shape(), (mx::Shape{8, 32, 32}));
  EXPECT_EQ(mx::take(fc1, 5, 0).shape(), (mx::Shape{32, 32}));
  EXPECT_FLOAT_EQ(mx::max(mx::take(fc1, 5, 0)).item<float>(), 5.0f);
  EXPECT_FLOAT_EQ(mx::max(mx::take(fc2, 5, 0)).item<float>(), -5.0f);
  for (const auto& [k, v] : out) EXPECT_EQ(k.find(".experts."), std::string::npos) << k;
  EXPECT_EQ(out.size(), 4u);
  // Quantized experts carry scales and biases beside their packed weights: stacked alike.
  for (int e = 0; e < 8; ++e)
    for (const char* part : {".weight", ".scales", ".biases"})
      w.insert_or_assign("backbone.layers.3.mixer.experts." + std::to_string(e) + ".up_proj" + part, mx::zeros({32, 1}));
  out = ref->sanitize(w);
  for (const char* part : {".weight", ".scales", ".biases"})
    EXPECT_EQ(out.at(std::string("backbone.layers.3.mixer.switch_mlp.fc1") + part).shape(), (mx::Shape{8, 32, 1}));
  EXPECT_EQ(out.size(), 6u);
}

TEST(NemotronHTest, ConfigurationDecoding) {
  // Time-step limits: a pair, a single entry, or two plain numbers.
  struct LimitCase {
    nlohmann::json min, max;
    float wantMin, wantMax;
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const auto& c : std::vector<LimitCase>{{{0.001, 0.1}, nullptr, 0.001f, 0.1f},
                                              {{0.5}, nullptr, 0.5f, 0.5f},
                                              {0.001, nullptr, 0.001f, inf},
                                              {0.01, 2.0, 0.01f, 2.0f}}) {
    auto j = nemotronConfig({{"time_step_limit_min", c.min}});
    if (!c.max.is_null()) j["time_step_limit_max"] = c.max;
    auto d = decoded(j);
    EXPECT_FLOAT_EQ(d.timeStepLimitMin, c.wantMin) << c.min;
    EXPECT_EQ(d.timeStepLimitMax, c.wantMax) << c.min;
  }
  // The published pair, as Python writes it into config.json.
  auto published = nemotronConfig();
  published.erase("time_step_limit_min");
  std::string text = published.dump();
  text.insert(text.size() - 1, R"(,"time_step_limit":[0.0,Infinity])");
  auto pair = NemotronHConfiguration::decode(std::string_view(text));
  EXPECT_EQ(pair.timeStepLimitMin, 0.0f);
  EXPECT_EQ(pair.timeStepLimitMax, inf);
  text.replace(text.find("Infinity"), 8, "0.5");
  EXPECT_EQ(NemotronHConfiguration::decode(std::string_view(text)).timeStepLimitMax, 0.5f);
  // A dense configuration carries no expert keys.
  auto dense = nemotronConfig({{"hybrid_override_pattern", "M*-M"}});
  for (const char* key : {"moe_intermediate_size", "moe_shared_expert_intermediate_size", "n_routed_experts",
                          "n_shared_experts", "num_experts_per_tok"})
    dense.erase(key);
  NemotronHModel denseModel(decoded(dense));
  EXPECT_EQ(denseModel.newCache(nullptr).size(), 3u);

  auto d = decoded(nemotronConfig());
  EXPECT_TRUE(d.useConvBias);
  EXPECT_TRUE(d.normTopkProb);
  EXPECT_EQ(d.nGroup, 1);
  // Encoding and decoding again gives the same record.
  auto again = NemotronHConfiguration::decode(d.encode());
  EXPECT_EQ(again.encode().dump(), d.encode().dump());

  // Refusals: through the factory (decoding) and at construction.
  testing::TempFolder t;
  auto loadMessage = [&](const nlohmann::json& config) {
    return hybridtest::loadError(t, hybridtest::writeFolder(t, "bad", config, {}));
  };
  auto noPattern = nemotronConfig();
  noPattern.erase("hybrid_override_pattern");
  struct ErrorCase {
    nlohmann::json config;
    std::string expected;
  };
  for (const auto& c : std::vector<ErrorCase>{
           {nemotronConfig({{"hybrid_override_pattern", 5}}), "Invalid data at 'hybrid_override_pattern'"},
           {nemotronConfig({{"hybrid_override_pattern", {"M", 3}}}), "Invalid data at 'hybrid_override_pattern'"},
           {noPattern, "Missing field 'hybrid_override_pattern'"},
           {nemotronConfig({{"time_step_limit_min", nlohmann::json::array()}}), "time_step_limit_min"},
           {nemotronConfig({{"time_step_limit", {0.0}}}), "Invalid data at 'time_step_limit'"},
           {nemotronConfig({{"n_routed_experts", nullptr}}), "n_routed_experts must be at least 1"},
           {nemotronConfig({{"hybrid_override_pattern", "M*X"}}), "hybrid_override_pattern holds 'X'"},
           {nemotronConfig({{"n_groups", 0}}), "n_groups must be at least 1"},
           {nemotronConfig({{"n_groups", 3}}), "mamba_num_heads (4) must be a multiple of n_groups (3)"},
           {nemotronConfig({{"vocab_size", 0}}), "vocab_size must be at least 1"},
           {nemotronConfig({{"num_attention_heads", 0}, {"head_dim", nullptr}}), "num_attention_heads must be at least 1"},
           {nemotronConfig({{"n_group", 2}, {"topk_group", 3}}), "topk_group must lie between 1 and n_group"},
           {nemotronConfig({{"head_dim", 2147483647}}), "num_attention_heads * head_dim is too large"},
       }) {
    const auto message = loadMessage(c.config);
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
  try {
    decoded(nemotronConfig({{"hybrid_override_pattern", 5}}));
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& e) {
    EXPECT_STREQ(e.what(), "hybrid_override_pattern must be string or array of strings");
    EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
  }
}

// ---------------------------------------------------------------- router and experts

std::shared_ptr<NemotronHMoE> moeBlock(const nlohmann::json& extra, uint64_t seed) {
  mx::random::seed(seed);
  auto b = std::make_shared<NemotronHMoE>(decoded(nemotronConfig(extra)));
  ssmtest::randomize(*b, seed);
  return b;
}

std::vector<int> sortedRow(const mx::array& inds, int row) {
  auto r = mx::astype(mx::reshape(mx::take(mx::reshape(inds, {-1, inds.shape(-1)}), row, 0), {-1}), mx::int32);
  mx::eval(r);
  std::vector<int> v(r.data<int32_t>(), r.data<int32_t>() + r.size());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(NemotronHMoETest, RouterChoosesByBiasedScoresAndWeighsByPlainOnes) {
  // Scores set by hand through the bias: x = 0 gives every sigmoid 0.5.
  auto gateFor = [](const nlohmann::json& extra, std::vector<float> bias) {
    auto g = std::make_shared<NemotronHMoEGate>(decoded(nemotronConfig(extra)));
    g->eScoreCorrectionBias = mx::array(bias.data(), {static_cast<int>(bias.size())});
    return g;
  };
  auto x = mx::zeros({1, 1, 32});
  {
    // 16 experts in 4 groups of 4, two groups kept. Group scores by their two best:
    // group 0 {.9,.9,0,0} and group 1 {.8,.7,.6,.6} win, group 2 {1,0,0,0} and group 3
    // {.5,.5,.5,.5} lose: expert 8 (group 2, the single best score) must not be chosen.
    std::vector<float> bias = {.9f, .9f, 0, 0, .8f, .7f, .6f, .6f, 1.0f, 0, 0, 0, .5f, .5f, .5f, .5f};
    for (auto& b : bias) b -= 0.5f;
    auto g = gateFor({{"n_routed_experts", 16}, {"n_group", 4}, {"topk_group", 2}, {"num_experts_per_tok", 3}}, bias);
    auto [inds, w] = (*g)(x);
    EXPECT_EQ(sortedRow(inds, 0), (std::vector<int>{0, 1, 4}));
  }
  {
    // n_group equal to topk_group drops nothing: the unlimited choice.
    std::vector<float> bias = {0, .3f, .1f, .2f, .4f, 0, 0, 0};
    auto g = gateFor({{"n_routed_experts", 8}, {"n_group", 4}, {"topk_group", 4}}, bias);
    EXPECT_EQ(sortedRow((*g)(x).indices, 0), (std::vector<int>{1, 4}));
  }
  // The weights: plain sigmoid scores (without the bias), normalised over the chosen
  // experts, times the scaling factor; one expert is never normalised.
  auto g = std::make_shared<NemotronHMoEGate>(
      decoded(nemotronConfig({{"routed_scaling_factor", 2.5}, {"n_routed_experts", 3}})));
  const float l02 = std::log(0.2f / 0.8f), l06 = std::log(0.6f / 0.4f);
  // Expert e's logit is x[e]: sigmoid scores 0.2, 0.6 and almost 0.
  std::vector<float> gw(3 * 32, 0.0f);
  gw[0] = 1.0f;
  gw[32 + 1] = 1.0f;
  gw[64 + 2] = 1.0f;
  g->weight = mx::array(gw.data(), {3, 32});
  std::vector<float> xv(32, 0.0f);
  xv[0] = l02;
  xv[1] = l06;
  xv[2] = -5;
  auto xs = mx::array(xv.data(), {1, 1, 32});
  auto [inds, w] = (*g)(xs);
  auto wi = mx::take_along_axis(w, mx::argsort(inds, -1), -1);
  auto wv = mx::reshape(wi, {-1});
  mx::eval(wv);
  EXPECT_EQ(w.dtype(), mx::float32);
  EXPECT_NEAR(wv.data<float>()[0], 0.625f, 1e-5f);
  EXPECT_NEAR(wv.data<float>()[1], 1.875f, 1e-5f);
  g->routing.k = 1;
  auto one = (*g)(xs).weights;
  EXPECT_NEAR(one.item<float>(), 0.6f * 2.5f, 1e-5f);
}

TEST(NemotronHMoETest, SortedAndUnsortedDispatchAgree) {
  // 16 tokens with 4 experts each stay unsorted, 17 are sorted; both match each token
  // run alone.
  auto block = moeBlock({{"n_routed_experts", 8}, {"num_experts_per_tok", 4}}, 6);
  auto x = mx::random::normal({1, 17, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
  auto all = (*block)(x);
  auto first16 = (*block)(mx::slice(x, {0, 0, 0}, {1, 16, 32}));
  EXPECT_LT(maxAbsDiff(ssmtest::columns(all, 0, 16), first16), 1e-5f);
  for (int tok : {0, 16}) {
    auto alone = (*block)(mx::slice(x, {0, tok, 0}, {1, tok + 1, 32}));
    EXPECT_LT(maxAbsDiff(ssmtest::columns(all, tok, tok + 1), alone), 1e-5f);
  }
  // Without shared experts no weights are expected.
  auto plain = std::make_shared<NemotronHMoE>(decoded(nemotronConfig({{"n_shared_experts", 0}})));
  EXPECT_FALSE(plain->sharedExperts);
  for (const auto& [k, v] : hybridtest::parametersOf(*plain)) EXPECT_EQ(k.find("shared_experts"), std::string::npos);
}

}  // namespace
}  // namespace lm
