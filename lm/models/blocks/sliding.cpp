/*
 * Builds the masks and caches for decoders that mix windowed and global layers, both driven by the
 * same per-layer pattern. Layers of one kind share a mask, so their caches must stand at the same
 * position for it to fit them.
 */
#include "lm/models/blocks/sliding.h"

#include "lm/runtime/cache/rotating_kv_cache.h"
#include "lm/runtime/layers/masks.h"

namespace lm::blocks {

std::vector<bool> SlidingPattern::evenLayers(int64_t layers) {
  std::vector<bool> out;
  for (int64_t i = 0; i < layers; ++i) out.push_back(i % 2 == 0);
  return out;
}

std::optional<std::size_t> SlidingPattern::first(bool slidingKind) const {
  for (std::size_t i = 0; i < sliding.size(); ++i)
    if (sliding[i] == slidingKind) return i;
  return std::nullopt;
}

LayerMasks::LayerMasks(const SlidingPattern& pattern, int n,
                       const std::function<const KVCache*(std::size_t)>& cacheOf, bool arrays) {
  // cacheOf is not called for a kind without layers, and that mask keeps its default mode.
  if (auto l = pattern.first(true)) sliding = createAttentionMaskForCache(n, cacheOf(*l), pattern.window, arrays);
  if (auto l = pattern.first(false)) global = createAttentionMaskForCache(n, cacheOf(*l), std::nullopt, arrays);
}

KVCacheList slidingLayerCaches(const SlidingPattern& pattern, KVCacheList global) {
  // Layers beyond the pattern's end keep their global cache.
  for (std::size_t i = 0; i < global.size() && i < pattern.sliding.size(); ++i)
    if (pattern.sliding[i]) global[i] = std::make_shared<RotatingKVCache>(pattern.window, 0, 256);
  return global;
}

KVCacheList growingCaches(std::size_t n, int64_t step) {
  KVCacheList caches;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = std::make_shared<KVCacheSimple>();
    c->setStep(step);
    caches.push_back(std::move(c));
  }
  return caches;
}

}  // namespace lm::blocks
