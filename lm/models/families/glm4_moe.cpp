/*
 * Turns a JSON configuration into a decoder network and adapts checkpoint weights to that
 * network's parameters. Decoding only copies values; the range checks run when the model is
 * constructed, ahead of the stack, the output head and the per-layer key/value head counts derived
 * from the same configuration. Each layer gets either an expert block or a dense gated MLP, picked
 * by its index. In a forward pass, attention projects, optionally normalises and rotates queries
 * and keys, and only then passes them on with the cache. Weight conversion uses the configuration
 * copy kept in the model, so layer counts there match the built network.
 */
#include "lm/models/families/glm4_moe.h"

#include <cmath>
#include <stdexcept>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/experts.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

int64_t GLM4MoEConfiguration::resolvedHeadDim() const {
  // Integer division drops the remainder: 4096 features over 96 heads give 42, and the projections
  // then work with 96 * 42 = 4032 features. Zero heads yield 0 rather than a division by zero, so
  // this can run before validation.
  if (headDim >= 1) return headDim;
  return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
}

double GLM4MoEConfiguration::rotaryWidth() const {
  // The product is formed in float and returned as a double, so validation can inspect a NaN,
  // infinite or oversized width before the attention casts it to int. A head size of 128 with
  // factor 0.5 gives 64.
  return std::trunc(static_cast<double>(static_cast<float>(resolvedHeadDim()) * partialRotaryFactor));
}

GLM4MoEConfiguration GLM4MoEConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  GLM4MoEConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.moeIntermediateSize = r.decode<int64_t>("moe_intermediate_size");
  c.normTopkProb = r.decode<bool>("norm_topk_prob");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.nGroup = r.decode<int64_t>("n_group");
  c.headDim = r.decode<int64_t>("head_dim");
  c.topkGroup = r.decode<int64_t>("topk_group");
  // An absent count stays distinct from 0: without "n_routed_experts" no layer is sparse, while an
  // explicit 0 still counts as present in isSparseLayer.
  c.nSharedExperts = r.decodeIfPresent<int64_t>("n_shared_experts");
  c.nRoutedExperts = r.decodeIfPresent<int64_t>("n_routed_experts");
  c.routedScalingFactor = r.decode<float>("routed_scaling_factor");
  c.numExpertsPerTok = r.decode<int64_t>("num_experts_per_tok");
  c.firstKDenseReplace = r.decode<int64_t>("first_k_dense_replace");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.ropeTheta = r.decode<float>("rope_theta");
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.useQkNorm = r.decode<bool>("use_qk_norm");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings");
  c.attentionBias = r.decode<bool>("attention_bias");
  c.partialRotaryFactor = r.decode<float>("partial_rotary_factor");
  c.scoringFunc = r.decode<std::string>("scoring_func", "sigmoid");
  c.topkMethod = r.decode<std::string>("topk_method", "noaux_tc");
  return c;
}

GLM4MoEConfiguration GLM4MoEConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

// Stores head_dim as it was read, not the resolved size, so a value below 1 still selects the
// fallback after decoding again. Empty optionals are left out instead of being written as null.
ConfigJSON GLM4MoEConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["norm_topk_prob"] = normTopkProb;
  j["num_attention_heads"] = attentionHeads;
  j["n_group"] = nGroup;
  j["head_dim"] = headDim;
  j["topk_group"] = topkGroup;
  if (nSharedExperts) j["n_shared_experts"] = *nSharedExperts;
  if (nRoutedExperts) j["n_routed_experts"] = *nRoutedExperts;
  j["routed_scaling_factor"] = routedScalingFactor;
  j["num_experts_per_tok"] = numExpertsPerTok;
  j["first_k_dense_replace"] = firstKDenseReplace;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_key_value_heads"] = kvHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["rope_theta"] = ropeTheta;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  j["use_qk_norm"] = useQkNorm;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["scoring_func"] = scoringFunc;
  j["topk_method"] = topkMethod;
  return j;
}

