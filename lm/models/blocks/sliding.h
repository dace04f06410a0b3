#pragma once
// Decoders whose layers attend either to a window of the most recent positions (sliding
// layers) or to every position (global layers), in a pattern their configuration gives:
// the two masks of a forward pass and the caches of the layers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "lm/runtime/cache/kv_cache.h"

namespace lm::blocks {

struct SlidingPattern {
  std::vector<bool> sliding;  // per layer
  int window = 0;             // positions a sliding layer attends to

  // Layer i slides when i is even.
  static std::vector<bool> evenLayers(int64_t layers);

  // The first layer of the kind, if any.
  std::optional<std::size_t> first(bool slidingKind) const;
};

// The masks of one forward pass over n new positions, each kind's made from the cache of
// its first layer (cacheOf(i), null for none); a kind no layer has gets none. arrays: the
// masks are explicit arrays wherever there is more than one position.
struct LayerMasks {
  LayerMasks(const SlidingPattern& pattern, int n, const std::function<const KVCache*(std::size_t)>& cacheOf,
             bool arrays = false);
  const AttentionMaskMode& of(const SlidingPattern& pattern, std::size_t layer) const {
    return pattern.sliding[layer] ? sliding : global;
  }
  AttentionMaskMode sliding, global;
};

// One cache per layer: `global` for the global layers, a rotating cache of the window for
// the sliding ones.
KVCacheList slidingLayerCaches(const SlidingPattern& pattern, KVCacheList global);
// n growing caches that grow by `step` positions.
KVCacheList growingCaches(std::size_t n, int64_t step);

}  // namespace lm::blocks
