#pragma once
// The Cohere family ("cohere"): parallel blocks (one layer norm, a weight without a bias, feeds both the
// attention and the feed-forward network, both added to the block input), interleaved
// rotary positions, and logits from the embedding table times a fixed scale. With
// "use_qk_norm" the queries and keys pass a per-head layer norm before the rotation.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm {

struct CohereConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float layerNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 8000000;
  bool ropeTraditional = true;  // never read from the file
  std::optional<StringOrNumberMap> ropeScaling;  // kept; no effect
  float logitScale = 1;
  bool useQKNorm = false;      // "use_qk_norm": per-head layer norms of queries and keys
  bool attentionBias = false;  // "attention_bias": biases of the four attention projections

  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }

  static CohereConfiguration decode(const ConfigJSON& json);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// A layer norm over each head's features without a bias, with one weight per head and
// feature ([heads, head_dim]).
class CohereHeadNorm : public mx::nn::Module {
 public:
  CohereHeadNorm(int heads, int headDim, float eps);
  std::string type_name() const override { return "CohereHeadNorm"; }
  // x [..., heads, head_dim].
  mx::array operator()(const mx::array& x) const;

  mx::array weight;
  float eps;
};

class CohereAttention : public mx::nn::Module {
 public:
  explicit CohereAttention(const CohereConfiguration& args);
  std::string type_name() const override { return "CohereAttention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  CohereConfiguration args;
  float scale;
  int heads, kvHeads;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<mx::nn::RoPE> rope;
  std::shared_ptr<CohereHeadNorm> qNorm, kNorm;  // with use_qk_norm only
};

class CohereMLP : public mx::nn::Module {
 public:
  CohereMLP(int dimensions, int hiddenDimensions);
  std::string type_name() const override { return "CohereMLP"; }
  mx::array operator()(const mx::array& x) const;

  std::shared_ptr<mx::nn::Linear> gate, down, up;
};

class CohereTransformerBlock : public mx::nn::Module {
 public:
  explicit CohereTransformerBlock(const CohereConfiguration& args);
  std::string type_name() const override { return "CohereTransformerBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<CohereAttention> attention;
  std::shared_ptr<CohereMLP> mlp;
  std::shared_ptr<mx::nn::LayerNorm> inputLayerNorm;
};

class CohereModelInner : public mx::nn::Module {
 public:
  explicit CohereModelInner(const CohereConfiguration& args);
  std::string type_name() const override { return "CohereModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<CohereTransformerBlock>> layers;
  std::shared_ptr<mx::nn::LayerNorm> norm;
};

class CohereModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit CohereModel(const CohereConfiguration& args);
  std::string type_name() const override { return "CohereModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  int vocabularySize;
  std::shared_ptr<CohereModelInner> model;
  float logitScale;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