void GLM4MoEConfiguration::validateForConstruction() const {
  const blocks::ConfigChecks limits("GLM4MoE");
  limits.positive("vocab_size", vocabularySize);
  limits.positive("hidden_size", hiddenSize);
  limits.positive("intermediate_size", intermediateSize);
  limits.layers("num_hidden_layers", hiddenLayers);
  limits.heads(attentionHeads, kvHeads);
  const int64_t d = resolvedHeadDim();
  if (d < 1)
    limits.fail("hidden_size (" + std::to_string(hiddenSize) + ") must be at least num_attention_heads (" +
                std::to_string(attentionHeads) + ") when head_dim is below 1");
  // Dividing the limit avoids overflowing the product. It needs a non-zero head count, so the
  // heads check has to stay ahead of it.
  if (d > blocks::ConfigChecks::kMaxSize / attentionHeads) limits.fail("num_attention_heads * head size is too large");
  const double r = rotaryWidth();
  // Rotation works on pairs of features, hence the even width. With factor 0.5, a head size of 128
  // gives 64 and passes, while 42 gives 21 and fails. The upper bound also keeps the later cast to
  // int in range.
  if (!std::isfinite(r) || r < 2 || r > static_cast<double>(d) || std::fmod(r, 2.0) != 0)
    limits.fail("partial_rotary_factor must rotate an even number of features between 2 and the head size (" +
                std::to_string(d) + ")");
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) limits.fail("rope_theta must be a positive number");
  // Without expert layers the routing fields are unused and may hold any value. With 4 layers and
  // first_k_dense_replace 4, indices 0 to 3 are all dense, so validation ends here.
  if (!nRoutedExperts || firstKDenseReplace >= hiddenLayers) return;
  limits.positive("moe_intermediate_size", moeIntermediateSize);
  // The test for more than 0 also protects the division; an absent or non-positive count skips
  // this limit.
  if (nSharedExperts && *nSharedExperts > 0 && moeIntermediateSize > blocks::ConfigChecks::kMaxSize / *nSharedExperts)
    limits.fail("moe_intermediate_size * n_shared_experts is too large");
  blocks::checkGroupRouting("GLM4MoE", *nRoutedExperts, numExpertsPerTok, nGroup, topkGroup);
}

namespace {

// Fields are filled by position, so the order must follow blocks::ExpertRouting. Swapping
// neighbouring integers such as the two group counts would still compile.
GLM4MoERouting routingOf(const GLM4MoEConfiguration& c) {
  return {"GLM4MoE",     c.hiddenSize,         c.moeIntermediateSize, c.nRoutedExperts,       c.nSharedExperts,
          c.numExpertsPerTok, c.nGroup,        c.topkGroup,           c.normTopkProb,         c.routedScalingFactor,
          c.scoringFunc, c.topkMethod};
}

}  // namespace

// ---------------------------------------------------------------- attention

GLM4MoEAttention::GLM4MoEAttention(const GLM4MoEConfiguration& args)
    : heads(static_cast<int>(args.attentionHeads)), kvHeads(static_cast<int>(args.kvHeads)) {
  // These casts rely on the checks made by GLM4MoEModel; an attention built directly from a
  // configuration does not run them.
  const int D = static_cast<int>(args.hiddenSize), d = static_cast<int>(args.resolvedHeadDim());
  scale = std::pow(static_cast<float>(d), -0.5f);
  wq = std::make_shared<mx::nn::Linear>(D, heads * d, args.attentionBias);
  wk = std::make_shared<mx::nn::Linear>(D, kvHeads * d, args.attentionBias);
  wv = std::make_shared<mx::nn::Linear>(D, kvHeads * d, args.attentionBias);
  // The output projection has no bias even when attention_bias is set; that flag reaches only the
  // query, key and value projections.
  wo = std::make_shared<mx::nn::Linear>(heads * d, D, false);
  if (args.useQkNorm) {
    qNorm = std::make_shared<mx::nn::RMSNorm>(d, args.rmsNormEps);
    kNorm = std::make_shared<mx::nn::RMSNorm>(d, args.rmsNormEps);
  }
  // Only the first rotaryWidth() features of each head are rotated and the rest pass through
  // unchanged, for example 64 of 128.
  rope = std::make_shared<mx::nn::RoPE>(static_cast<int>(args.rotaryWidth()), false, args.ropeTheta, 1.0f);
  // The registered names must match the checkpoint's tensor names, since weights are assigned by
  // them.
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
  register_module("rope", rope);
}

