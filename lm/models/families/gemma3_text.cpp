#include "lm/models/families/gemma3_text.h"

#include <cmath>
#include <iostream>

#include "lm/runtime/cache/rotating_kv_cache.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "lm/runtime/layers/rope.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

Gemma3TextConfiguration Gemma3TextConfiguration::decode(const ConfigJSON& json) {
  const JSONReader top(json);
  const JSONReader r = top.has("text_config") ? top.nested("text_config") : top;
  Gemma3TextConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.hiddenSize = r.decode<int64_t>("hidden_size", c.hiddenSize);
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers", c.hiddenLayers);
  c.intermediateSize = r.decode<int64_t>("intermediate_size", c.intermediateSize);
  c.attentionHeads = r.decode<int64_t>("num_attention_heads", c.attentionHeads);
  c.headDim = r.decode<int64_t>("head_dim", c.headDim);
  c.rmsNormEps = r.decode<float>("rms_norm_eps", c.rmsNormEps);
  c.vocabularySize = r.decode<int64_t>("vocab_size", c.vocabularySize);
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.kvHeads);
  c.ropeTheta = r.decode<float>("rope_theta", c.ropeTheta);
  c.ropeLocalBaseFreq = r.decode<float>("rope_local_base_freq", c.ropeLocalBaseFreq);
  c.ropeTraditional = r.decode<bool>("rope_traditional", c.ropeTraditional);
  c.queryPreAttnScalar = r.decode<float>("query_pre_attn_scalar", c.queryPreAttnScalar);
  c.slidingWindow = r.decode<int64_t>("sliding_window", c.slidingWindow);
  c.slidingWindowPattern = r.decode<int64_t>("sliding_window_pattern", c.slidingWindowPattern);
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.layerTypes = r.decodeIfPresent<std::vector<std::string>>("layer_types");
  return c;
}

ConfigJSON Gemma3TextConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["head_dim"] = headDim;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["rope_local_base_freq"] = ropeLocalBaseFreq;
  j["rope_traditional"] = ropeTraditional;
  j["query_pre_attn_scalar"] = queryPreAttnScalar;
  j["sliding_window"] = slidingWindow;
  j["sliding_window_pattern"] = slidingWindowPattern;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  if (ropeScaling) {
    ConfigJSON m = ConfigJSON::object();
    for (const auto& [k, v] : *ropeScaling) {
      nlohmann::json e;
      to_json(e, v);
      m[k] = ConfigJSON::parse(e.dump());
    }
    j["rope_scaling"] = std::move(m);
  }
  if (layerTypes) j["layer_types"] = *layerTypes;
  return j;
}

void Gemma3TextConfiguration::validateForConstruction() const {
  GemmaSizeChecks check("Gemma3");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.positive("sliding_window_pattern", slidingWindowPattern);
  check.positive("sliding_window", slidingWindow);
  check.layerCount("num_hidden_layers", hiddenLayers);
  if (layerTypes) {
    if (static_cast<int64_t>(layerTypes->size()) < hiddenLayers)
      check.fail("layer_types has " + std::to_string(layerTypes->size()) + " entries, fewer than num_hidden_layers (" +
                 std::to_string(hiddenLayers) + ")");
    for (const auto& t : *layerTypes)
      if (t != "full_attention" && t != "sliding_attention") check.fail("unknown layer type '" + t + "' in layer_types");
  }
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.headSize("head_dim", headDim);
  check.product("num_attention_heads * head_dim", attentionHeads, headDim);
  check.positiveNumber("rope_theta", ropeTheta);
  check.positiveNumber("rope_local_base_freq", ropeLocalBaseFreq);
  check.positiveNumber("query_pre_attn_scalar", queryPreAttnScalar);
}

// ---------------------------------------------------------------- modules

