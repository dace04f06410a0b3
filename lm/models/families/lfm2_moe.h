#pragma once
// LFM2MoE ("lfm2_moe"): the LFM2 stack of attention and gated short-convolution layers in
// which the layers from "num_dense_layers" on route each token to k experts chosen by a
// sigmoid router (an optional per-expert bias takes part in the choice only). Per-expert
// checkpoint tensors are stacked at load.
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
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "lm/runtime/layers/switch_layers.h"

namespace lm {

struct LFM2MoEConfiguration {
  std::string modelType;
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t moeIntermediateSize = 0;
  int64_t hiddenLayers = 0;
  int64_t numExperts = 0;
  int64_t numExpertsPerToken = 0;
  bool normTopkProb = false;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 0;
  bool useExpertBias = false;
  int64_t numDenseLayers = 0;
  float normEps = 0;
  bool convBias = false;
  int64_t convLCache = 0;
  float ropeTheta = 1000000.0f;
  std::optional<std::vector<int64_t>> fullAttnIdxsKey;
  std::optional<std::vector<std::string>> layerTypes;
  std::optional<StringOrNumberMap> ropeParameters;
  // The chosen experts' weights are multiplied by it.
  float routedScalingFactor = 1.0f;

  // "full_attn_idxs", else the "full_attention" entries of "layer_types", else none.
  std::vector<int64_t> fullAttnIdxs() const;
  bool isAttentionLayer(int64_t layer) const;

  // Throws DecodingError for missing required keys and wrong types.
  static LFM2MoEConfiguration decode(const ConfigJSON& json);
  static LFM2MoEConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

class Lfm2MoeSparseMoeBlock : public blocks::FeedForward {
 public:
  explicit Lfm2MoeSparseMoeBlock(const LFM2MoEConfiguration& args);
  std::string type_name() const override { return "Lfm2MoeSparseMoeBlock"; }
  // Sigmoid scores in float32 (plus the expert bias) choose the top k experts; their
  // plain scores, renormalised with "norm_topk_prob" and times "routed_scaling_factor",
  // weigh them.
  mx::array operator()(const mx::array& x) const override;

  int numExperts, topK;
  bool normTopKProb, useExpertBias;
  float routedScalingFactor;
  std::shared_ptr<mx::nn::Linear> gate;
  std::shared_ptr<SwitchGLU> switchMLP;
  std::optional<mx::array> expertBias;
};

class LFM2MoEDecoderLayer : public mx::nn::Module {
 public:
  LFM2MoEDecoderLayer(const LFM2MoEConfiguration& args, int layerIdx);
  std::string type_name() const override { return "LFM2MoEDecoderLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, const std::optional<mx::array>& convMask,
                       KVCache* cache) const;

  bool isAttentionLayer, usesDenseFeedForward;
  std::shared_ptr<blocks::Attention> attention;
  std::shared_ptr<blocks::ShortConv> conv;
  std::shared_ptr<blocks::FeedForward> feedForward;  // the dense gated MLP or the routed experts
  std::shared_ptr<mx::nn::RMSNorm> operatorNorm, ffnNorm;
};

class LFM2MoEModelInner : public mx::nn::Module {
 public:
  explicit LFM2MoEModelInner(const LFM2MoEConfiguration& args);
  std::string type_name() const override { return "LFM2MoEModelInner"; }
  // Normalised hidden states; inputEmbedding replaces the lookup when given. Without an
  // attention cache a multi-token pass is causal.
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache,
                       const std::optional<mx::array>& inputEmbedding = std::nullopt) const;

  LFM2MoEConfiguration args;
  std::vector<std::shared_ptr<LFM2MoEDecoderLayer>> layers;
  std::optional<int64_t> firstAttentionIndex, firstConvIndex;
  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::shared_ptr<mx::nn::RMSNorm> embeddingNorm;
};

class LFM2MoEModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit LFM2MoEModel(const LFM2MoEConfiguration& configuration);
  std::string type_name() const override { return "LFM2MoEModel"; }
  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  // A KVCacheSimple per attention layer, a MambaCache per convolution layer.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Reorders [H, 1, C] convolution weights, renames w1/w2/w3 to gate/down/up and stacks
  // per-expert tensors into "switch_mlp"; a missing expert throws std::runtime_error.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  int vocabularySize;
  LFM2MoEConfiguration configuration;
  std::shared_ptr<LFM2MoEModelInner> model;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
