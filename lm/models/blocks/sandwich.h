#pragma once
// The decoder layer of the Gemma families: each branch between two norms, its input
// normalised and its output normalised again before the residual sum,
//   h = x + postAttentionNorm(attention(inputNorm(x), mask, cache))
//   out = h + postFeedforwardNorm(mlp(preFeedforwardNorm(h))).
#include <memory>
#include <string>
#include <utility>

#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/layers/gemma.h"
#include "mx/nn/layers.h"
#include "mx/ops.h"

namespace lm::blocks {

struct SandwichOptions {
  std::string attention = "self_attn", mlp = "mlp";
  std::string inputNorm = "input_layernorm", postAttentionNorm = "post_attention_layernorm";
  std::string preFeedforwardNorm = "pre_feedforward_layernorm", postFeedforwardNorm = "post_feedforward_layernorm";
  // The norms register as input, post-attention, pre- and post-feedforward; or with the
  // post-attention norm last (the order of the module tree and of the adapters).
  bool postAttentionNormLast = false;
  // float16 residual sums are taken in float32 and clipped to the finite float16 range.
  bool clipFloat16 = false;
};

template <class AttentionBlock, class FeedForward, class Norm = Gemma::RMSNorm>
class SandwichLayer : public mx::nn::Module {
 public:
  // norms: input, post-attention, pre-feedforward, post-feedforward.
  SandwichLayer(std::string typeName, std::shared_ptr<AttentionBlock> attention_, std::shared_ptr<FeedForward> mlp_,
                std::shared_ptr<Norm> inputNorm, std::shared_ptr<Norm> postAttentionNorm,
                std::shared_ptr<Norm> preFeedforwardNorm, std::shared_ptr<Norm> postFeedforwardNorm,
                const SandwichOptions& o = {})
      : attention(std::move(attention_)),
        mlp(std::move(mlp_)),
        inputLayerNorm(std::move(inputNorm)),
        postAttentionLayerNorm(std::move(postAttentionNorm)),
        preFeedforwardLayerNorm(std::move(preFeedforwardNorm)),
        postFeedforwardLayerNorm(std::move(postFeedforwardNorm)),
        clipFloat16_(o.clipFloat16),
        typeName_(std::move(typeName)) {
    register_module(o.attention, attention);
    register_module(o.mlp, mlp);
    register_module(o.inputNorm, inputLayerNorm);
    if (!o.postAttentionNormLast) register_module(o.postAttentionNorm, postAttentionLayerNorm);
    register_module(o.preFeedforwardNorm, preFeedforwardLayerNorm);
    register_module(o.postFeedforwardNorm, postFeedforwardLayerNorm);
    if (o.postAttentionNormLast) register_module(o.postAttentionNorm, postAttentionLayerNorm);
  }
  std::string type_name() const override { return typeName_; }

  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
    auto h = residual(x, (*postAttentionLayerNorm)((*attention)((*inputLayerNorm)(x), mask, cache)));
    return residual(h, (*postFeedforwardLayerNorm)((*mlp)((*preFeedforwardLayerNorm)(h))));
  }

  std::shared_ptr<AttentionBlock> attention;
  std::shared_ptr<FeedForward> mlp;
  std::shared_ptr<Norm> inputLayerNorm, postAttentionLayerNorm, preFeedforwardLayerNorm, postFeedforwardLayerNorm;

 private:
  mx::array residual(const mx::array& x, const mx::array& y) const {
    return clipFloat16_ ? Gemma::clipResidual(x, y) : mx::add(x, y);
  }

  bool clipFloat16_;
  std::string typeName_;
};

}  // namespace lm::blocks
