// LoRA and DoRA training on a tiny folder of each family group: dense, mixture of experts
// (routing indices behind stop_gradient), state space, gated delta rule and short
// convolution, in float32 and with 4-bit linear maps. The loss falls, the saved adapter
// reloads through the adapter factory with the trained model's logits, fuses into the
// same logits (4-bit: into 4-bit maps that keep what was learnt), and unloading gives
// back the base weights bit for bit.
#include <gtest/gtest.h>

#include <fstream>

#include "lm/adapters/lora_container.h"
#include "lm/adapters/lora_layers.h"
#include "lm/models/llm_type_registry.h"
#include "lm/models/tests/test_folders.h"
#include "lm/runtime/factory/model_factory.h"
#include "lm/training/lora_train.h"
#include "model_fixtures.h"
#include "mx/io.h"
#include "mx/nn/nested.h"
#include "mx/nn/quantized.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace lm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The name serves as the model's folder name and as the first part of the test's name, so it must
// be unique in the list and hold only characters a test name may have. The config is written out
// as config.json and also builds the network whose weights fill the folder.
struct Family {
  const char* name;
  json config;
};

// The test library finds this by argument lookup, so it must stay in the namespace of Family. A
// printed parameter then shows its name instead of the whole config.
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// Works on its own copy, so the caller's json stays as it was. The vocabulary size has to be that
// of the fixture tokenizer written beside the config, or its token ids would not fit the
// embedding. Untied embeddings give the output map a matrix of its own.
json withVocabulary(json c) {
  c["vocab_size"] = fixtures::tokenizerVocabularySize();
  c["tie_word_embeddings"] = false;
  return c;
}