Gemma3Attention::Gemma3Attention(const Gemma3TextConfiguration& args, int layerIdx_)
    : nHeads(static_cast<int>(args.attentionHeads)),
      nKVHeads(static_cast<int>(args.kvHeads)),
      repeats(nHeads / nKVHeads),
      headDim(static_cast<int>(args.headDim)),
      layerIdx(layerIdx_),
      scale(std::pow(args.queryPreAttnScalar, -0.5f)),
      isSliding(!args.isGlobalLayer(layerIdx_)),
      slidingWindow(static_cast<int>(args.slidingWindow)),
      slidingWindowPattern(static_cast<int>(args.slidingWindowPattern)) {
  const int H = static_cast<int>(args.hiddenSize);
  queryProj = std::make_shared<mx::nn::Linear>(H, nHeads * headDim, false);
  keyProj = std::make_shared<mx::nn::Linear>(H, nKVHeads * headDim, false);
  valueProj = std::make_shared<mx::nn::Linear>(H, nKVHeads * headDim, false);
  outputProj = std::make_shared<mx::nn::Linear>(nHeads * headDim, H, false);
  queryNorm = std::make_shared<Gemma::RMSNorm>(headDim, args.rmsNormEps);
  keyNorm = std::make_shared<Gemma::RMSNorm>(headDim, args.rmsNormEps);
  // Both kinds use the half-split layout whatever "rope_traditional" says.
  if (isSliding)
    rope = initializeRope(headDim, args.ropeLocalBaseFreq, false, std::nullopt, std::nullopt);
  else
    rope = initializeRope(headDim, args.ropeTheta, false, args.ropeScaling,
                          static_cast<int>(std::min<int64_t>(args.maxPositionEmbeddings, 1 << 30)));
  register_module("q_proj", queryProj);
  register_module("k_proj", keyProj);
  register_module("v_proj", valueProj);
  register_module("o_proj", outputProj);
  register_module("q_norm", queryNorm);
  register_module("k_norm", keyNorm);
  register_module("rope", rope);
}

mx::array Gemma3Attention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto queries = mx::transpose(mx::reshape((*queryProj)(x), {B, L, nHeads, -1}), {0, 2, 1, 3});
  auto keys = mx::transpose(mx::reshape((*keyProj)(x), {B, L, nKVHeads, -1}), {0, 2, 1, 3});
  auto values = mx::transpose(mx::reshape((*valueProj)(x), {B, L, nKVHeads, -1}), {0, 2, 1, 3});
  queries = (*queryNorm)(queries);
  keys = (*keyNorm)(keys);
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  queries = (*rope)(queries, offset);
  keys = (*rope)(keys, offset);
  auto out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  return (*outputProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

Gemma3MLP::Gemma3MLP(int dimensions, int hiddenDimensions)
    : gateProj(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, false)),
      downProj(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, false)),
      upProj(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, false)) {
  register_module("gate_proj", gateProj);
  register_module("down_proj", downProj);
  register_module("up_proj", upProj);
}

mx::array Gemma3MLP::operator()(const mx::array& x) const {
  return (*downProj)(mx::multiply(mx::nn::gelu_approx((*gateProj)(x)), (*upProj)(x)));
}

