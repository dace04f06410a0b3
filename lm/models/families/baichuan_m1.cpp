/*
 * Implements a decoder whose attention mixes each key and value with the one before it in the
 * sequence, together with its configuration, caches and weight clean-up. newCache gives each layer
 * a pair: slot 0 holds the last raw key and value for the convolution, slot 1 the key/value
 * history. The model-level pass builds one mask for global layers and one for sliding-window
 * layers, then gives each layer the mask of its kind. Validation has to come before construction,
 * because the attention constructor divides by the head count.
 */
#include "lm/models/families/baichuan_m1.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/cache/rotating_kv_cache.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

bool BaichuanM1Configuration::isSlidingWindowLayer(int64_t layer) const {
  // A plain search of the list, so its order and duplicates do not matter, and an index beyond the
  // last layer has no effect.
  return std::find(slidingWindowLayers.begin(), slidingWindowLayers.end(), layer) != slidingWindowLayers.end();
}

BaichuanM1Configuration BaichuanM1Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  BaichuanM1Configuration c;
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.ropeTheta = r.decode<float>("rope_theta");
  c.slidingWindow = r.decode<int64_t>("sliding_window");
  c.slidingWindowLayers = r.decode<std::vector<int64_t>>("sliding_window_layers");
  c.convWindow = r.decode<int64_t>("conv_window");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  // When either count is absent, sliding-window layers fall back to the global count; validation
  // and the attention constructor both apply that fallback and must agree.
  c.swaAttentionHeads = r.decodeIfPresent<int64_t>("num_swa_attention_heads");
  c.swaKvHeads = r.decodeIfPresent<int64_t>("num_swa_key_value_heads");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings");
  return c;
}

BaichuanM1Configuration BaichuanM1Configuration::decode(std::string_view bytes) {
  return decode(parseConfigJSON(bytes));
}

ConfigJSON BaichuanM1Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["sliding_window"] = slidingWindow;
  j["sliding_window_layers"] = slidingWindowLayers;
  j["conv_window"] = convWindow;
  j["rms_norm_eps"] = rmsNormEps;
  if (swaAttentionHeads) j["num_swa_attention_heads"] = *swaAttentionHeads;
  if (swaKvHeads) j["num_swa_key_value_heads"] = *swaKvHeads;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

void BaichuanM1Configuration::validateForConstruction() const {
  const blocks::ConfigChecks limits("BaichuanM1");
  limits.positive("vocab_size", vocabularySize);
  limits.positive("hidden_size", hiddenSize);
  limits.positive("intermediate_size", intermediateSize);
  limits.layers("num_hidden_layers", hiddenLayers);
  limits.positive("num_key_value_heads", kvHeads);
  // convolve slices taps 0 and 1 out of the kernel, so a narrower kernel would have no second tap
  // to read.
  if (convWindow < 2) limits.fail("conv_window must be at least 2, got " + std::to_string(convWindow));
  limits.positiveNumber("rope_theta", ropeTheta);
  auto checkHeads = [&](int64_t heads, int64_t kv, const std::string& headsKey, const std::string& kvKey) {
    // Must come before the remainder and the divisions below, which would divide by zero for a
    // head count of 0.
    limits.heads(heads, kv, headsKey, kvKey);
    if (hiddenSize % heads != 0)
      limits.fail("hidden_size (" + std::to_string(hiddenSize) + ") must be a multiple of " + headsKey + " (" +
                  std::to_string(heads) + ")");
    limits.headSize(hiddenSize / heads);
    limits.product("the attention heads times the head size", {heads, hiddenSize / heads});
    // Mirrors the output width of W_pack in the attention constructor: queries take hidden_size,
    // keys and values kv * head size each. For hidden size 1024, 16 heads and 2 key/value heads
    // the head size is 64 and the width 1024 + 2 * 2 * 64 = 1280.
    const int64_t packed = hiddenSize + 2 * kv * (hiddenSize / heads);
    limits.positive("the packed projection width", packed);
  };
  // Head counts are checked only for the kinds of layer that occur, so unused settings cannot
  // reject a configuration. The conditional below selects which flag is set to true.
  bool anyGlobal = false, anySWA = false;
  for (int64_t i = 0; i < hiddenLayers; ++i) (isSlidingWindowLayer(i) ? anySWA : anyGlobal) = true;
  if (anyGlobal) checkHeads(attentionHeads, kvHeads, "num_attention_heads", "num_key_value_heads");
  if (anySWA) {
    // Checks the counts actually in effect and passes the key each one came from, so that an error
    // names the setting to change.
    checkHeads(swaAttentionHeads.value_or(attentionHeads), swaKvHeads.value_or(kvHeads),
               swaAttentionHeads ? "num_swa_attention_heads" : "num_attention_heads",
               swaKvHeads ? "num_swa_key_value_heads" : "num_key_value_heads");
    limits.positive("sliding_window", slidingWindow);
  }
}

// ---------------------------------------------------------------- layers

