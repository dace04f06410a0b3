#pragma once
// The OlmoE family ("olmoe"): a pre-norm mixture-of-experts decoder. Each layer's router
// picks the top k experts per token (softmax, optionally renormalised), which run as one
// gathered gated MLP; queries and keys are RMS-normalised over the whole projection.
// Per-expert checkpoint tensors are stacked into the gathered layout at load.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lm/models/families/olmo2.h"
#include "lm/runtime/layers/switch_layers.h"

namespace lm {

struct OlmoEConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  std::optional<int64_t> headDimensions;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  float ropeTheta = 10000;
  bool ropeTraditional = false;
  std::optional<StringOrNumberMap> ropeScaling;
  bool tieWordEmbeddings = true;
  bool attentionBias = false;
  bool mlpBias = false;
  int64_t numExperts = 0;
  int64_t numExpertsPerToken = 0;
  bool normTopkProb = false;

  int64_t headDim() const;

  static OlmoEConfiguration decode(const ConfigJSON& json);
  static OlmoEConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

class OlmoeSparseMoeBlock : public mx::nn::Module {
 public:
  explicit OlmoeSparseMoeBlock(const OlmoEConfiguration& args);
  std::string type_name() const override { return "OlmoeSparseMoeBlock"; }
  mx::array operator()(const mx::array& x) const;

  int numExperts, topK;
  bool normTopkProb;
  std::shared_ptr<mx::nn::Linear> gate;
  std::shared_ptr<SwitchGLU> switchMLP;
};

class OlmoETransformerBlock : public mx::nn::Module {
 public:
  explicit OlmoETransformerBlock(const OlmoEConfiguration& args);
  std::string type_name() const override { return "OlmoETransformerBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<Olmo2Attention> attention;
  std::shared_ptr<OlmoeSparseMoeBlock> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class OlmoEModelInner : public mx::nn::Module {
 public:
  explicit OlmoEModelInner(const OlmoEConfiguration& args);
  std::string type_name() const override { return "OlmoEModelInner"; }
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<OlmoETransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class OlmoEModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit OlmoEModel(const OlmoEConfiguration& args);
  std::string type_name() const override { return "OlmoEModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Stacks "model.layers.{l}.mlp.experts.{e}.{proj}.{weight,scales,biases}" into
  // "model.layers.{l}.mlp.switch_mlp.{proj}.*"; throws std::invalid_argument when an
  // expert's tensor is missing. Everything else passes unchanged.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  OlmoEConfiguration configuration;
  int vocabularySize;
  std::shared_ptr<OlmoEModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
