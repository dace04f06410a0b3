#pragma once
// The decoder skeleton most families share: a pre-norm residual layer around an attention
// block and a feed-forward block, the stack of layers between the token embedding and the
// final norm, and the language model around the stack (its output head, its caches, the
// layers adapters attach to). A family composes its layers from blocks and names the
// modules (type names and checkpoint keys stay the family's own); a family whose layer or
// stack differs writes its own module in its file and still uses the model around it.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/sliding.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/layers/masks.h"
#include "mx/nn/layers.h"
#include "mx/ops.h"

namespace lm::blocks {

// Checkpoint keys of a pre-norm layer's modules, in registration order.
struct LayerKeys {
  std::string attention = "self_attn", mlp = "mlp";
  std::string inputNorm = "input_layernorm", postAttentionNorm = "post_attention_layernorm";
  // The feed-forward part registered after the norms (the module tree's order).
  bool mlpLast = false;
};

// h = x + attention(inputNorm(x)); out = h + mlp(postAttentionNorm(h)).
template <class AttentionBlock, class FeedForward, class Norm = mx::nn::RMSNorm>
class PreNormLayer : public mx::nn::Module {
 public:
  PreNormLayer(std::string typeName, std::shared_ptr<AttentionBlock> attention_, std::shared_ptr<FeedForward> mlp_,
               std::shared_ptr<Norm> inputNorm, std::shared_ptr<Norm> postAttentionNorm, const LayerKeys& keys = {})
      : attention(std::move(attention_)),
        mlp(std::move(mlp_)),
        inputLayerNorm(std::move(inputNorm)),
        postAttentionLayerNorm(std::move(postAttentionNorm)),
        typeName_(std::move(typeName)) {
    register_module(keys.attention, attention);
    if (!keys.mlpLast) register_module(keys.mlp, mlp);
    register_module(keys.inputNorm, inputLayerNorm);
    register_module(keys.postAttentionNorm, postAttentionLayerNorm);
    if (keys.mlpLast) register_module(keys.mlp, mlp);
  }
  std::string type_name() const override { return typeName_; }

  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
    auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
    return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
  }

  std::shared_ptr<AttentionBlock> attention;
  std::shared_ptr<FeedForward> mlp;
  std::shared_ptr<Norm> inputLayerNorm, postAttentionLayerNorm;

 private:
  std::string typeName_;
};

struct StackOptions {
  // The name the module reports, and the model named by the cache-count error.
  std::string typeName, modelName;
  std::string embedKey = "embed_tokens", layersKey = "layers", normKey = "norm";
  // Every layer attends to at most this many most recent positions.
  std::optional<int> slidingWindow;
  CacheCount cacheCount = CacheCount::exact;
  // The embeddings are multiplied by this (in their own type) before the first layer.
  std::optional<float> embeddingScale;
  // Sliding and global layers instead of one mask for all (slidingWindow is then unused).
  std::optional<SlidingPattern> pattern;
  // The masks are explicit arrays wherever there is more than one position.
  bool arrayMasks = false;
};

// The token embedding, the layers (each called as layer(h, mask, cache)) under one causal
// mask or the masks of a sliding pattern, and the final norm: token ids [B, L] ->
// normalised hidden states [B, L, D].
template <class Layer, class Norm = mx::nn::RMSNorm>
class DecoderStack : public mx::nn::Module {
 public:
  DecoderStack(const StackOptions& options, std::shared_ptr<mx::nn::Embedding> embed,
               std::vector<std::shared_ptr<Layer>> layers_, std::shared_ptr<Norm> norm_)
      : embedTokens(std::move(embed)),
        layers(std::move(layers_)),
        norm(std::move(norm_)),
        modelName_(options.modelName),
        slidingWindow_(options.slidingWindow),
        cacheCount_(options.cacheCount),
        embeddingScale_(options.embeddingScale),
        pattern_(options.pattern),
        arrayMasks_(options.arrayMasks),
        typeName_(options.typeName) {
    register_module(options.embedKey, embedTokens);
    register_modules(options.layersKey, layers);
    register_module(options.normKey, norm);
  }
  std::string type_name() const override { return typeName_; }

  mx::array operator()(const mx::array& inputs, const KVCacheList* caches) const {
    caches = layerCaches(modelName_, caches, layers.size(), cacheCount_);
    auto h = (*embedTokens)(inputs);
    if (embeddingScale_) h = mx::multiply(h, mx::array(*embeddingScale_, h.dtype()));
    if (pattern_) {
      const LayerMasks masks(*pattern_, h.shape(1), [&](std::size_t i) { return cacheAt(caches, i); }, arrayMasks_);
      for (std::size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, masks.of(*pattern_, i), cacheAt(caches, i));
    } else {
      const AttentionMaskMode mask = createAttentionMask(h, cacheAt(caches, 0), slidingWindow_, arrayMasks_);
      for (std::size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cacheAt(caches, i));
    }
    return (*norm)(h);
  }

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Layer>> layers;
  std::shared_ptr<Norm> norm;

 private:
  std::string modelName_;
  std::optional<int> slidingWindow_;
  CacheCount cacheCount_;
  std::optional<float> embeddingScale_;
  std::optional<SlidingPattern> pattern_;
  bool arrayMasks_;
  std::string typeName_;
};

// One cache per layer: the default caches, or rotating caches of `window` positions each.
KVCacheList layerCacheList(std::size_t layers, std::optional<int64_t> window, const GenerateParameters* parameters);

// The language model around a stack with `embedTokens` and `layers`: "model" (the stack)
// and "lm_head" (absent with a tied head, the logits then come from the embedding table).
// Adapters attach to the stack's layers; every layer is an attention layer with a cache.
template <class Stack>
class DecoderModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* caches) override {
    return outputLogits((*model)(inputs, caches), lmHead, *model->embedTokens);
  }
  std::vector<int> kvHeads() const override { return kvHeads_; }
  KVCacheList newCache(const GenerateParameters* parameters) const override {
    return layerCacheList(model->layers.size(), slidingWindow_, parameters);
  }
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override {
    return {model->layers.begin(), model->layers.end()};
  }

  std::shared_ptr<Stack> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with a tied head

 protected:
  // kvHeads: the key/value head count of each layer; window: rotating caches of that many
  // positions; stackKey: the stack's checkpoint key.
  DecoderModel(std::shared_ptr<Stack> stack, std::shared_ptr<mx::nn::Linear> head, std::vector<int> kvHeads,
               std::optional<int64_t> window = std::nullopt, const std::string& stackKey = "model")
      : model(std::move(stack)), lmHead(std::move(head)), kvHeads_(std::move(kvHeads)), slidingWindow_(window) {
    register_module(stackKey, model);
    register_module("lm_head", lmHead);
  }

 private:
  std::vector<int> kvHeads_;
  std::optional<int64_t> slidingWindow_;
};

}  // namespace lm::blocks
