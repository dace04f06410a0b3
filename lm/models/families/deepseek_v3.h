#pragma once
// The DeepseekV3 family ("deepseek_v3"): pre-norm decoder blocks of multi-head latent
// attention (a low-rank query bottleneck, keys and values expanded from one compressed
// vector per token, one rotary key part shared by all heads) with a YaRN rotary
// embedding, dense MLPs in the lowest layers and sigmoid-routed, group-limited expert
// blocks above them. Checkpoints may carry 128 x 128 block-scaled weights and per-expert
// tensors, rewritten by sanitize.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/mlp.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/layers/rope.h"
#include "lm/runtime/layers/switch_layers.h"
#include "mx/nn/layers.h"

namespace lm {

struct DeepseekV3Configuration {
  int64_t vocabSize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t moeIntermediateSize = 0;
  int64_t numHiddenLayers = 0;
  int64_t numAttentionHeads = 0;
  int64_t numKeyValueHeads = 0;
  std::optional<int64_t> nSharedExperts;
  std::optional<int64_t> nRoutedExperts;
  float routedScalingFactor = 0;
  int64_t kvLoraRank = 0;
  int64_t qLoraRank = 0;
  int64_t qkRopeHeadDim = 0;
  int64_t vHeadDim = 0;
  int64_t qkNopeHeadDim = 0;
  bool normTopkProb = false;
  std::optional<int64_t> nGroup;
  std::optional<int64_t> topkGroup;
  std::optional<int64_t> numExpertsPerTok;
  int64_t moeLayerFreq = 0;
  int64_t firstKDenseReplace = 0;
  int64_t maxPositionEmbeddings = 0;
  float rmsNormEps = 0;
  float ropeTheta = 0;
  std::optional<StringOrNumberMap> ropeScaling;
  bool attentionBias = false;

  // Layer i holds experts: "n_routed_experts" present, i >= first_k_dense_replace and i a
  // multiple of moe_layer_freq.
  bool isSparseLayer(int64_t i) const;

  // Every key without a default is required; throws DecodingError.
  static DeepseekV3Configuration decode(const ConfigJSON& json);
  static DeepseekV3Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;

  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

// The rotary embedding of the latent attention: YaRN frequencies over the rotary part of
// a head in the interleaved layout, with the magnitude factor on the rotated inputs.
// Built unscaled (factor 1) when "rope_scaling" gives no usable factor.
class DeepseekV3YarnRotaryEmbedding : public YarnRoPE {
 public:
  DeepseekV3YarnRotaryEmbedding(int dim, int maxPositionEmbeddings, float base, float scalingFactor,
                                int originalMaxPositionEmbeddings, float betaFast, float betaSlow, float mscale,
                                float mscaleAllDim);
  std::string type_name() const override { return "DeepseekV3YarnRotaryEmbedding"; }
};

class DeepseekV3Attention : public mx::nn::Module {
 public:
  explicit DeepseekV3Attention(const DeepseekV3Configuration& config);
  std::string type_name() const override { return "DeepseekV3Attention"; }
  // x [B, L, D] -> [B, L, D]; the cache stores per-head keys [.., P + R] and values [.., Dv].
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  int numHeads, qLoraRank, qkRopeHeadDim, kvLoraRank, vHeadDim, qkNopeHeadDim, qHeadDim;
  float scale;
  std::shared_ptr<mx::nn::Linear> qAProj, qBProj, kvAProjWithMqa, kvBProj, oProj;
  std::shared_ptr<mx::nn::RMSNorm> qALayerNorm, kvALayerNorm;
  std::shared_ptr<DeepseekV3YarnRotaryEmbedding> rope;
};

// The router: group-limited top-k of the sigmoid scores plus a learned correction bias;
// the chosen experts are weighted by their sigmoid scores (renormalised with
// "norm_topk_prob") times "routed_scaling_factor".
class DeepseekV3MoEGate : public mx::nn::Module {
 public:
  explicit DeepseekV3MoEGate(const DeepseekV3Configuration& config);
  std::string type_name() const override { return "MoEGate"; }
  // x [B, L, D] -> (indices [B, L, k], weights [B, L, k]).
  std::pair<mx::array, mx::array> operator()(const mx::array& x) const;

  std::optional<int> topK;
  bool normTopkProb;
  float routedScalingFactor;
  int nGroup, topkGroup;
  mx::array weight, eScoreCorrectionBias;
};

class DeepseekV3MoE : public blocks::FeedForward {
 public:
  explicit DeepseekV3MoE(const DeepseekV3Configuration& config);
  std::string type_name() const override { return "DeepseekV3MoE"; }
  mx::array operator()(const mx::array& x) const override;

  // silu clipped to [-100, 100], the activation of the routed experts.
  static mx::array clippedSiLU(const mx::array& z);

  int numExpertsPerTok;
  std::shared_ptr<SwitchGLU> switchMLP;
  std::shared_ptr<DeepseekV3MoEGate> gate;
  std::shared_ptr<blocks::GatedMLP> sharedExperts;  // absent without "n_shared_experts"
};

class DeepseekV3DecoderLayer : public mx::nn::Module {
 public:
  DeepseekV3DecoderLayer(const DeepseekV3Configuration& config, int layerIdx);
  std::string type_name() const override { return "DeepseekV3DecoderLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<DeepseekV3Attention> selfAttn;
  std::shared_ptr<blocks::FeedForward> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class DeepseekV3ModelInner : public mx::nn::Module {
 public:
  explicit DeepseekV3ModelInner(const DeepseekV3Configuration& config);
  std::string type_name() const override { return "DeepseekV3ModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<DeepseekV3DecoderLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class DeepseekV3Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit DeepseekV3Model(const DeepseekV3Configuration& config);
  std::string type_name() const override { return "DeepseekV3Model"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Dequantizes block-scaled weights ("weight_scale_inv"), stacks per-expert tensors into
  // the switch layers and drops the multi-token-prediction block and rotary tables.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  // weight [m, n] times its per-128 x 128-block scales [ceil(m/128), ceil(n/128)], in the
  // promoted type of the two. Throws std::runtime_error for other shapes.
  static mx::array dequantizeBlocks(const mx::array& weight, const mx::array& scaleInverse);

  DeepseekV3Configuration args;
  std::shared_ptr<DeepseekV3ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
