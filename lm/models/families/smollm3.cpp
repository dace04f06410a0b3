#include "lm/models/families/smollm3.h"

#include <cmath>
#include <stdexcept>

#include "lm/models/families/dense_family_support.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

int64_t SmolLM3Configuration::headDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

std::vector<int64_t> SmolLM3Configuration::deriveNoRopeLayers(int64_t layers, int64_t interval) {
  std::vector<int64_t> out;
  if (layers <= 0) return out;
  if (interval == 0) throw std::invalid_argument("no_rope_layer_interval must not be 0");
  // Bounded: a larger count is refused before any network is built.
  const int64_t n = std::min<int64_t>(layers, 1 << 20);
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out.push_back((i + 1) % interval == 0 ? 0 : 1);
  return out;
}

SmolLM3Configuration SmolLM3Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  SmolLM3Configuration c;
  c.modelType = r.decode<std::string>("model_type", "smollm3");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.headDimensions = r.decodeIfPresent<int64_t>("head_dim");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = r.decodeIfPresent<int64_t>("max_position_embeddings");
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", false);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", true);
  c.attentionBias = r.decode<bool>("attention_bias", false);
  c.mlpBias = r.decode<bool>("mlp_bias", false);
  c.noRopeLayerInterval = r.decode<int64_t>("no_rope_layer_interval", 4);
  if (auto list = r.decodeIfPresent<std::vector<int64_t>>("no_rope_layers")) {
    c.noRopeLayers = std::move(*list);
  } else {
    if (c.hiddenLayers > 0 && c.noRopeLayerInterval == 0)
      r.corrupted("no_rope_layer_interval", "no_rope_layer_interval must not be 0 when no_rope_layers is absent");
    c.noRopeLayers = deriveNoRopeLayers(c.hiddenLayers, c.noRopeLayerInterval);
  }
  return c;
}

SmolLM3Configuration SmolLM3Configuration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON SmolLM3Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  if (headDimensions) j["head_dim"] = *headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = dense::encodeScaling(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  j["no_rope_layer_interval"] = noRopeLayerInterval;
  j["no_rope_layers"] = noRopeLayers;
  return j;
}

void SmolLM3Configuration::validateForConstruction() const {
  dense::SizeChecks check("SmolLM3");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layers(hiddenLayers);
  check.grouped(attentionHeads, kvHeads);
  check.headSize(headDim(), headDimensions.has_value());
  check.product("num_attention_heads * head size", attentionHeads, headDim());
  check.ropeBase(ropeTheta);
}

// ---------------------------------------------------------------- modules

SmolLM3RoPE::SmolLM3RoPE(int dims, bool traditional, float base)
    : rope(std::make_shared<mx::nn::RoPE>(dims, traditional, base, 1.0f)) {}

mx::array SmolLM3RoPE::operator()(const mx::array& x, int offset) const { return (*rope)(x, offset); }

SmolLM3Attention::SmolLM3Attention(const SmolLM3Configuration& args_)
    : args(args_),
      heads(static_cast<int>(args_.attentionHeads)),
      kvHeads(static_cast<int>(args_.kvHeads)),
      headDim(static_cast<int>(args_.headDim())) {
  const int D = static_cast<int>(args.hiddenSize);
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  wq = std::make_shared<mx::nn::Linear>(D, heads * headDim, args.attentionBias);
  wk = std::make_shared<mx::nn::Linear>(D, kvHeads * headDim, args.attentionBias);
  wv = std::make_shared<mx::nn::Linear>(D, kvHeads * headDim, args.attentionBias);
  wo = std::make_shared<mx::nn::Linear>(heads * headDim, D, args.attentionBias);
  rope = std::make_shared<SmolLM3RoPE>(headDim, args.ropeTraditional, args.ropeTheta);
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("rope", rope);
}

mx::array SmolLM3Attention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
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

SmolLM3TransformerBlock::SmolLM3TransformerBlock(const SmolLM3Configuration& args)
    : attention(std::make_shared<SmolLM3Attention>(args)),
      mlp(std::make_shared<blocks::GatedMLP>(blocks::MLPOptions{.typeName = "Qwen3MLP",
                                                                .dims = static_cast<int>(args.hiddenSize),
                                                                .hidden = static_cast<int>(args.intermediateSize),
                                                                .bias = args.mlpBias})),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array SmolLM3TransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

SmolLM3ModelInner::SmolLM3ModelInner(const SmolLM3Configuration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<SmolLM3TransformerBlock>(args));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array SmolLM3ModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  dense::checkCacheCount("SmolLM3Model", cache, layers.size());
  auto h = (*embedTokens)(inputs);
  const AttentionMaskMode mask = createAttentionMask(h, cache && !cache->empty() ? (*cache)[0].get() : nullptr);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cache ? (*cache)[i].get() : nullptr);
  return (*norm)(h);
}

namespace {
const SmolLM3Configuration& validated(const SmolLM3Configuration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

SmolLM3Model::SmolLM3Model(const SmolLM3Configuration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      model(std::make_shared<SmolLM3ModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
  // One shared identity embedding for the layers flagged 0.
  auto nope = std::make_shared<NoPE>();
  for (size_t i = 0; i < args.noRopeLayers.size() && i < model->layers.size(); ++i)
    if (args.noRopeLayers[i] == 0) model->layers[i]->attention->rope = nope;
}

mx::array SmolLM3Model::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto out = (*model)(inputs, cache && !cache->empty() ? cache : nullptr);
  return lmHead ? (*lmHead)(out) : model->embedTokens->as_linear(out);
}

WeightMap SmolLM3Model::sanitize(WeightMap weights) const {
  for (auto it = weights.begin(); it != weights.end();) {
    const std::string& key = it->first;
    const bool rotary = key.find("self_attn.rotary_emb.inv_freq") != std::string::npos;
    const bool tiedHead = configuration.tieWordEmbeddings &&
                          (key == "lm_head.weight" || key == "lm_head.scales" || key == "lm_head.biases");
    it = rotary || tiedHead ? weights.erase(it) : std::next(it);
  }
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> SmolLM3Model::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
