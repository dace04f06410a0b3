/*
 * Builds a stack's caches: the default ones without a window, otherwise a separate rotating cache
 * of that window for each layer.
 */
#include "lm/models/blocks/stack.h"

#include "lm/runtime/cache/rotating_kv_cache.h"

namespace lm::blocks {

KVCacheList layerCacheList(std::size_t layers, std::optional<int64_t> window, const GenerateParameters* parameters) {
  if (!window) return defaultNewCache(layers, parameters);
  KVCacheList caches;
  for (std::size_t i = 0; i < layers; ++i) caches.push_back(std::make_shared<RotatingKVCache>(*window, 0, 256));
  return caches;
}

}  // namespace lm::blocks
