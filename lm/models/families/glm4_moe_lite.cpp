/*
 * Builds a decoder whose attention works on compressed latents, and converts checkpoint tensors
 * into the per-head maps this needs. The configuration is decoded as it stands and validated when
 * the model is constructed, before layers are made. Attention compresses each position into one
 * latent plus one rotary key shared by the heads, stores those in the cache, scores in latent
 * space and expands each head's result only afterwards. Weight conversion must produce the names
 * and shapes that the attention constructor registers, and it repacks quantized tensors with the
 * parameters they arrived with. Per-head maps can be swapped for quantized ones, so they are
 * called through a type dispatch.
 */
#include "lm/models/families/glm4_moe_lite.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <stdexcept>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/experts.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "lm/runtime/layers/rope.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"

namespace lm {

// ---------------------------------------------------------------- configuration

bool GLM4MoELiteConfiguration::isSparseLayer(int64_t i) const {
  // With first_k_dense_replace 1 and moe_layer_freq 2, layer 1 is dense, 2 is sparse, 3 dense and
  // 4 sparse. Short-circuiting keeps the modulo from running for dense-only configurations and for
  // layers below the threshold, where a frequency of 0 does no harm.
  return nRoutedExperts && i >= firstKDenseReplace && i % moeLayerFreq == 0;
}

GLM4MoELiteConfiguration GLM4MoELiteConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  GLM4MoELiteConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.moeIntermediateSize = r.decode<int64_t>("moe_intermediate_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.nSharedExperts = r.decodeIfPresent<int64_t>("n_shared_experts");
  c.nRoutedExperts = r.decodeIfPresent<int64_t>("n_routed_experts");
  c.routedScalingFactor = r.decode<float>("routed_scaling_factor");
  c.kvLoraRank = r.decode<int64_t>("kv_lora_rank");
  // Presence alone selects the two-stage query projection in the attention; without it a single
  // projection is built.
  c.qLoraRank = r.decodeIfPresent<int64_t>("q_lora_rank");
  c.qkRopeHeadDim = r.decode<int64_t>("qk_rope_head_dim");
  c.qkNopeHeadDim = r.decode<int64_t>("qk_nope_head_dim");
  c.vHeadDim = r.decode<int64_t>("v_head_dim");
  c.topkMethod = r.decode<std::string>("topk_method", "noaux_tc");
  c.scoringFunc = r.decode<std::string>("scoring_func", "sigmoid");
  c.normTopkProb = r.decode<bool>("norm_topk_prob");
  c.nGroup = r.decode<int64_t>("n_group");
  c.topkGroup = r.decode<int64_t>("topk_group");
  c.numExpertsPerTok = r.decode<int64_t>("num_experts_per_tok");
  c.moeLayerFreq = r.decode<int64_t>("moe_layer_freq", 1);
  c.firstKDenseReplace = r.decode<int64_t>("first_k_dense_replace");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.ropeTheta = r.decode<float>("rope_theta");
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.ropeTraditional = r.decode<bool>("rope_traditional", true);
  c.attentionBias = r.decode<bool>("attention_bias");
  c.attentionDropout = r.decode<float>("attention_dropout", 0.0f);
  c.partialRotaryFactor = r.decode<float>("partial_rotary_factor");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  // The default of 1 makes sanitize drop one extra layer even when the configuration doesn't
  // mention any.
  c.numNextnPredictLayers = r.decode<int64_t>("num_nextn_predict_layers", 1);
  return c;
}

GLM4MoELiteConfiguration GLM4MoELiteConfiguration::decode(std::string_view bytes) {
  return decode(parseConfigJSON(bytes));
}

// Empty optionals are omitted, so decoding the result leaves them empty again; q_lora_rank depends
// on this because its presence changes the attention's structure.
ConfigJSON GLM4MoELiteConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  if (nSharedExperts) j["n_shared_experts"] = *nSharedExperts;
  if (nRoutedExperts) j["n_routed_experts"] = *nRoutedExperts;
  j["routed_scaling_factor"] = routedScalingFactor;
  j["kv_lora_rank"] = kvLoraRank;
  if (qLoraRank) j["q_lora_rank"] = *qLoraRank;
  j["qk_rope_head_dim"] = qkRopeHeadDim;
  j["qk_nope_head_dim"] = qkNopeHeadDim;
  j["v_head_dim"] = vHeadDim;
  j["topk_method"] = topkMethod;
  j["scoring_func"] = scoringFunc;
  j["norm_topk_prob"] = normTopkProb;
  j["n_group"] = nGroup;
  j["topk_group"] = topkGroup;
  j["num_experts_per_tok"] = numExpertsPerTok;
  j["moe_layer_freq"] = moeLayerFreq;
  j["first_k_dense_replace"] = firstKDenseReplace;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["rms_norm_eps"] = rmsNormEps;
  j["rope_theta"] = ropeTheta;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  j["rope_traditional"] = ropeTraditional;
  j["attention_bias"] = attentionBias;
  j["attention_dropout"] = attentionDropout;
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["num_nextn_predict_layers"] = numNextnPredictLayers;
  return j;
}

