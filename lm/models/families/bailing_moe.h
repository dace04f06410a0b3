#pragma once
// The BailingMoe family ("bailing_moe", both generations): one fused query/key/value
// projection, optional per-head query/key norms, rotary embedding over part of each head,
// dense MLPs in the first "first_k_dense_replace" layers and expert blocks after them.
// The gate scores with a softmax (first generation) or a sigmoid, chooses the experts by
// the scores plus an optional learned expert bias under a group limit, and weights them
// by the plain scores; shared experts are added. Per-expert checkpoint tensors are
// stacked at load.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/mlp.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "lm/runtime/layers/switch_layers.h"
#include "mx/nn/layers.h"

namespace lm {

struct BailingMoeConfiguration {
  std::string modelType;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  int64_t moeIntermediateSize = 0;
  int64_t numExperts = 0;
  int64_t numSharedExperts = 0;
  bool normTopkProb = false;
  int64_t attentionHeads = 0;
  int64_t numExpertsPerToken = 0;
  int64_t hiddenLayers = 0;
  int64_t kvHeads = 0;
  float rmsNormEps = 0;
  float ropeTheta = 0;
  int64_t vocabularySize = 0;
  int64_t firstKDenseReplace = 0;
  std::optional<StringOrNumberMap> ropeScaling;
  bool useBias = false;
  bool useQKVBias = false;
  bool useQKNorm = false;
  bool tieWordEmbeddings = false;
  float partialRotaryFactor = 0;
  bool moeRouterEnableExpertBias = false;
  float routedScalingFactor = 0;
  std::string scoreFunction;
  int64_t nGroup = 0;
  int64_t topkGroup = 0;
  std::optional<int64_t> moeSharedExpertIntermediateSize;
  // "head_dim"; hidden_size / num_attention_heads without it.
  std::optional<int64_t> headDimension;
  // "norm_head": the output head's rows are scaled to unit length before the logits.
  bool normHead = false;

  bool isDense(int64_t layer) const { return numExperts <= 0 || layer < firstKDenseReplace; }
  int64_t headDim() const {
    if (headDimension) return *headDimension;
    return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
  }

  // Throws DecodingError for missing required keys and wrong types; the keys that only
  // second-generation configurations write take first-generation values when absent.
  static BailingMoeConfiguration decode(const ConfigJSON& json);
  static BailingMoeConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;

  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

class BailingMoeAttention : public mx::nn::Module {
 public:
  explicit BailingMoeAttention(const BailingMoeConfiguration& args);
  std::string type_name() const override { return "BailingMoeAttention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  int heads, kvHeads, headDim, ropeDim;
  float scale;
  std::shared_ptr<mx::nn::Linear> qkv, wo;
  std::shared_ptr<mx::nn::RMSNorm> qNorm, kNorm;  // absent without "use_qk_norm"
  std::shared_ptr<mx::nn::RoPE> rope;
};

class BailingMoeGate : public mx::nn::Module {
 public:
  explicit BailingMoeGate(const BailingMoeConfiguration& args);
  std::string type_name() const override { return "BailingMoeGate"; }
  // x [B, L, D] -> (indices [B, L, k], weights [B, L, k] in the logits' element type).
  std::pair<mx::array, mx::array> operator()(const mx::array& x) const;

  int topK, nGroup, topkGroup, numExperts;
  float routedScalingFactor;
  bool normTopkProb;
  std::string scoreFunction;
  std::shared_ptr<mx::nn::Linear> gate;
  std::optional<mx::array> expertBias;  // with "moe_router_enable_expert_bias"
};

class BailingMoeSparseMoeBlock : public mx::nn::Module {
 public:
  explicit BailingMoeSparseMoeBlock(const BailingMoeConfiguration& args);
  std::string type_name() const override { return "BailingMoeSparseMoeBlock"; }
  mx::array operator()(const mx::array& x) const;

  std::shared_ptr<SwitchGLU> switchMLP;
  std::shared_ptr<BailingMoeGate> gate;
  std::shared_ptr<blocks::GatedMLP> sharedExperts;  // absent without shared experts
};

class BailingMoeTransformerBlock : public mx::nn::Module {
 public:
  BailingMoeTransformerBlock(const BailingMoeConfiguration& args, int layerIdx);
  std::string type_name() const override { return "BailingMoeTransformerBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  int layerIdx;
  std::shared_ptr<BailingMoeAttention> attention;
  std::shared_ptr<blocks::GatedMLP> dense;  // one of dense and moe, under "mlp"
  std::shared_ptr<BailingMoeSparseMoeBlock> moe;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class BailingMoeModelInner : public mx::nn::Module {
 public:
  explicit BailingMoeModelInner(const BailingMoeConfiguration& args);
  std::string type_name() const override { return "BailingMoeModelInner"; }
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<BailingMoeTransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class BailingMoeModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit BailingMoeModel(const BailingMoeConfiguration& args);
  std::string type_name() const override { return "BailingMoeModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Stacks per-expert projections ("mlp.experts.<e>.<proj>.*") into "mlp.switch_mlp.<proj>.*",
  // moves the router "mlp.gate.weight" to "mlp.gate.gate_proj.weight" and drops an expert
  // bias the configuration does not enable; with "norm_head", scales the rows of a float
  // output head to unit length (a quantized head is taken as stored).
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  BailingMoeConfiguration configuration;
  int vocabularySize;
  std::shared_ptr<BailingMoeModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