// Each entry is the shared attention settings overlaid with the family's own keys. Lists that name
// a kind for each layer must be as long as the layer count: the pattern "M*-EM" has five letters
// for 5 layers, and the LFM2 layer_types has four entries for 4 layers.
std::vector<Family> families() {
  // The sizes belong together: 4 heads of 8 make the hidden size of 32. That width is also a whole
  // group of 32, so maps that read the hidden state can be packed in the 4-bit runs.
  const json attention = {{"hidden_size", 32},   {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                          {"head_dim", 8},       {"rms_norm_eps", 1e-5},     {"rope_theta", 10000.0},
                          {"max_position_embeddings", 256}, {"attention_bias", false}};
  // Keys of b win over those of a: DeepseekV3 turns num_key_value_heads from 2 into 4, and Jamba
  // turns max_position_embeddings from 256 into 128. The vocabulary settings go in last, so a
  // family's entry cannot override them.
  auto merged = [](json a, const json& b) {
    for (auto it = b.begin(); it != b.end(); ++it) a[it.key()] = it.value();
    return withVocabulary(a);
  };
  return {
      {"Llama", merged(attention, {{"model_type", "llama"}, {"num_hidden_layers", 2}, {"intermediate_size", 48}})},
      {"Qwen3", merged(attention, {{"model_type", "qwen3"}, {"num_hidden_layers", 2}, {"intermediate_size", 48}})},
      {"Qwen3MoE", merged(attention, {{"model_type", "qwen3_moe"},
                                      {"num_hidden_layers", 2},
                                      {"intermediate_size", 48},
                                      {"num_experts", 4},
                                      {"num_experts_per_tok", 2},
                                      {"decoder_sparse_step", 1},
                                      {"mlp_only_layers", json::array()},
                                      {"moe_intermediate_size", 16}})},
      {"GPTOSS", merged(attention, {{"model_type", "gpt_oss"},
                                    {"num_hidden_layers", 2},
                                    {"intermediate_size", 32},
                                    {"num_local_experts", 4},
                                    {"num_experts_per_tok", 2},
                                    {"sliding_window", 4}})},
      {"DeepseekV3", merged(attention, {{"model_type", "deepseek_v3"},
                                        {"intermediate_size", 64},
                                        {"moe_intermediate_size", 16},
                                        {"num_hidden_layers", 3},
                                        {"num_key_value_heads", 4},
                                        {"n_shared_experts", 1},
                                        {"n_routed_experts", 8},
                                        {"routed_scaling_factor", 2.5},
                                        {"kv_lora_rank", 16},
                                        {"q_lora_rank", 16},
                                        {"qk_rope_head_dim", 8},
                                        {"v_head_dim", 8},
                                        {"qk_nope_head_dim", 8},
                                        {"norm_topk_prob", true},
                                        {"n_group", 4},
                                        {"topk_group", 2},
                                        {"num_experts_per_tok", 2},
                                        {"moe_layer_freq", 1},
                                        {"first_k_dense_replace", 1}})},
      {"GLM4MoE", merged(attention, {{"model_type", "glm4_moe"},
                                     {"intermediate_size", 64},
                                     {"moe_intermediate_size", 16},
                                     {"norm_topk_prob", true},
                                     {"n_group", 4},
                                     {"topk_group", 2},
                                     {"n_shared_experts", 1},
                                     {"n_routed_experts", 8},
                                     {"routed_scaling_factor", 1.5},
                                     {"num_experts_per_tok", 2},
                                     {"first_k_dense_replace", 1},
                                     {"num_hidden_layers", 3},
                                     {"use_qk_norm", true},
                                     {"partial_rotary_factor", 0.5}})},
      {"NemotronH", merged(attention, {{"model_type", "nemotron_h"},
                                       {"num_hidden_layers", 5},
                                       {"mamba_num_heads", 4},
                                       {"mamba_head_dim", 8},
                                       {"ssm_state_size", 32},
                                       {"conv_kernel", 4},
                                       {"n_groups", 2},
                                       {"intermediate_size", 48},
                                       {"moe_intermediate_size", 16},
                                       {"moe_shared_expert_intermediate_size", 16},
                                       {"n_routed_experts", 4},
                                       {"n_shared_experts", 1},
                                       {"num_experts_per_tok", 2},
                                       {"hybrid_override_pattern", "M*-EM"},
                                       {"layer_norm_epsilon", 1e-5}})},
      {"Jamba", merged(attention, {{"model_type", "jamba_3b"},
                                   {"intermediate_size", 32},
                                   {"num_hidden_layers", 4},
                                   {"attn_layer_offset", 1},
                                   {"attn_layer_period", 2},
                                   {"expert_layer_offset", 1},
                                   {"expert_layer_period", 2},
                                   {"mamba_d_conv", 4},
                                   {"mamba_d_state", 8},
                                   {"mamba_expand", 2},
                                   {"num_experts", 4},
                                   {"num_experts_per_tok", 2},
                                   {"max_position_embeddings", 128}})},
      {"FalconH1", merged(attention, {{"model_type", "falcon_h1"},
                                      {"num_hidden_layers", 2},
                                      {"mamba_n_heads", 4},
                                      {"mamba_d_head", 8},
                                      {"mamba_d_ssm", 32},
                                      {"mamba_d_state", 32},
                                      {"mamba_n_groups", 2},
                                      {"mamba_d_conv", 4},
                                      {"intermediate_size", 48},
                                      {"mamba_rms_norm", true}})},
      {"Qwen35", merged(attention, {{"model_type", "qwen3_5"},
                                    {"num_hidden_layers", 4},
                                    {"intermediate_size", 48},
                                    {"linear_num_value_heads", 2},
                                    {"linear_num_key_heads", 1},
                                    {"linear_key_head_dim", 8},
                                    {"linear_value_head_dim", 8},
                                    {"linear_conv_kernel_dim", 4},
                                    {"full_attention_interval", 2}})},
      {"Qwen3Next", merged(attention, {{"model_type", "qwen3_next"},
                                       {"num_hidden_layers", 4},
                                       {"intermediate_size", 40},
                                       {"linear_num_value_heads", 4},
                                       {"linear_num_key_heads", 2},
                                       {"linear_key_head_dim", 8},
                                       {"linear_value_head_dim", 4},
                                       {"linear_conv_kernel_dim", 4},
                                       {"num_experts", 4},
                                       {"num_experts_per_tok", 2},
                                       {"decoder_sparse_step", 1},
                                       {"shared_expert_intermediate_size", 24},
                                       {"moe_intermediate_size", 12},
                                       {"mlp_only_layers", {2}},
                                       {"full_attention_interval", 2},
                                       {"partial_rotary_factor", 0.25}})},
      {"LFM2", merged(attention, {{"model_type", "lfm2"},
                                  {"num_hidden_layers", 4},
                                  {"norm_eps", 1e-5},
                                  {"conv_L_cache", 3},
                                  {"block_ff_dim", 64},
                                  {"block_multiple_of", 16},
                                  {"layer_types", {"conv", "conv", "full_attention", "conv"}}})},
  };
}

// Four texts, as many as the batch size of the test below, so one batch holds the whole set and
// the loss does not depend on which texts a step happened to draw.
const std::vector<std::string> kTrain = {"the cat sat on the mat", "the dog sat on the log", "a cat and a dog",
                                         "the mat and the log"};

using WeightList = std::vector<std::pair<std::string, mx::array>>;

// Returns the parameters in the order flatten gives, which the final check relies on when it
// compares two lists index by index. Arrays are computed lazily; the copies in the second list
// share their data with those returned, so one eval over them computes the returned ones too.
WeightList parameters(const mx::nn::Module& m) {
  auto p = mx::nn::flatten(m.parameters());
  std::vector<mx::array> all;
  for (auto& [k, v] : p) all.push_back(v);
  mx::eval(all);
  return p;
}

// Both sides are cast to float32 first, so arrays of different types can be compared. The maximum
// over all elements leaves a scalar, which item needs. A bound of 0 therefore means that no
// element differs at all after the cast.
float maxAbsDiff(const mx::array& a, const mx::array& b) {
  auto d = mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))));
  mx::eval(d);
  return d.item<float>();
}

