#pragma once
// The GLM4MoELite family ("glm4_moe_lite"): GLM4MoE-style expert layers (sigmoid router
// with a selection-only bias, group-limited, shared experts) under a multi-head latent
// attention whose cache holds one compressed vector and one rotary key per position:
// queries are moved into the latent space per head ("embed_q") and each head's result
// back out of it ("unembed_out"), both split at load time from the checkpoint's
// "kv_b_proj".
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
#include "mx/nn/layers.h"

namespace lm {

// The expert block GLM4MoELite shares with GLM4MoE.
using GLM4MoERouting = blocks::ExpertRouting;
using GLM4MoE = blocks::RoutedExperts;

struct GLM4MoELiteConfiguration {
  std::string modelType;
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t moeIntermediateSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  std::optional<int64_t> nSharedExperts;
  std::optional<int64_t> nRoutedExperts;
  float routedScalingFactor = 0;
  int64_t kvLoraRank = 0;
  std::optional<int64_t> qLoraRank;
  int64_t qkRopeHeadDim = 0;
  int64_t qkNopeHeadDim = 0;
  int64_t vHeadDim = 0;
  std::string topkMethod = "noaux_tc";
  std::string scoringFunc = "sigmoid";
  bool normTopkProb = false;
  int64_t nGroup = 0;
  int64_t topkGroup = 0;
  int64_t numExpertsPerTok = 0;
  int64_t moeLayerFreq = 1;
  int64_t firstKDenseReplace = 0;
  int64_t maxPositionEmbeddings = 0;
  float rmsNormEps = 0;
  float ropeTheta = 0;
  std::optional<StringOrNumberMap> ropeScaling;
  bool ropeTraditional = true;
  bool attentionBias = false;
  float attentionDropout = 0;
  float partialRotaryFactor = 0;
  bool tieWordEmbeddings = false;
  int64_t numNextnPredictLayers = 1;

  // "n_routed_experts" present, i >= first_k_dense_replace and i a multiple of
  // moe_layer_freq.
  bool isSparseLayer(int64_t i) const;

  static GLM4MoELiteConfiguration decode(const ConfigJSON& json);
  static GLM4MoELiteConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;

  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

// H independent linear maps without bias, one per head: weight [H, outputDims, inputDims].
class MultiLinear : public mx::nn::Module, public mx::nn::Quantizable {
 public:
  MultiLinear(int inputDims, int outputDims, int numHeads);
  std::string type_name() const override { return "MultiLinear"; }
  // x [B, H, L, inputDims] -> [B, H, L, outputDims].
  mx::array operator()(const mx::array& x) const;
  std::shared_ptr<mx::nn::Module> to_quantized(int groupSize, int bits, const std::string& mode = "affine") override;

  int inputDims, outputDims, numHeads;
  mx::array weight;
};

// The packed form of a MultiLinear; its parameters are frozen.
class QuantizedMultiLinear : public mx::nn::Module, public mx::nn::Quantized {
 public:
  QuantizedMultiLinear(const MultiLinear& other, int groupSize, int bits, const std::string& mode = "affine");
  std::string type_name() const override { return "QuantizedMultiLinear"; }
  mx::array operator()(const mx::array& x) const;

  int group_size() const override { return groupSize_; }
  int bits() const override { return bits_; }
  const std::string& mode() const override { return mode_; }

  mx::array weight, scales;
  std::optional<mx::array> biases;

 private:
  QuantizedMultiLinear(std::vector<mx::array> parts, int groupSize, int bits, const std::string& mode);
  int groupSize_, bits_;
  std::string mode_;
};

// A per-head map held as a general module (a MultiLinear or, after quantization, a
// QuantizedMultiLinear) applied to x; any other module throws std::invalid_argument
// "Module must be MultiLinear or QuantizedMultiLinear".
mx::array applyPerHead(const mx::nn::Module& map, const mx::array& x);

class GLM4MoELiteAttention : public mx::nn::Module {
 public:
  explicit GLM4MoELiteAttention(const GLM4MoELiteConfiguration& config);
  std::string type_name() const override { return "GLM4MoELiteAttention"; }
  // Runs only with unquantized caches (they store through the plain update).
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  int numHeads, kvLoraRank, qkRopeHeadDim, qkNopeHeadDim, vHeadDim, qHeadDim;
  float scale;
  std::shared_ptr<mx::nn::RoPE> rope;
  std::shared_ptr<mx::nn::Linear> qProj;                // without "q_lora_rank"
  std::shared_ptr<mx::nn::Linear> qAProj, qBProj;       // with "q_lora_rank"
  std::shared_ptr<mx::nn::RMSNorm> qALayerNorm;         // with "q_lora_rank"
  std::shared_ptr<mx::nn::Linear> oProj, kvAProjWithMqa;
  std::shared_ptr<mx::nn::RMSNorm> kvALayerNorm;
  std::shared_ptr<mx::nn::Module> embedQ, unembedOut;   // per-head maps
};

using GLM4MoELiteDecoderLayer = blocks::PreNormLayer<GLM4MoELiteAttention, blocks::FeedForward>;
using GLM4MoELiteModelInner = blocks::DecoderStack<GLM4MoELiteDecoderLayer>;

class GLM4MoELiteModel : public blocks::DecoderModel<GLM4MoELiteModelInner> {
 public:
  // Throws InvalidConfigurationError (or the rotary embedding's std::invalid_argument)
  // for a configuration no network can be built from.
  explicit GLM4MoELiteModel(const GLM4MoELiteConfiguration& config);
  std::string type_name() const override { return "GLM4MoELiteModel"; }

  // Stacks per-expert tensors, splits each "kv_b_proj" into "embed_q" and "unembed_out"
  // and drops the multi-token-prediction layers after the last one.
  WeightMap sanitize(WeightMap weights) const override;

  // The "kv_b_proj" split of one layer (prefix "model.layers.<l>.self_attn"); nothing
  // without a "kv_b_proj.weight". Throws std::runtime_error for a tensor that cannot be
  // split.
  void convertKVBProjection(WeightMap& weights, const std::string& prefix) const;

  GLM4MoELiteConfiguration configuration;
};

}  // namespace lm
