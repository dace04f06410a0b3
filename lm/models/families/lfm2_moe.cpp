/*
 * Builds a decoder network from a JSON configuration, turns token ids into logits and adapts
 * checkpoint tensors to the names and shapes the network registers. The configuration decides for
 * each layer index whether it mixes tokens by attention or by convolution, and whether its
 * feed-forward part is dense or routed to experts. A forward pass embeds the tokens, makes one
 * mask for each mixing kind, runs the layers in order and projects the normalised result through
 * the embedding table. Caches are matched to layers by position, so newCache() and the layer list
 * must keep the same order.
 */
#include "lm/models/families/lfm2_moe.h"

#include <cmath>
#include <stdexcept>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/experts.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

std::vector<int64_t> LFM2MoEConfiguration::fullAttnIdxs() const {
  // A key that is present wins even when its list is empty: an empty "full_attn_idxs" makes every
  // layer a convolution layer, whatever "layer_types" says.
  if (fullAttnIdxsKey) return *fullAttnIdxsKey;
  std::vector<int64_t> out;
  // Indices come out in ascending order here, so a list with "full_attention" at positions 1 and 3
  // gives {1, 3}. The explicit key above keeps the order of the configuration instead.
  if (layerTypes)
    for (size_t i = 0; i < layerTypes->size(); ++i)
      if ((*layerTypes)[i] == "full_attention") out.push_back(static_cast<int64_t>(i));
  return out;
}

// Builds the index list anew on each call and scans it, which is fine while constructing but not
// meant for the forward pass; layers keep the answer in a field of the same name.
bool LFM2MoEConfiguration::isAttentionLayer(int64_t layer) const {
  for (auto i : fullAttnIdxs())
    if (i == layer) return true;
  return false;
}

// Keys read without a second argument are required. Only the rope, layer-kind and routed scaling
// keys may be absent.
LFM2MoEConfiguration LFM2MoEConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  LFM2MoEConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.moeIntermediateSize = r.decode<int64_t>("moe_intermediate_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.numExperts = r.decode<int64_t>("num_experts");
  c.numExpertsPerToken = r.decode<int64_t>("num_experts_per_tok");
  c.normTopkProb = r.decode<bool>("norm_topk_prob");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.useExpertBias = r.decode<bool>("use_expert_bias");
  c.numDenseLayers = r.decode<int64_t>("num_dense_layers");
  c.normEps = r.decode<float>("norm_eps");
  c.convBias = r.decode<bool>("conv_bias");
  c.convLCache = r.decode<int64_t>("conv_L_cache");
  c.ropeTheta = r.decode<float>("rope_theta", 1000000.0f);
  c.ropeParameters = r.decodeIfPresent<StringOrNumberMap>("rope_parameters");
  c.fullAttnIdxsKey = r.decodeIfPresent<std::vector<int64_t>>("full_attn_idxs");
  c.layerTypes = r.decodeIfPresent<std::vector<std::string>>("layer_types");
  c.routedScalingFactor = r.decode<float>("routed_scaling_factor", 1.0f);
  // Must follow the read of the top-level key, because the nested value overrides it: a top-level
  // rope_theta of 10000 with a nested 1000000 gives 1000000.
  if (c.ropeParameters && !c.ropeParameters->empty())
    if (auto f = blocks::floatEntry(*c.ropeParameters, "rope_theta")) c.ropeTheta = *f;
  return c;
}

LFM2MoEConfiguration LFM2MoEConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

// Writes ropeTheta as resolved by decode(), so reading the result back gives the same base whether
// or not the nested entry exists.
ConfigJSON LFM2MoEConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_experts"] = numExperts;
  j["num_experts_per_tok"] = numExpertsPerToken;
  j["norm_topk_prob"] = normTopkProb;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["use_expert_bias"] = useExpertBias;
  j["num_dense_layers"] = numDenseLayers;
  j["norm_eps"] = normEps;
  j["conv_bias"] = convBias;
  j["conv_L_cache"] = convLCache;
  j["rope_theta"] = ropeTheta;
  if (ropeParameters) j["rope_parameters"] = blocks::encodeMap(*ropeParameters);
  // Left out at 1.0, the value decode() falls back to, so the round trip loses nothing.
  if (routedScalingFactor != 1.0f) j["routed_scaling_factor"] = routedScalingFactor;
  if (fullAttnIdxsKey) j["full_attn_idxs"] = *fullAttnIdxsKey;
  if (layerTypes) j["layer_types"] = *layerTypes;
  return j;
}

