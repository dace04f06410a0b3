#pragma once
// The GLM4MoE family ("glm4_moe"): pre-norm decoder blocks of grouped-query attention
// (optional q/k/v biases, optional per-head query/key norms, partial rotary embedding),
// dense MLPs in the lowest layers and expert blocks above them: a sigmoid (or softmax)
// router whose correction bias only chooses the experts, group-limited selection,
// renormalised and scaled weights, and shared experts. Sanitize stacks per-expert
// tensors and drops the multi-token-prediction layer stored after the last one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/families/deepseek_moe_support.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/layers/switch_layers.h"
#include "mx/nn/layers.h"

namespace lm {

struct GLM4MoEConfiguration {
  std::string modelType;
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t maxPositionEmbeddings = 0;
  int64_t moeIntermediateSize = 0;
  bool normTopkProb = false;
  int64_t attentionHeads = 0;
  int64_t nGroup = 0;
  int64_t headDim = 0;
  int64_t topkGroup = 0;
  std::optional<int64_t> nSharedExperts;
  std::optional<int64_t> nRoutedExperts;
  float routedScalingFactor = 0;
  int64_t numExpertsPerTok = 0;
  int64_t firstKDenseReplace = 0;
  int64_t hiddenLayers = 0;
  int64_t kvHeads = 0;
  float rmsNormEps = 0;
  float ropeTheta = 0;
  std::optional<StringOrNumberMap> ropeScaling;
  bool useQkNorm = false;
  bool tieWordEmbeddings = false;
  bool attentionBias = false;
  float partialRotaryFactor = 0;
  std::string scoringFunc = "sigmoid";
  std::string topkMethod = "noaux_tc";

  // "head_dim" when at least 1, else hidden_size / num_attention_heads.
  int64_t resolvedHeadDim() const;
  // The rotated features of a head: trunc(float(head size) * partial_rotary_factor).
  double rotaryWidth() const;
  bool isSparseLayer(int64_t i) const { return nRoutedExperts && i >= firstKDenseReplace; }

  static GLM4MoEConfiguration decode(const ConfigJSON& json);
  static GLM4MoEConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;

  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

// What the GLM-style expert block reads from its family's configuration.
struct GLM4MoERouting {
  std::string family;  // "GLM4MoE" or "GLM4MoELite", the prefix of the messages
  int64_t hiddenSize = 0, moeIntermediateSize = 0;
  std::optional<int64_t> nRoutedExperts, nSharedExperts;
  int64_t numExpertsPerTok = 0, nGroup = 0, topkGroup = 0;
  bool normTopkProb = false;
  float routedScalingFactor = 0;
  std::string scoringFunc, topkMethod;
};

class GLM4MoEAttention : public mx::nn::Module {
 public:
  explicit GLM4MoEAttention(const GLM4MoEConfiguration& args);
  std::string type_name() const override { return "GLM4MoEAttention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  int heads, kvHeads;
  float scale;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<mx::nn::RMSNorm> qNorm, kNorm;  // absent without "use_qk_norm"
  std::shared_ptr<mx::nn::RoPE> rope;
};

// The router: scores plus a learned bias choose the experts (group-limited); the
// weights are the scores without the bias, renormalised and scaled, in float32.
class GLM4MoEGate : public mx::nn::Module {
 public:
  // Throws InvalidConfigurationError without routed experts or for another "topk_method".
  explicit GLM4MoEGate(const GLM4MoERouting& routing);
  std::string type_name() const override { return typeName_; }
  std::pair<mx::array, mx::array> operator()(const mx::array& x) const;

  int topK;
  bool normTopkProb;
  int nRoutedExperts;
  float routedScalingFactor;
  int nGroup, topkGroup;
  std::string scoringFunc;
  mx::array weight, eScoreCorrectionBias;

 private:
  std::string typeName_;
};

class GLM4MoE : public deepseek::FeedForward {
 public:
  explicit GLM4MoE(const GLM4MoERouting& routing);
  std::string type_name() const override { return typeName_; }
  mx::array operator()(const mx::array& x) const override;

  int numExpertsPerTok;
  std::shared_ptr<GLM4MoEGate> gate;
  std::shared_ptr<SwitchGLU> switchMLP;
  std::shared_ptr<deepseek::GatedMLP> sharedExperts;  // absent without shared experts

 private:
  std::string typeName_;
};

class GLM4MoEDecoderLayer : public mx::nn::Module {
 public:
  GLM4MoEDecoderLayer(const GLM4MoEConfiguration& args, int layerIdx);
  std::string type_name() const override { return "GLM4MoEDecoderLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<GLM4MoEAttention> attention;
  std::shared_ptr<deepseek::FeedForward> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class GLM4MoEModelInner : public mx::nn::Module {
 public:
  explicit GLM4MoEModelInner(const GLM4MoEConfiguration& args);
  std::string type_name() const override { return "GLM4MoEModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<GLM4MoEDecoderLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class GLM4MoEModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit GLM4MoEModel(const GLM4MoEConfiguration& args);
  std::string type_name() const override { return "GLM4MoEModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Drops a tied head, stacks per-expert tensors and drops the layer after the last.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  GLM4MoEConfiguration configuration;
  int vocabularySize;
  std::shared_ptr<GLM4MoEModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
