// The MiniCPM family: embedding, residual and output scalings, tied head, loading.
#include "lm/models/families/minicpm.h"

#include "folder_test_support.h"
#include "lm/models/families/llama.h"
#include "lm/runtime/layers/masks.h"

namespace lm::foldertest {
namespace {

// Keys in extra replace those of the base. The base leaves out the scaling keys, so a test that
// does not set them runs with the defaults.
ConfigJSON minicpmConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  return merged({{"model_type", "minicpm"},
                 {"hidden_size", 32},
                 {"num_hidden_layers", 2},
                 {"intermediate_size", 48},
                 {"num_attention_heads", 4},
                 {"num_key_value_heads", 2},
                 {"rms_norm_eps", 1e-5},
                 {"vocab_size", 50},
                 {"max_position_embeddings", 4096}},
                extra);
}

MiniCPMConfiguration decodeMiniCPM(const ConfigJSON& extra = ConfigJSON::object()) {
  return MiniCPMConfiguration::decode(minicpmConfig(extra));
}

TEST(MiniCPMTest, ConfigurationDefaults) {
  // Without a key/value head count the decoder falls back to the 4 attention heads. In the same
  // way dim_model_base falls back to the hidden size, 32, which makes the output divisor 32 / 32 =
  // 1.
  auto c = MiniCPMConfiguration::decode(minicpmConfig({{"num_key_value_heads", nullptr}}));
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.dimModelBase, 32);
  EXPECT_FLOAT_EQ(c.scaleDepth, 1.0f);
  EXPECT_FLOAT_EQ(c.scaleEmb, 1.0f);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.ropeScaling);
  EXPECT_EQ(MiniCPMConfiguration::decode(c.encode()).encode(), c.encode());
  // Unlike most families, max_position_embeddings is required.
  try {
    MiniCPMConfiguration::decode(minicpmConfig({{"max_position_embeddings", nullptr}}));
    // Reached only when decoding did not throw. The error is caught by hand here because its kind
    // and path are checked, not just its text.
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(e.pathText(), "max_position_embeddings");
  }
  // The last of 40 layers must carry 1.4 / sqrt(40), about 0.221: the divisor is the configured
  // layer count and not the index of the layer. The small widths keep so deep a model cheap.
  MiniCPMModel deep(decodeMiniCPM({{"num_hidden_layers", 40}, {"scale_depth", 1.4}, {"hidden_size", 8},
                                   {"intermediate_size", 4}, {"num_attention_heads", 2}, {"num_key_value_heads", 1}}));
  EXPECT_FLOAT_EQ(deep.model->layers[39]->residualScale, 1.4f / std::sqrt(40.0f));
}

TEST(MiniCPMTest, BadConfigurationsAreRefused) {
  // Each row breaks one key and names a text that the error has to contain. A dim_model_base of 0
  // has to be refused because the hidden size is divided by it.
  struct Case {
    ConfigJSON change;
    const char* mentions;
  } cases[] = {
      {{{"num_attention_heads", 0}}, "num_attention_heads"},
      {{{"num_hidden_layers", -1}}, "num_hidden_layers"},
      {{{"vocab_size", 0}}, "vocab_size"},
      {{{"dim_model_base", 0}}, "dim_model_base"},
      {{{"rope_scaling", {{"type", "spiral"}, {"factor", 2}}}}, "Unsupported RoPE type: spiral"},
      {{{"scale_emb", "12"}}, "scale_emb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    expectRefused([&] { MiniCPMModel(MiniCPMConfiguration::decode(minicpmConfig(c.change))); }, c.mentions);
  }
}

TEST(MiniCPMTest, NeutralScalingsGiveThePlainPreNormDecoder) {
  // Two layers with scale_depth sqrt(2) scale every branch by one.
  auto config = minicpmConfig({{"scale_depth", std::sqrt(2.0)}});
  auto model = randomModel<MiniCPMModel>(MiniCPMConfiguration::decode(config));
  // The head is untied explicitly, so that the Llama model owns an lm_head.weight to receive the
  // one from MiniCPM.
  LlamaModel llama(LlamaConfiguration::decode(merged(config, {{"tie_word_embeddings", false}})));
  // The copy relies on both families naming their parameters alike. Renaming one in either family
  // breaks this test even if the computation is unchanged.
  auto flat = mx::nn::flatten(model->parameters());
  llama.update(mx::nn::unflatten(std::vector<std::pair<std::string, mx::array>>(flat.begin(), flat.end())),
               mx::nn::VerifyUpdate::all);
  auto ids = tokens(7, 50, 3);
  auto expected = llama(ids, nullptr);
  EXPECT_LT(maxAbsDiff((*model)(ids, nullptr), expected), 1e-4f * maxAbs(expected));
}

TEST(MiniCPMTest, ScalingsMatchAHandComposition) {
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied);
    // All three scalings differ from one here, so leaving out any of them moves the logits.
    auto model = randomModel<MiniCPMModel>(decodeMiniCPM(
        {{"scale_emb", 12}, {"scale_depth", 1.4}, {"dim_model_base", 8}, {"tie_word_embeddings", tied}}));
    auto ids = tokens(5, 50, 8);
    auto& inner = *model->model;
    // This is about 0.99, close to one. A missing residual scale would change each branch by only
    // about 1 percent, which is why the tolerance at the end has to stay far below that.
    const float r = 1.4f / std::sqrt(2.0f);
    auto h = mx::multiply(mx::take(inner.embedTokens->weight, ids, 0), mx::array(12.0f));
    // The factor applies to the output of each branch and not to the running sum, so the residual
    // path itself stays unscaled.
    for (const auto& layer : inner.layers) {
      h = mx::add(h, mx::multiply((*layer->attention)((*layer->inputLayerNorm)(h), AttentionMaskMode::causal(), nullptr),
                                  mx::array(r)));
      h = mx::add(h, mx::multiply((*layer->mlp)((*layer->postAttentionLayerNorm)(h)), mx::array(r)));
    }
    // Hidden size 32 over dim_model_base 8 gives the divisor 4. It is applied after the final
    // norm, because a norm that follows a division would largely cancel it.
    h = mx::divide((*inner.norm)(h), mx::array(4.0f));
    // A tied model reuses the embedding matrix for its output, without the embedding factor of 12.
    auto expected = tied ? linear(h, inner.embedTokens->weight) : linear(h, model->lmHead->weight);
    EXPECT_LT(maxAbsDiff((*model)(ids, nullptr), expected), 1e-4f * maxAbs(expected));
  }
}

