#pragma once
// The Gemma family ("gemma"): pre-norm decoder blocks with grouped-query attention and
// rotary positions, a GELU-gated feed-forward network (the tanh approximation unless the
// configuration names the exact one), RMS norms scaling by
// 1 + weight, embeddings scaled by sqrt(hidden_size) and an output head tied to the
// embedding table. Also the size checks the Gemma families share.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/layers/gemma.h"
#include "mx/nn/layers.h"

namespace lm {

// Refusals of sizes no network can be built from, worded "Cannot build a <family> model
// from this configuration: ...". Each check throws InvalidConfigurationError.
class GemmaSizeChecks {
 public:
  explicit GemmaSizeChecks(std::string family) : family_(std::move(family)) {}
  [[noreturn]] void fail(const std::string& what) const;
  // 1 ... 2^31 - 1.
  void positive(const char* key, int64_t v) const;
  // 0 ... 4096.
  void layerCount(const char* key, int64_t v) const;
  // a * b fits in 2^31 - 1 (both already positive).
  void product(const char* what, int64_t a, int64_t b) const;
  // Finite and positive.
  void positiveNumber(const char* key, float v) const;
  // A positive even head size of at most 65536 (the rotary table is built with it).
  void headSize(const char* key, int64_t v) const;
  // a is a multiple of b.
  void multiple(const char* aKey, int64_t a, const char* bKey, int64_t b) const;

 private:
  std::string family_;
};

struct GemmaConfiguration {
  std::string modelType;
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t headDimensions = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  std::optional<float> _ropeTheta;
  std::optional<bool> _ropeTraditional;
  std::optional<std::string> hiddenActivation;

  float ropeTheta() const { return _ropeTheta.value_or(10000.0f); }
  // "hidden_activation" is the tanh-approximated GELU, as it is when absent.
  bool tanhGelu() const;
  bool ropeTraditional() const { return _ropeTraditional.value_or(false); }

  // Throws DecodingError for a missing or mistyped key.
  static GemmaConfiguration decode(const ConfigJSON& json);
  static GemmaConfiguration decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }
  // The eleven keys; "rope_theta", "rope_traditional" and "hidden_activation" only when present.
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

class GemmaAttention : public mx::nn::Module {
 public:
  explicit GemmaAttention(const GemmaConfiguration& args);
  std::string type_name() const override { return "GemmaAttention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  GemmaConfiguration args;
  int nHeads, nKVHeads, headDim;
  float scale;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<mx::nn::RoPE> rope;
};

// down(gelu(gate(x)) * up(x)), with the tanh-approximated GELU or the exact one.
class GemmaMLP : public mx::nn::Module {
 public:
  GemmaMLP(int dimensions, int hiddenDimensions, bool tanhGelu = true);
  std::string type_name() const override { return "GemmaMLP"; }
  mx::array operator()(const mx::array& x) const;

  std::shared_ptr<mx::nn::Linear> gate, down, up;
  bool tanhGelu;
};

class GemmaTransformerBlock : public mx::nn::Module {
 public:
  explicit GemmaTransformerBlock(const GemmaConfiguration& args);
  std::string type_name() const override { return "GemmaTransformerBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<GemmaAttention> attention;
  std::shared_ptr<GemmaMLP> mlp;
  std::shared_ptr<Gemma::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class GemmaModelInner : public mx::nn::Module {
 public:
  explicit GemmaModelInner(const GemmaConfiguration& args);
  std::string type_name() const override { return "GemmaModelInner"; }
  // Token ids [B, L] -> normalised hidden states [B, L, H].
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  GemmaConfiguration args;
  int vocabularySize, numHiddenLayers;
  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<GemmaTransformerBlock>> layers;
  std::shared_ptr<Gemma::RMSNorm> norm;
};

class GemmaModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit GemmaModel(const GemmaConfiguration& args);
  std::string type_name() const override { return "GemmaModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Always NoSystemMessageGenerator: the Gemma templates have no system role.
  std::shared_ptr<MessageGenerator> messageGenerator(const Tokenizer& tokenizer) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  int vocabularySize;
  std::string modelType;
  std::shared_ptr<GemmaModelInner> model;

 private:
  std::vector<int> kvHeads_;
};

// The cache list a forward pass was given: null for none or an empty list. A list of
// another length than `layers` is refused (std::invalid_argument).
const KVCacheList* gemmaCheckedCaches(const KVCacheList* cache, size_t layers, const char* family);

}  // namespace lm
