/*
 * Builds the hybrid decoder from its configuration and runs it from token ids to logits. The JSON
 * is decoded, then checked by validateForConstruction, and the option builders turn the checked
 * values into settings for each layer's mixer and feed-forward part; they read optionals directly,
 * so they rely on that check having run. A forward pass scales the embeddings, builds one
 * attention mask, sends the hidden state through the layers with their matching caches, normalises
 * it, and divides the head's output by the logits scale. sanitize renames and splits checkpoint
 * tensors so that their keys match the names the constructors register.
 */
#include "lm/models/families/granite_moe_hybrid.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

blocks::TimeStepLimit GraniteMoeHybridConfiguration::timeStepBounds() const {
  // An absent or empty list gives the widest range, which also keeps front() and back() below from
  // reading an empty vector.
  if (!timeStepLimit || timeStepLimit->empty()) return {0.0f, std::numeric_limits<float>::infinity()};
  // Only the two ends count: {0.001, 0.1} gives those bounds, and a one-entry list {0.01} gives
  // 0.01 for both.
  return {timeStepLimit->front(), timeStepLimit->back()};
}

// Fields read without a default are required. Those read with decodeIfPresent stay empty when the
// key is missing, so that validateForConstruction can demand them only for the layer kinds that
// use them.
GraniteMoeHybridConfiguration GraniteMoeHybridConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  GraniteMoeHybridConfiguration c;
  c.modelType = r.decode<std::string>("model_type", "granitemoehybrid");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.attentionBias = r.decode<bool>("attention_bias");
  c.embeddingMultiplier = r.decode<float>("embedding_multiplier");
  c.attentionMultiplier = r.decode<float>("attention_multiplier");
  c.logitsScaling = r.decode<float>("logits_scaling");
  c.residualMultiplier = r.decode<float>("residual_multiplier");
  c.layerTypes = r.decode<std::vector<std::string>>("layer_types");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.ropeTheta = r.decode<float>("rope_theta");
  // This value selects the feed-forward design: absent or not positive means every layer gets the
  // dense MLP, and the next two keys are then not needed.
  c.numLocalExperts = r.decodeIfPresent<int64_t>("num_local_experts");
  c.numExpertsPerToken = r.decodeIfPresent<int64_t>("num_experts_per_tok");
  c.sharedIntermediateSize = r.decodeIfPresent<int64_t>("shared_intermediate_size");
  c.mambaHeads = r.decodeIfPresent<int64_t>("mamba_n_heads");
  c.mambaHeadDim = r.decodeIfPresent<int64_t>("mamba_d_head");
  c.mambaProjBias = r.decodeIfPresent<bool>("mamba_proj_bias");
  c.mambaStateDim = r.decodeIfPresent<int64_t>("mamba_d_state");
  c.mambaConvKernel = r.decodeIfPresent<int64_t>("mamba_d_conv");
  c.mambaGroups = r.decodeIfPresent<int64_t>("mamba_n_groups");
  c.mambaConvBias = r.decodeIfPresent<bool>("mamba_conv_bias");
  c.mlpBias = r.decode<bool>("mlp_bias", false);
  c.positionEmbeddingType = r.decode<std::string>("position_embedding_type", "rope");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", true);
  c.timeStepLimit = r.decodeIfPresent<std::vector<float>>("time_step_limit");
  return c;
}

// Parses the text and hands the result to the overload above, so both entry points share the same
// defaults and required keys.
GraniteMoeHybridConfiguration GraniteMoeHybridConfiguration::decode(std::string_view bytes) {
  return decode(parseConfigJSON(bytes));
}

