// Multi-turn chat sessions on a tiny generated Llama model: the cache carried between
// turns against fresh runs over the whole token sequence, the message lists handed to
// the input processor, serialised turns, failures and stopped turns.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "lm/runtime/cache/quantized_kv_cache.h"
#include "lm/runtime/factory/model_factory.h"
#include "lm/session/chat_session.h"
#include "mx/ops.h"
#include "mx/transforms.h"
#include "lm/models/tests/test_folders.h"

using namespace std::chrono_literals;

namespace lm {
namespace {

using Tokens = std::vector<int>;

// Polls once a millisecond and gives up after 20 seconds. The assertion returns from this helper
// alone, so a timed-out test is marked failed but still runs its next lines. The condition is
// evaluated again at the end and must therefore hold once it has become true.
void waitUntil(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(condition());
}

// A one-way latch: once opened it stays open, so later waits return at once. The flag, checked
// under the mutex, covers an open() that comes before the wait as well as spurious wakeups. A wait
// ends after 20 seconds even if nobody opens the gate, so a broken test cannot hang here.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, 20s, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Records the chat messages and images of every input, holds prompts containing "block"
// at the gate and refuses those containing "fail"; the rest goes to the model's processor.
class RecordingProcessor : public UserInputProcessor {
 public:
  struct Call {
    std::vector<std::string> messages;  // "role: content"
    std::vector<int> images;            // width of each image array, in order
  };
  explicit RecordingProcessor(std::shared_ptr<UserInputProcessor> inner) : inner_(std::move(inner)) {}

  // The call is recorded before the gate and before the refusal, so a test can see through calls()
  // that a turn has reached this point while it is still held, and failed inputs are listed too. A
  // prompt that is not a list of chat messages makes std::get throw.
  LMInput prepare(const UserInput& input) override {
    Call call;
    bool block = false, fail = false;
    for (const auto& m : std::get<std::vector<Chat::Message>>(input.prompt().value)) {
      call.messages.push_back(std::string(Chat::roleRawValue(m.role)) + ": " + m.content);
      block |= m.content.find("block") != std::string::npos;
      fail |= m.content.find("fail") != std::string::npos;
    }
    for (const auto& image : input.images()) call.images.push_back(std::get<UserInputImage::Array>(image.value).pixels.shape(1));
    {
      // The lock is released before the gate wait; otherwise calls() would block for as long as a
      // turn is held.
      std::lock_guard<std::mutex> g(m_);
      calls_.push_back(call);
    }
    if (block) gate.wait();
    if (fail) throw std::runtime_error("processor refused");
    return inner_->prepare(input);
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }
  Gate gate;

 private:
  std::shared_ptr<UserInputProcessor> inner_;
  mutable std::mutex m_;
  std::vector<Call> calls_;
};

// The width is axis 1 of the shape, which the recorder reads back, so it serves as a tag telling
// one image from another.
UserInputImage imageOfWidth(int width) { return UserInputImage{UserInputImage::Array{mx::zeros({2, width, 3})}}; }

// Arrays are lazy: the cast and reshape must be evaluated before the data pointer is read, and the
// cast to int32 is what makes the typed pointer match.
Tokens toTokens(const mx::array& a) {
  mx::array t = mx::astype(mx::reshape(a, {-1}), mx::int32);
  mx::eval(t);
  return Tokens(t.data<int32_t>(), t.data<int32_t>() + t.size());
}

Tokens concat(std::initializer_list<Tokens> parts) {
  Tokens out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Loads a tiny model for each test and puts the recorder in front of its processor. Expected
// values come from fresh runs on a separate copy of the context, which do not pass through the
// recorder and so leave its call list alone.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::LlamaFixture f;
    f.dtype = mx::float32;
    container = loadModelContainer(folder.hub(), folder.write("tiny", f));
    // Copied before the processor is swapped below, so this context keeps the model's own
    // processor.
    context = container->perform([](ModelContext& c) { return c; });
    recorder = std::make_shared<RecordingProcessor>(context->processor);
    container->update([&](ModelContext& c) { c.processor = recorder; });
    // Greedy sampling makes runs over equal tokens give equal replies, which the comparisons
    // between sessions and fresh runs depend on.
    parameters.temperature = 0;
    parameters.maxTokens = 6;
  }