Gemma3TransformerBlock::Gemma3TransformerBlock(const Gemma3TextConfiguration& args, int layerIdx_)
    : numAttentionHeads(static_cast<int>(args.attentionHeads)),
      hiddenSize(static_cast<int>(args.hiddenSize)),
      layerIdx(layerIdx_) {
  selfAttention = std::make_shared<Gemma3Attention>(args, layerIdx);
  mlp = std::make_shared<Gemma3MLP>(hiddenSize, static_cast<int>(args.intermediateSize));
  inputLayerNorm = std::make_shared<Gemma::RMSNorm>(hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<Gemma::RMSNorm>(hiddenSize, args.rmsNormEps);
  preFeedforwardLayerNorm = std::make_shared<Gemma::RMSNorm>(hiddenSize, args.rmsNormEps);
  postFeedforwardLayerNorm = std::make_shared<Gemma::RMSNorm>(hiddenSize, args.rmsNormEps);
  register_module("self_attn", selfAttention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
  register_module("pre_feedforward_layernorm", preFeedforwardLayerNorm);
  register_module("post_feedforward_layernorm", postFeedforwardLayerNorm);
}

mx::array Gemma3TransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                             KVCache* cache) const {
  auto r = (*selfAttention)((*inputLayerNorm)(x), mask, cache);
  auto h = Gemma::clipResidual(x, (*postAttentionLayerNorm)(r));
  r = (*mlp)((*preFeedforwardLayerNorm)(h));
  return Gemma::clipResidual(h, (*postFeedforwardLayerNorm)(r));
}

Gemma3Model::Gemma3Model(const Gemma3TextConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      config(args) {
  layers.reserve(static_cast<size_t>(args.hiddenLayers));
  for (int i = 0; i < static_cast<int>(args.hiddenLayers); ++i)
    layers.push_back(std::make_shared<Gemma3TransformerBlock>(args, i));
  norm = std::make_shared<Gemma::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps);
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array Gemma3Model::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  cache = gemmaCheckedCaches(cache, layers.size(), "Gemma3TextModel");
  auto h = (*embedTokens)(inputs);
  // sqrt(H) as the checkpoints were trained with it: rounded to bfloat16.
  const float s = std::sqrt(static_cast<float>(config.hiddenSize));
  h = mx::multiply(h, mx::astype(mx::array(s, mx::bfloat16), h.dtype()));

  const size_t n = layers.size();
  auto layerCache = [&](size_t l) -> KVCache* { return cache && l < n ? (*cache)[l].get() : nullptr; };
  // Each kind's mask from the cache of its first layer; a kind no layer has never uses its
  // mask.
  size_t firstGlobal = n, firstSliding = n;
  for (size_t l = n; l-- > 0;) (config.isGlobalLayer(static_cast<int64_t>(l)) ? firstGlobal : firstSliding) = l;
  const AttentionMaskMode globalMask =
      firstGlobal < n ? createAttentionMask(h, layerCache(firstGlobal)) : AttentionMaskMode::none();
  const AttentionMaskMode slidingMask =
      firstSliding < n ? createAttentionMask(h, layerCache(firstSliding), static_cast<int>(config.slidingWindow))
                       : AttentionMaskMode::none();
  for (size_t l = 0; l < n; ++l)
    h = (*layers[l])(h, config.isGlobalLayer(static_cast<int64_t>(l)) ? globalMask : slidingMask, layerCache(l));
  return (*norm)(h);
}

namespace {
const Gemma3TextConfiguration& validated(const Gemma3TextConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

Gemma3TextModel::Gemma3TextModel(const Gemma3TextConfiguration& args)
    : model(std::make_shared<Gemma3Model>(validated(args))),
      lmHead(std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize),
                                              static_cast<int>(args.vocabularySize), false)),
      config(args) {
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array Gemma3TextModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  return (*lmHead)((*model)(inputs, cache));
}

PrepareResult gemmaWholePromptPrepare(const LMInput& input) {
  if (input.text.tokens.ndim() > 0 && input.text.tokens.shape(0) > 0) return PrepareResult::tokens(input.text);
  std::cout << "Warning: Preparing with empty prompt tokens." << std::endl;
  return PrepareResult::tokens(LMInput::Text(mx::zeros({0}, mx::int32)));
}

PrepareResult Gemma3TextModel::prepare(const LMInput& input, KVCacheList&, std::optional<int>) {
  return gemmaWholePromptPrepare(input);
}

KVCacheList Gemma3TextModel::newCache(const GenerateParameters*) const {
  KVCacheList caches;
  for (int64_t l = 0; l < config.hiddenLayers; ++l) {
    if (config.isGlobalLayer(l)) {
      auto c = std::make_shared<KVCacheSimple>();
      c->setStep(1024);
      caches.push_back(std::move(c));
    } else {
      caches.push_back(std::make_shared<RotatingKVCache>(config.slidingWindow, 0, 256));
    }
  }
  return caches;
}

void gemmaTrimRows(WeightMap& weights, const std::vector<std::string>& names, int64_t rows) {
  for (const auto& name : names) {
    auto it = weights.find(name);
    if (it == weights.end() || it->second.ndim() == 0 || it->second.shape(0) <= rows) continue;
    mx::Shape start(it->second.ndim(), 0), stop = it->second.shape();
    stop[0] = static_cast<int>(rows);
    it->second = mx::slice(it->second, start, stop);
  }
}

WeightMap Gemma3TextModel::sanitize(WeightMap weights) const {
  static const std::string prefix = "language_model.";
  bool combined = false;
  for (const auto& [k, v] : weights)
    if (k.rfind(prefix, 0) == 0) {
      combined = true;
      break;
    }
  if (combined) {
    WeightMap text;
    for (auto& [k, v] : weights)
      if (k.rfind(prefix, 0) == 0) text.emplace(k.substr(prefix.size()), v);
    weights = std::move(text);
  }
  gemmaTrimRows(weights,
                {"model.embed_tokens.weight", "model.embed_tokens.scales", "model.embed_tokens.biases",
                 "lm_head.weight", "lm_head.scales", "lm_head.biases"},
                config.vocabularySize);
  if (!weights.count("lm_head.weight"))
    for (const char* suffix : {"weight", "scales", "biases"}) {
      auto it = weights.find(std::string("model.embed_tokens.") + suffix);
      if (it != weights.end()) weights.insert_or_assign(std::string("lm_head.") + suffix, it->second);
    }
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> Gemma3TextModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