void GLM4MoELiteConfiguration::validateForConstruction() const {
  const blocks::ConfigChecks limits("GLM4MoELite");
  limits.positive("vocab_size", vocabularySize);
  limits.positive("hidden_size", hiddenSize);
  limits.positive("intermediate_size", intermediateSize);
  limits.layers("num_hidden_layers", hiddenLayers);
  limits.positive("num_attention_heads", attentionHeads);
  limits.positive("kv_lora_rank", kvLoraRank);
  if (qLoraRank) limits.positive("q_lora_rank", *qLoraRank);
  limits.positive("qk_nope_head_dim", qkNopeHeadDim);
  limits.positive("v_head_dim", vHeadDim);
  limits.headSize(qkRopeHeadDim, "qk_rope_head_dim");
  const int64_t H = attentionHeads, kMax = blocks::ConfigChecks::kMaxSize;
  // These are the widths the attention later casts to int: the query projection's output, the
  // output projection's input, the joint latent and rotary-key projection, and the latent features
  // over all heads.
  if (H * (qkNopeHeadDim + qkRopeHeadDim) > kMax || H * vHeadDim > kMax || kvLoraRank + qkRopeHeadDim > kMax ||
      H * kvLoraRank > kMax)
    limits.fail("the attention widths are too large");
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) limits.fail("rope_theta must be a positive number");
  if (!nRoutedExperts) return;
  bool sparse = false;
  // Looks for the first sparse layer, since the expert fields matter only if one exists. With 4
  // layers, first_k_dense_replace 1 and moe_layer_freq 4, indices 1 to 3 all miss and the routing
  // fields stay unchecked. The start is clamped because layer indices begin at 0.
  for (int64_t i = std::max<int64_t>(firstKDenseReplace, 0); i < hiddenLayers && !sparse; ++i) {
    // Must come before isSparseLayer, whose modulo would divide by zero. Sitting inside the loop,
    // it rejects a 0 only when some layer would actually reach that modulo.
    if (moeLayerFreq == 0) limits.fail("moe_layer_freq must not be 0");
    sparse = isSparseLayer(i);
  }
  if (!sparse) return;
  limits.positive("moe_intermediate_size", moeIntermediateSize);
  if (nSharedExperts && *nSharedExperts > 0 && moeIntermediateSize > kMax / *nSharedExperts)
    limits.fail("moe_intermediate_size * n_shared_experts is too large");
  blocks::checkGroupRouting("GLM4MoELite", *nRoutedExperts, numExpertsPerTok, nGroup, topkGroup);
}

// ---------------------------------------------------------------- per-head maps

MultiLinear::MultiLinear(int inputDims, int outputDims, int numHeads)
    : inputDims(inputDims), outputDims(outputDims), numHeads(numHeads),
      weight(mx::random::uniform(mx::array(-std::sqrt(1.0f / static_cast<float>(inputDims))),
                                 mx::array(std::sqrt(1.0f / static_cast<float>(inputDims))),
                                 {numHeads, outputDims, inputDims}, mx::float32)) {
  // Initial values are uniform within plus or minus 1/sqrt(inputDims), for example 0.125 for 64
  // inputs. The name "weight" must match what convertKVBProjection stores.
  register_parameter("weight", weight);
}

// The swap turns [H, out, in] into [H, in, out], so the product maps the last axis of x, and the
// head axis pairs each head with its own matrix.
mx::array MultiLinear::operator()(const mx::array& x) const { return mx::matmul(x, mx::swapaxes(weight, -1, -2)); }

