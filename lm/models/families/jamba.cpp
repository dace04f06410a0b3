/*
 * Builds a decoder-only language model whose layers mix attention with Mamba state-space mixers,
 * from a JSON configuration and a checkpoint's weights. The list from layersBlockType fixes the
 * number and kind of layers, and each layer's isAttn flag then decides its submodule, its mask,
 * its kind of cache and whether LoRA sees it. The configuration is validated in the first member
 * initializer of JambaModel, before any layer is built from it. In a forward pass JambaModel hands
 * the tokens to JambaModelInner, which embeds them, runs the layers in order with one cache each
 * and normalises the result for the output head.
 */
#include "lm/models/families/jamba.h"

#include <cmath>
#include <stdexcept>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/experts.h"
#include "lm/models/blocks/ssm.h"
#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

int64_t JambaConfiguration::mambaDtRank() const {
  // A sixteenth of the hidden size, rounded up: 2560 gives 160, and 100 gives 6.25, so 7. A given
  // key is taken as it is and checked only in validateForConstruction.
  return mambaDtRankKey ? *mambaDtRankKey : static_cast<int64_t>(std::ceil(static_cast<double>(hiddenSize) * 0.0625));
}

// An explicit list wins over the period rule and is returned whole, so its length may differ from
// hiddenLayers. JambaModelInner makes one layer per entry.
std::vector<std::string> JambaConfiguration::layersBlockType() const {
  if (layersBlockTypeKey) return *layersBlockTypeKey;
  std::vector<std::string> out;
  // With period 8 and offset 4, layers 4, 12, 20 and so on are attention. A period of 0 skips the
  // modulo, which would divide by zero, and makes every layer Mamba. An offset equal to or above a
  // positive period matches no layer either.
  for (int64_t i = 0; i < hiddenLayers; ++i)
    out.push_back(attnLayerPeriod != 0 && i % attnLayerPeriod == attnLayerOffset ? "attention" : "mamba");
  return out;
}

// The period is tested before the modulo so that 0 never divides. With 16 experts, period 2 and
// offset 1, layers 1, 3, 5 and so on are sparse; with fewer than two experts none is.
bool JambaConfiguration::isSparseLayer(int64_t layer) const {
  return numExperts >= 2 && expertLayerPeriod >= 1 && layer % expertLayerPeriod == expertLayerOffset;
}

JambaConfiguration JambaConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  JambaConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.attnLayerOffset = r.decode<int64_t>("attn_layer_offset");
  c.attnLayerPeriod = r.decode<int64_t>("attn_layer_period");
  c.expertLayerOffset = r.decode<int64_t>("expert_layer_offset");
  c.expertLayerPeriod = r.decode<int64_t>("expert_layer_period");
  c.mambaDConv = r.decode<int64_t>("mamba_d_conv");
  c.mambaDState = r.decode<int64_t>("mamba_d_state");
  c.mambaExpand = r.decode<int64_t>("mamba_expand");
  c.numExperts = r.decode<int64_t>("num_experts");
  c.numExpertsPerTok = r.decode<int64_t>("num_experts_per_tok");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  // Kept as an optional rather than resolved to the computed rank, so encode can leave the key out
  // again when the source had none.
  c.mambaDtRankKey = r.decodeIfPresent<int64_t>("mamba_dt_rank");
  c.mambaProjBias = r.decode<bool>("mamba_proj_bias", false);
  c.mambaConvBias = r.decode<bool>("mamba_conv_bias", true);
  c.layersBlockTypeKey = r.decodeIfPresent<std::vector<std::string>>("layers_block_type");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", true);
  return c;
}

JambaConfiguration JambaConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

// Writes the same keys that decode reads. The two optional keys appear only if they were given, so
// derived values do not turn into explicit ones after a round trip.
ConfigJSON JambaConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["attn_layer_offset"] = attnLayerOffset;
  j["attn_layer_period"] = attnLayerPeriod;
  j["expert_layer_offset"] = expertLayerOffset;
  j["expert_layer_period"] = expertLayerPeriod;
  j["mamba_d_conv"] = mambaDConv;
  j["mamba_d_state"] = mambaDState;
  j["mamba_expand"] = mambaExpand;
  j["num_experts"] = numExperts;
  j["num_experts_per_tok"] = numExpertsPerTok;
  j["rms_norm_eps"] = rmsNormEps;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["vocab_size"] = vocabularySize;
  if (mambaDtRankKey) j["mamba_dt_rank"] = *mambaDtRankKey;
  j["mamba_proj_bias"] = mambaProjBias;
  j["mamba_conv_bias"] = mambaConvBias;
  if (layersBlockTypeKey) j["layers_block_type"] = *layersBlockTypeKey;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

