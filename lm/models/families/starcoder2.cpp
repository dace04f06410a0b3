#include "lm/models/families/starcoder2.h"

#include <algorithm>
#include <climits>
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

Starcoder2Configuration Starcoder2Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Starcoder2Configuration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings", 16384);
  c.normEpsilon = r.decode<float>("norm_epsilon", 1e-5f);
  c.normType = r.decode<std::string>("norm_type", "layer_norm");
  c.vocabularySize = r.decode<int64_t>("vocab_size", 49152);
  c.ropeTheta = r.decode<float>("rope_theta", 100000.0f);
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", true);
  c.hiddenAct = r.decode<std::string>("hidden_act", c.hiddenAct);
  c.slidingWindow = r.decodeIfPresent<int64_t>("sliding_window");
  c.useBias = r.decode<bool>("use_bias", true);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  return c;
}

Starcoder2Configuration Starcoder2Configuration::decode(std::string_view bytes) {
  return decode(parseConfigJSON(bytes));
}

ConfigJSON Starcoder2Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["norm_epsilon"] = normEpsilon;
  j["norm_type"] = normType;
  j["vocab_size"] = vocabularySize;
  j["rope_theta"] = ropeTheta;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["hidden_act"] = hiddenAct;
  if (slidingWindow) j["sliding_window"] = *slidingWindow;
  j["use_bias"] = useBias;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  return j;
}

void Starcoder2Configuration::validateForConstruction() const {
  blocks::ConfigChecks check("Starcoder2");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layers("num_hidden_layers", hiddenLayers);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.givenOrDerivedHeadSize(headDim(), false);
  check.positiveNumber("rope_theta", ropeTheta);
  // A window of no positions would leave every query nothing to attend to.
  if (slidingWindow) check.positive("sliding_window", *slidingWindow);
  blocks::tanhGelu("hidden_act", hiddenAct);
  makeRope();
}

std::shared_ptr<mx::nn::RoPE> Starcoder2Configuration::makeRope() const {
  try {
    return initializeRope(static_cast<int>(headDim()), ropeTheta, false, ropeScaling,
                          static_cast<int>(std::min<int64_t>(maxPositionEmbeddings, INT32_MAX)));
  } catch (const std::invalid_argument& e) {
    throw InvalidConfigurationError(std::string("Cannot build a Starcoder2 model from this configuration: ") +
                                    e.what());
  }
}

Starcoder2Attention::Starcoder2Attention(const Starcoder2Configuration& args_)
    : args(args_),
      heads(static_cast<int>(args_.attentionHeads)),
      kvHeads(static_cast<int>(args_.kvHeads)),
      headDim(static_cast<int>(args_.headDim())) {
  const int D = static_cast<int>(args.hiddenSize);
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  wq = std::make_shared<mx::nn::Linear>(D, heads * headDim, args.useBias);
  wk = std::make_shared<mx::nn::Linear>(D, kvHeads * headDim, args.useBias);
  wv = std::make_shared<mx::nn::Linear>(D, kvHeads * headDim, args.useBias);
  wo = std::make_shared<mx::nn::Linear>(heads * headDim, D, args.useBias);
  rope = args.makeRope();
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("rope", rope);
}

mx::array Starcoder2Attention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto queries = mx::transpose(mx::reshape((*wq)(x), {B, L, heads, headDim}), {0, 2, 1, 3});
  auto keys = mx::transpose(mx::reshape((*wk)(x), {B, L, kvHeads, headDim}), {0, 2, 1, 3});
  auto values = mx::transpose(mx::reshape((*wv)(x), {B, L, kvHeads, headDim}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  queries = (*rope)(queries, offset);
  keys = (*rope)(keys, offset);
  auto out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  return (*wo)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, heads * headDim}));
}

Starcoder2MLP::Starcoder2MLP(int dimensions, int hiddenDimensions, bool tanhGelu_, bool bias)
    : cFc(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, bias)),
      cProj(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, bias)),
      tanhGelu(tanhGelu_) {
  register_module("c_fc", cFc);
  register_module("c_proj", cProj);
}

mx::array Starcoder2MLP::operator()(const mx::array& x) const {
  const auto h = (*cFc)(x);
  return (*cProj)(tanhGelu ? mx::nn::gelu_approx(h) : mx::nn::gelu(h));
}

Starcoder2TransformerBlock::Starcoder2TransformerBlock(const Starcoder2Configuration& args)
    : attention(std::make_shared<Starcoder2Attention>(args)),
      mlp(std::make_shared<Starcoder2MLP>(static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize),
                                          blocks::tanhGelu("hidden_act", args.hiddenAct), args.useBias)),
      inputLayerNorm(std::make_shared<mx::nn::LayerNorm>(static_cast<int>(args.hiddenSize), args.normEpsilon)),
      postAttentionLayerNorm(std::make_shared<mx::nn::LayerNorm>(static_cast<int>(args.hiddenSize), args.normEpsilon)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array Starcoder2TransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                                 KVCache* cache) const {
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

Starcoder2ModelInner::Starcoder2ModelInner(const Starcoder2Configuration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::LayerNorm>(static_cast<int>(args.hiddenSize), args.normEpsilon)) {
  if (args.slidingWindow) slidingWindow = static_cast<int>(*args.slidingWindow);
  for (int64_t i = 0; i < args.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Starcoder2TransformerBlock>(args));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array Starcoder2ModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  blocks::layerCaches("Starcoder2Model", cache, layers.size());
  auto h = (*embedTokens)(inputs);
  // Every layer attends to the last `sliding_window` positions when the configuration
  // sets one.
  const AttentionMaskMode mask =
      createAttentionMask(h, cache && !cache->empty() ? (*cache)[0].get() : nullptr, slidingWindow);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cache ? (*cache)[i].get() : nullptr);
  return (*norm)(h);
}

namespace {
const Starcoder2Configuration& validated(const Starcoder2Configuration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

Starcoder2Model::Starcoder2Model(const Starcoder2Configuration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      tieWordEmbeddings(args.tieWordEmbeddings),
      model(std::make_shared<Starcoder2ModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  if (!tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array Starcoder2Model::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto out = (*model)(inputs, cache && !cache->empty() ? cache : nullptr);
  return tieWordEmbeddings ? model->embedTokens->as_linear(out) : (*lmHead)(out);
}

KVCacheList Starcoder2Model::newCache(const GenerateParameters* parameters) const {
  return blocks::layerCacheList(model->layers.size(), configuration.slidingWindow, parameters);
}

std::vector<std::shared_ptr<mx::nn::Module>> Starcoder2Model::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