// Returns a new module and leaves this one unchanged, so the owner has to replace its pointer; the
// attention holds these maps as plain Module pointers for that reason.
std::shared_ptr<mx::nn::Module> MultiLinear::to_quantized(int groupSize, int bits, const std::string& mode) {
  return std::make_shared<QuantizedMultiLinear>(*this, groupSize, bits, mode);
}

QuantizedMultiLinear::QuantizedMultiLinear(const MultiLinear& other, int groupSize, int bits, const std::string& mode)
    : QuantizedMultiLinear(mx::quantize(other.weight, groupSize, bits, mode), groupSize, bits, mode) {}

// Expects the order mx::quantize returns: packed weight, scales, then biases if the mode has them.
// With only two arrays the biases stay empty.
QuantizedMultiLinear::QuantizedMultiLinear(std::vector<mx::array> parts, int groupSize, int bits,
                                           const std::string& mode)
    : weight(parts[0]), scales(parts[1]),
      biases(parts.size() > 2 ? std::optional<mx::array>(parts[2]) : std::nullopt),
      groupSize_(groupSize), bits_(bits), mode_(mode) {
  register_parameter("weight", weight);
  register_parameter("scales", scales);
  register_parameter("biases", biases);
  freeze(false);
}

mx::array QuantizedMultiLinear::operator()(const mx::array& x) const {
  // The true argument asks for the transposed weight, matching the axis swap in MultiLinear, so
  // both forms keep the [H, out, in] layout.
  return mx::quantized_matmul(x, weight, scales, biases, true, groupSize_, bits_, mode_);
}

mx::array applyPerHead(const mx::nn::Module& map, const mx::array& x) {
  // The type is tested on each call, so a map exchanged by quantization is picked up without
  // rebuilding the attention.
  if (auto* m = dynamic_cast<const MultiLinear*>(&map)) return (*m)(x);
  if (auto* q = dynamic_cast<const QuantizedMultiLinear*>(&map)) return (*q)(x);
  throw std::invalid_argument("Module must be MultiLinear or QuantizedMultiLinear");
}

// ---------------------------------------------------------------- attention

namespace {

// The attention scale's magnitude correction of a YaRN "rope_scaling".
float scaleCorrection(const std::optional<StringOrNumberMap>& scaling) {
  if (!scaling || scaling->empty()) return 1.0f;
  const auto a = blocks::floatEntry(*scaling, "mscale_all_dim"), s = blocks::floatEntry(*scaling, "factor");
  // The negated comparison also catches a NaN factor. Factors up to 1 get no correction, as their
  // logarithm would not raise the magnitude.
  if (!a || !s || *a == 0.0f || !(*s > 1.0f)) return 1.0f;  // NaN != 0 passes on
  // With mscale_all_dim 1 and factor 40, m is 0.1 * 3.689 + 1 = 1.369 and the result about 1.874.
  // It is squared because the attention scale multiplies a product of a query and a key, each
  // carrying the magnitude once.
  const float m = 0.1f * *a * std::log(*s) + 1.0f;
  return m * m;
}

// "rope_scaling" with a "deepseek_yarn" type read as "yarn".
std::optional<StringOrNumberMap> ropeConfig(const std::optional<StringOrNumberMap>& scaling) {
  if (!scaling || scaling->empty()) return scaling;
  // Edits a copy, so the configuration still encodes the type it was read with.
  auto out = *scaling;
  auto it = out.find("type");
  // "type" wins when both keys exist. The replacement is written to "type" in either case, so a
  // map with only "rope_type" gains a second entry and keeps its old one.
  if (it == out.end()) it = out.find("rope_type");
  if (it != out.end() && it->second.asString() == std::optional<std::string>("deepseek_yarn"))
    out["type"] = StringOrNumber::string("yarn");
  return out;
}

}  // namespace

