// The NanoChat family: weightless norms, the reversed rotary table, query/key norms
// after the rotation, the squared ReLU and soft-capped logits.
#include "lm/models/families/nanochat.h"

#include "folder_test_support.h"
#include "lm/runtime/layers/masks.h"

namespace lm::foldertest {
namespace {

// These tests check small NanoChat models against formulas written out by hand, then check cached
// decoding and loading from a folder. A base configuration is merged with per-test changes and
// decoded, and models that are run get random weights. The attention is verified on its own first;
// the full forward test then reuses the model's attention and composes only the norms, the
// feed-forward part, the head and the cap by hand. An attention error therefore shows in the first
// test, not in the second.
ConfigJSON nanochatConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  return merged({{"model_type", "nanochat"},
                 {"hidden_size", 32},
                 {"num_hidden_layers", 2},
                 {"num_attention_heads", 4},
                 {"num_key_value_heads", 2},
                 {"vocab_size", 50},
                 {"max_position_embeddings", 2048},
                 {"intermediate_size", 64}},
                extra);
}

NanoChatConfiguration decodeNanoChat(const ConfigJSON& extra = ConfigJSON::object()) {
  return NanoChatConfiguration::decode(nanochatConfig(extra));
}

TEST(NanoChatTest, ConfigurationDefaultsAndLimits) {
  // A null count is treated as not given, so the key/value heads default to the number of
  // attention heads, 4.
  auto c = NanoChatConfiguration::decode(nanochatConfig({{"num_key_value_heads", nullptr}}));
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_FLOAT_EQ(c.rmsNormEps, 1e-5f);
  EXPECT_FLOAT_EQ(c.logitsSoftcap, 15.0f);
  EXPECT_EQ(NanoChatConfiguration::decode(c.encode()).encode(), c.encode());
  // The head size is 1280 / 10 = 128 and the attention scale follows from it. The other sizes are
  // tiny because only these derived values and the per-layer kvHeads list are read.
  NanoChatModel model(decodeNanoChat({{"hidden_size", 1280}, {"num_attention_heads", 10}, {"num_key_value_heads", 5},
                                      {"num_hidden_layers", 1}, {"intermediate_size", 4}, {"vocab_size", 2}}));
  EXPECT_EQ(model.transformer->h[0]->attn->headDim, 128);
  EXPECT_FLOAT_EQ(model.transformer->h[0]->attn->scale, 1.0f / std::sqrt(128.0f));
  EXPECT_EQ(model.kvHeads(), (std::vector<int>{5}));

  // In the first case 1290 / 10 = 129 is odd, which rotary embedding cannot split into pairs. The
  // null case shows that max_position_embeddings is required and has no default.
  struct Case {
    ConfigJSON change;
    const char* mentions;
  } cases[] = {
      {{{"hidden_size", 1290}, {"num_attention_heads", 10}, {"num_key_value_heads", 10}}, "even"},
      {{{"num_attention_heads", 0}}, "num_attention_heads"},
      {{{"vocab_size", 0}}, "vocab_size"},
      {{{"num_hidden_layers", -1}}, "num_hidden_layers"},
      {{{"max_position_embeddings", nullptr}}, "max_position_embeddings"},
      {{{"num_key_value_heads", 3}}, "multiple of num_key_value_heads"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.change.dump());
    expectRefused([&] { NanoChatModel(NanoChatConfiguration::decode(nanochatConfig(k.change))); }, k.mentions);
  }
}

TEST(NanoChatTest, TheRotaryTableTurnsTheOtherWay) {
  // There is one entry per pair of dimensions, 64 for 128. Each is a negative period, and the sign
  // is what reverses the rotation.
  auto table = nanoChatRopeFrequencies(128, 10000.0f);
  ASSERT_EQ(table.size(), 64u);
  EXPECT_EQ(table[0], -1.0f);
  // The entries grow from 1 to about 8660 in size, so the ratio is checked; an absolute tolerance
  // would be too loose at one end or too tight at the other.
  for (size_t i = 0; i < table.size(); ++i)
    EXPECT_NEAR(table[i] / -std::pow(10000.0, 2.0 * i / 128), 1.0, 1e-5) << i;

  // x1' = x1 cos a + x2 sin a, x2' = -x1 sin a + x2 cos a with a = p theta^(-2i/d).
  auto model = randomModel<NanoChatModel>(decodeNanoChat({{"num_hidden_layers", 1}}));
  auto& attn = *model->transformer->h[0]->attn;
  auto x = mx::random::normal({1, 6, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(5));
  auto got = attn(x, AttentionMaskMode::causal(), nullptr);
  // Negating the usual angles gives the reversed rotation in the reference. The head size is 32 /
  // 4 = 8.
  auto angles = mx::negative(ropeAngles(6, 0, ropePeriods(8, 10000.0f)));
  // Divides by the root mean square of the last axis, with epsilon inside the root. There is no
  // learned weight, and a zero vector stays zero.
  auto norm = [](const mx::array& v) {
    return mx::divide(v, mx::sqrt(mx::add(mx::mean(mx::square(v), -1, true), mx::array(1e-5f))));
  };
  // Queries and keys are normalized per head, after the split and the rotation. The values are
  // neither rotated nor normalized.
  auto q = norm(rotateHalves(heads(linear(x, attn.c_q->weight), 4), angles));
  auto k = norm(rotateHalves(heads(linear(x, attn.c_k->weight), 2), angles));
  auto v = heads(linear(x, attn.c_v->weight), 2);
  auto expected = linear(unheads(referenceAttention(q, k, v, 1.0f / std::sqrt(8.0f))), attn.c_proj->weight);
  EXPECT_LT(maxAbsDiff(got, expected), 1e-4f * maxAbs(expected));
}

TEST(NanoChatTest, ForwardMatchesAHandComposition) {
  // Norms without weights, the squared ReLU and the cap.
  for (const ConfigJSON& variant : {ConfigJSON::object(), ConfigJSON{{"logits_softcap", 0}, {"rms_norm_eps", 1e-3}},
                                    ConfigJSON{{"logits_softcap", 2.0}}}) {
    SCOPED_TRACE(variant.dump());
    auto config = decodeNanoChat(variant);
    auto model = randomModel<NanoChatModel>(config);
    const float eps = config.rmsNormEps;
    // Epsilon is taken from the decoded configuration, so the 1e-3 variant tests that the setting
    // reaches the norms.
    auto n = [&](const mx::array& v) {
      return mx::divide(v, mx::sqrt(mx::add(mx::mean(mx::square(v), -1, true), mx::array(eps))));
    };
    auto ids = tokens(5, 50, 6);
    // The embeddings are normalized once before the first block, and each block then normalizes
    // its own inputs again.
    auto h = n(mx::take(model->transformer->wte->weight, ids, 0));
    for (const auto& block : model->transformer->h) {
      h = mx::add(h, (*block->attn)(n(h), AttentionMaskMode::causal(), nullptr));
      // Negative values are cut to zero before squaring; squaring alone would turn them into
      // positive activations.
      auto r = mx::maximum(linear(n(h), block->mlp->up->weight), mx::array(0.0f));
      h = mx::add(h, linear(mx::square(r), block->mlp->down->weight));
    }
    auto z = linear(n(h), model->lmHead->weight);
    const float s = config.logitsSoftcap;
    // s * tanh(z / s) leaves small logits almost unchanged and bounds large ones: with s = 2, a
    // logit of 2 becomes 1.52. A cap of 0 means no cap, and skipping it also avoids dividing by
    // zero.
    if (s > 0) z = mx::multiply(mx::array(s), mx::tanh(mx::divide(z, mx::array(s))));
    auto got = (*model)(ids, nullptr);
    EXPECT_LT(maxAbsDiff(got, z), 1e-4f * maxAbs(z));
    // The bound is inclusive because tanh can round to exactly 1 for large inputs.
    if (s > 0) EXPECT_LE(maxAbs(got), s);
  }
}

TEST(NanoChatTest, CachedDecodingEqualsTheFullPass) {
  // The cap is applied to each logit on its own, so it must not make stepwise and full decoding
  // differ.
  auto model = randomModel<NanoChatModel>(decodeNanoChat({{"logits_softcap", 3.0}}));
  expectCachedEqualsFull(*model, model->newCache(nullptr), 50, 10, 4);
}

TEST(NanoChatTest, LoadsThroughTheFactory) {
  testing::TempFolder t;
  const int vocab = fixtures::tokenizerVocabularySize();
  auto config = nanochatConfig({{"vocab_size", vocab}});
  auto reference = randomModel<NanoChatModel>(NanoChatConfiguration::decode(config));
  auto tensors = parameterTensors(*reference);
  EXPECT_EQ(tensors.count("transformer.h.1.attn.c_q.weight"), 1u);
  EXPECT_EQ(tensors.count("transformer.h.1.mlp.c_fc.weight"), 1u);
  // That makes 14 tensors. A bias or a norm weight added by mistake would change the count.
  EXPECT_EQ(tensors.size(), 2u + 2u * 6u);  // wte, lm_head and six linear maps per block; no norms
  auto context = loadFolder(t, writeModelFolder(t, "nanochat", config, tensors));
  ASSERT_NE(dynamic_cast<NanoChatModel*>(context.model.get()), nullptr);
  expectSameLogits(*context.model, *reference, vocab);
  // The head is never tied.
  tensors.erase("lm_head.weight");
  // Without the head tensor, loading must fail and name it, instead of falling back to the
  // embedding weights.
  EXPECT_NE(loadError(t, writeModelFolder(t, "nanochat-headless", config, tensors)).find("lm_head"), std::string::npos);
}

}  // namespace
}  // namespace lm::foldertest
