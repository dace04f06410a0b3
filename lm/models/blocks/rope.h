#pragma once
// Rotary positions from a family's configuration: the entries of a "rope_scaling" map, the
// position scale of "linear" scaling, the Llama 3 frequency table, the rotary layer that
// serves "default", "linear" and "llama3" scaling, the position-dependent base of dynamic
// NTK scaling, and the identity rotation of layers without positions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm::blocks {

// A map of StringOrNumber values as a JSON object ("rope_scaling" written back).
ConfigJSON encodeMap(const StringOrNumberMap& map);

// The float or integer view of an entry; absent when the key is missing or has none.
std::optional<float> floatEntry(const StringOrNumberMap& map, const std::string& key);
std::optional<int64_t> intEntry(const StringOrNumberMap& map, const std::string& key);

// The rope type a "rope_scaling" map names: its "type" entry, else its "rope_type" entry,
// when that entry is a string; "default" otherwise (also without a map).
std::string ropeType(const std::optional<StringOrNumberMap>& scaling);

// The "factor" of a map whose "type" is the text "linear"; absent for any other map. A
// factor without a number view throws InvalidConfigurationError "ropeScaling.factor must be
// a float".
std::optional<float> linearRopeFactor(const std::optional<StringOrNumberMap>& scaling);
// 1 / linearRopeFactor, 1 without one. A factor that is zero, negative or not finite would
// turn every rotation into NaN: InvalidConfigurationError "ropeScaling.factor must be a
// positive finite number".
float linearRopeScale(const std::optional<StringOrNumberMap>& scaling);

// 1 / "factor" when ropeType(scaling) is "linear" and the factor has a float view; 1
// otherwise (the position scale of the Llama-style rotary layers).
float ropeTypeLinearScale(const std::optional<StringOrNumberMap>& scaling);

// The Llama 3 per-pair position divisors for a head of `dims` features: base^(2i / dims),
// times "factor" beyond the low-frequency wavelength, blended in between the two
// wavelengths ("low_freq_factor" 1, "high_freq_factor" 4, "original_max_position_embeddings"
// 8192), wavelengths being periods times twoPi; all arithmetic in float. Absent when the
// factor or an entry is not a number (integers and floats both count).
std::optional<std::vector<float>> llama3Frequencies(int dims, float base, const StringOrNumberMap& scaling,
                                                    float twoPi);
// Twice pi rounded toward zero in float (the Llama family), and to nearest (the Olmo ones).
extern const float kTwoPiDown;
constexpr float kTwoPiNearest = 6.2831855f;

// Rotation over the first `dims` features with the Llama 3 table for a "llama3" map (when
// llama3Frequencies gives one; the base is then unused) and otherwise the plain base and
// the given position scale.
class ScaledRoPE : public mx::nn::RoPE {
 public:
  ScaledRoPE(std::string typeName, int dims, std::optional<int64_t> maxPositionEmbeddings, bool traditional,
             float base, float scale, const std::optional<StringOrNumberMap>& ropeScaling, float twoPi);
  std::string type_name() const override { return typeName_; }

  int64_t maxPositionEmbeddings;  // 2048 when the configuration gives none
  std::string ropeType;
  std::optional<StringOrNumberMap> ropeScaling;

 private:
  std::string typeName_;
};

// Dynamic NTK scaling: once a call reaches past maxPositionEmbeddings positions, the base
// grows to base * ((n * f / max) - (f - 1))^(dims / (dims - 2)) for the n positions seen so
// far, f being `factor` (the position scale when none is given); the position scale stays
// `scale`.
class DynamicNTKRoPE : public mx::nn::RoPE {
 public:
  DynamicNTKRoPE(std::string typeName, int dims, int64_t maxPositionEmbeddings, bool traditional, float base,
                 float scale, std::optional<float> factor = std::nullopt);
  std::string type_name() const override { return typeName_; }

  mx::array operator()(const mx::array& x, int offset = 0) const override;
  // The base for n positions.
  float baseFor(int64_t n) const;

  int64_t maxPositionEmbeddings;
  float originalBase;
  float factor;

 private:
  std::string typeName_;
};

// A per-pair factor list of one entry stands for that entry in each of the dims / 2 pairs;
// any other list is returned as it is.
std::vector<float> pairFactors(const std::vector<float>& factors, int dims);

// The identity: layers that take no positions.
class NoPE : public mx::nn::RoPE {
 public:
  NoPE() : mx::nn::RoPE(1) {}
  std::string type_name() const override { return "NoPE"; }
  mx::array operator()(const mx::array& x, int) const override { return x; }
  mx::array operator()(const mx::array& x, const mx::array&) const override { return x; }
};

}  // namespace lm::blocks
