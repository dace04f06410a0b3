/*
 * Turns an Olmo3 JSON configuration into a decoder that mixes full-attention and sliding-window
 * layers. Decoding fills the fields without range checks, and the model constructor validates them
 * before it builds anything. The layer type list ties the parts together: it picks the rotation
 * and mask of a layer in Olmo3ModelInner and the kind of its cache in newCache, so those places
 * must read it the same way. A forward pass embeds the tokens, makes one mask per kind of
 * attention, runs the layers in order with their own caches and ends with the final norm.
 */
#include "lm/models/families/olmo3.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "lm/runtime/layers/masks.h"
#include "lm/runtime/layers/rope.h"
#include "mx/ops.h"

namespace lm {

// An explicit head_dim wins even when heads times head_dim differs from the hidden size. Otherwise
// the division drops any remainder: 4096 over 32 heads gives 128, while 1000 over 12 gives 83. A
// head count of zero or less gives 0 instead of dividing by it.
int64_t Olmo3Configuration::headDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

Olmo3Configuration Olmo3Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Olmo3Configuration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.headDimensions = r.decodeIfPresent<int64_t>("head_dim");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  // Falls back to one key/value head per query head, so num_attention_heads has to be read before
  // this line.
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.slidingWindow = r.decode<int64_t>("sliding_window");
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.attentionBias = r.decode<bool>("attention_bias", false);
  // The fallback makes every fourth layer full: with 8 layers, indices 3 and 7. The loop runs only
  // for a count within kMaxLayers, because nothing has been validated yet and a huge count would
  // fill memory. Such a count leaves the list empty, and validateForConstruction then rejects it
  // as shorter than num_hidden_layers.
  if (auto types = r.decodeIfPresent<std::vector<std::string>>("layer_types")) {
    c.layerTypes = std::move(*types);
  } else if (c.hiddenLayers > 0 && c.hiddenLayers <= blocks::ConfigChecks::kMaxLayers) {
    for (int64_t i = 0; i < c.hiddenLayers; ++i)
      c.layerTypes.push_back((i + 1) % 4 == 0 ? "full_attention" : "sliding_attention");
  }
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  return c;
}

Olmo3Configuration Olmo3Configuration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

// Optional keys are written only when set, so that decoding the result finds them absent again.
// The layer types and key/value head count are written even when they came from defaults, which
// fixes them for the next decode.
ConfigJSON Olmo3Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  if (headDimensions) j["head_dim"] = *headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["sliding_window"] = slidingWindow;
  j["rope_theta"] = ropeTheta;
  j["attention_bias"] = attentionBias;
  j["layer_types"] = layerTypes;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

void Olmo3Configuration::validateForConstruction() const {
  blocks::ConfigChecks limits("Olmo3");
  limits.positive("hidden_size", hiddenSize);
  limits.positive("intermediate_size", intermediateSize);
  limits.positive("vocab_size", vocabularySize);
  limits.layers("num_hidden_layers", hiddenLayers);
  // The list length is bounded on its own because newCache makes one cache per entry, not per
  // layer. More entries than layers are accepted; fewer are not, since each layer needs a type.
  limits.layers("the number of layer_types", static_cast<int64_t>(layerTypes.size()));
  if (static_cast<int64_t>(layerTypes.size()) < hiddenLayers)
    limits.fail("layer_types has " + std::to_string(layerTypes.size()) + " entries, fewer than num_hidden_layers (" +
                std::to_string(hiddenLayers) + ")");
  limits.heads(attentionHeads, kvHeads);
  if (headDimensions) {
    limits.headSize(*headDimensions, "head_dim");
    limits.product("the attention heads times head_dim", {attentionHeads, *headDimensions});
  } else {
    // The derived head size is checked under a label naming its two sources, so the message points
    // at keys the file really has.
    limits.headSize(headDim(), "hidden_size / num_attention_heads");
    limits.product("the attention heads times hidden_size / num_attention_heads", {attentionHeads, headDim()});
  }
  limits.positive("max_position_embeddings", maxPositionEmbeddings);
  // A window of no positions would leave sliding layers nothing to attend to.
  limits.positive("sliding_window", slidingWindow);
  // Written as a negated condition so that NaN and infinity fail along with zero and negative
  // values.
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) limits.fail("rope_theta must be a positive number");
  // Builds a rotation only to see whether rope_scaling is usable, then discards it. An
  // std::invalid_argument becomes a configuration failure here, before any layer exists. The
  // narrowing to int comes after the checks on head size and positions above.
  try {
    initializeRope(static_cast<int>(headDim()), ropeTheta, false, ropeScaling,
                   static_cast<int>(maxPositionEmbeddings));
  } catch (const std::invalid_argument& e) {
    limits.fail(e.what());
  }
}

// ---------------------------------------------------------------- module tree

