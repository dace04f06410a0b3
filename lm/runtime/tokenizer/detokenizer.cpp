/*
 * Token ids go in through append, which drops special ids, passes the rest to the channel filter
 * when it is on, and collects what is kept in the current segment. next and flush then decode that
 * whole segment again and return what goes beyond the text already handed out. Decoding the ids
 * together lets a character split over several tokens come out whole. A piece ending in a line
 * feed starts a new segment, which keeps the repeated decoding short.
 */
#include "lm/runtime/tokenizer/detokenizer.h"

#include <algorithm>

namespace lm {

namespace {
constexpr int kEndA = 200002, kHeaderA = 200005, kHeaderB = 200006, kEndB = 200007, kMessage = 200008;

// The three bytes are U+FFFD in UTF-8, which a decoder writes in place of an incomplete character.
bool endsWithReplacement(const std::string& s) {
  return s.size() >= 3 && s.compare(s.size() - 3, 3, "\xEF\xBF\xBD") == 0;
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes of `text` that `shown` already covers: their common prefix, backed off to the
// start of a character.
std::size_t sharedPrefix(const std::string& text, const std::string& shown) {
  std::size_t n = 0;
  const std::size_t limit = std::min(text.size(), shown.size());
  while (n < limit && text[n] == shown[n]) ++n;
  // Without this step a piece could begin in the middle of a character. If `shown` ends in C3 A8
  // and `text` in C3 A9, the shared C3 is given back so that the whole new character is handed
  // out.
  if (n < text.size())
    while (n > 0 && isContinuationByte(text[n])) --n;
  return n;
}
}  // namespace

NaiveStreamingDetokenizer::NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer,
                                                     bool skipSpecialTokens)
    : tokenizer_(std::move(tokenizer)) {
  if (skipSpecialTokens) {
    // An id the tokenizer does not have is skipped. The pointer must not be null when
    // skipSpecialTokens is set.
    for (auto id : {tokenizer_->bosTokenId(), tokenizer_->eosTokenId(), tokenizer_->unknownTokenId()})
      if (id) specialTokenIds_.insert(*id);
  }
}

NaiveStreamingDetokenizer::NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer,
                                                     std::set<int> specialTokenIds, bool filterControlPatterns)
    : tokenizer_(std::move(tokenizer)),
      specialTokenIds_(std::move(specialTokenIds)),
      filterControlPatterns_(filterControlPatterns) {}

bool NaiveStreamingDetokenizer::isControlId(int id) {
  return id == kEndA || id == kHeaderA || id == kHeaderB || id == kEndB || id == kMessage;
}

// Runs before append stores the token, so segmentTokens_ holds just the ids kept earlier. The
// state moves even when the token itself is dropped.
bool NaiveStreamingDetokenizer::filter(int token) {
  const bool header = token == kHeaderA || token == kHeaderB;
  const bool end = token == kEndA || token == kEndB;
  switch (channelState_) {
    case ChannelState::unknown:
      if (header) {
        channelState_ = ChannelState::waitingForName;
        return false;
      }
      // With 11 ids in the segment and still no header, this token settles the output as plain
      // text. noChannels has no way out, so later headers are merely dropped.
      if (segmentTokens_.size() >= 11) channelState_ = ChannelState::noChannels;
      return true;
    case ChannelState::waitingForChannel:
      if (header) channelState_ = ChannelState::waitingForName;
      return false;
    case ChannelState::waitingForName: {
      // One token decides the channel: the one right after the header, compared in lower case, so
      // "Final" matches too. The name itself is not shown.
      std::string name = tokenizer_->decode(std::span<const int>(&token, 1));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
      channelState_ =
          name.find("final") != std::string::npos ? ChannelState::waitingForMessage : ChannelState::inNonFinal;
      return false;
    }
    case ChannelState::inNonFinal:
      if (token == kHeaderA)
        channelState_ = ChannelState::waitingForName;
      else if (end)
        channelState_ = ChannelState::waitingForChannel;
      return false;
    case ChannelState::waitingForMessage:
      if (token == kMessage) {
        channelState_ = ChannelState::inFinal;
        return false;
      }
      return !isControlId(token);
    case ChannelState::inFinal:
      if (end) {
        channelState_ = ChannelState::waitingForChannel;
        return false;
      }
      // kHeaderB does not leave this state; it falls through to the last test and is dropped as a
      // control id.
      if (token == kHeaderA) {
        channelState_ = ChannelState::waitingForName;
        return false;
      }
      return !isControlId(token);
    case ChannelState::noChannels:
      return !isControlId(token);
  }
  return true;
}

void NaiveStreamingDetokenizer::dropMarkedSpecialTokens(std::set<int> kept) {
  dropMarkedSpecial_ = true;
  keptSpecialIds_ = std::move(kept);
}

void NaiveStreamingDetokenizer::append(int token) {
  // Ids in specialTokenIds_ go first and never reach the filter, so a control id listed there
  // would not move the channel state. Ids dropped by their special mark spare the control ids for
  // that reason.
  const bool dropped = specialTokenIds_.count(token) ||
                       (dropMarkedSpecial_ && tokenizer_->isSpecialToken(token) && !keptSpecialIds_.count(token) &&
                        !(filterControlPatterns_ && isControlId(token)));
  if (dropped) {
    // A dropped token may have separated two words, so a space is owed, but not at the start of
    // the output.
    if (!segmentTokens_.empty()) pendingSpace_ = true;
    return;
  }
  if (!filterControlPatterns_ || filter(token)) segmentTokens_.push_back(token);
}

std::optional<std::string> NaiveStreamingDetokenizer::next() { return piece(true); }

std::optional<std::string> NaiveStreamingDetokenizer::flush() { return piece(false); }

std::optional<std::string> NaiveStreamingDetokenizer::piece(bool holdIncomplete) {
  std::string text = tokenizer_->decode(segmentTokens_);
  std::string newPiece = text.substr(sharedPrefix(text, segment_));
  // Returns before segment_ changes, so the held text is found again as new on the next call.
  if (holdIncomplete && endsWithReplacement(newPiece)) return std::nullopt;
  if (!newPiece.empty() && newPiece.back() == '\n')
    startNewSegment();
  else
    segment_ = std::move(text);
  // The owed space; a piece that brings its own white space settles the debt.
  if (pendingSpace_ && !newPiece.empty()) {
    if (newPiece.front() != ' ' && newPiece.front() != '\n') newPiece.insert(newPiece.begin(), ' ');
    pendingSpace_ = false;
  }
  if (newPiece.empty()) return std::nullopt;
  return newPiece;
}

void NaiveStreamingDetokenizer::startNewSegment() {
  if (!segmentTokens_.empty()) {
    int last = segmentTokens_.back();
    // The last token stays as context for decoding the next one. Its text becomes segment_, so it
    // is not handed out twice.
    segmentTokens_.assign(1, last);
    pendingSpace_ = false;
    segment_ = tokenizer_->decode(segmentTokens_);
  } else {
    segmentTokens_.clear();
    pendingSpace_ = false;
    segment_.clear();
  }
}

}  // namespace lm