// Members initialise in their declared order, and qHeadDim needs both partial sizes while scale
// needs qHeadDim; reordering the declarations would read unset values. Sizes of 192 and 64 give
// qHeadDim 256 and, without correction, a scale of 0.0625.
GLM4MoELiteAttention::GLM4MoELiteAttention(const GLM4MoELiteConfiguration& c)
    : numHeads(static_cast<int>(c.attentionHeads)),
      kvLoraRank(static_cast<int>(c.kvLoraRank)),
      qkRopeHeadDim(static_cast<int>(c.qkRopeHeadDim)),
      qkNopeHeadDim(static_cast<int>(c.qkNopeHeadDim)),
      vHeadDim(static_cast<int>(c.vHeadDim)),
      qHeadDim(qkNopeHeadDim + qkRopeHeadDim),
      scale(std::pow(static_cast<float>(qHeadDim), -0.5f) * scaleCorrection(c.ropeScaling)) {
  const int D = static_cast<int>(c.hiddenSize);
  // Queries go either through a narrow layer of width Q with a norm in between, or straight to all
  // heads. The unused pointers stay null, and the forward pass tests qProj to choose.
  if (c.qLoraRank) {
    const int Q = static_cast<int>(*c.qLoraRank);
    qAProj = std::make_shared<mx::nn::Linear>(D, Q, c.attentionBias);
    qALayerNorm = std::make_shared<mx::nn::RMSNorm>(Q, c.rmsNormEps);
    qBProj = std::make_shared<mx::nn::Linear>(Q, numHeads * qHeadDim, false);
  } else {
    qProj = std::make_shared<mx::nn::Linear>(D, numHeads * qHeadDim, false);
  }
  // One projection yields both parts, so rank 512 with 64 rotary features gives 576 outputs. The
  // rotary part has no head factor because the heads share it.
  kvAProjWithMqa = std::make_shared<mx::nn::Linear>(D, kvLoraRank + qkRopeHeadDim, c.attentionBias);
  kvALayerNorm = std::make_shared<mx::nn::RMSNorm>(kvLoraRank, c.rmsNormEps);
  // Maps queries down to the latent size instead of expanding keys. The scores are the same, since
  // q · (W c) equals (Wᵀ q) · c, and the cache can keep the small c.
  embedQ = std::make_shared<MultiLinear>(qkNopeHeadDim, kvLoraRank, numHeads);
  // Expanding after attention equals expanding every value before it, because the map is linear
  // and has no bias.
  unembedOut = std::make_shared<MultiLinear>(kvLoraRank, vHeadDim, numHeads);
  oProj = std::make_shared<mx::nn::Linear>(numHeads * vHeadDim, D, c.attentionBias);
  // max_position_embeddings isn't range-checked in validateForConstruction, so it is capped here
  // before narrowing to int.
  rope = initializeRope(qkRopeHeadDim, c.ropeTheta, c.ropeTraditional, ropeConfig(c.ropeScaling),
                        static_cast<int>(std::min<int64_t>(c.maxPositionEmbeddings, blocks::ConfigChecks::kMaxSize)));
  register_module("q_proj", qProj);
  register_module("q_a_proj", qAProj);
  register_module("q_a_layernorm", qALayerNorm);
  register_module("q_b_proj", qBProj);
  register_module("o_proj", oProj);
  register_module("kv_a_proj_with_mqa", kvAProjWithMqa);
  register_module("kv_a_layernorm", kvALayerNorm);
  register_module("embed_q", embedQ);
  register_module("unembed_out", unembedOut);
  register_module("rope", rope);
}

