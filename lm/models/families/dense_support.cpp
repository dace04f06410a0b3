/*
 * Checks configuration sizes before a model is built and the cache list before a forward pass,
 * reporting the former as InvalidConfigurationError and the latter as std::invalid_argument. The
 * size checks hold no state beyond the family name used in the message, and each one throws at its
 * first failed condition. Rope scaling is forwarded to the dense namespace, so both sets of
 * helpers read and write that map identically.
 */
#include "lm/models/families/dense_support.h"

#include "lm/models/families/dense_family_support.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace lm::checks {

namespace {
constexpr int64_t kMaxInt = std::numeric_limits<int32_t>::max();
// Each block is a tree of modules built at construction; a count far beyond any real
// model would only exhaust memory.
constexpr int64_t kMaxLayers = 4096;
}  // namespace

void BuildChecks::fail(const std::string& what) const {
  throw InvalidConfigurationError("Cannot build a " + family_ + " model from this configuration: " + what);
}

void BuildChecks::positive(const char* key, int64_t v) const {
  if (v < 1) fail(std::string(key) + " must be at least 1, got " + std::to_string(v));
  if (v > kMaxInt) fail(std::string(key) + " is too large (" + std::to_string(v) + ")");
}

void BuildChecks::layers(const char* key, int64_t v) const {
  if (v < 0 || v > kMaxLayers)
    fail(std::string(key) + " must be between 0 and " + std::to_string(kMaxLayers) + ", got " + std::to_string(v));
}

void BuildChecks::grouped(const char* headsKey, int64_t heads, const char* kvKey, int64_t kvHeads) const {
  // Testing kvHeads first keeps the remainder from dividing by zero; 12 heads with 5 key-value
  // heads leave 2 and are refused.
  if (kvHeads < 1 || heads % kvHeads != 0)
    fail(std::string(headsKey) + " (" + std::to_string(heads) + ") must be a multiple of " + kvKey + " (" +
         std::to_string(kvHeads) + ")");
}

void BuildChecks::headSize(int64_t d, int64_t heads, bool rotated) const {
  if (d < 1) fail("the head size must be at least 1, got " + std::to_string(d));
  // Rotary embedding turns components in pairs, so an odd size is accepted only when rotated is
  // false.
  if (rotated && d % 2 != 0) fail("the head size must be even for the rotary embedding, got " + std::to_string(d));
  if (d > 65536) fail("the head size must be at most 65536, got " + std::to_string(d));
  // The division avoids overflow: 65536 heads allow a head size up to 32767. A head count of zero
  // or less skips this test.
  if (heads > 0 && d > kMaxInt / heads) fail("the number of heads times the head size is too large");
}

void BuildChecks::ropeBase(const char* key, float base) const {
  if (!(std::isfinite(base) && base > 0)) fail(std::string(key) + " must be a positive number");
}

float linearRopeScale(const std::optional<StringOrNumberMap>& scaling) { return dense::linearRopeScale(scaling); }

ConfigJSON encodeRopeScaling(const StringOrNumberMap& scaling) { return dense::encodeScaling(scaling); }

KVCache* firstCache(const KVCacheList* caches) {
  // The returned pointer does not own the cache, so it must not outlive the list's hold on it.
  return caches && !caches->empty() ? (*caches)[0].get() : nullptr;
}

void checkCacheCount(const char* family, const KVCacheList* caches, size_t layers) {
  // An empty list counts as no cache and a longer one passes. A shorter one is refused because
  // cacheAt indexes without a bounds check: layer 31 would read past a list of 30.
  if (caches && !caches->empty() && caches->size() < layers)
    throw std::invalid_argument(std::string(family) + ": expected " + std::to_string(layers) + " caches, got " +
                                std::to_string(caches->size()));
}

}  // namespace lm::checks
