#pragma once
// The Gemma2 family ("gemma2"): Gemma blocks with four RMS norms each, attention computed
// explicitly with soft-capped scores and queries scaled by query_pre_attn_scalar^-0.5,
// and soft-capped logits from the tied embedding table.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/families/gemma.h"

namespace lm {

struct Gemma2Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t headDimensions = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 10000;
  bool ropeTraditional = false;
  float attnLogitSoftcapping = 0;
  float finalLogitSoftcapping = 0;
  float queryPreAttnScalar = 0;

  // Throws DecodingError for a missing or mistyped key.
  static Gemma2Configuration decode(const ConfigJSON& json);
  static Gemma2Configuration decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }
  // All thirteen keys.
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

class Gemma2Attention : public mx::nn::Module {
 public:
  explicit Gemma2Attention(const Gemma2Configuration& args);
  std::string type_name() const override { return "Gemma2Attention"; }
  // mask: an optional boolean array (true = may attend) over the keys the cache returns.
  mx::array operator()(const mx::array& x, const std::optional<mx::array>& mask, KVCache* cache) const;

  Gemma2Configuration args;
  float scale, logitSoftCap;
  int headDim, nHeads, nKVHeads, repeats;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<mx::nn::RoPE> rope;
};

using Gemma2MLP = GemmaMLP;

class Gemma2TransformerBlock : public mx::nn::Module {
 public:
  explicit Gemma2TransformerBlock(const Gemma2Configuration& args);
  std::string type_name() const override { return "Gemma2TransformerBlock"; }
  mx::array operator()(const mx::array& x, const std::optional<mx::array>& mask, KVCache* cache) const;

  std::shared_ptr<Gemma2Attention> attention;
  std::shared_ptr<Gemma2MLP> mlp;
  std::shared_ptr<Gemma::RMSNorm> inputLayerNorm, preFeedforwardLayerNorm, postFeedforwardLayerNorm,
      postAttentionLayerNorm;
};

class Gemma2ModelInner : public mx::nn::Module {
 public:
  explicit Gemma2ModelInner(const Gemma2Configuration& args);
  std::string type_name() const override { return "Gemma2ModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Gemma2TransformerBlock>> layers;
  std::shared_ptr<Gemma::RMSNorm> norm;
  float hiddenScale;
};

class Gemma2Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit Gemma2Model(const Gemma2Configuration& args);
  std::string type_name() const override { return "Gemma2Model"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Always NoSystemMessageGenerator.
  std::shared_ptr<MessageGenerator> messageGenerator(const Tokenizer& tokenizer) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  int vocabularySize;
  std::shared_ptr<Gemma2ModelInner> model;
  float logitSoftCap;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
