#pragma once
// The Granite family ("granite"): pre-norm decoder blocks steered by four multipliers
// (embeddings, attention score scale, residual branches, logit divisor), split-halves
// rotary positions with optional linear scaling, and an own or tied output head.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm {

struct GraniteConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  float logitsScaling = 1;
  float attentionMultiplier = 1;
  float embeddingMultiplier = 1;
  float residualMultiplier = 1;
  int64_t maxPositionEmbeddings = 0;
  int64_t kvHeads = 0;
  bool attentionBias = false;
  bool mlpBias = false;
  float ropeTheta = 10000000;
  bool ropeTraditional = false;  // never read: always split halves
  std::optional<StringOrNumberMap> ropeScaling;
  bool tieWordEmbeddings = true;

  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }

  static GraniteConfiguration decode(const ConfigJSON& json);
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

class GraniteAttention : public mx::nn::Module {
 public:
  explicit GraniteAttention(const GraniteConfiguration& args);
  std::string type_name() const override { return "GraniteAttention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  GraniteConfiguration args;
  float scale;
  int heads, kvHeads;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<mx::nn::RoPE> rope;
};

class GraniteMLP : public mx::nn::Module {
 public:
  GraniteMLP(int dimensions, int hiddenDimensions, bool bias);
  std::string type_name() const override { return "GraniteMLP"; }
  mx::array operator()(const mx::array& x) const;

  std::shared_ptr<mx::nn::Linear> gate, down, up;
};

class GraniteTransformerBlock : public mx::nn::Module {
 public:
  explicit GraniteTransformerBlock(const GraniteConfiguration& args);
  std::string type_name() const override { return "GraniteTransformerBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<GraniteAttention> attention;
  std::shared_ptr<GraniteMLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
  float residualMultiplier;
};

class GraniteModelInner : public mx::nn::Module {
 public:
  explicit GraniteModelInner(const GraniteConfiguration& args);
  std::string type_name() const override { return "GraniteModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<GraniteTransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  float embeddingMultiplier;
};

class GraniteModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit GraniteModel(const GraniteConfiguration& args);
  std::string type_name() const override { return "GraniteModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  GraniteConfiguration configuration;
  int vocabularySize;
  float logitsScaling;
  std::shared_ptr<GraniteModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
