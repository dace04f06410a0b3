#pragma once
// Small pieces the dense families share: the refusal of configurations no network can be
// built from, the linear rotary scale of "rope_scaling", and the cache list checks of a
// forward pass.
#include <cstdint>
#include <optional>
#include <string>

#include "lm/models/llm_model.h"
#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"

namespace lm::checks {

// Collects the construction checks of one family; each failed check throws
// InvalidConfigurationError("Cannot build a <family> model from this configuration: ...").
class BuildChecks {
 public:
  explicit BuildChecks(std::string family) : family_(std::move(family)) {}

  [[noreturn]] void fail(const std::string& what) const;
  // 1 ... 2^31 - 1.
  void positive(const char* key, int64_t value) const;
  // 0 ... 4096 blocks.
  void layers(const char* key, int64_t value) const;
  // heads a multiple of kvHeads (both already positive).
  void grouped(const char* headsKey, int64_t heads, const char* kvKey, int64_t kvHeads) const;
  // A head size that is positive, even when rotated, and whose product with the head
  // count fits an int.
  void headSize(int64_t headDim, int64_t heads, bool rotated = true) const;
  // A finite positive rotary base.
  void ropeBase(const char* key, float base) const;

 private:
  std::string family_;
};

// The position scale of "rope_scaling" {"type": "linear", "factor": f}: 1 / f; 1 for any
// other content. A linear factor without a number view throws InvalidConfigurationError
// "ropeScaling.factor must be a float"; one that is zero, negative or not finite would
// turn every rotation into NaN and is refused as well.
float linearRopeScale(const std::optional<StringOrNumberMap>& scaling);

// "rope_scaling" written back as a JSON object.
ConfigJSON encodeRopeScaling(const StringOrNumberMap& scaling);

// The first cache of a list, or none for an absent or empty list.
KVCache* firstCache(const KVCacheList* caches);
// A given, non-empty list must hold one cache per layer (std::invalid_argument).
void checkCacheCount(const char* family, const KVCacheList* caches, size_t layers);
// The cache of layer i, or none without a list.
inline KVCache* cacheAt(const KVCacheList* caches, size_t i) {
  return caches && !caches->empty() ? (*caches)[i].get() : nullptr;
}

}  // namespace lm::checks