// Writes the keys that decode reads, so a new field has to be added in both places to survive a
// round trip.
ConfigJSON GraniteMoeHybridConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["attention_bias"] = attentionBias;
  j["embedding_multiplier"] = embeddingMultiplier;
  j["attention_multiplier"] = attentionMultiplier;
  j["logits_scaling"] = logitsScaling;
  j["residual_multiplier"] = residualMultiplier;
  j["layer_types"] = layerTypes;
  j["rms_norm_eps"] = rmsNormEps;
  j["rope_theta"] = ropeTheta;
  // Skips empty optionals entirely instead of writing null, so a key that was absent when decoded
  // is absent again after encoding.
  auto optional = [&](const char* key, const auto& v) {
    if (v) j[key] = *v;
  };
  optional("num_local_experts", numLocalExperts);
  optional("num_experts_per_tok", numExpertsPerToken);
  optional("shared_intermediate_size", sharedIntermediateSize);
  optional("mamba_n_heads", mambaHeads);
  optional("mamba_d_head", mambaHeadDim);
  optional("mamba_proj_bias", mambaProjBias);
  optional("mamba_d_state", mambaStateDim);
  optional("mamba_d_conv", mambaConvKernel);
  optional("mamba_n_groups", mambaGroups);
  optional("mamba_conv_bias", mambaConvBias);
  j["mlp_bias"] = mlpBias;
  j["position_embedding_type"] = positionEmbeddingType;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  optional("time_step_limit", timeStepLimit);
  return j;
}

// Checks only the parts that the layer list and the expert count bring into use. A pure attention
// model may omit every mamba key, and a pure mamba model is not held to the attention head rules.
void GraniteMoeHybridConfiguration::validateForConstruction() const {
  const blocks::ConfigChecks check("GraniteMoeHybrid");
  check.positive("vocab_size", vocabularySize);
  check.positive("hidden_size", hiddenSize);
  // The constructor creates one layer per layer_types entry, so the length of this list is the
  // depth checked here.
  check.layers("the length of layer_types", static_cast<int64_t>(layerTypes.size()));
  bool anyAttention = false, anyMamba = false;
  for (const auto& t : layerTypes) {
    // Rejecting other names matters because the layer constructor treats whatever is not
    // "attention" as a mamba layer. A misspelt entry would otherwise silently become a mixer.
    if (t != "mamba" && t != "attention") check.fail("layer_types entries must be \"mamba\" or \"attention\", got \"" + t + "\"");
    (t == "attention" ? anyAttention : anyMamba) = true;
  }
  if (anyAttention) {
    // Must come before the division below, which needs a head count other than zero.
    check.heads(attentionHeads, kvHeads);
    const int64_t headDim = hiddenSize / attentionHeads;
    // Without rotary positions the head size only has to be non-zero. With 4 heads, a hidden size
    // of 3 divides down to 0 and is refused. The stricter head size and base checks belong to the
    // rotary case alone.
    if (positionEmbeddingType == "nope") {
      if (headDim < 1) check.fail("hidden_size must be at least num_attention_heads");
    } else {
      check.headSize(headDim);
      check.product("the attention heads times the head size", {attentionHeads, headDim});
      if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) check.fail("rope_theta must be a positive number");
    }
  }
  if (anyMamba) {
    // Tests presence before reading the value, so a missing key is reported by name instead of an
    // empty optional being dereferenced. The plain dereferences further down depend on these calls
    // coming first.
    auto need = [&](const char* key, const std::optional<int64_t>& v) {
      if (!v) check.fail(std::string("a mamba layer needs ") + key);
      check.positive(key, *v);
    };
    need("mamba_n_heads", mambaHeads);
    need("mamba_d_head", mambaHeadDim);
    need("mamba_d_state", mambaStateDim);
    need("mamba_d_conv", mambaConvKernel);
    need("mamba_n_groups", mambaGroups);
    // The heads are shared out evenly among the groups: 8 heads in 4 groups pass, while 6 heads in
    // 4 groups leave a remainder of 2 and fail. The modulo is reached only after the group count
    // was found positive.
    if (*mambaHeads % *mambaGroups != 0) check.fail("mamba_n_heads must be a multiple of mamba_n_groups");
    const int64_t inner = *mambaHeads * *mambaHeadDim;
    check.positive("mamba_n_heads * mamba_d_head", inner);
    // This is the width of the mixer's single input projection: gate and state input (inner each),
    // the two state matrices (groups * state each) and one time step per head. With 4 heads of
    // size 8, 1 group and state size 16, inner is 32 and the width is 64 + 32 + 4 = 100.
    check.positive("the projection width", 2 * inner + 2 * *mambaGroups * *mambaStateDim + *mambaHeads);
  }
  // useMoE() is true only when numLocalExperts holds a positive value, so dereferencing it inside
  // this block is valid.
  if (useMoE()) {
    if (!numExpertsPerToken) check.fail("the experts need num_experts_per_tok");
    if (!sharedIntermediateSize) check.fail("the experts need shared_intermediate_size");
    check.positive("num_local_experts", *numLocalExperts);
    // Choosing all experts is allowed: with 4 local experts, 1 to 4 per token pass, and 0 or 5
    // fail.
    if (*numExpertsPerToken < 1 || *numExpertsPerToken > *numLocalExperts)
      check.fail("num_experts_per_tok must be between 1 and num_local_experts (" + std::to_string(*numLocalExperts) +
                  "), got " + std::to_string(*numExpertsPerToken));
    check.positive("shared_intermediate_size", *sharedIntermediateSize);
  }
  // Both feed-forward designs use this width, for the dense MLP or for each expert, so it is
  // needed as soon as there is one layer.
  if (!layerTypes.empty()) check.positive("intermediate_size", intermediateSize);
}

