#pragma once
// The InternLM2 family ("internlm2"): one fused query-key-value projection ordered by
// key-value group, a gated feed-forward block ("w1", "w2", "w3"), pre-norm blocks, and a
// rotary base that grows once the sequence passes the configured maximum (dynamic NTK).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm {

struct InternLM2Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 0;
  float ropeTheta = 10000;
  bool ropeTraditional = false;
  std::optional<StringOrNumberMap> ropeScaling;
  bool tieWordEmbeddings = false;
  bool bias = true;

  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }

  // Throws DecodingError, also for a "rope_scaling" without "factor" and "type" or with a
  // type other than "linear" and "dynamic" (dataCorrupted at "rope_scaling").
  static InternLM2Configuration decode(const ConfigJSON& json);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// Rotation whose base grows with the running length n = L + offset once n passes the
// maximum position count: base * ((n * scale) / max - (scale - 1))^(dims / (dims - 2)).
class Internlm2DynamicNTKScalingRoPE : public mx::nn::Module {
 public:
  Internlm2DynamicNTKScalingRoPE(int dims, int64_t maxPositionEmbeddings, bool traditional, float base, float scale);
  std::string type_name() const override { return "Internlm2DynamicNTKScalingRoPE"; }
  // The base used for a call that ends at running length n.
  float baseFor(int64_t n) const;
  // x [B, heads, L, D].
  mx::array operator()(const mx::array& x, int offset) const;

  int dims;
  int64_t maxPositionEmbeddings;
  bool traditional;
  float originalBase;
  float scale;
};

class Internlm2Attention : public mx::nn::Module {
 public:
  explicit Internlm2Attention(const InternLM2Configuration& args);
  std::string type_name() const override { return "Internlm2Attention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  InternLM2Configuration args;
  float scale;
  int heads, kvHeads, kvGroups, headDim;
  std::shared_ptr<mx::nn::Linear> wqkv, wo;
  std::shared_ptr<Internlm2DynamicNTKScalingRoPE> rope;
};

class Internlm2MLP : public mx::nn::Module {
 public:
  Internlm2MLP(int dimensions, int hiddenDimensions);
  std::string type_name() const override { return "Internlm2MLP"; }
  mx::array operator()(const mx::array& x) const;

  std::shared_ptr<mx::nn::Linear> w1, w2, w3;
};

class Internlm2TransformerBlock : public mx::nn::Module {
 public:
  explicit Internlm2TransformerBlock(const InternLM2Configuration& args);
  std::string type_name() const override { return "Internlm2TransformerBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<Internlm2Attention> attention;
  std::shared_ptr<Internlm2MLP> feedForward;
  std::shared_ptr<mx::nn::RMSNorm> attentionNorm, ffnNorm;
};

class InternLM2ModelInner : public mx::nn::Module {
 public:
  explicit InternLM2ModelInner(const InternLM2Configuration& args);
  std::string type_name() const override { return "InternLM2ModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> tokEmbeddings;
  std::vector<std::shared_ptr<Internlm2TransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class InternLM2Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit InternLM2Model(const InternLM2Configuration& args);
  std::string type_name() const override { return "InternLM2Model"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Drops the stored rotary tables ("attention.rope.inv_freq").
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  int vocabularySize;
  std::shared_ptr<InternLM2ModelInner> model;
  std::shared_ptr<mx::nn::Linear> output;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
