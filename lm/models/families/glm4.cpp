#include "lm/models/families/glm4.h"

#include <cmath>

#include "lm/models/families/dense_support.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

int64_t GLM4Configuration::headSize() const {
  if (headDim >= 1) return headDim;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

double GLM4Configuration::rotaryWidth() const {
  return std::trunc(static_cast<double>(static_cast<float>(headSize()) * partialRotaryFactor));
}

GLM4Configuration GLM4Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  GLM4Configuration c;
  c.modelType = r.decode<std::string>("model_type");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.attentionBias = r.decode<bool>("attention_bias");
  c.headDim = r.decode<int64_t>("head_dim");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.partialRotaryFactor = r.decode<float>("partial_rotary_factor");
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", true);
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings", 32768);
  return c;
}

ConfigJSON GLM4Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["attention_bias"] = attentionBias;
  j["head_dim"] = headDim;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  return j;
}

void GLM4Configuration::validateForConstruction() const {
  checks::BuildChecks check("GLM4");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  if (intermediateSize > (int64_t{1} << 30)) check.fail("intermediate_size is too large");
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", hiddenLayers);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.grouped("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.headSize(headSize(), attentionHeads, false);
  const double r = rotaryWidth();
  if (!std::isfinite(r) || r < 2 || r > static_cast<double>(headSize()) || std::fmod(r, 2.0) != 0)
    check.fail("partial_rotary_factor must rotate an even number of features between 2 and the head size (" +
               std::to_string(headSize()) + ")");
  check.ropeBase("rope_theta", ropeTheta);
}

GLM4Attention::GLM4Attention(const GLM4Configuration& args_)
    : args(args_),
      scale(std::pow(static_cast<float>(args_.headSize()), -0.5f)),
      heads(static_cast<int>(args_.attentionHeads)),
      kvHeads(static_cast<int>(args_.kvHeads)) {
  const int H = static_cast<int>(args.hiddenSize), D = static_cast<int>(args.headSize());
  wq = std::make_shared<mx::nn::Linear>(H, heads * D, args.attentionBias);
  wk = std::make_shared<mx::nn::Linear>(H, kvHeads * D, args.attentionBias);
  wv = std::make_shared<mx::nn::Linear>(H, kvHeads * D, args.attentionBias);
  wo = std::make_shared<mx::nn::Linear>(heads * D, H, false);
  rope = std::make_shared<mx::nn::RoPE>(static_cast<int>(args.rotaryWidth()), args.ropeTraditional, args.ropeTheta,
                                        1.0f);
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("rope", rope);
}

mx::array GLM4Attention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto q = mx::transpose(mx::reshape((*wq)(x), {B, L, heads, -1}), {0, 2, 1, 3});
  auto k = mx::transpose(mx::reshape((*wk)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  auto v = mx::transpose(mx::reshape((*wv)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  auto out = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*wo)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

GLM4MLP::GLM4MLP(int dimensions, int hiddenDimensions)
    : gateUp(std::make_shared<mx::nn::Linear>(dimensions, 2 * hiddenDimensions, false)),
      down(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, false)) {
  register_module("gate_up_proj", gateUp);
  register_module("down_proj", down);
}

mx::array GLM4MLP::operator()(const mx::array& x) const {
  auto parts = mx::split((*gateUp)(x), 2, -1);
  return (*down)(mx::nn::silu_multiply(parts[0], parts[1]));
}

GLM4DecoderLayer::GLM4DecoderLayer(const GLM4Configuration& args)
    : attention(std::make_shared<GLM4Attention>(args)),
      mlp(std::make_shared<GLM4MLP>(static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize))) {
  const int H = static_cast<int>(args.hiddenSize);
  inputLayerNorm = std::make_shared<mx::nn::RMSNorm>(H, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<mx::nn::RMSNorm>(H, args.rmsNormEps);
  postSelfAttnLayerNorm = std::make_shared<mx::nn::RMSNorm>(H, args.rmsNormEps);
  postMlpLayerNorm = std::make_shared<mx::nn::RMSNorm>(H, args.rmsNormEps);
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
  register_module("post_self_attn_layernorm", postSelfAttnLayerNorm);
  register_module("post_mlp_layernorm", postMlpLayerNorm);
}

mx::array GLM4DecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto x1 = mx::add(x, (*postSelfAttnLayerNorm)((*attention)((*inputLayerNorm)(x), mask, cache)));
  return mx::add((*postMlpLayerNorm)((*mlp)((*postAttentionLayerNorm)(x1))), x1);
}

GLM4ModelInner::GLM4ModelInner(const GLM4Configuration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<GLM4DecoderLayer>(args));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array GLM4ModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  checks::checkCacheCount("GLM4Model", cache, layers.size());
  auto h = (*embedTokens)(inputs);
  const auto mask = createAttentionMask(h, checks::firstCache(cache));
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, checks::cacheAt(cache, i));
  return (*norm)(h);
}

namespace {
const GLM4Configuration& validated(const GLM4Configuration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

GLM4Model::GLM4Model(const GLM4Configuration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      modelType(args.modelType),
      model(std::make_shared<GLM4ModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array GLM4Model::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto h = (*model)(inputs, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->as_linear(h);
}

WeightMap GLM4Model::sanitize(WeightMap weights) const {
  if (lmHead) return weights;
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.rfind("lm_head.", 0) == 0 ? weights.erase(it) : std::next(it);
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> GLM4Model::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
