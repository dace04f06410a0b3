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

#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/routed_experts.h"
#include "lm/models/blocks/stack.h"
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

// The expert block GLM4MoE shares with GLM4MoELite.
using GLM4MoERouting = blocks::ExpertRouting;
using GLM4MoEGate = blocks::BiasedRouter;
using GLM4MoE = blocks::RoutedExperts;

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


using GLM4MoEDecoderLayer = blocks::PreNormLayer<GLM4MoEAttention, blocks::FeedForward>;
using GLM4MoEModelInner = blocks::DecoderStack<GLM4MoEDecoderLayer>;

class GLM4MoEModel : public blocks::DecoderModel<GLM4MoEModelInner> {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit GLM4MoEModel(const GLM4MoEConfiguration& args);
  std::string type_name() const override { return "GLM4MoEModel"; }

  // Drops a tied head, stacks per-expert tensors and drops the layer after the last.
  WeightMap sanitize(WeightMap weights) const override;

  GLM4MoEConfiguration configuration;
};

}  // namespace lm
