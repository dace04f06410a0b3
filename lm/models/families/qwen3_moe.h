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

#include "lm/models/families/qwen3.h"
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
  // The attention's view of the record.
  Qwen3Configuration attentionConfiguration() const;

  static Qwen3MoEConfiguration decode(const ConfigJSON& json);
  static Qwen3MoEConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// The layer's feed-forward part: experts or the dense gated MLP.
class Qwen3MoEFeedForward : public mx::nn::Module {
 public:
  virtual mx::array operator()(const mx::array& x) const = 0;
};

class Qwen3MoEMLP : public Qwen3MoEFeedForward {
 public:
  Qwen3MoEMLP(int dimensions, int hiddenDimensions);
  std::string type_name() const override { return "Qwen3MoEMLP"; }
  mx::array operator()(const mx::array& x) const override;

  std::shared_ptr<mx::nn::Linear> gate, down, up;
};

class Qwen3MoESparseMoeBlock : public Qwen3MoEFeedForward {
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
  std::shared_ptr<Qwen3Attention> selfAttn;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
  std::shared_ptr<Qwen3MoEFeedForward> mlp;
};

class Qwen3MoEModelInner : public mx::nn::Module {
 public:
  explicit Qwen3MoEModelInner(const Qwen3MoEConfiguration& args);
  std::string type_name() const override { return "Qwen3MoEModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Qwen3MoeDecoderLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class Qwen3MoEModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Qwen3MoEModel(const Qwen3MoEConfiguration& args);
  std::string type_name() const override { return "Qwen3MoEModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Drops a tied "lm_head.weight" and stacks per-expert projections
  // ("mlp.experts.<e>.<proj>.{weight,scales,biases}") into "mlp.switch_mlp.<proj>.*".
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  Qwen3MoEConfiguration configuration;
  int vocabularySize;
  std::shared_ptr<Qwen3MoEModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;

 private:
  std::vector<int> kvHeads_;
};

// Stacks "<prefix>.<e>.<name>.<suffix>" for e = 0..experts-1 into "<target>.<suffix>"
// when expert 0's tensor exists; a missing later expert throws std::runtime_error.
void stackExperts(WeightMap& weights, const std::string& prefix, const std::string& name, const std::string& target,
                  const std::string& suffix, int64_t experts);

}  // namespace lm
