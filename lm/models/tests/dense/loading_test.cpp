// Tiny folders of every family load through the factory under their model types, plain
// and 4-bit quantized, with the tensors real checkpoints carry beside the network's own.
#include <typeinfo>

#include "../model_test_util.h"
#include "lm/models/families/phi.h"
#include "lm/models/families/phi3.h"
#include "lm/models/families/phimoe.h"
#include "lm/models/families/qwen2.h"
#include "lm/models/families/qwen3.h"
#include "lm/models/families/qwen3_moe.h"
#include "lm/models/families/smollm3.h"
#include "lm/models/families/starcoder2.h"
#include "lm/models/llm_type_registry.h"
#include "mx/nn/quantized.h"

namespace lm::modeltest {
namespace {

// One row of the family table. The name labels failure traces and temporary folders, the config is
// what gets built and written to disk, and the type is the exact class that both the registry and
// the loader must return.
struct Case {
  const char* name;
  ConfigJSON config;
  // Tensors added to the checkpoint that the family must drop.
  std::vector<std::string> extras;
  // A reference is enough here, because a typeid result lives until the program ends and so
  // outlasts the table.
  const std::type_info& type;
};

// Every config takes the fixture tokenizer's vocabulary size, which is therefore also the last
// dimension of the logits.
const int kVocab = fixtures::tokenizerVocabularySize();

std::vector<Case> cases() {
  // Hidden size 64 over 4 heads gives 16 per head, so a row with "head_dim" 32 needs 4 * 32 = 128
  // query outputs and catches code that assumes they equal the hidden size. The 8 longrope factors
  // of the phi3 row are half of its head size of 16.
  const ConfigJSON base = {{"hidden_size", 64}, {"num_hidden_layers", 2}, {"intermediate_size", 96},
                           {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"vocab_size", kVocab},
                           {"rms_norm_eps", 1e-6}};
  // With two layers, "mlp_only_layers" leaves one dense and one sparse layer in each qwen3_moe
  // row: layer 1 is dense in the biased row and layer 0 in the tied one, so both orders are
  // loaded.
  return {
      {"qwen3", merged(base, {{"model_type", "qwen3"}, {"head_dim", 32}}), {}, typeid(Qwen3Model)},
      {"qwen3-tied", merged(base, {{"model_type", "qwen3"}, {"head_dim", 16}, {"tie_word_embeddings", true}}),
       {"lm_head.weight"}, typeid(Qwen3Model)},
      // Published checkpoints with "attention_bias" carry q/k/v/o_proj biases.
      {"qwen3-bias", merged(base, {{"model_type", "qwen3"}, {"head_dim", 16}, {"attention_bias", true}}), {},
       typeid(Qwen3Model)},
      {"qwen3_moe-bias",
       merged(base, {{"model_type", "qwen3_moe"}, {"head_dim", 16}, {"num_experts", 4}, {"num_experts_per_tok", 2},
                     {"decoder_sparse_step", 1}, {"mlp_only_layers", {1}}, {"moe_intermediate_size", 32},
                     {"attention_bias", true}}),
       {}, typeid(Qwen3MoEModel)},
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
      {"qwen3_moe",
       merged(base, {{"model_type", "qwen3_moe"}, {"head_dim", 16}, {"num_experts", 4}, {"num_experts_per_tok", 2},
                     {"decoder_sparse_step", 1}, {"mlp_only_layers", {0}}, {"moe_intermediate_size", 32},
                     {"tie_word_embeddings", true}}),
       {"lm_head.weight"}, typeid(Qwen3MoEModel)},
      {"phimoe",
       merged(base, {{"model_type", "phimoe"}, {"max_position_embeddings", 4096}, {"original_max_position_embeddings", 16},
                     {"num_local_experts", 4}, {"num_experts_per_tok", 2}, {"rope_theta", 10000.0}}),
       {}, typeid(PhiMoEModel)},
      {"starcoder2", merged(base, {{"model_type", "starcoder2"}, {"rms_norm_eps", nullptr}}), {},
       typeid(Starcoder2Model)},
  };
}

TEST(FamilyLoadingTest, TinyFoldersLoadAndComputeWhatTheirWeightsGive) {
  testing::TempFolder t;
  for (const auto& c : cases()) {
    // Both rounds start from the same config. The float32 round checks names and values closely,
    // and the 4-bit round also checks that packed layers are put in place.
    for (const bool q : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (q ? " q4" : " float32"));
      // The network as the registry builds it, with random weights.
      auto built = LLMTypeRegistry::shared().createModel(c.config.dump(), c.config["model_type"].get<std::string>());
      // typeid compares the exact dynamic type, so a subclass would fail too. ASSERT leaves the
      // whole test at the first mismatch, and the rows after it do not run.
      ASSERT_EQ(typeid(*built), c.type);
      auto weights = randomWeights(*built, 4);
      // The unpacked weights are kept beside the stored ones, because the reference network is
      // filled from them after the folder has been loaded.
      WeightMap stored = q ? quantized(weights) : weights;
      // emplace leaves an existing entry alone, so an extra cannot overwrite a tensor of the
      // network itself. It only adds a name that the family has to drop before the weights are
      // applied.
      for (const auto& e : c.extras) stored.emplace(e, mx::zeros({4}));
      // The suffix gives the two rounds different folder names, as they share one temporary
      // folder.
      auto folder = writeFolder(t, std::string(c.name) + (q ? "-q4" : ""), c.config, stored, q);

      auto context = loadFolder(t, folder);
      ASSERT_EQ(typeid(*context.model), c.type);
      // Qwen3 and Qwen3MoE attention projections carry biases exactly when "attention_bias" says so.
      if (c.config["model_type"].get<std::string>().rfind("qwen3", 0) == 0) {
        // A config without the key counts as unbiased, so the other Qwen3 rows check that no bias
        // parameter appears.
        const bool biased = c.config.value("attention_bias", false);
        for (const char* p : {"q_proj", "k_proj", "v_proj", "o_proj"})
          EXPECT_EQ(parameterNames(*context.model).count("model.layers.1.self_attn." + std::string(p) + ".bias"),
                    biased ? 1u : 0u);
      }
      // The reference: the same network with the values the loader should have produced.
      load(*built, q ? roundTripped(weights) : weights);
      // Quantized products of several rows round the activations to 8 bits; one row is
      // exact on the packed weights.
      const int n = q ? 1 : 6;
      auto ids = tokens(n, kVocab, 3);
      auto logits = (*context.model)(ids, nullptr);
      // The shape is asserted first, so that the value comparison below works on arrays of the
      // expected size.
      ASSERT_EQ(logits.shape(), (mx::Shape{1, n, kVocab}));
      EXPECT_CLOSE(logits, (*built)(ids, nullptr), q ? 1e-3f : 1e-5f);
      // The logits alone could also match if the loader expanded the packed weights into plain
      // layers. This scan requires at least one quantized layer in the 4-bit round and none in the
      // float32 round.
      bool anyQuantized = false;
      for (const auto& [path, m] : context.model->named_modules())
        anyQuantized = anyQuantized || dynamic_cast<mx::nn::QuantizedLinear*>(m.get()) != nullptr ||
                       dynamic_cast<QuantizedSwitchLinear*>(m.get()) != nullptr;
      EXPECT_EQ(anyQuantized, q);
      // Quantized products of several rows round the activations, so only plain
      // weights give the same logits step by step.
      if (!q) expectCachedEqualsFull(*context.model, kVocab, 7);
    }
  }
}

// Checkpoints that store each expert apart load into the stacked layers, plain and
// quantized alike.
TEST(FamilyLoadingTest, PerExpertCheckpointsLoadStacked) {
  testing::TempFolder t;
  // Describes how one family's stacked expert tensors are renamed into per-expert ones. The name
  // pairs are needed because phimoe files call the projections w1, w2 and w3, with w2 as the down
  // projection.
  struct Expert {
    const char* type;
    std::string stacked, perExpert;  // "<layer>" stands for the layer prefix
    std::vector<std::pair<std::string, std::string>> names;  // stacked name, per-expert name
  };
  const std::vector<Expert> experts = {
      {"qwen3_moe", ".mlp.switch_mlp.", ".mlp.experts.", {{"gate_proj", "gate_proj"}, {"up_proj", "up_proj"}, {"down_proj", "down_proj"}}},
      {"phimoe", ".block_sparse_moe.switch_mlp.", ".block_sparse_moe.experts.", {{"gate_proj", "w1"}, {"down_proj", "w2"}, {"up_proj", "w3"}}},
  };
  for (const auto& c : cases()) {
    // Families without an entry in the table have no experts to split and are skipped.
    const auto it = std::find_if(experts.begin(), experts.end(), [&](const Expert& e) { return c.config["model_type"] == e.type; });
    if (it == experts.end()) continue;
    for (const bool q : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (q ? " q4" : ""));
      // Restacking keys on layer 0's first expert, so layer 0 is sparse here.
      ConfigJSON config = c.config;
      // This moves the sparse layer of the tied row from 1 to 0. The network has to be built from
      // the changed copy, since its parameter names depend on which layer is sparse.
      if (config["model_type"] == "qwen3_moe") config["mlp_only_layers"] = {1};
      auto built = LLMTypeRegistry::shared().createModel(config.dump(), config["model_type"].get<std::string>());
      auto weights = randomWeights(*built, 6);
      // The split goes into a second map, so the one being iterated is not modified.
      WeightMap stored = q ? quantized(weights) : weights, split;
      int stackedTensors = 0;
      for (const auto& [k, v] : stored) {
        bool moved = false;
        for (const auto& [to, from] : it->names)
          for (const char* suffix : {".weight", ".scales", ".biases"}) {
            // Packed projections consist of weight, scales and biases, and all three have to be
            // split alike. A plain checkpoint only matches ".weight".
            const std::string tail = it->stacked + to + suffix;
            if (!k.ends_with(tail)) continue;
            const std::string layer = k.substr(0, k.size() - tail.size());
            // The first axis counts the experts, and taking one index removes that axis. Slice 2
            // of "model.layers.0.mlp.switch_mlp.gate_proj.weight" is stored as
            // "model.layers.0.mlp.experts.2.gate_proj.weight".
            for (int e = 0; e < v.shape(0); ++e)
              split.emplace(layer + it->perExpert + std::to_string(e) + "." + from + suffix, mx::take(v, e, 0));
            moved = true;
            ++stackedTensors;
          }
        // Tensors outside the expert stacks, such as attention, norms and dense layers, keep their
        // names.
        if (!moved) split.emplace(k, v);
      }
      // Tensors per projection, times three projections, times sparse layers: 3 for qwen3_moe and
      // 6 for phimoe when plain, 9 and 18 when quantized. Without this count, a changed name would
      // leave the checkpoint stacked and the test would pass without exercising the restacking.
      EXPECT_EQ(stackedTensors, (q ? 3 : 1) * 3 * (config["model_type"] == "phimoe" ? 2 : 1));
      auto context = loadFolder(t, writeFolder(t, std::string(c.name) + "-split" + (q ? "-q4" : ""), config, split, q));
      load(*built, q ? roundTripped(weights) : weights);
      // A single row is used in both rounds, because quantized products of several rows would
      // round the activations.
      auto ids = tokens(1, kVocab, 8);
      EXPECT_CLOSE((*context.model)(ids, nullptr), (*built)(ids, nullptr), 1e-3f);
    }
  }
}

