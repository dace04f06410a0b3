#include "lm/runtime/generate/generate.h"

#include <cctype>
#include <charconv>

#include "lm/runtime/tokenizer/detokenizer.h"
#include "lm/runtime/tools/tool_call_processor.h"
#include "mx/transforms.h"

namespace lm {

std::string_view stopReasonText(GenerateStopReason reason) {
  switch (reason) {
    case GenerateStopReason::stop: return "stop";
    case GenerateStopReason::length: return "length";
    case GenerateStopReason::cancelled: return "cancelled";
    case GenerateStopReason::error: return "error";
  }
  return "stop";
}

namespace {
double rate(double count, double seconds) { return seconds > 0 ? count / seconds : 0.0; }
}  // namespace

double GenerateCompletionInfo::promptTokensPerSecond() const { return rate(promptTokenCount, promptTime); }
double GenerateCompletionInfo::tokensPerSecond() const { return rate(generationTokenCount, generateTime); }

std::string formatDouble(double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string GenerateCompletionInfo::summary() const {
  return "Prompt:     " + std::to_string(promptTokenCount) + " tokens, " + formatDouble(promptTokensPerSecond()) +
         " tokens/s, " + formatDouble(promptTime) + "s\nGeneration: " + std::to_string(generationTokenCount) +
         " tokens, " + formatDouble(tokensPerSecond()) + " tokens/s, " + formatDouble(generateTime) + "s";
}

PlainValue GenerateCompletionInfo::toJSON() const {
  PlainValue j = PlainValue::object();
  j["promptTokenCount"] = promptTokenCount;
  j["generationTokenCount"] = generationTokenCount;
  j["promptTime"] = promptTime;
  j["generateTime"] = generateTime;
  j["stopReason"] = std::string(stopReasonText(stopReason));
  if (error) j["error"] = *error;
  return j;
}

std::set<int64_t> stopTokenIds(const ModelConfiguration& configuration, const Tokenizer& tokenizer) {
  std::set<int64_t> ids = configuration.eosTokenIds();
  if (auto eos = tokenizer.eosTokenId()) ids.insert(*eos);
  for (const auto& text : configuration.extraEOSTokens())
    if (auto id = tokenizer.convertTokenToId(text)) ids.insert(*id);
  return ids;
}

namespace {

struct LoopOutcome {
  int count = 0;
  double promptTime = 0;
  double start = 0;
  GenerateStopReason reason = GenerateStopReason::length;
  std::optional<std::string> error;
};

// Steps the iterator until a stop token, the budget, cancellation or a refusal of the
// consumer. onToken(id) handles an accepted token and returns false when the stream is
// gone; onStopToken(id) handles an included stop token the same way.
template <typename OnToken, typename OnStopToken>
LoopOutcome runLoop(const std::stop_token& stop, TokenIterator& iterator, const std::set<int64_t>& stopIds,
                    std::optional<int> unknownId, bool includeStopToken, OnToken&& onToken,
                    OnStopToken&& onStopToken) {
  LoopOutcome out;
  out.start = monotonicSeconds();
  bool first = true;
  try {
    while (true) {
      if (iterator.budgetUsedUp()) {
        out.reason = stop.stop_requested() ? GenerateStopReason::cancelled : GenerateStopReason::length;
        break;
      }
      std::optional<int> token = iterator.next();
      if (!token) {
        out.reason = GenerateStopReason::length;
        break;
      }
      if (stop.stop_requested()) {
        out.reason = GenerateStopReason::cancelled;
        break;
      }
      if (first) {
        const double now = monotonicSeconds();
        out.promptTime = now - out.start;
        out.start = now;
        first = false;
      }
      if ((unknownId && *token == *unknownId) || stopIds.count(*token)) {
        out.reason = GenerateStopReason::stop;
        if (includeStopToken) {
          ++out.count;
          if (!onStopToken(*token)) out.reason = GenerateStopReason::cancelled;
        }
        break;
      }
      ++out.count;
      if (!onToken(*token)) {
        out.reason = GenerateStopReason::cancelled;
        break;
      }
    }
  } catch (const std::exception& e) {
    out.reason = GenerateStopReason::error;
    out.error = e.what();
  }
  return out;
}

GenerateCompletionInfo completionInfo(const LoopOutcome& o, int promptTokenCount, const TokenIterator& iterator) {
  GenerateCompletionInfo info;
  info.promptTokenCount = promptTokenCount;
  info.generationTokenCount = o.count;
  info.promptTime = o.promptTime + iterator.promptPrefillTime();
  info.generateTime = monotonicSeconds() - o.start;
  info.stopReason = o.reason;
  info.error = o.error;
  return info;
}

// Waits for the forward pass scheduled after the last token handed out.
void waitForPendingWork(const TokenIterator& iterator) {
  try {
    mx::array pending = iterator.pending().tokens;
    mx::eval(pending);
  } catch (const std::exception&) {
  }
}

template <typename F>
void withTicket(const std::optional<mx::WiredMemoryTicket>& ticket, const std::stop_token& stop, F&& body) {
  if (ticket)
    ticket->with_wired_limit(std::forward<F>(body), stop);
  else
    body();
}

struct TextHandler {
  NaiveStreamingDetokenizer detokenizer;
  ToolCallProcessor toolCallProcessor;
};

void generateTextLoop(const std::stop_token& stop, SendableBox<TokenIterator>& iteratorBox,
                      SendableBox<TextHandler>& handlerBox, const ModelConfiguration& configuration,
                      const Tokenizer& tokenizer, const GenerationStream::Continuation& continuation,
                      int promptTokenCount) {
  TokenIterator iterator = iteratorBox.consume();
  TextHandler handler = handlerBox.consume();
  const std::set<int64_t> stopIds = stopTokenIds(configuration, tokenizer);
  using Yield = GenerationStream::YieldResult;

  // Shows a decoded piece and hands out every call it completed; false when the
  // consumer is gone.
  auto emit = [&](const std::string& piece) {
    if (auto shown = handler.toolCallProcessor.processChunk(piece))
      if (continuation.yield(Generation::chunk(std::move(*shown))) == Yield::terminated) return false;
    for (auto& call : handler.toolCallProcessor.takeToolCalls())
      if (continuation.yield(Generation::toolCall(std::move(call))) == Yield::terminated) return false;
    return true;
  };

  LoopOutcome outcome = runLoop(
      stop, iterator, stopIds, tokenizer.unknownTokenId(), false,
      [&](int token) {
        handler.detokenizer.append(token);
        if (auto piece = handler.detokenizer.next()) return emit(*piece);
        return true;
      },
      [](int) { return true; });

  // What the detokenizer and the processor still hold.
  bool open = !continuation.isTerminated();
  try {
    if (open)
      if (auto rest = handler.detokenizer.flush()) open = emit(*rest);
    if (open)
      if (auto held = handler.toolCallProcessor.flush())
        open = continuation.yield(Generation::chunk(std::move(*held))) == Yield::enqueued;
    if (open)
      for (auto& call : handler.toolCallProcessor.takeToolCalls())
        if (continuation.yield(Generation::toolCall(std::move(call))) == Yield::terminated) break;
  } catch (const std::exception&) {
  }

  continuation.yield(Generation::info(completionInfo(outcome, promptTokenCount, iterator)));
  waitForPendingWork(iterator);
}

void generateTokenLoop(const std::stop_token& stop, SendableBox<TokenIterator>& iteratorBox,
                       const ModelConfiguration& configuration, const Tokenizer& tokenizer,
                       const TokenGenerationStream::Continuation& continuation, int promptTokenCount,
                       bool includeStopToken) {
  TokenIterator iterator = iteratorBox.consume();
  const std::set<int64_t> stopIds = stopTokenIds(configuration, tokenizer);
  auto yieldToken = [&](int token) {
    return continuation.yield(TokenGeneration::token(token)) == TokenGenerationStream::YieldResult::enqueued;
  };
  LoopOutcome outcome =
      runLoop(stop, iterator, stopIds, tokenizer.unknownTokenId(), includeStopToken, yieldToken, yieldToken);
  continuation.yield(TokenGeneration::info(completionInfo(outcome, promptTokenCount, iterator)));
  waitForPendingWork(iterator);
}

std::pair<GenerationStream, GenerationTask> startText(int promptTokenCount, const ModelConfiguration& configuration,
                                                      std::shared_ptr<const Tokenizer> tokenizer,
                                                      TokenIterator iterator,
                                                      std::optional<mx::WiredMemoryTicket> ticket,
                                                      std::set<int> specialIds, bool skipSpecialTokens) {
  NaiveStreamingDetokenizer detokenizer(tokenizer, std::move(specialIds), skipSpecialTokens);
  ToolCallProcessor processor(configuration.toolCallFormat().value_or(ToolCallFormat::json));
  if (skipSpecialTokens) {
    // Special tokens stay out of the text, except the markup that is read from it later:
    // the dialect's tool-call markup and the thinking tags.
    std::vector<std::string> markup = processor.parser().markup();
    markup.insert(markup.end(), {"<think>", "</think>"});
    std::set<int> kept;
    for (const std::string& text : markup)
      if (std::optional<int> id = tokenizer->convertTokenToId(text)) kept.insert(*id);
    detokenizer.dropMarkedSpecialTokens(std::move(kept));
  }
  auto [stream, continuation] = GenerationStream::make();
  auto iteratorBox = std::make_shared<SendableBox<TokenIterator>>(std::move(iterator));
  auto handlerBox =
      std::make_shared<SendableBox<TextHandler>>(TextHandler{std::move(detokenizer), std::move(processor)});
  GenerationTask task = GenerationTask::start(
      [iteratorBox, handlerBox, configuration, tokenizer, continuation = continuation, promptTokenCount,
       ticket](std::stop_token stop) {
        try {
          withTicket(ticket, stop, [&] {
            generateTextLoop(stop, *iteratorBox, *handlerBox, configuration, *tokenizer, continuation,
                             promptTokenCount);
          });
        } catch (...) {
        }
        // Closed once the ticket is released, so a consumer that sees the end sees it ended.
        continuation.finish();
      });
  stream.onTermination([source = task.stopSource()]() mutable { source.request_stop(); });
  stream.attach(task);
  return {std::move(stream), std::move(task)};
}

std::pair<TokenGenerationStream, GenerationTask> startTokens(int promptTokenCount,
                                                             const ModelConfiguration& configuration,
                                                             std::shared_ptr<const Tokenizer> tokenizer,
                                                             TokenIterator iterator, bool includeStopToken,
                                                             std::optional<mx::WiredMemoryTicket> ticket) {
  auto [stream, continuation] = TokenGenerationStream::make();
  auto iteratorBox = std::make_shared<SendableBox<TokenIterator>>(std::move(iterator));
  GenerationTask task = GenerationTask::start([iteratorBox, configuration, tokenizer, continuation = continuation,
                                               promptTokenCount, includeStopToken, ticket](std::stop_token stop) {
    try {
      withTicket(ticket, stop, [&] {
        generateTokenLoop(stop, *iteratorBox, configuration, *tokenizer, continuation, promptTokenCount,
                          includeStopToken);
      });
    } catch (...) {
    }
    continuation.finish();
  });
  stream.onTermination([source = task.stopSource()]() mutable { source.request_stop(); });
  stream.attach(task);
  return {std::move(stream), std::move(task)};
}

std::set<int> detokenizerSpecialIds(const GenerateParameters& parameters, const Tokenizer& tokenizer) {
  std::set<int> ids = parameters.additionalSpecialTokenIds;
  if (parameters.skipSpecialTokens)
    for (auto id : {tokenizer.bosTokenId(), tokenizer.eosTokenId(), tokenizer.unknownTokenId()})
      if (id) ids.insert(*id);
  return ids;
}

}  // namespace

GenerationStream generate(const LMInput& input, std::optional<KVCacheList> cache, const GenerateParameters& parameters,
                          const ModelContext& context, std::optional<mx::WiredMemoryTicket> ticket) {
  TokenIterator iterator(input, context.model, std::move(cache), parameters);
  return startText(static_cast<int>(input.text.tokens.size()), context.configuration, context.tokenizer,
                   std::move(iterator), std::move(ticket), detokenizerSpecialIds(parameters, *context.tokenizer),
                   parameters.skipSpecialTokens)
      .first;
}

GenerationStream generate(const LMInput& input, const ModelContext& context, TokenIterator iterator,
                          std::optional<mx::WiredMemoryTicket> ticket) {
  return startText(static_cast<int>(input.text.tokens.size()), context.configuration, context.tokenizer,
                   std::move(iterator), std::move(ticket), {}, false)
      .first;
}

std::pair<GenerationStream, GenerationTask> generateTask(int promptTokenCount, const ModelConfiguration& configuration,
                                                         std::shared_ptr<const Tokenizer> tokenizer,
                                                         TokenIterator iterator,
                                                         std::optional<mx::WiredMemoryTicket> ticket,
                                                         bool skipSpecialTokens,
                                                         std::set<int> additionalSpecialTokenIds) {
  if (skipSpecialTokens)
    for (auto id : {tokenizer->bosTokenId(), tokenizer->eosTokenId(), tokenizer->unknownTokenId()})
      if (id) additionalSpecialTokenIds.insert(*id);
  return startText(promptTokenCount, configuration, std::move(tokenizer), std::move(iterator), std::move(ticket),
                   std::move(additionalSpecialTokenIds), skipSpecialTokens);
}

TokenGenerationStream generateTokens(const LMInput& input, std::optional<KVCacheList> cache,
                                     const GenerateParameters& parameters, const ModelContext& context,
                                     bool includeStopToken, std::optional<mx::WiredMemoryTicket> ticket) {
  return generateTokensTask(input, std::move(cache), parameters, context, includeStopToken, std::move(ticket)).first;
}

std::pair<TokenGenerationStream, GenerationTask> generateTokensTask(const LMInput& input,
                                                                    std::optional<KVCacheList> cache,
                                                                    const GenerateParameters& parameters,
                                                                    const ModelContext& context, bool includeStopToken,
                                                                    std::optional<mx::WiredMemoryTicket> ticket) {
  TokenIterator iterator(input, context.model, std::move(cache), parameters);
  return startTokens(static_cast<int>(input.text.tokens.size()), context.configuration, context.tokenizer,
                     std::move(iterator), includeStopToken, std::move(ticket));
}

std::pair<TokenGenerationStream, GenerationTask> generateTokensTask(int promptTokenCount,
                                                                    const ModelConfiguration& configuration,
                                                                    std::shared_ptr<const Tokenizer> tokenizer,
                                                                    TokenIterator iterator, bool includeStopToken,
                                                                    std::optional<mx::WiredMemoryTicket> ticket) {
  return startTokens(promptTokenCount, configuration, std::move(tokenizer), std::move(iterator), includeStopToken,
                     std::move(ticket));
}

namespace {
std::string snakeCase(const std::string& key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = key[i];
    if (std::isupper(c)) {
      const bool prevLower = i > 0 && (std::islower(static_cast<unsigned char>(key[i - 1])) ||
                                       std::isdigit(static_cast<unsigned char>(key[i - 1])));
      const bool acronymEnd = i > 0 && std::isupper(static_cast<unsigned char>(key[i - 1])) && i + 1 < key.size() &&
                              std::islower(static_cast<unsigned char>(key[i + 1]));
      if (prevLower || acronymEnd) out += '_';
      out += static_cast<char>(std::tolower(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

PlainValue snakeKeys(const PlainValue& v) {
  if (v.is_object()) {
    PlainValue out = PlainValue::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[snakeCase(it.key())] = snakeKeys(it.value());
    return out;
  }
  if (v.is_array()) {
    PlainValue out = PlainValue::array();
    for (const auto& e : v) out.push_back(snakeKeys(e));
    return out;
  }
  return v;
}
}  // namespace

std::string encodeToJSONString(const PlainValue& value) {
  try {
    return snakeKeys(value).dump();
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace lm
