#pragma once
// Small pieces the dense decoder families share: refusal of configurations no network
// can be built from, head reshapes, and writing "rope_scaling"-style maps back to JSON.
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>

#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/ops.h"

namespace lm::decoder {

// Collects the checks of one family; each failing check throws
// InvalidConfigurationError("Cannot build a <family> model from this configuration: ...").
class Limits {
 public:
  explicit Limits(std::string family) : family_(std::move(family)) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw InvalidConfigurationError("Cannot build a " + family_ + " model from this configuration: " + what);
  }

  // At least `lo` and small enough to be a layer width.
  void size(const std::string& key, int64_t v, int64_t lo = 1) const {
    if (v < lo) fail(key + " must be at least " + std::to_string(lo) + ", got " + std::to_string(v));
    if (v > kMaxSize) fail(key + " is too large (" + std::to_string(v) + ")");
  }

  // Each block is a tree of modules built up front; counts far beyond any real model
  // would only exhaust memory.
  void layers(const std::string& key, int64_t v) const {
    if (v < 0 || v > kMaxLayers)
      fail(key + " must be between 0 and " + std::to_string(kMaxLayers) + ", got " + std::to_string(v));
  }

  // Key/value heads that serve a whole number of query heads each.
  void heads(int64_t heads, int64_t kvHeads, const std::string& headsKey = "num_attention_heads",
             const std::string& kvKey = "num_key_value_heads") const {
    size(headsKey, heads);
    size(kvKey, kvHeads);
    if (heads % kvHeads != 0)
      fail(headsKey + " (" + std::to_string(heads) + ") must be a multiple of " + kvKey + " (" +
           std::to_string(kvHeads) + ")");
  }

  // A head width the rotary embedding can turn (pairs) and whose projections fit.
  void headDim(int64_t d, int64_t heads, const std::string& what = "the head size") const {
    if (d < 1) fail(what + " must be at least 1, got " + std::to_string(d));
    if (d % 2 != 0) fail(what + " must be even for the rotary embedding, got " + std::to_string(d));
    if (d > kMaxHeadDim) fail(what + " must be at most " + std::to_string(kMaxHeadDim) + ", got " + std::to_string(d));
    if (heads > 0 && d > kMaxSize / heads) fail("the attention heads times " + what + " is too large");
  }

  // A width made of several sizes (heads times head size, ...) that still fits a layer.
  void product(const std::string& what, std::initializer_list<int64_t> factors) const {
    int64_t p = 1;
    for (int64_t f : factors) {
      if (f < 0 || (f > 0 && p > kMaxSize / f)) fail(what + " is too large");
      p *= f;
    }
  }

  static constexpr int64_t kMaxSize = std::numeric_limits<int32_t>::max();
  static constexpr int64_t kMaxLayers = 4096;
  static constexpr int64_t kMaxHeadDim = 65536;

 private:
  std::string family_;
};

// [B, L, heads * D] -> [B, heads, L, D].
inline mx::array splitHeads(const mx::array& x, int heads) {
  return mx::transpose(mx::reshape(x, {x.shape(0), x.shape(1), heads, -1}), {0, 2, 1, 3});
}

// [B, heads, L, D] -> [B, L, heads * D].
inline mx::array mergeHeads(const mx::array& x) {
  return mx::reshape(mx::transpose(x, {0, 2, 1, 3}), {x.shape(0), x.shape(2), -1});
}

// A map of StringOrNumber values as a JSON object.
inline ConfigJSON encodeMap(const StringOrNumberMap& map) {
  ConfigJSON m = ConfigJSON::object();
  for (const auto& [k, v] : map) {
    nlohmann::json e;
    to_json(e, v);
    m[k] = ConfigJSON::parse(e.dump());
  }
  return m;
}

// The float view of an entry, absent when the key is missing or has none.
inline std::optional<float> floatEntry(const StringOrNumberMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::nullopt : it->second.asFloat();
}

// The integer view of an entry, absent when the key is missing or has none.
inline std::optional<int64_t> intEntry(const StringOrNumberMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::nullopt : it->second.asInt();
}

// Whether the GELU a configuration names ("hidden_act", "hidden_activation") is the tanh
// approximation: "gelu_pytorch_tanh", "gelu_new" and "gelu_fast" are, "gelu" is the exact
// (erf) one. Any other name throws InvalidConfigurationError naming the key.
inline bool tanhGelu(const std::string& key, const std::string& name) {
  if (name == "gelu_pytorch_tanh" || name == "gelu_new" || name == "gelu_fast") return true;
  if (name == "gelu") return false;
  throw InvalidConfigurationError("Unsupported " + key + " '" + name + "': expected a GELU");
}

// The cache of a layer, or none without a cache list.
inline KVCache* cacheAt(KVCacheList* cache, std::size_t i) {
  return cache && i < cache->size() ? (*cache)[i].get() : nullptr;
}

}  // namespace lm::decoder
