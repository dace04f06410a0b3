/*
 * Builds and runs a decoder whose layers differ one by one: each attends to the full history or to
 * a sliding window, and feeds a dense or a mixture-of-experts block, as two per-layer lists
 * decide. Validation comes first, because the module constructors narrow and dereference values
 * without checks. The forward pass makes one mask per attention kind and gives each layer the one
 * it needs, together with the cache at its own index, so newCache creates caches in layer order.
 * sanitize consults the built layers, so it needs a constructed model.
 */
#include "lm/models/families/mimo_v2_flash.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/experts.h"
#include "lm/models/blocks/sinks.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/nn/activations.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

MiMoV2FlashConfiguration MiMoV2FlashConfiguration::decode(const ConfigJSON& json) {
  // Apart from the three keys read with decodeIfPresent, no key has a fallback here, including
  // those of a layer kind the model does not use.
  JSONReader r(json);
  MiMoV2FlashConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.numExpertsPerTok = r.decode<int64_t>("num_experts_per_tok");
  c.hybridLayerPattern = r.decode<std::vector<int64_t>>("hybrid_layer_pattern");
  c.moeLayerFreq = r.decode<std::vector<int64_t>>("moe_layer_freq");
  c.addSwaAttentionSinkBias = r.decode<bool>("add_swa_attention_sink_bias");
  c.addFullAttentionSinkBias = r.decode<bool>("add_full_attention_sink_bias");
  c.slidingWindowSize = r.decode<int64_t>("sliding_window_size");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.moeIntermediateSize = r.decode<int64_t>("moe_intermediate_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.nSharedExperts = r.decodeIfPresent<int64_t>("n_shared_experts");
  c.nRoutedExperts = r.decodeIfPresent<int64_t>("n_routed_experts");
  c.routedScalingFactor = r.decodeIfPresent<float>("routed_scaling_factor");
  c.topkMethod = r.decode<std::string>("topk_method");
  c.scoringFunc = r.decode<std::string>("scoring_func");
  c.normTopkProb = r.decode<bool>("norm_topk_prob");
  c.nGroup = r.decode<int64_t>("n_group");
  c.topkGroup = r.decode<int64_t>("topk_group");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.layernormEpsilon = r.decode<float>("layernorm_epsilon");
  // The "swa_" keys are a second set of attention settings for sliding layers; the plain ones
  // serve the full-attention layers.
  c.ropeTheta = r.decode<float>("rope_theta");
  c.swaRopeTheta = r.decode<float>("swa_rope_theta");
  c.swaAttentionHeads = r.decode<int64_t>("swa_num_attention_heads");
  c.swaKvHeads = r.decode<int64_t>("swa_num_key_value_heads");
  c.headDim = r.decode<int64_t>("head_dim");
  c.vHeadDim = r.decode<int64_t>("v_head_dim");
  c.swaHeadDim = r.decode<int64_t>("swa_head_dim");
  c.swaVHeadDim = r.decode<int64_t>("swa_v_head_dim");
  c.partialRotaryFactor = r.decode<float>("partial_rotary_factor");
  return c;
}

MiMoV2FlashConfiguration MiMoV2FlashConfiguration::decode(std::string_view bytes) {
  return decode(parseConfigJSON(bytes));
}

ConfigJSON MiMoV2FlashConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["num_experts_per_tok"] = numExpertsPerTok;
  j["hybrid_layer_pattern"] = hybridLayerPattern;
  j["moe_layer_freq"] = moeLayerFreq;
  j["add_swa_attention_sink_bias"] = addSwaAttentionSinkBias;
  j["add_full_attention_sink_bias"] = addFullAttentionSinkBias;
  j["sliding_window_size"] = slidingWindowSize;
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  // Absent values are left out rather than written as 0, because validation refuses a present
  // count of 0 in a model with expert layers.
  if (nSharedExperts) j["n_shared_experts"] = *nSharedExperts;
  if (nRoutedExperts) j["n_routed_experts"] = *nRoutedExperts;
  if (routedScalingFactor) j["routed_scaling_factor"] = *routedScalingFactor;
  j["topk_method"] = topkMethod;
  j["scoring_func"] = scoringFunc;
  j["norm_topk_prob"] = normTopkProb;
  j["n_group"] = nGroup;
  j["topk_group"] = topkGroup;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["layernorm_epsilon"] = layernormEpsilon;
  j["rope_theta"] = ropeTheta;
  j["swa_rope_theta"] = swaRopeTheta;
  j["swa_num_attention_heads"] = swaAttentionHeads;
  j["swa_num_key_value_heads"] = swaKvHeads;
  j["head_dim"] = headDim;
  j["v_head_dim"] = vHeadDim;
  j["swa_head_dim"] = swaHeadDim;
  j["swa_v_head_dim"] = swaVHeadDim;
  j["partial_rotary_factor"] = partialRotaryFactor;
  return j;
}

