// The GPT-OSS family: layer kinds and their caches, YaRN settings, sink attention, top-k
// softmax routing with the clamped SwiGLU experts, the fused (converted and published)
// and MXFP4 checkpoint layouts, loading through the factory and cached decoding.
#include <cmath>

#include "lm/models/families/gpt_oss.h"
#include "lm/runtime/cache/quantized_kv_cache.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "moe_test_util.h"
#include "mx/quantized.h"

namespace lm::moe {
namespace {

// These tests compare a four-layer model with references computed from its own weights.
// gptOssConfig lays changes over one base configuration and build fills the decoded model from a
// seed; several tests build twice from one seed and rely on equal weights, changing one setting or
// loading other values in between. The checkpoint tests run the other way: fusedCheckpoint turns
// layer weights into the fused or blocked layouts, and sanitize or the factory has to bring them
// back. dequantizeMXFP4Blocks is checked alone against e2m1 before the layouts that need it.
ConfigJSON gptOssConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "gpt_oss"},   {"num_hidden_layers", 4},  {"num_local_experts", 6},
                  {"num_experts_per_tok", 2},  {"vocab_size", 40},        {"rms_norm_eps", 1e-5},
                  {"hidden_size", 32},         {"intermediate_size", 32}, {"head_dim", 8},
                  {"num_attention_heads", 4},  {"num_key_value_heads", 2}, {"sliding_window", 4},
                  {"rope_theta", 10000.0}};
  return merged(c, extra);
}

std::shared_ptr<GPTOSSModel> build(const ConfigJSON& extra, uint64_t seed = 1) {
  auto m = std::make_shared<GPTOSSModel>(GPTOSSConfiguration::decode(gptOssConfig(extra)));
  auto w = randomWeights(*m, seed);
  // Every layer draws its sinks with the same key, so layers with equally many heads get the same
  // values.
  for (auto& [k, v] : w)  // sinks of either sign, well away from zero
    if (k.ends_with(".sinks")) v = mx::random::uniform(-2.0f, 2.0f, v.shape(), mx::float32, mx::random::key(seed));
  load(*m, w);
  return m;
}

float sigmoidOf(float x) { return 1.0f / (1.0f + std::exp(-x)); }

