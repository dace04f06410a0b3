#pragma once
// BaichuanM1 ("baichuan_m1"): grouped-query attention in every layer whose keys and values
// first pass a two-tap causal convolution along the sequence (one pair of taps per
// key/value head, the last raw key and value kept in the layer's cache); the layers of
// "sliding_window_layers" attend over a bounded window with their own head counts. The
// output projection's rows are normalised to unit length at load.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "lm/runtime/config/decoding.h"
#include "mx/nn/layers.h"

namespace lm {

struct BaichuanM1Configuration {
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 0;
  int64_t slidingWindow = 0;
  std::vector<int64_t> slidingWindowLayers;
  int64_t convWindow = 0;
  float rmsNormEps = 0;
  std::optional<int64_t> swaAttentionHeads;
  std::optional<int64_t> swaKvHeads;
  bool tieWordEmbeddings = false;

  bool isSlidingWindowLayer(int64_t layer) const;

  // Throws DecodingError for missing required keys and wrong types.
  static BaichuanM1Configuration decode(const ConfigJSON& json);
  static BaichuanM1Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

class BaichuanM1Attention : public mx::nn::Module {
 public:
  BaichuanM1Attention(const BaichuanM1Configuration& config, int layerIdx);
  std::string type_name() const override { return "BaichuanM1Attention"; }
  // cache: the layer's CacheList (MambaCache of the last raw key and value, then the
  // key-value cache); any other cache or none runs from position 0 without history.
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  // x [B, Hx, L, hd]: tap 0 times the previous position plus tap 1 times this one; the
  // position before the first is `previous` [B, Hx, 1, hd] (zeros when absent).
  static mx::array convolve(const mx::array& x, const mx::array& kernel, const std::optional<mx::array>& previous);

  int layerIdx;
  bool isSWA;
  int numHeads, numKVHeads, hiddenSize, headDim;
  float scale;
  std::shared_ptr<mx::nn::Linear> wPack, oProj;
  std::shared_ptr<mx::nn::RoPE> rope;
  mx::array convK, convV;  // [1, 1, Hkv, 1, conv_window]
};

using BaichuanM1DecoderLayer = blocks::PreNormLayer<BaichuanM1Attention, blocks::GatedMLP>;

class BaichuanM1ModelInner : public mx::nn::Module {
 public:
  explicit BaichuanM1ModelInner(const BaichuanM1Configuration& config);
  std::string type_name() const override { return "BaichuanM1ModelInner"; }
  // Global layers attend causally; sliding-window layers within the window, also over a
  // multi-token window fed after earlier ones.
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  BaichuanM1Configuration args;
  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<BaichuanM1DecoderLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class BaichuanM1Model : public blocks::DecoderModel<BaichuanM1ModelInner> {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit BaichuanM1Model(const BaichuanM1Configuration& configuration);
  std::string type_name() const override { return "BaichuanM1Model"; }
  // Per layer a CacheList of a MambaCache and a KVCacheSimple, or a RotatingKVCache of
  // "sliding_window" positions for sliding-window layers; the parameters are ignored.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  // Normalises the rows of an unquantized "lm_head.weight" (float32); drops it when tied.
  WeightMap sanitize(WeightMap weights) const override;

  BaichuanM1Configuration configuration;
};

}  // namespace lm
