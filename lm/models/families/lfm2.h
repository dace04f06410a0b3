#pragma once
// LFM2 ("lfm2"): a hybrid decoder of grouped-query attention layers with per-head q/k
// norms and gated short causal convolution layers that keep their last inputs between
// calls; SiLU-gated feed-forward blocks; logits through the tied embedding table.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/short_conv.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm {

struct LFM2Configuration {
  std::string modelType = "lfm2";
  int64_t vocabularySize = 65536;
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  float normEps = 0;
  bool convBias = false;
  int64_t convLCache = 3;
  std::optional<int64_t> blockDimKey;
  std::optional<int64_t> blockFFDimKey;
  int64_t blockMultipleOf = 256;
  float blockFFNDimMultiplier = 1.0f;
  bool blockAutoAdjustFFDim = true;
  std::optional<std::vector<int64_t>> fullAttnIdxsKey;
  std::optional<std::vector<std::string>> layerTypes;
  std::optional<StringOrNumberMap> ropeParameters;
  float ropeTheta = 1000000.0f;

  int64_t blockDim() const { return blockDimKey.value_or(hiddenSize); }
  int64_t blockFFDim() const { return blockFFDimKey.value_or(hiddenSize); }
  // The attention layers' indices.
  std::vector<int64_t> fullAttnIdxs() const;
  bool isAttentionLayer(int64_t layer) const;
  // The feed-forward width after the optional adjustment (0 when it cannot be formed).
  int64_t feedForwardWidth() const;

  // Throws DecodingError for missing required keys and wrong types.
  static LFM2Configuration decode(const ConfigJSON& json);
  static LFM2Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

// Attention (per-head q/k norms, rotary positions) or the gated short convolution (conv_L_cache wide), then the gated MLP w2(silu(w1(x)) * w3(x)).
class LFM2DecoderLayer : public mx::nn::Module {
 public:
  LFM2DecoderLayer(const LFM2Configuration& args, int layerIdx);
  std::string type_name() const override { return "LFM2DecoderLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  bool isAttentionLayer;
  std::shared_ptr<blocks::Attention> attention;
  std::shared_ptr<blocks::ShortConv> conv;
  std::shared_ptr<blocks::GatedMLP> feedForward;
  std::shared_ptr<mx::nn::RMSNorm> operatorNorm, ffnNorm;
};

class LFM2ModelInner : public mx::nn::Module {
 public:
  explicit LFM2ModelInner(const LFM2Configuration& args);
  std::string type_name() const override { return "LFM2ModelInner"; }
  // Normalised hidden states; the mask is computed when absent, inputEmbedding replaces
  // the lookup when given.
  mx::array operator()(const mx::array& inputs, const std::optional<AttentionMaskMode>& mask,
                       const KVCacheList* cache, const std::optional<mx::array>& inputEmbedding = std::nullopt) const;

  LFM2Configuration args;
  std::vector<std::shared_ptr<LFM2DecoderLayer>> layers;
  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::shared_ptr<mx::nn::RMSNorm> embeddingNorm;
};

class LFM2Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit LFM2Model(const LFM2Configuration& configuration);
  std::string type_name() const override { return "LFM2Model"; }
  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  // A KVCacheSimple per attention layer, a MambaCache per convolution layer.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Reorders [H, 1, C] convolution weights to [H, C, 1]; nothing else changes.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  int vocabularySize;
  std::shared_ptr<LFM2ModelInner> model;
  LFM2Configuration configuration;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
