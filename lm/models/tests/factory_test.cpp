// Loading model folders through the factory: the load sequence, its errors, the
// end-of-sequence ids and tool-call format, quantized checkpoints, and the registries.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "lm/models/families/llama.h"
#include "lm/models/llm_model_factory.h"
#include "lm/models/llm_registry.h"
#include "lm/runtime/container/model_container.h"
#include "lm/models/llm_type_registry.h"
#include "mx/nn/quantized.h"
#include "mx/ops.h"
#include "mx/transforms.h"
#include "test_folders.h"

namespace lm {
namespace {

using fixtures::LlamaFixture;
using testing::TempFolder;

// Reads the configuration from the folder alone and loads it through the shared factory. Nothing
// is caught here, so a failed load reaches the caller as the factory's own exception, which
// loadError turns into text.
ModelContext loadFolder(const TempFolder& t, const std::filesystem::path& folder) {
  return LLMModelFactory::shared()->load(t.hub(), ModelConfiguration::fromDirectory(folder), {});
}

// The factory's message for the folder, or "" when it loads.
std::string loadError(const TempFolder& t, const std::filesystem::path& folder) {
  // The loaded context is dropped at once because only success or failure matters. The catch stops
  // at std::exception, so something thrown outside that hierarchy ends the test instead of being
  // reported as a message.
  try {
    loadFolder(t, folder);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Replaces the configuration after t.write has filled the folder. The weights stay as the fixture
// wrote them, which lets a test pair a checkpoint with a configuration that contradicts it.
void writeConfig(const std::filesystem::path& folder, const std::string& text) {
  fixtures::writeText(folder / "config.json", text);
}

// Runs one uncached pass: the ids become a batch of one, {1, n}, and nullptr stands for no cache.
// The cast to float32 lets bfloat16 and float32 models be compared in one type, and eval forces
// the lazy computation here, so that a failure in it surfaces inside this call.
mx::array logitsOf(ModelContext& c, const std::vector<int32_t>& ids) {
  auto tokens = mx::array(ids.begin(), {1, static_cast<int>(ids.size())}, mx::int32);
  auto logits = mx::astype((*c.model)(tokens, nullptr), mx::float32);
  mx::eval(logits);
  return logits;
}

// The length matters as well as the ids: the shape check expects 8 positions, and the quantization
// test takes prefixes of up to 8. The ids index the embedding table, so they must stay below the
// fixture tokenizer's vocabulary size.
const std::vector<int32_t> kPrompt = {274, 268, 258, 273, 10, 100, 200, 278};

// Runs the same checks over four checkpoints, then opens the mixed one again for its per-layer
// settings. The expectations are computed from the fixture of the case, so a new case needs no new
// assertions as long as layer 0's query projection and the embedding follow the global
// quantization flag.
TEST(ModelFactoryTest, TinyFoldersLoadAndRun) {
  TempFolder t;
  struct Case {
    const char* name;
    LlamaFixture f;
  };
  std::vector<Case> cases;
  cases.push_back({"bf16", {}});
  LlamaFixture q4;
  // The order is group size, then bits: 64 and 4 here, as the {32, 8} further down is read back as
  // bits() 8 and group_size() 32.
  q4.quantization = fixtures::Quantization{64, 4};
  cases.push_back({"q4", q4});
  // Starts from q4, so this case is quantized too, and the checks below expect quantized layers in
  // it. It switches on many options at once to cover them in a single load.
  LlamaFixture untied = q4;
  untied.modelType = "mistral";
  untied.tieWordEmbeddings = false;
  untied.attentionBias = true;
  untied.mlpBias = true;
  untied.rotaryInvFreq = true;
  untied.shardBytes = 40000;
  untied.ropeScaling = nlohmann::json{{"factor", 8.0}, {"rope_type", "llama3"}, {"original_max_position_embeddings", 64}};
  cases.push_back({"untied-sharded", untied});
  LlamaFixture mixed = q4;
  mixed.perLayerQuantization["model.embed_tokens"] = fixtures::Quantization{32, 8};
  // An entry holding nullopt differs from having no entry. This layer stays plain, while up_proj
  // of the same layer has no entry and falls back to the global 4 bits.
  mixed.perLayerQuantization["model.layers.1.mlp.down_proj"] = std::nullopt;
  cases.push_back({"mixed", mixed});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = t.write(c.name, c.f);
    auto context = loadFolder(t, folder);
    // The "mistral" case must also arrive as a LlamaModel, since both model types share the class.
    // The assertion has to stop the test on null because the pointer is dereferenced below.
    auto* llama = dynamic_cast<LlamaModel*>(context.model.get());
    ASSERT_NE(llama, nullptr);
    EXPECT_EQ(context.configuration.name(), std::string("acme/") + c.name);
    // The caller passed no ids, so these two come from the files of the folder.
    EXPECT_EQ(context.configuration.eosTokenIds(), (std::set<int64_t>{275, 278}));
    auto logits = logitsOf(context, kPrompt);
    EXPECT_EQ(logits.shape(), (mx::Shape{1, 8, fixtures::tokenizerVocabularySize()}));
    EXPECT_TRUE(mx::all(mx::isfinite(logits)).item<bool>());
    EXPECT_EQ(context.tokenizer->encode("Hello the world", false), (std::vector<int>{268, 258, 273}));
    auto& layer0 = *llama->model->layers[0];
    // The module types are checked besides the logits, because a loader that unpacked the weights
    // into plain layers could still give finite output. In the mixed case the query projection of
    // layer 0 has no entry of its own and takes the global setting.
    const bool quantized = c.f.quantization.has_value();
    EXPECT_EQ(dynamic_cast<mx::nn::QuantizedLinear*>(layer0.attention->wq.get()) != nullptr, quantized);
    EXPECT_EQ(dynamic_cast<mx::nn::QuantizedEmbedding*>(llama->model->embedTokens.get()) != nullptr, quantized);
    // A tied model has no head module at all, so its pointer is null.
    EXPECT_EQ(llama->lmHead != nullptr, !c.f.tieWordEmbeddings);
  }
  // Per-layer settings: the embedding at 8 bits in groups of 32, one layer left plain.
  auto context = loadFolder(t, t.model("mixed"));
  // This loads the folder that the loop wrote under "mixed", so the block has to stay after the
  // loop.
  auto* llama = dynamic_cast<LlamaModel*>(context.model.get());
  auto* embed = dynamic_cast<mx::nn::QuantizedEmbedding*>(llama->model->embedTokens.get());
  ASSERT_NE(embed, nullptr);
  EXPECT_EQ(embed->bits(), 8);
  EXPECT_EQ(embed->group_size(), 32);
  EXPECT_EQ(dynamic_cast<mx::nn::QuantizedLinear*>(llama->model->layers[1]->mlp->down.get()), nullptr);
  EXPECT_NE(dynamic_cast<mx::nn::QuantizedLinear*>(llama->model->layers[1]->mlp->up.get()), nullptr);
}

// Builds three models for each case: packed weights, the same weights stored dequantized, and
// weights from another seed. The first two must agree within the tolerance and the third must not,
// which shows that the comparison can tell models apart.
TEST(ModelFactoryTest, QuantizedModelEqualsItsDequantizedWeights) {
  TempFolder t;
  // One row runs the products exactly on the packed weights; several rows round the
  // activations to 8 bits (about 1% of a product's largest value). bfloat16 adds the
  // rounding of activations and dequantized weights to bfloat16.
  struct Case {
    mx::Dtype dtype;
    bool tied;
    int tokens;
    // A fraction of the largest reference logit, not an absolute bound. With a largest logit of 5,
    // 2e-4 allows a difference of 0.001.
    float tolerance;
  } cases[] = {{mx::float32, true, 1, 2e-4f},  {mx::float32, false, 1, 2e-4f}, {mx::float32, true, 8, 3e-2f},
               {mx::float32, false, 8, 3e-2f}, {mx::bfloat16, true, 1, 2e-2f}, {mx::bfloat16, false, 8, 6e-2f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tokens) + (c.dtype == mx::float32 ? " float32" : " bfloat16") +
                 (c.tied ? " tied" : " untied"));
    LlamaFixture q;
    q.dtype = c.dtype;
    q.tieWordEmbeddings = c.tied;
    q.quantization = fixtures::Quantization{64, 4};
    // A copy of q, so seed, type, tying and quantization settings agree and only the stored form
    // of the weights differs. Setting one of them on q after this line would make the two models
    // unrelated.
    LlamaFixture d = q;
    d.dequantized = true;
    LlamaFixture other = d;
    other.seed = 99;
    // The three folder names are the same in each case, so a case loads what it has just written
    // and nothing may rely on the folders of an earlier one.
    auto quantized = loadFolder(t, t.write("q", q));
    auto reference = loadFolder(t, t.write("d", d));
    auto unrelated = loadFolder(t, t.write("o", other));
    // c.tokens must not exceed the 8 ids of kPrompt, or the end iterator would run past the
    // vector.
    const std::vector<int32_t> prompt(kPrompt.begin(), kPrompt.begin() + c.tokens);
    auto a = logitsOf(quantized, prompt), b = logitsOf(reference, prompt);
    const float scale = mx::max(mx::abs(b)).item<float>();
    EXPECT_LT(mx::max(mx::abs(mx::subtract(a, b))).item<float>(), c.tolerance * scale);
    // Other weights differ by far more than the tolerance.
    EXPECT_GT(mx::max(mx::abs(mx::subtract(logitsOf(unrelated, prompt), b))).item<float>(), 0.2f * scale);
  }
}

// Follows the stages at which a load can fail: reading the file, decoding it, choosing the type,
// building the network and fitting the weights. The early stages have their full message pinned;
// the weight errors are checked more loosely.
TEST(ModelFactoryTest, LoadFailuresCarryTheFactoryMessages) {
  TempFolder t;
  // Starts from a folder that loads and swaps only its configuration, so the failure can be put
  // down to that text. An empty string keeps the fixture's own configuration.
  auto folder = [&](const std::string& name, const std::string& config) {
    auto f = t.write(name, LlamaFixture{});
    if (!config.empty()) writeConfig(f, config);
    return f;
  };
  const std::string base = llamaConfigJSON(LlamaFixture{}).dump();
  // A null value removes the key instead of writing a JSON null, which is how the "Missing field"
  // cases are made. Other values replace the fixture's value or add a new key.
  auto withKey = [&](const char* key, nlohmann::json v) {
    auto j = llamaConfigJSON(LlamaFixture{});
    if (v.is_null())
      j.erase(key);
    else
      j[key] = v;
    return j.dump();
  };
  auto noConfig = folder("no-config", "");
  std::filesystem::remove(noConfig / "config.json");
  EXPECT_EQ(loadError(t, noConfig), "Error reading 'config.json' for model 'acme/no-config': No such file or directory");

  // The rows run from decoding errors through unsupported types to one error from building the
  // network. Type names must match exactly: "lille_130m" fails although the table holds
  // "lille-130m". In "bad-heads" each key on its own is valid, but 4 heads do not divide by 3, so
  // the message comes from the model and carries no folder name.
  struct Case {
    // Also the folder name, so it returns inside the expected message as "acme/" plus this text.
    // Both have to be changed together.
    const char* name;
    std::string config;
    std::string message;
  } cases[] = {
      {"no-type", withKey("model_type", nullptr), "Failed to parse config.json for model 'acme/no-type': Missing field 'model_type'"},
      {"not-json", "{\"model_type\": ", "Failed to parse config.json for model 'acme/not-json': Invalid JSON"},
      {"type-number", withKey("model_type", 3),
       "Failed to parse config.json for model 'acme/type-number': Type mismatch at 'model_type'"},
      {"no-factor", withKey("rope_scaling", {{"type", "linear"}}),
       "Failed to parse config.json for model 'acme/no-factor': Invalid data at 'rope_scaling'"},
      {"bad-factor", withKey("rope_scaling", {{"rope_type", "llama3"}, {"factor", 0}}),
       "Failed to parse config.json for model 'acme/bad-factor': Invalid data at 'rope_scaling'"},
      {"negative-eps", withKey("rms_norm_eps", -1),
       "Failed to parse config.json for model 'acme/negative-eps': Invalid data at 'rms_norm_eps'"},
      {"no-hidden", withKey("hidden_size", nullptr),
       "Failed to parse config.json for model 'acme/no-hidden': Missing field 'hidden_size'"},
      {"upper-case", withKey("model_type", "Llama"), "Unsupported model type: Llama"},
      {"unknown", withKey("model_type", "llama4"), "Unsupported model type: llama4"},
      {"near-miss", withKey("model_type", "jamba3b"), "Unsupported model type: jamba3b"},
      {"lille", withKey("model_type", "lille_130m"), "Unsupported model type: lille_130m"},
      {"bad-heads", withKey("num_key_value_heads", 3),
       "Cannot build a Llama model from this configuration: num_attention_heads (4) must be a multiple of "
       "num_key_value_heads (3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(loadError(t, folder(c.name, c.config)), c.message) << c.name;

  // Weights that do not fit the network fail with the loader's error.
  LlamaFixture wider;
  // The tensors are written for a width of 128, then the configuration is put back to the
  // fixture's default width. Only the failure is checked, not its wording.
  wider.hiddenSize = 128;
  auto mismatch = t.write("mismatch", wider);
  writeConfig(mismatch, base);
  EXPECT_NE(loadError(t, mismatch), "");
  // The default fixture is tied and stores no head, while the new configuration asks for one. The
  // error has to name the absent tensor.
  auto missing = t.write("missing", LlamaFixture{});
  LlamaFixture untied;
  untied.tieWordEmbeddings = false;
  writeConfig(missing, llamaConfigJSON(untied).dump());
  EXPECT_NE(loadError(t, missing).find("lm_head"), std::string::npos);
}

// Pins which source wins. A readable "eos_token_id" in generation_config.json replaces the ids of
// config.json and is not merged with them: 2 and [1, 106] give {1, 106}. If the file is absent, is
// not JSON or lacks the key, the ids of config.json stand.
TEST(ModelFactoryTest, EndOfSequenceIdsAndToolCallFormat) {
  TempFolder t;
  struct Case {
    nlohmann::json configIds;
    // Without a value no generation file is written, which is a different case from a file that
    // lacks the key or cannot be parsed.
    std::optional<std::string> generationFile;
    std::set<int64_t> expected;
  } cases[] = {
      {2, "{\"eos_token_id\": [1, 106]}", {1, 106}},
      {{2, 3}, "{\"eos_token_id\": 7}", {7}},
      {2, "{\"temperature\": 0.6}", {2}},
      {2, "not json", {2}},
      {{2, 3}, std::nullopt, {2, 3}},
      {nullptr, "{\"eos_token_id\": []}", {}},
      {nullptr, std::nullopt, {}},
  };
  int i = 0;
  for (const auto& c : cases) {
    LlamaFixture f;
    f.configEosTokenId = c.configIds;
    // Clears the fixture's own generation ids, so that the file written below is the only source
    // besides config.json.
    f.generationEosTokenId.reset();
    auto folder = t.write("eos" + std::to_string(i++), f);
    if (c.generationFile) fixtures::writeText(folder / "generation_config.json", *c.generationFile);
    // The caller's ids never survive.
    auto configuration = ModelConfiguration::fromDirectory(folder, std::nullopt, std::nullopt, "hello", {}, {42});
    // The configuration goes in with the id 42. The last case expects an empty set, so the load
    // replaces the caller's ids even when the folder supplies none.
    auto context = LLMModelFactory::shared()->load(t.hub(), configuration, {});
    // The counter was already advanced when the folder was named, so a failure in eos0 prints 1.
    EXPECT_EQ(context.configuration.eosTokenIds(), c.expected) << i;
    EXPECT_FALSE(context.configuration.toolCallFormat());
  }
  // Uses eos0 from the loop above. Unlike the end-of-sequence ids, the caller's tool-call format
  // and default prompt must come through the load unchanged.
  auto folder = t.model("eos0");
  auto withFormat = ModelConfiguration::fromDirectory(folder, std::nullopt, std::nullopt, "hello", {}, {},
                                                      ToolCallFormat::glm4);
  auto context = LLMModelFactory::shared()->load(t.hub(), withFormat, {});
  ASSERT_TRUE(context.configuration.toolCallFormat());
  EXPECT_EQ(*context.configuration.toolCallFormat(), ToolCallFormat::glm4);
  EXPECT_EQ(context.configuration.defaultPrompt(), "hello");
}

// Loads without naming the factory, then checks that the lookup by class name ends at the same
// shared instance. The last two checks compare pointers, so an equal but separate factory or
// registry would fail them.
TEST(ModelFactoryTest, ReachableThroughTheFactoryRegistry) {
  TempFolder t;
  auto folder = t.write("tiny", LlamaFixture{});
  auto container = loadModelContainer(t.hub(), folder);
  EXPECT_EQ(container->configuration().name(), "acme/tiny");
  auto trampoline = lookupTrampolineClass("Parvane.TrampolineModelFactory");
  ASSERT_NE(trampoline, nullptr);
  EXPECT_EQ(trampoline->modelFactory(), LLMModelFactory::shared());
  EXPECT_EQ(&LLMModelFactory::shared()->modelRegistry(), LLMRegistry::shared().get());
}

TEST(ModelFactoryTest, LoadedModelsGenerate) {
  TempFolder t;
  LlamaFixture q4;
  q4.quantization = fixtures::Quantization{64, 4};
  // Both folders are written while the list is built, before the first pass of the loop, so they
  // need different names.
  for (const auto& folder : {t.write("bf16", LlamaFixture{}), t.write("q4", q4)}) {
    SCOPED_TRACE(folder.string());
    auto container = loadModelContainer(t.hub(), folder);
    auto input = container->prepare(UserInput::fromChat({Chat::Message::user("Hello the world")}, {}, std::nullopt,
                                                        PlainValue{{"enable_thinking", false}}));
    GenerateParameters parameters;
    // This limit is the upper bound checked below, and reaching it is what the stop reason
    // "length" stands for.
    parameters.maxTokens = 12;
    parameters.temperature = 0;
    parameters.prefillStepSize = 7;  // the prompt runs in windows
    auto stream = container->generate(input, parameters);
    std::string text;
    std::optional<GenerateCompletionInfo> info;
    // The stream has to be drained to its end: text arrives in chunks and the counts in a separate
    // info item. If no info item came, the assertion after the loop stops the test before the
    // optional is read.
    while (auto g = stream.next()) {
      if (auto* chunk = g->chunk()) text += *chunk;
      if (auto* i = g->info()) info = *i;
    }
    ASSERT_TRUE(info);
    // Although the prompt is processed 7 tokens at a time, the count must equal the whole prompt,
    // so no window may be lost or counted twice.
    EXPECT_EQ(info->promptTokenCount, input.text.count());
    // The output depends on the fixture's weights, so the test sets a range and the two regular
    // stop reasons instead of a fixed text.
    EXPECT_GE(info->generationTokenCount, 1);
    EXPECT_LE(info->generationTokenCount, 12);
    EXPECT_TRUE(info->stopReason == GenerateStopReason::stop || info->stopReason == GenerateStopReason::length);
  }
}

TEST(TypeRegistryTest, TableOfModelTypes) {
  const auto& types = LLMTypeRegistry::modelTypes();
  EXPECT_EQ(types.size(), 52u);
  // A set drops duplicates, so an equal size proves that the 52 names are distinct. A new type has
  // to change both counts, and adding it at either end also changes the first or last name checked
  // below.
  EXPECT_EQ(std::set<std::string>(types.begin(), types.end()).size(), 52u);
  EXPECT_EQ(types.front(), "mistral");
  EXPECT_EQ(types.back(), "apertus");
  const std::set<std::string> set(types.begin(), types.end());
  for (const char* in :
       {"lille-130m", "jamba", "jamba_3b", "gemma3n", "gemma3_text", "acereason", "qwen3_5_moe", "mistral3"})
    EXPECT_EQ(set.count(in), 1u) << in;
  // Near misses of real entries: an underscore for a hyphen, a dropped underscore, a capital
  // letter and a leading space. The table is matched without any normalizing.
  for (const char* out : {"lille_130m", "jamba3b", "gemma3n_text", "Llama", " llama"})
    EXPECT_EQ(set.count(out), 0u) << out;

  const std::string bytes = llamaConfigJSON(LlamaFixture{}).dump();
  auto& registry = LLMTypeRegistry::shared();
  // The type argument selects the class, and the same bytes serve both calls. Each call must build
  // a model of its own, which the pointer comparison below confirms.
  auto llama = registry.createModel(bytes, "llama");
  auto mistral = registry.createModel(bytes, "mistral");
  EXPECT_NE(dynamic_cast<LlamaModel*>(llama.get()), nullptr);
  EXPECT_NE(dynamic_cast<LlamaModel*>(mistral.get()), nullptr);
  EXPECT_NE(llama, mistral);
  // A type of the table whose family is not built names itself; a built family fails
  // (or not) on the Llama configuration, never as unsupported.
  for (const auto& type : types) {
    try {
      // Three outcomes pass: a model, an unsupported-type error that names this type exactly, or
      // another standard exception from a family that cannot use a Llama configuration.
      registry.createModel(bytes, type);
    } catch (const ModelFactoryError& e) {
      if (e.kind() == ModelFactoryError::Kind::unsupportedModelType) {
        EXPECT_EQ(std::string(e.what()), "Unsupported model type: " + type);
      }
    } catch (const std::exception&) {
    }
  }
  // A name outside the table must throw, so returning from createModel is itself the failure.
  try {
    registry.createModel(bytes, "jamba3b");
    ADD_FAILURE();
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind(), ModelFactoryError::Kind::unsupportedModelType);
    EXPECT_STREQ(e.what(), "Unsupported model type: jamba3b");
  }
}

TEST(KnownModelRegistryTest, EntriesAndTheirSettings) {
  auto all = LLMRegistry::all();
  ASSERT_EQ(all.size(), 49u);
  EXPECT_EQ(all.front().name(), "mlx-community/CodeLlama-13b-Instruct-hf-4bit-MLX");
  EXPECT_EQ(all.back().name(), "mlx-community/AI21-Jamba-Reasoning-3B-bf16");
  // Collects the names to show that the 49 entries have no duplicate, which matters because
  // configuration() looks entries up by this name.
  std::set<std::string> names;
  for (const auto& c : all) {
    names.insert(c.name());
    EXPECT_FALSE(c.isDirectory());
    EXPECT_FALSE(c.tokenizerId());
    EXPECT_TRUE(c.eosTokenIds().empty());
    // std::get throws if the id holds the directory alternative, so this line also depends on the
    // entry being a repository.
    EXPECT_EQ(std::get<ModelConfiguration::RepositoryId>(c.id()).revision, "main");
  }
  EXPECT_EQ(names.size(), 49u);

  // Samples entries with special settings. The last id is not listed and still yields a
  // configuration, with the prompt "hello". The empty prompts of other rows are therefore the
  // entries' own values and not the fallback.
  struct Case {
    const char* id;
    const char* prompt;
    std::optional<std::string> overrideTokenizer;
    std::set<std::string> extraEOS;
    std::optional<ToolCallFormat> format;
  } cases[] = {
      {"mlx-community/Qwen3-4B-4bit", "Why is the sky blue?", {}, {}, {}},
      {"mlx-community/gemma-3n-E2B-it-lm-4bit", "What is the difference between a fruit and a vegetable?", {},
       {"<end_of_turn>"}, {}},
      {"mlx-community/LFM2-8B-A1B-3bit-MLX", "", {}, {}, ToolCallFormat::lfm2},
      {"mlx-community/LFM2-1.2B-4bit", "Why is the sky blue?", {}, {}, ToolCallFormat::lfm2},
      {"mlx-community/GLM-4-9B-0414-4bit", "Why is the sky blue?", {}, {}, ToolCallFormat::glm4},
      {"mlx-community/quantized-gemma-2b-it", "what is the difference between lettuce and cabbage?",
       "PreTrainedTokenizer", {}, {}},
      {"mlx-community/Qwen1.5-0.5B-Chat-4bit", "why is the sky blue?", "PreTrainedTokenizer", {}, {}},
      {"mlx-community/Phi-3.5-MoE-instruct-4bit", "What is the gravity on Mars and the moon?", {}, {"<|end|>"}, {}},
      {"mlx-community/DeepSeek-R1-Distill-Qwen-7B-4bit", "Is 9.9 greater or 9.11?", {}, {}, {}},
      {"mlx-community/OpenELM-270M-Instruct", "Once upon a time there was", {}, {}, {}},
      {"mlx-community/granite-3.3-2b-instruct-4bit", "", {}, {}, {}},
      {"mlx-community/DeepSeek-R1-4bit", "Tell me about the history of Spain.", {}, {}, {}},
      {"mlx-community/some-unlisted-model", "hello", {}, {}, {}},
  };
  auto registry = LLMRegistry::shared();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto config = registry->configuration(c.id);
    EXPECT_EQ(config.name(), c.id);
    EXPECT_EQ(config.defaultPrompt(), c.prompt);
    EXPECT_EQ(config.overrideTokenizer(), c.overrideTokenizer);
    EXPECT_EQ(config.extraEOSTokens(), c.extraEOS);
    // Presence is compared first and the values only when both sides have one, so an empty
    // optional is never dereferenced.
    EXPECT_EQ(config.toolCallFormat().has_value(), c.format.has_value());
    if (c.format && config.toolCallFormat()) {
      EXPECT_EQ(*config.toolCallFormat(), *c.format);
    }
    EXPECT_EQ(std::get<ModelConfiguration::RepositoryId>(config.id()).revision, "main");
  }
  EXPECT_NE(LLMRegistry::all()[0].defaultPrompt().find("<FILL_ME>"), std::string::npos);
}

}  // namespace
}  // namespace lm
