#pragma once
// The SmolLM3 family ("smollm3"): Llama-shaped decoder blocks in which a configurable
// subset of layers uses no position embedding at all ("no_rope_layers", or every
// "no_rope_layer_interval"-th layer).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/mlp.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm {

struct SmolLM3Configuration {
  std::string modelType = "smollm3";
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  std::optional<int64_t> headDimensions;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<StringOrNumberMap> ropeScaling;  // kept, never applied
  bool tieWordEmbeddings = true;
  bool attentionBias = false;
  bool mlpBias = false;
  int64_t noRopeLayerInterval = 4;
  // One flag per layer: 0 = no position embedding.
  std::vector<int64_t> noRopeLayers;

  int64_t headDim() const;

  // Throws DecodingError; also dataCorrupted at "no_rope_layer_interval" when the list
  // must be derived from an interval of 0.
  static SmolLM3Configuration decode(const ConfigJSON& json);
  static SmolLM3Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;

  // Entry i is 0 when (i + 1) is a multiple of the interval, else 1. The interval must not
  // be 0 when layers > 0 (std::invalid_argument).
  static std::vector<int64_t> deriveNoRopeLayers(int64_t layers, int64_t interval);
};

// The position embedding of one attention layer.
class SmolLM3PositionEmbedding : public mx::nn::Module {
 public:
  virtual mx::array operator()(const mx::array& x, int offset) const = 0;
  mx::array operator()(const mx::array& x) const { return (*this)(x, 0); }
};

// The rotary embedding.
class SmolLM3RoPE : public SmolLM3PositionEmbedding {
 public:
  SmolLM3RoPE(int dims, bool traditional, float base);
  std::string type_name() const override { return "RoPE"; }
  using SmolLM3PositionEmbedding::operator();
  mx::array operator()(const mx::array& x, int offset) const override;

  std::shared_ptr<mx::nn::RoPE> rope;
};

// No position embedding: the input unchanged.
class NoPE : public SmolLM3PositionEmbedding {
 public:
  std::string type_name() const override { return "NoPE"; }
  using SmolLM3PositionEmbedding::operator();
  mx::array operator()(const mx::array& x, int) const override { return x; }
};

class SmolLM3Attention : public mx::nn::Module {
 public:
  explicit SmolLM3Attention(const SmolLM3Configuration& args);
  std::string type_name() const override { return "SmolLM3Attention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  SmolLM3Configuration args;
  float scale;
  int heads, kvHeads, headDim;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<SmolLM3PositionEmbedding> rope;
};

class SmolLM3TransformerBlock : public mx::nn::Module {
 public:
  explicit SmolLM3TransformerBlock(const SmolLM3Configuration& args);
  std::string type_name() const override { return "SmolLM3TransformerBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<SmolLM3Attention> attention;
  std::shared_ptr<blocks::GatedMLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class SmolLM3ModelInner : public mx::nn::Module {
 public:
  explicit SmolLM3ModelInner(const SmolLM3Configuration& args);
  std::string type_name() const override { return "SmolLM3ModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<SmolLM3TransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class SmolLM3Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit SmolLM3Model(const SmolLM3Configuration& args);
  std::string type_name() const override { return "SmolLM3Model"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Drops "self_attn.rotary_emb.inv_freq" tables and, with tied embeddings, "lm_head.weight".
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  SmolLM3Configuration configuration;
  int vocabularySize;
  std::shared_ptr<SmolLM3ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
