#pragma once
// The Starcoder2 family ("starcoder2"): pre-norm decoder blocks with layer norms (weight
// and bias), biased attention projections, a plain two-layer GELU MLP ("c_fc", "c_proj")
// and, by default, the tied embedding table as output head. With "sliding_window" every
// layer attends to that many most recent positions (rotating caches).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm {

struct Starcoder2Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 16384;
  float normEpsilon = 1e-5f;
  std::string normType = "layer_norm";  // stored only
  int64_t vocabularySize = 49152;
  float ropeTheta = 100000.0f;
  bool tieWordEmbeddings = true;
  std::string hiddenAct = "gelu_pytorch_tanh";
  std::optional<int64_t> slidingWindow;  // every layer's window; none attends to all
  bool useBias = true;                   // biases of the attention and MLP projections
  std::optional<StringOrNumberMap> ropeScaling;

  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }
  // The rotary embedding "rope_scaling" asks for (InvalidConfigurationError when it cannot).
  std::shared_ptr<mx::nn::RoPE> makeRope() const;

  static Starcoder2Configuration decode(const ConfigJSON& json);
  static Starcoder2Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

class Starcoder2Attention : public mx::nn::Module {
 public:
  explicit Starcoder2Attention(const Starcoder2Configuration& args);
  std::string type_name() const override { return "Starcoder2Attention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  Starcoder2Configuration args;
  float scale;
  int heads, kvHeads, headDim;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<mx::nn::RoPE> rope;
};

// c_proj(gelu(c_fc(x))) with the tanh-approximated GELU or the exact one.
class Starcoder2MLP : public mx::nn::Module {
 public:
  Starcoder2MLP(int dimensions, int hiddenDimensions, bool tanhGelu = true, bool bias = true);
  std::string type_name() const override { return "Starcoder2MLP"; }
  mx::array operator()(const mx::array& x) const;

  std::shared_ptr<mx::nn::Linear> cFc, cProj;
  bool tanhGelu;
};

class Starcoder2TransformerBlock : public mx::nn::Module {
 public:
  explicit Starcoder2TransformerBlock(const Starcoder2Configuration& args);
  std::string type_name() const override { return "Starcoder2TransformerBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<Starcoder2Attention> attention;
  std::shared_ptr<Starcoder2MLP> mlp;
  std::shared_ptr<mx::nn::LayerNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Starcoder2ModelInner : public mx::nn::Module {
 public:
  explicit Starcoder2ModelInner(const Starcoder2Configuration& args);
  std::string type_name() const override { return "Starcoder2ModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Starcoder2TransformerBlock>> layers;
  std::shared_ptr<mx::nn::LayerNorm> norm;
  std::optional<int> slidingWindow;
};

class Starcoder2Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Starcoder2Model(const Starcoder2Configuration& args);
  std::string type_name() const override { return "Starcoder2Model"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  // With a sliding window, one rotating cache of that size per layer.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  Starcoder2Configuration configuration;
  int vocabularySize;
  bool tieWordEmbeddings;
  std::shared_ptr<Starcoder2ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
