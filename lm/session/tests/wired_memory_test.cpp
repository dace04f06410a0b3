// The max, fixed and budget wired-memory policies, the synthetic prompt and the
// measurement of a tiny generated Llama model.
#include <gtest/gtest.h>

#include <unordered_set>

#include "lm/runtime/factory/model_factory.h"
#include "lm/session/wired_memory.h"
#include "lm/training/tests/byte_tokenizer.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "lm/models/tests/test_folders.h"

namespace lm {
namespace {

TEST(WiredPolicies, LimitsAndAdmission) {
  const WiredMaxPolicy max;
  EXPECT_EQ(max.desiredLimit(5, {}), 5);
  EXPECT_EQ(max.desiredLimit(5, {3, 9, 4}), 9);
  EXPECT_EQ(max.desiredLimit(20, {3, 9, 4}), 20);
  EXPECT_TRUE(max.admits(5, {1000}, int64_t{1} << 60));

  const WiredFixedPolicy fixed(7);
  EXPECT_EQ(fixed.desiredLimit(100, {50}), 7);  // below the baseline too
  EXPECT_TRUE(fixed.admits(100, {50}, 1000));

  // With a cap the budget is the cap's bound over baseline + base + sizes.
  struct Case {
    int64_t base;
    std::optional<int64_t> cap;
    int64_t baseline;
    std::vector<int64_t> sizes;
    int64_t newSize;
    int64_t limit;
    bool admitted;
  };
  for (const Case& c : std::vector<Case>{
           {100, 1000, 50, {200, 300}, 350, 650, true},
           {100, 1000, 50, {200, 300}, 351, 650, false},
           {100, 500, 50, {200, 300}, 0, 500, false},
           {-5, 500, 0, {}, 500, 0, true},            // base below 0 counts as 0
           {0, 0, 0, {}, 0, 0, true},                 // cap 0: only a zero total fits
           {0, -3, 10, {}, 0, 0, false},              // a negative cap is 0
           {0, 100, 0, {}, -20, 0, true},             // a ticket below 1 counts as 0
       }) {
    const WiredBudgetPolicy budget(c.base, c.cap);
    EXPECT_EQ(budget.desiredLimit(c.baseline, c.sizes), c.limit) << c.base << " " << c.newSize;
    EXPECT_EQ(budget.admits(c.baseline, c.sizes, c.newSize), c.admitted) << c.base << " " << c.newSize;
  }
  EXPECT_EQ(WiredBudgetPolicy(-5, std::nullopt).baseBytes(), 0);
}

TEST(WiredPolicies, Identities) {
  const WiredBudgetPolicy a(10, 100, "id-1"), b(20, std::nullopt, "id-1"), c(10, 100, "id-2");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.id(), b.id());
  EXPECT_FALSE(a == c);
  EXPECT_EQ(std::hash<WiredBudgetPolicy>{}(a), std::hash<WiredBudgetPolicy>{}(b));
  EXPECT_NE(WiredBudgetPolicy(0, 0).identifier(), WiredBudgetPolicy(0, 0).identifier());
  EXPECT_EQ(WiredBudgetPolicy::newIdentifier().size(), 36u);

  EXPECT_EQ(WiredMaxPolicy().id(), WiredMaxPolicy().id());
  EXPECT_EQ(WiredFixedPolicy(3), WiredFixedPolicy(3));
  EXPECT_FALSE(WiredFixedPolicy(3) == WiredFixedPolicy(4));
  std::unordered_set<std::string> ids{WiredMaxPolicy().id(), WiredFixedPolicy(3).id(), WiredFixedPolicy(3).id(),
                                      a.id(), WiredSumPolicy(3).id()};
  EXPECT_EQ(ids.size(), 4u);

