#pragma once
// The decoder most dense families are: the token embedding, pre-norm layers of an attention
// block and a feed-forward block each between two RMS norms, and a final RMS norm. A family
// gives the names its modules report and how layer i's two blocks are built; most take
// the attention block and the gated MLP with their options (attentionMLPStack).
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/stack.h"

namespace lm::blocks {

struct PreNormStackShape {
  int64_t vocabularySize = 0, hiddenSize = 0, layers = 0;
  float normEps = 1e-6f;
};

// attention(i) and mlp(i) return layer i's blocks (shared pointers); every layer reports
// layerName.
template <class MakeAttention, class MakeMLP>
auto preNormStack(const StackOptions& options, const std::string& layerName, const PreNormStackShape& shape,
                  MakeAttention&& attention, MakeMLP&& mlp, const LayerKeys& keys = {}) {
  using AttentionBlock = typename std::invoke_result_t<MakeAttention&, int64_t>::element_type;
  using FeedForward = typename std::invoke_result_t<MakeMLP&, int64_t>::element_type;
  using Layer = PreNormLayer<AttentionBlock, FeedForward>;
  const int H = static_cast<int>(shape.hiddenSize);
  auto norm = [&] { return std::make_shared<mx::nn::RMSNorm>(H, shape.normEps); };
  auto embedding = std::make_shared<mx::nn::Embedding>(static_cast<int>(shape.vocabularySize), H);
  std::vector<std::shared_ptr<Layer>> layers;
  for (int64_t i = 0; i < shape.layers; ++i)
    layers.push_back(std::make_shared<Layer>(layerName, attention(i), mlp(i), norm(), norm(), keys));
  return std::make_shared<DecoderStack<Layer>>(options, std::move(embedding), std::move(layers), norm());
}

// The usual layers of the block library: the attention block of `attention` with its own
// rotation rope(i) (none when rope returns null), and the gated MLP of `mlp`.
template <class MakeRoPE>
auto attentionMLPStack(const StackOptions& options, const std::string& layerName, const PreNormStackShape& shape,
                       const AttentionOptions& attention, MakeRoPE&& rope, const MLPOptions& mlp,
                       const LayerKeys& keys = {}) {
  return preNormStack(
      options, layerName, shape,
      [&](int64_t i) {
        auto o = attention;
        o.rope = rope(i);
        return std::make_shared<Attention>(o);
      },
      [&](int64_t) { return std::make_shared<GatedMLP>(mlp); }, keys);
}

}  // namespace lm::blocks
