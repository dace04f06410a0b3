// Serial access: the first-in-first-out mutex, the guarded value and the one-shot box, and
// the model container: prefills in arrival order under the lock, decoding at the same time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "lm/runtime/container/model_container.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

void waitUntil(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(condition());
}

// Releases its waiters once `count` threads have arrived; false after 10 s without.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}
  bool arriveAndWait() {
    std::unique_lock<std::mutex> lk(m_);
    if (++arrived_ >= count_) cv_.notify_all();
    return cv_.wait_for(lk, 10s, [&] { return arrived_ >= count_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_, arrived_ = 0;
};

class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, 10s, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace

TEST(AsyncMutex, HandsOverInArrivalOrder) {
  lm::AsyncMutex mutex;
  mutex.lock();
  std::mutex orderLock;
  std::vector<std::string> order;
  auto contender = [&](std::string name) {
    return std::thread([&, name] {
      mutex.lock();
      {
        std::lock_guard<std::mutex> g(orderLock);
        order.push_back(name);
      }
      mutex.unlock();
    });
  };
  std::thread a = contender("a");
  waitUntil([&] { return mutex.waiterCount() == 1; });
  std::thread b = contender("b");
  waitUntil([&] { return mutex.waiterCount() == 2; });
  mutex.unlock();  // to a; the mutex stays held
  std::thread c = contender("c");
  a.join();
  b.join();
  c.join();
  // c arrived after a and b had queued; it never overtakes b.
  EXPECT_EQ(order.front(), "a");
  EXPECT_EQ(order[1], "b");
  EXPECT_FALSE(mutex.isLocked());

  // A body that throws releases the mutex.
  EXPECT_THROW(mutex.withLock([]() -> int { throw std::runtime_error("body"); }), std::runtime_error);
  EXPECT_FALSE(mutex.isLocked());
  EXPECT_EQ(mutex.withLock([] { return 7; }), 7);
}

TEST(SerialAccess, ReadHandsACopyUpdateChangesTheValue) {
  lm::SerialAccessContainer<std::vector<int>> box(std::vector<int>{1});
  box.read([](std::vector<int>& copy) { copy.push_back(2); });
  EXPECT_EQ(box.read([](std::vector<int>& v) { return v.size(); }), 1u);
  box.update([](std::vector<int>& v) { v.push_back(3); });
  EXPECT_EQ(box.read([](std::vector<int>& v) { return v.back(); }), 3);
}

TEST(SerialAccessDeathTest, SecondConsumeStops) {
  lm::SendableBox<int> box(4);
  EXPECT_EQ(box.consume(), 4);
  EXPECT_DEATH(box.consume(), "value already consumed");
}

TEST(ModelContainer, PrefillsInArrivalOrderThenDecodesTogether) {
  auto script = [](int p) { return 'a' + (p * 7) % 26; };
  auto model = std::make_shared<lmtest::ScriptedModel>(lmtest::ids::vocabularySize, script);
  std::mutex logLock;
  std::vector<int> prefillOrder;
  Rendezvous decoding(3);
  std::atomic<bool> decodedTogether{true};
  std::mutex seenLock;
  std::set<int> firstDecodeSeen;
  // A prefill runs the prompt but its last token from offset 0, then the last token
  // alone (at offsets 5, 1 and 3 here, none of them a first decoding offset).
  const std::set<int> lastTokenOffsets{5, 1, 3};
  model->onForward = [&](int length, int offset) {
    if (offset == 0) {
      std::lock_guard<std::mutex> g(logLock);
      prefillOrder.push_back(length + 1);
      return;
    }
    if (lastTokenOffsets.count(offset)) return;
    // The first decoding pass of each request waits until all three decode.
    bool first;
    {
      std::lock_guard<std::mutex> g(seenLock);
      first = firstDecodeSeen.insert(offset).second;
    }
    if (first && !decoding.arriveAndWait()) decodedTogether = false;
  };
  auto container = std::make_shared<lm::ModelContainer>(lmtest::makeContext(model));

  // Prompt lengths 6, 2, 4 arrive in this order while the lock is held; their first
  // decoding passes run at offsets 6, 2 and 4 (all distinct).
  container->lock().lock();
  std::vector<std::future<std::string>> replies;
  for (int length : {6, 2, 4}) {
    const std::size_t queued = container->lock().waiterCount();
    replies.push_back(std::async(std::launch::async, [container, length] {
      auto stream = container->generate(lm::LMInput(lmtest::tokenArray(std::vector<int>(length, 'q'))),
                                        {.maxTokens = 6, .temperature = 0.0f});
      return lmtest::collect(stream).text;
    }));
    waitUntil([&] { return container->lock().waiterCount() == queued + 1; });
  }
  container->lock().unlock();

  std::vector<std::string> texts;
  for (auto& r : replies) texts.push_back(r.get());
  EXPECT_EQ(prefillOrder, (std::vector<int>{6, 2, 4}));
  EXPECT_TRUE(decodedTogether);
  // Each stream's tokens follow its own positions: its caches are its own.
  const int lengths[] = {6, 2, 4};
  for (int i = 0; i < 3; ++i) {
    std::string expected;
    for (int k = 0; k < 6; ++k) expected += static_cast<char>(script(lengths[i] - 1 + k));
    EXPECT_EQ(texts[i], expected) << lengths[i];
  }
  EXPECT_FALSE(container->lock().isLocked());
}

TEST(ModelContainer, ReadsWaitBehindActionsAndErrorsReleaseTheLock) {
  auto model = std::make_shared<lmtest::ScriptedModel>(lmtest::ids::vocabularySize, [](int) { return 'x'; });
  auto container = std::make_shared<lm::ModelContainer>(lmtest::makeContext(model));
  EXPECT_EQ(container->configuration().name(), "test/scripted");

  Gate release;
  std::atomic<bool> actionRunning{false}, readReturned{false};
  auto action = std::async(std::launch::async, [&] {
    container->perform([&](lm::ModelContext&) {
      actionRunning = true;
      release.wait();
    });
  });
  waitUntil([&] { return actionRunning.load(); });
  auto reader = std::async(std::launch::async, [&] {
    auto t = container->tokenizer();
    readReturned = true;
    return t;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(readReturned);
  release.open();
  action.get();
  EXPECT_TRUE(reader.get());

  EXPECT_THROW(container->perform([](lm::LanguageModel&, const lm::Tokenizer&) -> int { throw std::logic_error("x"); }),
               std::logic_error);
  try {
    container->generate(lm::LMInput(lmtest::tokenArray({})), {});
    FAIL();
  } catch (const lm::GenerationError& e) {
    EXPECT_STREQ(e.what(), "The prompt is empty: there are no tokens to generate from.");
  }
  EXPECT_FALSE(container->lock().isLocked());

  // Actions get copies; update changes the stored context.
  container->perform([](lm::ModelContext& c) { c.configuration.setDefaultPrompt("changed"); });
  EXPECT_EQ(container->configuration().defaultPrompt(), "hello");
  container->update([](lm::ModelContext& c) { c.configuration.setDefaultPrompt("changed"); });
  EXPECT_EQ(container->configuration().defaultPrompt(), "changed");
  EXPECT_EQ(container->perform(3, [](lm::ModelContext& c, int v) { return v + 1; }), 4);
}

namespace {
// Blocks in prepare until its gate opens.
class SlowProcessor : public lm::UserInputProcessor {
 public:
  lm::LMInput prepare(const lm::UserInput&) override {
    entered = true;
    gate.wait();
    return lm::LMInput(lmtest::tokenArray({'a', 'b'}));
  }
  Gate gate;
  std::atomic<bool> entered{false};
};
}  // namespace

TEST(ModelContainer, PreparingAPromptDoesNotHoldTheLock) {
  auto model = std::make_shared<lmtest::ScriptedModel>(lmtest::ids::vocabularySize,
                                                       [](int p) { return p < 3 ? 'x' : lmtest::ids::eos; });
  auto context = lmtest::makeContext(model);
  auto slow = std::make_shared<SlowProcessor>();
  context.processor = slow;
  auto container = std::make_shared<lm::ModelContainer>(context);

  auto preparing = std::async(std::launch::async, [&] { return container->prepare(lm::UserInput::fromText("long")); });
  waitUntil([&] { return slow->entered.load(); });
  auto done = std::async(std::launch::async, [&] {
    auto stream = container->generate(lm::LMInput(lmtest::tokenArray({'a', 'b'})), {.temperature = 0.0f});
    return lmtest::collect(stream).text;
  });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), "xx");
  slow->gate.open();
  EXPECT_EQ(preparing.get().text.count(), 2);

  // Chat templates through the container.
  auto plain = std::make_shared<lm::ModelContainer>(lmtest::makeContext(model));
  auto ids = plain->applyChatTemplate({{{"role", "user"}, {"content", "hi"}}});
  EXPECT_EQ(plain->decode(ids), "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(plain->encode("hello"), (std::vector<int>{lmtest::ids::hell, 'o'}));
}
