/*
 * Decodes and checks a configuration, then builds a decoder of identical blocks from shared
 * attention, MLP and stack components. Each block adds attention and then a gated MLP to its
 * input, and the embedding table also produces the logits. The stack owns the embedding and the
 * layers, and the model reaches both through it for its output and for the LoRA layer list.
 */
#include "lm/models/families/lille130m.h"

#include <algorithm>
#include <cmath>

#include "lm/models/blocks/checks.h"
#include "mx/ops.h"

namespace lm {

int64_t Lille130mConfiguration::feedForwardWidth() const {
  // The integer division comes first, then the result goes to the nearest multiple of 256. A
  // hiddenSize of 640 gives 5120 / 3 = 1706, about 6.66 units, rounded to 7 and so 1792. A
  // hiddenSize of 32 gives 85, which rounds to 0 units, and the lower bound turns that into 1.
  const float units = static_cast<float>(8 * hiddenSize / 3) / 256.0f;
  return std::max<int64_t>(1, 256 * static_cast<int64_t>(std::round(units)));
}

// No key has a fallback here, and encode() writes the same nine, so its result can be decoded
// again.
Lille130mConfiguration Lille130mConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Lille130mConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.blockSize = r.decode<int64_t>("block_size");
  c.layerNormEps = r.decode<float>("layer_norm_eps");
  c.hiddenSize = r.decode<int64_t>("n_embd");
  c.attentionHeads = r.decode<int64_t>("n_head");
  c.kvHeads = r.decode<int64_t>("n_kv_heads");
  c.hiddenLayers = r.decode<int64_t>("n_layer");
  c.ropeTheta = r.decode<float>("rope_theta");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  return c;
}

ConfigJSON Lille130mConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["block_size"] = blockSize;
  j["layer_norm_eps"] = layerNormEps;
  j["n_embd"] = hiddenSize;
  j["n_head"] = attentionHeads;
  j["n_kv_heads"] = kvHeads;
  j["n_layer"] = hiddenLayers;
  j["rope_theta"] = ropeTheta;
  j["vocab_size"] = vocabularySize;
  return j;
}

void Lille130mConfiguration::validateForConstruction() const {
  blocks::ConfigChecks check("Lille130m");
  check.positive("n_embd", hiddenSize);
  // The bound of 268435456 keeps feedForwardWidth() within an int: eight thirds of it is about 716
  // million, while the int64_t arithmetic before the cast has ample room.
  if (hiddenSize > (int64_t{1} << 28)) check.fail("n_embd is too large");
  check.positive("vocab_size", vocabularySize);
  check.layers("n_layer", hiddenLayers);
  // The head counts are checked before headDim() is used. The key names are passed along because
  // this configuration spells them differently from the other models.
  check.heads(attentionHeads, kvHeads, "n_head", "n_kv_heads");
  check.headSize(headDim());
  check.product("the number of heads times the head size", {attentionHeads, headDim()});
  check.positiveNumber("rope_theta", ropeTheta);
}

Lille130mBlock::Lille130mBlock(const Lille130mConfiguration& args) {
  const int E = static_cast<int>(args.hiddenSize);
  // Both parts of the block ask for their own input norm, because operator() hands them values
  // that have not been normalised.
  blocks::AttentionOptions o{.typeName = "Lille130mAttention",
                             .hiddenSize = E,
                             .heads = static_cast<int>(args.attentionHeads),
                             .kvHeads = static_cast<int>(args.kvHeads),
                             .headDim = static_cast<int>(args.headDim()),
                             .layout = blocks::AttentionOptions::Layout::fused,
                             .oKey = "out_proj",
                             .normEps = args.layerNormEps,
                             .inputNorm = true};
  // The true argument selects the traditional rotary layout, which rotates neighbouring features
  // as pairs. It has to agree with the layout the checkpoint was trained with.
  o.rope = std::make_shared<mx::nn::RoPE>(o.headDim, true, args.ropeTheta, 1.0f);
  attention = std::make_shared<blocks::Attention>(o);
  feedForward =
      std::make_shared<blocks::GatedMLP>(blocks::MLPOptions{.typeName = "Lille130mMLP",
                                                            .dims = E,
                                                            .hidden = static_cast<int>(args.feedForwardWidth()),
                                                            .order = blocks::MLPOptions::Order::gateUpDown,
                                                            .inputNorm = true,
                                                            .normEps = args.layerNormEps});
  register_module("attention", attention);
  register_module("feed_forward", feedForward);
}

// The MLP reads the sum that already includes the attention output, so the two steps cannot be
// swapped or run side by side.
mx::array Lille130mBlock::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto h = mx::add(x, (*attention)(x, mask, cache));
  return mx::add(h, (*feedForward)(h));
}

// Every layer has attention, so kvHeads_ repeats one count: 3 layers with 4 key/value heads give
// {4, 4, 4}.
Lille130mModel::Lille130mModel(const Lille130mConfiguration& args)
    : configuration(blocks::validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  const int E = static_cast<int>(args.hiddenSize);
  auto embedding = std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize), E);
  std::vector<std::shared_ptr<Lille130mBlock>> layers;
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<Lille130mBlock>(args));
  // The embedding and the layers are moved into the stack, which leaves the local variables empty;
  // later code must go through transformer. The embedding key is part of the parameter names that
  // weights are matched against.
  transformer = std::make_shared<Lille130mModelInner>(blocks::StackOptions{.typeName = "Lille130mModelInner",
                                                                           .modelName = "Lille130mModel",
                                                                           .embedKey = "tok_embeddings",
                                                                           .cacheCount = blocks::CacheCount::atLeast},
                                                      std::move(embedding), std::move(layers),
                                                      std::make_shared<mx::nn::RMSNorm>(E, args.layerNormEps));
  register_module("transformer", transformer);
}

// Logits reuse the embedding matrix, so there is no separate output weight to load.
mx::array Lille130mModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  return transformer->embedTokens->as_linear((*transformer)(inputs, cache));
}

WeightMap Lille130mModel::sanitize(WeightMap weights) const {
  // The rotary step is computed from the head size and rope_theta and has no parameter to receive
  // such tensors. The map was taken by value, so the erasure works on this function's own map.
  blocks::eraseContaining(weights, "rotary_emb");
  return weights;
}

// The returned pointers share ownership of the model's own blocks, so changes made through them
// take effect in the model.
std::vector<std::shared_ptr<mx::nn::Module>> Lille130mModel::loraLayers() const {
  return {transformer->layers.begin(), transformer->layers.end()};
}

}  // namespace lm
