// Tiny folders of every family load through the factory under their model types, plain
// and 4-bit quantized, with the tensors real checkpoints carry beside the network's own.
#include <typeinfo>

#include "family_test_util.h"
#include "lm/models/families/phi.h"
#include "lm/models/families/phi3.h"
#include "lm/models/families/qwen2.h"
#include "lm/models/families/qwen3.h"
#include "lm/models/families/smollm3.h"
#include "lm/models/families/starcoder2.h"
#include "lm/models/llm_type_registry.h"
#include "mx/nn/quantized.h"

namespace lm::families05 {
namespace {

struct Case {
  const char* name;
  ConfigJSON config;
  // Tensors added to the checkpoint that the family must drop.
  std::vector<std::string> extras;
  const std::type_info& type;
};

const int kVocab = fixtures::tokenizerVocabularySize();

std::vector<Case> cases() {
  const ConfigJSON base = {{"hidden_size", 64}, {"num_hidden_layers", 2}, {"intermediate_size", 96},
                           {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"vocab_size", kVocab},
                           {"rms_norm_eps", 1e-6}};
  return {
      {"qwen3", merged(base, {{"model_type", "qwen3"}, {"head_dim", 32}}), {}, typeid(Qwen3Model)},
      {"qwen3-tied", merged(base, {{"model_type", "qwen3"}, {"head_dim", 16}, {"tie_word_embeddings", true}}),
       {"lm_head.weight"}, typeid(Qwen3Model)},
      {"qwen2", merged(base, {{"model_type", "qwen2"}, {"tie_word_embeddings", true}}),
       {"model.layers.1.self_attn.rotary_emb.inv_freq", "lm_head.weight"}, typeid(Qwen2Model)},
      {"acereason", merged(base, {{"model_type", "acereason"}, {"head_dim", 8}}), {}, typeid(Qwen2Model)},
      {"phi",
       merged(base, {{"model_type", "phi"}, {"max_position_embeddings", 2048}, {"partial_rotary_factor", 0.5},
                     {"layer_norm_eps", 1e-5}, {"num_key_value_heads", nullptr}}),
       {}, typeid(PhiModel)},
      {"phi3",
       merged(base, {{"model_type", "phi3"}, {"max_position_embeddings", 4096},
                     {"original_max_position_embeddings", 16},
                     {"rope_scaling", {{"type", "longrope"}, {"short_factor", std::vector<double>(8, 1.0)}, {"long_factor", std::vector<double>(8, 2.0)}}}}),
       {}, typeid(Phi3Model)},
      {"smollm3", merged(base, {{"model_type", "smollm3"}, {"no_rope_layer_interval", 2}}),
       {"lm_head.weight", "model.layers.0.self_attn.rotary_emb.inv_freq"}, typeid(SmolLM3Model)},
      {"starcoder2", merged(base, {{"model_type", "starcoder2"}, {"rms_norm_eps", nullptr}}), {},
       typeid(Starcoder2Model)},
  };
}

TEST(FamilyLoadingTest, TinyFoldersLoadAndComputeWhatTheirWeightsGive) {
  testing::TempFolder t;
  for (const auto& c : cases()) {
    for (const bool q : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (q ? " q4" : " float32"));
      // The network as the registry builds it, with random weights.
      auto built = LLMTypeRegistry::shared().createModel(c.config.dump(), c.config["model_type"].get<std::string>());
      ASSERT_EQ(typeid(*built), c.type);
      auto weights = randomWeights(*built, 4);
      WeightMap stored = q ? quantized(weights) : weights;
      for (const auto& e : c.extras) stored.emplace(e, mx::zeros({4}));
      auto folder = writeFolder(t, std::string(c.name) + (q ? "-q4" : ""), c.config, stored, q);

      auto context = loadFolder(t, folder);
      ASSERT_EQ(typeid(*context.model), c.type);
      // The reference: the same network with the values the loader should have produced.
      load(*built, q ? roundTripped(weights) : weights);
      // Quantized products of several rows round the activations to 8 bits; one row is
      // exact on the packed weights.
      const int n = q ? 1 : 6;
      auto ids = tokens(n, kVocab, 3);
      auto logits = (*context.model)(ids, nullptr);
      ASSERT_EQ(logits.shape(), (mx::Shape{1, n, kVocab}));
      EXPECT_CLOSE(logits, (*built)(ids, nullptr), q ? 1e-3f : 1e-5f);
      bool anyQuantized = false;
      for (const auto& [path, m] : context.model->named_modules())
        anyQuantized = anyQuantized || dynamic_cast<mx::nn::QuantizedLinear*>(m.get()) != nullptr;
      EXPECT_EQ(anyQuantized, q);
      // Quantized products of several rows round the activations, so only plain
      // weights give the same logits step by step.
      if (!q) expectCachedEqualsFull(*context.model, kVocab, 7);
    }
  }
}

TEST(FamilyLoadingTest, CheckpointsMissingATensorOrBadConfigsFailTheLoad) {
  testing::TempFolder t;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto built = LLMTypeRegistry::shared().createModel(c.config.dump(), c.config["model_type"].get<std::string>());
    auto weights = randomWeights(*built, 2);
    weights.erase("model.layers.1.input_layernorm.weight");
    auto folder = writeFolder(t, std::string(c.name) + "-missing", c.config, weights);
    EXPECT_NE(loadError(t, folder).find("input_layernorm"), std::string::npos) << loadError(t, folder);

    auto bad = c.config;
    bad["hidden_size"] = "64";
    auto badFolder = writeFolder(t, std::string(c.name) + "-bad", bad, weights);
    EXPECT_NE(loadError(t, badFolder).find("hidden_size"), std::string::npos) << loadError(t, badFolder);
  }
}

}  // namespace
}  // namespace lm::families05
