#pragma once
// A multi-turn conversation with one loaded model. The key-value cache stays from turn to
// turn, so a later turn feeds only its system message (when set) and its new user
// message; the conversation before it lives only in the cache layers.
//
//     lm::ChatSession session(container, "Answer briefly.", parameters);
//     std::string first = session.reply("Hello");
//     for (auto piece : session.streamReply("And then?")) show(piece);
//
// Each turn runs on its own thread and holds the session's lock from start to end, so
// turns (and clear/waitUntilIdle) of one session run one at a time, in arrival order.
// The container's lock is held only while the model's parts are copied out of it.
// Destroying a reply stream stops its turn and waits for the turn's thread to end.
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "lm/runtime/container/model_container.h"
#include "lm/runtime/generate/generate.h"
#include "lm/runtime/input/user_input.h"
#include "lm/session/reply_stream.h"

namespace lm {

class ChatSession {
 public:
  // What the model has seen of the conversation.
  class Cache {
   public:
    // Nothing processed, nothing restored.
    Cache() = default;
    // The layers that hold the conversation so far.
    static Cache kvcache(KVCacheList layers) { return Cache(std::move(layers)); }
    // A restored conversation not processed yet.
    static Cache history(std::vector<Chat::Message> messages) { return Cache(std::move(messages)); }

    bool isEmpty() const { return std::holds_alternative<std::monostate>(value_); }
    const KVCacheList* layers() const { return std::get_if<KVCacheList>(&value_); }
    KVCacheList* layers() { return std::get_if<KVCacheList>(&value_); }
    const std::vector<Chat::Message>* messages() const { return std::get_if<std::vector<Chat::Message>>(&value_); }

   private:
    template <typename V>
    explicit Cache(V v) : value_(std::move(v)) {}
    std::variant<std::monostate, KVCacheList, std::vector<Chat::Message>> value_;
  };

  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
              GenerateParameters generateParameters, UserInput::Processing processing = {},
              std::optional<ToolSpecs> tools = std::nullopt, PlainValue additionalContext = nullptr);
  // Wraps the context in a container of its own.
  ChatSession(ModelContext context, std::optional<std::string> instructions, GenerateParameters generateParameters,
              UserInput::Processing processing = {}, std::optional<ToolSpecs> tools = std::nullopt,
              PlainValue additionalContext = nullptr);
  // Starts from a restored history, sent with the first turn.
  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
              std::vector<Chat::Message> history, GenerateParameters generateParameters,
              UserInput::Processing processing = {}, std::optional<ToolSpecs> tools = std::nullopt,
              PlainValue additionalContext = nullptr);
  ChatSession(ModelContext context, std::optional<std::string> instructions, std::vector<Chat::Message> history,
              GenerateParameters generateParameters, UserInput::Processing processing = {},
              std::optional<ToolSpecs> tools = std::nullopt, PlainValue additionalContext = nullptr);
  ChatSession(const ChatSession&) = delete;
  ChatSession& operator=(const ChatSession&) = delete;

  // The whole reply. Throws what the turn throws (the input processor's error, a prefill
  // error). When `stop` is requested midway the turn stops and the text so far is
  // returned without an error.
  std::string reply(std::string prompt, std::vector<UserInputImage> images = {},
                    std::vector<UserInputVideo> videos = {}, std::stop_token stop = {});
  std::string reply(std::string prompt, std::optional<UserInputImage> image, std::optional<UserInputVideo> video,
                    std::stop_token stop = {});
  // The reply's text pieces; returns at once. The stream ends with the turn's error
  // when it fails.
  ReplyStream<std::string> streamReply(std::string prompt, std::vector<UserInputImage> images = {},
                                       std::vector<UserInputVideo> videos = {});
  ReplyStream<std::string> streamReply(std::string prompt, std::optional<UserInputImage> image,
                                       std::optional<UserInputVideo> video);
  // Every generation event: text pieces, tool calls and the closing statistics.
  ReplyStream<Generation> streamReplyEvents(std::string prompt, std::vector<UserInputImage> images = {},
                                            std::vector<UserInputVideo> videos = {});

  // Forgets the conversation, after every turn that came first has ended.
  void clear();
  // Returns once every turn that came first has ended.
  void waitUntilIdle();

  const std::shared_ptr<ModelContainer>& model() const { return model_; }
  // The conversation state behind the session's lock.
  SerialAccessContainer<Cache>& cache() { return *cache_; }

  // Settings read by each turn when it starts.
  std::optional<std::string> instructions() const;
  void setInstructions(std::optional<std::string> instructions);
  UserInput::Processing processing() const;
  void setProcessing(UserInput::Processing processing);
  GenerateParameters generateParameters() const;
  void setGenerateParameters(GenerateParameters parameters);
  PlainValue additionalContext() const;
  void setAdditionalContext(PlainValue context);
  std::optional<ToolSpecs> tools() const;
  void setTools(std::optional<ToolSpecs> tools);

 private:
  struct Settings {
    std::optional<std::string> instructions;
    GenerateParameters generateParameters;
    UserInput::Processing processing;
    std::optional<ToolSpecs> tools;
    PlainValue additionalContext;
  };
  ChatSession(std::shared_ptr<ModelContainer> model, Cache initial, Settings settings);

  template <typename T, typename Map>
  ReplyStream<T> startTurn(Chat::Message message, Map mapping);

  std::shared_ptr<ModelContainer> model_;
  std::shared_ptr<SerialAccessContainer<Cache>> cache_;
  mutable std::mutex settingsLock_;
  Settings settings_;
};

}  // namespace lm
