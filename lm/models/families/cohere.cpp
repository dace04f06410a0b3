/*
 * Builds a decoder whose blocks run attention and feed-forward side by side on one normalised
 * input, and scales the resulting logits by a constant. The configuration is decoded, then checked
 * as the constructor's first step, and the helpers in the unnamed namespace turn it into options
 * and modules for the shared building blocks. No output head is passed to the base model, so the
 * logits come from the embedding table and are multiplied at the very end.
 */
#include "lm/models/families/cohere.h"

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/rope.h"
#include "mx/ops.h"

namespace lm {

CohereConfiguration CohereConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  CohereConfiguration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.layerNormEps = r.decode<float>("layer_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  // There is no fallback to the head count here, unlike for the rope and bias keys below, which
  // carry defaults.
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.ropeTheta = r.decode<float>("rope_theta", 8000000.0f);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.logitScale = r.decode<float>("logit_scale");
  c.useQKNorm = r.decode<bool>("use_qk_norm", false);
  c.attentionBias = r.decode<bool>("attention_bias", false);
  return c;
}

ConfigJSON CohereConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["vocab_size"] = vocabularySize;
  j["layer_norm_eps"] = layerNormEps;
  j["logit_scale"] = logitScale;
  // Written from the field although decode does not read it back: a configuration with false here
  // returns from a round trip as true.
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  // Both flags are written just when true. Leaving them out is equivalent, because decode falls
  // back to false.
  if (useQKNorm) j["use_qk_norm"] = true;
  if (attentionBias) j["attention_bias"] = true;
  return j;
}

void CohereConfiguration::validateForConstruction() const {
  blocks::ConfigChecks check("Cohere");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", hiddenLayers);
  // Both counts are checked to be positive before the multiple test, since a remainder by zero is
  // undefined. For example, 64 heads with 16 key/value heads pass, at four query heads per
  // key/value head.
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.headSize(headDim());
  check.product("the number of heads times the head size", {attentionHeads, headDim()});
  check.positiveNumber("rope_theta", ropeTheta);
}

// ---------------------------------------------------------------- modules

namespace {

std::shared_ptr<blocks::Attention> attention(const CohereConfiguration& c) {
  auto o = blocks::headsAttention("CohereAttention", c.hiddenSize, c.attentionHeads, c.kvHeads, c.headDim(),
                                  c.attentionBias);
  // The norm options stay at their defaults unless the flag is set. The per-head norm takes the
  // same epsilon as the block norms.
  if (c.useQKNorm) {
    o.qkNorm = blocks::AttentionOptions::Norm::perHeadLayer;
    o.headNormTypeName = "CohereHeadNorm";
    o.normEps = c.layerNormEps;
  }
  // The scale is fixed at 1, which is why a rope_scaling entry changes nothing. The width is that
  // of one head, because the rotation is applied after the heads are split.
  o.rope = std::make_shared<mx::nn::RoPE>(o.headDim, c.ropeTraditional, c.ropeTheta, 1.0f);
  return std::make_shared<blocks::Attention>(o);
}

// A layer norm whose weight has no bias.
std::shared_ptr<mx::nn::LayerNorm> norm(const CohereConfiguration& c) {
  return std::make_shared<mx::nn::LayerNorm>(static_cast<int>(c.hiddenSize), c.layerNormEps, true, false);
}

std::shared_ptr<CohereModelInner> stack(const CohereConfiguration& c) {
  // Plain options, so one set can serve the whole loop; the modules made from it are separate
  // objects.
  const blocks::MLPOptions mlp{
      .typeName = "CohereMLP", .dims = static_cast<int>(c.hiddenSize), .hidden = static_cast<int>(c.intermediateSize)};
  std::vector<std::shared_ptr<CohereTransformerBlock>> layers;
  // Attention, norm and feed-forward are created inside the loop because they are held by
  // shared_ptr: creating them once outside would make the layers share a single set of weights.
  // Zero layers leave an empty list.
  for (int64_t i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<CohereTransformerBlock>("CohereTransformerBlock", attention(c), norm(c),
                                                              std::make_shared<blocks::GatedMLP>(mlp),
                                                              blocks::ParallelKeys{.normLast = true}));
  return std::make_shared<CohereModelInner>(
      blocks::StackOptions{
          .typeName = "CohereModelInner", .modelName = "CohereModel", .cacheCount = blocks::CacheCount::atLeast},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize)),
      std::move(layers), norm(c));
}

}  // namespace

// ---------------------------------------------------------------- model

CohereModel::CohereModel(const CohereConfiguration& args)
    : DecoderModel{stack(blocks::validated(args)), nullptr,
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))},
      logitScale(args.logitScale) {}

mx::array CohereModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto logits = DecoderModel::operator()(inputs, cache);
  // The constant is created in the dtype of the logits, since a float32 one would promote
  // half-precision logits to float32. With a scale of 0.0625, a logit of 8 becomes 0.5.
  return mx::multiply(logits, mx::array(logitScale, logits.dtype()));
}

}  // namespace lm
