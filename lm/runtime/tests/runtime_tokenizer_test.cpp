// The streaming detokenizer (held-back characters, segments, dropped special tokens, the
// channel filter) and tokenizer loading from a model folder.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "lm/runtime/tokenizer/detokenizer.h"
#include "lm/runtime/tokenizer/tokenizer.h"
#include "test_support.h"
#include "text/chat_template.h"

using lm::NaiveStreamingDetokenizer;
namespace ids = lmtest::ids;

namespace {

// Appends each id and records what next() gives ("" for nothing).
std::vector<std::string> feed(NaiveStreamingDetokenizer& d, const std::vector<int>& tokens) {
  std::vector<std::string> out;
  for (int t : tokens) {
    d.append(t);
    out.push_back(d.next().value_or(""));
  }
  return out;
}

std::vector<int> bytesOf(const std::string& s) {
  std::vector<int> out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}

// Decodes ids through a fixed table (unknown ids decode to nothing).
class TableTokenizer : public lm::Tokenizer {
 public:
  explicit TableTokenizer(std::map<int, std::string> table, std::set<int> special = {})
      : table_(std::move(table)), special_(std::move(special)) {}
  std::vector<int> encode(std::string_view, bool) const override { return {}; }
  std::string decode(std::span<const int> ids, bool) const override {
    std::string s;
    for (int id : ids)
      if (auto it = table_.find(id); it != table_.end()) s += it->second;
    return s;
  }
  std::optional<int> convertTokenToId(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(int) const override { return std::nullopt; }
  bool isSpecialToken(int id) const override { return special_.count(id) > 0; }
  std::optional<int> bosTokenId() const override { return std::nullopt; }
  std::optional<int> eosTokenId() const override { return std::nullopt; }
  std::optional<int> unknownTokenId() const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  bool hasChatTemplate() const override { return false; }
  std::vector<int> applyChatTemplate(const std::vector<lm::Message>&, const std::optional<lm::ToolSpecs>&,
                                     const lm::PlainValue&) const override {
    return {};
  }

 private:
  std::map<int, std::string> table_;
  std::set<int> special_;
};

}  // namespace

TEST(Detokenizer, HoldsBackSplitCharactersUntilComplete) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  for (const auto& c : std::vector<Case>{
           {"\xC3\xA9", {"", "\xC3\xA9"}},                                    // é in two tokens
           {"a\xE2\x82\xAC", {"a", "", "", "\xE2\x82\xAC"}},                   // € in three
           {"\xF0\x9F\x98\x80!", {"", "", "", "\xF0\x9F\x98\x80", "!"}},       // an emoji in four
           {"e\xCC\x81x", {"e", "", "\xCC\x81", "x"}},                         // a combining accent is kept
       }) {
    NaiveStreamingDetokenizer d(lmtest::testTokenizer());
    EXPECT_EQ(feed(d, bytesOf(c.text)), c.pieces) << c.text;
  }
  // At the end of a stream, flush hands out what is still held.
  NaiveStreamingDetokenizer d(lmtest::testTokenizer());
  feed(d, {'o', 0xC3});
  EXPECT_EQ(d.flush(), std::optional<std::string>("\xEF\xBF\xBD"));
  EXPECT_FALSE(d.flush());
}

TEST(Detokenizer, LineFeedStartsANewSegment) {
  NaiveStreamingDetokenizer d(lmtest::testTokenizer());
  EXPECT_EQ(feed(d, {ids::hell, 'o', '\n'}), (std::vector<std::string>{"hell", "o", "\n"}));
  EXPECT_EQ(d.segmentTokens(), std::vector<int>{'\n'});
  EXPECT_EQ(d.segment(), "\n");
  EXPECT_EQ(feed(d, {ids::spaceW, 'o'}), (std::vector<std::string>{" w", "o"}));
}

