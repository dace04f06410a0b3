#pragma once
// Attention whose softmax also weighs one learned logit per head (a "sink" that takes
// probability mass but contributes no value), as the sliding and full attention layers of
// some expert families use.
#include <optional>

#include "lm/runtime/layers/masks.h"
#include "mx/array.h"

namespace lm::blocks {

// The fused scaled dot-product attention of queries [B, H, L, D] over keys and values with
// the mask mode's mask and, when given, the per-head sink logits [H]. A mask mode holding
// more than one array throws std::invalid_argument.
mx::array attentionWithSinks(const mx::array& queries, const mx::array& keys, const mx::array& values, float scale,
                             const AttentionMaskMode& mask, const std::optional<mx::array>& sinks);

}  // namespace lm::blocks
