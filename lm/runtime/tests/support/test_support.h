#pragma once
// What the runtime's tests build on: a tiny model family that exists only here
// ("quorlan_test_tiny"), the writer of its model folders (a small byte-level BPE
// tokenizer, a chat template, config.json and safetensors weights, plain or quantized),
// a factory that loads them the way the model library does, and a scripted network whose
// next token is a fixed function of the position.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/runtime/config/base_configuration.h"
#include "lm/runtime/container/model_container.h"
#include "lm/runtime/factory/model_factory.h"
#include "lm/runtime/factory/type_registry.h"
#include "lm/runtime/input/user_input.h"
#include "lm/runtime/model/language_model.h"
#include "mx/nn/layers.h"

namespace lmtest {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Token ids of the test tokenizer: bytes 0-255 are their own ids (byte-level), then four
// merges and the added tokens below.
namespace ids {
constexpr int he = 256, ll = 257, hell = 258, spaceW = 259;
constexpr int bos = 260, eos = 261, end = 262, unk = 263, imStart = 264, imEnd = 265, toolCallStart = 266,
              toolCallEnd = 267;
constexpr int vocabularySize = 268;
}  // namespace ids

struct TokenizerOptions {
  // Where the chat template goes: "chat_template.jinja", tokenizer_config.json, or none.
  enum class Template { jinjaFile, inConfig, none } chatTemplate = Template::jinjaFile;
  std::string tokenizerClass = "Qwen2Tokenizer";
  bool writeConfig = true;
  // Whether the tool-call tags are marked special (as some tokenizers do).
  bool toolCallTagsSpecial = false;
};

// tokenizer.json, tokenizer_config.json and the chat template:
//   "<|im_start|>" role "\n" content "<|im_end|>\n" per message, then
//   "<|im_start|>assistant\n" (and " nothink" when enable_thinking is false).
void writeTokenizer(const fs::path& folder, const TokenizerOptions& options = {});
std::shared_ptr<lm::Tokenizer> testTokenizer(const TokenizerOptions& options = {});

// The tiny family: embedding, attention blocks with rotary positions and an MLP, a final
// norm and an output head, named like the common checkpoints ("model.layers.0.self_attn.
// q_proj.weight"). Registered as "quorlan_test_tiny".
inline constexpr const char* kTinyModelType = "quorlan_test_tiny";

struct TinyConfiguration {
  int vocabularySize = ids::vocabularySize;
  int hiddenSize = 32;
  int layers = 2;
  int heads = 4;
  int kvHeads = 2;
  float ropeTheta = 10000.0f;
  float rmsNormEps = 1e-5f;
  bool tieWordEmbeddings = false;

  // Throws lm::DecodingError.
  static TinyConfiguration decode(const std::string& configData);
};

std::shared_ptr<lm::LanguageModel> makeTinyModel(const TinyConfiguration& configuration);
// The network's logits over the whole sequence without caches (the reference).
mx::array fullForward(lm::LanguageModel& model, const std::vector<int>& tokens);

struct TinyFolderOptions {
  TinyConfiguration configuration;
  uint64_t seed = 7;
  // Writes the linear layers and the embedding packed (group 32, 4 bits) with
  // "quantization" in config.json.
  bool quantized = false;
  // Extra keys merged into config.json ("eos_token_id", per-layer entries, ...).
  lm::ConfigJSON extraConfig = lm::ConfigJSON::object();
  // Splits the tensors over two files.
  bool split = false;
  TokenizerOptions tokenizer;
};

// A complete model folder; returns its dequantized weights by name (the reference values).
lm::WeightMap writeTinyModelFolder(const fs::path& folder, const TinyFolderOptions& options = {});

// The chat template applied through the tokenizer, as the model library's processor does.
class TemplateInputProcessor : public lm::UserInputProcessor {
 public:
  TemplateInputProcessor(std::shared_ptr<const lm::Tokenizer> tokenizer,
                         std::shared_ptr<lm::MessageGenerator> generator = nullptr);
  lm::LMInput prepare(const lm::UserInput& input) override;

 private:
  std::shared_ptr<const lm::Tokenizer> tokenizer_;
  std::shared_ptr<lm::MessageGenerator> generator_;
};

// The model library's load sequence over its own type registry.
class TestModelFactory : public lm::ModelFactory {
 public:
  TestModelFactory();
  const lm::AbstractModelRegistry& modelRegistry() const override { return registry_; }
  lm::ModelContext load(const hub::Client& hub, const lm::ModelConfiguration& configuration,
                        const lm::ProgressHandler& progress) override;

  lm::ModelTypeRegistry& typeRegistry() { return types_; }
  std::atomic<int> loads{0};

 private:
  lm::ModelTypeRegistry types_;
  lm::AbstractModelRegistry registry_;
};

// Registers a TestModelFactory under "Parvane.TrampolineModelFactory" (once) and returns it.
std::shared_ptr<TestModelFactory> registerTestFactory();

// A network whose logits at absolute position p put 10 on script(p) and 0 elsewhere.
// Each forward pass appends its positions to every cache, so positions come from the
// caches. onForward(length, offset) runs inside every forward pass.
class ScriptedModel : public lm::LanguageModel, public lm::KVCacheDimensionProvider {
 public:
  ScriptedModel(int vocabularySize, std::function<int(int position)> script, int layers = 2);

  mx::array operator()(const mx::array& inputs, lm::KVCacheList* cache) override;
  using lm::LanguageModel::operator();
  std::vector<int> kvHeads() const override { return std::vector<int>(layers_, 1); }

  std::function<void(int length, int offset)> onForward;
  std::atomic<int> forwardPasses{0};
  std::atomic<int> cachelessPasses{0};

 private:
  int vocabularySize_;
  std::function<int(int)> script_;
  int layers_;
};

// A context over a network and the test tokenizer (default configuration by id).
lm::ModelContext makeContext(std::shared_ptr<lm::LanguageModel> model,
                             std::optional<lm::ModelConfiguration> configuration = std::nullopt);

// Token ids as a one-dimensional int32 array.
mx::array tokenArray(const std::vector<int>& tokens);

// Every element of a stream: the text pieces joined, the tool calls and the info.
struct Collected {
  std::string text;
  std::vector<std::string> pieces;
  std::vector<lm::ToolCall> toolCalls;
  std::optional<lm::GenerateCompletionInfo> info;
  int infoCount = 0;
  // "c" for a chunk, "t" for a tool call, "i" for the info, in stream order.
  std::string order;
};
Collected collect(lm::GenerationStream& stream);

}  // namespace lmtest
