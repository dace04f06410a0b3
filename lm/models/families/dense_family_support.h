#pragma once
// Pieces the dense decoder families share: size checks that turn a configuration no
// network fits into a readable error, the "linear" rotary position scale, the encoding of
// a "rope_scaling" map, and the per-layer cache list check.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"

namespace lm::dense {

// Collects the checks of one family's configuration; each failure throws
// InvalidConfigurationError "Cannot build a <family> model from this configuration: ...".
class SizeChecks {
 public:
  explicit SizeChecks(std::string family) : family_(std::move(family)) {}

  [[noreturn]] void fail(const std::string& what) const;
  // 1 <= v <= INT32_MAX.
  void positive(const char* key, int64_t v) const;
  // 0 <= v <= 4096 (every block is a tree of modules built at once).
  void layers(int64_t v) const;
  // a * b fits in 32 bits (a, b already positive).
  void product(const char* what, int64_t a, int64_t b) const;
  // The head size: positive, even (rotary pairs) and at most 65536.
  void headSize(int64_t d, bool explicitKey) const;
  // num_attention_heads a multiple of num_key_value_heads.
  void grouped(int64_t heads, int64_t kvHeads) const;
  void ropeBase(float theta) const;

 private:
  std::string family_;
};

// The position scale of a "rope_scaling" map: 1 / factor when its "type" is the text
// "linear" and it has a "factor"; 1 otherwise. A factor that is no number throws
// InvalidConfigurationError("ropeScaling.factor must be a float"); one that is not a
// positive finite number is refused too (it would turn every rotation into NaN).
float linearRopeScale(const std::optional<StringOrNumberMap>& scaling);

ConfigJSON encodeScaling(const StringOrNumberMap& scaling);

// A per-pair factor list of one entry stands for that entry in every pair.
std::vector<float> pairFactors(const std::vector<float>& factors, int dims);

// One rotating cache of `window` positions per layer; without a window the runtime's
// default caches.
KVCacheList windowedCaches(size_t layers, std::optional<int64_t> window, const GenerateParameters* parameters);

// Refuses a cache list that does not hold one cache per layer.
void checkCacheCount(const char* family, const KVCacheList* cache, size_t layers);

}  // namespace lm::dense
