/*
 * Loading runs in three steps: find the model's folder, read its files as text and JSON, and build
 * a tokenizer with its chat template from them. loadTokenizer takes the whole path and swaps the
 * tokenizer class name through a process-wide, lock-guarded table before the build, while
 * PreTrainedTokenizer::fromFolder goes straight from folder to build. Once built,
 * PreTrainedTokenizer passes encoding, decoding and special id queries to the text library. Chat
 * messages are first rendered to text and then encoded the same way.
 */
#include "lm/runtime/tokenizer/tokenizer.h"

#include <fstream>
#include <sstream>

#include "hub/client.h"
#include "hub/error.h"
#include "lm/runtime/config/model_configuration.h"
#include "lm/runtime/config/tokenizer_replacements.h"
#include "text/chat_template.h"
#include "text/tokenizer/tokenizer.h"

namespace lm {

namespace {

// Nothing means there is no regular file at the path, which also covers a failed status query
// because of the error code overload. A file that exists but cannot be opened throws. An empty
// file gives an empty string, not nothing.
std::optional<std::string> readFileIfPresent(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TokenizerError("Cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw TokenizerError("Cannot read " + path.string());
  return s.str();
}

// Valid JSON of another kind, such as an array or a number, is refused as well, since callers look
// up keys in the result.
PlainValue parseObject(const std::string& text, const std::string& fileName) {
  std::optional<PlainValue> v = detail::readJSON(text);
  if (!v || !v->is_object()) throw TokenizerError(fileName + " is not a valid JSON object");
  return std::move(*v);
}

}  // namespace

TokenizerFiles TokenizerFiles::fromFolder(const std::filesystem::path& folder) {
  TokenizerFiles files;
  std::optional<std::string> config = readFileIfPresent(folder / "tokenizer_config.json");
  // Checked before tokenizer.json, so a folder with neither file reports "missing config".
  if (!config) throw TokenizerError("missing config");
  files.config = parseObject(*config, "tokenizer_config.json");
  files.specialTokensMap = readFileIfPresent(folder / "special_tokens_map.json");
  // Parsed just to report malformed JSON early with the file's name. The result is dropped, and
  // the constructor parses the kept text again.
  if (files.specialTokensMap) parseObject(*files.specialTokensMap, "special_tokens_map.json");
  files.chatTemplateJinja = readFileIfPresent(folder / "chat_template.jinja");
  files.chatTemplateJson = readFileIfPresent(folder / "chat_template.json");
  std::optional<std::string> data = readFileIfPresent(folder / "tokenizer.json");
  if (!data) throw TokenizerError("missing tokenizer data: no tokenizer.json in " + folder.string());
  files.data = std::move(*data);
  return files;
}

PreTrainedTokenizer::PreTrainedTokenizer(const TokenizerFiles& files) {
  // The text library takes the configuration as text, so the object is written back out, including
  // a replaced class name. A null config, as in a default TokenizerFiles, counts as an empty
  // object.
  std::string configText = files.config.is_null() ? std::string("{}") : detail::writeJSON(files.config);
  text::TokenizerConfig config = text::TokenizerConfig::fromTexts(
      configText,
      files.specialTokensMap ? std::optional<std::string_view>(*files.specialTokensMap) : std::nullopt,
      files.chatTemplateJinja ? std::optional<std::string_view>(*files.chatTemplateJinja) : std::nullopt,
      files.chatTemplateJson ? std::optional<std::string_view>(*files.chatTemplateJson) : std::nullopt);
  tokenizer_ = std::make_unique<text::Tokenizer>(text::Tokenizer::fromJson(files.data, config));

  // These tokens go to the chat template, not to tokenizer_. tokenizer_config.json is merged first
  // and special_tokens_map.json second.
  text::SpecialTokens tokens;
  if (files.config.is_object()) tokens.mergeFrom(files.config);
  if (files.specialTokensMap) tokens.mergeFrom(parseObject(*files.specialTokensMap, "special_tokens_map.json"));
  std::vector<std::pair<std::string, std::string>> named;
  for (auto& t : config.chatTemplates()) named.emplace_back(t.name, t.text);
  // template_ is set even when the model has no template, so hasChatTemplate and applyChatTemplate
  // can use it without a null test.
  template_ = named.empty() ? std::make_unique<text::ChatTemplate>()
                            : std::make_unique<text::ChatTemplate>(named, std::move(tokens));
}

std::shared_ptr<PreTrainedTokenizer> PreTrainedTokenizer::fromFolder(const std::filesystem::path& folder) {
  return std::make_shared<PreTrainedTokenizer>(TokenizerFiles::fromFolder(folder));
}

// Defined here because the header only forward declares the text classes, and unique_ptr needs the
// complete types to delete them.
PreTrainedTokenizer::~PreTrainedTokenizer() = default;

std::vector<int> PreTrainedTokenizer::encode(std::string_view text, bool addSpecialTokens) const {
  return tokenizer_->encode(text, addSpecialTokens);
}

std::string PreTrainedTokenizer::decode(std::span<const int> ids, bool skipSpecialTokens) const {
  return tokenizer_->decode(ids, skipSpecialTokens);
}

std::optional<int> PreTrainedTokenizer::convertTokenToId(std::string_view token) const {
  return tokenizer_->convertTokenToId(token);
}

std::optional<std::string> PreTrainedTokenizer::convertIdToToken(int id) const {
  return tokenizer_->convertIdToToken(id);
}

// A negative id is answered with false without asking the library.
bool PreTrainedTokenizer::isSpecialToken(int id) const { return id >= 0 && tokenizer_->isSpecialToken(id); }

std::optional<int> PreTrainedTokenizer::bosTokenId() const { return tokenizer_->bosTokenId(); }
std::optional<int> PreTrainedTokenizer::eosTokenId() const { return tokenizer_->eosTokenId(); }
std::optional<int> PreTrainedTokenizer::unknownTokenId() const { return tokenizer_->unkTokenId(); }
std::optional<std::string> PreTrainedTokenizer::bosToken() const { return tokenizer_->bosToken(); }
std::optional<std::string> PreTrainedTokenizer::eosToken() const { return tokenizer_->eosToken(); }
std::optional<std::string> PreTrainedTokenizer::unknownToken() const { return tokenizer_->unkToken(); }

bool PreTrainedTokenizer::hasChatTemplate() const { return template_->hasTemplate(); }

std::vector<int> PreTrainedTokenizer::applyChatTemplate(const std::vector<Message>& messages,
                                                        const std::optional<ToolSpecs>& tools,
                                                        const PlainValue& additionalContext) const {
  PlainValue list = PlainValue::array();
  for (const auto& m : messages) list.push_back(m);
  // Absent tools stay null, while a present but empty list becomes an empty array, so the two
  // reach the template input as different values.
  PlainValue toolList = nullptr;
  if (tools) {
    toolList = PlainValue::array();
    for (const auto& t : *tools) toolList.push_back(t);
  }
  auto input = text::ChatTemplateInput::fromJson(list, toolList, true, additionalContext);
  std::string rendered = template_->apply(input);
  // The template writes the special tokens it wants into the text. Adding them again here could,
  // for example, double the beginning token.
  return encode(rendered, false);
}

TokenizerReplacementRegistry& TokenizerReplacementRegistry::shared() {
  // The table is filled inside the initializer of a static, which runs once even when threads
  // race, so no lock is needed yet. The object is never deleted and therefore stays usable while
  // other statics are destroyed at exit.
  static TokenizerReplacementRegistry* registry = [] {
    auto* r = new TokenizerReplacementRegistry();
    r->replacementTokenizers_ = initialTokenizerReplacements();
    return r;
  }();
  return *registry;
}

// Returns a copy made under the lock, so a later set cannot change what the caller holds.
std::optional<std::string> TokenizerReplacementRegistry::get(const std::string& className) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = replacementTokenizers_.find(className);
  if (it == replacementTokenizers_.end()) return std::nullopt;
  return it->second;
}

void TokenizerReplacementRegistry::set(const std::string& className, std::optional<std::string> replacement) {
  std::lock_guard<std::mutex> guard(lock_);
  // An existing entry is overwritten. Removing a name that is not in the table does nothing.
  if (replacement)
    replacementTokenizers_.insert_or_assign(className, std::move(*replacement));
  else
    replacementTokenizers_.erase(className);
}

PlainValue TokenizerReplacementRegistry::replaceTokenizerClass(PlainValue config) {
  if (!config.is_object()) return config;
  auto it = config.find("tokenizer_class");
  if (it == config.end() || !it->is_string()) return config;
  // One lookup, not a chain: if A maps to B and B to C, a config naming A ends up with B.
  // "Qwen2Tokenizer" becomes "PreTrainedTokenizer" with the starting table.
  std::optional<std::string> replacement = shared().get(it->get<std::string>());
  if (replacement) config["tokenizer_class"] = *replacement;
  return config;
}

TokenizerFiles loadTokenizerConfig(const ModelConfiguration& configuration, const hub::Client& hub) {
  std::filesystem::path folder;
  if (configuration.isDirectory()) {
    folder = configuration.modelDirectory(hub);
  } else {
    const auto& repo = std::get<ModelConfiguration::RepositoryId>(configuration.id());
    // A separate tokenizer repository is still read at the revision given for the model.
    const std::string& tokenizerRepo = configuration.tokenizerId() ? *configuration.tokenizerId() : repo.id;
    try {
      folder = hub.snapshot(tokenizerRepo, repo.revision, {"*.json", "*.jinja"});
    } catch (const hub::Error& e) {
      // Only an unreachable network leads to the local folder; other Hub errors go to the caller.
      // The fallback is the model's own folder even when tokenizerId names another repository, and
      // it must hold the tokenizer files or fromFolder throws.
      if (e.kind() != hub::ErrorKind::networkUnreachable) throw;
      folder = configuration.modelDirectory(hub);
    }
  }
  TokenizerFiles files = TokenizerFiles::fromFolder(folder);
  // Must come before a PreTrainedTokenizer is built, since its constructor reads the configuration
  // once.
  files.config = TokenizerReplacementRegistry::replaceTokenizerClass(std::move(files.config));
  return files;
}

std::shared_ptr<Tokenizer> loadTokenizer(const ModelConfiguration& configuration, const hub::Client& hub) {
  return std::make_shared<PreTrainedTokenizer>(loadTokenizerConfig(configuration, hub));
}

}  // namespace lm
