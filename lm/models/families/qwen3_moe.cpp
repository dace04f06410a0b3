#include "lm/models/families/qwen3_moe.h"

#include <algorithm>
#include <stdexcept>

#include "lm/models/families/dense_family_support.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

bool Qwen3MoEConfiguration::isSparse(int64_t layer) const {
  if (std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), layer) != mlpOnlyLayers.end()) return false;
  if (numExperts < 1) return false;
  return decoderSparseStep != 0 && (layer + 1) % decoderSparseStep == 0;
}

Qwen3Configuration Qwen3MoEConfiguration::attentionConfiguration() const {
  Qwen3Configuration c;
  c.hiddenSize = hiddenSize;
  c.hiddenLayers = hiddenLayers;
  c.intermediateSize = intermediateSize;
  c.attentionHeads = attentionHeads;
  c.rmsNormEps = rmsNormEps;
  c.vocabularySize = vocabularySize;
  c.kvHeads = kvHeads;
  c.ropeTheta = ropeTheta;
  c.headDim = headDim;
  c.ropeScaling = ropeScaling;
  c.tieWordEmbeddings = tieWordEmbeddings;
  c.maxPositionEmbeddings = maxPositionEmbeddings;
  c.attentionBias = attentionBias;
  return c;
}

Qwen3MoEConfiguration Qwen3MoEConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Qwen3MoEConfiguration c;
  c.modelType = r.decode<std::string>("model_type", "qwen3_moe");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.numExperts = r.decode<int64_t>("num_experts");
  c.numExpertsPerToken = r.decode<int64_t>("num_experts_per_tok");
  c.decoderSparseStep = r.decode<int64_t>("decoder_sparse_step");
  c.mlpOnlyLayers = r.decode<std::vector<int64_t>>("mlp_only_layers");
  c.moeIntermediateSize = r.decode<int64_t>("moe_intermediate_size");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.headDim = r.decode<int64_t>("head_dim");
  c.ropeTheta = r.decode<float>("rope_theta", 1000000.0f);
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  c.attentionBias = r.decode<bool>("attention_bias", false);
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings", 32768);
  c.normTopkProb = r.decode<bool>("norm_topk_prob", false);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  return c;
}

Qwen3MoEConfiguration Qwen3MoEConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON Qwen3MoEConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["num_experts"] = numExperts;
  j["num_experts_per_tok"] = numExpertsPerToken;
  j["decoder_sparse_step"] = decoderSparseStep;
  j["mlp_only_layers"] = mlpOnlyLayers;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["head_dim"] = headDim;
  j["rope_theta"] = ropeTheta;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (attentionBias) j["attention_bias"] = true;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["norm_topk_prob"] = normTopkProb;
  if (ropeScaling) j["rope_scaling"] = dense::encodeScaling(*ropeScaling);
  return j;
}

void Qwen3MoEConfiguration::validateForConstruction() const {
  dense::SizeChecks check("Qwen3MoE");
  check.positive("hidden_size", hiddenSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layers(hiddenLayers);
  check.grouped(attentionHeads, kvHeads);
  check.headSize(headDim, true);
  check.product("num_attention_heads * head_dim", attentionHeads, headDim);
  check.ropeBase(ropeTheta);
  dense::linearRopeScale(ropeScaling);
  bool anySparse = false, anyDense = false;
  for (int64_t i = 0; i < hiddenLayers; ++i) {
    const bool listed = std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), i) != mlpOnlyLayers.end();
    if (numExperts >= 1 && !listed && decoderSparseStep == 0)
      check.fail("decoder_sparse_step must not be 0 when layers may be sparse");
    (isSparse(i) ? anySparse : anyDense) = true;
  }
  if (anyDense) check.positive("intermediate_size", intermediateSize);
  if (anySparse) {
    check.positive("num_experts", numExperts);
    check.positive("moe_intermediate_size", moeIntermediateSize);
    if (numExpertsPerToken < 1 || numExpertsPerToken > numExperts)
      check.fail("num_experts_per_tok must be between 1 and num_experts (" + std::to_string(numExperts) + "), got " +
                 std::to_string(numExpertsPerToken));
    check.product("num_experts * moe_intermediate_size", numExperts, moeIntermediateSize);
  }
}

// ---------------------------------------------------------------- modules

Qwen3MoEMLP::Qwen3MoEMLP(int dimensions, int hiddenDimensions)
    : gate(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, false)),
      down(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, false)),
      up(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, false)) {
  register_module("gate_proj", gate);
  register_module("down_proj", down);
  register_module("up_proj", up);
}

mx::array Qwen3MoEMLP::operator()(const mx::array& x) const {
  return (*down)(mx::nn::silu_multiply((*gate)(x), (*up)(x)));
}

