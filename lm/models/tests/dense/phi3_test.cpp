// The Phi3 family: fused projections split at the right points, the choice between the
// plain and the short/long factor rotary embedding, partial rotation, tied heads.
#include "../model_test_util.h"
#include "lm/models/families/phi3.h"
#include "lm/runtime/layers/rope.h"

namespace lm::modeltest {
namespace {

// Checks the Phi3 model against a network written with plain array operations. phi3Config gives a
// small base JSON, width 64 with 4 heads of 16, and longRope adds a scaling entry with two factor
// lists. Tests decode the merged JSON, build a model, load random weights where outputs matter,
// and compare with reference, which reads weights and sizes from that same model. The rotary
// periods and magnitude are worked out in the tests and handed to reference, so the long-rope
// table is checked independently of the model's own.
ConfigJSON phi3Config(const ConfigJSON& extra = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "phi3"},       {"hidden_size", 64},         {"num_hidden_layers", 2},
                  {"intermediate_size", 96},     {"num_attention_heads", 4},  {"num_key_value_heads", 2},
                  {"rms_norm_eps", 1e-5},        {"vocab_size", 40},          {"max_position_embeddings", 4096},
                  {"original_max_position_embeddings", 1024}};
  return merged(c, extra);
}

// n must be half the rotated width: 8 for whole heads of 16, 6 when 12 of the 16 are rotated.
// Short factors run 1.0, 1.1, 1.2 and long ones 2.0, 2.5, 3.0, so the lists differ at every index
// and mixing them up changes the output.
ConfigJSON longRope(const char* type, int n, ConfigJSON extra = ConfigJSON::object()) {
  std::vector<double> s, l;
  for (int i = 0; i < n; ++i) {
    s.push_back(1.0 + 0.1 * i);
    l.push_back(2.0 + 0.5 * i);
  }
  return merged(ConfigJSON{{"type", type}, {"short_factor", s}, {"long_factor", l}}, extra);
}

TEST(Phi3Test, ConfigurationKeys) {
  auto c = Phi3Configuration::decode(phi3Config({{"rope_scaling", longRope("longrope", 8, {{"long_mscale", 1.5}})}}));
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_FLOAT_EQ(c.partialRotaryFactor, 1.0f);
  EXPECT_FALSE(c.tieWordEmbeddings);
  ASSERT_TRUE(c.ropeScaling);
  EXPECT_EQ(c.ropeScaling->type, "longrope");
  EXPECT_EQ(c.ropeScaling->longMScale, 1.5f);
  EXPECT_EQ(c.ropeScaling->shortFactor->size(), 8u);
  // Compares encoded forms, so defaults filled in by the first decode must survive being written
  // and read again.
  EXPECT_EQ(Phi3Configuration::decode(c.encode()).encode(), c.encode());
  // An explicit null counts as no scaling, not as a malformed entry.
  EXPECT_FALSE(Phi3Configuration::decode(phi3Config({{"rope_scaling", nullptr}})).ropeScaling);
  // Both position counts are required, also without long-rope scaling.
  for (const char* key : {"original_max_position_embeddings", "max_position_embeddings"})
    EXPECT_THROW(Phi3Configuration::decode(merged(phi3Config(), {{key, nullptr}})), DecodingError) << key;
  // A list key holding a string fails while decoding, before a model is built.
  EXPECT_THROW(Phi3Configuration::decode(phi3Config({{"rope_scaling", {{"short_factor", "x"}}}})), DecodingError);
}