// Reports the first problem found. Attention and Mamba settings are checked only if a layer of
// that kind exists, so a pure Mamba model may carry unusable head counts and the reverse.
void JambaConfiguration::validateForConstruction() const {
  const blocks::ConfigChecks check("Jamba");
  check.positive("hidden_size", hiddenSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("intermediate_size", intermediateSize);
  check.layers("num_hidden_layers", hiddenLayers);
  // The period matters only when the layer kinds are derived from it; an explicit list makes it
  // irrelevant.
  if (!layersBlockTypeKey && attnLayerPeriod < 1)
    check.fail("attn_layer_period must be at least 1, got " + std::to_string(attnLayerPeriod));
  const auto types = layersBlockType();
  // The stack is built from this list, so its length needs the same limits as num_hidden_layers.
  check.layers("the length of layers_block_type", static_cast<int64_t>(types.size()));
  bool anyAttention = false, anyMamba = false;
  // The conditional picks which flag to set. Any string other than "attention" counts as Mamba,
  // matching the test in the JambaDecoderLayer constructor.
  for (const auto& t : types) (t == "attention" ? anyAttention : anyMamba) = true;
  if (anyAttention) {
    check.heads(attentionHeads, kvHeads);
    // The division truncates: a hidden size of 8 with 16 heads would give a head size of 0.
    if (hiddenSize / attentionHeads < 1) check.fail("hidden_size must be at least num_attention_heads");
  }
  if (anyMamba) {
    check.positive("mamba_d_conv", mambaDConv);
    check.positive("mamba_d_state", mambaDState);
    check.positive("mamba_expand", mambaExpand);
    // mixerOptions narrows this product to int. Holding it to half of kMaxSize means that twice
    // the inner width stays within the limit too.
    if (hiddenSize * mambaExpand > blocks::ConfigChecks::kMaxSize / 2) check.fail("mamba_expand * hidden_size is too large");
    check.positive("mamba_dt_rank", mambaDtRank());
    // This sum is the joint width of the time step, B and C that a Mamba mixer derives from its
    // input: rank 160 and state size 16 give 160 + 2 * 16 = 192.
    check.positive("mamba_dt_rank + 2 * mamba_d_state", mambaDtRank() + 2 * mambaDState);
  }
  if (numExperts >= 2 && expertLayerPeriod < 1)
    check.fail("expert_layer_period must be at least 1, got " + std::to_string(expertLayerPeriod));
  // The router can select at most as many experts as it has outputs, and at least one is needed
  // for a result.
  if (numExperts >= 2 && (numExpertsPerTok < 1 || numExpertsPerTok > numExperts))
    check.fail("num_experts_per_tok must be between 1 and num_experts (" + std::to_string(numExperts) + "), got " +
                std::to_string(numExpertsPerTok));
}

// ---------------------------------------------------------------- layers

namespace {

// Call this for attention layers only: attentionHeads is a divisor here, and validation checks it
// only when such a layer exists. No rotary embedding is set, because these layers work without
// positions.
blocks::AttentionOptions attentionOptions(const JambaConfiguration& a) {
  blocks::AttentionOptions o;
  o.typeName = "JambaAttention";
  o.hiddenSize = static_cast<int>(a.hiddenSize);
  o.heads = static_cast<int>(a.attentionHeads);
  o.kvHeads = static_cast<int>(a.kvHeads);
  o.headDim = static_cast<int>(a.hiddenSize / a.attentionHeads);
  return o;
}

// The narrowing casts rely on the limits that validateForConstruction has already applied to the
// Mamba sizes.
blocks::SelectiveScanOptions mixerOptions(const JambaConfiguration& a) {
  blocks::SelectiveScanOptions o;
  o.typeName = "JambaMambaMixer";
  o.hiddenSize = static_cast<int>(a.hiddenSize);
  o.stateSize = static_cast<int>(a.mambaDState);
  o.convKernel = static_cast<int>(a.mambaDConv);
  o.innerSize = static_cast<int>(a.mambaExpand * a.hiddenSize);
  o.timeStepRank = static_cast<int>(a.mambaDtRank());
  o.convBias = a.mambaConvBias;
  o.projBias = a.mambaProjBias;
  o.normEps = a.rmsNormEps;
  return o;
}

blocks::MLPOptions mlpOptions(const JambaConfiguration& a) {
  blocks::MLPOptions o;
  o.typeName = "JambaMLP";
  o.dims = static_cast<int>(a.hiddenSize);
  o.hidden = static_cast<int>(a.intermediateSize);
  o.order = blocks::MLPOptions::Order::gateUpDown;
  return o;
}

}  // namespace

JambaSparseMoeBlock::JambaSparseMoeBlock(const JambaConfiguration& a)
    : numExpertsPerTok(static_cast<int>(a.numExpertsPerTok)),
      router(std::make_shared<mx::nn::Linear>(static_cast<int>(a.hiddenSize), static_cast<int>(a.numExperts), false)),
      switchMLP(std::make_shared<SwitchGLU>(static_cast<int>(a.hiddenSize), static_cast<int>(a.intermediateSize),
                                            static_cast<int>(a.numExperts),
                                            [](const mx::array& v) { return mx::nn::silu(v); }, false)) {
  // These names form the weight paths and must match the "feed_forward.router" and
  // "feed_forward.switch_mlp" keys that sanitize writes.
  register_module("router", router);
  register_module("switch_mlp", switchMLP);
}

mx::array JambaSparseMoeBlock::operator()(const mx::array& x) const {
  // The softmax runs in float32 even for a half-precision model, and the weights go back to the
  // input's type so that the layer output keeps it. Without renormalising, probabilities 0.5, 0.3
  // and 0.2 with k = 2 weigh the experts by 0.5 and 0.3, a sum of 0.8.
  auto choice = blocks::routing::softmaxTopK(mx::astype((*router)(x), mx::float32), numExpertsPerTok, false);
  return blocks::weightedSum((*switchMLP)(x, choice.indices), mx::astype(choice.weights, x.dtype()));
}

JambaDecoderLayer::JambaDecoderLayer(const JambaConfiguration& a, const std::string& layerType, int layerIdx)
    : isAttn(layerType == "attention"),
      isSparseMoe(a.isSparseLayer(layerIdx)),
      inputLayernorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.rmsNormEps)),
      preFfLayernorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.rmsNormEps)) {
  // Just one of selfAttn and mamba is created; the other pointer stays null, so callers must look
  // at isAttn before using either.
  if (isAttn) {
    selfAttn = std::make_shared<blocks::Attention>(attentionOptions(a));
    register_module("self_attn", selfAttn);
  } else {
    mamba = std::make_shared<blocks::SelectiveScanMixer>(mixerOptions(a));
    register_module("mamba", mamba);
  }
  if (isSparseMoe)
    feedForward = std::make_shared<JambaSparseMoeBlock>(a);
  else
    feedForward = std::make_shared<blocks::GatedMLP>(mlpOptions(a));
  // Dense and routed blocks share one name, so the path prefix is the same for both and only the
  // keys below it differ.
  register_module("feed_forward", feedForward);
  register_module("input_layernorm", inputLayernorm);
  register_module("pre_ff_layernorm", preFfLayernorm);
}