// ---------------------------------------------------------------- layers

namespace {

// Call only for a configuration with a mamba layer that passed validation: the five size optionals
// are dereferenced without a test. The bias flags are truly optional and fall back to false.
blocks::Mamba2Options mixerOptions(const GraniteMoeHybridConfiguration& a) {
  blocks::Mamba2Options o;
  o.typeName = "GraniteMoeHybridMamba2Mixer";
  o.hiddenSize = static_cast<int>(a.hiddenSize);
  o.heads = static_cast<int>(*a.mambaHeads);
  o.headDim = static_cast<int>(*a.mambaHeadDim);
  o.groups = static_cast<int>(*a.mambaGroups);
  o.stateSize = static_cast<int>(*a.mambaStateDim);
  o.convKernel = static_cast<int>(*a.mambaConvKernel);
  o.convBias = a.mambaConvBias.value_or(false);
  o.inBias = o.outBias = a.mambaProjBias.value_or(false);
  o.timeStepLimit = a.timeStepBounds();
  o.norm = blocks::GatedRMSNormOptions{"GraniteMoeHybridRMSNormGated", 0, a.rmsNormEps};
  return o;
}

// Divides by attentionHeads, so it may be called only when an attention layer exists and
// validation has established a valid head count.
blocks::AttentionOptions attentionOptions(const GraniteMoeHybridConfiguration& a) {
  blocks::AttentionOptions o;
  o.typeName = "GraniteMoeHybridAttention";
  o.hiddenSize = static_cast<int>(a.hiddenSize);
  o.heads = static_cast<int>(a.attentionHeads);
  o.kvHeads = static_cast<int>(a.kvHeads);
  o.headDim = static_cast<int>(a.hiddenSize / a.attentionHeads);
  // Takes the place of the usual 1 / sqrt(headDim) factor on the attention scores, so the
  // configured value is used as it stands.
  o.scale = a.attentionMultiplier;
  o.bias = o.outputBias = a.attentionBias;
  // Any value other than "nope" enables rotary positions, not just "rope". For "nope" the pointer
  // stays null. The rotation covers the whole head, with split halves and no position scaling.
  if (a.positionEmbeddingType != "nope") o.rope = std::make_shared<mx::nn::RoPE>(o.headDim, false, a.ropeTheta, 1.0f);
  return o;
}

// Needs sharedIntermediateSize to be set, which validation guarantees only when experts are in
// use. The two keys are the checkpoint's own names, so sanitize leaves these tensors alone in that
// case.
blocks::MLPOptions sharedMLPOptions(const GraniteMoeHybridConfiguration& a) {
  blocks::MLPOptions o;
  o.typeName = "GraniteMoeHybridSharedMLP";
  o.dims = static_cast<int>(a.hiddenSize);
  o.hidden = static_cast<int>(*a.sharedIntermediateSize);
  o.gateKey = "input_linear";
  o.downKey = "output_linear";
  return o;
}

// Used only by layers without experts; mlp_bias takes effect here and not in the shared MLP
// options.
blocks::MLPOptions mlpOptions(const GraniteMoeHybridConfiguration& a) {
  blocks::MLPOptions o;
  o.typeName = "GraniteMoeHybridMLP";
  o.dims = static_cast<int>(a.hiddenSize);
  o.hidden = static_cast<int>(a.intermediateSize);
  o.bias = a.mlpBias;
  return o;
}

}  // namespace

