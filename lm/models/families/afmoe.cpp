/*
 * Implements a decoder that mixes sliding-window and full attention layers, with dense
 * feed-forward blocks in the first layers and routed experts after them. The configuration is
 * decoded from JSON and validated when the model is constructed, before a layer is allocated. A
 * forward pass embeds the tokens, builds one mask for each kind of attention, runs the layers in
 * order with their own caches, and maps the normalised result to logits. Layer i, entry i of
 * layer_types and cache i belong together, so caches should come from newCache. Checkpoint weights
 * go through sanitize to get the key layout the modules register.
 */
#include "lm/models/families/afmoe.h"

#include <cmath>
#include <stdexcept>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/experts.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/nn/activations.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

float AfMoEConfiguration::ropePositionScale() const {
  // The result multiplies positions, so it is the inverse of the factor: "linear" with factor 8
  // gives 0.125. A missing map, another type or a missing factor leaves positions unscaled.
  if (!ropeScaling) return 1.0f;
  auto type = ropeScaling->find("type");
  if (type == ropeScaling->end() || type->second.asString() != std::optional<std::string>("linear")) return 1.0f;
  auto factor = blocks::floatEntry(*ropeScaling, "factor");
  return factor ? 1.0f / *factor : 1.0f;
}

AfMoEConfiguration AfMoEConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  // The defaults come from the freshly built c: each read passes the field's current value as its
  // fallback. The exceptions are layer_types, which has no fallback, and rope_scaling, which stays
  // empty when absent. Values are not checked here; the model's constructor does that.
  AfMoEConfiguration c;
  c.modelType = r.decode<std::string>("model_type", c.modelType);
  c.vocabularySize = r.decode<int64_t>("vocab_size", c.vocabularySize);
  c.hiddenSize = r.decode<int64_t>("hidden_size", c.hiddenSize);
  c.intermediateSize = r.decode<int64_t>("intermediate_size", c.intermediateSize);
  c.moeIntermediateSize = r.decode<int64_t>("moe_intermediate_size", c.moeIntermediateSize);
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers", c.hiddenLayers);
  c.attentionHeads = r.decode<int64_t>("num_attention_heads", c.attentionHeads);
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.kvHeads);
  c.headDim = r.decode<int64_t>("head_dim", c.headDim);
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.rmsNormEps = r.decode<float>("rms_norm_eps", c.rmsNormEps);
  c.ropeTheta = r.decode<float>("rope_theta", c.ropeTheta);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.numExperts = r.decode<int64_t>("num_experts", c.numExperts);
  c.numExpertsPerToken = r.decode<int64_t>("num_experts_per_tok", c.numExpertsPerToken);
  c.numSharedExperts = r.decode<int64_t>("num_shared_experts", c.numSharedExperts);
  c.numDenseLayers = r.decode<int64_t>("num_dense_layers", c.numDenseLayers);
  c.routeNorm = r.decode<bool>("route_norm", c.routeNorm);
  c.routeScale = r.decode<float>("route_scale", c.routeScale);
  c.scoreFunc = r.decode<std::string>("score_func", c.scoreFunc);
  c.nGroup = r.decode<int64_t>("n_group", c.nGroup);
  c.topkGroup = r.decode<int64_t>("topk_group", c.topkGroup);
  c.layerTypes = r.decode<std::vector<std::string>>("layer_types");
  c.slidingWindow = r.decode<int64_t>("sliding_window", c.slidingWindow);
  c.mupEnabled = r.decode<bool>("mup_enabled", c.mupEnabled);
  return c;
}

AfMoEConfiguration AfMoEConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON AfMoEConfiguration::encode() const {
  // Uses the same keys as decode, so a new field has to be added in both places. An unset
  // rope_scaling is left out instead of being written as null.
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["head_dim"] = headDim;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["rms_norm_eps"] = rmsNormEps;
  j["rope_theta"] = ropeTheta;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["num_experts"] = numExperts;
  j["num_experts_per_tok"] = numExpertsPerToken;
  j["num_shared_experts"] = numSharedExperts;
  j["num_dense_layers"] = numDenseLayers;
  j["route_norm"] = routeNorm;
  j["route_scale"] = routeScale;
  j["score_func"] = scoreFunc;
  j["n_group"] = nGroup;
  j["topk_group"] = topkGroup;
  j["layer_types"] = layerTypes;
  j["sliding_window"] = slidingWindow;
  j["mup_enabled"] = mupEnabled;
  return j;
}

