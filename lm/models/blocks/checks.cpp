/*
 * Rejects unusable model settings by throwing InvalidConfigurationError at the first broken rule.
 * The member checks all report through fail, which adds the family name, and compound ones such as
 * heads are built from the simpler ones. tanhGelu stands apart: it sorts activation names and
 * words its own error.
 */
#include "lm/models/blocks/checks.h"

#include <cmath>

namespace lm::blocks {

void ConfigChecks::fail(const std::string& what) const {
  throw InvalidConfigurationError("Cannot build a " + family_ + " model from this configuration: " + what);
}

void ConfigChecks::positive(const std::string& key, int64_t v, int64_t lo) const {
  if (v < lo) fail(key + " must be at least " + std::to_string(lo) + ", got " + std::to_string(v));
  if (v > kMaxSize) fail(key + " is too large (" + std::to_string(v) + ")");
}

void ConfigChecks::layers(const std::string& key, int64_t v) const {
  if (v < 0 || v > kMaxLayers)
    fail(key + " must be between 0 and " + std::to_string(kMaxLayers) + ", got " + std::to_string(v));
}

void ConfigChecks::multiple(const std::string& aKey, int64_t a, const std::string& bKey, int64_t b) const {
  // b is tested first, so a divisor of 0 is reported and never reaches the remainder.
  if (b < 1 || a % b != 0)
    fail(aKey + " (" + std::to_string(a) + ") must be a multiple of " + bKey + " (" + std::to_string(b) + ")");
}

void ConfigChecks::heads(int64_t heads, int64_t kvHeads, const std::string& headsKey, const std::string& kvKey) const {
  positive(headsKey, heads);
  positive(kvKey, kvHeads);
  multiple(headsKey, heads, kvKey, kvHeads);
}

void ConfigChecks::headSize(int64_t d, const std::string& what, bool rotated) const {
  if (d < 1) fail(what + " must be at least 1, got " + std::to_string(d));
  if (rotated && d % 2 != 0) fail(what + " must be even for the rotary embedding, got " + std::to_string(d));
  if (d > kMaxHeadDim) fail(what + " must be at most " + std::to_string(kMaxHeadDim) + ", got " + std::to_string(d));
}

void ConfigChecks::givenOrDerivedHeadSize(int64_t d, bool given) const {
  // A derived size below 1 blames the two fields it came from: 8 / 16 is 0 in integer division.
  if (d < 1) {
    if (given) fail("head_dim must be at least 1, got " + std::to_string(d));
    fail("hidden_size must be at least num_attention_heads");
  }
  headSize(d);
}

void ConfigChecks::product(const std::string& what, std::initializer_list<int64_t> factors) const {
  int64_t p = 1;
  for (int64_t f : factors) {
    // Dividing the limit keeps p * f from overflowing: with p = 65536 and f = 32768, 2147483647 /
    // 32768 is 65535, so the product 2^31 is refused. A factor of 0 skips the division.
    if (f < 0 || (f > 0 && p > kMaxSize / f)) fail(what + " is too large");
    p *= f;
  }
}

void ConfigChecks::positiveNumber(const std::string& key, float v) const {
  if (!(std::isfinite(v) && v > 0)) fail(key + " must be a positive number");
}

bool tanhGelu(const std::string& key, const std::string& name) {
  if (name == "gelu_pytorch_tanh" || name == "gelu_new" || name == "gelu_fast") return true;
  if (name == "gelu") return false;
  throw InvalidConfigurationError("Unsupported " + key + " '" + name + "': expected a GELU");
}

}  // namespace lm::blocks
