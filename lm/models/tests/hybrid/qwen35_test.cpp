// Qwen3.5: configuration decoding and its rotary rules, checkpoints in the
// vision-language, plain text and fused-expert layouts loading through the factory, the
// cache list, cached decoding against the full pass, and refused configurations.
#include <gtest/gtest.h>

#include "hybrid_test_util.h"
#include "lm/models/families/qwen35.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "mx/random.h"

namespace lm {
namespace {

using hybridtest::maxAbsDiff;
using hybridtest::tokens;

// Settings for a network of four tiny layers. With an interval of 2, layers 1 and 3 use full
// attention and layers 0 and 2 linear attention, so the default covers both kinds.
nlohmann::json textConfig(const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json c = {{"model_type", "qwen3_5_text"},
                      {"hidden_size", 32},
                      {"num_hidden_layers", 4},
                      {"intermediate_size", 48},
                      {"num_attention_heads", 2},
                      {"num_key_value_heads", 1},
                      {"head_dim", 16},
                      {"linear_num_value_heads", 2},
                      {"linear_num_key_heads", 1},
                      {"linear_key_head_dim", 8},
                      {"linear_value_head_dim", 8},
                      {"linear_conv_kernel_dim", 4},
                      {"full_attention_interval", 2},
                      {"rms_norm_eps", 1e-6},
                      {"vocab_size", fixtures::tokenizerVocabularySize()},
                      {"tie_word_embeddings", false}};
  // An override replaces the whole value of its key: nested objects are not merged, and a null
  // stays in the record as a present key holding null, which is not the same as erasing the key.
  for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
  return c;
}

// The combined layout: the outer type stands beside "text_config", while the nested record keeps
// its own "model_type".
nlohmann::json wrapped(const std::string& type, const nlohmann::json& text) {
  return {{"model_type", type}, {"text_config", text}};
}

// The dumped string is a temporary that lives until the end of the full expression, so the view
// stays valid for the whole decode call.
Qwen35Configuration decodeConfig(const nlohmann::json& j) { return Qwen35Configuration::decode(std::string_view(j.dump())); }

const std::vector<int32_t> kPrompt = {274, 10, 100, 200, 33, 7, 99, 150};

// ---------------------------------------------------------------- configuration

TEST(Qwen35ConfigurationTest, RotaryRulesAndDefaults) {
  // Each row pairs overrides with the decoded result. Without rope keys a dictionary of four
  // entries is filled in; the two given rope_parameters grow to three because "type" is found
  // beside them; an empty object stays empty while theta and factor still take defaults.
  struct Case {
    const char* name;
    nlohmann::json extra;
    float theta, factor;
    std::optional<std::string> type;  // "type" entry of the scaling dictionary
    size_t entries;
  } cases[] = {
      {"neither rope_parameters nor rope_scaling", nlohmann::json::object(), 100000, 0.25f, "default", 4},
      {"rope_parameters win over top-level keys",
       {{"rope_theta", 5.0}, {"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 1e7}}}},
       1e7f, 0.25f, "default", 3},
      {"empty rope_parameters", {{"rope_parameters", nlohmann::json::object()}}, 100000, 0.25f, std::nullopt, 0},
      {"top-level keys without rope_parameters",
       {{"rope_theta", 5000.0}, {"partial_rotary_factor", 0.5}, {"rope_scaling", {{"type", "linear"}, {"factor", 2.0}}}},
       5000, 0.5f, "linear", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = decodeConfig(wrapped("qwen3_5", textConfig(c.extra))).textConfig;
    EXPECT_FLOAT_EQ(cfg.ropeTheta, c.theta);
    EXPECT_FLOAT_EQ(cfg.partialRotaryFactor, c.factor);
    ASSERT_TRUE(cfg.ropeScaling);
    EXPECT_EQ(cfg.ropeScaling->size(), c.entries);
    // A missing entry compares as nullopt, which is what the row with empty rope_parameters
    // expects.
    auto t = cfg.ropeScaling->find("type");
    EXPECT_EQ(t == cfg.ropeScaling->end() ? std::nullopt : t->second.asString(), c.type);
  }

  // Top-level text keys without "text_config"; "head_dim" from the width.
  auto top = textConfig({{"model_type", "qwen3_5"}, {"hidden_size", 48}, {"num_attention_heads", 5}});
  // With the key gone, the width per head comes from integer division: 48 / 5 gives 9, the
  // fraction dropped.
  top.erase("head_dim");
  auto flat = decodeConfig(top);
  EXPECT_EQ(flat.textConfig.hiddenSize, 48);
  EXPECT_EQ(flat.textConfig.headDim, 9);
  EXPECT_EQ(flat.textConfig.modelType, "qwen3_5");
  EXPECT_TRUE(flat.textConfig.normTopkProb);
  // Encoding writes both keys and decodes to the same record.
  auto again = Qwen35Configuration::decode(flat.encode());
  EXPECT_EQ(again.encode(), flat.encode());

  // Three refusals: a null type, a wrongly typed field inside the nested record, and a
  // "text_config" that is not an object.
  EXPECT_THROW(decodeConfig(textConfig({{"model_type", nullptr}})), DecodingError);
  EXPECT_THROW(decodeConfig(wrapped("qwen3_5", textConfig({{"hidden_size", "wide"}}))), DecodingError);
  EXPECT_THROW(decodeConfig({{"model_type", "qwen3_5"}, {"text_config", 3}}), DecodingError);
}

// ---------------------------------------------------------------- loading and decoding

// The reference network's own tensors in the combined vision-language layout of
// unconverted checkpoints: "model.language_model." names, a top-level head, [C, 1, K]
// convolutions, zero-centred norms, and vision and multi-token-prediction tensors.
WeightMap unconvertedLayout(const WeightMap& own) {
  WeightMap out;
  const std::string ownPrefix = "language_model.model.";
  for (const auto& [k, v] : own) {
    // "language_model.model.layers.0.x" becomes "model.language_model.layers.0.x", and
    // "language_model.lm_head.weight" becomes "lm_head.weight". The second branch cuts a fixed
    // length without looking, so every key passed in must start with "language_model.".
    std::string key = k.rfind(ownPrefix, 0) == 0 ? "model.language_model." + k.substr(ownPrefix.size())
                                                 : k.substr(std::string("language_model.").size());
    mx::array a = v;
    // The size test comes first because the unsigned subtraction would wrap for a key shorter than
    // the suffix.
    auto ends = [&](const std::string& s) { return key.size() >= s.size() && key.compare(key.size() - s.size(), s.size(), s) == 0; };
    if (key.find("conv1d.weight") != std::string::npos) a = mx::swapaxes(a, 1, 2);
    // The final norm is matched without a leading dot, since its new name ends in
    // "language_model.norm.weight". The linear attention's own "linear_attn.norm.weight" matches
    // none of these endings and is stored unshifted, as the loader must also leave it alone.
    if (ends(".input_layernorm.weight") || ends(".post_attention_layernorm.weight") || ends("model.norm.weight") ||
        ends(".q_norm.weight") || ends(".k_norm.weight"))
      a = mx::subtract(a, mx::array(1.0f));
    out.insert_or_assign(key, a);
  }
  // Tensors the text network has no place for, so loading has to drop them. The last one sits
  // under the language model's prefix and ends like an ordinary layer norm, so neither prefix nor
  // ending alone is enough to sort it out.
  out.insert_or_assign("model.visual.blocks.0.attn.qkv.weight", mx::zeros({4, 4}));
  out.insert_or_assign("vision_tower.patch_embed.weight", mx::zeros({2}));
  out.insert_or_assign("mtp.fc.weight", mx::zeros({4, 4}));
  out.insert_or_assign("model.language_model.mtp.layers.0.input_layernorm.weight", mx::zeros({32}));
  return out;
}

template <class Model>
std::shared_ptr<Model> reference(const nlohmann::json& config, uint64_t seed) {
  // Seeded before construction, because the initial weights and the norm offsets below draw from
  // the same global generator.
  mx::random::seed(seed);
  auto m = std::make_shared<Model>(decodeConfig(config));
  // Norm weights away from one, so that a missed or doubled shift shows.
  std::vector<std::pair<std::string, mx::array>> changed;
  // The substring also catches "layernorm.weight", "q_norm.weight" and the linear attention's
  // norm, so a shift wrongly applied to that last one shows in the logits too.
  for (auto& [k, v] : hybridtest::parametersOf(*m))
    if (k.find("norm.weight") != std::string::npos)
      changed.emplace_back(k, mx::add(v, mx::random::uniform(-0.3f, 0.3f, v.shape())));
  // The list holds only norm tensors, a part of the parameters, so the update must not demand a
  // complete set.
  m->update(mx::nn::unflatten(changed), mx::nn::VerifyUpdate::none);
  return m;
}

// One pass over the whole prompt without caches. Arrays are lazy, so the result is evaluated here.
mx::array logits(LanguageModel& m, const std::vector<int32_t>& ids = kPrompt) {
  auto l = m(tokens(ids), nullptr);
  mx::eval(l);
  return l;
}

TEST(Qwen35ModelTest, CheckpointLayoutsLoadToTheSameNetwork) {
  testing::TempFolder t;
  struct Case {
    const char* name;
    nlohmann::json config;
    bool unconverted;
  } cases[] = {
      {"vision-language layout, unconverted", wrapped("qwen3_5", textConfig()), true},
      {"own layout, converted", wrapped("qwen3_5", textConfig()), false},
      {"tied embeddings, head in checkpoint", wrapped("qwen3_5", textConfig({{"tie_word_embeddings", true}})), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed uses n before the folder name below advances it: the cases get seeds 40, 41 and 42
    // and folders q35_0 to q35_2.
    auto ref = reference<Qwen35Model>(c.config, 40 + n);
    auto own = hybridtest::parametersOf(*ref);
    // A tied network has no head parameter, so one is added by hand. It has only 3 rows, fewer
    // than the prompt's ids need, and the load must discard it.
    if (ref->languageModel->hybrid.tieWordEmbeddings) own.insert_or_assign("language_model.lm_head.weight", mx::zeros({3, 32}));
    auto folder = hybridtest::writeFolder(t, "q35_" + std::to_string(n++), c.config,
                                          c.unconverted ? unconvertedLayout(own) : own);
    auto ctx = hybridtest::load(t, folder);
    // Not an exact match: taking 1 from the norms and adding it back on loading rounds in float32.
    EXPECT_LT(maxAbsDiff(logits(*ctx.model), logits(*ref)), 1e-3f);
  }
}

TEST(Qwen35ModelTest, CachesAndCachedDecoding) {
  // Every fourth layer is full attention, here layers 3 and 7, which gives the cache order checked
  // below.
  auto ref = reference<Qwen35Model>(wrapped("qwen3_5", textConfig({{"num_hidden_layers", 8}, {"full_attention_interval", 4}})), 3);
  auto cache = ref->newCache(nullptr);
  std::string kinds;
  // Any other cache class becomes '?', so it shows up in the compared string.
  for (auto& c : cache) kinds += dynamic_cast<MambaCache*>(c.get()) ? 'M' : dynamic_cast<KVCacheSimple*>(c.get()) ? 'K' : '?';
  EXPECT_EQ(kinds, "MMMKMMMK");
  // Linear-attention layers report the configured head count as well, not zero.
  EXPECT_EQ(ref->kvHeads(), std::vector<int>(8, 1));
  EXPECT_EQ(ref->loraLayers().size(), 8u);

  // The two ends matter most: 1 prefills a single token, and 7 leaves just one of the eight for
  // decoding.
  for (int split : {1, 3, 7}) {
    SCOPED_TRACE(split);
    hybridtest::expectCachedDecodingMatches(*ref, kPrompt, split);
  }

  // Every layer full attention: no recurrent caches at all.
  auto full = reference<Qwen35Model>(wrapped("qwen3_5", textConfig({{"full_attention_interval", 1}})), 4);
  for (auto& c : full->newCache(nullptr)) EXPECT_TRUE(dynamic_cast<KVCacheSimple*>(c.get()));
  hybridtest::expectCachedDecodingMatches(*full, kPrompt, 2);
}

TEST(Qwen35ModelTest, FusedExpertsSplitIntoTheSparseBlock) {
  testing::TempFolder t;
  // The expert widths 12 and 20 differ from each other and from the dense 48, so a mixed-up size
  // cannot fit.
  auto config = wrapped("qwen3_5_moe", textConfig({{"num_experts", 4},
                                                    {"num_experts_per_tok", 2},
                                                    {"moe_intermediate_size", 12},
                                                    {"shared_expert_intermediate_size", 20}}));
  auto ref = reference<Qwen35MoEModel>(config, 8);
  auto own = hybridtest::parametersOf(*ref);
  WeightMap stored;
  for (auto& [k, v] : own) {
    auto at = k.find(".switch_mlp.");
    if (at == std::string::npos) {
      stored.insert_or_assign(k, v);
      continue;
    }
    const std::string p = k.substr(0, at);
    // Gate and up projections, each [4, 12, 32], are joined on the output axis into [4, 24, 32],
    // gate first; the loader has to split them in that order. The up tensor's own turn matches
    // neither branch and writes nothing, as it is already stored with the gate. The fused names
    // carry no ".weight" ending.
    if (k.find("gate_proj") != std::string::npos)
      stored.insert_or_assign(p + ".experts.gate_up_proj",
                              mx::concatenate({v, own.at(p + ".switch_mlp.up_proj.weight")}, -2));
    else if (k.find("down_proj") != std::string::npos)
      stored.insert_or_assign(p + ".experts.down_proj", v);
  }
  auto folder = hybridtest::writeFolder(t, "q35moe", config, unconvertedLayout(stored));
  auto ctx = hybridtest::load(t, folder);
  EXPECT_LT(maxAbsDiff(logits(*ctx.model), logits(*ref)), 1e-3f);
  hybridtest::expectCachedDecodingMatches(*ctx.model, kPrompt, 3);

  // The dense class leaves fused tensors alone (the weight update then refuses them).
  auto dense = hybridtest::writeFolder(t, "q35moe_dense", wrapped("qwen3_5", config["text_config"]), unconvertedLayout(stored));
  EXPECT_NE(hybridtest::loadError(t, dense), "");
}

TEST(Qwen35ModelTest, SanitizeIsIdempotentAndLeavesOtherNorms) {
  auto m = std::make_shared<Qwen35Model>(decodeConfig(wrapped("qwen3_5", textConfig())));
  // All inputs are zero, so a shift by one turns a tensor's sum into its element count.
  WeightMap w = {{"model.language_model.layers.0.input_layernorm.weight", mx::zeros({32})},
                 {"model.language_model.layers.0.linear_attn.norm.weight", mx::zeros({8})},
                 {"model.language_model.layers.1.self_attn.q_norm.weight", mx::zeros({2, 16})},
                 {"model.language_model.layers.0.linear_attn.conv1d.weight", mx::zeros({32, 1, 4})},
                 {"mtp.layers.0.x", mx::zeros({1})}};
  auto once = m->sanitize(w);
  // A sum of 32 for the layer norm means each of its 32 entries became 1; a value of 0 means the
  // tensor was left as it was.
  auto value = [&](const WeightMap& m, const std::string& k) {
    auto a = mx::sum(m.at(k));
    mx::eval(a);
    return a.item<float>();
  };
  EXPECT_FLOAT_EQ(value(once, "language_model.model.layers.0.input_layernorm.weight"), 32.0f);
  EXPECT_FLOAT_EQ(value(once, "language_model.model.layers.0.linear_attn.norm.weight"), 0.0f);
  // The name is one that unconvertedLayout shifts, but this tensor has two dimensions and must
  // come out unchanged.
  EXPECT_FLOAT_EQ(value(once, "language_model.model.layers.1.self_attn.q_norm.weight"), 0.0f);
  EXPECT_EQ(once.at("language_model.model.layers.0.linear_attn.conv1d.weight").shape(), (mx::Shape{32, 4, 1}));
  // Five tensors go in and the multi-token-prediction one is dropped.
  EXPECT_EQ(once.size(), 4u);
  auto twice = m->sanitize(once);
  EXPECT_EQ(twice.size(), once.size());
  // A second shift would show here as a difference of 1.
  for (auto& [k, v] : once) EXPECT_LT(maxAbsDiff(v, twice.at(k)), 1e-7f) << k;
}

// A bfloat16 checkpoint keeps float32 where the published model does (1 + w of the norms
// and their statistics, the decay, the router, the recurrence) and bfloat16 activations
// between the layers, so its products stay half-precision. A float32 folder of the same
// rounded values is the yardstick.
TEST(Qwen35ModelTest, HalfPrecisionCheckpointKeepsFloat32WhereThePublishedModelDoes) {
  testing::TempFolder t;
  auto config = wrapped("qwen3_5", textConfig());
  WeightMap half, single;
  // The loop keeps the returned map alive, and its arrays share ownership of their data, so the
  // reference model may go away before the first iteration.
  for (auto& [k, v] : unconvertedLayout(hybridtest::parametersOf(*reference<Qwen35Model>(config, 21)))) {
    half.insert_or_assign(k, mx::astype(v, mx::bfloat16));
    // Cast from the rounded copy rather than from v; otherwise the two folders would differ by the
    // bfloat16 rounding itself.
    single.insert_or_assign(k, mx::astype(half.at(k), mx::float32));
  }
  auto h = hybridtest::load(t, hybridtest::writeFolder(t, "q35_bf16", config, half));
  auto s = hybridtest::load(t, hybridtest::writeFolder(t, "q35_f32", config, single));
  // Layer 1 is a full-attention layer under the interval of 2, so selfAttn is set for the check on
  // its query norm.
  auto layer = [](ModelContext& c) { return dynamic_cast<Qwen35Model&>(*c.model).languageModel->model->layers[1]; };
  for (auto norm : {&blocks::DeltaHybridLayer::inputLayerNorm, &blocks::DeltaHybridLayer::postAttentionLayerNorm}) {
    const auto& wh = ((*layer(h)).*norm)->weight;
    EXPECT_EQ(wh.dtype(), mx::float32);
    // Exact equality holds only if 1 + w is computed in float32 on both sides; a sum formed in
    // bfloat16 would lose low bits of w.
    EXPECT_EQ(maxAbsDiff(wh, ((*layer(s)).*norm)->weight), 0.0f);
  }
  EXPECT_EQ(layer(h)->selfAttn->qNorm->weight.dtype(), mx::float32);
  auto lh = logits(*h.model), ls = logits(*s.model);
  EXPECT_EQ(lh.dtype(), mx::bfloat16);
  // The difference from zeros is the largest absolute logit, so the bound is a tenth of the
  // logits' own size.
  EXPECT_LT(maxAbsDiff(lh, ls), 0.1f * hybridtest::maxAbsDiff(ls, mx::zeros_like(ls)));  // bfloat16 activations
  hybridtest::expectCachedDecodingMatches(*h.model, kPrompt, 3, 0.05f);

  // The expert block: float32 router, the weighted sum back in the activations' type.
  mx::random::seed(5);
  blocks::SharedExpertMoE moe(32, 4, 2, 12, 20, true);
  // Casts every parameter, the router's included, so any float32 work inside the block must come
  // from its own computation, and the output type shows whether it is cast back.
  moe.apply([](const mx::array& p) { return mx::astype(p, mx::bfloat16); });
  EXPECT_EQ(moe(mx::astype(mx::random::normal({1, 3, 32}), mx::bfloat16)).dtype(), mx::bfloat16);
}

TEST(Qwen35ModelTest, UnbuildableConfigurationsFailTheLoad) {
  testing::TempFolder t;
  struct Case {
    nlohmann::json extra;
    // A part of the expected error that names the offending setting, so a load failing for another
    // reason does not pass.
    const char* message;
  } cases[] = {
      {{{"linear_num_key_heads", 0}}, "linear_num_key_heads"},
      {{{"linear_num_key_heads", 2}, {"linear_num_value_heads", 3}}, "linear_num_value_heads"},
      {{{"full_attention_interval", 0}}, "full_attention_interval"},
      {{{"full_attention_interval", 5}}, "full_attention_interval"},
      {{{"vocab_size", 0}}, "vocab_size"},
      {{{"num_attention_heads", 0}, {"head_dim", nullptr}}, "num_attention_heads"},
      {{{"num_experts", 4}, {"num_experts_per_tok", 0}}, "num_experts_per_tok"},
      {{{"linear_conv_kernel_dim", 1}}, "linear_conv_kernel_dim"},
      // widths whose product would not fit a layer
      {{{"head_dim", 2147483647}}, "2 * num_attention_heads * head_dim is too large"},
      {{{"linear_value_head_dim", 1073741824}}, "linear_num_value_heads * linear_value_head_dim is too large"},
      {{{"linear_key_head_dim", 1073741824}}, "the linear attention's projection width is too large"},
      {{{"hidden_size", "wide"}}, "Failed to parse"},
  };
  // Some rows fail only in combination: 3 value heads are no multiple of 2 key heads, an interval
  // of 5 exceeds the 4 layers, and a null head_dim leaves the width to be derived from zero heads.
  // For the value width, 2 * 1073741824 is 2147483648, one more than a 32-bit int holds.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    // The folder is written without tensors, so the expected message has to come from the
    // configuration and not from a weight mismatch.
    auto folder = hybridtest::writeFolder(t, "bad" + std::to_string(n++), wrapped("qwen3_5", textConfig(c.extra)), {});
    auto error = hybridtest::loadError(t, folder);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace lm