  // The tokens the model's processor makes of these messages.
  Tokens prompt(std::vector<Chat::Message> messages) {
    return toTokens(context->processor->prepare(UserInput::fromChat(std::move(messages))).text.tokens);
  }
  // A fresh greedy run over the token sequence: its streamed text and the tokens it fed
  // (the stop token included when one ends it).
  std::string freshText(const Tokens& tokens) {
    std::string text;
    for (auto& g : generate(LMInput(mx::array(tokens.data(), {int(tokens.size())}, mx::int32)), std::nullopt,
                            parameters, *context))
      if (auto* piece = g.chunk()) text += *piece;
    return text;
  }
  Tokens freshTokens(const Tokens& tokens) {
    Tokens out;
    for (auto& g : generateTokens(LMInput(mx::array(tokens.data(), {int(tokens.size())}, mx::int32)), std::nullopt,
                                  parameters, *context, true))
      if (auto* id = g.token()) out.push_back(*id);
    return out;
  }

  // The position of the first layer, or -1 while the cache holds no layers, as before the first
  // turn.
  static int offset(ChatSession& s) {
    return s.cache().read([](ChatSession::Cache& c) { return c.layers() ? int((*c.layers())[0]->offset()) : -1; });
  }
  // Needs at least one recorded call, since back() on an empty list is undefined.
  std::vector<std::string> lastMessages() { return recorder->calls().back().messages; }

