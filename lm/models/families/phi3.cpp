#include "lm/models/families/phi3.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/rope.h"
#include "lm/models/blocks/stack.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "lm/runtime/layers/rope.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

RopeScalingWithFactorArrays RopeScalingWithFactorArrays::decode(const JSONReader& r) {
  RopeScalingWithFactorArrays s;
  s.longFactor = r.decodeIfPresent<std::vector<float>>("long_factor");
  s.shortFactor = r.decodeIfPresent<std::vector<float>>("short_factor");
  s.factor = r.decodeIfPresent<float>("factor");
  s.type = r.decodeIfPresent<std::string>("type");
  s.longMScale = r.decodeIfPresent<float>("long_mscale");
  s.shortMScale = r.decodeIfPresent<float>("short_mscale");
  return s;
}

ConfigJSON RopeScalingWithFactorArrays::encode() const {
  ConfigJSON j = ConfigJSON::object();
  if (longFactor) j["long_factor"] = *longFactor;
  if (shortFactor) j["short_factor"] = *shortFactor;
  if (factor) j["factor"] = *factor;
  if (type) j["type"] = *type;
  if (longMScale) j["long_mscale"] = *longMScale;
  if (shortMScale) j["short_mscale"] = *shortMScale;
  return j;
}

int64_t Phi3Configuration::ropeDim() const {
  const float w = partialRotaryFactor * static_cast<float>(headDim());
  if (!std::isfinite(w) || std::fabs(w) > 1e9f) return -1;
  return static_cast<int64_t>(w);
}

bool Phi3Configuration::usesLongRope() const {
  return ropeScaling && (ropeScaling->type == "su" || ropeScaling->type == "longrope") && ropeScaling->longFactor &&
         ropeScaling->shortFactor;
}

Phi3Configuration Phi3Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Phi3Configuration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", false);
  c.ropeScaling = r.decodeIfPresent<RopeScalingWithFactorArrays>("rope_scaling");
  c.partialRotaryFactor = r.decode<float>("partial_rotary_factor", 1.0f);
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.originalMaxPositionEmbeddings = r.decode<int64_t>("original_max_position_embeddings");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  c.slidingWindow = r.decodeIfPresent<int64_t>("sliding_window");
  return c;
}

std::optional<int> Phi3Configuration::attentionWindow() const {
  if (!slidingWindow || *slidingWindow >= maxPositionEmbeddings) return std::nullopt;
  return static_cast<int>(*slidingWindow);
}

Phi3Configuration Phi3Configuration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON Phi3Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = ropeScaling->encode();
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["original_max_position_embeddings"] = originalMaxPositionEmbeddings;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (slidingWindow) j["sliding_window"] = *slidingWindow;
  return j;
}

namespace {

// 1 / factor for "linear" scaling with a factor, else 1.
float plainRopeScale(const Phi3Configuration& c) {
  if (c.ropeScaling && c.ropeScaling->type == "linear" && c.ropeScaling->factor) return 1.0f / *c.ropeScaling->factor;
  return 1.0f;
}

}  // namespace

void Phi3Configuration::validateForConstruction() const {
  blocks::ConfigChecks check("Phi3");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layers("num_hidden_layers", hiddenLayers);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.givenOrDerivedHeadSize(headDim(), false);
  check.product("the fused projection width", {headDim(), attentionHeads + 2 * kvHeads});
  check.product("2 * intermediate_size", {2, intermediateSize});
  const int64_t r = ropeDim();
  if (r < 2 || r > headDim() || r % 2 != 0)
    check.fail("partial_rotary_factor must give an even rotary width between 2 and the head size (" +
               std::to_string(headDim()) + "), got " + std::to_string(r));
  check.positiveNumber("rope_theta", ropeTheta);
  // A window of no positions would leave every query nothing to attend to.
  if (slidingWindow) check.positive("sliding_window", *slidingWindow);
  if (usesLongRope()) {
    check.positive("max_position_embeddings", maxPositionEmbeddings);
    check.positive("original_max_position_embeddings", originalMaxPositionEmbeddings);
  } else if (const float s = plainRopeScale(*this); !std::isfinite(s) || s <= 0) {
    check.fail("rope_scaling factor must be a positive finite number");
  }
}

// ---------------------------------------------------------------- modules