void AfMoEConfiguration::validateForConstruction() const {
  const blocks::ConfigChecks limits("AfMoE");
  // The model builds one layer for each layer_types entry, so the checks below that depend on the
  // kinds of layers count with n.
  const int64_t n = static_cast<int64_t>(layerTypes.size());
  limits.positive("vocab_size", vocabularySize);
  limits.positive("hidden_size", hiddenSize);
  limits.layers("num_hidden_layers", hiddenLayers);
  limits.layers("the number of layer_types", n);
  limits.heads(attentionHeads, kvHeads);
  bool anySliding = false;
  for (int64_t i = 0; i < n; ++i) anySliding = anySliding || isSliding(static_cast<size_t>(i));
  // Only sliding layers build a RoPE over head_dim and use the window, so these requirements apply
  // as soon as one such layer exists.
  if (anySliding) {
    limits.headSize(headDim, "head_dim");
    limits.product("the attention heads times head_dim", {attentionHeads, headDim});
    limits.positive("sliding_window", slidingWindow);
  } else {
    limits.positive("head_dim", headDim);
    // Dividing the limit avoids overflow in the product. It relies on the heads check above having
    // rejected a zero head count.
    if (headDim > blocks::ConfigChecks::kMaxSize / attentionHeads) limits.fail("the attention heads times head_dim is too large");
  }
  if (numDenseLayers > 0) limits.positive("intermediate_size", intermediateSize);
  // Layers from index numDenseLayers on use experts: with 32 entries and 2 dense layers, layers 2
  // to 31 do. When no layer does, the expert settings are not checked at all.
  if (n > numDenseLayers) {
    limits.positive("num_experts", numExperts);
    limits.positive("moe_intermediate_size", moeIntermediateSize);
    if (numExpertsPerToken < 1 || numExpertsPerToken > numExperts)
      limits.fail("num_experts_per_tok must be between 1 and num_experts (" + std::to_string(numExperts) + "), got " +
                  std::to_string(numExpertsPerToken));
    // With fewer than two groups there is nothing to select between, so the group settings go
    // unchecked. Otherwise the groups must be equal in size, for example 128 experts in 8 groups
    // of 16.
    if (nGroup >= 2) {
      if (numExperts % nGroup != 0)
        limits.fail("n_group (" + std::to_string(nGroup) + ") must divide num_experts (" + std::to_string(numExperts) +
                    ")");
      if (topkGroup < 1 || topkGroup > nGroup)
        limits.fail("topk_group must be between 1 and n_group (" + std::to_string(nGroup) + "), got " +
                    std::to_string(topkGroup));
      // Groups of one expert are refused only if some groups get dropped: 8 experts in 8 groups
      // fail with topk_group 4 but pass with 8.
      if (topkGroup < nGroup && numExperts / nGroup < 2)
        limits.fail("n_group (" + std::to_string(nGroup) + ") leaves groups of fewer than two experts");
    }
    // The shared experts are built as one MLP whose hidden width is this product;
    // moe_intermediate_size was found positive above, so the division is defined.
    if (numSharedExperts > 0 && numSharedExperts > blocks::ConfigChecks::kMaxSize / moeIntermediateSize)
      limits.fail("moe_intermediate_size times num_shared_experts is too large");
  }
}

// ---------------------------------------------------------------- modules