// Shape and type are compared first because mx::equal broadcasts and promotes its inputs: a single
// row could otherwise pass as equal to a matrix of repeated rows, and a float16 array as equal to
// its float32 copy. A NaN is unequal to itself, so weights holding one fail here.
bool identical(const mx::array& a, const mx::array& b) {
  if (a.shape() != b.shape() || a.dtype() != b.dtype()) return false;
  auto same = mx::all(mx::equal(a, b));
  mx::eval(same);
  return same.item<bool>();
}

float maxAbs(const mx::array& a) { return maxAbsDiff(a, mx::zeros_like(a)); }

// The folder of a freshly built network of the family, next to the fixture tokenizer, in
// float32: embeddings and matrices drawn at random at a scale that gives the logits some
// spread, the vectors (norms, biases, decay rates) as the network starts them.
fs::path writeFamilyFolder(const testing::TempFolder& t, const Family& f) {
  // Fixes the global generator before the network is built, so the parameters kept from its own
  // start are the same on each run. The matrices drawn below do not depend on it, since they use
  // explicit keys.
  mx::random::seed(5);
  const std::string type = f.config["model_type"].get<std::string>();
  // The network is built from the same config text that goes into config.json, so the names and
  // shapes of its parameters are those the later load expects.
  auto model = LLMTypeRegistry::shared().createModel(f.config.dump(), type);
  auto folder = t.model(f.name);
  fs::create_directories(folder);
  fixtures::writeText(folder / "config.json", f.config.dump());
  fixtures::writeTokenizer(folder, fixtures::TokenizerFixture{});
  std::map<std::string, mx::array> tensors;
  uint64_t n = 0;
  for (auto& [k, v] : parameters(*model)) {
    // Each tensor gets its own key, so two matrices of one shape still differ. The counter also
    // moves on for vectors, which make no use of their key, so a tensor's key depends only on its
    // place in the list.
    auto key = mx::random::key(1000 + n++);
    // The number of dimensions is tested first: a vector keeps its starting value even if its name
    // holds "embed". Of the rest, names with "embed" get a normal draw with deviation 1, and
    // others, convolution kernels of three dimensions included, get uniform values between -0.3
    // and 0.3.
    mx::array value = v.ndim() < 2 ? mx::astype(v, mx::float32)
                      : k.find("embed") != std::string::npos
                          ? mx::random::normal(v.shape(), mx::float32, 0.0f, 1.0f, key)
                          : mx::random::uniform(-0.3f, 0.3f, v.shape(), mx::float32, key);
    tensors.emplace(k, value);
  }
  fixtures::writeWeights(folder, tensors);
  return folder;
}

bool holdsAdapterLayers(mx::nn::Module& m) {
  // Stops at the first module that is a LoRALayer, at whatever depth. The test runs this after
  // fusing and after unloading, where matching numbers alone would not show that the adapter
  // layers are gone.
  for (const auto& [path, module] : m.named_modules())
    if (dynamic_cast<const LoRALayer*>(module.get())) return true;
  return false;
}