  // Declared before the container, so it is destroyed after it and the model's files outlast the
  // loaded model.
  testing::TempFolder folder;
  std::shared_ptr<ModelContainer> container;
  std::shared_ptr<RecordingProcessor> recorder;
  std::optional<ModelContext> context;
  GenerateParameters parameters;
};

// A second turn on the kept cache must answer like one fresh run over first prompt, first reply
// and second prompt joined together.
TEST_F(Sessions, LaterTurnsFeedOnlyTheirNewTokensOnTopOfTheCache) {
  ChatSession session(container, "Be brief.", parameters);
  auto runTurn = [&](const std::string& text) {
    std::string reply;
    std::vector<GenerateCompletionInfo> infos;
    bool infoLast = false;
    for (auto& g : session.streamReplyEvents(text)) {
      // Overwritten at each event, so it ends up true only if the final event carries the info.
      infoLast = g.info() != nullptr;
      if (auto* piece = g.chunk()) reply += *piece;
      if (auto* info = g.info()) infos.push_back(*info);
    }
    EXPECT_TRUE(infoLast);
    EXPECT_EQ(infos.size(), 1u);
    return std::make_pair(reply, infos.at(0));
  };

  auto [reply1, info1] = runTurn("Hello there");
  const Tokens p1 = prompt({Chat::Message::system("Be brief."), Chat::Message::user("Hello there")});
  const Tokens r1 = freshTokens(p1);
  ASSERT_FALSE(r1.empty());
  EXPECT_EQ(info1.promptTokenCount, int(p1.size()));
  EXPECT_EQ(reply1, freshText(p1));
  // The cache holds the prompt and the whole reply, including its last token: a prompt of 10
  // tokens with 6 reply tokens leaves the offset at 16.
  EXPECT_EQ(offset(session), int(p1.size() + r1.size()));

  auto [reply2, info2] = runTurn("Tell me more");
  const Tokens p2 = prompt({Chat::Message::system("Be brief."), Chat::Message::user("Tell me more")});
  // The count covers this turn's own prompt, not the tokens already in the cache.
  EXPECT_EQ(info2.promptTokenCount, int(p2.size()));
  // The order in which the session fed its layers. The first reply must be in there with any stop
  // token, or the second reply would be compared against a different context.
  const Tokens whole = concat({p1, r1, p2});
  EXPECT_EQ(reply2, freshText(whole));
  EXPECT_EQ(offset(session), int(whole.size() + freshTokens(whole).size()));
  EXPECT_EQ(lastMessages(), (std::vector<std::string>{"system: Be brief.", "user: Tell me more"}));
}

TEST_F(Sessions, TextStreamedAndEventRepliesAgree) {
  // Each form gets its own session, because a shared one would carry the earlier replies into the
  // later ones. The second prompt checks the agreement on top of a filled cache.
  ChatSession text(container, std::nullopt, parameters), streamed(container, std::nullopt, parameters),
      events(container, std::nullopt, parameters);
  for (const std::string prompt : {"Hello there", "Tell me more"}) {
    const std::string whole = text.reply(prompt, std::nullopt, std::nullopt);
    std::string joined, chunks;
    int pieces = 0;
    for (auto& piece : streamed.streamReply(prompt)) joined += piece, ++pieces;
    for (auto& g : events.streamReplyEvents(prompt))
      if (auto* piece = g.chunk()) chunks += *piece;
    EXPECT_FALSE(whole.empty());
    // More than one piece shows that the text arrives in parts and not as a single block at the
    // end.
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(joined, whole);
    EXPECT_EQ(chunks, whole);
  }
}

TEST_F(Sessions, InputsHoldInstructionsHistoryAndTheNewMessage) {
  std::vector<Chat::Message> history = {Chat::Message::user("h1", {imageOfWidth(1)}),
                                        Chat::Message::assistant("h2"),
                                        Chat::Message::user("h3", {imageOfWidth(2)})};
  ChatSession restored(container, "sys", history, parameters);
  restored.reply("q1", {imageOfWidth(3)});
  // The first turn sends the instructions, the restored history and the new message together, with
  // the history's images ahead of the new one.
  EXPECT_EQ(lastMessages(),
            (std::vector<std::string>{"system: sys", "user: h1", "assistant: h2", "user: h3", "user: q1"}));
  EXPECT_EQ(recorder->calls().back().images, (std::vector<int>{1, 2, 3}));

  restored.setInstructions("sys2");
  restored.reply("q2");
  // The history went into the cache with the first turn, so it is not sent again; the changed
  // instructions go out with the next message.
  EXPECT_EQ(lastMessages(), (std::vector<std::string>{"system: sys2", "user: q2"}));
  EXPECT_TRUE(recorder->calls().back().images.empty());

  ChatSession fresh(container, std::nullopt, parameters);
  EXPECT_TRUE(fresh.cache().read([](ChatSession::Cache& c) { return c.isEmpty(); }));
  fresh.reply("q");
  EXPECT_EQ(lastMessages(), (std::vector<std::string>{"user: q"}));
  EXPECT_GT(offset(fresh), 0);
}

TEST_F(Sessions, TurnsAndClearRunOneAtATimeInArrivalOrder) {
  // The expected replies: "block A" then "B" on one conversation, "D" on a new one.
  recorder->gate.open();
  // Runs the same turns one after another with the gate open, to get the replies that the
  // overlapping calls must reproduce.
  ChatSession reference(container, std::nullopt, parameters);
  const std::string a = reference.reply("block A, please");
  const std::string b = reference.reply("B");
  reference.clear();
  const std::string d = reference.reply("D");
  ChatSession session(container, std::nullopt, parameters);

  // A new recorder brings a closed gate and an empty call list, so the first turn is held and the
  // count below starts at zero.
  auto gated = std::make_shared<RecordingProcessor>(context->processor);
  container->update([&](ModelContext& c) { c.processor = gated; });
  AsyncMutex& lock = session.cache().lock();
  session.waitUntilIdle();  // idle: returns at once

  auto turnA = session.streamReply("block A, please");
  waitUntil([&] { return gated->calls().size() == 1; });  // A holds the session lock in prepare
  auto turnB = session.streamReply("B");
  // Each step waits until the previous call is queued. Without these waits the threads could reach
  // the lock in another order and the expected replies would not apply. The running turn holds the
  // lock and is not counted as a waiter.
  waitUntil([&] { return lock.waiterCount() == 1; });
  // Blocks until its place in the queue comes up, so it needs a thread of its own.
  auto cleared = std::async(std::launch::async, [&] { session.clear(); });
  waitUntil([&] { return lock.waiterCount() == 2; });
  auto turnD = std::async(std::launch::async, [&] { return session.reply("D"); });
  waitUntil([&] { return lock.waiterCount() == 3; });

  // The container stays free while a turn prepares its input.
  EXPECT_FALSE(container->lock().isLocked());
  EXPECT_NE(container->tokenizer(), nullptr);
  EXPECT_EQ(cleared.wait_for(50ms), std::future_status::timeout);

  gated->gate.open();
  std::string gotA, gotB;
  for (auto& p : turnA) gotA += p;
  for (auto& p : turnB) gotB += p;
  cleared.get();
  EXPECT_EQ(gotA, a);
  EXPECT_EQ(gotB, b);
  EXPECT_EQ(turnD.get(), d);
  EXPECT_EQ(gated->calls().back().messages, (std::vector<std::string>{"user: D"}));
}

TEST_F(Sessions, AFailedTurnReachesTheCallerAndKeepsTheHistory) {
  const std::vector<Chat::Message> history = {Chat::Message::user("old"), Chat::Message::assistant("reply")};
  ChatSession session(container, std::nullopt, history, parameters);
  try {
    session.reply("please fail");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "processor refused");
  }
  // The two restored messages are still held as messages, and the refused one was not added to
  // them.
  EXPECT_TRUE(session.cache().read([](ChatSession::Cache& c) { return c.messages() && c.messages()->size() == 2; }));

