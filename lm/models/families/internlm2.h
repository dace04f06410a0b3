#pragma once
// The InternLM2 family ("internlm2"): one fused query-key-value projection ordered by
// key-value group, a gated feed-forward block ("w1", "w2", "w3"), pre-norm blocks, and a
// rotary embedding as "rope_scaling" says: positions divided by the factor ("linear"), a
// base that grows once the sequence passes the configured maximum ("dynamic" NTK), or the
// plain rotation.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/rope.h"
#include "lm/models/blocks/stack.h"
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
// maximum position count: base * ((n * factor) / max - (factor - 1))^(dims / (dims - 2));
// positions are not scaled.
class Internlm2DynamicNTKScalingRoPE : public blocks::DynamicNTKRoPE {
 public:
  Internlm2DynamicNTKScalingRoPE(int dims, int64_t maxPositionEmbeddings, bool traditional, float base, float factor)
      : DynamicNTKRoPE("Internlm2DynamicNTKScalingRoPE", dims, maxPositionEmbeddings, traditional, base, 1.0f, factor) {
  }
};

// Pre-norm layers: "attention" (one fused "wqkv" map ordered by key/value group, "wo")
// after "attention_norm", "feed_forward" ("w1", "w2", "w3") after "ffn_norm".
using Internlm2TransformerBlock = blocks::PreNormLayer<blocks::Attention, blocks::GatedMLP>;
using InternLM2ModelInner = blocks::DecoderStack<Internlm2TransformerBlock>;

// "model" and the output head "output" (absent with tied embeddings).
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

  std::shared_ptr<InternLM2ModelInner> model;
  std::shared_ptr<mx::nn::Linear> output;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