GraniteMoeHybridTopKGating::GraniteMoeHybridTopKGating(int inputSize, int numExperts_, int topK_)
    : numExperts(numExperts_), topK(topK_), layer(std::make_shared<mx::nn::Linear>(inputSize, numExperts_, false)) {
  register_module("layer", layer);
}

// The linear layer gives one logit per expert for each token; the selection then returns the
// chosen expert indices together with their weights, which the caller must keep paired.
blocks::ExpertChoice GraniteMoeHybridTopKGating::operator()(const mx::array& x) const {
  return blocks::routing::topKSoftmax((*layer)(x), topK);
}

// Dereferences the expert counts, so it may be built only when useMoE() holds and the
// configuration was validated.
GraniteMoeHybridMoE::GraniteMoeHybridMoE(const GraniteMoeHybridConfiguration& a)
    : switchMLP(std::make_shared<SwitchGLU>(static_cast<int>(a.hiddenSize), static_cast<int>(a.intermediateSize),
                                            static_cast<int>(*a.numLocalExperts),
                                            [](const mx::array& v) { return mx::nn::silu(v); }, false)),
      router(std::make_shared<GraniteMoeHybridTopKGating>(static_cast<int>(a.hiddenSize),
                                                          static_cast<int>(*a.numLocalExperts),
                                                          static_cast<int>(*a.numExpertsPerToken))) {
  register_module("switch_mlp", switchMLP);
  register_module("router", router);
}

// Routing has to come first, because its indices tell the switch MLP which experts to evaluate.
// Its weights then blend those expert outputs into one vector per token.
mx::array GraniteMoeHybridMoE::operator()(const mx::array& x) const {
  auto choice = (*router)(x);
  return blocks::weightedSum((*switchMLP)(x, choice.indices), choice.weights);
}

// Builds one mixer and one feed-forward design and leaves the pointers of the others null. The
// flags stored here are what the forward pass tests before dereferencing, so they must not be
// changed after construction.
GraniteMoeHybridLayer::GraniteMoeHybridLayer(const GraniteMoeHybridConfiguration& a, const std::string& layerType)
    : isAttention(layerType == "attention"),
      residualMultiplier(a.residualMultiplier),
      useMoE(a.useMoE()),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.rmsNormEps)) {
  // The registered names form the weight keys, such as "model.layers.0.input_layernorm.weight",
  // and so must agree with the checkpoint and with what sanitize writes.
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
  if (isAttention) {
    selfAttention = std::make_shared<blocks::Attention>(attentionOptions(a));
    register_module("self_attn", selfAttention);
  } else {
    mamba = std::make_shared<blocks::Mamba2Mixer>(mixerOptions(a));
    register_module("mamba", mamba);
  }
  if (useMoE) {
    blockSparseMoE = std::make_shared<GraniteMoeHybridMoE>(a);
    sharedMLP = std::make_shared<blocks::FusedGatedMLP>(sharedMLPOptions(a));
    register_module("block_sparse_moe", blockSparseMoE);
    register_module("shared_mlp", sharedMLP);
  } else {
    mlp = std::make_shared<blocks::GatedMLP>(mlpOptions(a));
    register_module("mlp", mlp);
  }
}

