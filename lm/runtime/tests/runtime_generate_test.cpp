// The token iterator, the generation streams (stop conditions, budgets, tool calls,
// cancellation, completion records) and the blocking generation entries, over a network
// whose next token is a fixed function of the position.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lm/runtime/cache/rotating_kv_cache.h"
#include "lm/runtime/generate/generate.h"
#include "lm/runtime/generate/synchronous.h"
#include "lm/runtime/memory/wired_sum_policy.h"
#include "mx/ops.h"
#include "test_support.h"

using lmtest::ScriptedModel;
namespace ids = lmtest::ids;

namespace {

// The network emits `tokens` as the generation of a prompt of `promptLength` tokens, then
// `fill` for ever.
std::shared_ptr<ScriptedModel> emitting(std::vector<int> tokens, int promptLength, int fill = 'z', int layers = 2) {
  return std::make_shared<ScriptedModel>(
      ids::vocabularySize,
      [tokens, promptLength, fill](int p) {
        int i = p - (promptLength - 1);
        return i >= 0 && i < static_cast<int>(tokens.size()) ? tokens[i] : fill;
      },
      layers);
}

std::vector<int> bytesOf(const std::string& s) {
  std::vector<int> out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}

lm::LMInput prompt(int n) { return lm::LMInput(lmtest::tokenArray(std::vector<int>(n, 'a'))); }

const lm::GenerateParameters greedy{.temperature = 0.0f};

lm::GenerateParameters greedyWith(std::optional<int> maxTokens) {
  lm::GenerateParameters p = greedy;
  p.maxTokens = maxTokens;
  return p;
}

}  // namespace

TEST(TokenIterator, BudgetsAndTheExtraScheduledPass) {
  auto model = emitting({'x', 'y', 'w'}, 3);
  lm::TokenIterator none(prompt(3), model, std::nullopt, greedyWith(0));
  // The prompt but its last token fills the caches; the last token's pass samples.
  EXPECT_EQ(model->forwardPasses, 2);
  EXPECT_FALSE(none.next());

  model->forwardPasses = 0;
  lm::TokenIterator one(prompt(3), model, std::nullopt, greedyWith(1));
  EXPECT_EQ(one.next(), 'x');
  EXPECT_FALSE(one.next());
  EXPECT_EQ(model->forwardPasses, 3);  // the pass after the handed-out token is scheduled

  lm::TokenIterator unlimited(prompt(3), model, std::nullopt, greedy);
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(*unlimited.next());
  EXPECT_EQ(got, (std::vector<int>{'x', 'y', 'w', 'z'}));
  EXPECT_EQ(unlimited.tokenCount(), 4);
}

TEST(TokenIterator, PrefillRunsInWindowsAndFeedsTheRest) {
  struct Case {
    int promptLength, window;
    std::vector<std::pair<int, int>> passes;  // (length, offset) of the prefill's forward passes
  };
  // The last token of the prompt gets a pass of its own: only its logits are sampled.
  for (const auto& c : std::vector<Case>{{10, 4, {{4, 0}, {4, 4}, {1, 8}, {1, 9}}},
                                         {4, 4, {{3, 0}, {1, 3}}},
                                         {9, 4, {{4, 0}, {4, 4}, {1, 8}}},
                                         {1, 512, {{1, 0}}}}) {
    auto model = emitting({'x'}, c.promptLength);
    std::vector<std::pair<int, int>> passes;
    model->onForward = [&](int length, int offset) { passes.emplace_back(length, offset); };
    lm::GenerateParameters p = greedy;
    p.prefillStepSize = c.window;
    lm::TokenIterator it(prompt(c.promptLength), model, std::nullopt, p);
    EXPECT_EQ(passes, c.passes) << c.promptLength << "/" << c.window;
    EXPECT_EQ(it.next(), 'x');
    EXPECT_EQ(it.cache()[0]->offset(), c.promptLength + 1);
  }
}