AfMoEAttention::AfMoEAttention(const AfMoEConfiguration& args, bool local)
    : nHeads(static_cast<int>(args.attentionHeads)),
      nKVHeads(static_cast<int>(args.kvHeads)),
      headDim(static_cast<int>(args.headDim)),
      isLocalAttention(local),
      scale(std::pow(static_cast<float>(args.headDim), -0.5f)) {
  // The heads' total width need not equal the hidden size: 32 heads of 128 give 4096 features even
  // if D is 2048, and oProj maps them back to D. gateProj has that same total width because it
  // scales the merged heads feature by feature.
  const int D = static_cast<int>(args.hiddenSize);
  qProj = std::make_shared<mx::nn::Linear>(D, nHeads * headDim, false);
  kProj = std::make_shared<mx::nn::Linear>(D, nKVHeads * headDim, false);
  vProj = std::make_shared<mx::nn::Linear>(D, nKVHeads * headDim, false);
  oProj = std::make_shared<mx::nn::Linear>(nHeads * headDim, D, false);
  gateProj = std::make_shared<mx::nn::Linear>(D, nHeads * headDim, false);
  qNorm = std::make_shared<mx::nn::RMSNorm>(headDim, args.rmsNormEps);
  kNorm = std::make_shared<mx::nn::RMSNorm>(headDim, args.rmsNormEps);
  // Full attention layers get no rotation, so rope stays null there and is still passed to
  // register_module below.
  if (local) rope = std::make_shared<mx::nn::RoPE>(headDim, false, args.ropeTheta, args.ropePositionScale());
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
  register_module("gate_proj", gateProj);
  register_module("rope", rope);
}

mx::array AfMoEAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  // Queries and keys are normalised over each head's features, before the rotation; values are
  // neither normalised nor rotated.
  auto q = (*qNorm)(blocks::splitHeads((*qProj)(x), nHeads));
  auto k = (*kNorm)(blocks::splitHeads((*kProj)(x), nKVHeads));
  auto v = blocks::splitHeads((*vProj)(x), nKVHeads);
  if (isLocalAttention && rope) {
    // The offset is read before attentionWithCacheUpdate adds the new positions to the cache. With
    // 10 positions cached, the next token is rotated as position 10; reading it later would shift
    // the rotation.
    const int offset = cache ? static_cast<int>(cache->offset()) : 0;
    q = (*rope)(q, offset);
    k = (*rope)(k, offset);
  }
  auto o = blocks::mergeHeads(attentionWithCacheUpdate(q, k, v, cache, scale, mask));
  // The gate is computed from the layer input x, not from the attention result, and scales each
  // feature by a factor between 0 and 1 before the output projection.
  return (*oProj)(mx::multiply(o, mx::sigmoid((*gateProj)(x))));
}

namespace {

// down(silu(gate(x)) * up(x)), maps registered gate, down, up.
std::shared_ptr<blocks::GatedMLP> mlp(int64_t dims, int64_t hidden) {
  return std::make_shared<blocks::GatedMLP>(
      blocks::MLPOptions{.typeName = "AfMoEMLP", .dims = static_cast<int>(dims), .hidden = static_cast<int>(hidden)});
}

}  // namespace

AfMoERouter::AfMoERouter(int hiddenSize, int numExperts)
    : gate(std::make_shared<mx::nn::Linear>(hiddenSize, numExperts, false)) {
  // The extra module level exists in the weight keys: the map is found under "router.gate" within
  // the expert block.
  register_module("gate", gate);
}

AfMoEMoE::AfMoEMoE(const AfMoEConfiguration& args)
    : numExperts(static_cast<int>(args.numExperts)),
      numExpertsPerTok(static_cast<int>(args.numExpertsPerToken)),
      routeNorm(args.routeNorm),
      routeScale(args.routeScale),
      scoreFunc(args.scoreFunc),
      nGroup(static_cast<int>(args.nGroup)),
      topkGroup(static_cast<int>(args.topkGroup)),
      router(std::make_shared<AfMoERouter>(static_cast<int>(args.hiddenSize), numExperts)),
      expertBias(mx::zeros({numExperts}, mx::float32)),
      experts(std::make_shared<SwitchGLU>(static_cast<int>(args.hiddenSize), static_cast<int>(args.moeIntermediateSize),
                                          numExperts)) {
  // All shared experts form a single MLP: 2 of them at a moe_intermediate_size of 1024 give a
  // hidden width of 2048. Without them the pointer stays null and the forward pass skips the
  // addition.
  if (args.numSharedExperts > 0)
    sharedExperts = mlp(args.hiddenSize, args.moeIntermediateSize * args.numSharedExperts);
  register_module("router", router);
  // Registered as a parameter so that loaded weights can replace the zeros, which leave the
  // selection unbiased.
  register_parameter("expert_bias", expertBias);
  register_module("experts", experts);
  register_module("shared_experts", sharedExperts);
}

