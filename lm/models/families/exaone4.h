#pragma once
// The Exaone4 family ("exaone4"): local and global attention layers chosen by a repeating
// pattern (local ones rotate and, with a window, keep a rotating cache; global ones do not
// rotate), per-head RMS norms on queries and keys, and norms on the sub-layer outputs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm {

struct Exaone4Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 0;
  float ropeTheta = 0;
  int64_t headDim = 0;
  bool tieWordEmbeddings = false;
  std::optional<StringOrNumberMap> ropeScaling;
  std::optional<int64_t> slidingWindow;
  std::optional<std::string> slidingWindowPattern;

  // Layer n's locality: unset without a pattern, else whether its pattern letter is 'L'.
  std::optional<bool> isLocal(int64_t layer) const;

  static Exaone4Configuration decode(const ConfigJSON& json);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

class Exaone4Attention : public mx::nn::Module {
 public:
  Exaone4Attention(const Exaone4Configuration& args, std::optional<bool> isLocal);
  std::string type_name() const override { return "Exaone4Attention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  Exaone4Configuration args;
  float scale;
  bool isLocal, useRope;
  int heads, kvHeads;
  std::shared_ptr<mx::nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<mx::nn::RMSNorm> qNorm, kNorm;
  std::shared_ptr<mx::nn::RoPE> rope;  // only in rotating layers
};

class Exaone4MLP : public mx::nn::Module {
 public:
  Exaone4MLP(int dimensions, int hiddenDimensions);
  std::string type_name() const override { return "Exaone4MLP"; }
  mx::array operator()(const mx::array& x) const;

  std::shared_ptr<mx::nn::Linear> gate, down, up;
};

class Exaone4TransformerBlock : public mx::nn::Module {
 public:
  Exaone4TransformerBlock(const Exaone4Configuration& args, std::optional<bool> isLocal);
  std::string type_name() const override { return "Exaone4TransformerBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<Exaone4Attention> attention;
  std::shared_ptr<Exaone4MLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> postAttentionLayerNorm, postFeedforwardLayerNorm;
};

class Exaone4ModelInner : public mx::nn::Module {
 public:
  explicit Exaone4ModelInner(const Exaone4Configuration& args);
  std::string type_name() const override { return "Exaone4ModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Exaone4TransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  std::optional<int64_t> slidingWindow;
};

class Exaone4Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Exaone4Model(const Exaone4Configuration& args);
  std::string type_name() const override { return "Exaone4Model"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Local layers with a window: a rotating cache of that size; all others a growing one.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  // With tied embeddings the "lm_head" tensors are dropped.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  Exaone4Configuration configuration;
  int vocabularySize;
  std::shared_ptr<Exaone4ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