TEST(TokenIterator, RefusesInputItCannotRun) {
  auto model = emitting({'x'}, 1);
  try {
    lm::TokenIterator it(lm::LMInput(lmtest::tokenArray({})), model, std::nullopt, greedy);
    FAIL();
  } catch (const lm::GenerationError& e) {
    EXPECT_STREQ(e.what(), "The prompt is empty: there are no tokens to generate from.");
  }
  lm::GenerateParameters zeroWindow = greedy;
  zeroWindow.prefillStepSize = 0;
  EXPECT_THROW(lm::TokenIterator(prompt(3), model, std::nullopt, zeroWindow), lm::GenerationError);
  EXPECT_EQ(model->forwardPasses, 0);
}

namespace {
// Its prepare consumes the whole prompt and returns logits naming 'q'.
class LogitsPreparingModel : public ScriptedModel {
 public:
  LogitsPreparingModel() : ScriptedModel(ids::vocabularySize, [](int) { return 'r'; }) {}
  lm::PrepareResult prepare(const lm::LMInput&, lm::KVCacheList&, std::optional<int>) override {
    std::vector<float> l(ids::vocabularySize, 0.0f);
    l['q'] = 5.0f;
    return lm::PrepareResult::logits(lm::LMOutput(mx::array(l.begin(), {1, 1, ids::vocabularySize})));
  }
};

// Records the token and mask shapes of the forward passes with state.
class MaskRecordingModel : public ScriptedModel {
 public:
  MaskRecordingModel() : ScriptedModel(ids::vocabularySize, [](int) { return 'm'; }) {}
  lm::LMOutput operator()(const lm::LMInput::Text& text, lm::KVCacheList* cache,
                          const std::optional<lm::LMOutput::State>& state) override {
    shapes.push_back({text.tokens.shape(), text.mask ? text.mask->shape() : mx::Shape{}});
    return ScriptedModel::operator()(text, cache, state);
  }
  using ScriptedModel::operator();
  std::vector<std::pair<mx::Shape, mx::Shape>> shapes;
};
}  // namespace

TEST(TokenIterator, PrepareResultsCachesAndMasks) {
  auto logitsModel = std::make_shared<LogitsPreparingModel>();
  lm::TokenIterator fromLogits(prompt(5), logitsModel, std::nullopt, greedy);
  EXPECT_EQ(logitsModel->forwardPasses, 0);
  EXPECT_EQ(fromLogits.next(), 'q');

  // An empty cache list: every pass runs without caches.
  auto cacheless = emitting({'x', 'y'}, 3, 'z', /*layers=*/0);
  lm::TokenIterator it(prompt(3), cacheless, std::nullopt, greedy);
  it.next();
  EXPECT_EQ(cacheless->cachelessPasses.load(), cacheless->forwardPasses.load());
  EXPECT_EQ(cacheless->forwardPasses, 2);

  // The mask is cut into the same windows as the tokens.
  auto masked = std::make_shared<MaskRecordingModel>();
  lm::LMInput withMask(lm::LMInput::Text(lmtest::tokenArray(std::vector<int>(6, 'a')), mx::ones({6}, mx::bool_)));
  lm::GenerateParameters p = greedy;
  p.prefillStepSize = 4;
  lm::TokenIterator windows(withMask, masked, std::nullopt, p);
  ASSERT_EQ(masked->shapes.size(), 3u);
  EXPECT_EQ(masked->shapes[0].first, (mx::Shape{1, 4}));
  EXPECT_EQ(masked->shapes[0].second, (mx::Shape{1, 4}));
  EXPECT_EQ(masked->shapes[1].first, (mx::Shape{1, 1}));
  EXPECT_EQ(masked->shapes[1].second, (mx::Shape{1, 1}));
  EXPECT_EQ(masked->shapes[2].first, (mx::Shape{1, 1}));
  EXPECT_EQ(masked->shapes[2].second, (mx::Shape{1}));
}