// Returns the chosen experts' indices and weights. Normalising needs at least two experts for each
// token: a single sigmoid score of 0.3 would otherwise become 1 and lose the router's confidence.
std::pair<mx::array, mx::array> AfMoEMoE::route(const mx::array& x) const {
  // Scores are computed in float32 even when the model runs in a narrower type, where close scores
  // could collapse into ties.
  auto logits = mx::astype((*router->gate)(x), mx::float32);
  // Any score_func other than "sigmoid" selects softmax, with no error for an unknown name.
  auto scores = scoreFunc == "sigmoid" ? mx::sigmoid(logits) : mx::softmax(logits, -1);
  // The expert bias only chooses the experts.
  auto [indices, weights] = blocks::routing::biasedTopK(scores, expertBias,
                                                        {.k = numExpertsPerTok,
                                                         .groups = nGroup,
                                                         .keep = topkGroup,
                                                         .normalize = numExpertsPerTok >= 2 && routeNorm,
                                                         .scale = routeScale});
  return {indices, weights};
}

mx::array AfMoEMoE::operator()(const mx::array& x) const {
  auto [indices, weights] = route(x);
  auto y = (*experts)(x, indices);
  // The weights are float32, so the sum is cast back to the experts' type; otherwise a
  // half-precision model would continue in float32 from here on.
  auto out = mx::astype(blocks::weightedSum(y, weights), y.dtype());
  // The shared experts see every token and their output is added without a router weight.
  return sharedExperts ? mx::add(out, (*sharedExperts)(x)) : out;
}

AfMoEDecoderLayer::AfMoEDecoderLayer(const AfMoEConfiguration& args, int layerIdx_, bool useSliding_)
    : useSliding(useSliding_), layerIdx(layerIdx_), selfAttn(std::make_shared<AfMoEAttention>(args, useSliding_)) {
  const int D = static_cast<int>(args.hiddenSize);
  // Each call creates a new module, so the four norms have separate weights.
  auto norm = [&] { return std::make_shared<mx::nn::RMSNorm>(D, args.rmsNormEps); };
  inputLayerNorm = norm();
  postAttentionLayerNorm = norm();
  preMlpLayerNorm = norm();
  postMlpLayerNorm = norm();
  register_module("self_attn", selfAttn);
  // Exactly one of dense and moe is set, and both register as "mlp", so the checkpoint key prefix
  // is the same for either kind of layer. The forward pass tells them apart by whether moe is
  // null.
  if (layerIdx < args.numDenseLayers) {
    dense = mlp(D, args.intermediateSize);
    register_module("mlp", dense);
  } else {
    moe = std::make_shared<AfMoEMoE>(args);
    register_module("mlp", moe);
  }
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
  register_module("pre_mlp_layernorm", preMlpLayerNorm);
  register_module("post_mlp_layernorm", postMlpLayerNorm);
}

mx::array AfMoEDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  // Each block is normalised on its way in and again on its way out, before the residual addition.
  // The running sum itself is not normalised until the stack's final norm.
  auto h = mx::add(x, (*postAttentionLayerNorm)((*selfAttn)((*inputLayerNorm)(x), mask, cache)));
  auto n = (*preMlpLayerNorm)(h);
  return mx::add(h, (*postMlpLayerNorm)(moe ? (*moe)(n) : (*dense)(n)));
}

