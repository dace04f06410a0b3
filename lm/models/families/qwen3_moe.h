#pragma once
// The Qwen3MoE family ("qwen3_moe"): the Qwen3 network in which selected layers replace
// the MLP by routed experts: a softmax router picks the top k experts of each token and
// their gated MLPs (one SwitchGLU) are summed with the router's scores.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "lm/runtime/layers/switch_layers.h"

namespace lm {

struct Qwen3MoEConfiguration {
  std::string modelType = "qwen3_moe";
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t numExperts = 0;
  int64_t numExpertsPerToken = 0;
  int64_t decoderSparseStep = 0;
  std::vector<int64_t> mlpOnlyLayers;
  int64_t moeIntermediateSize = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  int64_t headDim = 0;
  float ropeTheta = 1000000.0f;
  bool tieWordEmbeddings = false;
  bool attentionBias = false;  // "attention_bias"
  int64_t maxPositionEmbeddings = 32768;
  bool normTopkProb = false;
  std::optional<StringOrNumberMap> ropeScaling;

  // Whether layer i gets the routed experts.
  bool isSparse(int64_t layer) const;

  static Qwen3MoEConfiguration decode(const ConfigJSON& json);
  static Qwen3MoEConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

class Qwen3MoESparseMoeBlock : public blocks::FeedForward {
 public:
  explicit Qwen3MoESparseMoeBlock(const Qwen3MoEConfiguration& args);
  std::string type_name() const override { return "Qwen3MoESparseMoeBlock"; }
  mx::array operator()(const mx::array& x) const override;

  int numExperts, topK;
  bool normTopkProb;
  std::shared_ptr<mx::nn::Linear> gate;
  std::shared_ptr<SwitchGLU> switchMLP;
};

class Qwen3MoeDecoderLayer : public mx::nn::Module {
 public:
  Qwen3MoeDecoderLayer(const Qwen3MoEConfiguration& args, int layerIdx);
  std::string type_name() const override { return "Qwen3MoeDecoderLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  int layerIdx;
  std::shared_ptr<blocks::Attention> selfAttn;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
  std::shared_ptr<blocks::FeedForward> mlp;  // the experts or the dense gated MLP
};

using Qwen3MoEModelInner = blocks::DecoderStack<Qwen3MoeDecoderLayer>;

class Qwen3MoEModel : public blocks::DecoderModel<Qwen3MoEModelInner> {
 public:
  explicit Qwen3MoEModel(const Qwen3MoEConfiguration& args);
  std::string type_name() const override { return "Qwen3MoEModel"; }

  // Drops a tied "lm_head.weight" and stacks per-expert projections
  // ("mlp.experts.<e>.<proj>.{weight,scales,biases}") into "mlp.switch_mlp.<proj>.*".
  WeightMap sanitize(WeightMap weights) const override;

  Qwen3MoEConfiguration configuration;
};

// blocks::stackExpertTensors, for the families that still call it by this name.
void stackExperts(WeightMap& weights, const std::string& prefix, const std::string& name, const std::string& target,
                  const std::string& suffix, int64_t experts);

}  // namespace lm