TEST(TokenIterator, ProcessorSeesThePromptAndEveryChosenToken) {
  auto model = emitting({'x', 'y'}, 3);
  auto context = std::make_shared<lm::RepetitionContext>(1.0f, 20);
  lm::TokenIterator it(lm::LMInput(lmtest::tokenArray({'a', 'b', 'c'})), model, std::nullopt, context,
                       std::make_shared<lm::ArgMaxSampler>(), 512, std::nullopt);
  EXPECT_EQ(context->tokens(), (std::vector<int64_t>{'a', 'b', 'c', 'x'}));
  it.next();
  EXPECT_EQ(context->tokens(), (std::vector<int64_t>{'a', 'b', 'c', 'x', 'y'}));
}

TEST(LanguageModel, DefaultCachesAndContractDefaults) {
  class Layers : public lm::LanguageModel, public lm::KVCacheDimensionProvider {
   public:
    explicit Layers(int n) : n(n) {}
    std::vector<int> kvHeads() const override { return std::vector<int>(n, 8); }
    int n;
  };
  Layers model(28);
  auto simple = model.newCache(nullptr);
  ASSERT_EQ(simple.size(), 28u);
  auto* s = dynamic_cast<lm::KVCacheSimple*>(simple[0].get());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->step(), 256);
  EXPECT_TRUE(dynamic_cast<lm::KVCacheSimple*>(model.newCache(&greedy)[27].get()));

  lm::GenerateParameters bounded{.maxKVSize = 1024};
  auto rotating = model.newCache(&bounded);
  ASSERT_EQ(rotating.size(), 28u);
  auto* r = dynamic_cast<lm::RotatingKVCache*>(rotating[5].get());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->maxCacheSize(), 1024);
  EXPECT_EQ(r->keep(), 4);
  EXPECT_EQ(r->step(), 256);
  EXPECT_TRUE(Layers(0).newCache(&bounded).empty());
  // The default caches keep 4 positions, so a bound of 4 or less leaves nothing to rotate.
  for (int size : {4, 1, 0, -3}) {
    lm::GenerateParameters tight{.maxKVSize = size};
    EXPECT_THROW(model.newCache(&tight), lm::KVCacheError) << size;
  }
  lm::GenerateParameters five{.maxKVSize = 5};
  EXPECT_EQ(model.newCache(&five).size(), 28u);

  lm::WeightMap weights;
  weights.insert_or_assign("a.weight", mx::ones({2}));
  EXPECT_EQ(model.sanitize(weights).size(), 1u);
  EXPECT_EQ(model.typeName(), "Layers");
  EXPECT_EQ((lm::THW{2, 3, 4}.product()), 24);
  EXPECT_DEATH(model(mx::zeros({1, 1}, mx::int32), nullptr), "callAsFunction\\(inputs:cache:\\) not implemented for Layers");
}

TEST(GenerationStream, StopConditions) {
  auto configured = lm::ModelConfiguration::fromId("test/scripted");
  configured.setEosTokenIds({'!'});
  configured.setExtraEOSTokens({"<|end|>", "<|not-a-token|>"});
  struct Case {
    std::vector<int> emitted;
    std::string text;
    int count;
    lm::GenerateStopReason reason;
  };
  using R = lm::GenerateStopReason;
  for (const auto& c : std::vector<Case>{
           {{'h', 'i', '!', 'x'}, "hi", 2, R::stop},          // configuration end-of-sequence id
           {{'h', ids::eos, 'x'}, "h", 1, R::stop},           // the tokenizer's end-of-sequence id
           {{'h', 'o', ids::end}, "ho", 2, R::stop},          // an extra end-of-sequence text
           {{'h', ids::unk}, "h", 1, R::stop},                // the unknown token
           {{ids::eos}, "", 0, R::stop},                      // stop as the first token: no text
           {{'a', 'b', 'c', 'd', 'e', 'f'}, "abcd", 4, R::length},  // the budget
       }) {
    auto model = emitting(c.emitted, 3);
    auto stream = lm::generate(prompt(3), std::nullopt, greedyWith(4), lmtest::makeContext(model, configured));
    auto got = lmtest::collect(stream);
    EXPECT_EQ(got.text, c.text);
    ASSERT_TRUE(got.info);
    EXPECT_EQ(got.infoCount, 1);
    EXPECT_EQ(got.order.back(), 'i');
    EXPECT_EQ(got.info->generationTokenCount, c.count) << c.text;
    EXPECT_EQ(got.info->stopReason, c.reason) << c.text;
    EXPECT_EQ(got.info->promptTokenCount, 3);
    EXPECT_GT(got.info->promptTime, 0);
    if (c.emitted.front() == ids::eos) {
      EXPECT_EQ(got.order, "i");
    }
  }
  auto set = lm::stopTokenIds(configured, *lmtest::testTokenizer());
  EXPECT_EQ(set, (std::set<int64_t>{'!', ids::eos, ids::end}));
}