void LFM2MoEConfiguration::validateForConstruction() const {
  const blocks::ConfigChecks limits("LFM2MoE");
  limits.positive("hidden_size", hiddenSize);
  limits.positive("vocab_size", vocabularySize);
  limits.layers("num_hidden_layers", hiddenLayers);
  const auto idxs = fullAttnIdxs();
  // The first entry becomes firstAttentionIndex, which the forward pass casts to size_t to pick a
  // cache. A negative value would turn into a huge index.
  if (!idxs.empty() && idxs.front() < 0) limits.fail("the first entry of full_attn_idxs must not be negative");
  bool anyAttention = false, anyConv = false, anyDense = false, anySparse = false;
  // Finds which kinds of layer occur, so that the settings of an unused kind are not checked. With
  // 4 layers, attention at {2} and numDenseLayers 1, all four flags end up true; with
  // numDenseLayers 4, anySparse stays false and the expert settings may be zero.
  for (int64_t i = 0; i < hiddenLayers; ++i) {
    (isAttentionLayer(i) ? anyAttention : anyConv) = true;
    (i < numDenseLayers ? anyDense : anySparse) = true;
  }
  // The divisions by attentionHeads belong inside this branch and after heads(): a network of
  // convolution layers alone may leave the head count at 0.
  if (anyAttention) {
    limits.heads(attentionHeads, kvHeads);
    limits.headSize(hiddenSize / attentionHeads);
    limits.product("the attention heads times the head size", {attentionHeads, hiddenSize / attentionHeads});
    if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) limits.fail("rope_theta must be a positive number");
  }
  if (anyConv) {
    limits.positive("conv_L_cache", convLCache);
    limits.positive("3 * hidden_size", 3 * hiddenSize);
  }
  if (anyDense) limits.positive("intermediate_size", intermediateSize);
  if (anySparse) {
    limits.positive("moe_intermediate_size", moeIntermediateSize);
    limits.positive("num_experts", numExperts);
    // The router picks k distinct experts out of numExperts, so k can be neither zero nor larger
    // than the number there are.
    if (numExpertsPerToken < 1 || numExpertsPerToken > numExperts)
      limits.fail("num_experts_per_tok must be between 1 and num_experts (" + std::to_string(numExperts) + "), got " +
                  std::to_string(numExpertsPerToken));
  }
}

// ---------------------------------------------------------------- layers

Lfm2MoeSparseMoeBlock::Lfm2MoeSparseMoeBlock(const LFM2MoEConfiguration& a)
    : numExperts(static_cast<int>(a.numExperts)),
      topK(static_cast<int>(a.numExpertsPerToken)),
      normTopKProb(a.normTopkProb),
      useExpertBias(a.useExpertBias),
      routedScalingFactor(a.routedScalingFactor),
      gate(std::make_shared<mx::nn::Linear>(static_cast<int>(a.hiddenSize), numExperts, false)),
      switchMLP(std::make_shared<SwitchGLU>(static_cast<int>(a.hiddenSize), static_cast<int>(a.moeIntermediateSize),
                                            numExperts, [](const mx::array& v) { return mx::nn::silu(v); }, false)) {
  // Must be set before it is registered below. Zeros leave the choice of experts unchanged until
  // checkpoint values are loaded; without the option the parameter stays empty.
  if (useExpertBias) expertBias = mx::zeros({numExperts}, mx::float32);
  register_module("gate", gate);
  register_module("switch_mlp", switchMLP);
  register_parameter("expert_bias", expertBias);
}

mx::array Lfm2MoeSparseMoeBlock::operator()(const mx::array& x) const {
  // Sigmoid scores; the expert bias only chooses the experts.
  auto scores = mx::sigmoid(mx::astype((*gate)(x), mx::float32));
  // With normalisation, chosen scores of 0.6 and 0.2 become weights of 0.75 and 0.25 before the
  // scale is applied; without it they stay 0.6 and 0.2 and need not sum to 1.
  auto [indices, weights] = blocks::routing::biasedTopK(
      scores, useExpertBias ? expertBias : std::nullopt,
      {.k = topK, .normalize = normTopKProb, .epsilon = 1e-20f, .scale = routedScalingFactor});
  // Routing runs in float32 for precision. Casting the weights back keeps a half-precision input
  // from being widened for the layers that follow.
  return blocks::weightedSum((*switchMLP)(x, indices), mx::astype(weights, x.dtype()));
}

