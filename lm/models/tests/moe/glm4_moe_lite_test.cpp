// The GLM4MoELite family: module tree, scale correction and rotary choice, the latent
// attention against ordinary per-head attention, its one-head cache, the "kv_b_proj"
// split (plain and 4-bit), weight rewriting, cached decoding and checkpoints through the
// factory.
#include <cmath>

#include "deepseek_test_util.h"
#include "lm/models/families/glm4_moe_lite.h"
#include "lm/runtime/layers/rope.h"

namespace lm::moe {
namespace {

// Small enough to run quickly, with sizes the tests count on. Each head's query is 32 + 8 = 40
// wide and its value 16 wide, and with first_k_dense_replace 1 layer 0 is dense while layers 1 and
// 2 hold experts. Entries in extra override these; a null stands for an absent key, so an optional
// one falls back and a required one fails to decode.
ConfigJSON liteConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "glm4_moe_lite"}, {"vocab_size", 40},          {"hidden_size", 32},
                  {"intermediate_size", 64},        {"moe_intermediate_size", 32}, {"num_hidden_layers", 3},
                  {"num_attention_heads", 4},       {"num_key_value_heads", 4},  {"n_shared_experts", 1},
                  {"n_routed_experts", 8},          {"routed_scaling_factor", 1.8}, {"kv_lora_rank", 32},
                  {"q_lora_rank", 32},              {"qk_rope_head_dim", 8},     {"qk_nope_head_dim", 32},
                  {"v_head_dim", 16},               {"norm_topk_prob", true},    {"n_group", 1},
                  {"topk_group", 1},                {"num_experts_per_tok", 2},  {"first_k_dense_replace", 1},
                  {"max_position_embeddings", 4096}, {"rms_norm_eps", 1e-5},     {"rope_theta", 10000.0},
                  {"attention_bias", false},        {"partial_rotary_factor", 1.0}};
  return merged(c, extra);
}

// Equal seeds give equal weights for equal parameter trees, which lets a test compare two
// configurations that should differ in nothing but behaviour.
std::shared_ptr<GLM4MoELiteModel> build(const ConfigJSON& extra, uint64_t seed = 1) {
  auto m = std::make_shared<GLM4MoELiteModel>(GLM4MoELiteConfiguration::decode(liteConfig(extra)));
  load(*m, randomWeights(*m, seed));
  return m;
}

