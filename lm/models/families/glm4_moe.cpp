#include "lm/models/families/glm4_moe.h"

#include <cmath>
#include <stdexcept>

#include "lm/models/families/decoder_support.h"
#include "lm/models/families/dense_support.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

int64_t GLM4MoEConfiguration::resolvedHeadDim() const {
  if (headDim >= 1) return headDim;
  return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
}

double GLM4MoEConfiguration::rotaryWidth() const {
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
  if (ropeScaling) j["rope_scaling"] = checks::encodeRopeScaling(*ropeScaling);
  j["use_qk_norm"] = useQkNorm;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["scoring_func"] = scoringFunc;
  j["topk_method"] = topkMethod;
  return j;
}

void GLM4MoEConfiguration::validateForConstruction() const {
  decoder::Limits limits("GLM4MoE");
  limits.size("vocab_size", vocabularySize);
  limits.size("hidden_size", hiddenSize);
  limits.size("intermediate_size", intermediateSize);
  limits.layers("num_hidden_layers", hiddenLayers);
  limits.heads(attentionHeads, kvHeads);
  const int64_t d = resolvedHeadDim();
  if (d < 1)
    limits.fail("hidden_size (" + std::to_string(hiddenSize) + ") must be at least num_attention_heads (" +
                std::to_string(attentionHeads) + ") when head_dim is below 1");
  if (d > decoder::Limits::kMaxSize / attentionHeads) limits.fail("num_attention_heads * head size is too large");
  const double r = rotaryWidth();
  if (!std::isfinite(r) || r < 2 || r > static_cast<double>(d) || std::fmod(r, 2.0) != 0)
    limits.fail("partial_rotary_factor must rotate an even number of features between 2 and the head size (" +
                std::to_string(d) + ")");
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) limits.fail("rope_theta must be a positive number");
  if (!nRoutedExperts || firstKDenseReplace >= hiddenLayers) return;
  limits.size("moe_intermediate_size", moeIntermediateSize);
  if (nSharedExperts && *nSharedExperts > 0 && moeIntermediateSize > decoder::Limits::kMaxSize / *nSharedExperts)
    limits.fail("moe_intermediate_size * n_shared_experts is too large");
  deepseek::checkRouting("GLM4MoE", *nRoutedExperts, numExpertsPerTok, nGroup, topkGroup);
}

namespace {

GLM4MoERouting routingOf(const GLM4MoEConfiguration& c) {
  return {"GLM4MoE",     c.hiddenSize,         c.moeIntermediateSize, c.nRoutedExperts,       c.nSharedExperts,
          c.numExpertsPerTok, c.nGroup,        c.topkGroup,           c.normTopkProb,         c.routedScalingFactor,
          c.scoringFunc, c.topkMethod};
}

}  // namespace

// ---------------------------------------------------------------- attention

GLM4MoEAttention::GLM4MoEAttention(const GLM4MoEConfiguration& args)
    : heads(static_cast<int>(args.attentionHeads)), kvHeads(static_cast<int>(args.kvHeads)) {
  const int D = static_cast<int>(args.hiddenSize), d = static_cast<int>(args.resolvedHeadDim());
  scale = std::pow(static_cast<float>(d), -0.5f);
  wq = std::make_shared<mx::nn::Linear>(D, heads * d, args.attentionBias);
  wk = std::make_shared<mx::nn::Linear>(D, kvHeads * d, args.attentionBias);
  wv = std::make_shared<mx::nn::Linear>(D, kvHeads * d, args.attentionBias);
  wo = std::make_shared<mx::nn::Linear>(heads * d, D, false);
  if (args.useQkNorm) {
    qNorm = std::make_shared<mx::nn::RMSNorm>(d, args.rmsNormEps);
    kNorm = std::make_shared<mx::nn::RMSNorm>(d, args.rmsNormEps);
  }
  rope = std::make_shared<mx::nn::RoPE>(static_cast<int>(args.rotaryWidth()), false, args.ropeTheta, 1.0f);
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
  if (qNorm && kNorm) {
    q = (*qNorm)(q);
    k = (*kNorm)(k);
  }
  q = mx::transpose(q, {0, 2, 1, 3});
  k = mx::transpose(k, {0, 2, 1, 3});
  auto v = decoder::splitHeads((*wv)(x), kvHeads);
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  return (*wo)(decoder::mergeHeads(attentionWithCacheUpdate(q, k, v, cache, scale, mask)));
}

// ---------------------------------------------------------------- experts

namespace {
const GLM4MoERouting& routable(const GLM4MoERouting& r, const std::string& who) {
  if (!r.nRoutedExperts) throw InvalidConfigurationError(who + " requires nRoutedExperts");
  return r;
}

// "GLM4MoE", "GLM4MoELiteMoE".
std::string blockName(const GLM4MoERouting& r) { return r.family == "GLM4MoE" ? r.family : r.family + "MoE"; }
}  // namespace

