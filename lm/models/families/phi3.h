#pragma once
// The Phi3 family ("phi3"): pre-norm RMS-normalised decoder blocks with fused projections
// ("qkv_proj", "gate_up_proj"), an optional partial rotary embedding and, for long-context
// checkpoints, the short/long factor rotary embedding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/long_rope.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"

namespace lm {

struct Phi3Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<blocks::RopeScalingWithFactorArrays> ropeScaling;
  float partialRotaryFactor = 1.0f;
  int64_t maxPositionEmbeddings = 0;
  int64_t originalMaxPositionEmbeddings = 0;
  bool tieWordEmbeddings = false;
  std::optional<int64_t> slidingWindow;  // "sliding_window" (2047 in the 4k-context models)

  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }
  // The window every layer attends within: sliding_window when it is shorter than
  // max_position_embeddings (a longer one never drops a position the model is made for).
  std::optional<int> attentionWindow() const;
  // partial_rotary_factor * head size in float, truncated toward zero (-1 when not finite).
  int64_t ropeDim() const;
  // "su" or "longrope" scaling with both factor lists.
  bool usesLongRope() const;

  static Phi3Configuration decode(const ConfigJSON& json);
  static Phi3Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// Fused "qkv_proj"; the plain rotation or, for "su" / "longrope" scaling, a SuScaledRoPE.
class Phi3Attention : public blocks::Attention {
 public:
  explicit Phi3Attention(const Phi3Configuration& args);
};

// down(silu(gate) * up) with [gate, up] = halves of gate_up_proj(x).
class Phi3MLP : public blocks::FusedGatedMLP {
 public:
  Phi3MLP(int dimensions, int hiddenDimensions);
};

using Phi3TransformerBlock = blocks::PreNormLayer<Phi3Attention, Phi3MLP>;
using Phi3ModelInner = blocks::DecoderStack<Phi3TransformerBlock>;

class Phi3Model : public blocks::DecoderModel<Phi3ModelInner> {
 public:
  // With an attention window, one rotating cache of that size per layer.
  explicit Phi3Model(const Phi3Configuration& args);
  std::string type_name() const override { return "Phi3Model"; }

  Phi3Configuration args;
  int vocabularySize;
};

}  // namespace lm
