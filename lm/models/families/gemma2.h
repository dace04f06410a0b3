#pragma once
// The Gemma2 family ("gemma2"): Gemma blocks with four RMS norms each, attention computed
// explicitly with soft-capped scores and queries scaled by query_pre_attn_scalar^-0.5,
// and soft-capped logits from the tied embedding table. The even layers (0, 2, ...) attend to
// the last sliding_window positions only and keep a rotating cache of that size.
#include <cstdint>
#include <memory>
#include <optional>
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
  std::optional<int64_t> slidingWindow;
  std::optional<std::string> hiddenActivation;

  // "sliding_window", 4096 when absent.
  int64_t window() const { return slidingWindow.value_or(4096); }
  // Layer n attends to a window: the even layers.
  static bool isSliding(int64_t layer) { return layer % 2 == 0; }
  // "hidden_activation" is the tanh-approximated GELU, as it is when absent.
  bool tanhGelu() const;

  // Throws DecodingError for a missing or mistyped key.
  static Gemma2Configuration decode(const ConfigJSON& json);
  static Gemma2Configuration decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }
  // All thirteen keys, and "sliding_window" and "hidden_activation" when present.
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
  int slidingWindow;
};

class Gemma2Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit Gemma2Model(const Gemma2Configuration& args);
  std::string type_name() const override { return "Gemma2Model"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  // A rotating cache of the window for each sliding layer, the default cache for the others.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  // Always NoSystemMessageGenerator.
  std::shared_ptr<MessageGenerator> messageGenerator(const Tokenizer& tokenizer) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  Gemma2Configuration configuration;
  int vocabularySize;
  std::shared_ptr<Gemma2ModelInner> model;
  float logitSoftCap;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