namespace {

// Rotated features of a head: head size x factor in float, truncated.
std::optional<int64_t> rotaryDims(int64_t headDim, float factor) {
  // 192 features with a factor of 0.334 give 64.128, hence 64. The range test precedes the cast
  // because converting a float that does not fit the integer type is undefined.
  const float d = static_cast<float>(headDim) * factor;
  if (!std::isfinite(d) || std::abs(d) > static_cast<float>(std::numeric_limits<int32_t>::max()))
    return std::nullopt;
  return static_cast<int64_t>(d);
}

}  // namespace

// Checks only what the network will use: settings of an attention or feed-forward kind that no
// layer selects may hold anything. Within each group the order matters, since later checks divide
// by or dereference what earlier ones have established.
void MiMoV2FlashConfiguration::validateForConstruction() const {
  const blocks::ConfigChecks limits("MiMoV2Flash");
  limits.positive("hidden_size", hiddenSize);
  limits.positive("vocab_size", vocabularySize);
  limits.layers("num_hidden_layers", hiddenLayers);
  // Must precede the loop below, which asks for the kind of each layer. Longer lists are accepted:
  // 48 layers need at least 48 entries, and 50 will do.
  for (const auto& [key, list] : {std::pair{"hybrid_layer_pattern", &hybridLayerPattern}, {"moe_layer_freq", &moeLayerFreq}})
    if (static_cast<int64_t>(list->size()) < hiddenLayers)
      limits.fail(std::string(key) + " has " + std::to_string(list->size()) + " entries, fewer than num_hidden_layers (" +
                  std::to_string(hiddenLayers) + ")");
  // Records which kinds occur at least once, to pick the groups of keys checked below.
  bool anySliding = false, anyFull = false, anyMoE = false, anyDense = false;
  for (int64_t i = 0; i < hiddenLayers; ++i) {
    (isSliding(i) ? anySliding : anyFull) = true;
    (isMoE(i) ? anyMoE : anyDense) = true;
  }
  // One check for both attention kinds; the prefix makes the messages name the key that is really
  // at fault, "swa_head_dim" or "head_dim".
  auto attention = [&](const std::string& prefix, int64_t heads, int64_t kv, int64_t qk, int64_t v, float theta) {
    limits.heads(heads, kv, prefix + "num_attention_heads", prefix + "num_key_value_heads");
    limits.headSize(qk, prefix + "head_dim");
    limits.product("the attention heads times " + prefix + "head_dim", {heads, qk});
    limits.positive(prefix + "v_head_dim", v);
    // Dividing the limit avoids overflowing the product. With a limit of 1000 and 8 heads the
    // bound is 125, so 125 passes and 126 fails. heads is already known to be positive here.
    if (v > blocks::ConfigChecks::kMaxSize / heads) limits.fail("the attention heads times " + prefix + "v_head_dim is too large");
    // Rotation works on pairs of features, so the truncated size must be even. For a 192-feature
    // head a factor of 0.334 gives 64 and passes, while 0.34 gives 65 and is refused. The
    // attention constructor dereferences the same result without a test and depends on this check.
    const auto r = rotaryDims(qk, partialRotaryFactor);
    if (!r) limits.fail("partial_rotary_factor gives no usable rotary size");
    if (*r < 2 || *r > qk || *r % 2 != 0)
      limits.fail("partial_rotary_factor must rotate an even number of features between 2 and " + prefix +
                  "head_dim (" + std::to_string(qk) + "), got " + std::to_string(*r));
    if (!(std::isfinite(theta) && theta > 0)) limits.fail(prefix + "rope_theta must be a positive number");
  };
  if (anySliding) {
    attention("swa_", swaAttentionHeads, swaKvHeads, swaHeadDim, swaVHeadDim, swaRopeTheta);
    limits.positive("sliding_window_size", slidingWindowSize);
  }
  if (anyFull) attention("", attentionHeads, kvHeads, headDim, vHeadDim, ropeTheta);
  if (anyDense) limits.positive("intermediate_size", intermediateSize);
  if (anyMoE) {
    // Has to come before the dereference below; dense models may omit the count.
    if (!nRoutedExperts) throw InvalidConfigurationError("MiMoV2FlashMoE requires nRoutedExperts.");
    if (topkMethod != "noaux_tc") limits.fail("topk_method must be \"noaux_tc\", got \"" + topkMethod + "\"");
    const int64_t E = *nRoutedExperts;
    limits.positive("n_routed_experts", E);
    limits.positive("moe_intermediate_size", moeIntermediateSize);
    // Each token picks this many distinct experts, so it cannot exceed the number there are.
    if (numExpertsPerTok < 1 || numExpertsPerTok > E)
      limits.fail("num_experts_per_tok must be between 1 and n_routed_experts (" + std::to_string(E) + "), got " +
                  std::to_string(numExpertsPerTok));
    // Below two groups there is nothing to choose between, so topk_group is not checked. 256
    // experts in 8 groups give 32 each and pass; 64 experts in 64 groups leave one each and are
    // refused.
    if (nGroup >= 2) {
      if (E % nGroup != 0 || E / nGroup < 2)
        limits.fail("n_group (" + std::to_string(nGroup) + ") must split n_routed_experts (" + std::to_string(E) +
                    ") into groups of at least two");
      if (topkGroup < 1 || topkGroup > nGroup)
        limits.fail("topk_group must be between 1 and n_group (" + std::to_string(nGroup) + "), got " +
                    std::to_string(topkGroup));
    }
    // Absence means no shared experts and is valid. The division is defined because
    // moe_intermediate_size was found positive above.
    if (nSharedExperts) {
      limits.positive("n_shared_experts", *nSharedExperts);
      if (*nSharedExperts > blocks::ConfigChecks::kMaxSize / moeIntermediateSize)
        limits.fail("moe_intermediate_size times n_shared_experts is too large");
    }
  }
}

