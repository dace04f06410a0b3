#include "lm/models/families/gemma2.h"

#include <cmath>
#include <limits>
#include <tuple>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

Gemma2Configuration Gemma2Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Gemma2Configuration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.headDimensions = r.decode<int64_t>("head_dim");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", false);
  c.attnLogitSoftcapping = r.decode<float>("attn_logit_softcapping");
  c.finalLogitSoftcapping = r.decode<float>("final_logit_softcapping");
  c.queryPreAttnScalar = r.decode<float>("query_pre_attn_scalar");
  c.slidingWindow = r.decodeIfPresent<int64_t>("sliding_window");
  c.hiddenActivation = r.decodeIfPresent<std::string>("hidden_activation");
  return c;
}

ConfigJSON Gemma2Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["head_dim"] = headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  j["attn_logit_softcapping"] = attnLogitSoftcapping;
  j["final_logit_softcapping"] = finalLogitSoftcapping;
  j["query_pre_attn_scalar"] = queryPreAttnScalar;
  if (slidingWindow) j["sliding_window"] = *slidingWindow;
  if (hiddenActivation) j["hidden_activation"] = *hiddenActivation;
  return j;
}

void Gemma2Configuration::validateForConstruction() const {
  GemmaSizeChecks check("Gemma2");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layerCount("num_hidden_layers", hiddenLayers);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.headSize("head_dim", headDimensions);
  check.product("num_attention_heads * head_dim", attentionHeads, headDimensions);
  check.positiveNumber("rope_theta", ropeTheta);
  // A cap of zero divides every score by zero; a non-positive scalar has no real root.
  check.positiveNumber("attn_logit_softcapping", attnLogitSoftcapping);
  check.positiveNumber("final_logit_softcapping", finalLogitSoftcapping);
  check.positiveNumber("query_pre_attn_scalar", queryPreAttnScalar);
  check.positive("sliding_window", window());
  tanhGelu();
}

bool Gemma2Configuration::tanhGelu() const {
  return blocks::tanhGelu("hidden_activation", hiddenActivation.value_or("gelu_pytorch_tanh"));
}

// ---------------------------------------------------------------- modules

Gemma2Attention::Gemma2Attention(const Gemma2Configuration& args_)
    : args(args_),
      scale(std::pow(args_.queryPreAttnScalar, -0.5f)),
      logitSoftCap(args_.attnLogitSoftcapping),
      headDim(static_cast<int>(args_.headDimensions)),
      nHeads(static_cast<int>(args_.attentionHeads)),
      nKVHeads(static_cast<int>(args_.kvHeads)),
      repeats(nHeads / nKVHeads) {
  const int H = static_cast<int>(args.hiddenSize);
  wq = std::make_shared<mx::nn::Linear>(H, nHeads * headDim, false);
  wk = std::make_shared<mx::nn::Linear>(H, nKVHeads * headDim, false);
  wv = std::make_shared<mx::nn::Linear>(H, nKVHeads * headDim, false);
  wo = std::make_shared<mx::nn::Linear>(nHeads * headDim, H, false);
  rope = std::make_shared<mx::nn::RoPE>(headDim, args.ropeTraditional, args.ropeTheta, 1.0f);
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("rope", rope);
}