namespace {

// Collects the settings for one attention layer. The key strings must match the checkpoint's
// parameter names, since weights are loaded by name.
std::shared_ptr<blocks::Attention> attention(const LFM2MoEConfiguration& a) {
  const int headDim = static_cast<int>(a.hiddenSize / a.attentionHeads);
  blocks::AttentionOptions o;
  o.typeName = "LFM2Attention";
  o.hiddenSize = static_cast<int>(a.hiddenSize);
  o.heads = static_cast<int>(a.attentionHeads);
  o.kvHeads = static_cast<int>(a.kvHeads);
  o.headDim = headDim;
  o.oKey = "out_proj";
  o.qkNorm = blocks::AttentionOptions::Norm::perHead;
  o.normEps = a.normEps;
  o.qNormKey = "q_layernorm";
  o.kNormKey = "k_layernorm";
  // The false argument selects the non-traditional rotary layout, which pairs features from the
  // two halves of a head rather than neighbours. A checkpoint trained with one layout gives wrong
  // results with the other.
  o.rope = std::make_shared<mx::nn::RoPE>(headDim, false, a.ropeTheta, 1.0f);
  return std::make_shared<blocks::Attention>(o);
}

}  // namespace

// Settles both choices once, from the layer index. With numDenseLayers 2, layers 0 and 1 get the
// dense block and layer 2 is the first with experts.
LFM2MoEDecoderLayer::LFM2MoEDecoderLayer(const LFM2MoEConfiguration& a, int layerIdx)
    : isAttentionLayer(a.isAttentionLayer(layerIdx)),
      usesDenseFeedForward(layerIdx < a.numDenseLayers),
      operatorNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.normEps)),
      ffnNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.normEps)) {
  // Just one of attention and conv is created and the other pointer stays null, so callers must
  // look at isAttentionLayer before using either.
  if (isAttentionLayer) {
    // The qualified name is needed because the member called attention hides the helper function
    // inside this class.
    attention = lm::attention(a);
    register_module("self_attn", attention);
  } else {
    conv = std::make_shared<blocks::ShortConv>(blocks::ShortConvOptions{
        .typeName = "LFM2ShortConv", .hidden = static_cast<int>(a.hiddenSize),
        .kernel = static_cast<int>(a.convLCache), .bias = a.convBias});
    register_module("conv", conv);
  }
  if (usesDenseFeedForward)
    feedForward = blocks::gatedMLP("LFM2MoEMLP", static_cast<int>(a.hiddenSize), static_cast<int>(a.intermediateSize));
  else
    feedForward = std::make_shared<Lfm2MoeSparseMoeBlock>(a);
  register_module("feed_forward", feedForward);
  register_module("operator_norm", operatorNorm);
  register_module("ffn_norm", ffnNorm);
}

// Each half normalises its input and adds its output to the unnormalised value, so the residual
// path runs through the layer untouched by the norms.
mx::array LFM2MoEDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                          const std::optional<mx::array>& convMask, KVCache* cache) const {
  auto n = (*operatorNorm)(x);
  // The cast gives null both for a missing cache and for one of another type, so the convolution
  // gets no stored state from a list whose order does not match the layers.
  auto r = isAttentionLayer ? (*attention)(n, mask, cache) : (*conv)(n, dynamic_cast<MambaCache*>(cache), convMask);
  auto h = mx::add(x, r);
  return mx::add(h, (*feedForward)((*ffnNorm)(h)));
}

LFM2MoEModelInner::LFM2MoEModelInner(const LFM2MoEConfiguration& a)
    : args(a),
      embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(a.vocabularySize), static_cast<int>(a.hiddenSize))),
      embeddingNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.normEps)) {
  const auto idxs = a.fullAttnIdxs();
  // Takes the first listed index, not the smallest: {5, 2} gives 5.
  if (!idxs.empty()) firstAttentionIndex = idxs.front();
  for (int64_t i = 0; i < a.hiddenLayers; ++i) {
    layers.push_back(std::make_shared<LFM2MoEDecoderLayer>(a, static_cast<int>(i)));
    if (!firstConvIndex && !layers.back()->isAttentionLayer) firstConvIndex = i;
  }
  register_module("embed_tokens", embedTokens);
  register_module("embedding_norm", embeddingNorm);
  register_modules("layers", layers);
}

