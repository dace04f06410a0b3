// Attention through every cache kind equals attention over the visible key/value
// history computed directly.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "cache_test_util.h"
#include "lm/runtime/cache/chunked_kv_cache.h"
#include "lm/runtime/cache/quantized_kv_cache.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"

using namespace lm;

namespace {

constexpr int kB = 1, kHq = 8, kHkv = 2, kD = 64;
const float kScale = 1.0f / 8.0f;

// softmax(q k^T * scale, masked) v with each key/value head repeated over its query
// heads; visible(p, j): may the query at absolute position p see the key at j.
mx::array reference(const mx::array& q, const mx::array& k, const mx::array& v, int firstQuery,
                    const std::function<bool(int, int)>& visible) {
  const int L = q.shape(2), T = k.shape(2), rep = q.shape(1) / k.shape(1);
  std::vector<uint8_t> allowed;
  for (int i = 0; i < L; ++i)
    for (int j = 0; j < T; ++j) allowed.push_back(visible(firstQuery + i, j) ? 1 : 0);
  auto mask = mx::astype(mx::array(allowed.begin(), {L, T}, mx::uint8), mx::bool_);
  auto kk = mx::repeat(mx::astype(k, mx::float32), rep, 1), vv = mx::repeat(mx::astype(v, mx::float32), rep, 1);
  auto scores = mx::matmul(mx::multiply(mx::astype(q, mx::float32), mx::array(kScale)), mx::swapaxes(kk, -1, -2));
  scores = mx::where(mask, scores, mx::array(-std::numeric_limits<float>::infinity()));
  return mx::matmul(mx::softmax(scores, -1), vv);
}

struct History {
  std::vector<mx::array> k, v;
  int length = 0;
  // New queries, keys and values for n positions (deterministic per position).
  std::tuple<mx::array, mx::array, mx::array> next(int n, int dv = kD, int hq = kHq, int hkv = kHkv) {
    auto q = lmt::randomNormal({kB, hq, n, kD}, 1000 + length);
    auto kn = lmt::randomNormal({kB, hkv, n, kD}, 2000 + length);
    auto vn = lmt::randomNormal({kB, hkv, n, dv}, 3000 + length);
    k.push_back(kn);
    v.push_back(vn);
    length += n;
    return {q, kn, vn};
  }
  mx::array keys() const { return mx::concatenate(k, 2); }
  mx::array values() const { return mx::concatenate(v, 2); }
};

// Runs the steps through the cache and compares each output with the reference.
void run(KVCache* cache, const std::vector<int>& steps, const std::function<bool(int, int)>& visible, double tol,
         const std::string& what, const std::function<void(int)>& between = nullptr) {
  History h;
  for (size_t s = 0; s < steps.size(); ++s) {
    const int first = h.length;
    auto [q, k, v] = h.next(steps[s]);
    auto mask = createAttentionMask(mx::zeros({kB, steps[s], 1}), cache);
    auto got = attentionWithCacheUpdate(q, k, v, cache, kScale, mask);
    EXPECT_EQ(cache->offset(), h.length) << what;
    lmt::expectClose(got, reference(q, h.keys(), h.values(), first, visible), tol, what + " step " + std::to_string(s));
    if (between) between(static_cast<int>(s));
  }
}

}  // namespace

TEST(AttentionWithCacheUpdate, SimpleCacheSeesTheWholeHistory) {
  KVCacheSimple c;
  run(&c, {7, 1, 1, 3, 1, 300, 1}, [](int p, int j) { return j <= p; }, 1e-4, "simple");
}

TEST(AttentionWithCacheUpdate, RotatingCacheSeesItsWindow) {
  // A ring of 8 without kept positions: every query sees itself and the 7 positions before.
  RotatingKVCache ring(8, 0, 4);
  run(&ring, {5, 1, 1, 1, 1, 1, 1, 1, 1, 3, 1, 1, 4, 1}, [](int p, int j) { return j <= p && j > p - 8; }, 1e-4,
      "rotating");
  // With 2 kept positions those stay visible to every query.
  RotatingKVCache keep(6, 2, 4);
  run(&keep, {4, 1, 1, 1, 1, 1, 1, 1, 1}, [](int p, int j) { return j <= p && (j < 2 || j > p - 4); }, 1e-4,
      "rotating with keep");
}