// ---------------------------------------------------------------- modules

MiMoV2FlashAttention::MiMoV2FlashAttention(const MiMoV2FlashConfiguration& args, bool sliding)
    : isSlidingWindow(sliding),
      hasSinks(sliding ? args.addSwaAttentionSinkBias : args.addFullAttentionSinkBias),
      numAttentionHeads(static_cast<int>(sliding ? args.swaAttentionHeads : args.attentionHeads)),
      numKeyValueHeads(static_cast<int>(sliding ? args.swaKvHeads : args.kvHeads)),
      headDim(static_cast<int>(sliding ? args.swaHeadDim : args.headDim)),
      vHeadDim(static_cast<int>(sliding ? args.swaVHeadDim : args.vHeadDim)) {
  const int D = static_cast<int>(args.hiddenSize);
  // One over the square root of the query-key size, which is what the dot products sum over; the
  // value size plays no part. A head of 64 gives 0.125.
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  // Queries and keys must share headDim to be multiplied together, while values may have another
  // width, which the output projection then reads. With 8 heads, headDim 64 and vHeadDim 128,
  // q_proj yields 512 features and o_proj takes 1024.
  wq = std::make_shared<mx::nn::Linear>(D, numAttentionHeads * headDim, false);
  wk = std::make_shared<mx::nn::Linear>(D, numKeyValueHeads * headDim, false);
  wv = std::make_shared<mx::nn::Linear>(D, numKeyValueHeads * vHeadDim, false);
  wo = std::make_shared<mx::nn::Linear>(numAttentionHeads * vHeadDim, D, false);
  // One value per query head, holding ones until weights replace them.
  if (hasSinks) attentionSinkBias = mx::ones({numAttentionHeads}, mx::float32);
  // Only the leading part of each head is rotated; RoPE passes the features beyond its size
  // through unchanged. Sliding and full layers use different frequency bases.
  rope = std::make_shared<mx::nn::RoPE>(static_cast<int>(*rotaryDims(headDim, args.partialRotaryFactor)), false,
                                        sliding ? args.swaRopeTheta : args.ropeTheta, 1.0f);
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_parameter("attention_sink_bias", attentionSinkBias);
  register_module("rope", rope);
}