namespace {

// Full layers rotate as "rope_scaling" says, sliding layers plainly.
std::shared_ptr<blocks::Attention> attention(const Olmo3Configuration& c, bool full) {
  auto o = blocks::headsAttention("Olmo2Attention", c.hiddenSize, c.attentionHeads, c.kvHeads, c.headDim(),
                                  c.attentionBias);
  // Queries and keys are normalised over the whole projection, not head by head, so the shape of
  // the norm weights depends on this choice.
  o.qkNorm = blocks::AttentionOptions::Norm::whole;
  o.normEps = c.rmsNormEps;
  // The full branch passes the same settings that validateForConstruction tried out. The sliding
  // branch uses a scale of 1 and never looks at ropeScaling.
  if (full)
    o.rope = initializeRope(o.headDim, c.ropeTheta, false, c.ropeScaling, static_cast<int>(c.maxPositionEmbeddings));
  else
    o.rope = std::make_shared<mx::nn::RoPE>(o.headDim, false, c.ropeTheta, 1.0f);
  o.ropeKey.clear();
  return std::make_shared<blocks::Attention>(o);
}

// Returns 0 when no entry matches. In a model without full layers, for example, the full mask is
// then made from the first cache, but no layer picks that mask.
size_t firstOfType(const std::vector<std::string>& types, const std::string& type) {
  for (size_t i = 0; i < types.size(); ++i)
    if (types[i] == type) return i;
  return 0;
}

}  // namespace

// swaIdx and gaIdx are computed from the member layerTypes, not from args. That works because the
// class declares layerTypes ahead of them, and members are initialised in declaration order.
Olmo3ModelInner::Olmo3ModelInner(const Olmo3Configuration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      slidingWindow(static_cast<int>(args.slidingWindow)),
      layerTypes(args.layerTypes),
      swaIdx(firstOfType(layerTypes, "sliding_attention")),
      gaIdx(firstOfType(layerTypes, "full_attention")) {
  const int H = static_cast<int>(args.hiddenSize);
  auto layerNorm = [&] { return std::make_shared<mx::nn::RMSNorm>(H, args.rmsNormEps); };
  const blocks::MLPOptions mlp{.typeName = "LlamaMLP", .dims = H, .hidden = static_cast<int>(args.intermediateSize)};
  // full and layers grow together, so full[i] describes layers[i]. The flag chooses the rotation
  // here and the mask in the forward pass. layerNorm makes a new module on each call, which keeps
  // the two norms of a layer from sharing weights.
  for (int64_t i = 0; i < args.hiddenLayers; ++i) {
    full.push_back(args.isFull(static_cast<size_t>(i)));
    layers.push_back(std::make_shared<Olmo3TransformerBlock>("Olmo2TransformerBlock", attention(args, full.back()),
                                                             std::make_shared<blocks::GatedMLP>(mlp), layerNorm(),
                                                             layerNorm()));
  }
  // These names form the paths of the weights, so changing one would stop checkpoint tensors from
  // matching.
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array Olmo3ModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  // The list newCache makes has one cache per layer_types entry, which may be more than
  // there are layers.
  if (cache && !cache->empty() && cache->size() < layers.size())
    throw std::invalid_argument("Olmo3Model: expected " + std::to_string(layerTypes.size()) + " caches, got " +
                                std::to_string(cache->size()));
  // A null or empty cache list skips the count check above and runs the whole input without stored
  // positions.
  auto h = (*embedTokens)(inputs);
  // Both masks are made before the loop, while the caches still stand where the previous call left
  // them. One cache can speak for all layers of its kind because they take in the same tokens in
  // step.
  const auto fullMask = createAttentionMask(h, blocks::cacheAt(cache, gaIdx));
  const auto slidingMask = createAttentionMask(h, blocks::cacheAt(cache, swaIdx), slidingWindow);
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, full[i] ? fullMask : slidingMask, blocks::cacheAt(cache, i));
  return (*norm)(h);
}

// ---------------------------------------------------------------- model

Olmo3Model::Olmo3Model(const Olmo3Configuration& args_)
    // Braces: the configuration is validated before anything is built from it.
    : DecoderModel{std::make_shared<Olmo3ModelInner>(blocks::validated(args_)),
                   blocks::untiedHead(args_.tieWordEmbeddings, args_.hiddenSize, args_.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args_.hiddenLayers), static_cast<int>(args_.kvHeads))},
      args(args_),
      vocabularySize(static_cast<int>(args_.vocabularySize)) {}

// Entry i of the list goes to layer i in the forward pass, so the order must follow layerTypes.
// The test matches isFull: any type other than "full_attention" gets a rotating cache, just as its
// layer gets the sliding mask.
KVCacheList Olmo3Model::newCache(const GenerateParameters*) const {
  KVCacheList caches;
  for (const auto& type : args.layerTypes) {
    if (type == "full_attention")
      caches.push_back(std::make_shared<KVCacheSimple>());
    else
      caches.push_back(std::make_shared<RotatingKVCache>(args.slidingWindow, 0, 256));
  }
  return caches;
}

// The rotations are built from the configuration, so stored frequency tables have no parameter to
// be loaded into.
WeightMap Olmo3Model::sanitize(WeightMap weights) const {
  blocks::eraseContaining(weights, "self_attn.rotary_emb.inv_freq");
  return weights;
}

}  // namespace lm
