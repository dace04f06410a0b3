#pragma once
// Turns the token ids of a running generation into text pieces that are safe to show one
// after the other: a piece that ends inside a multi-byte character is held back until the
// next token completes it.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lm/runtime/tokenizer/tokenizer.h"

namespace lm {

class StreamingDetokenizer {
 public:
  virtual ~StreamingDetokenizer() = default;
  virtual void append(int token) = 0;
  // The next text piece, or nothing.
  virtual std::optional<std::string> next() = 0;
};

// Decodes the current segment (which restarts after each line feed) on every call and
// hands out what is new. Optionally drops special ids and shows only the "final" channel
// of channel-structured output (control ids 200002, 200005, 200006, 200007, 200008).
class NaiveStreamingDetokenizer : public StreamingDetokenizer {
 public:
  enum class ChannelState { unknown, waitingForChannel, waitingForName, inNonFinal, waitingForMessage, inFinal, noChannels };

  // With skipSpecialTokens, the tokenizer's beginning, end and unknown ids are dropped.
  NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer, bool skipSpecialTokens = false);
  NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer, std::set<int> specialTokenIds,
                            bool filterControlPatterns);

  // Also drops every token the tokenizer marks special, except those of `kept` (markup that
  // later steps still read) and, with the channel filter on, its control ids.
  void dropMarkedSpecialTokens(std::set<int> kept);

  void append(int token) override;
  std::optional<std::string> next() override;
  // The end of the stream: what is still held back (a character left incomplete shows
  // as U+FFFD), or nothing.
  std::optional<std::string> flush();
  void startNewSegment();

  const std::set<int>& specialTokenIds() const { return specialTokenIds_; }
  bool filterControlPatterns() const { return filterControlPatterns_; }
  ChannelState channelState() const { return channelState_; }
  const std::vector<int>& segmentTokens() const { return segmentTokens_; }
  const std::string& segment() const { return segment_; }

  static bool isControlId(int id);

 private:
  // Applies the channel filter; true keeps the id.
  bool filter(int token);
  std::optional<std::string> piece(bool holdIncomplete);

  std::shared_ptr<const Tokenizer> tokenizer_;
  std::set<int> specialTokenIds_;
  bool dropMarkedSpecial_ = false;
  std::set<int> keptSpecialIds_;
  bool filterControlPatterns_ = false;
  std::vector<int> segmentTokens_;
  std::string segment_;
  bool pendingSpace_ = false;
  ChannelState channelState_ = ChannelState::unknown;
};

}  // namespace lm