TEST(GenerationStream, ToolCallsAndHeldTextAreNeverLost) {
  auto call = [](const std::string& name) {
    std::vector<int> t{ids::toolCallStart};
    for (int b : bytesOf("{\"name\": \"" + name + "\", \"arguments\": {\"n\": 1}}")) t.push_back(b);
    t.push_back(ids::toolCallEnd);
    return t;
  };
  std::vector<int> emitted = bytesOf("Hi ");
  for (auto& x : {call("first"), call("second")}) emitted.insert(emitted.end(), x.begin(), x.end());
  emitted.push_back(ids::eos);
  auto stream = lm::generate(prompt(2), std::nullopt, greedy, lmtest::makeContext(emitting(emitted, 2)));
  auto got = lmtest::collect(stream);
  EXPECT_EQ(got.text, "Hi ");
  ASSERT_EQ(got.toolCalls.size(), 2u);
  EXPECT_EQ(got.toolCalls[0].function.name, "first");
  EXPECT_EQ(got.toolCalls[1].function.name, "second");
  EXPECT_EQ(got.toolCalls[0].function.arguments.at("n"), lm::JSONValue(1));
  EXPECT_EQ(got.order.back(), 'i');

  // The budget ends inside an unterminated call and a split character: both are handed
  // out before the completion record.
  std::vector<int> unfinished = bytesOf("ok ");
  unfinished.push_back(0xC3);
  std::vector<int> open{ids::toolCallStart};
  for (int b : bytesOf("{\"name\"")) open.push_back(b);
  auto held = lm::generate(prompt(2), std::nullopt, greedyWith(static_cast<int>(open.size())),
                           lmtest::makeContext(emitting(open, 2)));
  EXPECT_EQ(lmtest::collect(held).text, "<tool_call>{\"name\"");
  auto split = lm::generate(prompt(2), std::nullopt, greedyWith(static_cast<int>(unfinished.size())),
                            lmtest::makeContext(emitting(unfinished, 2)));
  EXPECT_EQ(lmtest::collect(split).text, "ok \xEF\xBF\xBD");
}

TEST(GenerationStream, SpecialTokensAreSkippedButCounted) {
  lm::GenerateParameters p = greedyWith(6);
  p.skipSpecialTokens = true;
  p.additionalSpecialTokenIds = {'#'};
  // The beginning id, an id the caller names and an added token the tokenizer marks special.
  const std::vector<int> emitted{'a', ids::bos, 'b', '#', 'c', ids::imStart};
  auto stream = lm::generate(prompt(2), std::nullopt, p, lmtest::makeContext(emitting(emitted, 2)));
  auto got = lmtest::collect(stream);
  EXPECT_EQ(got.text, "a b c");
  EXPECT_EQ(got.info->generationTokenCount, 6);

  // Without skipping, the marked token is text.
  auto kept =
      lm::generate(prompt(2), std::nullopt, greedyWith(2), lmtest::makeContext(emitting({'a', ids::imStart}, 2)));
  EXPECT_EQ(lmtest::collect(kept).text, "a<|im_start|>");
}

