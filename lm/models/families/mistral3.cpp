/*
 * Turns a JSON configuration into a runnable text decoder and prepares checkpoint weights for it.
 * Decoded values are validated before the network is built; the inner model then makes one block
 * for each layer_types entry. A forward pass embeds the tokens, builds one mask per attention kind
 * and one query factor per position, and hands these to the blocks in order. The caches from
 * newCache are matched to the blocks by index, and their offset decides which positions the masks
 * and factors stand for. sanitize works on the weight map alone, renaming, dropping and rescaling
 * entries.
 */
#include "lm/models/families/mistral3.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "lm/runtime/layers/masks.h"
#include "lm/runtime/layers/rope.h"
#include "mx/ops.h"

namespace lm {

namespace {
const char* const kFullAttention = "full_attention";
const char* const kSlidingAttention = "sliding_attention";
}  // namespace

// ---------------------------------------------------------------- configuration

int64_t Mistral3TextConfiguration::headDim() const {
  // An explicit head_dim wins even when it differs from the quotient. Otherwise 4096 hidden over
  // 32 heads gives 128, and zero heads give 0 instead of a division by zero, leaving the verdict
  // to validateForConstruction.
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

float Mistral3TextConfiguration::ropeBase() const {
  if (ropeParameters)
    if (auto theta = blocks::floatEntry(*ropeParameters, "rope_theta")) return *theta;
  return ropeTheta;
}

// Both entries must be present and readable as numbers; with just one of them the scaling is off
// and queryScale returns ones.
std::optional<std::pair<float, int64_t>> Mistral3TextConfiguration::queryScaling() const {
  if (!ropeParameters) return std::nullopt;
  auto beta = blocks::floatEntry(*ropeParameters, "llama_4_scaling_beta");
  auto period = blocks::intEntry(*ropeParameters, "original_max_position_embeddings");
  if (!beta || !period) return std::nullopt;
  return std::make_pair(*beta, *period);
}

Mistral3TextConfiguration Mistral3TextConfiguration::decode(const ConfigJSON& json) {
  JSONReader top(json);
  // A vision-language configuration nests the text keys, a plain one has them at the top, so r
  // reads from whichever level holds them.
  const bool nested = top.has("text_config");
  const JSONReader r = nested ? top.nested("text_config") : top;
  Mistral3TextConfiguration c;
  c.modelType = r.decode<std::string>("model_type", "ministral3");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.headDimensions = r.decodeIfPresent<int64_t>("head_dim");
  c.maxPositionEmbeddings = r.decodeIfPresent<int64_t>("max_position_embeddings");
  // The fallback is the value decoded above, so num_attention_heads has to be read first.
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.attentionHeads);
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeParameters = r.decodeIfPresent<StringOrNumberMap>("rope_parameters");
  // The nested flag takes precedence, then the top-level one, then false. In a nested
  // configuration the flag may sit outside text_config, which is why top is asked again.
  if (auto tie = r.decodeIfPresent<bool>("tie_word_embeddings"))
    c.tieWordEmbeddings = *tie;
  else
    c.tieWordEmbeddings = top.decode<bool>("tie_word_embeddings", false);
  // Without layer_types, all layers are full attention. The count has not been validated yet, so
  // it is range-checked here: a negative value cast to size_t would request an enormous vector.
  c.layerTypes = r.decode<std::vector<std::string>>(
      "layer_types", std::vector<std::string>(c.hiddenLayers > 0 && c.hiddenLayers <= blocks::ConfigChecks::kMaxLayers
                                                  ? static_cast<size_t>(c.hiddenLayers)
                                                  : 0,
                                              kFullAttention));
  c.slidingWindow = r.decodeIfPresent<int64_t>("sliding_window");
  return c;
}

Mistral3TextConfiguration Mistral3TextConfiguration::decode(std::string_view bytes) {
  return decode(parseConfigJSON(bytes));
}

// Writes a flat object without text_config, which decode accepts through its top-level path. Unset
// optionals are left out, so they come back unset rather than as zero.
ConfigJSON Mistral3TextConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  if (headDimensions) j["head_dim"] = *headDimensions;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  if (ropeParameters) j["rope_parameters"] = blocks::encodeMap(*ropeParameters);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["layer_types"] = layerTypes;
  if (slidingWindow) j["sliding_window"] = *slidingWindow;
  return j;
}

