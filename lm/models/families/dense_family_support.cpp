/*
 * Turns configuration values that no network fits into InvalidConfigurationError, and supplies the
 * rope scaling, pair factor and cache helpers around those checks. The size checks take 64-bit
 * values, so a number beyond the 32-bit range is still seen whole and can be reported. Each check
 * either returns silently or throws through fail, so the first failure ends the sequence. Order
 * matters: grouped divides by kvHeads without a guard, so positive has to accept that value first.
 */
#include "lm/models/families/dense_family_support.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "lm/runtime/cache/rotating_kv_cache.h"

namespace lm::dense {

KVCacheList windowedCaches(size_t layers, std::optional<int64_t> window, const GenerateParameters* parameters) {
  if (!window) return defaultNewCache(layers, parameters);
  KVCacheList caches;
  // Each layer gets its own cache object, and parameters plays no part once a window is set.
  for (size_t i = 0; i < layers; ++i) caches.push_back(std::make_shared<RotatingKVCache>(*window, 0, 256));
  return caches;
}

namespace {
constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
}

void SizeChecks::fail(const std::string& what) const {
  throw InvalidConfigurationError("Cannot build a " + family_ + " model from this configuration: " + what);
}

void SizeChecks::positive(const char* key, int64_t v) const {
  if (v < 1) fail(std::string(key) + " must be at least 1, got " + std::to_string(v));
  if (v > kMax) fail(std::string(key) + " is too large (" + std::to_string(v) + ")");
}

void SizeChecks::layers(int64_t v) const {
  constexpr int64_t kMaxLayers = 4096;
  if (v < 0 || v > kMaxLayers)
    fail("num_hidden_layers must be between 0 and " + std::to_string(kMaxLayers) + ", got " + std::to_string(v));
}

void SizeChecks::product(const char* what, int64_t a, int64_t b) const {
  // Dividing keeps the test itself from overflowing: with a = 65536, kMax / a is 32767, so b =
  // 32767 passes and 32768 is refused.
  if (a > 0 && b > kMax / a) fail(std::string(what) + " is too large");
}

void SizeChecks::headSize(int64_t d, bool explicitKey) const {
  // explicitKey only selects which key the message blames; a hidden size of 8 over 16 heads, for
  // example, divides to 0.
  if (d < 1) {
    if (explicitKey) fail("head_dim must be at least 1, got " + std::to_string(d));
    fail("hidden_size must be at least num_attention_heads");
  }
  if (d % 2 != 0) fail("the head size must be even for the rotary embedding, got " + std::to_string(d));
  if (d > 65536) fail("the head size must be at most 65536, got " + std::to_string(d));
}

void SizeChecks::grouped(int64_t heads, int64_t kvHeads) const {
  if (heads % kvHeads != 0)
    fail("num_attention_heads (" + std::to_string(heads) + ") must be a multiple of num_key_value_heads (" +
         std::to_string(kvHeads) + ")");
}

void SizeChecks::ropeBase(float theta) const {
  if (!(std::isfinite(theta) && theta > 0)) fail("rope_theta must be a positive number");
}

float linearRopeScale(const std::optional<StringOrNumberMap>& scaling) {
  if (!scaling || scaling->empty()) return 1.0f;
  auto type = scaling->find("type");
  // A type that yields no text compares unequal to "linear", so it gives 1 instead of an error.
  if (type == scaling->end() || type->second.asString() != std::optional<std::string>("linear")) return 1.0f;
  auto factor = scaling->find("factor");
  if (factor == scaling->end()) return 1.0f;
  auto f = factor->second.asFloat();
  if (!f) throw InvalidConfigurationError("ropeScaling.factor must be a float");
  if (!(std::isfinite(*f) && *f > 0))
    throw InvalidConfigurationError("ropeScaling.factor must be a positive finite number");
  // A factor of 4 gives 0.25, so position 8 is rotated like position 2.
  return 1.0f / *f;
}

ConfigJSON encodeScaling(const StringOrNumberMap& scaling) {
  ConfigJSON m = ConfigJSON::object();
  for (const auto& [k, v] : scaling) {
    nlohmann::json e;
    to_json(e, v);
    // The value crosses from plain nlohmann::json into ConfigJSON by way of its text.
    m[k] = ConfigJSON::parse(e.dump());
  }
  return m;
}

std::vector<float> pairFactors(const std::vector<float>& factors, int dims) {
  // With dims = 8, {0.5} becomes four entries of 0.5; an empty or longer list is returned
  // unchanged.
  if (factors.size() == 1 && dims >= 2) return std::vector<float>(static_cast<size_t>(dims / 2), factors[0]);
  return factors;
}

void checkCacheCount(const char* family, const KVCacheList* cache, size_t layers) {
  // A null list passes, but an empty one is refused unless layers is 0.
  if (cache && cache->size() != layers)
    throw std::invalid_argument(std::string(family) + ": expected " + std::to_string(layers) + " caches, got " +
                                std::to_string(cache->size()));
}

}  // namespace lm::dense