TEST(GenerationStream, ToolCallTagsMarkedSpecialAreStillRead) {
  lm::GenerateParameters p = greedyWith(std::nullopt);
  p.skipSpecialTokens = true;
  std::vector<int> emitted = bytesOf("Hi ");
  emitted.push_back(ids::toolCallStart);
  for (int b : bytesOf("{\"name\": \"look\", \"arguments\": {}}")) emitted.push_back(b);
  emitted.push_back(ids::toolCallEnd);
  emitted.push_back(ids::imStart);
  emitted.push_back(ids::eos);
  lm::ModelContext context = lmtest::makeContext(emitting(emitted, 2));
  context.tokenizer = lmtest::testTokenizer({.toolCallTagsSpecial = true});
  ASSERT_TRUE(context.tokenizer->isSpecialToken(ids::toolCallStart));
  auto stream = lm::generate(prompt(2), std::nullopt, p, context);
  auto got = lmtest::collect(stream);
  EXPECT_EQ(got.text, "Hi ");
  ASSERT_EQ(got.toolCalls.size(), 1u);
  EXPECT_EQ(got.toolCalls[0].function.name, "look");
}

TEST(GenerationStream, TokenStreamsAndTheStopToken) {
  auto context = lmtest::makeContext(emitting({5, 6, ids::eos, 7}, 2));
  for (bool include : {false, true}) {
    auto stream = lm::generateTokens(prompt(2), std::nullopt, greedy, context, include);
    std::vector<int> tokens;
    std::optional<lm::GenerateCompletionInfo> info;
    while (auto g = stream.next()) {
      if (g->token()) tokens.push_back(*g->token());
      if (g->info()) info = *g->info();
    }
    std::vector<int> expected{5, 6};
    if (include) expected.push_back(ids::eos);
    EXPECT_EQ(tokens, expected);
    EXPECT_EQ(info->generationTokenCount, static_cast<int>(expected.size()));
    EXPECT_EQ(info->stopReason, lm::GenerateStopReason::stop);
  }
}

