#pragma once
// The short/long factor rotation ("su", "longrope") of the configurations whose
// "rope_scaling" carries per-pair factor lists: the map's entries and the SuScaledRoPE
// built from them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/runtime/config/decoding.h"
#include "lm/runtime/layers/rope.h"

namespace lm::blocks {

// The "rope_scaling" object with factor lists; every entry optional.
struct RopeScalingWithFactorArrays {
  std::optional<std::vector<float>> longFactor;   // "long_factor"
  std::optional<std::vector<float>> shortFactor;  // "short_factor"
  std::optional<float> factor;
  std::optional<std::string> type;
  std::optional<float> longMScale;   // "long_mscale"
  std::optional<float> shortMScale;  // "short_mscale"

  static RopeScalingWithFactorArrays decode(const JSONReader& r);
  // The entries present.
  ConfigJSON encode() const;
};

// SuScaledRoPE over `dims` features: the short and long lists of `scaling` (pairFactors: a
// list of one entry stands for every pair; an absent list or map stands for 1). With
// fileMagnitudes the map's "short_mscale" / "long_mscale" scale the rotated features,
// otherwise the scales follow from the two position counts.
std::shared_ptr<SuScaledRoPE> suScaledRoPE(int dims, float base, int64_t maxPositionEmbeddings,
                                           int64_t originalMaxPositionEmbeddings,
                                           const std::optional<RopeScalingWithFactorArrays>& scaling,
                                           bool fileMagnitudes);

}  // namespace lm::blocks

namespace lm {

template <>
struct JSONDecoding<blocks::RopeScalingWithFactorArrays> {
  static blocks::RopeScalingWithFactorArrays decode(const ConfigJSON& value, const CodingPath& path) {
    return blocks::RopeScalingWithFactorArrays::decode(JSONReader(value, path));
  }
};

}  // namespace lm