// The linear maps whose input width suits groups of 32, packed at 4 bits as converted
// community checkpoints hold them.
void quantizeLinearMaps(LanguageModel& model) {
  // The callback is asked for each module and decides: no settings leaves it in float32, settings
  // pack it. The model is changed in place.
  mx::nn::quantize(model, 32, 4, "affine",
                   [](const std::string&, mx::nn::Module& m) -> std::optional<mx::nn::QuantizationSettings> {
                     auto* linear = dynamic_cast<mx::nn::Linear*>(&m);
                     // The second number of the shape is the input width, the length of a weight
                     // row. A row is packed in groups of 32 values, so a width of 32 or 64 passes,
                     // while 48 leaves a remainder of 16 and the map stays in float32.
                     if (!linear || linear->shape().second % 32 != 0) return std::nullopt;
                     return mx::nn::QuantizationSettings{32, 4, "affine"};
                   });
}

// The quantized linear maps by path, with their format.
std::map<std::string, std::string> quantizedMaps(mx::nn::Module& m) {
  // A packed map appears as its path with a text such as "affine/32/4". Comparing two such maps
  // checks at once that the same layers are packed and that each kept its mode, group size and
  // bits, whatever order the modules were visited in.
  std::map<std::string, std::string> out;
  for (const auto& [path, module] : m.named_modules())
    if (auto* q = dynamic_cast<const mx::nn::QuantizedLinear*>(module.get()))
      out[path] = q->mode() + "/" + std::to_string(q->group_size()) + "/" + std::to_string(q->bits());
  return out;
}

// The parameters are the family, whether to train DoRA instead of LoRA, and whether to pack the
// linear maps to 4 bits.
class FamilyTraining : public ::testing::TestWithParam<std::tuple<Family, bool, bool>> {};

