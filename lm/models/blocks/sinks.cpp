/*
 * Turns a mask mode into the single optional mask array that the fused attention call takes, and
 * forwards the sinks unchanged.
 */
#include "lm/models/blocks/sinks.h"

#include <stdexcept>

#include "mx/fast.h"

namespace lm::blocks {

mx::array attentionWithSinks(const mx::array& queries, const mx::array& keys, const mx::array& values, float scale,
                             const AttentionMaskMode& mask, const std::optional<mx::array>& sinks) {
  std::optional<mx::array> arr;
  if (mask.isArray()) arr = mask.mask();
  if (mask.isArrays()) {
    if (mask.masks().size() > 1) throw std::invalid_argument("attention takes at most one mask array");
    // An empty list leaves arr unset, so the call gets the mode text alone.
    if (!mask.masks().empty()) arr = mask.masks().front();
  }
  return mx::fast::scaled_dot_product_attention(queries, keys, values, scale, mask.maskModeText(), arr, sinks);
}

}  // namespace lm::blocks