TEST(Detokenizer, DroppedSpecialTokenOwesASpace) {
  auto tokenizer = lmtest::testTokenizer();
  NaiveStreamingDetokenizer d(tokenizer, /*skipSpecialTokens=*/true);
  EXPECT_EQ(d.specialTokenIds(), (std::set<int>{ids::bos, ids::eos, ids::unk}));
  // A special id before any text owes nothing; after text, the next piece gets one space.
  EXPECT_EQ(feed(d, {ids::bos, 'h', 'i', ids::eos, 'y', 'o'}), (std::vector<std::string>{"", "h", "i", "", " y", "o"}));
  // A piece that begins with a space settles the debt: no second space later.
  NaiveStreamingDetokenizer e(tokenizer, true);
  EXPECT_EQ(feed(e, {'a', ids::eos, ids::spaceW, 'x'}), (std::vector<std::string>{"a", "", " w", "x"}));
  // Without skipping, special tokens are text like any other.
  NaiveStreamingDetokenizer f(tokenizer, false);
  EXPECT_EQ(feed(f, {'a', ids::eos}), (std::vector<std::string>{"a", "<|eos|>"}));
}

TEST(Detokenizer, TokensMarkedSpecialAreDroppedButForTheKeptOnes) {
  auto tokenizer = std::make_shared<TableTokenizer>(
      std::map<int, std::string>{{1, "a"}, {2, "b"}, {3, "<x>"}, {4, "<call>"}, {5, "final"},
                                 {200002, "<end>"}, {200005, "<start>"}, {200008, "<message>"}},
      std::set<int>{3, 4, 200002, 200005, 200008});
  auto shown = [&](NaiveStreamingDetokenizer& d, std::vector<int> tokens) {
    std::string text;
    for (int t : tokens) {
      d.append(t);
      text += d.next().value_or("");
    }
    return text;
  };
  NaiveStreamingDetokenizer plain(tokenizer, {}, false);
  EXPECT_EQ(shown(plain, {1, 3, 4, 2}), "a<x><call>b");
  NaiveStreamingDetokenizer dropping(tokenizer, {}, false);
  dropping.dropMarkedSpecialTokens({4});
  EXPECT_EQ(shown(dropping, {1, 3, 4, 2}), "a <call>b");
  // With the channel filter, its control ids still reach the filter.
  NaiveStreamingDetokenizer channels(tokenizer, {}, true);
  channels.dropMarkedSpecialTokens({});
  EXPECT_EQ(shown(channels, {3, 200005, 5, 200008, 1, 3, 2, 200002}), "a b");
}

TEST(Detokenizer, ChannelFilterShowsOnlyTheFinalChannel) {
  auto tokenizer = std::make_shared<TableTokenizer>(std::map<int, std::string>{
      {1, "analysis"}, {2, "Final"}, {3, "think"}, {4, "ing"}, {5, "Hello"}, {6, " there"}, {7, "x"},
      {200002, "<end>"}, {200005, "<start>"}, {200007, "<return>"}, {200008, "<message>"}, {200003, "<other>"}});
  NaiveStreamingDetokenizer d(tokenizer, {}, true);
  std::string shown;
  for (int t : {200005, 1, 3, 4, 200007, 200005, 2, 200008, 5, 6, 200002}) {
    d.append(t);
    shown += d.next().value_or("");
  }
  EXPECT_EQ(shown, "Hello there");
  EXPECT_EQ(d.channelState(), NaiveStreamingDetokenizer::ChannelState::waitingForChannel);

  // A model that writes no header: after 11 ids the filter gives up on channels and only
  // removes the control ids (200003 is not one).
  NaiveStreamingDetokenizer plain(tokenizer, {}, true);
  std::string text;
  for (int i = 0; i < 11; ++i) plain.append(7);
  EXPECT_EQ(plain.channelState(), NaiveStreamingDetokenizer::ChannelState::unknown);
  plain.append(7);
  EXPECT_EQ(plain.channelState(), NaiveStreamingDetokenizer::ChannelState::noChannels);
  for (int t : {200002, 200005, 200006, 200007, 200008, 200003}) plain.append(t);
  EXPECT_EQ(plain.next(), std::optional<std::string>(std::string(12, 'x') + "<other>"));
}