TEST(GLM4MoELiteTest, ModuleTreeScaleAndRotaryChoice) {
  {
    GLM4MoELiteModel m(GLM4MoELiteConfiguration::decode(
        liteConfig({{"num_hidden_layers", 5}, {"moe_layer_freq", 2}, {"tie_word_embeddings", true}})));
    auto shapes = parameterShapes(m);
    const std::string a = "model.layers.0.self_attn.";
    // Axes are heads, then output width, then input width: embed_q takes a 32-wide query part to
    // the 32-wide latent, unembed_out takes the latent to a 16-wide value. The two 32s of embed_q
    // coincide here, so this shape alone would not reveal a swapped pair.
    EXPECT_EQ(shapes[a + "embed_q.weight"], (mx::Shape{4, 32, 32}));
    EXPECT_EQ(shapes[a + "unembed_out.weight"], (mx::Shape{4, 16, 32}));
    // The 40 outputs are the 32 latent channels followed by the 8 channels of the shared rotary
    // key.
    EXPECT_EQ(shapes[a + "kv_a_proj_with_mqa.weight"], (mx::Shape{40, 32}));
    EXPECT_EQ(shapes[a + "q_b_proj.weight"], (mx::Shape{4 * 40, 32}));
    EXPECT_EQ(shapes[a + "o_proj.weight"], (mx::Shape{32, 64}));
    EXPECT_EQ(shapes.count(a + "q_proj.weight"), 0u);
    // The merged projection exists in checkpoints and not in the module tree, so sanitize has to
    // split it before the weights are loaded.
    EXPECT_EQ(shapes.count(a + "kv_b_proj.weight"), 0u);
    // An expert layer must have index at least first_k_dense_replace (1) and be a multiple of
    // moe_layer_freq (2): of 0 to 4, that leaves 2 and 4.
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(shapes.count("model.layers." + std::to_string(i) + ".mlp.switch_mlp.gate_proj.weight"),
                i == 2 || i == 4 ? 1u : 0u) << i;
    EXPECT_EQ(shapes.count("lm_head.weight"), 1u);  // tied or not
    // This reports the configured 4 heads per layer, although the cache stores a single one.
    EXPECT_EQ(m.kvHeads(), std::vector<int>(5, 4));
    EXPECT_TRUE(m.model->layers[0]->attention->rope->traditional);
    EXPECT_EQ(GLM4MoELiteConfiguration::decode(m.configuration.encode()).encode(), m.configuration.encode());
  }
  {
    GLM4MoELiteModel m(GLM4MoELiteConfiguration::decode(liteConfig({{"q_lora_rank", nullptr}, {"rope_traditional", false}})));
    auto shapes = parameterShapes(m);
    EXPECT_EQ(shapes["model.layers.0.self_attn.q_proj.weight"], (mx::Shape{4 * 40, 32}));
    for (const char* k : {"q_a_proj.weight", "q_a_layernorm.weight", "q_b_proj.weight"})
      EXPECT_EQ(shapes.count(std::string("model.layers.0.self_attn.") + k), 0u) << k;
    EXPECT_FALSE(m.model->layers[0]->attention->rope->traditional);
  }
  // The base scale is 40^-0.5, about 0.158, from the full query width. With factor 40 the
  // correction is 0.1 * ln 40 + 1, about 1.369, and it enters squared, giving about 0.296.
  const float plain = std::pow(40.0f, -0.5f), m40 = 0.1f * std::log(40.0f) + 1.0f;
  struct Case {
    ConfigJSON scaling;
    float scale;
    bool yarn;
  } cases[] = {
      {nullptr, plain, false},
      {{{"type", "deepseek_yarn"}, {"factor", 40}, {"mscale_all_dim", 1.0}}, plain * m40 * m40, true},
      {{{"rope_type", "deepseek_yarn"}, {"factor", 40}, {"mscale_all_dim", 1.0}}, plain * m40 * m40, true},
      {{{"type", "yarn"}, {"factor", 40}, {"mscale_all_dim", 0}}, plain, true},
      {{{"type", "yarn"}, {"factor", 1.0}, {"mscale_all_dim", 1.0}}, plain, true},
  };
  // Either spelling of the type key selects the yarn rotary. A zero mscale_all_dim leaves the
  // scale plain, and so does factor 1, because ln 1 = 0 makes the correction exactly 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scaling.dump());
    GLM4MoELiteModel m(GLM4MoELiteConfiguration::decode(liteConfig({{"rope_scaling", c.scaling}, {"num_hidden_layers", 1}})));
    auto& attn = *m.model->layers[0]->attention;
    EXPECT_NEAR(attn.scale, c.scale, 1e-6f);
    auto* yarn = dynamic_cast<YarnRoPE*>(attn.rope.get());
    EXPECT_EQ(yarn != nullptr, c.yarn);
    if (yarn) EXPECT_EQ(yarn->scalingFactor, c.scaling["factor"].get<float>());
    // The record keeps the map as written.
    if (c.scaling.contains("rope_type")) EXPECT_FALSE(m.configuration.ropeScaling->count("type"));
  }
}