Qwen3MoESparseMoeBlock::Qwen3MoESparseMoeBlock(const Qwen3MoEConfiguration& args)
    : numExperts(static_cast<int>(args.numExperts)),
      topK(static_cast<int>(args.numExpertsPerToken)),
      normTopkProb(args.normTopkProb),
      gate(std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), numExperts, false)),
      switchMLP(std::make_shared<SwitchGLU>(static_cast<int>(args.hiddenSize),
                                            static_cast<int>(args.moeIntermediateSize), numExperts,
                                            [](const mx::array& a) { return mx::nn::silu(a); }, false)) {
  register_module("gate", gate);
  register_module("switch_mlp", switchMLP);
}

mx::array Qwen3MoESparseMoeBlock::operator()(const mx::array& x) const {
  auto logits = (*gate)(x);
  auto probs = mx::astype(mx::softmax(logits, -1, true), logits.dtype());
  auto inds = mx::stop_gradient(mx::argpartition(mx::negative(probs), topK - 1, -1));
  const mx::Shape& s = inds.shape();
  mx::Shape stop = s;
  stop.back() = topK;
  inds = mx::slice(inds, mx::Shape(s.size(), 0), stop);
  auto scores = mx::take_along_axis(probs, inds, -1);
  if (normTopkProb) scores = mx::divide(scores, mx::sum(scores, -1, true));
  auto y = (*switchMLP)(x, inds);
  return mx::sum(mx::multiply(y, mx::expand_dims(scores, -1)), -2);
}

Qwen3MoeDecoderLayer::Qwen3MoeDecoderLayer(const Qwen3MoEConfiguration& args, int layerIdx_)
    : layerIdx(layerIdx_),
      selfAttn(std::make_shared<Qwen3Attention>(args.attentionConfiguration())),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  if (args.isSparse(layerIdx))
    mlp = std::make_shared<Qwen3MoESparseMoeBlock>(args);
  else
    mlp = std::make_shared<Qwen3MoEMLP>(static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize));
  register_module("self_attn", selfAttn);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
  register_module("mlp", mlp);
}

mx::array Qwen3MoeDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto h = mx::add(x, (*selfAttn)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

Qwen3MoEModelInner::Qwen3MoEModelInner(const Qwen3MoEConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Qwen3MoeDecoderLayer>(args, static_cast<int>(i)));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array Qwen3MoEModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  dense::checkCacheCount("Qwen3MoEModel", cache, layers.size());
  auto h = (*embedTokens)(inputs);
  const AttentionMaskMode mask = createAttentionMask(h, cache && !cache->empty() ? (*cache)[0].get() : nullptr);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cache ? (*cache)[i].get() : nullptr);
  return (*norm)(h);
}

namespace {
const Qwen3MoEConfiguration& validated(const Qwen3MoEConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

Qwen3MoEModel::Qwen3MoEModel(const Qwen3MoEConfiguration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      model(std::make_shared<Qwen3MoEModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array Qwen3MoEModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto out = (*model)(inputs, cache && !cache->empty() ? cache : nullptr);
  return lmHead ? (*lmHead)(out) : model->embedTokens->as_linear(out);
}

void stackExperts(WeightMap& weights, const std::string& prefix, const std::string& name, const std::string& target,
                  const std::string& suffix, int64_t experts) {
  auto key = [&](int64_t e) { return prefix + "." + std::to_string(e) + "." + name + "." + suffix; };
  if (!weights.count(key(0))) return;
  std::vector<mx::array> parts;
  parts.reserve(static_cast<size_t>(experts));
  for (int64_t e = 0; e < experts; ++e) {
    auto it = weights.find(key(e));
    if (it == weights.end()) throw std::runtime_error("The checkpoint lacks the expert tensor " + key(e));
    parts.push_back(it->second);
    weights.erase(it);
  }
  weights.insert_or_assign(target + "." + suffix, mx::stack(parts, 0));
}

WeightMap Qwen3MoEModel::sanitize(WeightMap weights) const {
  // The quantized companions of a dropped head would be left without a parameter.
  if (configuration.tieWordEmbeddings)
    for (const char* k : {"lm_head.weight", "lm_head.scales", "lm_head.biases"}) weights.erase(k);
  // Layer by layer: the dense layers ("mlp_only_layers", "decoder_sparse_step") have no
  // experts to stack, wherever they are.
  for (int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    if (!configuration.isSparse(l)) continue;
    const std::string prefix = "model.layers." + std::to_string(l) + ".mlp";
    for (const char* n : {"up_proj", "down_proj", "gate_proj"})
      for (const char* suffix : {"weight", "scales", "biases"})
        stackExperts(weights, prefix + ".experts", n, prefix + ".switch_mlp." + n, suffix, configuration.numExperts);
  }
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> Qwen3MoEModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
