// The sliding-pattern masks and caches, and the layer with both branches between two norms.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lm/models/blocks/sandwich.h"
#include "lm/models/blocks/sliding.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "../model_test_util.h"

namespace lm::blocks {
namespace {

using modeltest::maxAbsDiff;

TEST(SlidingPatternTest, EachKindsMaskComesFromTheCacheOfItsFirstLayer) {
  const SlidingPattern pattern{{false, true, false, true}, 3};
  EXPECT_EQ(SlidingPattern::evenLayers(3), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(pattern.first(true), 1u);
  EXPECT_EQ(pattern.first(false), 0u);
  EXPECT_FALSE((SlidingPattern{{false, false}}.first(true)));

  // Layer 0 (global) has a growing cache holding 4 positions, layer 1 (sliding) a
  // rotating one of 3 that has seen 4 and keeps 3.
  KVCacheList caches = slidingLayerCaches(pattern, growingCaches(4, 16));
  for (int l : {0, 1}) caches[l]->update(mx::zeros({1, 1, 4, 2}), mx::zeros({1, 1, 4, 2}));
  auto cacheOf = [&](std::size_t i) -> const KVCache* { return caches[i].get(); };
  const LayerMasks masks(pattern, 2, cacheOf);
  // Global: the 2 new positions see all 6 keys; causal needs no array.
  EXPECT_TRUE(masks.global.isCausal());
  // Sliding: 2 queries over the 3 kept plus 2 new keys, each seeing at most 3 positions.
  ASSERT_TRUE(masks.sliding.isArray());
  EXPECT_EQ(masks.sliding.mask().shape(), (mx::Shape{2, 4}));
  EXPECT_TRUE(&masks.of(pattern, 3) == &masks.sliding && &masks.of(pattern, 2) == &masks.global);

  const LayerMasks arrays(pattern, 2, cacheOf, true);
  ASSERT_TRUE(arrays.global.isArray());
  EXPECT_EQ(arrays.global.mask().shape(), (mx::Shape{2, 6}));
  // One new position needs no mask at all; without caches the masks are causal.
  EXPECT_TRUE(LayerMasks(pattern, 1, cacheOf, true).global.isNone());
  const LayerMasks fresh(pattern, 5, [](std::size_t) { return nullptr; });
  EXPECT_TRUE(fresh.global.isCausal());
  EXPECT_EQ(fresh.sliding.mask().shape(), (mx::Shape{5, 5}));
  // A kind no layer has gets none.
  EXPECT_TRUE(LayerMasks(SlidingPattern{{true}, 2}, 4, cacheOf).global.isNone());
}

TEST(SlidingPatternTest, SlidingLayersGetRotatingCachesOfTheWindow) {
  const SlidingPattern pattern{{true, false, true}, 5};
  auto caches = slidingLayerCaches(pattern, growingCaches(3, 1024));
  ASSERT_EQ(caches.size(), 3u);
  for (int l : {0, 2}) {
    auto* r = dynamic_cast<RotatingKVCache*>(caches[l].get());
    ASSERT_NE(r, nullptr) << l;
    EXPECT_EQ(r->maxCacheSize(), 5);
    EXPECT_EQ(r->keep(), 0);
  }
  auto* g = dynamic_cast<KVCacheSimple*>(caches[1].get());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->step(), 1024);
}

// Doubles its input; the attention form takes a mask and a cache.
struct Twice : mx::nn::Module {
  mx::array operator()(const mx::array& x) const { return mx::multiply(x, mx::array(2.0f, x.dtype())); }
  mx::array operator()(const mx::array& x, const AttentionMaskMode&, KVCache*) const { return (*this)(x); }
};

TEST(SandwichLayerTest, BothBranchesBetweenTwoNormsInEitherRegistrationOrder) {
  auto norm = [] { return std::make_shared<Gemma::RMSNorm>(4, 1e-6f); };
  for (bool last : {false, true}) {
    SCOPED_TRACE(last);
    SandwichLayer<Twice, Twice> layer("ToyLayer", std::make_shared<Twice>(), std::make_shared<Twice>(), norm(), norm(),
                                      norm(), norm(), {.postAttentionNormLast = last});
    std::vector<std::string> order;
    for (auto& [path, m] : layer.named_modules()) order.push_back(path);
    std::vector<std::string> norms = {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                                      "post_feedforward_layernorm"};
    if (last) std::rotate(norms.begin() + 1, norms.begin() + 2, norms.end());
    norms.insert(norms.begin(), {"", "self_attn", "mlp"});
    EXPECT_EQ(order, norms);
    // Norm weights 0 (scales of 1): h = x + rms(2 rms(x)) = x + rms(x); out = h + rms(h).
    modeltest::load(layer, {{"input_layernorm.weight", mx::zeros({4})},
                            {"post_attention_layernorm.weight", mx::zeros({4})},
                            {"pre_feedforward_layernorm.weight", mx::zeros({4})},
                            {"post_feedforward_layernorm.weight", mx::zeros({4})}});
    auto x = mx::array({1.0f, -2.0f, 3.0f, 0.5f}, {1, 1, 4});
    auto rms = [](const mx::array& v) { return modeltest::refRMSNorm(v, mx::ones({4}), 1e-6f); };
    auto h = mx::add(x, rms(x));
    EXPECT_LT(maxAbsDiff(layer(x, AttentionMaskMode::none(), nullptr), mx::add(h, rms(h))), 1e-5f);
  }
}

TEST(SandwichLayerTest, Float16SumsAreClippedWhenAsked) {
  // Post norms scaling by 1 + 29999: each branch adds about 30000 to every entry.
  auto big = [] {
    auto n = std::make_shared<Gemma::RMSNorm>(2, 1e-6f);
    n->weight = mx::full({2}, 29999.0f);
    return n;
  };
  auto unit = [] { return std::make_shared<Gemma::RMSNorm>(2, 1e-6f); };
  auto x = mx::astype(mx::array({30000.0f, 30000.0f}, {1, 1, 2}), mx::float16);
  for (bool clip : {false, true}) {
    SandwichLayer<Twice, Twice> layer("ToyLayer", std::make_shared<Twice>(), std::make_shared<Twice>(), unit(), big(),
                                      unit(), big(), {.clipFloat16 = clip});
    auto y = mx::astype(layer(x, AttentionMaskMode::none(), nullptr), mx::float32);
    EXPECT_EQ(mx::all(mx::isfinite(y)).item<bool>(), clip) << clip;
    if (clip) EXPECT_FLOAT_EQ(mx::max(y).item<float>(), 65504.0f);
  }
}

}  // namespace
}  // namespace lm::blocks