TEST(Phi3Test, RotaryEmbeddingChoice) {
  // The long-rope embedding needs type "longrope" or "su" and both factor lists; with one list
  // missing the model falls back to the plain embedding. There only "linear" with a factor changes
  // the scale, to 1 / factor, so 4 gives 0.25. Other types, or a factor without a type, leave it
  // at 1. A one-entry list is accepted for 8 frequencies.
  struct Case {
    ConfigJSON scaling;  // null: none
    bool suScaled;
    float scale;
  } cases[] = {
      {nullptr, false, 1.0f},
      {{{"type", "linear"}, {"factor", 4}}, false, 0.25f},
      {{{"type", "linear"}}, false, 1.0f},
      {longRope("longrope", 8), true, 1.0f},
      {longRope("su", 8), true, 1.0f},
      {{{"type", "longrope"}, {"short_factor", {1.0}}, {"long_factor", {4.0}}}, true, 1.0f},
      {{{"type", "longrope"}, {"long_factor", {1.0}}, {"factor", 4.0}}, false, 1.0f},
      {{{"type", "dynamic"}, {"factor", 4.0}}, false, 1.0f},
      {{{"type", "yarn"}}, false, 1.0f},
      {{{"factor", 4.0}}, false, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scaling.dump());
    Phi3Model m(Phi3Configuration::decode(phi3Config(c.scaling.is_null() ? ConfigJSON::object()
                                                                            : ConfigJSON{{"rope_scaling", c.scaling}})));
    auto& rope = m.model->layers[0]->attention->rope;
    // The class of the embedding is the choice being tested, hence the cast; scale and base are
    // compared just for the plain one.
    EXPECT_EQ(dynamic_cast<SuScaledRoPE*>(rope.get()) != nullptr, c.suScaled);
    if (!c.suScaled) {
      EXPECT_FLOAT_EQ(rope->scale, c.scale);
      EXPECT_EQ(rope->base, 10000.0f);
    }
  }
  // Magnitude scales come from the position counts, not from the file.
  Phi3Model given(Phi3Configuration::decode(
      phi3Config({{"rope_scaling", longRope("longrope", 8, {{"long_mscale", 3.0}, {"short_mscale", 3.0}})}})));
  auto* su = dynamic_cast<SuScaledRoPE*>(given.model->layers[0]->attention->rope.get());
  ASSERT_NE(su, nullptr);
  // With 4096 positions over an original 1024 this is sqrt(1 + ln 4 / ln 1024) = sqrt(1.2), about
  // 1.095. The 3.0 given in the file must not appear in either scale.
  const float expected = std::sqrt(1.0f + std::log(4096.0f / 1024.0f) / std::log(1024.0f));
  EXPECT_FLOAT_EQ(su->_longScale, expected);
  EXPECT_FLOAT_EQ(su->_shortScale, expected);
  // Factor lists of the wrong length fail the build.
  EXPECT_ANY_THROW(Phi3Model(Phi3Configuration::decode(phi3Config({{"rope_scaling", longRope("longrope", 5)}}))));
}

TEST(Phi3Test, FusedNamesAndPartialRotation) {
  Phi3Model m(Phi3Configuration::decode(phi3Config({{"num_hidden_layers", 1}})));
  // The whole set is compared, so an unexpected bias or a separate query, key, value or gate
  // projection fails the test too.
  EXPECT_EQ(parameterNames(m),
            (std::set<std::string>{"model.embed_tokens.weight", "model.norm.weight", "lm_head.weight",
                                   "model.layers.0.self_attn.qkv_proj.weight", "model.layers.0.self_attn.o_proj.weight",
                                   "model.layers.0.mlp.gate_up_proj.weight", "model.layers.0.mlp.down_proj.weight",
                                   "model.layers.0.input_layernorm.weight",
                                   "model.layers.0.post_attention_layernorm.weight"}));
  auto shapes = parameterShapes(m);
  // 4 query heads plus 2 key and 2 value heads of 16 make 128 rows. The feed-forward matrix holds
  // gate and up together, 2 * 96 = 192.
  EXPECT_EQ(shapes["model.layers.0.self_attn.qkv_proj.weight"], (mx::Shape{16 * (4 + 2 * 2), 64}));
  EXPECT_EQ(shapes["model.layers.0.mlp.gate_up_proj.weight"], (mx::Shape{192, 64}));
  Phi3Model tied(Phi3Configuration::decode(phi3Config({{"tie_word_embeddings", true}})));
  EXPECT_EQ(parameterNames(tied).count("lm_head.weight"), 0u);
  // Phi-3 mini with half of each head rotated.
  auto c = Phi3Configuration::decode(
      phi3Config({{"hidden_size", 3072}, {"num_attention_heads", 32}, {"partial_rotary_factor", 0.5}}));
  // Heads are 3072 / 32 = 96 wide, and half of that is rotated.
  EXPECT_EQ(c.headDim(), 96);
  EXPECT_EQ(c.ropeDim(), 48);
}

