#pragma once
// A stream of reply values that may end with an error: the runtime's unbounded stream
// plus a slot for the failure that ended it. The consumer sees the buffered values
// first, then the error (thrown from next()), unless it cancelled the stream itself.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lm/runtime/generate/stream.h"

namespace lm {

template <typename T>
class ReplyStream {
  struct Failure {
    std::mutex m;
    std::exception_ptr error;
  };

 public:
  using YieldResult = typename AsyncStream<T>::YieldResult;

  class Continuation {
   public:
    YieldResult yield(T value) const { return inner_.yield(std::move(value)); }
    // Ends the stream normally.
    void finish() const { inner_.finish(); }
    // Ends the stream with an error, delivered after the values already buffered.
    void fail(std::exception_ptr error) const {
      {
        std::lock_guard<std::mutex> g(failure_->m);
        if (!inner_.isTerminated()) failure_->error = std::move(error);
      }
      inner_.finish();
    }
    bool isTerminated() const { return inner_.isTerminated(); }

   private:
    friend class ReplyStream;
    Continuation(typename AsyncStream<T>::Continuation inner, std::shared_ptr<Failure> failure)
        : inner_(std::move(inner)), failure_(std::move(failure)) {}
    typename AsyncStream<T>::Continuation inner_;
    std::shared_ptr<Failure> failure_;
  };

  static std::pair<ReplyStream, Continuation> make() {
    auto [inner, continuation] = AsyncStream<T>::make();
    auto failure = std::make_shared<Failure>();
    return {ReplyStream(std::move(inner), failure), Continuation(std::move(continuation), failure)};
  }

  ReplyStream() = default;
  ReplyStream(ReplyStream&&) noexcept = default;
  ReplyStream& operator=(ReplyStream&&) noexcept = default;

  // The next value, blocking; nothing at a normal end; the turn's error at a failed end
  // (once). A stream cancelled by its consumer ends without an error.
  std::optional<T> next() {
    std::optional<T> v = inner_.next();
    if (v || !failure_) return v;
    std::exception_ptr error;
    {
      std::lock_guard<std::mutex> g(failure_->m);
      error = std::exchange(failure_->error, nullptr);
    }
    if (error) std::rethrow_exception(error);
    return std::nullopt;
  }

  // The consumer stops reading; the producer's task is asked to stop. Callable from any
  // thread, also while another thread waits in next().
  void cancel() {
    if (failure_) {
      std::lock_guard<std::mutex> g(failure_->m);
      failure_->error = nullptr;
    }
    inner_.cancel();
  }

  void onTermination(std::function<void()> handler) { inner_.onTermination(std::move(handler)); }
  void attach(GenerationTask task) { inner_.attach(std::move(task)); }

  class iterator {
   public:
    iterator() = default;
    explicit iterator(ReplyStream* s) : s_(s) { ++*this; }
    T& operator*() { return *v_; }
    iterator& operator++() {
      v_ = s_->next();
      return *this;
    }
    bool operator==(const iterator& o) const { return !v_ && !o.v_; }

   private:
    ReplyStream* s_ = nullptr;
    std::optional<T> v_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  ReplyStream(AsyncStream<T> inner, std::shared_ptr<Failure> failure)
      : inner_(std::move(inner)), failure_(std::move(failure)) {}
  AsyncStream<T> inner_;
  std::shared_ptr<Failure> failure_;
};

}  // namespace lm
