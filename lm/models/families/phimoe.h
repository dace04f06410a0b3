#pragma once
// The PhiMoE family ("phimoe"): pre-norm decoder blocks with layer norms, biased
// attention with the short/long factor rotary embedding in every layer, and routed
// experts in every block (top k by router logit, softmax over the chosen logits).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/long_rope.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/blocks/switch_experts.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"

namespace lm {

struct PhiMoEConfiguration {
  std::string modelType;
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 0;
  int64_t originalMaxPositionEmbeddings = 0;
  float rmsNormEps = 0;
  std::optional<blocks::RopeScalingWithFactorArrays> ropeScaling;
  int64_t numLocalExperts = 0;
  int64_t numExpertsPerToken = 0;
  float ropeTheta = 0;

  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }

  static PhiMoEConfiguration decode(const ConfigJSON& json);
  static PhiMoEConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// h = x + self_attn(input_layernorm(x)); out = h + block_sparse_moe(post_attention_layernorm(h)),
// with layer norms; the attention has biased separate projections and the short/long factor
// rotation with the file's magnitude scales.
using PhiMoEDecoderLayer = blocks::PreNormLayer<blocks::Attention, blocks::SwitchExperts, mx::nn::LayerNorm>;
using PhiMoEModelInner = blocks::DecoderStack<PhiMoEDecoderLayer, mx::nn::LayerNorm>;

class PhiMoEModel : public blocks::DecoderModel<PhiMoEModelInner> {
 public:
  explicit PhiMoEModel(const PhiMoEConfiguration& args);
  std::string type_name() const override { return "PhiMoEModel"; }

  // Stacks "block_sparse_moe.experts.<e>.{w1,w2,w3}.{weight,scales,biases}" into
  // "block_sparse_moe.switch_mlp.{gate_proj,down_proj,up_proj}.*".
  WeightMap sanitize(WeightMap weights) const override;

  PhiMoEConfiguration configuration;
  int vocabularySize;
};

}  // namespace lm