  auto stream = session.streamReply("fail again");
  EXPECT_THROW(stream.next(), std::runtime_error);
  // The error is handed out once: next() takes it out of the shared slot, so a second call reports
  // a plain end.
  EXPECT_EQ(stream.next(), std::nullopt);

  // The next turn still sends the restored conversation, and answers as a session that
  // never failed.
  ChatSession unfailed(container, std::nullopt, history, parameters);
  // Runs before the session's own turn, so that the last recorded call below belongs to the
  // session under test.
  const std::string expected = unfailed.reply("ok");
  EXPECT_EQ(session.reply("ok"), expected);
  EXPECT_EQ(lastMessages(), (std::vector<std::string>{"user: old", "assistant: reply", "user: ok"}));
  EXPECT_GT(offset(session), 0);

  // Once the conversation is in the layers, a failed turn keeps them as they are.
  const int fed = offset(session);
  EXPECT_THROW(session.reply("fail now"), std::runtime_error);
  EXPECT_EQ(offset(session), fed);
}

TEST_F(Sessions, AStoppedTurnKeepsWhatItFedAndTheNextTurnContinues) {
  // A high limit leaves the turn plenty left to generate when its stream is dropped.
  parameters.maxTokens = 1000;
  const Tokens p1 = prompt({Chat::Message::user("go on")});
  const Tokens full = freshTokens(p1);
  ChatSession session(container, std::nullopt, parameters);
  {
    auto stream = session.streamReply("go on");
    ASSERT_TRUE(stream.next());
  }  // dropped after its first piece: the turn ends before the stream is gone
  // What lies beyond the prompt is the number of reply tokens fed before the turn stopped.
  const int fed = offset(session) - int(p1.size());
  EXPECT_GE(fed, 1);
  EXPECT_LT(fed, int(full.size()));

  parameters.maxTokens = 6;
  session.setGenerateParameters(parameters);
  const Tokens p2 = prompt({Chat::Message::user("next")});
  // Greedy runs agree token by token, so the kept part is a prefix of the full reply: with 3
  // tokens fed, its first three.
  const Tokens kept(full.begin(), full.begin() + fed);
  EXPECT_EQ(session.reply("next"), freshText(concat({p1, kept, p2})));

  // A reply whose caller stops while the turn waits: no text, no error, the prompt fed.
  const int before = offset(session);
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return session.reply("block here", std::vector<UserInputImage>{}, std::vector<UserInputVideo>{}, stop.get_token()); });
  waitUntil([&] { return recorder->calls().back().messages.back() == "user: block here"; });
  // Requested while the turn is still held in prepare, so the stop is already set when generation
  // could begin.
  stop.request_stop();
  recorder->gate.open();
  EXPECT_EQ(stopped.get(), "");
  // A lower bound, which leaves room for reply tokens fed before the stop was noticed.
  EXPECT_GE(offset(session), before + int(prompt({Chat::Message::user("block here")}).size()));
}

TEST_F(Sessions, QuantizedLayersStayWithTheSession) {
  fixtures::LlamaFixture f;
  f.dtype = mx::float32;
  // The last axis of keys and values has to be divisible by the quantization group size, here 64.
  f.headDim = 64;
  auto wide = loadModelContainer(folder.hub(), folder.write("wide", f));
  parameters.kvBits = 8;
  parameters.kvGroupSize = 64;
  parameters.quantizedKVStart = 0;
  ChatSession session(wide, std::nullopt, parameters);
  session.reply("Hello there");
  // Dereferences the layers, so a turn must have run before this is called.
  auto quantized = [&] {
    return session.cache().read([](ChatSession::Cache& c) {
      for (auto& layer : *c.layers())
        if (!dynamic_cast<QuantizedKVCache*>(layer.get())) return false;
      return true;
    });
  };
  EXPECT_TRUE(quantized());
  const int before = offset(session);

  GenerateCompletionInfo info;
  for (auto& g : session.streamReplyEvents("Tell me more"))
    if (auto* i = g.info()) info = *i;
  EXPECT_EQ(info.stopReason == GenerateStopReason::error, false);
  // Everything the turn fed landed in the session's own layers.
  const int stopToken = info.stopReason == GenerateStopReason::stop ? 1 : 0;
  EXPECT_EQ(offset(session), before + info.promptTokenCount + info.generationTokenCount + stopToken);
  EXPECT_TRUE(quantized());
}

}  // namespace
}  // namespace lm