// Each half normalises its input and adds its result to the unnormalised value, first for the
// mixer, then for the feed-forward block.
mx::array JambaDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto n = (*inputLayernorm)(x);
  std::optional<mx::array> a;
  if (isAttn) {
    a = (*selfAttn)(n, mask, cache);
  } else if (auto* c = dynamic_cast<MambaCache*>(cache)) {
    // Slot 0 holds the convolution state and slot 1 the scan state. Both must be written back
    // after the call, or the next tokens would continue from an outdated position.
    auto [out, conv, state] = (*mamba)(n, (*c)[0], (*c)[1]);
    c->setSlot(0, conv);
    c->setSlot(1, state);
    a = out;
  } else {
    // Without a MambaCache the mixer starts with no state, and the new state is dropped. That fits
    // a pass over a whole sequence, not one continued token by token.
    a = std::get<0>((*mamba)(n, std::nullopt, std::nullopt));
  }
  auto r = mx::add(x, *a);
  return mx::add(r, (*feedForward)((*preFfLayernorm)(r)));
}

JambaModelInner::JambaModelInner(const JambaConfiguration& a)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(a.vocabularySize), static_cast<int>(a.hiddenSize))),
      finalLayernorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.rmsNormEps)) {
  for (const auto& t : a.layersBlockType()) {
    // The size is read before the push, so it equals the index of the new layer, which
    // isSparseLayer needs.
    layers.push_back(std::make_shared<JambaDecoderLayer>(a, t, static_cast<int>(layers.size())));
    // The reference selects the index to fill, and only the first layer of each kind sets it.
    // Kinds mamba, mamba, attention give ssmIdx 0 and attnIdx 2.
    auto& first = layers.back()->isAttn ? attnIdx : ssmIdx;
    if (!first) first = layers.size() - 1;
  }
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("final_layernorm", finalLayernorm);
}