mx::array Gemma2Attention::operator()(const mx::array& x, const std::optional<mx::array>& mask,
                                      KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto queries = mx::transpose(mx::reshape((*wq)(x), {B, L, nHeads, -1}), {0, 2, 1, 3});
  auto keys = mx::transpose(mx::reshape((*wk)(x), {B, L, nKVHeads, -1}), {0, 2, 1, 3});
  auto values = mx::transpose(mx::reshape((*wv)(x), {B, L, nKVHeads, -1}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  queries = (*rope)(queries, offset);
  keys = (*rope)(keys, offset);
  if (cache) std::tie(keys, values) = cache->update(keys, values);
  const int S = keys.shape(2);

  queries = mx::multiply(queries, mx::array(scale, queries.dtype()));
  if (repeats >= 2) {
    // Each key/value head serves `repeats` consecutive query heads, by broadcasting.
    queries = mx::reshape(queries, {B, nKVHeads, repeats, L, headDim});
    keys = mx::expand_dims(keys, 2);
    values = mx::expand_dims(values, 2);
  }
  auto scores = mx::matmul(queries, mx::swapaxes(keys, -1, -2));
  scores = mx::nn::softcap(scores, logitSoftCap);
  if (mask) {
    auto m = *mask;
    if (m.shape(-1) != S)
      throw std::invalid_argument("Gemma2Attention: a mask of " + std::to_string(m.shape(-1)) + " columns for " +
                                  std::to_string(S) + " keys");
    scores = mx::where(m, scores, mx::array(-std::numeric_limits<float>::infinity(), scores.dtype()));
  }
  auto weights = mx::softmax(scores, {-1}, true);
  auto out = mx::matmul(weights, values);
  if (repeats >= 2) out = mx::reshape(out, {B, nHeads, L, headDim});
  return (*wo)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

Gemma2TransformerBlock::Gemma2TransformerBlock(const Gemma2Configuration& args) {
  const int H = static_cast<int>(args.hiddenSize);
  attention = std::make_shared<Gemma2Attention>(args);
  mlp = std::make_shared<Gemma2MLP>(H, static_cast<int>(args.intermediateSize), args.tanhGelu());
  inputLayerNorm = std::make_shared<Gemma::RMSNorm>(H, args.rmsNormEps);
  preFeedforwardLayerNorm = std::make_shared<Gemma::RMSNorm>(H, args.rmsNormEps);
  postFeedforwardLayerNorm = std::make_shared<Gemma::RMSNorm>(H, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<Gemma::RMSNorm>(H, args.rmsNormEps);
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("pre_feedforward_layernorm", preFeedforwardLayerNorm);
  register_module("post_feedforward_layernorm", postFeedforwardLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array Gemma2TransformerBlock::operator()(const mx::array& x, const std::optional<mx::array>& mask,
                                             KVCache* cache) const {
  auto h = mx::add(x, (*postAttentionLayerNorm)((*attention)((*inputLayerNorm)(x), mask, cache)));
  return mx::add(h, (*postFeedforwardLayerNorm)((*mlp)((*preFeedforwardLayerNorm)(h))));
}

Gemma2ModelInner::Gemma2ModelInner(const Gemma2Configuration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      hiddenScale(std::sqrt(static_cast<float>(args.hiddenSize))),
      slidingWindow(static_cast<int>(args.window())) {
  layers.reserve(static_cast<size_t>(args.hiddenLayers));
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<Gemma2TransformerBlock>(args));
  norm = std::make_shared<Gemma::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps);
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array Gemma2ModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  cache = gemmaCheckedCaches(cache, layers.size(), "Gemma2Model");
  auto h = (*embedTokens)(inputs);
  h = mx::multiply(h, mx::array(hiddenScale, h.dtype()));
  // The causal masks over the keys the caches return: every held position for a growing
  // cache; for a rotating one its own window-limited array, aligned with what it keeps once
  // positions have been dropped. The sliding layers take theirs from layer 0's cache, the
  // others from layer 1's.
  const int L = h.shape(1);
  auto maskFor = [&](size_t layer, std::optional<int> window) -> std::optional<mx::array> {
    if (cache) {
      if (layer >= cache->size()) return std::nullopt;
      auto m = (*cache)[layer]->makeMask(L, window, true);
      if (m.isArray()) return m.mask();
      return std::nullopt;
    }
    if (L < 2) return std::nullopt;
    return createCausalMask(L, 0, window);
  };
  const std::optional<mx::array> slidingMask = maskFor(0, slidingWindow), globalMask = maskFor(1, std::nullopt);
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, Gemma2Configuration::isSliding(static_cast<int64_t>(i)) ? slidingMask : globalMask,
                     cache ? (*cache)[i].get() : nullptr);
  return (*norm)(h);
}

namespace {
const Gemma2Configuration& validated(const Gemma2Configuration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

Gemma2Model::Gemma2Model(const Gemma2Configuration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      model(std::make_shared<Gemma2ModelInner>(args)),
      logitSoftCap(args.finalLogitSoftcapping),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  register_module("model", model);
}

mx::array Gemma2Model::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto logits = model->embedTokens->as_linear((*model)(inputs, cache));
  return mx::nn::softcap(logits, logitSoftCap);
}

KVCacheList Gemma2Model::newCache(const GenerateParameters* parameters) const {
  KVCacheList caches = defaultNewCache(model->layers.size(), parameters);
  for (size_t i = 0; i < caches.size(); i += 2)
    caches[i] = std::make_shared<RotatingKVCache>(configuration.window(), 0, 256);
  return caches;
}

std::shared_ptr<MessageGenerator> Gemma2Model::messageGenerator(const Tokenizer&) const {
  return std::make_shared<NoSystemMessageGenerator>();
}

std::vector<std::shared_ptr<mx::nn::Module>> Gemma2Model::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