// The network with plain ops; `periods` and `magnitude` stand for the long-rope table.
mx::array reference(const Phi3Model& m, const mx::array& ids, const std::optional<std::vector<float>>& periods,
                    float magnitude, std::optional<int> window = std::nullopt) {
  // Covers one sequence without a cache, so positions start at 0. Layer sizes and the plain rotary
  // scale come from the model under test.
  const auto& c = m.args;
  auto h = mx::take(m.model->embedTokens->weight, ids, 0);
  for (const auto& layer : m.model->layers) {
    const auto& a = *layer->attention;
    auto x = refRMSNorm(h, layer->inputLayerNorm->weight, c.rmsNormEps);
    auto qkv = refLinear(x, *a.wqkv);
    // Cut points along the last axis, before the split into heads. In the base configuration qw is
    // 64 and kw is 32, so queries end at 64, keys at 96 and values at 128.
    const int B = 1, L = ids.shape(1), qw = a.heads * a.headDim, kw = a.kvHeads * a.headDim;
    auto q = heads(mx::slice(qkv, {0, 0, 0}, {B, L, qw}), a.heads);
    auto k = heads(mx::slice(qkv, {0, 0, qw}, {B, L, qw + kw}), a.kvHeads);
    auto v = heads(mx::slice(qkv, {0, 0, qw + kw}, {B, L, qw + 2 * kw}), a.kvHeads);
    // Queries and keys must get the same periods and magnitude, or their products would no longer
    // depend on relative position. When periods is empty the table follows from ropeTheta.
    q = refRope(q, a.rope->dims, c.ropeTraditional, c.ropeTheta, a.rope->scale, 0, periods, magnitude);
    k = refRope(k, a.rope->dims, c.ropeTraditional, c.ropeTheta, a.rope->scale, 0, periods, magnitude);
    h = mx::add(h, refLinear(merge(refAttention(q, k, v, 1.0f / std::sqrt(float(a.headDim)), window)), *a.wo));
    auto y = refLinear(refRMSNorm(h, layer->postAttentionLayerNorm->weight, c.rmsNormEps), *layer->mlp->gateUp);
    const int I = static_cast<int>(c.intermediateSize);
    // The gate is the first half of the fused output, and only it passes through the SiLU. With
    // equal halves, a swap would raise no shape error and just give wrong numbers.
    auto gate = mx::slice(y, {0, 0, 0}, {B, L, I}), up = mx::slice(y, {0, 0, I}, {B, L, 2 * I});
    h = mx::add(h, refLinear(mx::multiply(silu(gate), up), *layer->mlp->down));
  }
  h = refRMSNorm(h, m.model->norm->weight, c.rmsNormEps);
  // With tied embeddings there is no lmHead, and the transposed embedding matrix maps back to the
  // vocabulary.
  return m.lmHead ? refLinear(h, *m.lmHead) : mx::matmul(h, mx::transpose(m.model->embedTokens->weight));
}