mx::array MiMoV2FlashAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  // Gives [batch, heads, length, features], the layout that rotation and attention work on. The
  // head count and width are parameters because queries, keys and values differ in them.
  auto heads = [&](const mx::array& a, int h, int d) {
    return mx::transpose(mx::reshape(a, {B, L, h, d}), {0, 2, 1, 3});
  };
  auto q = heads((*wq)(x), numAttentionHeads, headDim);
  auto k = heads((*wk)(x), numKeyValueHeads, headDim);
  auto v = heads((*wv)(x), numKeyValueHeads, vHeadDim);
  // The cast of a null cache is null too, so running without a cache takes the unquantized path.
  const bool quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache) != nullptr;
  // Thrown before the cache is touched, so a refused call leaves its contents as they were.
  if (quantized && hasSinks)
    throw std::runtime_error("Quantized attention does not support attention sinks; use an unquantized cache.");
  // Read before the cache takes in the new keys, since it is the position of the first new token:
  // with 10 tokens cached, the next one is rotated as position 10. Reading it after the update
  // would shift the rotation.
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  // mx::array has no default constructor, so q stands in until either branch assigns the result.
  mx::array out = q;
  if (quantized) {
    // The cache is handed over with the new keys and values, so update must not be called here as
    // well.
    out = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  } else {
    // From here k and v are what the cache returns, which can be longer than the queries.
    if (cache) std::tie(k, v) = cache->update(k, v);
    out = blocks::attentionWithSinks(q, k, v, scale, mask, attentionSinkBias);
  }
  return (*wo)(blocks::mergeHeads(out));
}

namespace {

// The braces fill the fields by position, so this order must follow the declaration of
// ExpertRouting. Without a routed_scaling_factor the factor is 1.
blocks::ExpertRouting routingOf(const MiMoV2FlashConfiguration& c) {
  blocks::ExpertRouting r{"MiMoV2Flash",      c.hiddenSize, c.moeIntermediateSize, c.nRoutedExperts, c.nSharedExperts,
                          c.numExpertsPerTok, c.nGroup,     c.topkGroup,           c.normTopkProb,   c.routedScalingFactor.value_or(1.0f),
                          "sigmoid",          c.topkMethod};
  r.epsilon = 1e-20f;
  r.gateTypeName = "MiMoV2FlashMoEGate";
  return r;
}

}  // namespace

MiMoV2FlashDecoderLayer::MiMoV2FlashDecoderLayer(const MiMoV2FlashConfiguration& args, bool isMoE, bool sliding)
    : isSlidingWindow(sliding),
      selfAttn(std::make_shared<MiMoV2FlashAttention>(args, sliding)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.layernormEpsilon)),
      postAttentionLayerNorm(
          std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.layernormEpsilon)) {
  register_module("self_attn", selfAttn);
  // Either block is registered as "mlp", so weight names start alike for both kinds. Exactly one
  // of the two pointers is set, and the forward pass chooses by testing moe.
  if (isMoE) {
    moe = std::make_shared<MiMoV2FlashMoE>(routingOf(args));
    register_module("mlp", moe);
  } else {
    mlp = blocks::gatedMLP("MiMoV2FlashMLP", static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize));
    register_module("mlp", mlp);
  }
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array MiMoV2FlashDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                              KVCache* cache) const {
  // Each block reads a normalised copy, but its output is added to the unnormalised stream, so the
  // second sum starts from h and not from n.
  auto h = mx::add(x, (*selfAttn)((*inputLayerNorm)(x), mask, cache));
  auto n = (*postAttentionLayerNorm)(h);
  return mx::add(h, moe ? (*moe)(n) : (*mlp)(n));
}

MiMoV2FlashModelInner::MiMoV2FlashModelInner(const MiMoV2FlashConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.layernormEpsilon)),
      slidingWindowSize(static_cast<int>(args.slidingWindowSize)) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i)
    layers.push_back(std::make_shared<MiMoV2FlashDecoderLayer>(args, args.isMoE(i), args.isSliding(i)));
  // Finds a representative layer of each kind, whose cache later shapes the mask. The pattern 0,
  // 1, 1, 0 gives swaIdx 1 and gaIdx 0. If the entry does not occur the index is 0, and the mask
  // made from it goes unused.
  auto first = [&](int64_t entry) {
    for (size_t i = 0; i < args.hybridLayerPattern.size(); ++i)
      if (args.hybridLayerPattern[i] == entry) return i;
    return size_t{0};
  };
  swaIdx = first(1);
  gaIdx = first(0);
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array MiMoV2FlashModelInner::operator()(const mx::array& inputs, KVCacheList* cache) const {
  // Surplus caches are tolerated and left alone; a null list means running without caches.
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("MiMoV2FlashModel needs one cache per layer (" + std::to_string(layers.size()) +
                                "), got " + std::to_string(cache->size()));
  auto h = (*embedTokens)(inputs);
  // Both masks are made before the loop, because each layer advances its cache as it runs. One
  // mask per kind suffices only while the caches of that kind stand at the same position, so they
  // must be advanced together.
  const auto fullMask = createAttentionMask(h, blocks::cacheAt(cache, gaIdx));
  const auto slidingMask = createAttentionMask(h, blocks::cacheAt(cache, swaIdx), slidingWindowSize);
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, layers[i]->isSlidingWindow ? slidingMask : fullMask, blocks::cacheAt(cache, i));
  return (*norm)(h);
}

