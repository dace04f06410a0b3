#pragma once
// The Mistral3 text family ("mistral3"): the language decoder of Mistral 3 checkpoints,
// vision-language ones included (keys from "text_config", weights from
// "language_model."). Layers are full-attention or sliding-window as "layer_types"
// says, the rotary embedding follows "rope_parameters", queries are scaled by position
// when "llama_4_scaling_beta" is given, and FP8 weights are multiplied out at load.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm {

struct Mistral3TextConfiguration {
  std::string modelType = "ministral3";
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  std::optional<int64_t> headDimensions;
  std::optional<int64_t> maxPositionEmbeddings;
  int64_t kvHeads = 0;
  float ropeTheta = 10000;
  std::optional<StringOrNumberMap> ropeParameters;
  bool tieWordEmbeddings = false;
  std::vector<std::string> layerTypes;
  std::optional<int64_t> slidingWindow;

  int64_t headDim() const;
  // rope_parameters["rope_theta"] when it has a float view, else rope_theta.
  float ropeBase() const;
  // β and N of the query scaling, when both are given.
  std::optional<std::pair<float, int64_t>> queryScaling() const;

  // Keys from "text_config" when present, else from the top level.
  static Mistral3TextConfiguration decode(const ConfigJSON& json);
  static Mistral3TextConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// A pre-norm layer whose attention scales the rotated queries by position.
class Mistral3TextTransformerBlock : public mx::nn::Module {
 public:
  Mistral3TextTransformerBlock(const Mistral3TextConfiguration& args, bool useSliding);
  std::string type_name() const override { return "Mistral3TextTransformerBlock"; }
  mx::array operator()(const mx::array& x, const mx::array& queryScale, const AttentionMaskMode& mask,
                       KVCache* cache) const;

  bool useSliding;
  std::shared_ptr<blocks::Attention> attention;
  std::shared_ptr<blocks::GatedMLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Mistral3TextModelInner : public mx::nn::Module {
 public:
  explicit Mistral3TextModelInner(const Mistral3TextConfiguration& args);
  std::string type_name() const override { return "Mistral3TextModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;
  // s(p) = 1 + β ln(1 + floor(p / N)) for p = offset ... offset + length - 1, as [length, 1];
  // ones without query scaling.
  mx::array queryScale(int64_t offset, int length) const;

  Mistral3TextConfiguration args;
  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Mistral3TextTransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  size_t faIdx = 0;
  std::optional<size_t> swaIdx;
};

class Mistral3TextModel : public blocks::DecoderModel<Mistral3TextModelInner> {
 public:
  explicit Mistral3TextModel(const Mistral3TextConfiguration& args);
  std::string type_name() const override { return "Mistral3TextModel"; }

  // One cache per layer: rotating of sliding_window positions (keep 0) for sliding layers
  // when a window is given, growing otherwise. The parameters are not consulted.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  // The "language_model" subtree of a vision-language checkpoint, without rotary tables
  // or a tied head, FP8 weights multiplied by their "weight_scale_inv".
  WeightMap sanitize(WeightMap weights) const override;

  Mistral3TextConfiguration args;
};

}  // namespace lm