mx::array LFM2MoEModelInner::operator()(const mx::array& inputs, const KVCacheList* cache,
                                        const std::optional<mx::array>& inputEmbedding) const {
  // A shorter list would be indexed past its end in the layer loop. A longer one is accepted and
  // its extra entries go unused.
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("LFM2MoEModel: expected " + std::to_string(layers.size()) + " caches, got " +
                                std::to_string(cache->size()));
  auto h = inputEmbedding ? *inputEmbedding : (*embedTokens)(inputs);
  // Gives null without a cache list, without a layer of that kind, or when the configured index
  // lies beyond the list, as an explicit "full_attn_idxs" entry can.
  auto entry = [&](const std::optional<int64_t>& i) -> KVCache* {
    return cache && i && *i < static_cast<int64_t>(cache->size()) ? (*cache)[static_cast<size_t>(*i)].get() : nullptr;
  };
  // One mask serves all attention layers, which relies on their caches having advanced by the same
  // number of tokens. It is made before the loop, while the caches still describe the previous
  // call.
  const AttentionMaskMode mask = createAttentionMask(h, entry(firstAttentionIndex));
  std::optional<mx::array> convMask;
  if (auto* c = dynamic_cast<MambaCache*>(entry(firstConvIndex))) convMask = c->makeMask(h.shape(1));
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, convMask, cache ? (*cache)[i].get() : nullptr);
  return (*embeddingNorm)(h);
}

// ---------------------------------------------------------------- model

namespace {
// Called from the initialiser of vocabularySize, the first declared member, so that bad values
// throw before the inner model is built. Keep that member first.
const LFM2MoEConfiguration& validated(const LFM2MoEConfiguration& c) {
  c.validateForConstruction();
  return c;
}

// Continues the search after the inserted text, so a replacement that contains the searched text
// is not matched again. The searched text must not be empty, as an empty match would be found
// without end.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}
}  // namespace

LFM2MoEModel::LFM2MoEModel(const LFM2MoEConfiguration& c)
    : vocabularySize(static_cast<int>(validated(c).vocabularySize)),
      configuration(c),
      model(std::make_shared<LFM2MoEModelInner>(c)) {
  // Convolution layers count as 0 key/value heads: attention at {2} of 4 layers with 4 such heads
  // gives {0, 0, 4, 0}.
  for (int64_t i = 0; i < c.hiddenLayers; ++i) kvHeads_.push_back(c.isAttentionLayer(i) ? static_cast<int>(c.kvHeads) : 0);
  register_module("model", model);
}

mx::array LFM2MoEModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  // An empty list means the same as no cache; passed on, it would fail the inner model's size
  // check.
  const KVCacheList* c = cache && !cache->empty() ? cache : nullptr;
  return model->embedTokens->as_linear((*model)(inputs, c));
}

KVCacheList LFM2MoEModel::newCache(const GenerateParameters*) const {
  KVCacheList out;
  for (const auto& l : model->layers) {
    if (l->isAttentionLayer)
      out.push_back(std::make_shared<KVCacheSimple>());
    else
      out.push_back(std::make_shared<MambaCache>());
  }
  return out;
}

// Works in two passes: the first fixes shapes and names one tensor at a time, the second stacks
// the experts. The order matters, as stacking looks for the renamed keys.
WeightMap LFM2MoEModel::sanitize(WeightMap weights) const {
  WeightMap out;
  for (auto& [key, value] : weights) {
    mx::array v = value;
    if (key.find("conv.weight") != std::string::npos) {
      if (v.ndim() != 3)
        throw std::runtime_error("The checkpoint tensor " + key + " has " + std::to_string(v.ndim()) +
                                 " axes; a convolution weight has 3");
      // A weight of [1024, 1, 3] becomes [1024, 3, 1]. One already in that order has 3 on axis 1
      // and 1 on axis 2 and is left alone, so converted weights can pass through again.
      if (v.shape(1) < v.shape(2)) v = mx::transpose(v, {0, 2, 1});
    }
    std::string k = key;
    // Quantized checkpoints carry the same renaming for their scales and biases.
    for (const char* suffix : {".weight", ".scales", ".biases"}) {
      // A key ending in "experts.3.w2.weight" then ends in "experts.3.down_proj.weight". Including
      // the suffix in the search keeps other uses of these short names from matching.
      replaceAll(k, std::string("w1") + suffix, std::string("gate_proj") + suffix);
      replaceAll(k, std::string("w2") + suffix, std::string("down_proj") + suffix);
      replaceAll(k, std::string("w3") + suffix, std::string("up_proj") + suffix);
    }
    out.insert_or_assign(k, v);
  }
  for (int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    const std::string layer = "model.layers." + std::to_string(l) + ".feed_forward";
    // Expert 0 stands for the whole layer. Dense layers and layers whose experts are already
    // stacked lack this key and are skipped.
    if (!out.count(layer + ".experts.0.gate_proj.weight")) continue;
    for (const char* n : {"gate_proj", "down_proj", "up_proj"})
      for (const char* suffix : {"weight", "scales", "biases"})
        blocks::stackExpertTensors(out, layer + ".experts", n, layer + ".switch_mlp." + n, suffix, configuration.numExperts);
  }
  return out;
}

std::vector<std::shared_ptr<mx::nn::Module>> LFM2MoEModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
