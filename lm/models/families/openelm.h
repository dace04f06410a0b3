#pragma once
// The OpenELM family ("openelm"): a pre-norm decoder with layer-wise scaling. The query
// and key/value head counts and the feed-forward widths grow from the first layer to the
// last: the per-layer lists of the file, else derived from the layer count, the model and
// head widths, the multipliers and the query groups. One fused "qkv_proj" and one fused "proj_1" per layer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "mx/nn/layers.h"

namespace lm {

// v rounded to a multiple of divisor (at least `minimum`, default the divisor), never
// more than 10% below v; every step in float. Absent when a step is not finite or
// leaves the 64-bit range.
std::optional<int64_t> openElmMakeDivisible(float v, int64_t divisor, std::optional<float> minimum = std::nullopt);

// a, a + step, ... below b (b itself when hit exactly), each a fused multiply-add
// rounded to two decimals; [a] for an infinite step, empty for a negative one.
std::vector<float> openElmStride(float a, float b, float step);

struct OpenElmConfiguration {
  std::string modelType;
  int64_t headDimensions = 0;
  int64_t numTransformerLayers = 0;
  int64_t modelDim = 0;
  int64_t vocabularySize = 0;
  int64_t ffnDimDivisor = 0;
  std::vector<float> ffnMultipliers;  // derived per layer
  bool ffnWithGlu = true;
  bool normalizeQkProjections = true;
  bool shareInputOutputLayers = true;

  float rmsNormEps = 1e-6f;
  float ropeTheta = 10000;
  bool ropeTraditional = false;
  int numGqaGroups = 4;
  std::vector<float> qkvMultiplier = {0.5f, 1.0f};

  std::vector<int64_t> numQueryHeads;  // derived per layer
  std::vector<int64_t> kvHeads;        // derived per layer

  // The feed-forward width of a layer; absent when it has no finite value in range.
  std::optional<int64_t> ffnWidth(size_t layer) const;

  // Derives the per-layer lists. Throws DecodingError for missing keys or wrong types
  // and InvalidConfigurationError when the lists cannot be derived.
  static OpenElmConfiguration decode(const ConfigJSON& json);
  static OpenElmConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

class MultiHeadCausalAttention : public mx::nn::Module {
 public:
  MultiHeadCausalAttention(const OpenElmConfiguration& args, size_t layer);
  std::string type_name() const override { return "MultiHeadCausalAttention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  float scale;
  int heads, headDim, kvHeads;
  std::shared_ptr<mx::nn::Linear> qkvProj, outProj;
  std::shared_ptr<mx::nn::RMSNorm> qNorm, kNorm;
  std::shared_ptr<mx::nn::RoPE> rope;
};

class FeedForwardNetwork : public mx::nn::Module {
 public:
  FeedForwardNetwork(const OpenElmConfiguration& args, size_t layer);
  std::string type_name() const override { return "FeedForwardNetwork"; }
  mx::array operator()(const mx::array& x) const;

  int width;
  std::shared_ptr<mx::nn::Linear> proj_1, proj_2;
};

class OpenELMTransformerDecoderLayer : public mx::nn::Module {
 public:
  OpenELMTransformerDecoderLayer(const OpenElmConfiguration& args, size_t layer);
  std::string type_name() const override { return "OpenELMTransformerDecoderLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<MultiHeadCausalAttention> attn;
  std::shared_ptr<FeedForwardNetwork> ffn;
  std::shared_ptr<mx::nn::RMSNorm> attnNorm, ffnNorm;
};

class OpenELMModelInner : public mx::nn::Module {
 public:
  explicit OpenELMModelInner(const OpenElmConfiguration& args);
  std::string type_name() const override { return "OpenELMModelInner"; }
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<OpenELMTransformerDecoderLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class OpenELMModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit OpenELMModel(const OpenElmConfiguration& args);
  std::string type_name() const override { return "OpenELMModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  OpenElmConfiguration configuration;
  int vocabularySize;
  std::shared_ptr<OpenELMModelInner> transformer;
  std::shared_ptr<mx::nn::Linear> lmHead;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
