#pragma once
// GraniteMoeHybrid ("granitemoehybrid"): Mamba-2 state-space layers and attention layers
// in the order of "layer_types", each followed by routed experts plus an always-on shared
// MLP or by a dense gated MLP; multipliers scale the embeddings, the attention scores,
// every residual branch and the logits.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/experts.h"
#include "lm/models/blocks/mamba2.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/layers/switch_layers.h"
#include "mx/nn/layers.h"

namespace lm {

struct GraniteMoeHybridConfiguration {
  std::string modelType = "granitemoehybrid";
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t hiddenLayers = 0;
  int64_t maxPositionEmbeddings = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  bool attentionBias = false;
  float embeddingMultiplier = 0;
  float attentionMultiplier = 0;
  float logitsScaling = 0;
  float residualMultiplier = 0;
  std::vector<std::string> layerTypes;
  float rmsNormEps = 0;
  float ropeTheta = 0;
  std::optional<int64_t> numLocalExperts;
  std::optional<int64_t> numExpertsPerToken;
  std::optional<int64_t> sharedIntermediateSize;
  std::optional<int64_t> mambaHeads;
  std::optional<int64_t> mambaHeadDim;
  std::optional<bool> mambaProjBias;
  std::optional<int64_t> mambaStateDim;
  std::optional<int64_t> mambaConvKernel;
  std::optional<int64_t> mambaGroups;
  std::optional<bool> mambaConvBias;
  bool mlpBias = false;
  std::string positionEmbeddingType = "rope";
  bool tieWordEmbeddings = true;
  std::optional<std::vector<float>> timeStepLimit;

  bool useMoE() const { return numLocalExperts && *numLocalExperts > 0; }
  // (first, last) of "time_step_limit"; no clamp, (0, infinity), when absent or empty.
  blocks::TimeStepLimit timeStepBounds() const;

  // Throws DecodingError for missing required keys and wrong types.
  static GraniteMoeHybridConfiguration decode(const ConfigJSON& json);
  static GraniteMoeHybridConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

// The router: the num_experts_per_tok largest logits of "layer", weighted by their softmax.
class GraniteMoeHybridTopKGating : public mx::nn::Module {
 public:
  GraniteMoeHybridTopKGating(int inputSize, int numExperts, int topK);
  std::string type_name() const override { return "GraniteMoeHybridTopKGating"; }
  blocks::ExpertChoice operator()(const mx::array& x) const;

  int numExperts, topK;
  std::shared_ptr<mx::nn::Linear> layer;
};

class GraniteMoeHybridMoE : public mx::nn::Module {
 public:
  explicit GraniteMoeHybridMoE(const GraniteMoeHybridConfiguration& args);
  std::string type_name() const override { return "GraniteMoeHybridMoE"; }
  mx::array operator()(const mx::array& x) const;
  std::shared_ptr<SwitchGLU> switchMLP;
  std::shared_ptr<GraniteMoeHybridTopKGating> router;
};

// A layer: the Mamba-2 mixer (its gated norm over all channels) or attention (rotary
// positions unless "nope", attention_multiplier as the score scale), then the experts with
// the shared MLP (input_linear holds gate and up) or the dense gated MLP.
class GraniteMoeHybridLayer : public mx::nn::Module {
 public:
  GraniteMoeHybridLayer(const GraniteMoeHybridConfiguration& args, const std::string& layerType);
  std::string type_name() const override { return "GraniteMoeHybridLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, const std::optional<mx::array>& ssmMask,
                       KVCache* cache) const;

  bool isAttention;
  float residualMultiplier;
  bool useMoE;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
  std::shared_ptr<blocks::Attention> selfAttention;
  std::shared_ptr<blocks::Mamba2Mixer> mamba;
  std::shared_ptr<GraniteMoeHybridMoE> blockSparseMoE;
  std::shared_ptr<blocks::FusedGatedMLP> sharedMLP;
  std::shared_ptr<blocks::GatedMLP> mlp;
};

class GraniteMoeHybridModelInner : public mx::nn::Module {
 public:
  explicit GraniteMoeHybridModelInner(const GraniteMoeHybridConfiguration& args);
  std::string type_name() const override { return "GraniteMoeHybridModelInner"; }
  // Final-normalised hidden states; without an attention cache a multi-token pass is
  // causal.
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<GraniteMoeHybridLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  float embeddingMultiplier;
  std::optional<size_t> firstAttentionIndex;
};

class GraniteMoeHybridModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit GraniteMoeHybridModel(const GraniteMoeHybridConfiguration& configuration);
  std::string type_name() const override { return "GraniteMoeHybridModel"; }
  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  // A MambaCache per "mamba" layer, a KVCacheSimple per attention layer.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Drops a tied "lm_head.weight", reorders [C, 1, K] convolutions and splits the fused
  // expert ("input_linear"/"output_linear") or, without experts, the shared MLP tensors
  // into the network's projections.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  int vocabularySize;
  float logitsScaling;
  std::shared_ptr<GraniteMoeHybridModelInner> model;
  GraniteMoeHybridConfiguration configuration;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