mx::array JambaModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  // Extra caches are accepted, but too few would make the indexing below run past the end.
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("JambaModel: expected " + std::to_string(layers.size()) + " caches, got " +
                                std::to_string(cache->size()));
  auto h = (*embedTokens)(inputs);
  // The mask must be built from an attention layer's cache, since layer 0 may be Mamba and hold a
  // MambaCache. All attention layers share this one mask, so their caches have to advance
  // together.
  const KVCache* attnCache = cache && attnIdx ? (*cache)[*attnIdx].get() : nullptr;
  const AttentionMaskMode mask = createAttentionMask(h, attnCache);
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, layers[i]->isAttn ? mask : AttentionMaskMode::none(), cache ? (*cache)[i].get() : nullptr);
  return (*finalLayernorm)(h);
}

// ---------------------------------------------------------------- model

JambaModel::JambaModel(const JambaConfiguration& c)
    : modelType(blocks::validated(c).modelType),
      config(c),
      model(std::make_shared<JambaModelInner>(c)),
      kvHeads_(static_cast<size_t>(c.hiddenLayers), static_cast<int>(c.kvHeads)) {
  // Values are already validated here: modelType is declared before model, so its initializer,
  // which validates, runs first. Keep that member order.
  if (!c.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.vocabularySize), false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array JambaModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  // An empty list means no caching. Passed on as it is, it would fail the size check in
  // JambaModelInner.
  auto h = (*model)(inputs, cache && !cache->empty() ? cache : nullptr);
  return lmHead ? (*lmHead)(h) : model->embedTokens->as_linear(h);
}

KVCacheList JambaModel::newCache(const GenerateParameters*) const {
  // Uses the same isAttn flag as the forward pass, so the cache at index i is of the kind layer i
  // expects.
  return blocks::mixerCaches(model->layers, [](const auto& l) { return l->isAttn; });
}

WeightMap JambaModel::sanitize(WeightMap weights) const {
  // Only weights whose last dimension is not 1 are swapped: [5120, 1, 4] becomes [5120, 4, 1], and
  // a second run leaves that alone.
  for (auto& [k, v] : weights)
    if (k.find("conv1d.weight") != std::string::npos && v.ndim() == 3 && v.shape(-1) != 1) v = mx::swapaxes(v, 1, 2);
  // With tied embeddings no head module exists to receive this tensor.
  if (config.tieWordEmbeddings) weights.erase("lm_head.weight");

  const int64_t layerCount = static_cast<int64_t>(model->layers.size());
  for (int64_t l = 0; l < layerCount; ++l) {
    const std::string layer = "model.layers." + std::to_string(l);
    const std::string target = layer + ".feed_forward.switch_mlp.";
    // Quantized checkpoints carry "scales" and "biases" beside "weight", and all three need the
    // same stacking and renaming.
    for (const char* suffix : {"weight", "scales", "biases"}) {
      for (const char* n : {"gate_proj", "up_proj", "down_proj"})
        blocks::stackExpertTensors(weights, layer + ".feed_forward.experts", n, target + n, suffix, config.numExperts);
      // The numbering does not follow gate, up, down: w2 is the down projection and w3 the up
      // projection.
      for (auto [from, to] : {std::pair{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}})
        blocks::stackExpertTensors(weights, layer + ".block_sparse_moe.experts", from, target + to, suffix, config.numExperts);
      auto gate = weights.find(layer + ".block_sparse_moe.gate." + suffix);
      if (gate != weights.end()) {
        // Replaces a router entry already present under the new name.
        weights.insert_or_assign(layer + ".feed_forward.router." + suffix, gate->second);
        weights.erase(gate);
      }
    }
  }
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> JambaModel::loraLayers() const {
  std::vector<std::shared_ptr<mx::nn::Module>> out;
  // The returned pointers share the model's own layers, so changes made through them affect this
  // model.
  for (const auto& l : model->layers)
    if (l->isAttn) out.push_back(l);
  return out;
}

}  // namespace lm
