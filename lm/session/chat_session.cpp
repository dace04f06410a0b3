#include "lm/session/chat_session.h"

#include <exception>

#include "lm/runtime/cache/quantized_kv_cache.h"
#include "lm/runtime/generate/token_iterator.h"

namespace lm {

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model, Cache initial, Settings settings)
    : model_(std::move(model)),
      cache_(std::make_shared<SerialAccessContainer<Cache>>(std::move(initial))),
      settings_(std::move(settings)) {}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
                         GenerateParameters generateParameters, UserInput::Processing processing,
                         std::optional<ToolSpecs> tools, PlainValue additionalContext)
    : ChatSession(std::move(model), Cache(),
                  Settings{std::move(instructions), std::move(generateParameters), processing, std::move(tools),
                           std::move(additionalContext)}) {}

ChatSession::ChatSession(ModelContext context, std::optional<std::string> instructions,
                         GenerateParameters generateParameters, UserInput::Processing processing,
                         std::optional<ToolSpecs> tools, PlainValue additionalContext)
    : ChatSession(std::make_shared<ModelContainer>(std::move(context)), std::move(instructions),
                  std::move(generateParameters), processing, std::move(tools), std::move(additionalContext)) {}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
                         std::vector<Chat::Message> history, GenerateParameters generateParameters,
                         UserInput::Processing processing, std::optional<ToolSpecs> tools,
                         PlainValue additionalContext)
    : ChatSession(std::move(model), Cache::history(std::move(history)),
                  Settings{std::move(instructions), std::move(generateParameters), processing, std::move(tools),
                           std::move(additionalContext)}) {}

ChatSession::ChatSession(ModelContext context, std::optional<std::string> instructions,
                         std::vector<Chat::Message> history, GenerateParameters generateParameters,
                         UserInput::Processing processing, std::optional<ToolSpecs> tools,
                         PlainValue additionalContext)
    : ChatSession(std::make_shared<ModelContainer>(std::move(context)), std::move(instructions), std::move(history),
                  std::move(generateParameters), processing, std::move(tools), std::move(additionalContext)) {}

namespace {

// One turn, from the session lock to its release. `mapping` turns a generation event into
// the value sent out, or nothing.
template <typename T, typename Map>
void runTurn(const std::stop_token& stop, ModelContainer& model, SerialAccessContainer<ChatSession::Cache>& state,
             const std::optional<std::string>& instructions, const GenerateParameters& parameters,
             const UserInput::Processing& processing, const std::optional<ToolSpecs>& tools,
             const PlainValue& additionalContext, SendableBox<Chat::Message>& message,
             const typename ReplyStream<T>::Continuation& out, const Map& mapping) {
  state.update([&](ChatSession::Cache& cache) {
    std::shared_ptr<UserInputProcessor> processor = model.processor();
    std::shared_ptr<const Tokenizer> tokenizer = model.tokenizer();
    ModelConfiguration configuration = model.configuration();

    std::vector<Chat::Message> messages;
    if (instructions) messages.push_back(Chat::Message::system(*instructions));

    std::shared_ptr<LanguageModel> network = model.perform([](ModelContext& c) { return c.model; });

    // Until the prompt is in the layers, a failure leaves the session as it was: a
    // restored history is sent again with the next turn.
    ChatSession::Cache before;
    if (const auto* history = cache.messages()) {
      messages.insert(messages.end(), history->begin(), history->end());
      before = std::move(cache);
      cache = ChatSession::Cache::kvcache(network->newCache(&parameters));
    } else if (cache.isEmpty()) {
      cache = ChatSession::Cache::kvcache(network->newCache(&parameters));
    }
    KVCacheList& layers = *cache.layers();

    messages.push_back(message.consume());
    std::optional<LMInput> input;
    std::optional<TokenIterator> started;
    try {
      input = processor->prepare(UserInput::fromChat(std::move(messages), processing, tools, additionalContext));
      // The iterator would swap quantized layers into its own copy of the list, leaving the
      // session's layers behind; the session quantizes its own list between turns instead.
      maybeQuantizeKVCache(layers, parameters.kvBits, parameters.kvGroupSize, parameters.quantizedKVStart);
      GenerateParameters turnParameters = parameters;
      turnParameters.kvBits.reset();
      started.emplace(*input, network, layers, turnParameters);
    } catch (...) {
      if (!before.isEmpty()) cache = std::move(before);
      throw;
    }
    TokenIterator& iterator = *started;
    auto [events, task] = generateTask(static_cast<int>(input->text.tokens.size()), configuration, tokenizer,
                                       std::move(iterator), std::nullopt, parameters.skipSpecialTokens,
                                       parameters.additionalSpecialTokenIds);
    {
      // A stopped turn stops reading, which stops the generation.
      std::stop_callback onStop(stop, [&events = events] { events.cancel(); });
      while (std::optional<Generation> event = events.next()) {
        std::optional<T> value = mapping(std::move(*event));
        if (value && out.yield(std::move(*value)) == ReplyStream<T>::YieldResult::terminated) {
          events.cancel();
          break;
        }
      }
    }
    task.wait();
    maybeQuantizeKVCache(layers, parameters.kvBits, parameters.kvGroupSize, parameters.quantizedKVStart);
    out.finish();
  });
}

std::optional<std::string> textOf(Generation event) {
  if (const std::string* text = event.chunk()) return *text;
  return std::nullopt;
}

std::optional<Generation> itself(Generation event) { return event; }

}  // namespace