// Two residual steps: the mixer reads the normalised input, and the feed-forward part reads the
// normalised result of the first step. Both branch outputs are multiplied by the residual
// multiplier before being added.
mx::array GraniteMoeHybridLayer::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                            const std::optional<mx::array>& ssmMask, KVCache* cache) const {
  auto r = (*inputLayerNorm)(x);
  // The cast yields null when no cache is passed or when it is not a MambaCache, so a mamba layer
  // given the wrong kind of cache gets none at all. Caches from newCache have the right kind at
  // each position.
  auto m = isAttention ? (*selfAttention)(r, mask, cache) : (*mamba)(r, ssmMask, dynamic_cast<MambaCache*>(cache));
  const mx::array scale(residualMultiplier);
  auto h = mx::add(x, mx::multiply(m, scale));
  auto r2 = (*postAttentionLayerNorm)(h);
  // Experts and shared MLP both read the same normalised state and their outputs are summed before
  // scaling, so the multiplier applies once to the pair.
  auto f = useMoE ? mx::add((*blockSparseMoE)(r2), (*sharedMLP)(r2)) : (*mlp)(r2);
  return mx::add(h, mx::multiply(f, scale));
}

GraniteMoeHybridModelInner::GraniteMoeHybridModelInner(const GraniteMoeHybridConfiguration& a)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(a.vocabularySize), static_cast<int>(a.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.rmsNormEps)),
      embeddingMultiplier(a.embeddingMultiplier) {
  // The order of the layers follows layer_types exactly; caches and kvHeads_ use the same
  // positions.
  for (const auto& t : a.layerTypes) {
    layers.push_back(std::make_shared<GraniteMoeHybridLayer>(a, t));
    // The optional is filled once and then blocks later writes. For mamba, mamba, attention,
    // attention it ends up as 2; with mamba layers alone it stays empty.
    if (!firstAttentionIndex && layers.back()->isAttention) firstAttentionIndex = layers.size() - 1;
  }
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

// The cache list is optional, but a list that is given must hold an entry for each layer, since it
// is indexed by layer position. Extra entries are ignored.
mx::array GraniteMoeHybridModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("GraniteMoeHybridModel: expected " + std::to_string(layers.size()) + " caches, got " +
                                std::to_string(cache->size()));
  // The multipliers keep the activations' type: a float32 scalar would turn a half-precision
  // network's whole stream, and every product with its weights, into float32.
  auto h = (*embedTokens)(inputs);
  h = mx::multiply(h, mx::array(embeddingMultiplier, h.dtype()));
  AttentionMaskMode mask;
  // One mask serves all attention layers, which see the same tokens and so share one offset. It
  // has to be derived from an attention layer's cache, because the entry at position 0 may belong
  // to a mamba layer. Without attention layers the default mask is passed and goes unused.
  if (firstAttentionIndex) mask = createAttentionMask(h, cache ? (*cache)[*firstAttentionIndex].get() : nullptr);
  // The mixers get no state-space mask, so padding tokens in a batch are processed like ordinary
  // ones.
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, std::nullopt, cache ? (*cache)[i].get() : nullptr);
  return (*norm)(h);
}

// ---------------------------------------------------------------- model