TEST(MiniCPMTest, CachedDecodingEqualsTheFullPass) {
  // The first variant sets every scaling, and the second combines a tied head with linear
  // positions, where the cache offset has to be scaled like the positions of a full pass.
  for (const ConfigJSON& variant :
       {ConfigJSON{{"scale_emb", 12}, {"scale_depth", 1.4}, {"dim_model_base", 8}},
        ConfigJSON{{"tie_word_embeddings", true}, {"rope_scaling", {{"type", "linear"}, {"factor", 2.0}}}}}) {
    SCOPED_TRACE(variant.dump());
    auto model = randomModel<MiniCPMModel>(decodeMiniCPM(variant));
    expectCachedEqualsFull(*model, model->newCache(nullptr), 50, 9, 3);
  }
}

TEST(MiniCPMTest, TiedFoldersDropTheHeadAndLoad) {
  MiniCPMModel tied(decodeMiniCPM({{"tie_word_embeddings", true}}));
  WeightMap w = {{"lm_head.weight", mx::zeros({1})}, {"model.norm.weight", mx::zeros({1})}};
  EXPECT_EQ(keysOf(tied.sanitize(w)), (std::set<std::string>{"model.norm.weight"}));
  MiniCPMModel untied(decodeMiniCPM());
  // An untied model needs its head, so the same input must come through with all its names.
  EXPECT_EQ(keysOf(untied.sanitize(w)), keysOf(w));

  testing::TempFolder t;
  const int vocab = fixtures::tokenizerVocabularySize();
  for (bool isTied : {true, false}) {
    SCOPED_TRACE(isTied);
    // The divisor is 32 / 16 = 2 here. As no scaling is neutral, a loaded model that lost one of
    // these keys would not reproduce the logits of the reference.
    auto config = minicpmConfig({{"vocab_size", vocab}, {"tie_word_embeddings", isTied}, {"scale_emb", 12},
                                 {"dim_model_base", 16}, {"scale_depth", 1.4}});
    auto reference = randomModel<MiniCPMModel>(MiniCPMConfiguration::decode(config));
    auto tensors = parameterTensors(*reference);
    // The extra head has the shape of a real one, so it must be dropped for its name and not for
    // its size.
    if (isTied) tensors.emplace("lm_head.weight", mx::ones({vocab, 32}));
    auto context = loadFolder(t, writeModelFolder(t, isTied ? "minicpm-tied" : "minicpm", config, tensors));
    ASSERT_NE(dynamic_cast<MiniCPMModel*>(context.model.get()), nullptr);
    expectSameLogits(*context.model, *reference, vocab);
  }
}

}  // namespace
}  // namespace lm::foldertest
