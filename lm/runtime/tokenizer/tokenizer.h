#pragma once
// The tokenizer as the runtime uses it, its loading from a model folder or the Hub, and
// the table that replaces some tokenizer class names before a tokenizer is built.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm/runtime/tools/argument_typing.h"
#include "lm/runtime/tools/json_value.h"

namespace hub {
class Client;
}
namespace text {
class Tokenizer;
class ChatTemplate;
}  // namespace text

namespace lm {

class ModelConfiguration;

// A role/content message in the form chat templates read: a JSON object such as
// {"role": "user", "content": "hi"}.
using Message = PlainValue;

// Encoding, decoding, special ids and the chat template. Implementations are immutable
// and may be used from any number of threads at once.
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  virtual std::vector<int> encode(std::string_view text, bool addSpecialTokens = true) const = 0;
  virtual std::string decode(std::span<const int> ids, bool skipSpecialTokens = false) const = 0;
  virtual std::optional<int> convertTokenToId(std::string_view token) const = 0;
  virtual std::optional<std::string> convertIdToToken(int id) const = 0;
  // Whether `id` is an added token the tokenizer marks special.
  virtual bool isSpecialToken(int /*id*/) const { return false; }

  virtual std::optional<int> bosTokenId() const = 0;
  virtual std::optional<int> eosTokenId() const = 0;
  virtual std::optional<int> unknownTokenId() const = 0;
  virtual std::optional<std::string> bosToken() const = 0;
  virtual std::optional<std::string> eosToken() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;

  virtual bool hasChatTemplate() const = 0;
  // Renders the chat template over the messages (with a generation prompt), the tools
  // and the extra template values (a JSON object, or null), and encodes the text
  // without adding special tokens. A model without a template throws
  // text::ChatTemplateError of kind missingTemplate; other template failures throw
  // text::ChatTemplateError as well.
  virtual std::vector<int> applyChatTemplate(const std::vector<Message>& messages,
                                             const std::optional<ToolSpecs>& tools = std::nullopt,
                                             const PlainValue& additionalContext = nullptr) const = 0;
};

// The error of tokenizer loading; "missing config" when a model has no tokenizer
// configuration.
class TokenizerError : public std::runtime_error {
 public:
  explicit TokenizerError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

// The two documents a tokenizer is built from, as read from a model folder:
// the tokenizer configuration (tokenizer_config.json, with special_tokens_map.json and
// the chat template files beside it) and the tokenizer data (tokenizer.json).
struct TokenizerFiles {
  PlainValue config;  // tokenizer_config.json's object
  std::optional<std::string> specialTokensMap;
  std::optional<std::string> chatTemplateJinja;
  std::optional<std::string> chatTemplateJson;
  std::string data;  // tokenizer.json's text

  // Reads them from a folder: tokenizer_config.json (absent: TokenizerError "missing
  // config"), tokenizer.json (required), the others when present. Malformed JSON is
  // a TokenizerError naming the file.
  static TokenizerFiles fromFolder(const std::filesystem::path& folder);
};

// The tokenizer of the text library built from the two documents.
class PreTrainedTokenizer : public Tokenizer {
 public:
  // Throws text::TokenizerError or text::ChatTemplateError on malformed files.
  explicit PreTrainedTokenizer(const TokenizerFiles& files);
  static std::shared_ptr<PreTrainedTokenizer> fromFolder(const std::filesystem::path& folder);
  ~PreTrainedTokenizer() override;

  std::vector<int> encode(std::string_view text, bool addSpecialTokens = true) const override;
  std::string decode(std::span<const int> ids, bool skipSpecialTokens = false) const override;
  std::optional<int> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(int id) const override;
  bool isSpecialToken(int id) const override;
  std::optional<int> bosTokenId() const override;
  std::optional<int> eosTokenId() const override;
  std::optional<int> unknownTokenId() const override;
  std::optional<std::string> bosToken() const override;
  std::optional<std::string> eosToken() const override;
  std::optional<std::string> unknownToken() const override;
  bool hasChatTemplate() const override;
  std::vector<int> applyChatTemplate(const std::vector<Message>& messages,
                                     const std::optional<ToolSpecs>& tools = std::nullopt,
                                     const PlainValue& additionalContext = nullptr) const override;

  const text::Tokenizer& textTokenizer() const { return *tokenizer_; }

 private:
  std::unique_ptr<text::Tokenizer> tokenizer_;
  std::unique_ptr<text::ChatTemplate> template_;
};

// Tokenizer class names replaced before a tokenizer is built. The shared table starts
// with "InternLM2Tokenizer", "Qwen2Tokenizer", "Qwen3Tokenizer", "CohereTokenizer",
// "GPTNeoXTokenizer" and "TokenizersBackend", each mapped to "PreTrainedTokenizer".
class TokenizerReplacementRegistry {
 public:
  static TokenizerReplacementRegistry& shared();
  TokenizerReplacementRegistry() = default;

  std::optional<std::string> get(const std::string& className) const;
  // Nothing removes the entry.
  void set(const std::string& className, std::optional<std::string> replacement);

  // The configuration with its "tokenizer_class" replaced when the shared table maps
  // it; unchanged when there is no such text entry or no replacement.
  static PlainValue replaceTokenizerClass(PlainValue config);

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> replacementTokenizers_;
};

// The tokenizer documents of a model: from its folder for a folder configuration;
// otherwise from a snapshot of the repository `tokenizerId` (or the model's id) at the
// configuration's revision ("*.json" and "*.jinja" files), falling back to the model's
// local folder when the Hub cannot be reached. The tokenizer class is replaced through
// the shared replacement table. Throws TokenizerError "missing config", the Hub
// client's errors and the file errors.
TokenizerFiles loadTokenizerConfig(const ModelConfiguration& configuration, const hub::Client& hub);

// loadTokenizerConfig and a PreTrainedTokenizer built from the result.
std::shared_ptr<Tokenizer> loadTokenizer(const ModelConfiguration& configuration, const hub::Client& hub);

}  // namespace lm
