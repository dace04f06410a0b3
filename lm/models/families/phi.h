#pragma once
// The Phi family ("phi"): parallel blocks (one layer norm feeds both the attention and
// the MLP), biased linear maps everywhere, a partial rotary embedding, attention with
// float32 queries and a tanh-approximated GELU MLP ("fc1", "fc2").
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "mx/nn/layers.h"

namespace lm {

struct PhiConfiguration {
  int64_t maxPositionalEmbeddings = 0;
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t attentionHeads = 0;
  int64_t hiddenLayers = 0;
  int64_t kvHeads = 0;
  float partialRotaryFactor = 0;
  int64_t intermediateSize = 0;
  float layerNormEps = 0;
  float ropeTheta = 10000.0f;

  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }
  // partial_rotary_factor * head size in float, truncated toward zero.
  int64_t rotaryWidth() const;

  static PhiConfiguration decode(const ConfigJSON& json);
  static PhiConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

class PhiAttention : public mx::nn::Module {
 public:
  explicit PhiAttention(const PhiConfiguration& args);
  std::string type_name() const override { return "PhiAttention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  PhiConfiguration args;
  int heads, kvHeads, headDim;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, dense;
  std::shared_ptr<mx::nn::RoPE> rope;
};

// fc2(gelu_approx(fc1(x))).
class PhiMLP : public mx::nn::Module {
 public:
  explicit PhiMLP(const PhiConfiguration& args);
  std::string type_name() const override { return "PhiMLP"; }
  mx::array operator()(const mx::array& x) const;

  std::shared_ptr<mx::nn::Linear> fc1, fc2;
};

class PhiDecoderLayer : public mx::nn::Module {
 public:
  explicit PhiDecoderLayer(const PhiConfiguration& args);
  std::string type_name() const override { return "PhiDecoderLayer"; }
  // attention(norm(x)) + mlp(norm(x)) + x.
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<PhiAttention> selfAttention;
  std::shared_ptr<mx::nn::LayerNorm> inputLayerNorm;
  std::shared_ptr<PhiMLP> mlp;
};

class PhiModelInner : public mx::nn::Module {
 public:
  explicit PhiModelInner(const PhiConfiguration& args);
  std::string type_name() const override { return "PhiModelInner"; }
  mx::array operator()(const mx::array& inputs, const AttentionMaskMode& mask, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<PhiDecoderLayer>> layers;
  std::shared_ptr<mx::nn::LayerNorm> finalLayerNorm;
};

class PhiModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit PhiModel(const PhiConfiguration& args);
  std::string type_name() const override { return "PhiModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  PhiConfiguration configuration;
  int vocabularySize;
  std::shared_ptr<PhiModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
