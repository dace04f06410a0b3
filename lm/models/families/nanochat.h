#pragma once
// The NanoChat family ("nanochat"): a small pre-norm decoder whose RMS norms carry no
// weights, whose rotary table turns the opposite way to the usual one, whose queries and
// keys are normalised after the rotation, whose MLP is the squared ReLU and whose logits
// are soft-capped.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/mlp.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "mx/nn/layers.h"

namespace lm {

struct NanoChatConfiguration {
  std::string modelType = "nanochat";
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t vocabularySize = 0;
  int64_t maxPositionEmbeddings = 0;
  int64_t intermediateSize = 0;
  float ropeTheta = 10000;
  float rmsNormEps = 1e-5f;
  float logitsSoftcap = 15;

  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }

  static NanoChatConfiguration decode(const ConfigJSON& json);
  static NanoChatConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// x / sqrt(mean(x^2) + eps) over the last axis, without a learned scale.
mx::array nanoChatNorm(const mx::array& x, float eps);

// The rotary periods of a head of `dims` features: -theta^(2i / dims), i < dims / 2.
std::vector<float> nanoChatRopeFrequencies(int dims, float theta);

class NanoChatAttention : public mx::nn::Module {
 public:
  explicit NanoChatAttention(const NanoChatConfiguration& args);
  std::string type_name() const override { return "NanoChatAttention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  int numHeads, numKVHeads, headDim;
  float scale, eps;
  std::shared_ptr<mx::nn::Linear> c_q, c_k, c_v, c_proj;
  mx::array _ropeFreqs;  // fixed, not a parameter
};

class NanoChatBlock : public mx::nn::Module {
 public:
  explicit NanoChatBlock(const NanoChatConfiguration& args);
  std::string type_name() const override { return "NanoChatBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  float eps;
  std::shared_ptr<NanoChatAttention> attn;
  std::shared_ptr<blocks::PlainMLP> mlp;  // "c_fc", "c_proj", squared ReLU
};

class NanoChatModelInner : public mx::nn::Module {
 public:
  explicit NanoChatModelInner(const NanoChatConfiguration& args);
  std::string type_name() const override { return "NanoChatModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  float eps;
  std::shared_ptr<mx::nn::Embedding> wte;
  std::vector<std::shared_ptr<NanoChatBlock>> h;
};

class NanoChatModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit NanoChatModel(const NanoChatConfiguration& args);
  std::string type_name() const override { return "NanoChatModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  NanoChatConfiguration configuration;
  int vocabularySize;
  std::string modelType;
  std::shared_ptr<NanoChatModelInner> transformer;
  std::shared_ptr<mx::nn::Linear> lmHead;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
