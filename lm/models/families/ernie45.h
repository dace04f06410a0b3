#pragma once
// The Ernie45 family ("ernie4_5"): plain pre-norm decoder layers with a gated SiLU
// feed-forward network, one switch for the biases of every projection, an explicit head
// size and interleaved rotary positions; every configuration key is required.
#include <cstdint>
#include <memory>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "mx/nn/layers.h"

namespace lm {

struct Ernie45Configuration {
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t maxPositionEmbeddings = 0;
  int64_t numAttentionHeads = 0;
  int64_t numKeyValueHeads = 0;
  int64_t headDim = 0;
  int64_t numHiddenLayers = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  float ropeTheta = 0;
  bool useBias = false;
  bool tieWordEmbeddings = false;

  static Ernie45Configuration decode(const ConfigJSON& json);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

class Ernie45Attention : public mx::nn::Module {
 public:
  explicit Ernie45Attention(const Ernie45Configuration& args);
  std::string type_name() const override { return "Ernie45Attention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  int nHeads, nKVHeads, headDim;
  float scale;
  std::shared_ptr<mx::nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<mx::nn::RoPE> rope;
};

class Ernie45MLP : public mx::nn::Module {
 public:
  Ernie45MLP(int dimensions, int hiddenDimensions, bool bias);
  std::string type_name() const override { return "Ernie45MLP"; }
  mx::array operator()(const mx::array& x) const;

  std::shared_ptr<mx::nn::Linear> gateProj, downProj, upProj;
};

class Ernie45DecoderLayer : public mx::nn::Module {
 public:
  explicit Ernie45DecoderLayer(const Ernie45Configuration& args);
  std::string type_name() const override { return "Ernie45DecoderLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<Ernie45Attention> attention;
  std::shared_ptr<Ernie45MLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayernorm, postAttentionLayernorm;
};

class Ernie45ModelInner : public mx::nn::Module {
 public:
  explicit Ernie45ModelInner(const Ernie45Configuration& args);
  std::string type_name() const override { return "Ernie45ModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Ernie45DecoderLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class Ernie45Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Ernie45Model(const Ernie45Configuration& args);
  std::string type_name() const override { return "Ernie45Model"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  int vocabularySize;
  std::shared_ptr<Ernie45ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