mx::array GLM4MoELiteAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto q = qProj ? (*qProj)(x) : (*qBProj)((*qALayerNorm)((*qAProj)(x)));
  // Splits at index qkNopeHeadDim: the leading features go to the latent comparison and the
  // trailing qkRopeHeadDim ones are rotated.
  auto qParts = mx::split(blocks::splitHeads(q, numHeads), mx::Shape{qkNopeHeadDim}, -1);
  auto compressed = mx::split((*kvAProjWithMqa)(x), mx::Shape{kvLoraRank}, -1);
  // Gives the rotary key a head axis of size 1, [B, 1, L, qkRopeHeadDim], which lines up with the
  // latent for the concatenation.
  auto kPe = mx::transpose(mx::reshape(compressed[1], {B, L, 1, qkRopeHeadDim}), {0, 2, 1, 3});
  auto latent = mx::expand_dims((*kvALayerNorm)(compressed[0]), 1);  // [B, 1, L, C]

  // Must be read before the cache update below, or new positions would be rotated too far. Queries
  // and keys share the same offset.
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  auto qPe = (*rope)(qParts[1], offset);
  kPe = (*rope)(kPe, offset);

  auto qLatent = applyPerHead(*embedQ, qParts[0]);  // [B, H, L, C]
  // The latent comes first and the rotary part second, as in the queries below; the dot product
  // pairs features by index, so both orders have to change together.
  auto keys = mx::concatenate({latent, kPe}, -1);
  auto values = latent;
  // Replaces the new entries with the cached history plus them. The latent is stored as the value
  // too, and stays compressed until after attention.
  if (cache) std::tie(keys, values) = cache->update(keys, values);
  auto queries = mx::concatenate({qLatent, qPe}, -1);
  // The single key/value head broadcasts across all query heads. The scale comes from qHeadDim,
  // not from the concatenated width, because the latent scores stand for products over the
  // original head features.
  auto out = scaledDotProductAttention(queries, keys, values, scale, mask);
  out = applyPerHead(*unembedOut, out);  // [B, H, L, Dv]
  return (*oProj)(blocks::mergeHeads(out));
}

// ---------------------------------------------------------------- model

namespace {

// Filled by position, so the order must follow blocks::ExpertRouting.
GLM4MoERouting routingOf(const GLM4MoELiteConfiguration& c) {
  // The router scores with the sigmoid whatever "scoring_func" says.
  return {"GLM4MoELite",      c.hiddenSize, c.moeIntermediateSize, c.nRoutedExperts, c.nSharedExperts,
          c.numExpertsPerTok, c.nGroup,     c.topkGroup,           c.normTopkProb,   c.routedScalingFactor,
          "sigmoid",          c.topkMethod};
}

std::shared_ptr<GLM4MoELiteDecoderLayer> layer(const GLM4MoELiteConfiguration& c, int index) {
  const int D = static_cast<int>(c.hiddenSize);
  std::shared_ptr<blocks::FeedForward> mlp;
  // isSparseLayer divides by moe_layer_freq, so this relies on validation having run first.
  if (c.isSparseLayer(index))
    mlp = std::make_shared<GLM4MoE>(routingOf(c));
  else
    mlp = blocks::gatedMLP("GLM4MoELiteMLP", D, static_cast<int>(c.intermediateSize));
  return std::make_shared<GLM4MoELiteDecoderLayer>("GLM4MoELiteDecoderLayer",
                                                   std::make_shared<GLM4MoELiteAttention>(c), mlp,
                                                   std::make_shared<mx::nn::RMSNorm>(D, c.rmsNormEps),
                                                   std::make_shared<mx::nn::RMSNorm>(D, c.rmsNormEps));
}

std::shared_ptr<GLM4MoELiteModelInner> stack(const GLM4MoELiteConfiguration& c) {
  const int D = static_cast<int>(c.hiddenSize);
  std::vector<std::shared_ptr<GLM4MoELiteDecoderLayer>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(layer(c, static_cast<int>(i)));
  return std::make_shared<GLM4MoELiteModelInner>(
      blocks::StackOptions{.typeName = "GLM4MoELiteModelInner", .modelName = "GLM4MoELiteModel",
                           .cacheCount = blocks::CacheCount::atLeast},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), D), std::move(layers),
      std::make_shared<mx::nn::RMSNorm>(D, c.rmsNormEps));
}

}  // namespace

// The braced list is evaluated left to right, so validation finishes before the head and the
// per-layer vector are sized from the same values.
GLM4MoELiteModel::GLM4MoELiteModel(const GLM4MoELiteConfiguration& c)
    // Braces: the configuration is validated before anything is built from it.
    : DecoderModel{stack(blocks::validated(c)),
                   std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.vocabularySize),
                                                    false),
                   std::vector<int>(static_cast<size_t>(c.hiddenLayers), static_cast<int>(c.kvHeads))},
      configuration(c) {}

// ---------------------------------------------------------------- weight conversion