template <typename T, typename Map>
ReplyStream<T> ChatSession::startTurn(Chat::Message message, Map mapping) {
  auto [stream, out] = ReplyStream<T>::make();
  auto box = std::make_shared<SendableBox<Chat::Message>>(std::move(message));
  Settings settings;
  {
    std::lock_guard<std::mutex> g(settingsLock_);
    settings = settings_;
  }
  GenerationTask task = GenerationTask::start(
      [model = model_, state = cache_, settings = std::move(settings), box, out = out, mapping](std::stop_token stop) {
        try {
          runTurn<T>(stop, *model, *state, settings.instructions, settings.generateParameters, settings.processing,
                     settings.tools, settings.additionalContext, *box, out, mapping);
        } catch (...) {
          // The lock is released by now; the consumer gets the error after the values.
          out.fail(std::current_exception());
        }
      });
  stream.onTermination([source = task.stopSource()]() mutable { source.request_stop(); });
  stream.attach(std::move(task));
  return std::move(stream);
}

std::string ChatSession::reply(std::string prompt, std::vector<UserInputImage> images,
                               std::vector<UserInputVideo> videos, std::stop_token stop) {
  ReplyStream<std::string> pieces = streamReply(std::move(prompt), std::move(images), std::move(videos));
  std::stop_callback onStop(stop, [&pieces] { pieces.cancel(); });
  std::string text;
  while (std::optional<std::string> piece = pieces.next()) text += *piece;
  return text;
}

std::string ChatSession::reply(std::string prompt, std::optional<UserInputImage> image,
                               std::optional<UserInputVideo> video, std::stop_token stop) {
  std::vector<UserInputImage> images;
  if (image) images.push_back(std::move(*image));
  std::vector<UserInputVideo> videos;
  if (video) videos.push_back(std::move(*video));
  return reply(std::move(prompt), std::move(images), std::move(videos), stop);
}

ReplyStream<std::string> ChatSession::streamReply(std::string prompt, std::vector<UserInputImage> images,
                                                  std::vector<UserInputVideo> videos) {
  return startTurn<std::string>(Chat::Message::user(std::move(prompt), std::move(images), std::move(videos)), textOf);
}

ReplyStream<std::string> ChatSession::streamReply(std::string prompt, std::optional<UserInputImage> image,
                                                  std::optional<UserInputVideo> video) {
  std::vector<UserInputImage> images;
  if (image) images.push_back(std::move(*image));
  std::vector<UserInputVideo> videos;
  if (video) videos.push_back(std::move(*video));
  return streamReply(std::move(prompt), std::move(images), std::move(videos));
}

ReplyStream<Generation> ChatSession::streamReplyEvents(std::string prompt, std::vector<UserInputImage> images,
                                                       std::vector<UserInputVideo> videos) {
  return startTurn<Generation>(Chat::Message::user(std::move(prompt), std::move(images), std::move(videos)), itself);
}

void ChatSession::clear() {
  cache_->update([](Cache& cache) { cache = Cache(); });
}

void ChatSession::waitUntilIdle() { cache_->lock().withLock([] {}); }

std::optional<std::string> ChatSession::instructions() const {
  std::lock_guard<std::mutex> g(settingsLock_);
  return settings_.instructions;
}
void ChatSession::setInstructions(std::optional<std::string> instructions) {
  std::lock_guard<std::mutex> g(settingsLock_);
  settings_.instructions = std::move(instructions);
}
UserInput::Processing ChatSession::processing() const {
  std::lock_guard<std::mutex> g(settingsLock_);
  return settings_.processing;
}
void ChatSession::setProcessing(UserInput::Processing processing) {
  std::lock_guard<std::mutex> g(settingsLock_);
  settings_.processing = processing;
}
GenerateParameters ChatSession::generateParameters() const {
  std::lock_guard<std::mutex> g(settingsLock_);
  return settings_.generateParameters;
}
void ChatSession::setGenerateParameters(GenerateParameters parameters) {
  std::lock_guard<std::mutex> g(settingsLock_);
  settings_.generateParameters = std::move(parameters);
}
PlainValue ChatSession::additionalContext() const {
  std::lock_guard<std::mutex> g(settingsLock_);
  return settings_.additionalContext;
}
void ChatSession::setAdditionalContext(PlainValue context) {
  std::lock_guard<std::mutex> g(settingsLock_);
  settings_.additionalContext = std::move(context);
}
std::optional<ToolSpecs> ChatSession::tools() const {
  std::lock_guard<std::mutex> g(settingsLock_);
  return settings_.tools;
}
void ChatSession::setTools(std::optional<ToolSpecs> tools) {
  std::lock_guard<std::mutex> g(settingsLock_);
  settings_.tools = std::move(tools);
}

}  // namespace lm
