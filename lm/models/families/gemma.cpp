#include "lm/models/families/gemma.h"

#include <cmath>
#include <limits>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- size checks

namespace {
constexpr int64_t kMaxSize = std::numeric_limits<int32_t>::max();
// Each block is a tree of modules built at once; a count far beyond any real model would
// only exhaust memory.
constexpr int64_t kMaxLayers = 4096;
}  // namespace

void GemmaSizeChecks::fail(const std::string& what) const {
  throw InvalidConfigurationError("Cannot build a " + family_ + " model from this configuration: " + what);
}

void GemmaSizeChecks::positive(const char* key, int64_t v) const {
  if (v < 1) fail(std::string(key) + " must be at least 1, got " + std::to_string(v));
  if (v > kMaxSize) fail(std::string(key) + " is too large (" + std::to_string(v) + ")");
}

void GemmaSizeChecks::layerCount(const char* key, int64_t v) const {
  if (v < 0 || v > kMaxLayers)
    fail(std::string(key) + " must be between 0 and " + std::to_string(kMaxLayers) + ", got " + std::to_string(v));
}

void GemmaSizeChecks::product(const char* what, int64_t a, int64_t b) const {
  if (a > kMaxSize / b) fail(std::string(what) + " is too large");
}

void GemmaSizeChecks::positiveNumber(const char* key, float v) const {
  if (!(std::isfinite(v) && v > 0)) fail(std::string(key) + " must be a positive number");
}

void GemmaSizeChecks::headSize(const char* key, int64_t v) const {
  positive(key, v);
  if (v % 2 != 0) fail(std::string(key) + " must be even for the rotary embedding, got " + std::to_string(v));
  if (v > 65536) fail(std::string(key) + " must be at most 65536, got " + std::to_string(v));
}

void GemmaSizeChecks::multiple(const char* aKey, int64_t a, const char* bKey, int64_t b) const {
  if (a % b != 0)
    fail(std::string(aKey) + " (" + std::to_string(a) + ") must be a multiple of " + bKey + " (" + std::to_string(b) +
         ")");
}

const KVCacheList* gemmaCheckedCaches(const KVCacheList* cache, size_t layers, const char* family) {
  if (!cache || cache->empty()) return nullptr;
  if (cache->size() != layers)
    throw std::invalid_argument(std::string(family) + ": expected " + std::to_string(layers) + " caches, got " +
                                std::to_string(cache->size()));
  return cache;
}

// ---------------------------------------------------------------- configuration

GemmaConfiguration GemmaConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  GemmaConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.headDimensions = r.decode<int64_t>("head_dim");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c._ropeTheta = r.decodeIfPresent<float>("rope_theta");
  c._ropeTraditional = r.decodeIfPresent<bool>("rope_traditional");
  c.hiddenActivation = r.decodeIfPresent<std::string>("hidden_activation");
  return c;
}

ConfigJSON GemmaConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["head_dim"] = headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  if (_ropeTheta) j["rope_theta"] = *_ropeTheta;
  if (_ropeTraditional) j["rope_traditional"] = *_ropeTraditional;
  if (hiddenActivation) j["hidden_activation"] = *hiddenActivation;
  return j;
}

void GemmaConfiguration::validateForConstruction() const {
  GemmaSizeChecks check("Gemma");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layerCount("num_hidden_layers", hiddenLayers);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.headSize("head_dim", headDimensions);
  check.product("num_attention_heads * head_dim", attentionHeads, headDimensions);
  check.positiveNumber("rope_theta", ropeTheta());
  tanhGelu();
}

bool GemmaConfiguration::tanhGelu() const {
  return blocks::tanhGelu("hidden_activation", hiddenActivation.value_or("gelu_pytorch_tanh"));
}

// ---------------------------------------------------------------- modules

