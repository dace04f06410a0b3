#pragma once
// The MiMo family ("mimo"): a pre-norm decoder with grouped-query attention, biased
// query/key/value projections, a plain rotary embedding with an optional linear position
// scale and a gated SiLU feed-forward block. Multi-token-prediction layers that
// checkpoints carry under "model.mtp_layers." are never built; their weights are dropped.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lm/models/families/llama.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm {

struct MiMoConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 32768;
  float ropeTheta = 10000;
  bool ropeTraditional = false;
  std::optional<StringOrNumberMap> ropeScaling;
  bool tieWordEmbeddings = false;
  int64_t numNextnPredictLayers = 2;

  // hidden_size / num_attention_heads (0 without heads); "head_dim" is not read.
  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }
  // 1 / factor for "type" "linear" with a "factor", else 1. Throws
  // InvalidConfigurationError when that factor is not a number.
  float ropeScale() const;

  static MiMoConfiguration decode(const ConfigJSON& json);
  static MiMoConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

class MiMoAttention : public mx::nn::Module {
 public:
  explicit MiMoAttention(const MiMoConfiguration& args);
  std::string type_name() const override { return "MiMoAttention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  float scale;
  int heads, kvHeads, headDim;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<mx::nn::RoPE> rope;
};

class MiMoTransformerBlock : public mx::nn::Module {
 public:
  explicit MiMoTransformerBlock(const MiMoConfiguration& args);
  std::string type_name() const override { return "MiMoTransformerBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<MiMoAttention> attention;
  std::shared_ptr<LlamaMLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class MiMoModelInner : public mx::nn::Module {
 public:
  explicit MiMoModelInner(const MiMoConfiguration& args);
  std::string type_name() const override { return "MiMoModelInner"; }
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<MiMoTransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  int64_t numNextnPredictLayers;
};

class MiMoModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit MiMoModel(const MiMoConfiguration& args);
  std::string type_name() const override { return "MiMoModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Drops a tied "lm_head.weight", rotary tables and every "model.mtp_layers." tensor.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  MiMoConfiguration configuration;
  int vocabularySize;
  std::shared_ptr<MiMoModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