TEST(FamilyLoadingTest, CheckpointsMissingATensorOrBadConfigsFailTheLoad) {
  testing::TempFolder t;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto built = LLMTypeRegistry::shared().createModel(c.config.dump(), c.config["model_type"].get<std::string>());
    auto weights = randomWeights(*built, 2);
    // Erasing an unknown key does nothing, so a family added to the table needs a tensor of this
    // name for the check to mean anything.
    weights.erase("model.layers.1.input_layernorm.weight");
    auto folder = writeFolder(t, std::string(c.name) + "-missing", c.config, weights);
    // The streamed loadError call is evaluated only when the expectation fails, so a passing case
    // loads the folder once.
    EXPECT_NE(loadError(t, folder).find("input_layernorm"), std::string::npos) << loadError(t, folder);

    auto bad = c.config;
    // The number becomes a string, which must be refused and not converted. The weights still lack
    // the layer norm, so an error naming hidden_size also shows that the configuration is reported
    // first.
    bad["hidden_size"] = "64";
    auto badFolder = writeFolder(t, std::string(c.name) + "-bad", bad, weights);
    EXPECT_NE(loadError(t, badFolder).find("hidden_size"), std::string::npos) << loadError(t, badFolder);
  }
}

}  // namespace
}  // namespace lm::modeltest
