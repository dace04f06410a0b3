// Generations decoding at the same time on one network: their decode steps are evaluated
// together (one product over their rows for each weight), and every generation's tokens
// are exactly those it produces alone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lm/models/llm_model_factory.h"
#include "lm/runtime/container/model_container.h"
#include "mx/async_eval_testing.h"
#include "mx/ops.h"
#include "mx/transforms.h"
#include "test_folders.h"

namespace lm {
namespace {

using testing::TempFolder;

// Widths the single-row 4-bit kernels take whole (multiples of 128).
fixtures::LlamaFixture wideQ4() {
  fixtures::LlamaFixture f;
  f.hiddenSize = 256;
  f.intermediateSize = 512;
  f.heads = 4;
  f.kvHeads = 2;
  f.headDim = 64;
  f.layers = 2;
  f.quantization = fixtures::Quantization{64, 4};
  f.seed = 11;
  return f;
}

mx::array promptOf(int length, int salt) {
  std::vector<int32_t> ids;
  for (int i = 0; i < length; ++i) ids.push_back(10 + (i * 37 + salt * 11) % 240);
  return mx::array(ids.begin(), {length}, mx::int32);
}

struct Case {
  const char* name;
  int promptLength;
  int tokens;        // taken from the iterator (fewer than the budget: stopped early)
  GenerateParameters parameters;
  int startAfter = 0;  // begins once the first stream has taken this many tokens
};

std::vector<Case> cases() {
  auto with = [](auto f) {
    GenerateParameters p;
    p.temperature = 0;
    p.prefillStepSize = 8;
    f(p);
    return p;
  };
  return {
      {"greedy", 5, 24, with([](auto&) {})},
      {"seeded top-p", 9, 20, with([](auto& p) {
         p.temperature = 0.9f;
         p.topP = 0.8f;
         p.seed = 5;
       })},
      {"seeded categorical, long prompt", 21, 16, with([](auto& p) {
         p.temperature = 1.0f;
         p.seed = 9;
       })},
      {"rotating cache", 12, 22, with([](auto& p) { p.maxKVSize = 16; })},
      {"quantized cache", 7, 20, with([](auto& p) {
         p.kvBits = 4;
         p.kvGroupSize = 64;
         p.quantizedKVStart = 8;
       })},
      // stops after a few tokens while the others go on (a cancelled stream)
      {"stopped early", 6, 4, with([](auto& p) { p.maxTokens = 100; })},
      {"joins late", 3, 12, with([](auto& p) { p.seed = 2; }), 6},
  };
}

std::vector<int> takeTokens(TokenIterator& it, int n) {
  std::vector<int> out;
  while (static_cast<int>(out.size()) < n)
    if (auto t = it.next()) out.push_back(*t);
    else break;
  return out;
}

TEST(ConcurrentDecodeTest, EveryStreamGetsExactlyItsSoloTokens) {
  TempFolder t;
  auto context = LLMModelFactory::shared()->load(t.hub(), ModelConfiguration::fromDirectory(t.write("q4", wideQ4())), {});
  const auto all = cases();
  std::vector<std::vector<int>> solo;
  for (size_t i = 0; i < all.size(); ++i) {
    TokenIterator it(promptOf(all[i].promptLength, static_cast<int>(i)), context.model, std::nullopt,
                     all[i].parameters);
    solo.push_back(takeTokens(it, all[i].tokens));
    ASSERT_EQ(static_cast<int>(solo.back().size()), all[i].tokens) << all[i].name;
  }

  const auto merged = mx::detail::merged_product_evaluations();
  // The streams that start together prefill one after the other (as under the container's
  // lock) while the evaluation is held, so their first steps are taken as one batch.
  std::vector<std::unique_ptr<TokenIterator>> iterators(all.size());
  size_t starting = 0;
  mx::detail::hold_async_evaluation(true);
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].startAfter == 0) {
      iterators[i] = std::make_unique<TokenIterator>(promptOf(all[i].promptLength, static_cast<int>(i)), context.model,
                                                     std::nullopt, all[i].parameters);
      ++starting;
    }
  mx::detail::wait_for_queued_async_jobs(starting);
  mx::detail::hold_async_evaluation(false);

  std::vector<std::vector<int>> together(all.size());
  std::mutex m;
  std::condition_variable cv;
  int firstTaken = 0;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < all.size(); ++i)
    threads.emplace_back([&, i] {
      if (all[i].startAfter > 0) {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return firstTaken >= all[i].startAfter; });
        lk.unlock();
        iterators[i] = std::make_unique<TokenIterator>(promptOf(all[i].promptLength, static_cast<int>(i)),
                                                       context.model, std::nullopt, all[i].parameters);
      }
      TokenIterator& it = *iterators[i];
      while (static_cast<int>(together[i].size()) < all[i].tokens) {
        auto token = it.next();
        if (!token) break;
        together[i].push_back(*token);
        if (i == 0) {
          std::lock_guard<std::mutex> lk(m);
          ++firstTaken;
          cv.notify_all();
        }
      }
      if (i == 0) {  // late streams never wait for a first stream that ends before them
        std::lock_guard<std::mutex> lk(m);
        firstTaken = 1 << 20;
        cv.notify_all();
      }
    });
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(together[i], solo[i]) << all[i].name;
  EXPECT_GT(mx::detail::merged_product_evaluations(), merged);
}

// Through the container: three requests prefill in turn and stream at the same time; one is
// cancelled after its first pieces, and the other two give their solo texts.
TEST(ConcurrentDecodeTest, ContainerStreamsGiveTheirSoloTexts) {
  TempFolder t;
  auto container = std::make_shared<ModelContainer>(
      LLMModelFactory::shared()->load(t.hub(), ModelConfiguration::fromDirectory(t.write("q4", wideQ4())), {}));
  GenerateParameters greedy;
  greedy.temperature = 0;
  greedy.maxTokens = 24;
  GenerateParameters sampled = greedy;
  sampled.temperature = 0.8f;
  sampled.seed = 3;
  auto text = [](GenerationStream& s, int pieces) {
    std::string out;
    int n = 0;
    while (auto g = s.next()) {
      if (auto* c = g->chunk()) {
        out += *c;
        if (++n == pieces) s.cancel();
      }
    }
    return out;
  };
  auto input = [](int length, int salt) { return LMInput(promptOf(length, salt)); };
  GenerationStream a = container->generate(input(5, 1), greedy);
  const std::string soloA = text(a, -1);
  GenerationStream b = container->generate(input(11, 2), sampled);
  const std::string soloB = text(b, -1);
  ASSERT_FALSE(soloA.empty());

  // held until all three have prefilled and queued their first steps, so those run together
  std::string gotA, gotB;
  mx::detail::hold_async_evaluation(true);
  std::thread ta([&] {
    GenerationStream s = container->generate(input(5, 1), greedy);
    gotA = text(s, -1);
  });
  std::thread tc([&] {
    GenerationStream s = container->generate(input(8, 3), greedy);
    text(s, 2);
  });
  std::thread tb([&] {
    GenerationStream s = container->generate(input(11, 2), sampled);
    gotB = text(s, -1);
  });
  mx::detail::wait_for_queued_async_jobs(3);
  mx::detail::hold_async_evaluation(false);
  ta.join();
  tb.join();
  tc.join();
  EXPECT_EQ(gotA, soloA);
  EXPECT_EQ(gotB, soloB);
}

}  // namespace
}  // namespace lm