GraniteMoeHybridModel::GraniteMoeHybridModel(const GraniteMoeHybridConfiguration& c)
    : vocabularySize(static_cast<int>(blocks::validated(c).vocabularySize)),
      logitsScaling(c.logitsScaling),
      model(std::make_shared<GraniteMoeHybridModelInner>(c)),
      configuration(c) {
  // Keeps one entry per layer, with 0 for those that hold no keys or values: mamba, attention with
  // 4 key-value heads gives {0, 4}.
  for (const auto& t : c.layerTypes) kvHeads_.push_back(t == "attention" ? static_cast<int>(c.kvHeads) : 0);
  // With tied embeddings the pointer stays null, which is the signal for the forward pass to reuse
  // the embedding matrix as the head.
  if (!c.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array GraniteMoeHybridModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  // An empty list counts as no cache; passing it on would fail the size check in the inner model.
  auto h = (*model)(inputs, cache && !cache->empty() ? cache : nullptr);
  auto logits = lmHead ? (*lmHead)(h) : model->embedTokens->as_linear(h);
  // The divisor is created in the logits' own type so that half-precision logits are not widened.
  // A scale of 8 turns a logit of 16 into 2.
  return mx::divide(logits, mx::array(logitsScaling, logits.dtype()));
}

// Walks the built layers and tests the same flag as the forward pass, so each cache lines up with
// the layer that will use it.
KVCacheList GraniteMoeHybridModel::newCache(const GenerateParameters*) const {
  return blocks::mixerCaches(model->layers, [](const auto& l) { return l->isAttention; });
}

// Takes the weights by value and edits that map. Tensors already in the network's layout pass
// through unchanged, so running it on its own output has no further effect.
WeightMap GraniteMoeHybridModel::sanitize(WeightMap weights) const {
  // When the head is tied no output layer is created, so this tensor would have no parameter to go
  // to.
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  // A last axis other than 1 marks the kernel as still in channel-first order: [C, 1, 4] becomes
  // [C, 4, 1]. After the swap the last axis is 1, which stops a second pass from swapping it back.
  for (auto& [k, v] : weights)
    if (k.find("conv1d.weight") != std::string::npos && v.ndim() == 3 && v.shape(-1) != 1) v = mx::swapaxes(v, 1, 2);

  // Removes an entry and returns it. The array is copied out before the erase, which invalidates
  // the iterator.
  auto take = [&](const std::string& key) -> std::optional<mx::array> {
    auto it = weights.find(key);
    if (it == weights.end()) return std::nullopt;
    auto v = it->second;
    weights.erase(it);
    return v;
  };
  // Splits at the midpoint of the given axis, giving the gate part first and the up part second.
  // The axis check comes first because shape(axis) is meaningless for a tensor with too few axes.
  auto halves = [](const mx::array& v, int axis) {
    if (static_cast<int>(v.ndim()) <= axis) throw std::runtime_error("A fused projection tensor has too few axes to split");
    const int half = v.shape(axis) / 2;
    return mx::split(v, mx::Shape{half}, axis);
  };
  const int64_t layers = configuration.hiddenLayers;
  // Layer 0 tells whether the checkpoint is still fused; if its key is missing, the expert tensors
  // are taken to be split already.
  if (configuration.useMoE() && weights.count("model.layers.0.block_sparse_moe.input_linear.weight")) {
    for (int64_t l = 0; l < layers; ++l) {
      const std::string prefix = "model.layers." + std::to_string(l) + ".block_sparse_moe";
      auto input = take(prefix + ".input_linear.weight");
      if (!input) continue;
      // Expert tensors carry the expert index on axis 0, so the fused outputs lie on axis 1: [8,
      // 1024, 512] gives two tensors of [8, 512, 512].
      auto parts = halves(*input, 1);
      weights.insert_or_assign(prefix + ".switch_mlp.gate_proj.weight", parts[0]);
      weights.insert_or_assign(prefix + ".switch_mlp.up_proj.weight", parts[1]);
      if (auto output = take(prefix + ".output_linear.weight"))
        weights.insert_or_assign(prefix + ".switch_mlp.down_proj.weight", *output);
    }
  } else if (!configuration.useMoE() && weights.count("model.layers.0.shared_mlp.input_linear.weight")) {
    for (int64_t l = 0; l < layers; ++l) {
      const std::string layer = "model.layers." + std::to_string(l);
      auto input = take(layer + ".shared_mlp.input_linear.weight");
      if (!input) continue;
      // An ordinary weight matrix is [outputs, inputs], so here the fused outputs are on axis 0:
      // [1024, 512] gives two matrices of [512, 512].
      auto parts = halves(*input, 0);
      weights.insert_or_assign(layer + ".mlp.gate_proj.weight", parts[0]);
      weights.insert_or_assign(layer + ".mlp.up_proj.weight", parts[1]);
      if (auto output = take(layer + ".shared_mlp.output_linear.weight"))
        weights.insert_or_assign(layer + ".mlp.down_proj.weight", *output);
    }
  }
  return weights;
}

// Returns the layers as base-class pointers that share ownership with the model, so adapters
// applied to them change the live network.
std::vector<std::shared_ptr<mx::nn::Module>> GraniteMoeHybridModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
