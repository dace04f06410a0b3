#include "lm/models/families/olmo2.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

int64_t Olmo2Configuration::headDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

Olmo2Configuration Olmo2Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Olmo2Configuration c;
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
  return c;
}

Olmo2Configuration Olmo2Configuration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON Olmo2Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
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
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  return j;
}

void Olmo2Configuration::validateForConstruction() const {
  blocks::ConfigChecks limits("Olmo2");
  limits.positive("hidden_size", hiddenSize);
  limits.positive("intermediate_size", intermediateSize);
  limits.positive("vocab_size", vocabularySize);
  limits.layers("num_hidden_layers", hiddenLayers);
  limits.heads(attentionHeads, kvHeads);
  if (headDimensions) {
    limits.headSize(*headDimensions, "head_dim");
    limits.product("the attention heads times head_dim", {attentionHeads, *headDimensions});
  } else {
    limits.headSize(headDim(), "hidden_size / num_attention_heads");
    limits.product("the attention heads times hidden_size / num_attention_heads", {attentionHeads, headDim()});
  }
  if (maxPositionEmbeddings) limits.positive("max_position_embeddings", *maxPositionEmbeddings);
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) limits.fail("rope_theta must be a positive number");
  try {
    olmo2Rotation(static_cast<int>(headDim()), maxPositionEmbeddings, ropeTraditional, ropeTheta, ropeScaling);
  } catch (const std::invalid_argument& e) {
    limits.fail(e.what());
  }
}

// ---------------------------------------------------------------- rotary embedding

mx::array Olmo2Rotation::operator()(const mx::array& x, int offset) const {
  if (yarn) return (*yarn)(x, offset);
  if (dynamic) return (*dynamic)(x, offset);
  return (*plain)(x, offset);
}

Olmo2Rotation olmo2Rotation(int headDim, std::optional<int64_t> maxPositionEmbeddings, bool traditional, float base,
                            const std::optional<StringOrNumberMap>& ropeScaling, float twoPi) {
  const std::string type = blocks::ropeType(ropeScaling);
  Olmo2Rotation r;
  if (type == "yarn") {
    const auto& m = *ropeScaling;
    const int maxPositions = static_cast<int>(maxPositionEmbeddings.value_or(2048));
    const int original = static_cast<int>(blocks::intEntry(m, "original_max_position_embeddings").value_or(4096));
    r.yarn = std::make_shared<YarnRoPE>(headDim, traditional, maxPositions, base,
                                        blocks::floatEntry(m, "factor").value_or(32.0f), original,
                                        blocks::floatEntry(m, "beta_fast").value_or(32.0f),
                                        blocks::floatEntry(m, "beta_slow").value_or(1.0f),
                                        blocks::floatEntry(m, "mscale").value_or(1.0f),
                                        blocks::floatEntry(m, "mscale_all_dim").value_or(0.0f));
    return r;
  }
  float scale = 1.0f;
  if (type == "linear")
    if (auto f = blocks::floatEntry(*ropeScaling, "factor")) scale = 1.0f / *f;
  r.dynamic = std::make_shared<Olmo2DynamicNTKScalingRoPE>(headDim, maxPositionEmbeddings, traditional, base, scale,
                                                           ropeScaling, twoPi);
  return r;
}

// ---------------------------------------------------------------- network

Olmo2Attention::Olmo2Attention(int hiddenSize, int heads, int kvHeads, int headDim_, float eps, bool bias,
                               Olmo2Rotation rotation_)
    : nHeads(heads), nKVHeads(kvHeads), headDim(headDim_), rotation(std::move(rotation_)) {
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  wq = std::make_shared<mx::nn::Linear>(hiddenSize, heads * headDim, bias);
  wk = std::make_shared<mx::nn::Linear>(hiddenSize, kvHeads * headDim, bias);
  wv = std::make_shared<mx::nn::Linear>(hiddenSize, kvHeads * headDim, bias);
  wo = std::make_shared<mx::nn::Linear>(heads * headDim, hiddenSize, bias);
  qNorm = std::make_shared<mx::nn::RMSNorm>(heads * headDim, eps);
  kNorm = std::make_shared<mx::nn::RMSNorm>(kvHeads * headDim, eps);
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
}