namespace {
// Returns its argument so that the check can sit inside a member initialiser.
const MiMoV2FlashConfiguration& validated(const MiMoV2FlashConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

// Members are initialised in declaration order, so configuration must stay declared ahead of
// model: its initialiser is what runs the checks before any layer is built.
MiMoV2FlashModel::MiMoV2FlashModel(const MiMoV2FlashConfiguration& args)
    : configuration(validated(args)),
      modelType(args.modelType),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      model(std::make_shared<MiMoV2FlashModelInner>(args)),
      lmHead(std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array MiMoV2FlashModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  return (*lmHead)((*model)(inputs, cache));
}

// The forward pass looks caches up by layer number, so there is one per layer, in order. The
// rotating ones take the same window size as the sliding mask, and the two must agree. The
// generation parameters have no influence.
KVCacheList MiMoV2FlashModel::newCache(const GenerateParameters*) const {
  KVCacheList caches;
  for (const auto& layer : model->layers) {
    if (layer->isSlidingWindow)
      caches.push_back(std::make_shared<RotatingKVCache>(configuration.slidingWindowSize, 0, 256));
    else
      caches.push_back(std::make_shared<KVCacheSimple>());
  }
  return caches;
}

std::vector<std::shared_ptr<mx::nn::Module>> MiMoV2FlashModel::loraLayers() const {
  // The iterator pair selects the range constructor, which converts each layer pointer to a module
  // pointer; the layers stay shared with the model.
  return {model->layers.begin(), model->layers.end()};
}

// ---------------------------------------------------------------- weight conversion

mx::array MiMoV2FlashModel::dequantizeBlockFP8(const mx::array& weight, const mx::array& scaleInv) {
  // Passes the same flag as sanitize, so a single tensor and a whole checkpoint are converted
  // alike.
  return blocks::dequantizeBlockScaled(weight, scaleInv, false);
}

WeightMap MiMoV2FlashModel::sanitize(WeightMap weights) const {
  // Comes first so that the expert tensors are already converted when they are stacked below.
  weights = blocks::dequantizeBlockScaledWeights(weights, false);

  const int64_t experts = configuration.nRoutedExperts.value_or(1);
  for (int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    // For layer 3, the "w1" weights under model.layers.3.mlp.experts go to
    // model.layers.3.mlp.switch_mlp.gate_proj. The numbering does not follow the usual gate, up,
    // down order: w2 is the down projection and w3 the up projection. Quantized checkpoints bring
    // "scales" and "biases", which must be stacked along with the weights.
    const std::string p = "model.layers." + std::to_string(l) + ".mlp";
    for (const auto& [from, to] : {std::pair{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}})
      for (const char* s : {"weight", "scales", "biases"})
        blocks::stackExpertTensors(weights, p + ".experts", from, p + ".switch_mlp." + to, s, experts);
  }
  // No increment in the header: erase returns the following iterator, and stepping past an erased
  // one would be undefined.
  for (auto it = weights.begin(); it != weights.end();) {
    const bool mtp = it->first.starts_with("model.mtp");
    // Layers without sinks build no sink logits; checkpoints may still carry them.
    bool unusedSink = false;
    const std::string suffix = ".self_attn.attention_sink_bias";
    if (it->first.starts_with("model.layers.") && it->first.ends_with(suffix)) {
      // 13 is the length of "model.layers.", so "model.layers.12.self_attn.attention_sink_bias"
      // leaves "12".
      const std::string index = it->first.substr(13, it->first.size() - 13 - suffix.size());
      // Only one to nine digits are parsed, so stoul cannot throw: 999999999 fits even a 32-bit
      // unsigned long. Anything else becomes the layer count, an index no layer has, and the
      // tensor is kept.
      const size_t i = index.find_first_not_of("0123456789") == std::string::npos && !index.empty() &&
                               index.size() < 10
                           ? std::stoul(index)
                           : model->layers.size();
      // The bounds test must stay first, as it guards the lookup. A sink tensor is dropped only
      // when its layer exists and was built without sinks.
      unusedSink = i < model->layers.size() && !model->layers[i]->selfAttn->hasSinks;
    }
    it = (mtp || unusedSink) ? weights.erase(it) : std::next(it);
  }
  return weights;
}

}  // namespace lm
