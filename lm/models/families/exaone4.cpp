#include "lm/models/families/exaone4.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "lm/runtime/layers/rope.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

namespace {
int ropePositions(int64_t maxPositionEmbeddings) {
  return static_cast<int>(std::clamp<int64_t>(maxPositionEmbeddings, 0, std::numeric_limits<int32_t>::max()));
}
}  // namespace

std::optional<bool> Exaone4Configuration::isLocal(int64_t layer) const {
  if (!slidingWindowPattern) return std::nullopt;
  const auto& s = *slidingWindowPattern;
  if (s.empty()) return false;
  return s[static_cast<size_t>(layer % static_cast<int64_t>(s.size()))] == 'L';
}

Exaone4Configuration Exaone4Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Exaone4Configuration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.ropeTheta = r.decode<float>("rope_theta");
  c.headDim = r.decode<int64_t>("head_dim");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings");
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.slidingWindow = r.decodeIfPresent<int64_t>("sliding_window");
  // Published configurations write the pattern either as letters ("LLLG") or as its period
  // (4): every period-th layer global, the others local.
  if (r.contains("sliding_window_pattern") && r.json().at("sliding_window_pattern").is_number()) {
    const auto period = r.decode<int64_t>("sliding_window_pattern");
    if (period < 1 || period > 4096) r.corrupted("sliding_window_pattern", "sliding_window_pattern must be between 1 and 4096");
    c.slidingWindowPattern = std::string(static_cast<size_t>(period - 1), 'L') + "G";
  } else {
    c.slidingWindowPattern = r.decodeIfPresent<std::string>("sliding_window_pattern");
  }
  return c;
}

ConfigJSON Exaone4Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["head_dim"] = headDim;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  if (slidingWindow) j["sliding_window"] = *slidingWindow;
  if (slidingWindowPattern) j["sliding_window_pattern"] = *slidingWindowPattern;
  return j;
}

void Exaone4Configuration::validateForConstruction() const {
  blocks::ConfigChecks check("Exaone4");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", hiddenLayers);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.positive("head_dim", headDim);
  check.headSize(headDim);
  check.product("the number of heads times the head size", {attentionHeads, headDim});
  check.positiveNumber("rope_theta", ropeTheta);
  if (slidingWindowPattern && slidingWindowPattern->empty()) check.fail("sliding_window_pattern must not be empty");
  if (slidingWindow) check.positive("sliding_window", *slidingWindow);
  blocks::linearRopeScale(ropeScaling);
  try {
    initializeRope(static_cast<int>(headDim), ropeTheta, false, ropeScaling, ropePositions(maxPositionEmbeddings));
  } catch (const std::invalid_argument& e) {
    check.fail(e.what());
  }
}

Exaone4Attention::Exaone4Attention(const Exaone4Configuration& args_, std::optional<bool> local)
    : args(args_),
      scale(std::pow(static_cast<float>(args_.headDim), -0.5f)),
      isLocal(local.value_or(false)),
      useRope(local.value_or(true)),
      heads(static_cast<int>(args_.attentionHeads)),
      kvHeads(static_cast<int>(args_.kvHeads)) {
  const int E = static_cast<int>(args.hiddenSize), D = static_cast<int>(args.headDim);
  qProj = std::make_shared<mx::nn::Linear>(E, heads * D, false);
  kProj = std::make_shared<mx::nn::Linear>(E, kvHeads * D, false);
  vProj = std::make_shared<mx::nn::Linear>(E, kvHeads * D, false);
  oProj = std::make_shared<mx::nn::Linear>(heads * D, E, false);
  qNorm = std::make_shared<mx::nn::RMSNorm>(D, args.rmsNormEps);
  kNorm = std::make_shared<mx::nn::RMSNorm>(D, args.rmsNormEps);
  if (useRope)
    rope = initializeRope(D, args.ropeTheta, false, args.ropeScaling, ropePositions(args.maxPositionEmbeddings));
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
  register_module("rope", rope);
}