mx::array GLM4MoEAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto q = mx::reshape((*wq)(x), {B, L, heads, -1});
  auto k = mx::reshape((*wk)(x), {B, L, kvHeads, -1});
  // The norms span one head's d features on the last axis, so the reshape into heads must come
  // first.
  if (qNorm && kNorm) {
    q = (*qNorm)(q);
    k = (*kNorm)(k);
  }
  // Moves heads ahead of positions, [B, L, H, d] to [B, H, L, d], because the rotary embedding
  // counts positions along the second-to-last axis.
  q = mx::transpose(q, {0, 2, 1, 3});
  k = mx::transpose(k, {0, 2, 1, 3});
  auto v = blocks::splitHeads((*wv)(x), kvHeads);
  // Read before the cache is extended below. With 10 cached positions a single new token must be
  // rotated as position 10; reading the offset after the update would shift it.
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  return (*wo)(blocks::mergeHeads(attentionWithCacheUpdate(q, k, v, cache, scale, mask)));
}

// ---------------------------------------------------------------- model

namespace {

// With n_routed_experts present and first_k_dense_replace 3, layers 0, 1 and 2 get a dense MLP and
// layer 3 onwards the expert block. The two norms are separate objects because each has its own
// weights.
std::shared_ptr<GLM4MoEDecoderLayer> layer(const GLM4MoEConfiguration& c, int index) {
  const int D = static_cast<int>(c.hiddenSize);
  std::shared_ptr<blocks::FeedForward> mlp;
  if (c.isSparseLayer(index))
    mlp = std::make_shared<GLM4MoE>(routingOf(c));
  else
    mlp = blocks::gatedMLP("GLM4MoEMLP", D, static_cast<int>(c.intermediateSize));
  return std::make_shared<GLM4MoEDecoderLayer>("GLM4MoEDecoderLayer", std::make_shared<GLM4MoEAttention>(c), mlp,
                                               std::make_shared<mx::nn::RMSNorm>(D, c.rmsNormEps),
                                               std::make_shared<mx::nn::RMSNorm>(D, c.rmsNormEps));
}

std::shared_ptr<GLM4MoEModelInner> stack(const GLM4MoEConfiguration& c) {
  const int D = static_cast<int>(c.hiddenSize);
  std::vector<std::shared_ptr<GLM4MoEDecoderLayer>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(layer(c, static_cast<int>(i)));
  return std::make_shared<GLM4MoEModelInner>(
      blocks::StackOptions{.typeName = "GLM4MoEModelInner", .modelName = "GLM4MoEModel",
                           .cacheCount = blocks::CacheCount::atLeast},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), D), std::move(layers),
      std::make_shared<mx::nn::RMSNorm>(D, c.rmsNormEps));
}

}  // namespace

// A braced list is evaluated left to right, which parentheses would not guarantee. Validation
// therefore precedes the size_t cast of the layer count, where a negative value would become a
// huge vector size. The vector holds one entry per layer: 4 layers with 2 key/value heads give {2,
// 2, 2, 2}.
GLM4MoEModel::GLM4MoEModel(const GLM4MoEConfiguration& args)
    // Braces: the configuration is validated before anything is built from it.
    : DecoderModel{stack(blocks::validated(args)),
                   blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))},
      configuration(args) {}

WeightMap GLM4MoEModel::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  // Visits dense layers as well, since no isSparseLayer test guards the call.
  if (configuration.nRoutedExperts)
    for (int64_t l = 0; l < configuration.hiddenLayers; ++l)
      blocks::stackLayerExperts(weights, l, *configuration.nRoutedExperts);
  // Layers are numbered from 0, so index hiddenLayers is the first one past the stack: 46 layers
  // keep 0 to 45 and lose 46.
  blocks::eraseLayer(weights, configuration.hiddenLayers);
  return weights;
}

}  // namespace lm
