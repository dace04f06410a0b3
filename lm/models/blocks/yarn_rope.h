#pragma once
// The rotation of the families whose "rope_scaling" may ask for YaRN besides the
// Llama-style linear position scale and Llama 3 table.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm::blocks {

// For a "yarn" map: YarnRoPE over `dims` features with "factor" (32),
// "original_max_position_embeddings" (4096), "beta_fast" (32), "beta_slow" (1), "mscale" (1)
// and "mscale_all_dim" (0), for maxPositionEmbeddings positions (2048 without one). Any other
// map (or none): a ScaledRoPE reporting typeName, with the position scale of "linear"
// scaling and the Llama 3 table of a "llama3" map (wavelengths periods times twoPi).
// Throws std::invalid_argument for a rotation the layers cannot build.
std::shared_ptr<mx::nn::RoPE> yarnOrScaledRoPE(const std::string& typeName, int dims,
                                               std::optional<int64_t> maxPositionEmbeddings, bool traditional,
                                               float base, const std::optional<StringOrNumberMap>& scaling,
                                               float twoPi);

}  // namespace lm::blocks
