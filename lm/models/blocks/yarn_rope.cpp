/*
 * Chooses a rotation layer by the type named in the scaling map; YarnRoPE takes its settings from
 * the map's entries, while ScaledRoPE is handed the whole map.
 */
#include "lm/models/blocks/yarn_rope.h"

#include "lm/models/blocks/rope.h"
#include "lm/runtime/layers/rope.h"

namespace lm::blocks {

std::shared_ptr<mx::nn::RoPE> yarnOrScaledRoPE(const std::string& typeName, int dims,
                                               std::optional<int64_t> maxPositionEmbeddings, bool traditional,
                                               float base, const std::optional<StringOrNumberMap>& scaling,
                                               float twoPi) {
  if (ropeType(scaling) == "yarn") {
    // Only a map that is present can name "yarn", so scaling holds a value here.
    const auto& m = *scaling;
    // The two fallbacks are independent: with neither length given, the layer gets 2048 positions
    // and an original length of 4096.
    const int maxPositions = static_cast<int>(maxPositionEmbeddings.value_or(2048));
    const int original = static_cast<int>(intEntry(m, "original_max_position_embeddings").value_or(4096));
    return std::make_shared<YarnRoPE>(dims, traditional, maxPositions, base, floatEntry(m, "factor").value_or(32.0f),
                                      original, floatEntry(m, "beta_fast").value_or(32.0f),
                                      floatEntry(m, "beta_slow").value_or(1.0f), floatEntry(m, "mscale").value_or(1.0f),
                                      floatEntry(m, "mscale_all_dim").value_or(0.0f));
  }
  return std::make_shared<ScaledRoPE>(typeName, dims, maxPositionEmbeddings, traditional, base,
                                      ropeTypeLinearScale(scaling), scaling, twoPi);
}

}  // namespace lm::blocks