Phi3Attention::Phi3Attention(const Phi3Configuration& args_)
    : args(args_),
      heads(static_cast<int>(args_.attentionHeads)),
      kvHeads(static_cast<int>(args_.kvHeads)),
      headDim(static_cast<int>(args_.headDim())),
      ropeDim(static_cast<int>(args_.ropeDim())) {
  const int D = static_cast<int>(args.hiddenSize);
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  wqkv = std::make_shared<mx::nn::Linear>(D, headDim * (heads + 2 * kvHeads), false);
  wo = std::make_shared<mx::nn::Linear>(heads * headDim, D, false);
  if (args.usesLongRope()) {
    // The magnitude scales follow from the two position counts, whatever the file says.
    rope = std::make_shared<SuScaledRoPE>(ropeDim, args.ropeTheta, static_cast<int>(args.maxPositionEmbeddings),
                                          static_cast<int>(args.originalMaxPositionEmbeddings),
                                          blocks::pairFactors(*args.ropeScaling->shortFactor, ropeDim),
                                          blocks::pairFactors(*args.ropeScaling->longFactor, ropeDim));
  } else {
    rope = std::make_shared<mx::nn::RoPE>(ropeDim, args.ropeTraditional, args.ropeTheta, plainRopeScale(args));
  }
  register_module("qkv_proj", wqkv);
  register_module("o_proj", wo);
  register_module("rope", rope);
}

mx::array Phi3Attention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto parts = mx::split((*wqkv)(x), mx::Shape{heads * headDim, (heads + kvHeads) * headDim}, -1);
  auto queries = mx::transpose(mx::reshape(parts[0], {B, L, heads, headDim}), {0, 2, 1, 3});
  auto keys = mx::transpose(mx::reshape(parts[1], {B, L, kvHeads, headDim}), {0, 2, 1, 3});
  auto values = mx::transpose(mx::reshape(parts[2], {B, L, kvHeads, headDim}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  queries = (*rope)(queries, offset);
  keys = (*rope)(keys, offset);
  auto out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  return (*wo)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, heads * headDim}));
}

Phi3MLP::Phi3MLP(int dimensions, int hiddenDimensions)
    : gate_up(std::make_shared<mx::nn::Linear>(dimensions, 2 * hiddenDimensions, false)),
      down(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, false)) {
  register_module("gate_up_proj", gate_up);
  register_module("down_proj", down);
}

mx::array Phi3MLP::operator()(const mx::array& x) const {
  auto halves = mx::split((*gate_up)(x), 2, -1);
  return (*down)(mx::nn::silu_multiply(halves[0], halves[1]));
}

Phi3TransformerBlock::Phi3TransformerBlock(const Phi3Configuration& args)
    : attention(std::make_shared<Phi3Attention>(args)),
      mlp(std::make_shared<Phi3MLP>(static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize))),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array Phi3TransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

Phi3ModelInner::Phi3ModelInner(const Phi3Configuration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<Phi3TransformerBlock>(args));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
  window = args.attentionWindow();
}

mx::array Phi3ModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  blocks::layerCaches("Phi3Model", cache, layers.size());
  auto h = (*embedTokens)(inputs);
  const AttentionMaskMode mask =
      createAttentionMask(h, cache && !cache->empty() ? (*cache)[0].get() : nullptr, window);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cache ? (*cache)[i].get() : nullptr);
  return (*norm)(h);
}

namespace {
const Phi3Configuration& validated(const Phi3Configuration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

Phi3Model::Phi3Model(const Phi3Configuration& args_)
    : args(validated(args_)),
      vocabularySize(static_cast<int>(args_.vocabularySize)),
      model(std::make_shared<Phi3ModelInner>(args_)),
      kvHeads_(static_cast<size_t>(args_.hiddenLayers), static_cast<int>(args_.kvHeads)) {
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array Phi3Model::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto out = (*model)(inputs, cache && !cache->empty() ? cache : nullptr);
  if (args.tieWordEmbeddings) return model->embedTokens->as_linear(out);
  if (!lmHead) throw std::runtime_error("Model configuration error: Neither tied embeddings nor lm_head is available");
  return (*lmHead)(out);
}

KVCacheList Phi3Model::newCache(const GenerateParameters* parameters) const {
  const auto window = args.attentionWindow();
  return blocks::layerCacheList(model->layers.size(), window ? std::optional<int64_t>(*window) : std::nullopt,
                               parameters);
}

std::vector<std::shared_ptr<mx::nn::Module>> Phi3Model::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
