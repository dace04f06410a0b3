#pragma once
// NemotronH ("nemotron_h"): a decoder whose blocks follow a pattern string: "M" a Mamba-2
// state-space mixer, "*" attention without positional encoding, "-" a squared-ReLU
// feed-forward layer, "E" a mixture of squared-ReLU experts behind a grouped sigmoid
// router with an optional shared expert. Every block is norm, mixer, residual.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

struct NemotronHConfiguration {
  std::string modelType = "nemotron_h";
  int64_t vocabSize = 0;
  int64_t hiddenSize = 0;
  int64_t numHiddenLayers = 0;
  int64_t numAttentionHeads = 0;
  int64_t numKeyValueHeads = 0;
  bool attentionBias = false;
  int64_t mambaNumHeads = 0;
  int64_t mambaHeadDim = 0;
  bool mambaProjBias = false;
  int64_t ssmStateSize = 0;
  int64_t convKernel = 0;
  int64_t nGroups = 0;
  int64_t intermediateSize = 0;
  int64_t moeIntermediateSize = 0;
  int64_t moeSharedExpertIntermediateSize = 0;
  int64_t nRoutedExperts = 0;
  std::optional<int64_t> nSharedExperts;
  int64_t numExpertsPerTok = 0;
  std::string hybridOverridePattern;
  float layerNormEpsilon = 1e-5f;
  bool mlpBias = false;
  bool useBias = false;
  bool useConvBias = true;
  bool tieWordEmbeddings = false;
  float ropeTheta = 10000.0f;
  std::optional<int64_t> headDim;
  int64_t nGroup = 1;
  int64_t topkGroup = 1;
  bool normTopkProb = true;
  float routedScalingFactor = 1.0f;
  float timeStepLimitMin = 0.0f;
  float timeStepLimitMax = std::numeric_limits<float>::infinity();

  // Throws DecodingError: missing required keys, wrong types, a pattern that is neither
  // a string nor an array of strings.
  static NemotronHConfiguration decode(const ConfigJSON& json);
  static NemotronHConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
  // head_dim, or hidden_size / num_attention_heads.
  int64_t attentionHeadDim() const;
};

enum class NemotronHBlockType { mamba, attention, mlp, moe };
// "M", "*", "-", "E"; none for any other character.
std::optional<NemotronHBlockType> nemotronHBlockType(char c);

// Sigmoid scores, a per-expert correction bias for choosing, optional group limitation.
class NemotronHMoEGate : public mx::nn::Module {
 public:
  explicit NemotronHMoEGate(const NemotronHConfiguration& args);
  std::string type_name() const override { return "NemotronHMoEGate"; }
  // Expert indices [b, l, topK] and float32 weights [b, l, topK].
  blocks::ExpertChoice operator()(const mx::array& x) const;

  // Sigmoid scores choose within the topk_group best of n_group groups; norm_topk_prob
  // normalises the weights of two or more experts.
  blocks::routing::BiasedOptions routing;
  mx::array weight, eScoreCorrectionBias;
};

class NemotronHSwitchMLP : public mx::nn::Module {
 public:
  explicit NemotronHSwitchMLP(const NemotronHConfiguration& args);
  std::string type_name() const override { return "NemotronHSwitchMLP"; }
  // x [b, l, hidden], indices [b, l, k] -> [b, l, k, hidden]; more than 64 pairs are
  // sorted by expert first.
  mx::array operator()(const mx::array& x, const mx::array& indices) const;

  int inputDims, hiddenDims, numExperts;
  std::shared_ptr<SwitchLinear> fc1, fc2;
};

class NemotronHMoE : public blocks::FeedForward {
 public:
  explicit NemotronHMoE(const NemotronHConfiguration& args);
  std::string type_name() const override { return "NemotronHMoE"; }
  mx::array operator()(const mx::array& x) const override;

  std::shared_ptr<NemotronHMoEGate> gate;
  std::shared_ptr<NemotronHSwitchMLP> switchMLP;
  std::shared_ptr<blocks::PlainMLP> sharedExperts;  // absent without shared experts
};

// norm, then the block's mixer: the Mamba-2 mixer (its gated norm over n_groups groups),
// attention without positions, the squared-ReLU MLP or the experts; then the residual.
class NemotronHBlock : public mx::nn::Module {
 public:
  NemotronHBlock(const NemotronHConfiguration& args, NemotronHBlockType type);
  std::string type_name() const override { return "NemotronHBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, const std::optional<mx::array>& ssmMask,
                       KVCache* cache) const;

  NemotronHBlockType blockType;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  // The module registered as "mixer": one of the four below.
  std::shared_ptr<mx::nn::Module> mixer;
  std::shared_ptr<blocks::Mamba2Mixer> mamba;
  std::shared_ptr<blocks::Attention> attention;
  std::shared_ptr<blocks::FeedForward> feedForward;  // the MLP or the experts
};

class NemotronHBackbone : public mx::nn::Module {
 public:
  explicit NemotronHBackbone(const NemotronHConfiguration& args);
  std::string type_name() const override { return "NemotronHBackbone"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;
  // The first state-space cache's left-padding mask for h's positions.
  std::optional<mx::array> makeSSMMask(const mx::array& h, const KVCacheList* cache) const;

  NemotronHConfiguration args;
  std::shared_ptr<mx::nn::Embedding> embeddings;
  std::vector<std::shared_ptr<NemotronHBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> normF;
  std::optional<int> firstAttentionCacheIndex, firstMambaCacheIndex;
};

class NemotronHModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit NemotronHModel(const NemotronHConfiguration& configuration);
  std::string type_name() const override { return "NemotronHModel"; }
  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  // A MambaCache per "M" and a KVCacheSimple per "*", in pattern order.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // [C, 1, K] convolution weights to [C, K, 1]; per-expert "up_proj"/"down_proj" stacked
  // into "switch_mlp.fc1"/"fc2".
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  int vocabularySize;
  std::shared_ptr<NemotronHBackbone> backbone;
  std::shared_ptr<mx::nn::Linear> lmHead;
  NemotronHConfiguration configuration;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