// The stages form one chain: training makes the logits that the reloaded and fused models must
// match, and the weights and logits taken before the adapter went in are what unloading must give
// back.
TEST_P(FamilyTraining, TrainsSavesReloadsFusesAndUnloads) {
  const auto& [family, dora, quantized] = GetParam();
  testing::TempFolder t;
  const fs::path folder = writeFamilyFolder(t, family);
  // Reads the folder anew on each call, so every stage starts from untouched base weights, packed
  // the same way. The flag is captured as a copy under its own name because it is a structured
  // binding, which lambdas could not capture directly before C++20.
  auto load = [&, quantized = quantized] {
    ModelContext c = loadModel(t.hub(), folder);
    if (quantized) quantizeLinearMaps(*c.model);
    return c;
  };

  ModelContext context = load();
  LanguageModel& model = *context.model;
  const std::vector<int> ids = context.tokenizer->encode("the cat sat on the log");
  // The model takes batches, so the prompt is shaped as one row of all its tokens.
  const mx::array prompt(ids.begin(), {1, static_cast<int>(ids.size())}, mx::int32);
  auto logits = [&](LanguageModel& m) {
    auto out = m(prompt, nullptr);
    mx::eval(out);
    return out;
  };
  // Taken before the adapter is attached, while the paths and values are still those of the plain
  // model. In the 4-bit runs the packing is already done, so the list holds the packed weights,
  // and unloading is checked against those.
  const WeightList base = parameters(model);
  const mx::array baseLogits = logits(model);

  LoRAConfiguration configuration;
  // The largest family here has 5 blocks, so 100 is above each layer count.
  configuration.numLayers = 100;  // every block
  configuration.fineTuneType = dora ? LoRAConfiguration::FineTuneType::dora : LoRAConfiguration::FineTuneType::lora;
  configuration.loraParameters = {4, 2.0f, std::nullopt};
  LoRAContainer::fromModel(model, configuration);
  // Attaching must leave something to train. Without trainable matrices the later comparisons
  // would say nothing, so the test ends here.
  ASSERT_FALSE(mx::nn::flatten(model.trainable_parameters()).empty());

  // The 4 is the batch size and the 0 asks for all batches. The same call after training makes the
  // two losses comparable.
  const float before = LoRATrain::evaluate(model, kTrain, LoRATrain::loss, context.tokenizer, 4, 0);
  mx::optimizers::AdamW optimizer(1e-2f);
  LoRATrain::Parameters p;
  p.batchSize = 4;  // every step sees the whole set
  p.iterations = 24;
  p.stepsPerReport = 4;
  // Equal to the number of iterations, so the one save comes after the last step. The file then
  // holds the matrices the model ends with, which the tight comparison after reloading depends on.
  p.saveEvery = 24;
  const fs::path adapterFolder = t.root() / "adapter";
  // Saving does not create the folder, so it has to exist before the run.
  fs::create_directories(adapterFolder);
  p.adapterURL = adapterFolder / "adapters.safetensors";
  LoRATrain::train(model, kTrain, {}, optimizer, LoRATrain::loss, context.tokenizer, p,
                   [](const LoRATrain::Progress&) { return LoRATrain::ProgressDisposition::more; });
  const float after = LoRATrain::evaluate(model, kTrain, LoRATrain::loss, context.tokenizer, 4, 0);
  std::cout << family.name << (dora ? " DoRA" : " LoRA") << (quantized ? " 4-bit" : "") << ": loss " << before
            << " -> " << after << "\n";
  // The loss must fall by more than a tenth: from 5.0 it has to get below 4.5. The bound is loose
  // because one setting of steps and learning rate serves all the families.
  EXPECT_LT(after, 0.9f * before);
  const mx::array trained = logits(model);
  // Shows that training moved the outputs. Otherwise a reload that ignored the adapter could still
  // match the trained logits.
  EXPECT_GT(maxAbsDiff(trained, baseLogits), 1e-3f);

  // The saved adapter through the factory, into a fresh load of the folder.
  std::ofstream(adapterFolder / "adapter_config.json") << configuration.toJSON().dump();
  // The stream that wrote the configuration was a temporary, closed at the end of its statement,
  // so the factory finds a complete file beside the saved matrices.
  auto adapter = ModelAdapterFactory::shared().load(t.hub(), ModelConfiguration::fromDirectory(adapterFolder));
  ModelContext fresh = load();
  adapter->load(*fresh.model);
  // Makes the bounds relative to the largest logit, but never tighter than for a size of 1: a
  // maximum of 20 allows a difference of 2e-4 after reloading, while a maximum of 0.2 still allows
  // 1e-5.
  const float scale = std::max(maxAbs(trained), 1.0f);
  EXPECT_LT(maxAbsDiff(logits(*fresh.model), trained), 1e-5f * scale);

  // Fusing changes the weights themselves, so it gets its own load. The model above keeps its
  // adapter layers for the unloading check.
  ModelContext fused = load();
  adapter->fuse(*fused.model);
  EXPECT_FALSE(holdsAdapterLayers(*fused.model));
  if (!quantized) {
    // The bound is a hundred times wider than after reloading: one product with the summed matrix
    // rounds differently from the base and adapter products added together.
    EXPECT_LT(maxAbsDiff(logits(*fused.model), trained), 1e-3f * scale);
  } else {
    // Quantized again in their own format, the maps lose some of what was learnt (the
    // rounding of tiny random models is coarse), not most of it.
    EXPECT_EQ(quantizedMaps(*fused.model), quantizedMaps(*load().model));
    const float fusedLoss = LoRATrain::evaluate(*fused.model, kTrain, LoRATrain::loss, context.tokenizer, 4, 0);
    // At least half of the drop must survive. With a loss of 6 before and 2 after training, the
    // fused model has to stay below 6 - 0.5 * 4 = 4.
    EXPECT_LT(fusedLoss, before - 0.5f * (before - after));
  }

  // Unloading restores the base exactly.
  adapter->unload(*fresh.model);
  EXPECT_FALSE(holdsAdapterLayers(*fresh.model));
  const WeightList restored = parameters(*fresh.model);
  // Ends the test on a different count, so the loop below cannot index past the shorter list.
  ASSERT_EQ(restored.size(), base.size());
  for (size_t i = 0; i < base.size(); ++i) {
    EXPECT_EQ(restored[i].first, base[i].first);
    EXPECT_TRUE(identical(restored[i].second, base[i].second)) << base[i].first;
  }
  // Exact equality is fair here: the same weights run through the same computation on the same
  // prompt.
  EXPECT_EQ(maxAbsDiff(logits(*fresh.model), baseLogits), 0.0f);
}

// Combines 12 families with both values of the two flags, which makes 48 tests.
INSTANTIATE_TEST_SUITE_P(Groups, FamilyTraining,
                         ::testing::Combine(::testing::ValuesIn(families()), ::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           // Gives names such as Qwen3_DoRA_4bit. Each combination must yield a
                           // different name, and the parts are joined by underscores because other
                           // punctuation is not allowed there.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_DoRA" : "_LoRA") +
                                  (std::get<2>(info.param) ? "_4bit" : "");
                         });

}  // namespace
}  // namespace lm