TEST(GPTOSSTest, LayerKindsCachesAndConfiguration) {
  struct Case {
    ConfigJSON change;
    std::vector<std::string> kinds;
    // Index of the first layer of each kind, or 0 when there is none, as in the second row. In the
    // third row the plain "sliding" at index 1 does not count as "sliding_attention", so the index
    // is 2, yet that layer still gets a ring cache. The first row shows the alternation used when
    // layer_types is absent.
    size_t sliding, full;
  } cases[] = {
      {{}, {"sliding_attention", "full_attention", "sliding_attention", "full_attention"}, 0, 1},
      {{{"layer_types", {"full_attention", "full_attention", "full_attention", "full_attention"}}},
       {"full_attention", "full_attention", "full_attention", "full_attention"}, 0, 0},
      {{{"layer_types", {"full_attention", "sliding", "sliding_attention", "full_attention"}}},
       {"full_attention", "sliding", "sliding_attention", "full_attention"}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    GPTOSSModel m(GPTOSSConfiguration::decode(gptOssConfig(c.change)));
    EXPECT_EQ(m.model->layerTypes, c.kinds);
    EXPECT_EQ(m.model->slidingAttentionIndex, c.sliding);
    EXPECT_EQ(m.model->fullAttentionIndex, c.full);
    // Full layers keep everything; every other kind a ring of the window, nothing pinned.
    GenerateParameters p;
    // A general limit must not turn the full layers' caches into rings, nor replace the window of
    // 4 in the sliding ones.
    p.maxKVSize = 100;
    auto caches = m.newCache(&p);
    ASSERT_EQ(caches.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      auto* r = dynamic_cast<RotatingKVCache*>(caches[i].get());
      // Whether a layer gets a ring depends on its kind not being exactly "full_attention".
      EXPECT_EQ(r == nullptr, c.kinds[i] == "full_attention") << i;
      if (r) {
        EXPECT_EQ(r->maxCacheSize(), 4);
        EXPECT_EQ(r->keep(), 0);
        EXPECT_EQ(r->step(), 256);
      }
    }
    EXPECT_EQ(m.kvHeads(), (std::vector<int>{2, 2, 2, 2}));
    EXPECT_EQ(m.loraLayers().size(), 4u);
    EXPECT_EQ(GPTOSSConfiguration::decode(m.configuration.encode()).encode(), m.configuration.encode());
  }

  // There is one sink per query head, hence 4 and not the 2 of the key/value heads. The key bias
  // has 2 * 8 = 16 entries. Expert tensors carry the 6 experts as their first axis, in the biases
  // too.
  auto shapes = parameterShapes(GPTOSSModel(GPTOSSConfiguration::decode(gptOssConfig())));
  const std::string l = "model.layers.3.";
  for (const auto& [name, shape] : std::map<std::string, mx::Shape>{
           {"self_attn.sinks", {4}},
           {"self_attn.q_proj.weight", {32, 32}},
           {"self_attn.q_proj.bias", {32}},
           {"self_attn.k_proj.bias", {16}},
           {"self_attn.v_proj.weight", {16, 32}},
           {"self_attn.o_proj.bias", {32}},
           {"mlp.router.weight", {6, 32}},
           {"mlp.router.bias", {6}},
           {"mlp.experts.gate_proj.weight", {6, 32, 32}},
           {"mlp.experts.up_proj.bias", {6, 32}},
           {"mlp.experts.down_proj.bias", {6, 32}},
           {"post_attention_layernorm.weight", {32}}})
    EXPECT_EQ(shapes[l + name], shape) << name;
  EXPECT_EQ(shapes["lm_head.weight"], (mx::Shape{40, 32}));
  // A layer has 19 tensors: 8 for the four attention projections with biases, 1 for the sinks, 2
  // for the router, 6 for the three expert projections and 2 layer norms. The embedding, the final
  // norm and the head make the other 3, so 79 in all.
  EXPECT_EQ(shapes.size(), 4u * 19 + 3);

  // "rope_scaling" always means YaRN; absent means factor 1 at base rope_theta (150000
  // when absent).
  struct Rope {
    ConfigJSON change;
    float factor, base, betaFast;
    int original;
  } ropes[] = {
      {{{"rope_theta", nullptr}}, 1, 150000, 32, 4096},
      {{{"rope_scaling", ConfigJSON::object()}}, 32, 10000, 32, 4096},
      {{{"rope_scaling", {{"rope_type", "linear"}, {"factor", 8}}}}, 8, 10000, 32, 4096},
      {{{"rope_scaling", {{"factor", "8"}, {"original_max_position_embeddings", 4096.0}, {"beta_fast", {16}}}}},
       32, 10000, 16, 4096},
      {{{"rope_scaling", {{"factor", 4.0}, {"original_max_position_embeddings", 2048}}}}, 4, 10000, 32, 2048},
  };
  // An empty "rope_scaling" object takes factor 32. The type "linear" is ignored but its factor 8
  // is used. A factor given as the string "8" is not read as a number and falls back to 32, while
  // a list for beta_fast supplies its first element, 16, and 4096.0 is accepted as an integer.
  for (const auto& r : ropes) {
    SCOPED_TRACE(r.change.dump());
    GPTOSSModel m(GPTOSSConfiguration::decode(gptOssConfig(r.change)));
    const auto& rope = *m.model->layers[0]->selfAttn->rope;
    EXPECT_EQ(rope.scalingFactor, r.factor);
    EXPECT_EQ(rope.betaFast, r.betaFast);
    EXPECT_EQ(rope.originalMaxPositionEmbeddings, r.original);
    EXPECT_EQ(rope.mscale, 1.0f);
    EXPECT_EQ(rope.mscaleAllDim, 0.0f);
    EXPECT_EQ(m.configuration.ropeTheta, r.base);
  }

  // These keys have no default, so a null must fail while decoding.
  for (const char* key : {"head_dim", "sliding_window", "num_local_experts", "model_type"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(GPTOSSConfiguration::decode(gptOssConfig({{key, nullptr}})), DecodingError);
  }
  // layer_types must be a list; a single string is a type error and not a one-entry list.
  EXPECT_THROW(GPTOSSConfiguration::decode(gptOssConfig({{"layer_types", "sliding_attention"}})), DecodingError);
  // Each change has a single key, which is also the word the error is expected to name. Among
  // them, 4 heads cannot share 3 key/value heads, 7 experts cannot be picked out of 6, an odd head
  // width cannot be rotated in pairs, and one layer kind does not cover 4 layers.
  for (const ConfigJSON& change :
       {ConfigJSON{{"num_key_value_heads", 0}}, ConfigJSON{{"head_dim", 7}}, ConfigJSON{{"num_key_value_heads", 3}},
        ConfigJSON{{"num_experts_per_tok", 7}}, ConfigJSON{{"num_hidden_layers", 5}},
        ConfigJSON{{"layer_types", {"full_attention"}}}, ConfigJSON{{"sliding_window", 0}}}) {
    SCOPED_TRACE(change.dump());
    expectRefused<GPTOSSModel, GPTOSSConfiguration>(gptOssConfig(change), change.begin().key());
  }
}

// The gate is limited from above only, the up projection on both sides. The cases put values on
// each side of both limits and exactly on them.
TEST(GPTOSSTest, ClampedSwiGLU) {
  struct Case {
    float gate, up;
  } cases[] = {{0.5f, 0.25f}, {9.0f, 1.0f}, {-9.0f, 2.0f}, {1.0f, 12.0f}, {-2.0f, -30.0f}, {7.0f, -7.0f}};
  std::vector<float> g, u;
  for (const auto& c : cases) g.push_back(c.gate), u.push_back(c.up);
  const int n = static_cast<int>(g.size());
  // The up projection is the first argument and the gate the second. The function is not
  // symmetric, so swapping them changes the result.
  auto out = clampedSwiGLU(mx::array(u.data(), {n}, mx::float32), mx::array(g.data(), {n}, mx::float32));
  auto got = floatValues(out);
  for (int i = 0; i < n; ++i) {
    // Gate 9 and up 1 give 7 * sigmoid(11.914) * 2, about 14. Gate -9 stays -9, since there is no
    // lower limit on it. Gate 7 and up -7 give about 7 * (-6) = -42.
    const float gc = std::min(g[i], 7.0f), uc = std::clamp(u[i], -7.0f, 7.0f);
    EXPECT_NEAR(got[i], gc * sigmoidOf(1.702f * gc) * (uc + 1.0f), 1e-5f) << g[i] << " " << u[i];
  }
  // Half-precision projections give a float32 result.
  auto half = clampedSwiGLU(mx::astype(mx::array(u.data(), {n}, mx::float32), mx::bfloat16),
                            mx::astype(mx::array(g.data(), {n}, mx::float32), mx::bfloat16));
  EXPECT_EQ(half.dtype(), mx::float32);
}

// Recomputes each token alone, one expert at a time, so that no batching or sorting of tokens
// takes part in the reference.
TEST(GPTOSSTest, RoutingEqualsAPlainComputation) {
  // k = 4: 15 tokens route 60 pairs unsorted, 16 tokens 64 pairs through the sorted path.
  auto m = build({{"num_experts_per_tok", 4}, {"num_hidden_layers", 2}}, 3);
  auto& block = *m->model->layers[1]->mlp;
  const auto& ex = *block.experts;
  for (int L : {1, 15, 16}) {
    SCOPED_TRACE(L);
    auto x = mx::random::normal({1, L, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(L));
    std::vector<mx::array> rows;
    for (int t = 0; t < L; ++t) {
      // The token becomes a plain vector, so weight times row gives its 6 logits directly.
      auto row = mx::reshape(mx::slice(x, {0, t, 0}, {1, t + 1, 32}), {32});
      auto logits = floatValues(mx::add(mx::matmul(block.router->weight, row), *block.router->bias));
      auto chosen = topK(logits, 4);
      // The softmax runs over the 4 chosen experts, not over all 6. Subtracting the largest logit
      // first leaves the ratios alone and keeps exp from overflowing. Logits 2, 1, 1, 0 become 1,
      // 0.368, 0.368, 0.135 with sum 1.871, so the first expert weighs about 0.534.
      float mx_ = -1e30f, sum = 0;
      for (int e : chosen) mx_ = std::max(mx_, logits[e]);
      for (int e : chosen) sum += std::exp(logits[e] - mx_);
      auto out = mx::zeros({32});
      for (int e : chosen) {
        // Takes expert e's matrix out of the stacked tensor, with the expert axis removed.
        auto w = [&](const SwitchLinear& s) { return mx::take(s.weight, e, 0); };
        auto b = [&](const SwitchLinear& s) { return mx::take(*s.bias, e, 0); };
        auto g = mx::add(mx::matmul(w(*ex.gateProj), row), b(*ex.gateProj));
        auto u = mx::add(mx::matmul(w(*ex.upProj), row), b(*ex.upProj));
        // Uses the activation from the model itself, which ClampedSwiGLU checks separately, so a
        // mismatch here points to routing or to the choice of expert weights.
        auto y = mx::add(mx::matmul(w(*ex.downProj), clampedSwiGLU(u, g)), b(*ex.downProj));
        out = mx::add(out, mx::multiply(y, mx::array(std::exp(logits[e] - mx_) / sum)));
      }
      rows.push_back(out);
    }
    EXPECT_CLOSE(block(x), mx::reshape(mx::stack(rows, 0), {1, L, 32}), 1e-5f);
  }
}

// Sinks enter the softmax as extra scores but bring no value, so they only take weight away from
// the real positions. Compares this with a plain reference and then repeats it with the sinks at
// zero.
TEST(GPTOSSTest, SinksTakeSoftmaxWeightWithoutValue) {
  // Heads of 32 so that a quantized cache can hold them.
  const ConfigJSON wide = {{"num_hidden_layers", 2}, {"head_dim", 32}};
  auto m = build(wide, 4);
  auto& attn = *m->model->layers[0]->selfAttn;
  const int L = 6, hd = 32;
  auto x = mx::random::normal({1, L, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
  // The bias is read without a check because all four attention projections have one in this
  // family.
  auto lin = [](const mx::nn::Linear& l, const mx::array& a) {
    return mx::add(mx::matmul(a, mx::transpose(l.weight)), *l.bias);
  };
  // Takes the sinks as an argument so that one reference serves both models. It reads the
  // projections of the first model, which is valid for the second because both come from seed 4.
  auto reference = [&](const std::optional<mx::array>& sinks) {
    auto split = [&](const mx::array& a, int h) { return mx::transpose(mx::reshape(a, {1, L, h, hd}), {0, 2, 1, 3}); };
    // Queries and keys are rotated from position 0, which matches a call without a cache. Values
    // are left unrotated.
    auto q = (*attn.rope)(split(lin(*attn.qProj, x), 4), 0);
    auto k = (*attn.rope)(split(lin(*attn.kProj, x), 2), 0);
    auto v = split(lin(*attn.vProj, x), 2);
    return lin(*attn.oProj, referenceAttention(q, k, v, 1.0f / std::sqrt(static_cast<float>(hd)), sinks));
  };
  EXPECT_TRUE(attn.sinksActive());
  EXPECT_CLOSE(attn(x, AttentionMaskMode::causal(), nullptr), reference(attn.sinks), 1e-5f);
  // Non-zero sinks refuse a quantized cache.
  QuantizedKVCache quantized(32, 8);
  try {
    attn(x, AttentionMaskMode::causal(), &quantized);
    ADD_FAILURE() << "attended over a quantized cache";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Quantized attention does not support non-zero sinks.");
  }
  // The refusal has to come before the cache is written, so that the caller's cache is left as it
  // was.
  EXPECT_EQ(quantized.offset(), 0);

  // The same model with all sinks zero attends plainly and accepts a quantized cache.
  auto plain = build(wide, 4);
  // Only the sinks of layer 0 are replaced. The other weights must stay as built, or the shared
  // reference would no longer apply.
  load(*plain, {{"model.layers.0.self_attn.sinks", mx::zeros({4})}});
  auto& zero = *plain->model->layers[0]->selfAttn;
  EXPECT_FALSE(zero.sinksActive());
  EXPECT_CLOSE(zero(x, AttentionMaskMode::causal(), nullptr), reference(std::nullopt), 1e-5f);
  QuantizedKVCache q2(32, 8);
  auto viaQuantized = zero(x, AttentionMaskMode::causal(), &q2);
  // The limit is wider than the 1e-5 used above because keys and values were rounded to be stored
  // in the cache.
  EXPECT_CLOSE(viaQuantized, reference(std::nullopt), 0.05f);
  // Shows that the cache really took the 6 positions and was not bypassed.
  EXPECT_EQ(q2.offset(), L);
}

TEST(GPTOSSTest, CachedDecodingEqualsTheFullPass) {
  // A window of 4 positions: the 5-token prompt and the later steps run past it.
  for (const ConfigJSON& v : {ConfigJSON{}, ConfigJSON{{"layer_types", {"full_attention", "sliding_attention",
                                                                          "sliding", "full_attention"}},
                                                       {"num_experts_per_tok", 4}}}) {
    SCOPED_TRACE(v.dump());
    auto m = build(v, 5);
    expectCachedEqualsFull(*m, 40, 20);
  }
  // Without caches a sliding layer sees only its window: a long prompt's last logits
  // differ from a model whose window covers everything.
  auto narrow = build({}, 6), wide = build({{"sliding_window", 64}}, 6);
  auto ids = tokens(12, 40, 1);
  auto a = (*narrow)(ids, nullptr), b = (*wide)(ids, nullptr);
  // The first 4 positions see at most 4 tokens, themselves included, so a window of 4 hides
  // nothing from them. The last position, index 11, loses its older tokens in the sliding layers
  // and must differ.
  EXPECT_CLOSE(mx::slice(a, {0, 0, 0}, {1, 4, 40}), mx::slice(b, {0, 0, 0}, {1, 4, 40}), 1e-5f);
  EXPECT_GT(maxAbsDiff(mx::slice(a, {0, 11, 0}, {1, 12, 40}), mx::slice(b, {0, 11, 0}, {1, 12, 40})), 1e-3f);
  // A short cache list is refused.
  KVCacheList one = {std::make_shared<KVCacheSimple>()};
  EXPECT_THROW((*narrow)(ids, &one), std::invalid_argument);
}

// The E2M1 value of a 4-bit code.
float e2m1(int code) {
  const float magnitude[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
  // The low three bits pick the magnitude and bit 3 the sign. Code 11 is 8 + 3, so it means -1.5.
  return (code & 8 ? -1.0f : 1.0f) * magnitude[code & 7];
}

TEST(GPTOSSTest, MXFP4Blocks) {
  // The worked example: byte 0x21 at exponent 1 gives 1.0 then 2.0.
  auto one = GPTOSSModel::dequantizeMXFP4Blocks(mx::full({1, 1, 1}, 0x21, mx::uint8), mx::full({1, 1}, 128, mx::uint8));
  EXPECT_EQ(one.dtype(), mx::bfloat16);
  EXPECT_EQ(one.shape(), (mx::Shape{1, 2}));
  EXPECT_EQ(floatValues(one), (std::vector<float>{1.0f, 2.0f}));
  // Checkpoint-sized groups (16 bytes) and odd ones agree with the code table.
  for (int bk : {16, 3}) {
    SCOPED_TRACE(bk);
    // The bytes run from 0 to 255, so all codes can occur in either half. The scale bytes 120 to
    // 133 stand for 2^-7 to 2^6.
    auto blocks = mx::random::randint(0, 256, {2, 3, 2, bk}, mx::int32, mx::random::key(bk));
    auto scales = mx::random::randint(120, 134, {2, 3, 2}, mx::int32, mx::random::key(bk + 1));
    auto out = GPTOSSModel::dequantizeMXFP4Blocks(mx::astype(blocks, mx::uint8), mx::astype(scales, mx::uint8));
    // Each byte holds two values and each row has two groups, which are joined into one axis: 2 *
    // 2 * bk.
    ASSERT_EQ(out.shape(), (mx::Shape{2, 3, 4 * bk}));
    auto b = floatValues(blocks), s = floatValues(scales), got = floatValues(out);
    for (size_t i = 0; i < b.size(); ++i) {
      const int byte = static_cast<int>(b[i]);
      // One scale covers a group of bk bytes. With bk = 16, byte 20 uses scale 1.
      const float scale = std::ldexp(1.0f, static_cast<int>(s[i / bk]) - 127);
      // Exact equality is fair here: a table value has at most two significant bits and the scale
      // is a power of two, so bf16 holds the product without rounding.
      EXPECT_EQ(got[2 * i], e2m1(byte & 15) * scale) << i;
      EXPECT_EQ(got[2 * i + 1], e2m1(byte >> 4) * scale) << i;
    }
  }
  // The blocks have leading shape {2, 3} and the scales {2, 2}, so some groups would have no scale
  // of their own.
  EXPECT_THROW(GPTOSSModel::dequantizeMXFP4Blocks(mx::zeros({2, 3, 16}, mx::uint8), mx::zeros({2, 2}, mx::uint8)),
               std::runtime_error);
}

// The checkpoint layouts of one expert layer, from a built model's weights.
WeightMap fusedCheckpoint(const WeightMap& w, bool mxfp4) {
  WeightMap out;
  // Collects the two halves of each fused tensor under its fused name, gate in slot 0 and up in
  // slot 1, since the map may deliver them in any order.
  std::map<std::string, std::array<std::optional<mx::array>, 2>> pairs;
  for (const auto& [k, v] : w) {
    const bool expert = k.find(".experts.") != std::string::npos, bias = k.ends_with("bias");
    const auto gate = k.find(".gate_proj."), up = k.find(".up_proj.");
    // A key holds just one of the two names and the other search gives npos, so the smaller
    // position is the one found. The ".weight" suffix is dropped from the fused name.
    if (expert && (gate != std::string::npos || up != std::string::npos))
      pairs[k.substr(0, std::min(gate, up)) + (bias ? ".gate_up_proj_bias" : ".gate_up_proj")][up != std::string::npos] = v;
    else if (expert)
      out.emplace(k.substr(0, k.find(".down_proj.")) + (bias ? ".down_proj_bias" : ".down_proj"), v);
    else
      out.emplace(k, v);
  }
  for (const auto& [k, gu] : pairs) {
    // Rows interleaved: gate row 0, up row 0, gate row 1, ...
    const int axis = k.ends_with("bias") ? -1 : -2;
    // Stacking puts the new axis of 2 directly behind the row axis, giving [E, I, 2, D]. Reshaping
    // to [E, 2I, D] then alternates the rows. Stacking in front of the row axis would put all gate
    // rows before all up rows.
    auto both = mx::stack({*gu[0], *gu[1]}, axis);
    mx::Shape s = gu[0]->shape();
    s[s.size() + axis] *= 2;
    out.emplace(k, mx::reshape(both, s));
  }
  if (!mxfp4) return out;
  WeightMap blocked;
  for (const auto& [k, v] : out) {
    // Only the weights are blocked. The bias names end in "_bias", so they fall through here with
    // everything outside the experts.
    if (!(k.ends_with("gate_up_proj") || k.ends_with("down_proj"))) {
      blocked.emplace(k, v);
      continue;
    }
    // mxfp4 words are the blocks' bytes; the scales are the exponent bytes.
    auto q = mx::quantize(v, std::nullopt, std::nullopt, "mxfp4");
    mx::Shape bs = v.shape();
    // A group is 32 values of 4 bits, that is 16 bytes. The last axis must therefore be a multiple
    // of 32, and a row of 32 becomes one group.
    bs.back() /= 32;
    auto blocks = mx::reshape(mx::view(q[0], mx::uint8), [&] {
      mx::Shape s = bs;
      s.push_back(16);
      return s;
    }());
    blocked.emplace(k + "_blocks", blocks);
    blocked.emplace(k + "_scales", q[1]);
  }
  return blocked;
}

// Uses consecutive numbers as weights, so that each output shows which input row it came from. The
// cases after that cover tensors that need no split and blocks that must be decoded first.
TEST(GPTOSSTest, SanitizeSplitsInterleavedRows) {
  GPTOSSModel m(GPTOSSConfiguration::decode(gptOssConfig({{"num_hidden_layers", 2}})));
  const std::string p = "model.layers.0.mlp.experts.";
  WeightMap w = {{p + "gate_up_proj", mx::reshape(mx::arange(0.0f, 24.0f, 1.0f), {2, 4, 3})},
                 {p + "gate_up_proj_bias", mx::reshape(mx::arange(0.0f, 8.0f, 1.0f), {2, 4})},
                 {p + "down_proj", mx::ones({2, 3, 2})},
                 {p + "down_proj_bias", mx::ones({2, 3})},
                 {"model.layers.0.self_attn.sinks", mx::ones({4})},
                 {"lm_head.weight", mx::ones({1})}};
  auto out = m.sanitize(w);
  // Gate, up and down each give a weight and a bias, which makes 6; the sinks and the head pass
  // through.
  EXPECT_EQ(out.size(), 8u);
  // Row r of expert e holds 12e + 3r .. 12e + 3r + 2; gate takes rows 0 and 2, up 1 and 3.
  EXPECT_EQ(floatValues(out.at(p + "gate_proj.weight")),
            (std::vector<float>{0, 1, 2, 6, 7, 8, 12, 13, 14, 18, 19, 20}));
  EXPECT_EQ(floatValues(out.at(p + "up_proj.weight")), (std::vector<float>{3, 4, 5, 9, 10, 11, 15, 16, 17, 21, 22, 23}));
  // Biases follow the rows: expert 0 holds 0 to 3, so its gate takes 0 and 2 and its up projection
  // 1 and 3.
  EXPECT_EQ(floatValues(out.at(p + "gate_proj.bias")), (std::vector<float>{0, 2, 4, 6}));
  EXPECT_EQ(floatValues(out.at(p + "up_proj.bias")), (std::vector<float>{1, 3, 5, 7}));
  EXPECT_EQ(out.at(p + "gate_proj.weight").shape(), (mx::Shape{2, 2, 3}));
  for (const char* k : {"down_proj.weight", "down_proj.bias"}) EXPECT_TRUE(out.count(p + k)) << k;
  EXPECT_TRUE(out.count("model.layers.0.self_attn.sinks"));
  EXPECT_TRUE(out.count("lm_head.weight"));

  // Already in the layer layout (also quantized): unchanged.
  WeightMap ready = {{p + "gate_proj.weight", mx::ones({2})}, {p + "gate_proj.scales", mx::ones({2})},
                     {p + "down_proj", mx::ones({2})}};
  auto same = m.sanitize(ready);
  EXPECT_EQ(same.size(), 3u);
  EXPECT_TRUE(same.count(p + "down_proj"));

  // MXFP4 blocks: scales vanish, blocks without scales are dropped, the rest is split.
  WeightMap blocked = {{p + "gate_up_proj_blocks", mx::full({1, 2, 1, 1}, 0x21, mx::uint8)},
                       {p + "gate_up_proj_scales", mx::full({1, 2, 1}, 128, mx::uint8)},
                       {p + "down_proj_blocks", mx::zeros({1, 2, 1, 1}, mx::uint8)},
                       {"model.norm.weight", mx::ones({32})}};
  auto d = m.sanitize(blocked);
  // The gate, the up projection and the norm are left. The down_proj blocks have no scales and
  // cannot be decoded.
  EXPECT_EQ(d.size(), 3u);
  EXPECT_EQ(floatValues(d.at(p + "gate_proj.weight")), (std::vector<float>{1, 2}));
  EXPECT_EQ(floatValues(d.at(p + "up_proj.weight")), (std::vector<float>{1, 2}));
  EXPECT_EQ(d.at(p + "up_proj.weight").dtype(), mx::bfloat16);
  EXPECT_TRUE(d.count("model.norm.weight"));
  // Three rows of scales against two rows of blocks must raise an error from sanitize too, not
  // only from the decoder.
  blocked.insert_or_assign(p + "gate_up_proj_scales", mx::full({1, 3, 1}, 128, mx::uint8));
  EXPECT_THROW(m.sanitize(blocked), std::runtime_error);
}

TEST(GPTOSSTest, SanitizeTransposesThePublishedLayout) {
  // Published bfloat16 checkpoints hold x @ W matrices: gate_up_proj [E, D, 2I] with gate
  // and up in alternate columns, down_proj [E, I, D]. With D = 2I the fused tensor is
  // square and down_proj tells the layouts apart.
  const std::string p = "model.layers.1.mlp.experts.";
  // Picks every second column from start and turns the columns into rows, which is the [E, I, D]
  // order that the layer stores.
  auto columns = [](const mx::array& v, int start) {
    return floatValues(mx::swapaxes(mx::slice(v, {0, 0, start}, v.shape(), {1, 1, 2}), 1, 2));
  };
  // Hidden size is 32. With I = 32 the fused tensor is 32 by 64, so its own shape shows the
  // layout, while down_proj is square. With I = 16 the fused tensor is 32 by 32 and down_proj
  // decides: 16 by 32 is the published form, 32 by 16 the converted one.
  for (int I : {32, 16}) {
    SCOPED_TRACE(I);
    GPTOSSModel m(GPTOSSConfiguration::decode(gptOssConfig({{"num_hidden_layers", 2}, {"intermediate_size", I}})));
    auto fused = mx::random::normal({2, 32, 2 * I}, mx::float32, 0.0f, 1.0f, mx::random::key(I));
    auto down = mx::random::normal({2, I, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(I + 1));
    auto out = m.sanitize({{p + "gate_up_proj", fused}, {p + "down_proj", down}});
    EXPECT_EQ(out.at(p + "gate_proj.weight").shape(), (mx::Shape{2, I, 32}));
    EXPECT_EQ(floatValues(out.at(p + "gate_proj.weight")), columns(fused, 0));
    EXPECT_EQ(floatValues(out.at(p + "up_proj.weight")), columns(fused, 1));
    EXPECT_EQ(floatValues(out.at(p + "down_proj.weight")), floatValues(mx::swapaxes(down, 1, 2)));
    // The converted layout of the same sizes stays as it is.
    auto rows = mx::swapaxes(fused, 1, 2), converted = mx::swapaxes(down, 1, 2);
    auto kept = m.sanitize({{p + "gate_up_proj", rows}, {p + "down_proj", converted}});
    EXPECT_EQ(floatValues(kept.at(p + "gate_proj.weight")), columns(fused, 0));
    EXPECT_EQ(floatValues(kept.at(p + "down_proj.weight")), floatValues(converted));
  }
}

// Each variant writes the same weights in another layout and loads them through the factory. The
// logits must match a model given the plain values that the layout stands for.
TEST(GPTOSSTest, CheckpointsLoadThroughTheFactory) {
  testing::TempFolder t;
  auto reference = build({}, 7);
  WeightMap weights;
  // All variants start from bf16 values, so that the comparison does not include the rounding from
  // float32 to bf16.
  for (const auto& [k, v] : mx::nn::flatten(reference->parameters())) weights.emplace(k, mx::astype(v, mx::bfloat16));
  auto ids = tokens(9, 40, 3);

  struct Variant {
    const char* name;
    std::function<WeightMap(WeightMap*)> checkpoint;  // fills the weights it stands for
    ConfigJSON extra;
    float tolerance;
  } variants[] = {
      {"bf16-fused", [&](WeightMap* d) { *d = weights; return fusedCheckpoint(weights, false); }, {}, 1e-2f},
      {"bf16-published",
       [&](WeightMap* d) {
         *d = weights;
         // Swapping the last two axes of the converted form gives the published one. The biases
         // have no such pair of axes to swap, and their names do not match the test below.
         auto out = fusedCheckpoint(weights, false);
         for (auto& [k, v] : out)
           if (k.ends_with("gate_up_proj") || k.ends_with("down_proj")) v = mx::swapaxes(v, -1, -2);
         return out;
       },
       {},
       1e-2f},
      {"mxfp4-blocks",
       [&](WeightMap* d) {
         // The blocks stand for the bf16 weights rounded to mxfp4.
         *d = weights;
         for (auto& [k, v] : *d)
           if (k.find(".experts.") != std::string::npos && k.ends_with(".weight")) {
             // Groups run along a row, and interleaving moves whole rows. Rounding gate and up
             // separately therefore gives the same values as rounding the fused tensor.
             auto q = mx::quantize(v, std::nullopt, std::nullopt, "mxfp4");
             v = mx::dequantize(q[0], q[1], std::nullopt, std::nullopt, std::nullopt, "mxfp4", mx::bfloat16);
           }
         // Receives the unrounded weights, since fusedCheckpoint does the quantizing itself;
         // rounding happens once on either side of the comparison.
         return fusedCheckpoint(weights, true);
       },
       {},
       1e-2f},
      {"mlx-mxfp4",
       [&](WeightMap* d) {
         auto q = quantizedCheckpoint(weights, "mxfp4", d);
         for (auto& [k, v] : *d) v = mx::astype(v, mx::bfloat16);  // mxfp4 values are exact in bf16
         return q;
       },
       {{"quantization", {{"group_size", 32}, {"bits", 4}, {"mode", "mxfp4"}}}},
       5e-2f},  // quantized kernels may round activations on the way
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    WeightMap standsFor;
    auto checkpoint = v.checkpoint(&standsFor);
    auto folder = writeFolder(t, v.name, merged(gptOssConfig(), v.extra), checkpoint);
    auto context = loadFolder(t, folder);
    auto* model = dynamic_cast<GPTOSSModel*>(context.model.get());
    ASSERT_TRUE(model);
    // Seed 7 supplies the structure and starting values, then the load puts in what this variant's
    // checkpoint stands for.
    auto expected = build({}, 7);
    load(*expected, standsFor);
    EXPECT_CLOSE((*model)(ids, nullptr), (*expected)(ids, nullptr), v.tolerance);
    if (std::string(v.name) == "mlx-mxfp4") {
      // This layout must run on quantized experts. Expanding them to floats would give close
      // logits too, so the comparison above would not notice.
      EXPECT_EQ(model->model->layers[0]->mlp->experts->gateProj->type_name(), "QuantizedSwitchLinear");
    }
  }

  // Configuration errors reach the caller with the reason.
  auto bad = writeFolder(t, "odd-head", gptOssConfig({{"head_dim", 7}}), weights);
  EXPECT_NE(loadError(t, bad).find("head_dim must be even"), std::string::npos) << loadError(t, bad);
}

}  // namespace
}  // namespace lm::moe