mx::array Exaone4Attention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto q = mx::transpose((*qNorm)(mx::reshape((*qProj)(x), {B, L, heads, -1})), {0, 2, 1, 3});
  auto k = mx::transpose((*kNorm)(mx::reshape((*kProj)(x), {B, L, kvHeads, -1})), {0, 2, 1, 3});
  auto v = mx::transpose(mx::reshape((*vProj)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  if (rope) {
    const int offset = cache ? static_cast<int>(cache->offset()) : 0;
    q = (*rope)(q, offset);
    k = (*rope)(k, offset);
  }
  auto out = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*oProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

Exaone4MLP::Exaone4MLP(int dimensions, int hiddenDimensions)
    : gate(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, false)),
      down(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, false)),
      up(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, false)) {
  register_module("gate_proj", gate);
  register_module("down_proj", down);
  register_module("up_proj", up);
}

mx::array Exaone4MLP::operator()(const mx::array& x) const {
  return (*down)(mx::nn::silu_multiply((*gate)(x), (*up)(x)));
}

Exaone4TransformerBlock::Exaone4TransformerBlock(const Exaone4Configuration& args, std::optional<bool> local)
    : attention(std::make_shared<Exaone4Attention>(args, local)),
      mlp(std::make_shared<Exaone4MLP>(static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize))),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postFeedforwardLayerNorm(
          std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
  register_module("post_feedforward_layernorm", postFeedforwardLayerNorm);
}

mx::array Exaone4TransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                              KVCache* cache) const {
  auto h = mx::add(x, (*postAttentionLayerNorm)((*attention)(x, mask, cache)));
  return mx::add(h, (*postFeedforwardLayerNorm)((*mlp)(h)));
}

Exaone4ModelInner::Exaone4ModelInner(const Exaone4Configuration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      slidingWindow(args.slidingWindow) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Exaone4TransformerBlock>(args, args.isLocal(i)));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array Exaone4ModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  blocks::layerCaches("Exaone4Model", cache, layers.size(), blocks::CacheCount::atLeast);
  auto h = (*embedTokens)(inputs);
  // Windowed layers see only their window; the others every position. Each kind takes
  // its mask from the first cache of its own kind.
  std::optional<size_t> firstLocal, firstGlobal;
  for (size_t i = 0; i < layers.size(); ++i) {
    const bool windowed = layers[i]->attention->isLocal && slidingWindow;
    auto& first = windowed ? firstLocal : firstGlobal;
    if (!first) first = i;
  }
  AttentionMaskMode localMask, globalMask;
  if (firstLocal)
    localMask = createAttentionMask(h, blocks::cacheAt(cache, *firstLocal), static_cast<int>(*slidingWindow));
  if (firstGlobal) globalMask = createAttentionMask(h, blocks::cacheAt(cache, *firstGlobal));
  for (size_t i = 0; i < layers.size(); ++i) {
    const bool windowed = layers[i]->attention->isLocal && slidingWindow;
    h = (*layers[i])(h, windowed ? localMask : globalMask, blocks::cacheAt(cache, i));
  }
  return (*norm)(h);
}

namespace {
const Exaone4Configuration& validated(const Exaone4Configuration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

Exaone4Model::Exaone4Model(const Exaone4Configuration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      model(std::make_shared<Exaone4ModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array Exaone4Model::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto h = (*model)(inputs, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->as_linear(h);
}

KVCacheList Exaone4Model::newCache(const GenerateParameters*) const {
  KVCacheList caches;
  for (const auto& layer : model->layers) {
    if (layer->attention->isLocal && configuration.slidingWindow)
      caches.push_back(std::make_shared<RotatingKVCache>(*configuration.slidingWindow, 0, 256));
    else
      caches.push_back(std::make_shared<KVCacheSimple>());
  }
  return caches;
}

WeightMap Exaone4Model::sanitize(WeightMap weights) const {
  if (!configuration.tieWordEmbeddings) return weights;
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.rfind("lm_head.", 0) == 0 ? weights.erase(it) : std::next(it);
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> Exaone4Model::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
