#pragma once
// The parallel decoder layer: one norm feeds both the attention and the feed-forward block,
// whose outputs join the residual stream together.
#include <memory>
#include <string>
#include <utility>

#include "lm/runtime/cache/kv_cache.h"
#include "mx/nn/layers.h"
#include "mx/ops.h"

namespace lm::blocks {

// Checkpoint keys of a parallel layer's modules, in registration order.
struct ParallelKeys {
  std::string attention = "self_attn", norm = "input_layernorm", mlp = "mlp";
  // The norm registers after the feed-forward block instead.
  bool normLast = false;
};

// h = norm(x); out = (attention(h) + mlp(h)) + x.
template <class AttentionBlock, class FeedForward, class Norm = mx::nn::LayerNorm>
class ParallelLayer : public mx::nn::Module {
 public:
  ParallelLayer(std::string typeName, std::shared_ptr<AttentionBlock> attention_, std::shared_ptr<Norm> norm,
                std::shared_ptr<FeedForward> mlp_, const ParallelKeys& keys = {})
      : attention(std::move(attention_)),
        inputLayerNorm(std::move(norm)),
        mlp(std::move(mlp_)),
        typeName_(std::move(typeName)) {
    register_module(keys.attention, attention);
    if (!keys.normLast) register_module(keys.norm, inputLayerNorm);
    register_module(keys.mlp, mlp);
    if (keys.normLast) register_module(keys.norm, inputLayerNorm);
  }
  std::string type_name() const override { return typeName_; }

  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
    auto h = (*inputLayerNorm)(x);
    return mx::add(mx::add((*attention)(h, mask, cache), (*mlp)(h)), x);
  }

  std::shared_ptr<AttentionBlock> attention;
  std::shared_ptr<Norm> inputLayerNorm;
  std::shared_ptr<FeedForward> mlp;

 private:
  std::string typeName_;
};

}  // namespace lm::blocks