void Mistral3TextConfiguration::validateForConstruction() const {
  blocks::ConfigChecks limits("Mistral3");
  limits.positive("hidden_size", hiddenSize);
  limits.positive("intermediate_size", intermediateSize);
  limits.positive("vocab_size", vocabularySize);
  limits.layers("num_hidden_layers", hiddenLayers);
  // The inner model creates its blocks from layerTypes, not from hiddenLayers, so the length of
  // the list needs a limit of its own.
  limits.layers("the number of layer_types", static_cast<int64_t>(layerTypes.size()));
  limits.heads(attentionHeads, kvHeads);
  const std::string headSize = headDimensions ? "head_dim" : "hidden_size / num_attention_heads";
  limits.headSize(headDim(), headSize);
  limits.product("the attention heads times " + headSize, {attentionHeads, headDim()});
  if (maxPositionEmbeddings) limits.positive("max_position_embeddings", *maxPositionEmbeddings);
  // A window of no positions would leave sliding layers nothing to attend to.
  if (slidingWindow) limits.positive("sliding_window", *slidingWindow);
  // Checks the base the blocks will really use, which may come from rope_parameters instead of
  // rope_theta.
  const float base = ropeBase();
  limits.positiveNumber("rope_theta", base);
  // queryScale divides positions by this period, so zero must not get through.
  if (auto q = queryScaling(); q && q->second < 1)
    limits.fail("rope_parameters 'original_max_position_embeddings' must be at least 1 for llama_4_scaling_beta");
  // A trial build whose result is discarded. It uses the same arguments as the block constructor,
  // so rope parameters that initializeRope rejects with std::invalid_argument are reported here as
  // a configuration failure, before any layer exists.
  try {
    initializeRope(static_cast<int>(headDim()), base, false, ropeParameters,
                   maxPositionEmbeddings ? std::optional<int>(static_cast<int>(*maxPositionEmbeddings)) : std::nullopt);
  } catch (const std::invalid_argument& e) {
    limits.fail(e.what());
  }
}

// ---------------------------------------------------------------- network

Mistral3TextTransformerBlock::Mistral3TextTransformerBlock(const Mistral3TextConfiguration& args, bool sliding)
    : useSliding(sliding) {
  const int H = static_cast<int>(args.hiddenSize);
  blocks::AttentionOptions o{.typeName = "Mistral3Attention",
                             .hiddenSize = H,
                             .heads = static_cast<int>(args.attentionHeads),
                             .kvHeads = static_cast<int>(args.kvHeads),
                             .headDim = static_cast<int>(args.headDim())};
  // Keep these arguments in step with the trial call in validateForConstruction, or the check
  // there stops covering what is built here.
  o.rope = initializeRope(
      o.headDim, args.ropeBase(), false, args.ropeParameters,
      args.maxPositionEmbeddings ? std::optional<int>(static_cast<int>(*args.maxPositionEmbeddings)) : std::nullopt);
  attention = std::make_shared<blocks::Attention>(o);
  mlp = std::make_shared<blocks::GatedMLP>(
      blocks::MLPOptions{.typeName = "LlamaMLP", .dims = H, .hidden = static_cast<int>(args.intermediateSize)});
  inputLayerNorm = std::make_shared<mx::nn::RMSNorm>(H, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<mx::nn::RMSNorm>(H, args.rmsNormEps);
  // The registered names form the weight paths, such as "self_attn" within a layer, so they must
  // match the checkpoint keys left by sanitize.
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

// Two residual steps: attention on the normalised input is added to x, then the MLP on the
// normalised sum is added to that sum. queryScale goes along to the attention, which applies it to
// the queries.
mx::array Mistral3TextTransformerBlock::operator()(const mx::array& x, const mx::array& queryScale,
                                                   const AttentionMaskMode& mask, KVCache* cache) const {
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache, queryScale));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

Mistral3TextModelInner::Mistral3TextModelInner(const Mistral3TextConfiguration& args_)
    : args(args_),
      embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args_.vocabularySize),
                                                      static_cast<int>(args_.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args_.hiddenSize), args_.rmsNormEps)) {
  // Records the first layer of each kind, whose cache later shapes the mask for that kind. The
  // types sliding, full, sliding give swaIdx 0 and faIdx 1. swaIdx stays empty without sliding
  // layers, while faIdx stays 0 without full ones.
  bool sawFull = false;
  for (size_t i = 0; i < args.layerTypes.size(); ++i) {
    const bool sliding = args.layerTypes[i] == kSlidingAttention;
    if (sliding && !swaIdx) swaIdx = i;
    if (args.layerTypes[i] == kFullAttention && !sawFull) {
      faIdx = i;
      sawFull = true;
    }
    layers.push_back(std::make_shared<Mistral3TextTransformerBlock>(args, sliding));
  }
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

// The factor grows in steps, one per full period. With beta 0.1 and period 8192, positions 0 to
// 8191 get 1, and position 8192 gets 1 + 0.1 * ln 2, about 1.069. The trailing axis of size 1 lets
// a position's factor broadcast over its features.
mx::array Mistral3TextModelInner::queryScale(int64_t offset, int length) const {
  std::vector<float> s(static_cast<size_t>(length), 1.0f);
  if (auto q = args.queryScaling()) {
    const float beta = q->first;
    const float period = static_cast<float>(q->second);
    for (int i = 0; i < length; ++i) {
      const float p = static_cast<float>(static_cast<int32_t>(offset + i));
      s[static_cast<size_t>(i)] = 1.0f + beta * std::log(1.0f + std::floor(p / period));
    }
  }
  return mx::array(s.data(), {length, 1}, mx::float32);
}

mx::array Mistral3TextModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  cache = blocks::layerCaches("Mistral3TextModel", cache, layers.size());
  auto h = (*embedTokens)(inputs);
  // Layer 0 stands for all layers, since they process the same tokens. The offset is read before
  // the loop because running the layers advances their caches; without a cache, positions start at
  // 0.
  KVCache* first = blocks::cacheAt(cache, 0);
  const int64_t offset = first ? first->offset() : 0;
  // Each kind of layer gets a mask made from a cache of its own kind: a rotating cache and a
  // growing one can hold different numbers of positions.
  const auto fullMask = createAttentionMask(h, blocks::cacheAt(cache, faIdx));
  AttentionMaskMode slidingMask = AttentionMaskMode::none();
  if (swaIdx) {
    std::optional<int> window;
    if (args.slidingWindow) window = static_cast<int>(*args.slidingWindow);
    slidingMask = createAttentionMask(h, blocks::cacheAt(cache, *swaIdx), window);
  }
  // The factors are computed in float32; casting them to the type of h keeps a half-precision
  // model from being promoted to float32 by the multiplication.
  const auto qs = mx::astype(queryScale(offset, h.shape(1)), h.dtype());
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, qs, layers[i]->useSliding ? slidingMask : fullMask, blocks::cacheAt(cache, i));
  return (*norm)(h);
}