mx::array Olmo2Attention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto q = blocks::splitHeads((*qNorm)((*wq)(x)), nHeads);
  auto k = blocks::splitHeads((*kNorm)((*wk)(x)), nKVHeads);
  auto v = blocks::splitHeads((*wv)(x), nKVHeads);
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = rotation(q, offset);
  k = rotation(k, offset);
  return (*wo)(blocks::mergeHeads(attentionWithCacheUpdate(q, k, v, cache, scale, mask)));
}

Olmo2TransformerBlock::Olmo2TransformerBlock(std::shared_ptr<Olmo2Attention> attention_, int hiddenSize,
                                             int intermediateSize, float eps, bool mlpBias)
    : attention(std::move(attention_)),
      mlp(std::make_shared<blocks::GatedMLP>(
          blocks::MLPOptions{.typeName = "LlamaMLP", .dims = hiddenSize, .hidden = intermediateSize, .bias = mlpBias})),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(hiddenSize, eps)),
      postFeedforwardLayerNorm(std::make_shared<mx::nn::RMSNorm>(hiddenSize, eps)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
  register_module("post_feedforward_layernorm", postFeedforwardLayerNorm);
}

mx::array Olmo2TransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                            KVCache* cache) const {
  auto h = mx::add(x, (*postAttentionLayerNorm)((*attention)(x, mask, cache)));
  return mx::add(h, (*postFeedforwardLayerNorm)((*mlp)(h)));
}

Olmo2ModelInner::Olmo2ModelInner(const Olmo2Configuration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  const int H = static_cast<int>(args.hiddenSize);
  const int d = static_cast<int>(args.headDim());
  for (int64_t i = 0; i < args.hiddenLayers; ++i) {
    auto attention = std::make_shared<Olmo2Attention>(
        H, static_cast<int>(args.attentionHeads), static_cast<int>(args.kvHeads), d, args.rmsNormEps,
        args.attentionBias,
        olmo2Rotation(d, args.maxPositionEmbeddings, args.ropeTraditional, args.ropeTheta, args.ropeScaling));
    layers.push_back(std::make_shared<Olmo2TransformerBlock>(attention, H, static_cast<int>(args.intermediateSize),
                                                             args.rmsNormEps, args.mlpBias));
  }
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array Olmo2ModelInner::operator()(const mx::array& inputs, KVCacheList* cache) const {
  if (cache && !cache->empty() && cache->size() != layers.size())
    throw std::invalid_argument("Olmo2Model: expected " + std::to_string(layers.size()) + " caches, got " +
                                std::to_string(cache->size()));
  auto h = (*embedTokens)(inputs);
  const auto mask = createAttentionMask(h, blocks::cacheAt(cache, 0));
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, blocks::cacheAt(cache, i));
  return (*norm)(h);
}

namespace {
const Olmo2Configuration& validated(const Olmo2Configuration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

Olmo2Model::Olmo2Model(const Olmo2Configuration& args_)
    : args(validated(args_)),
      vocabularySize(static_cast<int>(args_.vocabularySize)),
      model(std::make_shared<Olmo2ModelInner>(args_)),
      kvHeads_(static_cast<size_t>(args_.hiddenLayers), static_cast<int>(args_.kvHeads)) {
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array Olmo2Model::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto h = (*model)(inputs, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->as_linear(h);
}

WeightMap dropRotaryTables(WeightMap weights) {
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("self_attn.rotary_emb.inv_freq") != std::string::npos ? weights.erase(it) : std::next(it);
  return weights;
}

WeightMap Olmo2Model::sanitize(WeightMap weights) const { return dropRotaryTables(std::move(weights)); }

std::vector<std::shared_ptr<mx::nn::Module>> Olmo2Model::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