TEST(GLM4MoELiteTest, ConfigurationErrors) {
  // These keys have no default, so a null already fails in decode, before a model is constructed.
  for (const char* key : {"kv_lora_rank", "n_group", "partial_rotary_factor", "norm_topk_prob"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(GLM4MoELiteConfiguration::decode(liteConfig({{key, nullptr}})), DecodingError);
  }
  auto defaults = GLM4MoELiteConfiguration::decode(liteConfig());
  EXPECT_EQ(defaults.moeLayerFreq, 1);
  EXPECT_EQ(defaults.numNextnPredictLayers, 1);
  EXPECT_TRUE(defaults.ropeTraditional);
  // These values decode without trouble and are refused when the model is built. The message must
  // name the offending key; n_group 3, for instance, does not divide the 8 routed experts.
  for (const auto& [change, word] :
       {std::pair{ConfigJSON{{"topk_method", "greedy"}}, "topk_method"}, {ConfigJSON{{"moe_layer_freq", 0}}, "moe_layer_freq"},
        {ConfigJSON{{"vocab_size", 0}}, "vocab_size"}, {ConfigJSON{{"num_hidden_layers", -2}}, "num_hidden_layers"},
        {ConfigJSON{{"kv_lora_rank", 0}}, "kv_lora_rank"}, {ConfigJSON{{"n_group", 3}}, "n_group"}}) {
    SCOPED_TRACE(change.dump());
    try {
      GLM4MoELiteModel m(GLM4MoELiteConfiguration::decode(liteConfig(change)));
      ADD_FAILURE() << "built";
    } catch (const InvalidConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find(word), std::string::npos) << e.what();
    }
  }
  // No expert layer: the method and the spacing are never consulted.
  EXPECT_NO_THROW(GLM4MoELiteModel(GLM4MoELiteConfiguration::decode(
      liteConfig({{"topk_method", "greedy"}, {"moe_layer_freq", 0}, {"n_routed_experts", nullptr}}))));
  try {
    GLM4MoELiteModel m(GLM4MoELiteConfiguration::decode(liteConfig({{"rope_scaling", {{"type", "dynamic"}}}})));
    ADD_FAILURE() << "built";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupported RoPE type: dynamic");
  }
  // The block is built directly because a model without n_routed_experts creates no expert layer
  // and would not reach this check. The family name in the first field becomes the prefix of the
  // error text.
  GLM4MoERouting none{"GLM4MoELite", 32, 32, std::nullopt, std::nullopt, 2, 1, 1, true, 1.0f, "sigmoid", "noaux_tc"};
  try {
    GLM4MoE block(none);
    ADD_FAILURE() << "built";
  } catch (const InvalidConfigurationError& e) {
    EXPECT_EQ(std::string(e.what()), "GLM4MoELiteMoE requires nRoutedExperts");
  }
  // A plain Linear has no per-head weight, so the helper must reject it instead of multiplying
  // with the wrong shape.
  EXPECT_THROW(applyPerHead(mx::nn::Linear(2, 2), mx::zeros({1, 1, 1, 2})), std::invalid_argument);
}