GemmaAttention::GemmaAttention(const GemmaConfiguration& args_)
    : args(args_),
      nHeads(static_cast<int>(args_.attentionHeads)),
      nKVHeads(static_cast<int>(args_.kvHeads)),
      headDim(static_cast<int>(args_.headDimensions)),
      scale(std::pow(static_cast<float>(args_.headDimensions), -0.5f)) {
  const int H = static_cast<int>(args.hiddenSize);
  wq = std::make_shared<mx::nn::Linear>(H, nHeads * headDim, false);
  wk = std::make_shared<mx::nn::Linear>(H, nKVHeads * headDim, false);
  wv = std::make_shared<mx::nn::Linear>(H, nKVHeads * headDim, false);
  wo = std::make_shared<mx::nn::Linear>(nHeads * headDim, H, false);
  rope = std::make_shared<mx::nn::RoPE>(headDim, args.ropeTraditional(), args.ropeTheta(), 1.0f);
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("rope", rope);
}

mx::array GemmaAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto queries = mx::transpose(mx::reshape((*wq)(x), {B, L, nHeads, -1}), {0, 2, 1, 3});
  auto keys = mx::transpose(mx::reshape((*wk)(x), {B, L, nKVHeads, -1}), {0, 2, 1, 3});
  auto values = mx::transpose(mx::reshape((*wv)(x), {B, L, nKVHeads, -1}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  queries = (*rope)(queries, offset);
  keys = (*rope)(keys, offset);
  auto out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  return (*wo)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

GemmaMLP::GemmaMLP(int dimensions, int hiddenDimensions, bool tanhGelu_)
    : gate(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, false)),
      down(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, false)),
      up(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, false)),
      tanhGelu(tanhGelu_) {
  register_module("gate_proj", gate);
  register_module("down_proj", down);
  register_module("up_proj", up);
}

mx::array GemmaMLP::operator()(const mx::array& x) const {
  const auto g = (*gate)(x);
  return (*down)(mx::multiply(tanhGelu ? mx::nn::gelu_approx(g) : mx::nn::gelu(g), (*up)(x)));
}

GemmaTransformerBlock::GemmaTransformerBlock(const GemmaConfiguration& args)
    : attention(std::make_shared<GemmaAttention>(args)),
      mlp(std::make_shared<GemmaMLP>(static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize),
                                     args.tanhGelu())),
      inputLayerNorm(std::make_shared<Gemma::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<Gemma::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array GemmaTransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                            KVCache* cache) const {
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

GemmaModelInner::GemmaModelInner(const GemmaConfiguration& args_)
    : args(args_),
      vocabularySize(static_cast<int>(args_.vocabularySize)),
      numHiddenLayers(static_cast<int>(args_.hiddenLayers)),
      embedTokens(std::make_shared<mx::nn::Embedding>(vocabularySize, static_cast<int>(args_.hiddenSize))) {
  layers.reserve(static_cast<size_t>(numHiddenLayers));
  for (int i = 0; i < numHiddenLayers; ++i) layers.push_back(std::make_shared<GemmaTransformerBlock>(args));
  norm = std::make_shared<Gemma::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps);
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array GemmaModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  cache = gemmaCheckedCaches(cache, layers.size(), "GemmaModel");
  auto h = (*embedTokens)(inputs);
  const float s = std::sqrt(static_cast<float>(args.hiddenSize));
  h = mx::multiply(h, mx::array(s, h.dtype()));
  const AttentionMaskMode mask = createAttentionMask(h, cache ? (*cache)[0].get() : nullptr);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cache ? (*cache)[i].get() : nullptr);
  return (*norm)(h);
}

namespace {
const GemmaConfiguration& validated(const GemmaConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

GemmaModel::GemmaModel(const GemmaConfiguration& args)
    : vocabularySize(static_cast<int>(validated(args).vocabularySize)),
      modelType(args.modelType),
      model(std::make_shared<GemmaModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  register_module("model", model);
}

mx::array GemmaModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  return model->embedTokens->as_linear((*model)(inputs, cache));
}

std::shared_ptr<MessageGenerator> GemmaModel::messageGenerator(const Tokenizer&) const {
  return std::make_shared<NoSystemMessageGenerator>();
}

std::vector<std::shared_ptr<mx::nn::Module>> GemmaModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
