#pragma once
// The Cohere family ("cohere"): parallel blocks (one layer norm, a weight without a bias, feeds both the
// attention and the feed-forward network, both added to the block input), interleaved
// rotary positions, and logits from the embedding table times a fixed scale. With
// "use_qk_norm" the queries and keys pass a per-head layer norm before the rotation.
#include <cstdint>
#include <optional>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/parallel.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm {

struct CohereConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float layerNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 8000000;
  bool ropeTraditional = true;  // never read from the file
  std::optional<StringOrNumberMap> ropeScaling;  // kept; no effect
  float logitScale = 1;
  bool useQKNorm = false;      // "use_qk_norm": per-head layer norms of queries and keys
  bool attentionBias = false;  // "attention_bias": biases of the four attention projections

  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }

  static CohereConfiguration decode(const ConfigJSON& json);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

using CohereTransformerBlock = blocks::ParallelLayer<blocks::Attention, blocks::GatedMLP>;
using CohereModelInner = blocks::DecoderStack<CohereTransformerBlock, mx::nn::LayerNorm>;

// The logits are the embedding table's times logit_scale.
class CohereModel : public blocks::DecoderModel<CohereModelInner> {
 public:
  explicit CohereModel(const CohereConfiguration& args);
  std::string type_name() const override { return "CohereModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  float logitScale;
};

}  // namespace lm