BaichuanM1Attention::BaichuanM1Attention(const BaichuanM1Configuration& c, int layerIdx_)
    : layerIdx(layerIdx_),
      isSWA(c.isSlidingWindowLayer(layerIdx_)),
      numHeads(static_cast<int>(isSWA ? c.swaAttentionHeads.value_or(c.attentionHeads) : c.attentionHeads)),
      numKVHeads(static_cast<int>(isSWA ? c.swaKvHeads.value_or(c.kvHeads) : c.kvHeads)),
      hiddenSize(static_cast<int>(c.hiddenSize)),
      headDim(hiddenSize / numHeads),
      scale(std::pow(static_cast<float>(headDim), -0.5f)),
      wPack(std::make_shared<mx::nn::Linear>(hiddenSize, hiddenSize + 2 * numKVHeads * headDim, false)),
      oProj(std::make_shared<mx::nn::Linear>(numHeads * headDim, hiddenSize, false)),
      rope(std::make_shared<mx::nn::RoPE>(headDim, false, c.ropeTheta, 1.0f)),
      convK(mx::zeros({1, 1, numKVHeads, 1, static_cast<int>(c.convWindow)}, mx::float32)),
      convV(mx::zeros({1, 1, numKVHeads, 1, static_cast<int>(c.convWindow)}, mx::float32)) {
  // The initialisers above use earlier members: isSWA selects the head counts, these give headDim,
  // and that sizes the projections. Members are initialised in the order the class declares them,
  // so reordering the fields in the header would read values not yet set.
  register_module("W_pack", wPack);
  register_module("o_proj", oProj);
  // The kernels start as zeros, which makes every convolved key and value zero until real weights
  // are loaded.
  register_parameter("conv_k", convK);
  register_parameter("conv_v", convV);
}

// Shifts the sequence right by one position, with the previous entry in front, and adds the
// weighted copies. For taps (0.25, 1), previous value 1 and x = 2, 4, 6 the shifted row is 1, 2, 4
// and the result 2.25, 4.5, 7.
mx::array BaichuanM1Attention::convolve(const mx::array& x, const mx::array& kernel,
                                        const std::optional<mx::array>& previous) {
  const int B = x.shape(0), H = x.shape(1), L = x.shape(2), D = x.shape(3);
  const int W = kernel.shape(-1);
  // Only axes of size 1 move, so the reshape keeps the order of the taps. Each tap then becomes
  // [1, H, 1, 1] and broadcasts over batch, positions and head dimensions.
  auto k = mx::reshape(kernel, {1, H, W, 1, 1});
  auto w0 = mx::reshape(mx::slice(k, {0, 0, 0, 0, 0}, {1, H, 1, 1, 1}), {1, H, 1, 1});
  auto w1 = mx::reshape(mx::slice(k, {0, 0, 1, 0, 0}, {1, H, 2, 1, 1}), {1, H, 1, 1});
  mx::array prev = previous ? *previous : mx::zeros({B, H, 1, D}, x.dtype());
  // For a single token the previous entry is the whole shifted sequence; otherwise the last
  // position of x is dropped to keep the length at L.
  auto shifted = L > 1 ? mx::concatenate({prev, mx::slice(x, {0, 0, 0, 0}, {B, H, L - 1, D})}, 2) : prev;
  return mx::add(mx::multiply(shifted, w0), mx::multiply(x, w1));
}

mx::array BaichuanM1Attention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto p = (*wPack)(x);
  const int kvWidth = numKVHeads * headDim;
  // The numbers are split points, not sizes: with the widths 1024 and 128 the cuts at 1024 and
  // 1152 yield parts of 1024, 128 and 128.
  auto parts = mx::split(p, mx::Shape{hiddenSize, hiddenSize + kvWidth}, -1);
  auto q = blocks::splitHeads(parts[0], numHeads);
  auto k = blocks::splitHeads(parts[1], numKVHeads);
  auto v = blocks::splitHeads(parts[2], numKVHeads);

  // The indices follow the order in which newCache fills the list. Without a CacheList both
  // pointers stay null, so the offset is 0 and the convolution starts from zeros.
  auto* list = dynamic_cast<CacheList*>(cache);
  KVCache* kvCache = list ? (*list)[1].get() : nullptr;
  auto* convCache = list ? dynamic_cast<MambaCache*>((*list)[0].get()) : nullptr;
  // Read before attentionWithCacheUpdate, which adds the new positions to the cache. Queries and
  // keys must be rotated from the same offset.
  const int offset = kvCache ? static_cast<int>(kvCache->offset()) : 0;
  std::optional<mx::array> lastK, lastV;
  if (convCache) lastK = (*convCache)[0], lastV = (*convCache)[1];

  // The convolution runs before the rotation, so it combines unrotated neighbours, and the
  // key/value cache receives keys already convolved and rotated. Values are convolved but not
  // rotated.
  auto kc = convolve(k, convK, lastK);
  auto vc = convolve(v, convV, lastV);
  q = (*rope)(q, offset);
  kc = (*rope)(kc, offset);
  auto o = attentionWithCacheUpdate(q, kc, vc, kvCache, scale, mask);
  // Saves the raw k and v, not kc and vc: feeding convolved entries back would apply the taps
  // twice and make token-by-token output differ from a single pass. An empty input leaves the
  // slots as they were, since there is no last position to slice.
  if (convCache && L > 0) {
    const int D = headDim;
    convCache->setSlot(0, mx::slice(k, {0, 0, L - 1, 0}, {B, numKVHeads, L, D}));
    convCache->setSlot(1, mx::slice(v, {0, 0, L - 1, 0}, {B, numKVHeads, L, D}));
  }
  return (*oProj)(blocks::mergeHeads(o));
}