  // One group for the manager: both tickets' sizes add up under the one identifier.
  mx::WiredMemoryManagerConfiguration config;
  config.baseline_override = 0;
  mx::WiredMemoryManager manager(config);
  mx::WiredMemoryTicket first(100, std::make_shared<const WiredBudgetPolicy>(10, 200, "id-1"),
                              mx::WiredMemoryTicketKind::active, &manager);
  mx::WiredMemoryTicket second(50, std::make_shared<const WiredBudgetPolicy>(50, 1000, "id-1"),
                               mx::WiredMemoryTicketKind::active, &manager);
  EXPECT_EQ(first.start(), 110);
  EXPECT_EQ(second.start(), 200);  // 50 + 100 + 50, not two groups of 110 and 100
  second.end();
  first.end();
}

TEST(WiredPolicies, MeasurementTotals) {
  EXPECT_EQ((WiredMemoryMeasurement{10, -4, 5, 0, 0, 0}.totalBytes()), 15);
}

// One token per byte, no special tokens, with the fill ids each case gives.
testing::ByteTokenizer bytes(std::optional<int> eos, std::optional<int> unk) { return {0, std::nullopt, eos, unk}; }

TEST(WiredMemoryTokens, RepeatedSeedEncodingsCutToTheCount) {
  const testing::ByteTokenizer t = bytes(7, 8);
  EXPECT_EQ(WiredMemoryUtils::makeTokens(5, t, "ab"), (std::vector<int>{'a', 'b', 'a', 'b', 'a'}));
  EXPECT_EQ(WiredMemoryUtils::makeTokens(7, t, "ab"), (std::vector<int>{'a', 'b', 'a', 'b', 'a', 'b', 'a'}));
  EXPECT_TRUE(WiredMemoryUtils::makeTokens(0, t, "ab").empty());
  EXPECT_TRUE(WiredMemoryUtils::makeTokens(-3, t, "ab").empty());
  EXPECT_EQ(WiredMemoryUtils::makeTokens(3, t, ""), (std::vector<int>{7, 7, 7}));
  EXPECT_EQ(WiredMemoryUtils::makeTokens(2, bytes(std::nullopt, 8), ""), (std::vector<int>{8, 8}));
  EXPECT_EQ(WiredMemoryUtils::makeTokens(2, bytes(std::nullopt, std::nullopt), ""), (std::vector<int>{0, 0}));
}

TEST(WiredMemoryMeasure, WeightsCacheAndWorkspaceOfATinyModel) {
  testing::TempFolder folder;
  fixtures::LlamaFixture f;
  f.dtype = mx::float32;
  f.headDim = 32;
  ModelContext context = loadModel(folder.hub(), folder.write("tiny", f));
  GenerateParameters parameters;
  parameters.prefillStepSize = 16;

  int64_t weights = 0;
  for (const auto& [name, t] : fixtures::llamaTensors(f)) weights += t.size() * 4;
  // Two layers of keys and values, 2 heads of 32 values in float32 per position.
  const int64_t perToken = 2 * 2 * 2 * 32 * 4;

  const WiredMemoryMeasurement m = WiredMemoryUtils::measure(context, 40, parameters, "hello world", true);
  EXPECT_EQ(m.weightBytes, weights);
  EXPECT_EQ(m.kvBytes, 40 * perToken);
  EXPECT_EQ(m.tokenCount, 40);
  EXPECT_EQ(m.prefillStepSize, 16);
  EXPECT_GE(m.peakActiveBytes, m.weightBytes + m.kvBytes);
  EXPECT_EQ(m.workspaceBytes, m.peakActiveBytes - m.weightBytes - m.kvBytes);
  EXPECT_EQ(m.totalBytes(), m.peakActiveBytes);

  const UserInput input = UserInput::fromChat({Chat::Message::user("How big?")});
  const int64_t promptLength = context.processor->prepare(input).text.count();
  const WiredMemoryMeasurement u = WiredMemoryUtils::measure(input, context, parameters, false);
  EXPECT_EQ(u.tokenCount, promptLength);
  EXPECT_EQ(u.kvBytes, promptLength * perToken);
  EXPECT_GE(u.peakActiveBytes, static_cast<int64_t>(mx::get_active_memory()) - u.kvBytes);

  // An empty synthetic prompt is the network's to refuse: the tiny Llama does so with an
  // error, and nothing stops the process.
  EXPECT_ANY_THROW(WiredMemoryUtils::measure(context, 0, parameters, "x", false));

  parameters.kvBits = 8;
  parameters.kvGroupSize = 32;
  const WiredMemoryMeasurement q = WiredMemoryUtils::measure(context, 40, parameters, "hello world", true);
  EXPECT_LT(q.kvBytes, m.kvBytes);  // quantized after the prompt
}

}  // namespace
}  // namespace lm
