#pragma once
// The post-norm decoder layer: the attention and feed-forward outputs are normalised before
// they join the residual stream (the inputs of both blocks are not normalised).
#include <memory>
#include <string>
#include <utility>

#include "lm/runtime/cache/kv_cache.h"
#include "mx/nn/layers.h"
#include "mx/ops.h"

namespace lm::blocks {

// Checkpoint keys of a post-norm layer's modules, in registration order.
struct PostNormKeys {
  std::string attention = "self_attn", mlp = "mlp";
  std::string postAttentionNorm = "post_attention_layernorm", postFeedforwardNorm = "post_feedforward_layernorm";
};

// h = x + postAttentionNorm(attention(x)); out = h + postFeedforwardNorm(mlp(h)).
template <class AttentionBlock, class FeedForward, class Norm = mx::nn::RMSNorm>
class PostNormLayer : public mx::nn::Module {
 public:
  PostNormLayer(std::string typeName, std::shared_ptr<AttentionBlock> attention_, std::shared_ptr<FeedForward> mlp_,
                std::shared_ptr<Norm> postAttentionNorm, std::shared_ptr<Norm> postFeedforwardNorm,
                const PostNormKeys& keys = {})
      : attention(std::move(attention_)),
        mlp(std::move(mlp_)),
        postAttentionLayerNorm(std::move(postAttentionNorm)),
        postFeedforwardLayerNorm(std::move(postFeedforwardNorm)),
        typeName_(std::move(typeName)) {
    register_module(keys.attention, attention);
    register_module(keys.mlp, mlp);
    register_module(keys.postAttentionNorm, postAttentionLayerNorm);
    register_module(keys.postFeedforwardNorm, postFeedforwardLayerNorm);
  }
  std::string type_name() const override { return typeName_; }

  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
    auto h = mx::add(x, (*postAttentionLayerNorm)((*attention)(x, mask, cache)));
    return mx::add(h, (*postFeedforwardLayerNorm)((*mlp)(h)));
  }

  std::shared_ptr<AttentionBlock> attention;
  std::shared_ptr<FeedForward> mlp;
  std::shared_ptr<Norm> postAttentionLayerNorm, postFeedforwardLayerNorm;

 private:
  std::string typeName_;
};

}  // namespace lm::blocks