BaichuanM1ModelInner::BaichuanM1ModelInner(const BaichuanM1Configuration& c)
    : args(c),
      embedTokens(
          std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(c.hiddenSize), c.rmsNormEps)) {
  const int H = static_cast<int>(c.hiddenSize);
  const blocks::MLPOptions mlp{.typeName = "BaichuanM1MLP",
                               .dims = H,
                               .hidden = static_cast<int>(c.intermediateSize),
                               .order = blocks::MLPOptions::Order::gateUpDown};
  // The index matters: the attention uses it to decide whether the layer is a sliding-window one
  // and which head counts it gets.
  for (int64_t i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<BaichuanM1DecoderLayer>(
        "BaichuanM1DecoderLayer", std::make_shared<BaichuanM1Attention>(c, static_cast<int>(i)),
        std::make_shared<blocks::GatedMLP>(mlp), std::make_shared<mx::nn::RMSNorm>(H, c.rmsNormEps),
        std::make_shared<mx::nn::RMSNorm>(H, c.rmsNormEps)));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array BaichuanM1ModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  cache = blocks::layerCaches("BaichuanM1Model", cache, layers.size(), blocks::CacheCount::atLeast);
  auto h = (*embedTokens)(inputs);
  // The key-value cache of the first layer of each kind shapes that kind's mask.
  auto kvCacheOf = [&](bool swa) -> const KVCache* {
    if (!cache) return nullptr;
    // One cache can stand for its kind because all layers receive the same tokens in each pass. If
    // no layer is of this kind the result is null, and the mask made from it goes unused.
    for (size_t i = 0; i < layers.size(); ++i)
      if (layers[i]->attention->isSWA == swa) {
        auto* list = dynamic_cast<const CacheList*>((*cache)[i].get());
        return list ? (*list)[1].get() : nullptr;
      }
    return nullptr;
  };
  const AttentionMaskMode global = createAttentionMask(h, kvCacheOf(false));
  // The window is 64-bit in the configuration; capping it at 1 << 30 (1073741824) keeps the
  // conversion to int from overflowing.
  const AttentionMaskMode windowed =
      createAttentionMask(h, kvCacheOf(true), static_cast<int>(std::min<int64_t>(args.slidingWindow, 1 << 30)));
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, layers[i]->attention->isSWA ? windowed : global, blocks::cacheAt(cache, i));
  return (*norm)(h);
}

// ---------------------------------------------------------------- model

BaichuanM1Model::BaichuanM1Model(const BaichuanM1Configuration& c)
    : DecoderModel{std::make_shared<BaichuanM1ModelInner>(blocks::validated(c)),
                   blocks::untiedHead(c.tieWordEmbeddings, c.hiddenSize, c.vocabularySize),
                   std::vector<int>(static_cast<size_t>(c.hiddenLayers), static_cast<int>(c.kvHeads))},
      configuration(c) {}

KVCacheList BaichuanM1Model::newCache(const GenerateParameters*) const {
  KVCacheList out;
  for (const auto& l : model->layers) {
    std::shared_ptr<KVCache> kv;
    if (l->attention->isSWA)
      kv = std::make_shared<RotatingKVCache>(configuration.slidingWindow, 0, 256);
    else
      kv = std::make_shared<KVCacheSimple>();
    // The convolution state must come first and the key/value cache second, as the attention and
    // the mask code index the pair by position. Each layer gets its own two objects.
    out.push_back(std::make_shared<CacheList>(KVCacheList{std::make_shared<MambaCache>(), kv}));
  }
  return out;
}

WeightMap BaichuanM1Model::sanitize(WeightMap weights) const {
  auto head = weights.find("lm_head.weight");
  // The presence of "lm_head.scales" marks a quantized head, whose weight holds packed codes
  // instead of real numbers and cannot be normalised this way.
  if (!weights.empty() && !weights.count("lm_head.scales") && head != weights.end()) {
    auto w = head->second.dtype() == mx::float32 ? head->second : mx::astype(head->second, mx::float32);
    // One norm per row, with the summed axis kept so that the division broadcasts: a row (3, 4)
    // has norm 5 and becomes about (0.6, 0.8). The small constant below keeps an all-zero row at
    // zero instead of 0 / 0.
    auto n = mx::sqrt(mx::sum(mx::square(w), -1, true));
    head->second = mx::divide(w, mx::add(n, mx::array(1e-7f)));
  }
  // Has to stay after the block above, because erasing the entry invalidates the head iterator.
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  return weights;
}

}  // namespace lm
