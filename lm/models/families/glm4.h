#pragma once
// The GLM4 family ("glm4"): sandwich-normalised decoder layers (four RMS norms), rotary
// positions on a fraction of each head's features, a fused gate/up projection, and an own
// output head (or the embedding table when the checkpoint ties them).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "mx/nn/layers.h"

namespace lm {

struct GLM4Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  bool attentionBias = false;
  int64_t headDim = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float partialRotaryFactor = 1;
  float ropeTheta = 10000;
  bool ropeTraditional = true;
  bool tieWordEmbeddings = false;
  int64_t maxPositionEmbeddings = 32768;
  std::string modelType;

  // "head_dim" when at least 1, else hidden_size / num_attention_heads.
  int64_t headSize() const;
  // The rotated features of each head: trunc(float(D) * partial_rotary_factor).
  double rotaryWidth() const;

  static GLM4Configuration decode(const ConfigJSON& json);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

class GLM4Attention : public mx::nn::Module {
 public:
  explicit GLM4Attention(const GLM4Configuration& args);
  std::string type_name() const override { return "GLM4Attention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  GLM4Configuration args;
  float scale;
  int heads, kvHeads;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<mx::nn::RoPE> rope;
};

class GLM4MLP : public mx::nn::Module {
 public:
  GLM4MLP(int dimensions, int hiddenDimensions);
  std::string type_name() const override { return "GLM4MLP"; }
  mx::array operator()(const mx::array& x) const;

  std::shared_ptr<mx::nn::Linear> gateUp, down;
};

class GLM4DecoderLayer : public mx::nn::Module {
 public:
  explicit GLM4DecoderLayer(const GLM4Configuration& args);
  std::string type_name() const override { return "GLM4DecoderLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<GLM4Attention> attention;
  std::shared_ptr<GLM4MLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm, postSelfAttnLayerNorm, postMlpLayerNorm;
};

class GLM4ModelInner : public mx::nn::Module {
 public:
  explicit GLM4ModelInner(const GLM4Configuration& args);
  std::string type_name() const override { return "GLM4ModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<GLM4DecoderLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class GLM4Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit GLM4Model(const GLM4Configuration& args);
  std::string type_name() const override { return "GLM4Model"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // With tied embeddings the head is the embedding table: "lm_head" tensors are dropped.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  GLM4Configuration configuration;
  int vocabularySize;
  std::string modelType;
  std::shared_ptr<GLM4ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
