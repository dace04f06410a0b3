#pragma once
// A thread-safe, unbounded stream of values from one producer to one consumer, closed
// exactly once, and the handle of the producer's thread.
//
// Consumer side: next() blocks until a value or the end; cancel() (or destroying the
// stream before its end) terminates it: buffered values are dropped, later yields fail
// and the termination handler runs once, which stops the producer's task.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace lm {

// The thread of one generation. The last handle to go requests a stop and waits for the
// thread to end (after its next forward pass).
class GenerationTask {
 public:
  GenerationTask() = default;
  // Starts fn(stop_token) on a new thread.
  template <typename F>
  static GenerationTask start(F&& fn) {
    GenerationTask t;
    t.state_ = std::make_shared<State>();
    t.state_->thread = std::jthread(std::forward<F>(fn));
    return t;
  }

  // Asks the task to stop; it notices after its next forward pass.
  void cancel() {
    if (state_) state_->thread.request_stop();
  }
  bool isCancelled() const { return state_ && state_->thread.get_stop_token().stop_requested(); }
  // Blocks until the thread has ended. Not from the task's own thread.
  void wait() {
    if (!state_) return;
    std::lock_guard<std::mutex> g(state_->joinLock);
    if (state_->thread.joinable()) state_->thread.join();
  }
  std::stop_source stopSource() const { return state_ ? state_->thread.get_stop_source() : std::stop_source(std::nostopstate); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State {
    std::mutex joinLock;
    std::jthread thread;  // its destructor requests a stop and joins
  };
  std::shared_ptr<State> state_;
};

template <typename T>
class AsyncStream {
  struct State;  // defined below; named by Continuation first

 public:
  enum class YieldResult { enqueued, terminated };

  // The producer's end.
  class Continuation {
   public:
    // Buffers the value; `terminated` once the stream has ended (finished or cancelled).
    YieldResult yield(T value) const {
      std::lock_guard<std::mutex> g(state_->m);
      if (state_->terminated) return YieldResult::terminated;
      state_->buffer.push_back(std::move(value));
      state_->cv.notify_all();
      return YieldResult::enqueued;
    }
    // Ends the stream after the values already buffered; later calls do nothing.
    void finish() const {
      std::lock_guard<std::mutex> g(state_->m);
      if (state_->terminated) return;
      state_->terminated = true;
      state_->finished = true;
      state_->onCancel = nullptr;
      state_->cv.notify_all();
    }
    bool isTerminated() const {
      std::lock_guard<std::mutex> g(state_->m);
      return state_->terminated;
    }

   private:
    friend class AsyncStream;
    explicit Continuation(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  // A new stream and its producer end.
  static std::pair<AsyncStream, Continuation> make() {
    auto s = std::make_shared<State>();
    return {AsyncStream(s), Continuation(s)};
  }

  AsyncStream() = default;
  AsyncStream(AsyncStream&& other) noexcept = default;
  AsyncStream& operator=(AsyncStream&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      task_ = std::move(other.task_);
    }
    return *this;
  }
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;
  // Cancels the stream unless it has ended, and lets go of the producer's task.
  ~AsyncStream() { release(); }

  // The next value, blocking until one is there; nothing after the end.
  std::optional<T> next() {
    if (!state_) return std::nullopt;
    std::unique_lock<std::mutex> lk(state_->m);
    state_->cv.wait(lk, [&] { return !state_->buffer.empty() || state_->finished; });
    if (state_->buffer.empty()) return std::nullopt;
    T v = std::move(state_->buffer.front());
    state_->buffer.pop_front();
    return v;
  }

  // The consumer stops reading: drops what is buffered and runs the termination
  // handler (once), unless the stream has already ended.
  void cancel() {
    if (!state_) return;
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> g(state_->m);
      if (state_->terminated) return;
      state_->terminated = true;
      state_->finished = true;
      state_->buffer.clear();
      handler = std::move(state_->onCancel);
      state_->onCancel = nullptr;
      state_->cv.notify_all();
    }
    if (handler) handler();
  }

  // The handler that runs when the consumer cancels. Set before handing the stream out.
  void onTermination(std::function<void()> handler) {
    std::lock_guard<std::mutex> g(state_->m);
    if (!state_->terminated) state_->onCancel = std::move(handler);
  }
  // Keeps the producer's task with the stream; destroying the stream then waits for it.
  void attach(GenerationTask task) { task_ = std::move(task); }
  const GenerationTask& task() const { return task_; }

  // Range-for over the values.
  class iterator {
   public:
    iterator() = default;
    explicit iterator(AsyncStream* s) : s_(s) { ++*this; }
    const T& operator*() const { return *v_; }
    T& operator*() { return *v_; }
    iterator& operator++() {
      v_ = s_->next();
      return *this;
    }
    bool operator==(const iterator& o) const { return !v_ && !o.v_; }

   private:
    AsyncStream* s_ = nullptr;
    std::optional<T> v_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> buffer;
    bool terminated = false;  // no yield is accepted any more
    bool finished = false;    // next() returns nothing once the buffer is empty
    std::function<void()> onCancel;
  };
  explicit AsyncStream(std::shared_ptr<State> s) : state_(std::move(s)) {}

  void release() {
    cancel();
    task_ = GenerationTask();
    state_.reset();
  }

  std::shared_ptr<State> state_;
  GenerationTask task_;
};

}  // namespace lm