TEST(GLM4MoELiteTest, LatentAttentionEqualsPerHeadAttention) {
  // The two variants cover both query paths: the low-rank pair with its norm, and the direct
  // projection, the latter with biases switched on.
  for (const ConfigJSON& v : {ConfigJSON{}, ConfigJSON{{"q_lora_rank", nullptr}, {"attention_bias", true}}}) {
    SCOPED_TRACE(v.dump());
    auto m = build(merged(v, {{"num_hidden_layers", 1}}), 5);
    auto& a = *m->model->layers[0]->attention;
    const int L = 6, H = 4, P = 32, R = 8, C = 32;
    auto x = mx::random::normal({1, L, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(8));
    // Weights are stored as [out, in], hence the transpose. Writing the product out keeps the
    // expected value independent of the layer's own forward pass.
    auto lin = [](const mx::nn::Linear& l, const mx::array& v) {
      auto y = mx::matmul(v, mx::transpose(l.weight));
      return l.bias ? mx::add(y, *l.bias) : y;
    };
    auto q = a.qProj ? lin(*a.qProj, x) : lin(*a.qBProj, (*a.qALayerNorm)(lin(*a.qAProj, x)));
    q = mx::transpose(mx::reshape(q, {1, L, H, P + R}), {0, 2, 1, 3});
    auto c = lin(*a.kvAProjWithMqa, x);
    auto latent = (*a.kvALayerNorm)(mx::slice(c, {0, 0, 0}, {1, L, C}));  // [1, L, C]
    // The rotary key is shared by all heads, so it is rotated once with a head axis of 1 and
    // repeated per head further down.
    auto kRot = (*a.rope)(mx::reshape(mx::slice(c, {0, 0, C}, {1, L, C + R}), {1, 1, L, R}), 0);
    // Per head: keys [latent W_h^T-folded | shared rotary key], values latent U_h^T.
    auto W = dynamic_cast<MultiLinear&>(*a.embedQ).weight, U = dynamic_cast<MultiLinear&>(*a.unembedOut).weight;
    // The latent [1, 1, L, C] broadcasts against W [H, C, P] to give one key set per head. Scores
    // agree with projecting the query into the latent space instead, since (q W^T) l^T = q (l
    // W)^T; that identity is what allows one latent to serve every head.
    auto keys = mx::concatenate({mx::matmul(mx::expand_dims(latent, 1), W), mx::repeat(kRot, H, 1)}, -1);
    auto values = mx::matmul(mx::expand_dims(latent, 1), mx::swapaxes(U, -1, -2));
    // Only the last 8 channels of each query are rotated; the first 32 carry no position and are
    // matched against the latent part of the key.
    auto queries = mx::concatenate({mx::slice(q, {0, 0, 0, 0}, {1, H, L, P}),
                                    (*a.rope)(mx::slice(q, {0, 0, 0, P}, {1, H, L, P + R}), 0)}, -1);
    auto scores = mx::multiply(mx::matmul(queries, mx::swapaxes(keys, -1, -2)), mx::array(a.scale));
    auto rows = mx::reshape(mx::arange(L, mx::int32), {L, 1}), cols = mx::reshape(mx::arange(L, mx::int32), {1, L});
    // Row i keeps columns 0 to i. The large negative fill turns into zero weight after the
    // softmax, matching the causal mask mode passed to the module.
    scores = mx::where(mx::less_equal(cols, rows), scores, mx::array(-1e30f));
    auto o = mx::reshape(mx::transpose(mx::matmul(mx::softmax(scores, -1), values), {0, 2, 1, 3}), {1, L, -1});
    // The four 16-wide head outputs were flattened to 64, the input width of o_proj.
    EXPECT_CLOSE(a(x, AttentionMaskMode::causal(), nullptr), lin(*a.oProj, o), 1e-4f);

    // The cache holds one latent and one rotary key per position, for one head.
    auto cache = m->newCache(nullptr);
    (*m)(tokens(5, 40, 1), &cache);
    (*m)(tokens(1, 40, 2), &cache);
    // Five prompt tokens plus one step make 6 positions. Each costs 40 + 32 = 72 numbers, where
    // ordinary per-head keys and values would cost 4 * (40 + 16) = 224.
    auto state = cache[0]->state();
    ASSERT_EQ(state.size(), 2u);
    EXPECT_EQ(state[0].shape(), (mx::Shape{1, 1, 6, C + R}));
    EXPECT_EQ(state[1].shape(), (mx::Shape{1, 1, 6, C}));
  }
  // The router ignores "scoring_func": softmax configurations route with the sigmoid.
  auto sig = build({}, 6), soft = build({{"scoring_func", "softmax"}}, 6);
  auto ids = tokens(7, 40, 3);
  EXPECT_CLOSE((*soft)(ids, nullptr), (*sig)(ids, nullptr), 1e-6f);
}

// embed_q [H, C, P] and unembed_out [H, Dv, C] as the checkpoint's kv_b_proj [H (P + Dv), C].
mx::array mergedKVB(const mx::array& embedQ, const mx::array& unembedOut) {
  // Swapping embed_q gives [H, P, C], so both parts end in the latent width and can be stacked
  // along the rows. Each head's rows stay together, its P key rows before its Dv value rows: here
  // 4 * (32 + 16) = 192 rows. The split depends on this order.
  auto w = mx::concatenate({mx::swapaxes(embedQ, -1, -2), unembedOut}, 1);
  return mx::reshape(w, {-1, w.shape(2)});
}

TEST(GLM4MoELiteTest, KVBProjectionSplitAndRewriting) {
  auto m = build({}, 2);
  auto& attn = *m->model->layers[1]->attention;
  auto W = dynamic_cast<MultiLinear&>(*attn.embedQ).weight, U = dynamic_cast<MultiLinear&>(*attn.unembedOut).weight;
  const std::string a = "model.layers.1.self_attn";
  auto key = [](int l, int e, const std::string& proj) {
    return "model.layers." + std::to_string(l) + ".mlp.experts." + std::to_string(e) + "." + proj + ".weight";
  };
  // The tiny placeholder tensors test key handling alone. With 3 hidden layers, indices 3 and 4
  // lie past the end, where prediction layers are stored.
  WeightMap in = {{a + ".kv_b_proj.weight", mergedKVB(W, U)},
                  {"lm_head.weight", mx::ones({2})},
                  {"model.layers.3.embed_tokens.weight", mx::ones({2})},
                  {"model.layers.4.input_layernorm.weight", mx::ones({2})},
                  {"model.layers.0.self_attn.embed_q.weight", mx::ones({2})}};
  for (int e = 0; e < 8; ++e) in.emplace(key(2, e, "up_proj"), mx::full({1, 2}, static_cast<float>(e)));
  // The dropped layers are num_hidden_layers up to num_hidden_layers + num_nextn_predict_layers -
  // 1. The default of 1 drops layer 3 and keeps 4, 0 keeps both, and 2 drops both.
  struct Case {
    ConfigJSON change;
    bool keeps3, keeps4;
  } cases[] = {{{}, false, true}, {{{"num_nextn_predict_layers", 0}}, true, true},
               {{{"num_nextn_predict_layers", 2}, {"tie_word_embeddings", true}}, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    GLM4MoELiteModel lite(GLM4MoELiteConfiguration::decode(liteConfig(c.change)));
    auto out = lite.sanitize(in);
    EXPECT_FALSE(out.count(a + ".kv_b_proj.weight"));
    // Zero tolerance is right for unquantized weights, because the split merely reshapes, slices
    // and transposes.
    EXPECT_CLOSE(out.at(a + ".embed_q.weight"), W, 0.0f);
    EXPECT_CLOSE(out.at(a + ".unembed_out.weight"), U, 0.0f);
    EXPECT_TRUE(out.count("lm_head.weight"));
    EXPECT_TRUE(out.count("model.layers.0.self_attn.embed_q.weight"));  // already converted: untouched
    // The eight separate [1, 2] expert tensors are stacked on a new leading axis.
    EXPECT_EQ(out.at("model.layers.2.mlp.switch_mlp.up_proj.weight").shape(), (mx::Shape{8, 1, 2}));
    EXPECT_EQ(out.count("model.layers.3.embed_tokens.weight"), c.keeps3 ? 1u : 0u);
    EXPECT_EQ(out.count("model.layers.4.input_layernorm.weight"), c.keeps4 ? 1u : 0u);
  }

  // 4-bit, kv_lora_rank 512 in groups of 64: bits and group read off the packed shapes.
  GLM4MoELiteModel wide(GLM4MoELiteConfiguration::decode(
      liteConfig({{"kv_lora_rank", 512}, {"qk_nope_head_dim", 64}, {"v_head_dim", 64}, {"num_hidden_layers", 1}})));
  auto kvb = mx::random::uniform(-0.5f, 0.5f, {4 * 128, 512}, mx::float32, mx::random::key(4));
  auto q = mx::quantize(kvb, 64, 4);
  // A row of 512 values at 4 bits fills 512 * 4 / 32 = 64 words and has 512 / 64 = 8 groups.
  // Reading backwards, 64 * 32 / 512 gives 4 bits and 512 / 8 gives groups of 64.
  ASSERT_EQ(q[0].shape(-1), 64);
  ASSERT_EQ(q[1].shape(-1), 8);
  const std::string b = "model.layers.0.self_attn";
  auto out = wide.sanitize({{b + ".kv_b_proj.weight", q[0]}, {b + ".kv_b_proj.scales", q[1]}, {b + ".kv_b_proj.biases", q[2]}});
  EXPECT_EQ(out.size(), 6u);
  // Groups run along the last axis. Transposing the key half makes that axis 64 wide, a single
  // group, so its packed data cannot be reused and must be quantized afresh; the value half keeps
  // its 512 columns and 8 groups.
  EXPECT_EQ(out.at(b + ".embed_q.weight").shape(), (mx::Shape{4, 512, 64 * 4 / 32}));
  EXPECT_EQ(out.at(b + ".embed_q.scales").shape(), (mx::Shape{4, 512, 1}));
  EXPECT_EQ(out.at(b + ".unembed_out.biases").shape(), (mx::Shape{4, 64, 8}));
  auto dq = mx::reshape(mx::dequantize(q[0], q[1], q[2], 64, 4), {4, 128, 512});
  auto v = mx::dequantize(out.at(b + ".unembed_out.weight"), out.at(b + ".unembed_out.scales"),
                          out.at(b + ".unembed_out.biases"), 64, 4);
  // The value half is rows 64 to 127 of each head. It has been rounded twice, and one 4-bit step
  // over a range of about 1 is roughly 0.067, so the bound allows about two steps.
  EXPECT_CLOSE(v, mx::slice(dq, {0, 64, 0}, {4, 128, 512}), 0.15f);
  try {
    wide.sanitize({{b + ".kv_b_proj.weight", q[0]}, {b + ".kv_b_proj.scales", q[1]}});
    ADD_FAILURE() << "split without biases";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("kv_b_proj.biases"), std::string::npos) << e.what();
  }
  // Three rows cannot be divided among 4 heads; this configuration needs 4 * (64 + 64) = 512.
  EXPECT_THROW(wide.sanitize({{b + ".kv_b_proj.weight", mx::zeros({3, 512})}}), std::runtime_error);
}

TEST(GLM4MoELiteTest, CachedDecodingEqualsTheFullPass) {
  // The second variant pairs the direct query projection with yarn, so rotary offsets and the
  // scale correction are also exercised while the cache grows.
  for (const ConfigJSON& v :
       {ConfigJSON{}, ConfigJSON{{"q_lora_rank", nullptr},
                                 {"rope_scaling", {{"type", "deepseek_yarn"}, {"factor", 4.0}, {"mscale_all_dim", 1.0},
                                                   {"original_max_position_embeddings", 64}}}}}) {
    SCOPED_TRACE(v.dump());
    auto m = build(v, 3);
    expectCachedEqualsFull(*m, 40, 36);
  }
}

TEST(GLM4MoELiteTest, CheckpointsWithKVBProjectionLoadThroughTheFactory) {
  testing::TempFolder t;
  auto reference = build({}, 7);
  // Norms and the router's gate stay in full precision. The second pattern does not match the
  // experts' gate_proj weights, which are quantized.
  auto isQuantized = [](const std::string& k) {
    return k.find("norm") == std::string::npos && k.find("mlp.gate.weight") == std::string::npos;
  };
  // Zero stands for an unquantized bfloat16 checkpoint.
  for (const int bits : {0, 4}) {
    SCOPED_TRACE(bits);
    auto params = flatParameters(*reference);
    WeightMap merged, expected;
    for (int l = 0; l < 3; ++l) {  // the checkpoint's form of the per-head maps
      const std::string a = "model.layers." + std::to_string(l) + ".self_attn.";
      auto kvb = mergedKVB(params.at(a + "embed_q.weight"), params.at(a + "unembed_out.weight"));
      params.erase(a + "embed_q.weight");
      params.erase(a + "unembed_out.weight");
      if (!bits) {
        merged.emplace(a + "kv_b_proj.weight", mx::astype(kvb, mx::bfloat16));
        // Nothing is added to expected on this path, as it is assigned as a whole after the loop.
        continue;
      }
      auto q = mx::quantize(kvb, 32, bits);
      merged.emplace(a + "kv_b_proj.weight", q[0]);
      merged.emplace(a + "kv_b_proj.scales", q[1]);
      merged.emplace(a + "kv_b_proj.biases", q[2]);
      // The loader splits the dequantized tensor and packs each half again.
      auto w = mx::reshape(mx::dequantize(q[0], q[1], q[2], 32, bits), {4, 48, 32});
      // The reference model is dense, so the expected halves are unpacked again. They must carry
      // both roundings, that of the stored tensor and that of the repacked half, or the comparison
      // would measure quantization error instead of loading errors.
      auto again = [&](const mx::array& h) {
        auto p = mx::quantize(mx::contiguous(h), 32, bits);
        return mx::dequantize(p[0], p[1], p[2], 32, bits);
      };
      expected.emplace(a + "embed_q.weight", again(mx::swapaxes(mx::slice(w, {0, 0, 0}, {4, 32, 32}), -1, -2)));
      expected.emplace(a + "unembed_out.weight", again(mx::slice(w, {0, 32, 0}, {4, 48, 32})));
    }
    WeightMap dequantized;
    WeightMap stored = bits ? quantizedCheckpoint(params, 32, bits, isQuantized, dequantized)
                            : converted(params, mx::bfloat16);
    auto checkpoint = perExpert(stored);
    for (auto& [k, v] : merged) checkpoint.emplace(k, v);
    // Layer 3 lies past the 3 hidden layers and has no module to receive it, so loading depends on
    // sanitize dropping it.
    checkpoint.emplace("model.layers.3.eh_proj.weight", mx::ones({32, 64}));  // the prediction layer
    if (bits)
      for (auto& [k, v] : dequantized) expected.emplace(k, v);
    else
      expected = converted(flatParameters(*reference), mx::bfloat16);
    auto config = bits ? liteConfig({{"quantization", {{"group_size", 32}, {"bits", bits}}}}) : liteConfig();
    // The seed has no bearing on the result, since the expected weights replace the random ones.
    auto plain = build({}, 7);
    load(*plain, expected);
    auto [context, diff] =
        loadAndCompare<GLM4MoELiteModel>(t, "glm4lite-" + std::to_string(bits), config, checkpoint, *plain, 40);
    EXPECT_LT(diff, 2e-2f);
    auto& attn = *dynamic_cast<GLM4MoELiteModel&>(*context.model).model->layers[2]->attention;
    // Comparing outputs would not show which layer type was installed, so the quantized and plain
    // per-head types are checked directly.
    EXPECT_EQ(dynamic_cast<QuantizedMultiLinear*>(attn.unembedOut.get()) != nullptr, bits == 4);
    EXPECT_EQ(dynamic_cast<MultiLinear*>(attn.embedQ.get()) != nullptr, bits == 0);
  }
  // One tensor is enough here, because the expected failure concerns the rotary type and not the
  // absent weights. The loader must pass the original message through.
  auto bad = writeFolder(t, "glm4lite-bad", liteConfig({{"rope_scaling", {{"type", "dynamic"}}}}),
                         WeightMap{{"lm_head.weight", mx::zeros({40, 32})}});
  EXPECT_NE(loadError(t, bad).find("Unsupported RoPE type: dynamic"), std::string::npos) << loadError(t, bad);
}

}  // namespace
}  // namespace lm::moe