TEST(Phi3Test, ForwardEqualsAPlainComputationAndCachedDecoding) {
  // Between them the variants cover whole and partial rotation, both rotary layouts, tied and
  // separate heads, a single key/value head, and linear and long-rope scaling. In the last one
  // 0.75 * 16 = 12 components are rotated, so six factors are needed.
  const ConfigJSON variants[] = {
      ConfigJSON::object(),
      {{"partial_rotary_factor", 0.5}, {"rope_traditional", true}, {"tie_word_embeddings", true}},
      {{"num_key_value_heads", 1}, {"rope_scaling", {{"type", "linear"}, {"factor", 2.0}}}},
      {{"partial_rotary_factor", 0.75}, {"rope_scaling", longRope("longrope", 6)}},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.dump());
    auto m = std::make_shared<Phi3Model>(Phi3Configuration::decode(phi3Config(v)));
    load(*m, randomWeights(*m, 2));
    auto ids = tokens(7, 40, 3);
    std::optional<std::vector<float>> periods;
    float magnitude = 1.0f;
    if (auto* su = dynamic_cast<SuScaledRoPE*>(m->model->layers[0]->attention->rope.get())) {
      // Within the original length: the short factors.
      const auto& f = *m->args.ropeScaling->shortFactor;
      periods.emplace();
      const int d = su->dims;
      // Each factor stretches the usual period 10000^(2j/d). For d = 12 and j = 3 that is 1.3 *
      // 100 = 130.
      for (int j = 0; j < d / 2; ++j) periods->push_back(f[j] * std::pow(10000.0f, 2.0f * j / d));
      magnitude = su->_shortScale;
    }
    EXPECT_CLOSE((*m)(ids, nullptr), reference(*m, ids, periods, magnitude), 1e-4f);
    expectCachedEqualsFull(*m, 40);
  }
}

// "sliding_window" (2047 in the published 4k-context models): every layer attends to that
// many most recent positions. A window at least max_position_embeddings (262144 in the 128k
// ones) drops nothing and leaves the growing caches.
TEST(Phi3Test, SlidingWindowShorterThanTheContext) {
  auto m = std::make_shared<Phi3Model>(Phi3Configuration::decode(phi3Config({{"sliding_window", 4}})));
  load(*m, randomWeights(*m, 5));
  auto ids = tokens(13, 40, 6);
  auto expected = reference(*m, ids, std::nullopt, 1.0f, 4);
  EXPECT_CLOSE((*m)(ids, nullptr), expected, 1e-4f);
  // Guards the check above: if the window made no difference for these tokens, a model that
  // ignored it would pass as well.
  EXPECT_GT(maxAbsDiff(expected, reference(*m, ids, std::nullopt, 1.0f)), 1e-3f);
  // 13 positions exceed the window of 4, so the cache has to discard old entries during decoding
  // and still agree with the full pass.
  expectCachedEqualsFull(*m, 40, 13);
  expectChunkedPrefillEqualsFull(*m, ids, 5, 9);
  EXPECT_EQ(m->newCache(nullptr)[0]->maxSize(), 4);
  // 4096 equals max_position_embeddings and is the smallest window treated as none, which leaves
  // the cache without a size limit.
  for (int64_t w : {4096, 262144}) {
    Phi3Model wide(Phi3Configuration::decode(phi3Config({{"sliding_window", w}})));
    EXPECT_FALSE(wide.args.attentionWindow());
    EXPECT_FALSE(wide.newCache(nullptr)[0]->maxSize());
  }
  EXPECT_THROW(Phi3Model(Phi3Configuration::decode(phi3Config({{"sliding_window", 0}}))), InvalidConfigurationError);
}

TEST(Phi3Test, LongFactorsOncePositionsPassTheOriginalLength) {
  // Six tokens against an original length of 4 select the long factors. The reference uses them
  // for all six positions, also for the first four.
  auto m = std::make_shared<Phi3Model>(Phi3Configuration::decode(
      phi3Config({{"original_max_position_embeddings", 4}, {"rope_scaling", longRope("su", 8)}})));
  load(*m, randomWeights(*m, 3));
  auto ids = tokens(6, 40, 4);
  const auto& f = *m->args.ropeScaling->longFactor;
  std::vector<float> periods;
  // For j = 4 the period is 4.0 * 10000^0.5 = 400.
  for (int j = 0; j < 8; ++j) periods.push_back(f[j] * std::pow(10000.0f, 2.0f * j / 16));
  // ln 1024 / ln 4 is 5, so the magnitude is sqrt(6), about 2.449.
  const float magnitude = std::sqrt(1.0f + std::log(4096.0f / 4.0f) / std::log(4.0f));
  EXPECT_CLOSE((*m)(ids, nullptr), reference(*m, ids, periods, magnitude), 1e-4f);
}

}  // namespace
}  // namespace lm::modeltest