AfMoEModelInner::AfMoEModelInner(const AfMoEConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      slidingWindow(static_cast<int>(args.slidingWindow)),
      mupEnabled(args.mupEnabled),
      hiddenSize(static_cast<int>(args.hiddenSize)) {
  for (size_t i = 0; i < args.layerTypes.size(); ++i)
    layers.push_back(std::make_shared<AfMoEDecoderLayer>(args, static_cast<int>(i), args.isSliding(i)));
  // Keeps the index of the first layer of each kind, whose cache later stands for all layers of
  // that kind when the masks are built. Three sliding layers followed by a full one give swaIdx 0
  // and faIdx 3.
  for (size_t i = 0; i < args.layerTypes.size(); ++i)
    if (args.layerTypes[i] == "full_attention") {
      faIdx = i;
      break;
    }
  for (size_t i = 0; i < args.layerTypes.size(); ++i)
    if (args.isSliding(i)) {
      swaIdx = i;
      break;
    }
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array AfMoEModelInner::operator()(const mx::array& inputs, KVCacheList* cache) const {
  // Running without caches is allowed, and so are surplus caches; too few would leave later layers
  // without an entry.
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("AfMoEModel needs one cache per layer (" + std::to_string(layers.size()) + "), got " +
                                std::to_string(cache->size()));
  auto h = (*embedTokens)(inputs);
  // Scales the embeddings by the square root of the hidden size, for example 32 for 1024. The
  // factor is created in h's type so that it does not widen h.
  if (mupEnabled) h = mx::multiply(h, mx::array(std::sqrt(static_cast<float>(hiddenSize)), h.dtype()));
  // Both masks are built before the loop because the layers advance the caches that the masks are
  // derived from. One mask for each kind suffices since all caches move forward by the same number
  // of positions in a pass.
  const auto fullMask = createAttentionMask(h, blocks::cacheAt(cache, faIdx));
  const auto slidingMask =
      swaIdx ? createAttentionMask(h, blocks::cacheAt(cache, *swaIdx), slidingWindow) : AttentionMaskMode::none();
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, layers[i]->useSliding ? slidingMask : fullMask, blocks::cacheAt(cache, i));
  return (*norm)(h);
}

namespace {
// Lets the check run inside the constructor's initialiser list. This relies on configuration being
// declared before model, since members are initialised in declaration order.
const AfMoEConfiguration& validated(const AfMoEConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

AfMoEModel::AfMoEModel(const AfMoEConfiguration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      model(std::make_shared<AfMoEModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  // Recorded in layer order; newCache walks this list to choose the type of each cache.
  for (size_t i = 0; i < args.layerTypes.size(); ++i) layerUsesSliding.push_back(args.isSliding(i));
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array AfMoEModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto out = (*model)(inputs, cache);
  // With tied embeddings lmHead is null and the embedding table serves as the output projection.
  return lmHead ? (*lmHead)(out) : model->embedTokens->as_linear(out);
}

KVCacheList AfMoEModel::newCache(const GenerateParameters*) const {
  // The generation parameters are ignored: the layer kind alone decides the cache. Sliding layers
  // keep a bounded window, while full layers need the whole history.
  KVCacheList caches;
  for (bool sliding : layerUsesSliding) {
    if (sliding)
      caches.push_back(std::make_shared<RotatingKVCache>(configuration.slidingWindow, 0, 256));
    else
      caches.push_back(std::make_shared<KVCacheSimple>());
  }
  return caches;
}

WeightMap AfMoEModel::sanitize(WeightMap weights) const {
  // Stored rotary frequencies have no matching parameter here. Advancing through erase's return
  // value keeps the iterator valid after a removal.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("rotary_emb.inv_freq") != std::string::npos ? weights.erase(it) : std::next(it);
  // A tied model registers no output head, so a leftover head weight would match nothing.
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  // Only expert layers hold per-expert tensors, so the walk starts after the dense ones; the clamp
  // keeps a negative count from producing negative layer indices.
  for (int64_t i = std::max<int64_t>(configuration.numDenseLayers, 0); i < configuration.hiddenLayers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".mlp.experts";
    // Gathers each projection's per-expert tensors under one key, such as
    // "model.layers.2.mlp.experts.up_proj.weight", as SwitchGLU runs all experts from stacked
    // weights. Scales and biases are the extra tensors of quantised checkpoints.
    for (const char* proj : {"up_proj", "down_proj", "gate_proj"})
      for (const char* s : {"weight", "scales", "biases"})
        blocks::stackExpertTensors(weights, p, proj, p + "." + proj, s, configuration.numExperts);
  }
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> AfMoEModel::loraLayers() const {
  // These are the same shared layer objects the forward pass runs, so modules an adapter replaces
  // inside them take effect in the model.
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
