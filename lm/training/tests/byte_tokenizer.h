/*
 * Gives tests a tokenizer whose ids can be worked out by hand: encode does the real work, the
 * special ids are handed back as given to the constructor, and the remaining methods return fixed
 * empty answers.
 */
#pragma once
// A tokenizer for tests: one id per byte (the byte's value plus an offset), after the
// begin id when special tokens are added and one is set; no template.
#include <optional>
#include <string>
#include <vector>

#include "lm/runtime/tokenizer/tokenizer.h"

namespace lm::testing {

class ByteTokenizer : public Tokenizer {
 public:
  // With an offset of 10, byte ids run from 10 to 265, so a begin id of 1 cannot be mistaken for a
  // byte.
  ByteTokenizer(int offset, std::optional<int> bos, std::optional<int> eos = std::nullopt,
                std::optional<int> unk = std::nullopt)
      : offset_(offset), bos_(bos), eos_(eos), unk_(unk) {}

  // With offset 10 and begin id 1, "a" (97) becomes 1, 107. An empty text still yields the begin
  // id.
  std::vector<int> encode(std::string_view text, bool addSpecialTokens = true) const override {
    std::vector<int> ids;
    if (addSpecialTokens && bos_) ids.push_back(*bos_);
    // Reading as unsigned char keeps bytes from 0x80 up from turning into negative values.
    for (unsigned char c : text) ids.push_back(c + offset_);
    return ids;
  }
  std::string decode(std::span<const int>, bool = false) const override { return ""; }
  std::optional<int> convertTokenToId(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(int) const override { return std::nullopt; }
  std::optional<int> bosTokenId() const override { return bos_; }
  std::optional<int> eosTokenId() const override { return eos_; }
  std::optional<int> unknownTokenId() const override { return unk_; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  bool hasChatTemplate() const override { return false; }
  std::vector<int> applyChatTemplate(const std::vector<Message>&, const std::optional<ToolSpecs>& = std::nullopt,
                                     const PlainValue& = nullptr) const override {
    return {};
  }

 private:
  int offset_;
  // Only bos_ affects encode; the other two are merely reported.
  std::optional<int> bos_, eos_, unk_;
};

}  // namespace lm::testing