TEST(TokenizerLoading, FolderFilesAndChatTemplate) {
  lmtest::TempDir dir;
  lmtest::writeTokenizer(dir.path);
  auto files = lm::TokenizerFiles::fromFolder(dir.path);
  ASSERT_TRUE(files.chatTemplateJinja);
  EXPECT_EQ(lm::TokenizerReplacementRegistry::replaceTokenizerClass(files.config)["tokenizer_class"],
            "PreTrainedTokenizer");

  auto tokenizer = lm::PreTrainedTokenizer::fromFolder(dir.path);
  EXPECT_EQ(tokenizer->encode("hello"), (std::vector<int>{ids::hell, 'o'}));
  EXPECT_EQ(tokenizer->eosTokenId(), ids::eos);
  EXPECT_EQ(tokenizer->unknownTokenId(), ids::unk);
  lm::Message hi = {{"role", "user"}, {"content", "hi"}};
  std::vector<lm::Message> messages{hi};
  auto prompt = tokenizer->applyChatTemplate(messages, std::nullopt, {{"enable_thinking", false}});
  EXPECT_EQ(tokenizer->decode(prompt), "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n nothink");
  EXPECT_EQ(prompt.front(), ids::imStart);

  // A template inside tokenizer_config.json serves as well; without any, applying fails
  // with the missing-template kind.
  lmtest::TempDir inConfig, none;
  lmtest::writeTokenizer(inConfig.path, {.chatTemplate = lmtest::TokenizerOptions::Template::inConfig});
  EXPECT_EQ(lm::PreTrainedTokenizer::fromFolder(inConfig.path)->applyChatTemplate(messages),
            tokenizer->applyChatTemplate(messages));
  lmtest::writeTokenizer(none.path, {.chatTemplate = lmtest::TokenizerOptions::Template::none});
  auto bare = lm::PreTrainedTokenizer::fromFolder(none.path);
  EXPECT_FALSE(bare->hasChatTemplate());
  try {
    bare->applyChatTemplate(messages);
    FAIL();
  } catch (const text::ChatTemplateError& e) {
    EXPECT_EQ(e.kind(), text::ChatTemplateError::Kind::missingTemplate);
  }
}

TEST(TokenizerLoading, ClassReplacementAndMissingFiles) {
  using R = lm::TokenizerReplacementRegistry;
  EXPECT_EQ(R::replaceTokenizerClass({{"tokenizer_class", "Qwen2Tokenizer"}})["tokenizer_class"],
            "PreTrainedTokenizer");
  EXPECT_EQ(R::replaceTokenizerClass({{"tokenizer_class", "LlamaTokenizerFast"}})["tokenizer_class"],
            "LlamaTokenizerFast");
  EXPECT_EQ(R::replaceTokenizerClass({{"tokenizer_class", 3}})["tokenizer_class"], 3);
  EXPECT_FALSE(R::replaceTokenizerClass({{"a", 1}}).contains("tokenizer_class"));

  R registry;
  registry.set("X", "Y");
  EXPECT_EQ(registry.get("X"), "Y");
  registry.set("X", std::nullopt);
  EXPECT_FALSE(registry.get("X"));

  lmtest::TempDir noConfig, badConfig;
  lmtest::writeTokenizer(noConfig.path, {.writeConfig = false});
  try {
    lm::TokenizerFiles::fromFolder(noConfig.path);
    FAIL();
  } catch (const lm::TokenizerError& e) {
    EXPECT_EQ(e.message(), "missing config");
  }
  lmtest::writeTokenizer(badConfig.path);
  { std::ofstream(badConfig.path / "tokenizer_config.json") << "{\"bos_token\": "; }
  EXPECT_THROW(lm::TokenizerFiles::fromFolder(badConfig.path), lm::TokenizerError);
}
