#pragma once
// Configuration checks every family runs before it builds its network: sizes that are not
// positive, head counts that do not divide, products that overflow a layer width, and the
// activation names a configuration may give. Each failure is an InvalidConfigurationError
// "Cannot build a <family> model from this configuration: <what>".
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

#include "lm/models/llm_model.h"

namespace lm::blocks {

class ConfigChecks {
 public:
  explicit ConfigChecks(std::string family) : family_(std::move(family)) {}

  [[noreturn]] void fail(const std::string& what) const;

  // lo <= v <= 2^31 - 1: "<key> must be at least <lo>, got <v>", "<key> is too large (<v>)".
  void positive(const std::string& key, int64_t v, int64_t lo = 1) const;
  // 0 <= v <= 4096 (each layer is a tree of modules built at once; counts far beyond any
  // real model would only exhaust memory): "<key> must be between 0 and 4096, got <v>".
  void layers(const std::string& key, int64_t v) const;
  // b >= 1 and a a multiple of b: "<aKey> (<a>) must be a multiple of <bKey> (<b>)".
  void multiple(const std::string& aKey, int64_t a, const std::string& bKey, int64_t b) const;
  // Both counts positive, the key/value heads serving a whole number of query heads each.
  void heads(int64_t heads, int64_t kvHeads, const std::string& headsKey = "num_attention_heads",
             const std::string& kvKey = "num_key_value_heads") const;
  // A head width the rotary embedding can turn: "<what> must be at least 1, got <d>",
  // "<what> must be even for the rotary embedding, got <d>" (when rotated), "<what> must
  // be at most 65536, got <d>".
  void headSize(int64_t d, const std::string& what = "the head size", bool rotated = true) const;
  // The same for a head width that is "head_dim" when the configuration gives it and
  // hidden_size / num_attention_heads otherwise: "head_dim must be at least 1, got <d>" or
  // "hidden_size must be at least num_attention_heads", then the even and largest-width
  // checks of the head size.
  void givenOrDerivedHeadSize(int64_t d, bool given) const;
  // The factors (none negative) multiply to at most 2^31 - 1: "<what> is too large".
  void product(const std::string& what, std::initializer_list<int64_t> factors) const;
  // Finite and positive: "<key> must be a positive number".
  void positiveNumber(const std::string& key, float v) const;

  static constexpr int64_t kMaxSize = std::numeric_limits<int32_t>::max();
  static constexpr int64_t kMaxLayers = 4096;
  static constexpr int64_t kMaxHeadDim = 65536;

 private:
  std::string family_;
};

// Whether the GELU a configuration names ("hidden_act", "hidden_activation") is the tanh
// approximation: "gelu_pytorch_tanh", "gelu_new" and "gelu_fast" are, "gelu" is the exact
// (erf) one. Any other name throws InvalidConfigurationError "Unsupported <key> '<name>':
// expected a GELU".
bool tanhGelu(const std::string& key, const std::string& name);

}  // namespace lm::blocks
