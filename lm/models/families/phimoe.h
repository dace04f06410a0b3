#pragma once
// The PhiMoE family ("phimoe"): pre-norm decoder blocks with layer norms, biased
// attention with the short/long factor rotary embedding in every layer, and routed
// experts in every block (top k by router logit, softmax over the chosen logits).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/families/phi3.h"
#include "lm/runtime/layers/rope.h"
#include "lm/runtime/layers/switch_layers.h"

namespace lm {

struct PhiMoEConfiguration {
  std::string modelType;
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 0;
  int64_t originalMaxPositionEmbeddings = 0;
  float rmsNormEps = 0;
  std::optional<RopeScalingWithFactorArrays> ropeScaling;
  int64_t numLocalExperts = 0;
  int64_t numExpertsPerToken = 0;
  float ropeTheta = 0;

  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }

  static PhiMoEConfiguration decode(const ConfigJSON& json);
  static PhiMoEConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

class PhiMoEAttention : public mx::nn::Module {
 public:
  explicit PhiMoEAttention(const PhiMoEConfiguration& args);
  std::string type_name() const override { return "PhiMoEAttention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  PhiMoEConfiguration args;
  float scale;
  int heads, kvHeads, headDim;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<SuScaledRoPE> rope;
};

class PhiMoESparseMoeBlock : public mx::nn::Module {
 public:
  explicit PhiMoESparseMoeBlock(const PhiMoEConfiguration& args);
  std::string type_name() const override { return "PhiMoESparseMoeBlock"; }
  mx::array operator()(const mx::array& x) const;

  int hiddenDim, ffnDim, numExperts, topK;
  std::shared_ptr<mx::nn::Linear> gate;
  std::shared_ptr<SwitchGLU> switchMLP;
};

class PhiMoEDecoderLayer : public mx::nn::Module {
 public:
  explicit PhiMoEDecoderLayer(const PhiMoEConfiguration& args);
  std::string type_name() const override { return "PhiMoEDecoderLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  int hiddenSize;
  std::shared_ptr<PhiMoEAttention> selfAttn;
  std::shared_ptr<PhiMoESparseMoeBlock> blockSparseMoe;
  std::shared_ptr<mx::nn::LayerNorm> inputLayerNorm, postAttentionLayerNorm;
};

class PhiMoEModelInner : public mx::nn::Module {
 public:
  explicit PhiMoEModelInner(const PhiMoEConfiguration& args);
  std::string type_name() const override { return "PhiMoEModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<PhiMoEDecoderLayer>> layers;
  std::shared_ptr<mx::nn::LayerNorm> norm;
};

class PhiMoEModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit PhiMoEModel(const PhiMoEConfiguration& args);
  std::string type_name() const override { return "PhiMoEModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Stacks "block_sparse_moe.experts.<e>.{w1,w2,w3}.{weight,scales,biases}" into
  // "block_sparse_moe.switch_mlp.{gate_proj,down_proj,up_proj}.*".
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  PhiMoEConfiguration configuration;
  int vocabularySize;
  std::shared_ptr<PhiMoEModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
