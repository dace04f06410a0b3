#pragma once
// The Qwen2 family ("qwen2", "acereason"): the Qwen3 block shape with the head size taken
// from the width, biased query/key/value projections, no per-head norms and a
// configurable rotary layout.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lm/models/families/qwen3.h"

namespace lm {

struct Qwen2Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 1000000.0f;
  bool ropeTraditional = false;
  std::optional<StringOrNumberMap> ropeScaling;
  bool tieWordEmbeddings = false;

  // hidden_size / num_attention_heads (0 without heads).
  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }

  static Qwen2Configuration decode(const ConfigJSON& json);
  static Qwen2Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

class Qwen2Attention : public mx::nn::Module {
 public:
  explicit Qwen2Attention(const Qwen2Configuration& args);
  std::string type_name() const override { return "Qwen2Attention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  Qwen2Configuration args;
  float scale;
  int heads, kvHeads, headDim;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<mx::nn::RoPE> rope;
};

class Qwen2TransformerBlock : public mx::nn::Module {
 public:
  explicit Qwen2TransformerBlock(const Qwen2Configuration& args);
  std::string type_name() const override { return "Qwen2TransformerBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<Qwen2Attention> attention;
  std::shared_ptr<Qwen3MLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Qwen2ModelInner : public mx::nn::Module {
 public:
  explicit Qwen2ModelInner(const Qwen2Configuration& args);
  std::string type_name() const override { return "Qwen2ModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Qwen2TransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class Qwen2Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Qwen2Model(const Qwen2Configuration& args);
  std::string type_name() const override { return "Qwen2Model"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Drops "self_attn.rotary_emb.inv_freq" tables and, with tied embeddings, "lm_head.weight".
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  Qwen2Configuration configuration;
  int vocabularySize;
  std::shared_ptr<Qwen2ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