TEST(AttentionWithCacheUpdate, ChunkedCacheSeesPositionsAfterItsStart) {
  ChunkedKVCache c(6);
  int start = 0;
  run(&c, {10, 1, 1, 5, 1}, [&](int p, int j) { return j <= p && j >= start; }, 1e-4, "chunked", [&](int) {
    c.maybeTrimFront();
    start = static_cast<int>(c.startPosition());
  });
  EXPECT_GT(start, 0);
}

TEST(AttentionWithCacheUpdate, QuantizedCacheEqualsFloatWithinQuantizationError) {
  // The prompt goes through a simple cache, which is then switched; decode steps and a
  // further chunk attend over the packed history.
  KVCacheList caches{std::make_shared<KVCacheSimple>()};
  History h;
  auto step = [&](int n, double tol, const char* what) {
    const int first = h.length;
    auto [q, k, v] = h.next(n);
    auto mask = createAttentionMask(mx::zeros({kB, n, 1}), caches[0].get());
    auto got = attentionWithCacheUpdate(q, k, v, caches[0].get(), kScale, mask);
    lmt::expectClose(got, reference(q, h.keys(), h.values(), first, [](int p, int j) { return j <= p; }), tol, what);
    maybeQuantizeKVCache(caches, 8, 64, 4);
  };
  step(10, 1e-4, "prompt in float");
  ASSERT_TRUE(dynamic_cast<QuantizedKVCache*>(caches[0].get()));
  for (int i = 0; i < 3; ++i) step(1, 0.03, "quantized decode");
  // Products of 2 rows and more take the array library's 8-bit activation path: looser.
  step(3, 0.1, "quantized chunk (causal)");
  EXPECT_EQ(caches[0]->offset(), 16);
}

TEST(QuantizedAttention, GroupedHeadsAndMasks) {
  // 32 query heads over 8 key/value heads, value head size 128 != query head size 64:
  // the output keeps the value head size.
  QuantizedKVCache c(64, 8);
  History h;
  auto [q0, k0, v0] = h.next(7, 128, 32, 8);
  attentionWithCacheUpdate(q0, k0, v0, &c, kScale, AttentionMaskMode::causal());
  auto [q, k, v] = h.next(3, 128, 32, 8);
  auto causal = attentionWithCacheUpdate(q, k, v, &c, kScale, AttentionMaskMode::causal());
  EXPECT_EQ(causal.shape(), (mx::Shape{1, 32, 3, 128}));
  // Query row i sees keys 0 .. 7 + i. (Three query rows reach the quantized products as
  // 8-bit activations, hence the tolerance.)
  lmt::expectClose(causal, reference(q, h.keys(), h.values(), 7, [](int p, int j) { return j <= p; }), 0.1, "causal");

  auto [qk, qv] = *c.getQuantizedState();
  auto boolMask = createCausalMask(3, 7);
  auto additive = mx::where(boolMask, mx::array(0.0f), mx::array(-std::numeric_limits<float>::infinity()));
  auto viaBool = quantizedScaledDotProductAttention(q, qk, qv, kScale, AttentionMaskMode::array(boolMask), 64, 8,
                                                    QuantizationMode::affine);
  auto viaAdd = quantizedScaledDotProductAttention(q, qk, qv, kScale, AttentionMaskMode::array(additive), 64, 8,
                                                   QuantizationMode::affine);
  auto viaList = quantizedScaledDotProductAttention(q, qk, qv, kScale, AttentionMaskMode::arrays({boolMask}), 64, 8,
                                                    QuantizationMode::affine);
  lmt::expectClose(viaBool, causal, 1e-5, "boolean mask");
  lmt::expectClose(viaAdd, causal, 1e-5, "additive mask");
  lmt::expectClose(viaList, causal, 1e-5, "mask list");
  auto emptyList = quantizedScaledDotProductAttention(q, qk, qv, kScale, AttentionMaskMode::arrays({}), 64, 8,
                                                      QuantizationMode::affine);
  auto none = quantizedScaledDotProductAttention(q, qk, qv, kScale, AttentionMaskMode::none(), 64, 8,
                                                 QuantizationMode::affine);
  lmt::expectClose(emptyList, none, 1e-6, "empty list");
  lmt::expectClose(none, reference(q, h.keys(), h.values(), 7, [](int, int) { return true; }), 0.1, "no mask");
  // One query row (a decode step) stays within the 8-bit cache's own error.
  auto one = mx::slice(q, {0, 0, 2, 0}, {1, 32, 3, 64});
  lmt::expectClose(quantizedScaledDotProductAttention(one, qk, qv, kScale, AttentionMaskMode::none(), 64, 8,
                                                      QuantizationMode::affine),
                   reference(one, h.keys(), h.values(), 9, [](int, int) { return true; }), 0.03, "one row");
}

