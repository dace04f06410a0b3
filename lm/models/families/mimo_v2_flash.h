#pragma once
// The MiMo-V2-Flash family ("mimo_v2_flash"): layers chosen one by one between
// sliding-window attention (own head counts, head sizes and rotary base; rotating cache)
// and full attention, and between an expert block and a dense MLP. Attention may add
// per-head sink logits; values have their own head size. The router scores with a
// sigmoid, chooses with a correction bias inside the best expert groups, and may add
// shared experts. Checkpoints may carry 128 x 128 block-scaled weights, per-expert tensors
// and multi-token-prediction blocks, rewritten by sanitize.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/routed_experts.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/layers/switch_layers.h"
#include "mx/nn/layers.h"

namespace lm {

struct MiMoV2FlashConfiguration {
  std::string modelType;
  int64_t numExpertsPerTok = 0;
  std::vector<int64_t> hybridLayerPattern;
  std::vector<int64_t> moeLayerFreq;
  bool addSwaAttentionSinkBias = false;
  bool addFullAttentionSinkBias = false;
  int64_t slidingWindowSize = 0;
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t moeIntermediateSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  std::optional<int64_t> nSharedExperts;
  std::optional<int64_t> nRoutedExperts;
  std::optional<float> routedScalingFactor;
  std::string topkMethod;
  std::string scoringFunc;
  bool normTopkProb = false;
  int64_t nGroup = 0;
  int64_t topkGroup = 0;
  int64_t maxPositionEmbeddings = 0;
  float layernormEpsilon = 0;
  float ropeTheta = 0;
  float swaRopeTheta = 0;
  int64_t swaAttentionHeads = 0;
  int64_t swaKvHeads = 0;
  int64_t headDim = 0;
  int64_t vHeadDim = 0;
  int64_t swaHeadDim = 0;
  int64_t swaVHeadDim = 0;
  float partialRotaryFactor = 0;

  bool isSliding(size_t layer) const { return layer < hybridLayerPattern.size() && hybridLayerPattern[layer] == 1; }
  bool isMoE(size_t layer) const { return layer < moeLayerFreq.size() && moeLayerFreq[layer] == 1; }

  // Every key but "n_shared_experts", "n_routed_experts" and "routed_scaling_factor" is
  // required; throws DecodingError.
  static MiMoV2FlashConfiguration decode(const ConfigJSON& json);
  static MiMoV2FlashConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;

  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

class MiMoV2FlashAttention : public mx::nn::Module {
 public:
  MiMoV2FlashAttention(const MiMoV2FlashConfiguration& args, bool isSlidingWindow);
  std::string type_name() const override { return "MiMoV2FlashAttention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  bool isSlidingWindow, hasSinks;
  float scale;
  int numAttentionHeads, numKeyValueHeads, headDim, vHeadDim;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  // A parameter only of layers that use sinks.
  std::optional<mx::array> attentionSinkBias;
  std::shared_ptr<mx::nn::RoPE> rope;
};

// The sigmoid-routed experts with a selection-only correction bias and optional shared
// experts (type names "MiMoV2FlashMoE", "MiMoV2FlashMoEGate", "MiMoV2FlashMLP").
using MiMoV2FlashMoE = blocks::RoutedExperts;

class MiMoV2FlashDecoderLayer : public mx::nn::Module {
 public:
  MiMoV2FlashDecoderLayer(const MiMoV2FlashConfiguration& args, bool isMoE, bool isSlidingWindow);
  std::string type_name() const override { return "MiMoV2FlashDecoderLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  bool isSlidingWindow;
  std::shared_ptr<MiMoV2FlashAttention> selfAttn;
  std::shared_ptr<MiMoV2FlashMoE> moe;  // one of moe and mlp, under "mlp"
  std::shared_ptr<blocks::GatedMLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class MiMoV2FlashModelInner : public mx::nn::Module {
 public:
  explicit MiMoV2FlashModelInner(const MiMoV2FlashConfiguration& args);
  std::string type_name() const override { return "MiMoV2FlashModelInner"; }
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<MiMoV2FlashDecoderLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  size_t swaIdx = 0, gaIdx = 0;
  int slidingWindowSize;
};

class MiMoV2FlashModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit MiMoV2FlashModel(const MiMoV2FlashConfiguration& args);
  std::string type_name() const override { return "MiMoV2FlashModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  // Sliding layers: rotating caches of sliding_window_size positions; full layers:
  // unbounded caches. The parameters' maximum cache size is not applied.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Dequantizes block-scaled weights, stacks per-expert "w1"/"w2"/"w3" tensors, drops
  // "model.mtp" blocks and the sink logits of layers that use none.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  // weight [m, n] times its block scales [R, C] (block 128 x 128, the grid may reach
  // past the weight), in the weight's element type. Throws std::runtime_error for a
  // weight of fewer than two axes or a grid that does not cover it.
  static mx::array dequantizeBlockFP8(const mx::array& weight, const mx::array& scaleInv);

  MiMoV2FlashConfiguration configuration;
  std::string modelType;
  int vocabularySize;
  std::shared_ptr<MiMoV2FlashModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