TEST(GenerationStream, ConsumerThatStopsReadingCancelsAfterTheNextPass) {
  auto model = emitting({}, 2, 'z');
  std::atomic<int> passes{0};
  model->onForward = [&](int, int) {
    ++passes;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  int passesAtCancel = 0;
  {
    auto stream = lm::generate(prompt(2), std::nullopt, greedy, lmtest::makeContext(model));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stream.next());
    passesAtCancel = passes;
    stream.cancel();
    EXPECT_FALSE(stream.next());
  }  // the stream's destruction waits for the producer's thread
  const int after = passes;
  EXPECT_LE(after - passesAtCancel, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(passes.load(), after);

  // Dropping an unread stream stops it the same way.
  passes = 0;
  { auto dropped = lm::generate(prompt(2), std::nullopt, greedy, lmtest::makeContext(model)); }
  const int dropped = passes;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(passes.load(), dropped);

  // A task cancelled while its consumer reads on: the record says cancelled.
  lm::TokenIterator it(prompt(2), model, std::nullopt, greedy);
  auto [stream, task] = lm::generateTask(2, lm::ModelConfiguration::fromId("t/t"), lmtest::testTokenizer(),
                                         std::move(it));
  ASSERT_TRUE(stream.next());
  task.cancel();
  auto got = lmtest::collect(stream);
  ASSERT_TRUE(got.info);
  EXPECT_EQ(got.info->stopReason, lm::GenerateStopReason::cancelled);
}

TEST(GenerationStream, AFailingForwardPassEndsTheStreamWithItsError) {
  auto model = emitting({}, 2, 'z');
  model->onForward = [&](int length, int) {
    if (model->forwardPasses > 4) throw std::invalid_argument("the kernel refused");
  };
  auto stream = lm::generate(prompt(2), std::nullopt, greedy, lmtest::makeContext(model));
  auto got = lmtest::collect(stream);
  ASSERT_TRUE(got.info);
  EXPECT_EQ(got.info->stopReason, lm::GenerateStopReason::error);
  EXPECT_EQ(got.info->error, "the kernel refused");
  EXPECT_EQ(got.text, "zz");
}

TEST(CompletionInfo, RatesSummaryAndJSON) {
  lm::GenerateCompletionInfo info{.promptTokenCount = 10,
                                  .generationTokenCount = 20,
                                  .promptTime = 0.5,
                                  .generateTime = 1.0,
                                  .stopReason = lm::GenerateStopReason::length};
  EXPECT_EQ(info.summary(), "Prompt:     10 tokens, 20 tokens/s, 0.5s\nGeneration: 20 tokens, 20 tokens/s, 1s");
  EXPECT_EQ(lm::encodeToJSONString(info.toJSON()),
            R"({"prompt_token_count":10,"generation_token_count":20,"prompt_time":0.5,"generate_time":1.0,)"
            R"("stop_reason":"length"})");
  lm::GenerateCompletionInfo zero{.promptTokenCount = 3, .generationTokenCount = 0, .promptTime = 0, .generateTime = -1};
  EXPECT_EQ(zero.promptTokensPerSecond(), 0.0);
  EXPECT_EQ(zero.tokensPerSecond(), 0.0);
  EXPECT_EQ(lm::encodeToJSONString({{"myURLValue", 1}, {"list", {{{"innerKey", 2}}}}}),
            R"({"my_url_value":1,"list":[{"inner_key":2}]})");
}

TEST(SynchronousGeneration, CallbacksBudgetsAndStops) {
  auto context = lmtest::makeContext(emitting({'a', 'b', 'c', ids::eos}, 2));
  auto stopAtOnce = lm::generate(prompt(2), greedy, context,
                                 [](const std::vector<int>&) { return lm::GenerateDisposition::stop; });
  EXPECT_EQ(stopAtOnce.tokens, std::vector<int>{'a'});
  auto info = lm::generate(prompt(2), greedy, context, [](int) { return lm::GenerateDisposition::stop; });
  EXPECT_EQ(info.stopReason, lm::GenerateStopReason::cancelled);
  EXPECT_EQ(info.generationTokenCount, 1);

  std::vector<int> seen;
  auto all = lm::generate(prompt(2), greedy, context, [&](int t) {
    seen.push_back(t);
    return lm::GenerateDisposition::more;
  });
  EXPECT_EQ(seen, (std::vector<int>{'a', 'b', 'c'}));  // the stop token is not passed on
  EXPECT_EQ(all.stopReason, lm::GenerateStopReason::stop);

  auto budget = lm::generate(prompt(2), greedyWith(2), context,
                             [](const std::vector<int>&) { return lm::GenerateDisposition::more; });
  EXPECT_EQ(budget.output, "ab");
  EXPECT_EQ(budget.promptTokenCount(), 2);
  EXPECT_EQ(budget.promptTokens(), (std::vector<int>{'a', 'a'}));

  // From prompt ids: the tokenizer's end and unknown ids stop, and so do extra texts.
  auto model = emitting({'x', ids::end, 'y', ids::unk}, 2);
  auto more = [](const std::vector<int>&) { return lm::GenerateDisposition::more; };
  EXPECT_EQ(lm::generate({'a', 'a'}, greedy, model, lmtest::testTokenizer(), std::nullopt, more).output,
            "x<|end|>y");
  EXPECT_EQ(lm::generate({'a', 'a'}, greedy, model, lmtest::testTokenizer(), std::set<std::string>{"<|end|>"}, more)
                .output,
            "x");
}

TEST(GenerationStream, RunsItsLoopWhileHoldingAWiredTicket) {
  mx::WiredMemoryManager manager;
  mx::WiredMemoryTicket ticket(1 << 20, std::make_shared<lm::WiredSumPolicy>(int64_t{1} << 30),
                               mx::WiredMemoryTicketKind::active, &manager);
  auto model = emitting({'a', 'b'}, 2, ids::eos);
  std::atomic<int> activeDuringDecode{-1};
  model->onForward = [&](int length, int) {
    if (length == 1) activeDuringDecode = static_cast<int>(manager.active_tickets());
  };
  auto stream = lm::generate(prompt(2), std::nullopt, greedy, lmtest::makeContext(model), ticket);
  EXPECT_EQ(lmtest::collect(stream).text, "ab");
  EXPECT_EQ(activeDuringDecode, 1);
  EXPECT_EQ(manager.active_tickets(), 0u);
}