void GLM4MoELiteModel::convertKVBProjection(WeightMap& weights, const std::string& prefix) const {
  const std::string name = prefix + ".kv_b_proj";
  auto it = weights.find(name + ".weight");
  // A checkpoint that already holds "embed_q" and "unembed_out" has no such tensor and passes
  // through unchanged.
  if (it == weights.end()) return;
  const bool quantized = weights.count(name + ".scales") > 0;
  // Taken out before the erase, which invalidates the iterator.
  auto w = it->second;
  weights.erase(it);
  const int C = static_cast<int>(configuration.kvLoraRank);
  int group = 0, bits = 0;
  if (quantized) {
    auto s = weights.at(name + ".scales");
    weights.erase(name + ".scales");
    auto b = weights.find(name + ".biases");
    if (b == weights.end()) throw std::runtime_error("The quantized checkpoint lacks " + name + ".biases");
    auto biases = b->second;
    weights.erase(b);
    // The scales' last axis and C are both divisors below, so zeros have to be stopped here.
    if (w.ndim() < 1 || s.ndim() < 1 || s.shape(-1) == 0 || C == 0)
      throw std::runtime_error("Cannot read the quantization of " + name + ".weight");
    // The packed weight holds 32-bit words, so the bit width follows from its row length: 64 words
    // * 32 / 512 latent features = 4 bits. One scale covers one group, so 8 scales per row mean
    // groups of 512 / 8 = 64.
    bits = static_cast<int>(static_cast<int64_t>(w.shape(-1)) * 32 / C);
    group = C / s.shape(-1);
    w = mx::dequantize(w, s, biases, group, bits, "affine");
  }
  const int H = static_cast<int>(configuration.attentionHeads), P = static_cast<int>(configuration.qkNopeHeadDim);
  const int Dv = static_cast<int>(configuration.vHeadDim);
  // The reshape below infers its last axis, and a wrong size could pass there with a width other
  // than C. For H 2, P 3, Dv 4 and C 5 exactly 2 * 7 * 5 = 70 values are needed.
  if (static_cast<int64_t>(w.size()) != static_cast<int64_t>(H) * (P + Dv) * C)
    throw std::runtime_error(name + ".weight (" + std::to_string(w.size()) + " values) cannot be split into " +
                             std::to_string(H) + " heads of " + std::to_string(P + Dv) + " x " + std::to_string(C));
  // Rows are grouped by head, and within a head the P key rows precede the Dv value rows.
  w = mx::reshape(w, {H, P + Dv, -1});
  // Key rows [H, P, C] are transposed to [H, C, P], the weight layout of a map from P to C,
  // because embed_q applies the key matrix to queries in reverse.
  auto wk = mx::contiguous(mx::swapaxes(mx::slice(w, {0, 0, 0}, {H, P, C}), -1, -2));
  // Value rows are already [H, Dv, C], the layout of a map from C to Dv, so they need no
  // transpose.
  auto wv = mx::contiguous(mx::slice(w, {0, P, 0}, {H, P + Dv, C}));
  auto store = [&](const std::string& target, const mx::array& t) {
    if (!quantized) {
      weights.insert_or_assign(prefix + "." + target + ".weight", t);
      return;
    }
    // Repacks with the original group and bit width. For embed_q the groups now run along P
    // instead of C, so P must be a multiple of the group size: 192 with groups of 64 gives 3
    // scales per row.
    auto q = mx::quantize(t, group, bits, "affine");
    weights.insert_or_assign(prefix + "." + target + ".weight", q[0]);
    weights.insert_or_assign(prefix + "." + target + ".scales", q[1]);
    weights.insert_or_assign(prefix + "." + target + ".biases", q[2]);
  };
  store("embed_q", wk);
  store("unembed_out", wv);
}

WeightMap GLM4MoELiteModel::sanitize(WeightMap weights) const {
  const auto& c = configuration;
  for (int64_t l = 0; l < c.hiddenLayers; ++l) {
    if (c.nRoutedExperts) blocks::stackLayerExperts(weights, l, *c.nRoutedExperts);
    // The prefix must equal the path under which the layer's attention is registered, as the new
    // tensors are stored beneath it.
    convertKVBProjection(weights, "model.layers." + std::to_string(l) + ".self_attn");
  }
  // Extra layers follow the last real one: with 47 layers and a count of 2, indices 47 and 48 go.
  // A count of 0 or less removes nothing.
  for (int64_t j = 0; j < c.numNextnPredictLayers; ++j) blocks::eraseLayer(weights, c.hiddenLayers + j);
  return weights;
}

}  // namespace lm