// The braces matter: a braced list is evaluated left to right, so blocks::validated runs before
// the layer count is cast to a vector size. Parentheses would not guarantee that order.
Mistral3TextModel::Mistral3TextModel(const Mistral3TextConfiguration& args_)
    : DecoderModel{std::make_shared<Mistral3TextModelInner>(blocks::validated(args_)),
                   blocks::untiedHead(args_.tieWordEmbeddings, args_.hiddenSize, args_.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args_.hiddenLayers), static_cast<int>(args_.kvHeads))},
      args(args_) {}

// The order of the list must follow the layers, because the forward pass looks caches up by layer
// index. A sliding layer without a configured window falls back to the growing cache.
KVCacheList Mistral3TextModel::newCache(const GenerateParameters*) const {
  KVCacheList caches;
  for (const auto& layer : model->layers) {
    if (layer->useSliding && args.slidingWindow)
      caches.push_back(std::make_shared<RotatingKVCache>(*args.slidingWindow, 0, 256));
    else
      caches.push_back(std::make_shared<KVCacheSimple>());
  }
  return caches;
}

// Runs in a fixed order: the prefix is stripped first, so that the later exact match on
// "lm_head.weight" also works for vision-language checkpoints, and scales are applied last.
WeightMap Mistral3TextModel::sanitize(WeightMap weights) const {
  const std::string lm = "language_model.";
  bool hasLanguageModel = false;
  for (const auto& [k, v] : weights)
    if (k.rfind(lm, 0) == 0) {
      hasLanguageModel = true;
      break;
    }
  // One prefixed key is enough to treat the map as a vision-language checkpoint. Keys without the
  // prefix are then dropped, and "language_model.model.norm.weight" becomes "model.norm.weight".
  if (hasLanguageModel) {
    WeightMap inner;
    for (auto& [k, v] : weights)
      if (k.rfind(lm, 0) == 0) inner.emplace(k.substr(lm.size()), v);
    weights = std::move(inner);
  }
  // erase returns the next valid iterator, so the loop must not advance again after a removal.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("self_attn.rotary_emb.inv_freq") != std::string::npos ? weights.erase(it) : std::next(it);
  if (args.tieWordEmbeddings) weights.erase("lm_head.weight");

  // FP8 checkpoints: weight times its inverse scale, activation scales dropped.
  WeightMap out;
  // The result does not depend on the map's iteration order. If the raw weight was copied first,
  // insert_or_assign replaces it; if the scale came first, the count test keeps the raw weight
  // from overwriting the product. Factors are read from weights, which the loop leaves unchanged,
  // so no product is scaled again.
  for (const auto& [k, v] : weights) {
    if (auto pos = k.find("weight_scale_inv"); pos != std::string::npos) {
      std::string weightKey = k;
      // "x.weight_scale_inv" becomes "x.weight": skip the 6 characters of "weight", then remove
      // the 10 of "_scale_inv".
      weightKey.erase(pos + 6, 10);  // "weight" stays, "_scale_inv" goes
      auto w = weights.find(weightKey);
      // A scale with no matching weight is dropped. The product is cast back to the weight's own
      // element type.
      if (w != weights.end())
        out.insert_or_assign(weightKey, mx::astype(mx::multiply(w->second, v), w->second.dtype()));
    } else if (k.find("activation_scale") != std::string::npos) {
      continue;
    } else if (!out.count(k)) {
      out.emplace(k, v);
    }
  }
  return out.empty() ? weights : out;
}

}  // namespace lm