TEST(QuantizedAttention, FusedKernelEqualsTheQuantizedProducts) {
  // A decode step (or two queries) over a packed history read in place equals scores,
  // softmax and weighted values through the quantized products.
  struct Case {
    int bits, group, hq, hkv, history, queries;
    const char* mask;  // "none", "causal", "bool"
  } cases[] = {
      {8, 64, 8, 2, 300, 1, "none"},  {4, 64, 32, 8, 129, 1, "none"},  {4, 32, 8, 8, 40, 1, "bool"},
      {2, 64, 4, 1, 70, 1, "none"},   {6, 32, 8, 2, 90, 1, "bool"},    {8, 32, 8, 2, 50, 2, "causal"},
      {4, 128, 4, 2, 600, 1, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, group " + std::to_string(c.group) + ", mask " + c.mask);
    const int d = c.group == 128 ? 128 : 64;
    QuantizedKVCache cache(c.group, c.bits);
    cache.updateQuantized(lmt::randomNormal({1, c.hkv, c.history, d}, 11), lmt::randomNormal({1, c.hkv, c.history, d}, 12));
    auto q = lmt::randomNormal({1, c.hq, c.queries, d}, 13);
    auto [qk, qv] = cache.updateQuantized(lmt::randomNormal({1, c.hkv, c.queries, d}, 14),
                                          lmt::randomNormal({1, c.hkv, c.queries, d}, 15));
    const std::string m = c.mask;
    const int total = c.history + c.queries;
    const AttentionMaskMode mask = m == "causal" ? AttentionMaskMode::causal()
                                   : m == "bool" ? AttentionMaskMode::array(mx::greater(
                                                       mx::random::uniform({1, 1, c.queries, total}, mx::float32,
                                                                           mx::random::key(16)),
                                                       mx::array(0.4f)))
                                                 : AttentionMaskMode::none();
    auto fused = quantizedScaledDotProductAttention(q, qk, qv, kScale, mask, c.group, c.bits, QuantizationMode::affine);
    auto products = quantizedMatmulAttention(q, qk, qv, kScale, mask, c.group, c.bits, QuantizationMode::affine);
    EXPECT_EQ(fused.shape(), products.shape());
    // Two query rows reach the products as 8-bit activations.
    lmt::expectClose(fused, products, c.queries == 1 ? 1e-3 : 0.05, "fused against products");
  }
}

TEST(AttentionWithCacheUpdate, WithoutACacheAttendsOverTheGivenArrays) {
  History h;
  auto [q, k, v] = h.next(5);
  auto got = attentionWithCacheUpdate(q, k, v, nullptr, kScale, AttentionMaskMode::causal());
  lmt::expectClose(got, reference(q, k, v, 0, [](int p, int j) { return j <= p; }), 1e-4);
  EXPECT_THROW(scaledDotProductAttention(q, k, v, kScale, AttentionMaskMode::arrays({createCausalMask(5, 0),
                                                                                      createCausalMask(5, 0)})),
               std::invalid_argument);
}
