#pragma once
// The Qwen3 family ("qwen3"): pre-norm decoder blocks with grouped-query attention whose
// queries and keys are RMS-normalised per head before the rotary embedding, a gated SiLU
// MLP and RMS norms; the output head is its own linear map or the tied embedding table.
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

struct Qwen3Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 1000000.0f;
  int64_t headDim = 0;
  std::optional<StringOrNumberMap> ropeScaling;
  bool tieWordEmbeddings = false;
  bool attentionBias = false;  // "attention_bias": biases of the four attention projections
  int64_t maxPositionEmbeddings = 32768;

  // Throws DecodingError for missing required keys and wrong types.
  static Qwen3Configuration decode(const ConfigJSON& json);
  static Qwen3Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

class Qwen3Attention : public mx::nn::Module {
 public:
  explicit Qwen3Attention(const Qwen3Configuration& args);
  std::string type_name() const override { return "Qwen3Attention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  Qwen3Configuration args;
  float scale;
  int heads, kvHeads, headDim;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<mx::nn::RMSNorm> qNorm, kNorm;
  std::shared_ptr<mx::nn::RoPE> rope;
};

// down(silu(gate(x)) * up(x)) under "gate_proj", "down_proj", "up_proj".
class Qwen3MLP : public mx::nn::Module {
 public:
  Qwen3MLP(int dimensions, int hiddenDimensions, bool bias = false);
  std::string type_name() const override { return "Qwen3MLP"; }
  mx::array operator()(const mx::array& x) const;

  std::shared_ptr<mx::nn::Linear> gate, down, up;
};

class Qwen3TransformerBlock : public mx::nn::Module {
 public:
  explicit Qwen3TransformerBlock(const Qwen3Configuration& args);
  std::string type_name() const override { return "Qwen3TransformerBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<Qwen3Attention> attention;
  std::shared_ptr<Qwen3MLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Qwen3ModelInner : public mx::nn::Module {
 public:
  explicit Qwen3ModelInner(const Qwen3Configuration& args);
  std::string type_name() const override { return "Qwen3ModelInner"; }
  // Token ids [B, L] -> normalised hidden states [B, L, D].
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Qwen3TransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class Qwen3Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit Qwen3Model(const Qwen3Configuration& args);
  std::string type_name() const override { return "Qwen3Model"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  // With tied embeddings drops "lm_head.weight"; nothing else changes.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  Qwen3Configuration configuration;
  int vocabularySize;
  std::shared_ptr<Qwen3ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
