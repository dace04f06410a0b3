/*
 * Turns a JSON configuration into a decoder-only network with ternary projections and prepares
 * checkpoint tensors for it. The model constructor has the configuration checked before it sizes a
 * layer, so the int casts and head arithmetic below work on checked numbers. A shared stack runs
 * the blocks, while this code supplies the attention and feed-forward parts, built anew for each
 * layer. Queries and keys are rotated by one position offset, taken from the layer's cache before
 * the cache grows.
 */
#include "lm/models/families/bitnet.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/pre_norm_stack.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/layers/attention.h"
#include "mx/ops.h"

namespace lm {

// An explicit head_dim wins over the derived width. Otherwise the division truncates: 2560 / 20
// gives 128. Zero heads give 0 rather than a division by zero, which leaves the refusal to
// validateForConstruction.
int64_t BitnetConfiguration::headDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

BitnetConfiguration BitnetConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  BitnetConfiguration c;
  c.modelType = r.decode<std::string>("model_type", "bitnet");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.headDimensions = r.decodeIfPresent<int64_t>("head_dim");
  c.maxPositionEmbeddings = r.decodeIfPresent<int64_t>("max_position_embeddings");
  // The fallback is the head count just read, so num_attention_heads must be decoded first: 20
  // heads and no num_key_value_heads give 20 key/value heads.
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.attentionHeads);
  c.attentionBias = r.decode<bool>("attention_bias", false);
  c.mlpBias = r.decode<bool>("mlp_bias", false);
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", false);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", true);
  return c;
}

ConfigJSON BitnetConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  if (headDimensions) j["head_dim"] = *headDimensions;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  // Written even when kvHeads is unset, as the head count, so decoding the result gives the same
  // number of key/value heads. An unset head_dim is left out and stays derived.
  j["num_key_value_heads"] = keyValueHeads();
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

void BitnetConfiguration::validateForConstruction() const {
  blocks::ConfigChecks check("Bitnet");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", hiddenLayers);
  check.heads(attentionHeads, keyValueHeads());
  if (headDimensions) check.positive("head_dim", *headDimensions);
  check.headSize(headDim());
  check.product("the number of heads times the head size", {attentionHeads, headDim()});
  check.positiveNumber("rope_theta", ropeTheta);
  // The ternary layers pack four output rows per byte.
  auto quad = [&](const char* what, int64_t width) {
    // 2560 leaves no remainder and passes; 2562 leaves 2 and is refused, with the computed width
    // in the message.
    if (width % 4 != 0) check.fail(std::string(what) + " (" + std::to_string(width) + ") must be a multiple of 4");
  };
  quad("hidden_size", hiddenSize);
  quad("intermediate_size", intermediateSize);
  // These products come after the head and product checks, so that an oversized count is refused
  // before it is multiplied here.
  quad("num_attention_heads * head size", attentionHeads * headDim());
  quad("num_key_value_heads * head size", keyValueHeads() * headDim());
  // The result is discarded. BitnetAttention calls this again for its rope; calling it here makes
  // a rope_scaling it rejects fail before a layer is built.
  blocks::linearRopeScale(ropeScaling);
}

BitnetAttention::BitnetAttention(const BitnetConfiguration& args_)
    : args(args_),
      scale(std::pow(static_cast<float>(args_.headDim()), -0.5f)),
      heads(static_cast<int>(args_.attentionHeads)),
      kvHeads(static_cast<int>(args_.keyValueHeads())) {
  // With 2560 hidden, 20 heads, 5 key/value heads and a head size of 128, q_proj maps 2560 to 2560
  // while k_proj and v_proj map 2560 to 640.
  const int64_t E = args.hiddenSize, D = args.headDim();
  qProj = std::make_shared<BitLinear>(E, heads * D, args.attentionBias);
  kProj = std::make_shared<BitLinear>(E, kvHeads * D, args.attentionBias);
  vProj = std::make_shared<BitLinear>(E, kvHeads * D, args.attentionBias);
  oProj = std::make_shared<BitLinear>(heads * D, E, args.attentionBias);
  attnSubNorm = std::make_shared<mx::nn::RMSNorm>(static_cast<int>(E), args.rmsNormEps);
  rope = std::make_shared<mx::nn::RoPE>(static_cast<int>(D), args.ropeTraditional, args.ropeTheta,
                                        blocks::linearRopeScale(args.ropeScaling));
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
  register_module("attn_sub_norm", attnSubNorm);
  register_module("rope", rope);
}

mx::array BitnetAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto q = blocks::splitHeads((*qProj)(x), heads);
  auto k = blocks::splitHeads((*kProj)(x), kvHeads);
  auto v = blocks::splitHeads((*vProj)(x), kvHeads);
  // Must be read before attentionWithCacheUpdate adds the new keys. With 10 tokens cached, the
  // next one is rotated as position 10; without a cache, positions start at 0.
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  return (*oProj)((*attnSubNorm)(blocks::mergeHeads(attentionWithCacheUpdate(q, k, v, cache, scale, mask))));
}

BitnetMLP::BitnetMLP(const BitnetConfiguration& args) {
  const int64_t E = args.hiddenSize, I = args.intermediateSize;
  gateProj = std::make_shared<BitLinear>(E, I, args.mlpBias);
  downProj = std::make_shared<BitLinear>(I, E, args.mlpBias);
  upProj = std::make_shared<BitLinear>(E, I, args.mlpBias);
  ffnSubNorm = std::make_shared<mx::nn::RMSNorm>(static_cast<int>(I), args.rmsNormEps);
  register_module("gate_proj", gateProj);
  register_module("down_proj", downProj);
  register_module("up_proj", upProj);
  register_module("ffn_sub_norm", ffnSubNorm);
}

mx::array BitnetMLP::operator()(const mx::array& x) const {
  // The gate is zero for negative inputs and squared otherwise: -2 gives 0 and 3 gives 9. The norm
  // then rescales the product before down_proj, since squaring spreads the magnitudes widely.
  auto g = blocks::activate(blocks::Activation::reluSquared, (*gateProj)(x));
  return (*downProj)((*ffnSubNorm)(mx::multiply(g, (*upProj)(x))));
}

// The braces matter: a braced list is evaluated left to right, so the validated call inside the
// first element runs before the head and the per-layer vector are sized. In parentheses the order
// would be unspecified, and a negative layer count could reach the size_t cast first.
BitnetModel::BitnetModel(const BitnetConfiguration& args)
    : DecoderModel{blocks::preNormStack(
                       {.typeName = "BitnetModelInner",
                        .modelName = "BitnetModel",
                        .cacheCount = blocks::CacheCount::atLeast},
                       "BitnetTransformerBlock",
                       {blocks::validated(args).vocabularySize, args.hiddenSize, args.hiddenLayers, args.rmsNormEps},
                       [&](int64_t) { return std::make_shared<BitnetAttention>(args); },
                       [&](int64_t) { return std::make_shared<BitnetMLP>(args); }),
                   blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.keyValueHeads()))},
      configuration(args) {}

WeightMap BitnetModel::sanitize(WeightMap weights) const {
  blocks::eraseContaining(weights, "self_attn.rotary_emb.inv_freq");
  // Uses the same flag that the constructor passes to untiedHead, so the stored head tensors are
  // kept exactly when the configuration asks for a separate head.
  if (configuration.tieWordEmbeddings) blocks::erasePrefixed(weights, "lm_head.");
  return weights;
}

}  // namespace lm