GLM4MoEGate::GLM4MoEGate(const GLM4MoERouting& r)
    : topK(static_cast<int>(r.numExpertsPerTok)),
      normTopkProb(r.normTopkProb),
      nRoutedExperts(static_cast<int>(*routable(r, r.family + "Gate").nRoutedExperts)),
      routedScalingFactor(r.routedScalingFactor),
      nGroup(static_cast<int>(r.nGroup)),
      topkGroup(static_cast<int>(r.topkGroup)),
      scoringFunc(r.scoringFunc),
      weight(mx::zeros({nRoutedExperts, static_cast<int>(r.hiddenSize)}, mx::float32)),
      eScoreCorrectionBias(mx::zeros({nRoutedExperts}, mx::float32)),
      typeName_(r.family + "Gate") {
  if (r.topkMethod != "noaux_tc")
    throw InvalidConfigurationError("Cannot build a " + r.family + " model from this configuration: topk_method \"" +
                                    r.topkMethod + "\" is not supported (only \"noaux_tc\")");
  register_parameter("weight", weight);
  register_parameter("e_score_correction_bias", eScoreCorrectionBias);
}

std::pair<mx::array, mx::array> GLM4MoEGate::operator()(const mx::array& x) const {
  auto logits = mx::astype(mx::matmul(x, mx::transpose(weight)), mx::float32);
  auto scores = scoringFunc == "sigmoid" ? mx::sigmoid(logits) : mx::softmax(logits, -1);
  auto choice = deepseek::dropWeakGroups(mx::add(scores, eScoreCorrectionBias), nGroup, topkGroup);
  auto indices = deepseek::topKIndices(choice, topK);
  auto weights = mx::take_along_axis(scores, indices, -1);
  if (topK >= 2 && normTopkProb) weights = mx::divide(weights, mx::sum(weights, -1, true));
  return {indices, mx::multiply(weights, mx::array(routedScalingFactor))};
}

GLM4MoE::GLM4MoE(const GLM4MoERouting& r)
    : numExpertsPerTok(static_cast<int>(r.numExpertsPerTok)),
      gate(std::make_shared<GLM4MoEGate>(routable(r, blockName(r)))),
      switchMLP(std::make_shared<SwitchGLU>(static_cast<int>(r.hiddenSize), static_cast<int>(r.moeIntermediateSize),
                                            static_cast<int>(*r.nRoutedExperts), nullptr, false)),
      typeName_(blockName(r)) {
  if (r.nSharedExperts && *r.nSharedExperts > 0)
    sharedExperts = std::make_shared<deepseek::GatedMLP>(r.family + "MLP", static_cast<int>(r.hiddenSize),
                                                         static_cast<int>(r.moeIntermediateSize * *r.nSharedExperts));
  register_module("gate", gate);
  register_module("switch_mlp", switchMLP);
  register_module("shared_experts", sharedExperts);
}

mx::array GLM4MoE::operator()(const mx::array& x) const {
  auto [indices, weights] = (*gate)(x);
  auto y = (*switchMLP)(x, indices);
  y = mx::astype(deepseek::weightedSum(y, weights), y.dtype());
  return sharedExperts ? mx::add(y, (*sharedExperts)(x)) : y;
}

// ---------------------------------------------------------------- model

GLM4MoEDecoderLayer::GLM4MoEDecoderLayer(const GLM4MoEConfiguration& args, int layerIdx)
    : attention(std::make_shared<GLM4MoEAttention>(args)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  if (args.isSparseLayer(layerIdx))
    mlp = std::make_shared<GLM4MoE>(routingOf(args));
  else
    mlp = std::make_shared<deepseek::GatedMLP>("GLM4MoEMLP", static_cast<int>(args.hiddenSize),
                                               static_cast<int>(args.intermediateSize));
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array GLM4MoEDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

GLM4MoEModelInner::GLM4MoEModelInner(const GLM4MoEConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i)
    layers.push_back(std::make_shared<GLM4MoEDecoderLayer>(args, static_cast<int>(i)));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array GLM4MoEModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  checks::checkCacheCount("GLM4MoEModel", cache, layers.size());
  auto h = (*embedTokens)(inputs);
  const AttentionMaskMode mask = createAttentionMask(h, checks::firstCache(cache));
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, checks::cacheAt(cache, i));
  return (*norm)(h);
}

namespace {
const GLM4MoEConfiguration& validated(const GLM4MoEConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

GLM4MoEModel::GLM4MoEModel(const GLM4MoEConfiguration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      model(std::make_shared<GLM4MoEModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array GLM4MoEModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto out = (*model)(inputs, cache);
  return lmHead ? (*lmHead)(out) : model->embedTokens->as_linear(out);
}

WeightMap GLM4MoEModel::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  if (configuration.nRoutedExperts)
    for (int64_t l = 0; l < configuration.hiddenLayers; ++l)
      deepseek::stackLayerExperts(weights, l, *configuration.nRoutedExperts);
  deepseek::eraseLayer(weights, configuration.hiddenLayers);
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> GLM4MoEModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
