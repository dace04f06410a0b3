#include "lm/models/families/phi.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

int64_t PhiConfiguration::rotaryWidth() const {
  const float w = partialRotaryFactor * static_cast<float>(headDim());
  if (!std::isfinite(w) || std::fabs(w) > 1e9f) return -1;
  return static_cast<int64_t>(w);
}

PhiConfiguration PhiConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  PhiConfiguration c;
  c.maxPositionalEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.attentionHeads);
  c.partialRotaryFactor = r.decode<float>("partial_rotary_factor");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.layerNormEps = r.decode<float>("layer_norm_eps");
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  return c;
}

PhiConfiguration PhiConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON PhiConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["max_position_embeddings"] = maxPositionalEmbeddings;
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["num_attention_heads"] = attentionHeads;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_key_value_heads"] = kvHeads;
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["intermediate_size"] = intermediateSize;
  j["layer_norm_eps"] = layerNormEps;
  j["rope_theta"] = ropeTheta;
  return j;
}

void PhiConfiguration::validateForConstruction() const {
  blocks::ConfigChecks check("Phi");
  check.positive("num_attention_heads", attentionHeads);
  if (hiddenSize % attentionHeads != 0) throw InvalidConfigurationError("hidden_size must be divisible by num_heads");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_key_value_heads", kvHeads);
  check.layers("num_hidden_layers", hiddenLayers);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  const int64_t width = rotaryWidth();
  if (width < 2 || width > headDim() || width % 2 != 0)
    check.fail("partial_rotary_factor must give an even rotary width between 2 and the head size (" +
               std::to_string(headDim()) + "), got " + std::to_string(width));
  check.positiveNumber("rope_theta", ropeTheta);
}

PhiAttention::PhiAttention(const PhiConfiguration& args_)
    : args(args_),
      heads(static_cast<int>(args_.attentionHeads)),
      kvHeads(static_cast<int>(args_.kvHeads)),
      headDim(static_cast<int>(args_.headDim())) {
  const int D = static_cast<int>(args.hiddenSize);
  wq = std::make_shared<mx::nn::Linear>(D, heads * headDim, true);
  wk = std::make_shared<mx::nn::Linear>(D, kvHeads * headDim, true);
  wv = std::make_shared<mx::nn::Linear>(D, kvHeads * headDim, true);
  dense = std::make_shared<mx::nn::Linear>(heads * headDim, D, true);
  rope = std::make_shared<mx::nn::RoPE>(static_cast<int>(args.rotaryWidth()), false, args.ropeTheta, 1.0f);
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("dense", dense);
  register_module("rope", rope);
}

mx::array PhiAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto queries = mx::transpose(mx::reshape((*wq)(x), {B, L, heads, headDim}), {0, 2, 1, 3});
  auto keys = mx::transpose(mx::reshape((*wk)(x), {B, L, kvHeads, headDim}), {0, 2, 1, 3});
  auto values = mx::transpose(mx::reshape((*wv)(x), {B, L, kvHeads, headDim}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  queries = (*rope)(queries, offset);
  keys = (*rope)(keys, offset);
  const float scale = std::sqrt(1.0f / static_cast<float>(queries.shape(-1)));
  auto out = attentionWithCacheUpdate(mx::astype(queries, mx::float32), keys, values, cache, scale, mask);
  out = mx::astype(out, values.dtype());
  return (*dense)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

PhiMLP::PhiMLP(const PhiConfiguration& args)
    : fc1(std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize),
                                           true)),
      fc2(std::make_shared<mx::nn::Linear>(static_cast<int>(args.intermediateSize), static_cast<int>(args.hiddenSize),
                                           true)) {
  register_module("fc1", fc1);
  register_module("fc2", fc2);
}

mx::array PhiMLP::operator()(const mx::array& x) const { return (*fc2)(mx::nn::gelu_approx((*fc1)(x))); }

PhiDecoderLayer::PhiDecoderLayer(const PhiConfiguration& args)
    : selfAttention(std::make_shared<PhiAttention>(args)),
      inputLayerNorm(std::make_shared<mx::nn::LayerNorm>(static_cast<int>(args.hiddenSize), args.layerNormEps)),
      mlp(std::make_shared<PhiMLP>(args)) {
  register_module("self_attn", selfAttention);
  register_module("input_layernorm", inputLayerNorm);
  register_module("mlp", mlp);
}

mx::array PhiDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto h = (*inputLayerNorm)(x);
  return mx::add(mx::add((*selfAttention)(h, mask, cache), (*mlp)(h)), x);
}

PhiModelInner::PhiModelInner(const PhiConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      finalLayerNorm(std::make_shared<mx::nn::LayerNorm>(static_cast<int>(args.hiddenSize), args.layerNormEps)) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<PhiDecoderLayer>(args));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("final_layernorm", finalLayerNorm);
}

mx::array PhiModelInner::operator()(const mx::array& inputs, const AttentionMaskMode& mask,
                                    const KVCacheList* cache) const {
  blocks::layerCaches("PhiModel", cache, layers.size());
  auto x = (*embedTokens)(inputs);
  for (size_t i = 0; i < layers.size(); ++i) x = (*layers[i])(x, mask, cache ? (*cache)[i].get() : nullptr);
  return (*finalLayerNorm)(x);
}

namespace {
const PhiConfiguration& validated(const PhiConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

PhiModel::PhiModel(const PhiConfiguration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      model(std::make_shared<PhiModelInner>(args)),
      lmHead(std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, true)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array PhiModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  const KVCacheList* c = cache && !cache->empty() ? cache : nullptr;
  // The mask follows from the token ids: their second axis is the sequence length.
  const AttentionMaskMode mask = createAttentionMaskForCache(inputs.shape(1), c ? (*c)[0].get() : nullptr);
  return (*lmHead)((*model)(inputs, mask, c));
}

std::vector<std::shared_ptr<mx::nn::Module>> PhiModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
