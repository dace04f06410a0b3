#pragma once
// The Gemma3 text family ("gemma3", "gemma3_text"): layers alternating between
// sliding-window and global attention in a fixed pattern, per-head query and key norms,
// two rotary bases, four RMS norms per block, float16 residuals clipped, a tanh-GELU
// feed-forward network and bfloat16-rounded embedding scaling. Reads plain text
// checkpoints and the language half of combined image-and-text ones.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/sandwich.h"
#include "lm/models/blocks/sliding.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "lm/runtime/layers/gemma.h"

namespace lm {

struct Gemma3TextConfiguration {
  std::string modelType;
  int64_t hiddenSize = 1152;
  int64_t hiddenLayers = 26;
  int64_t intermediateSize = 6912;
  int64_t attentionHeads = 4;
  int64_t headDim = 256;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 262144;
  int64_t kvHeads = 1;
  float ropeTheta = 1000000;
  float ropeLocalBaseFreq = 10000;
  bool ropeTraditional = false;
  float queryPreAttnScalar = 256;
  int64_t slidingWindow = 512;
  int64_t slidingWindowPattern = 6;
  int64_t maxPositionEmbeddings = 32768;
  std::optional<StringOrNumberMap> ropeScaling;
  // "layer_types" ("sliding_attention" / "full_attention" per layer) as newer configurations
  // write it; it takes precedence over sliding_window_pattern.
  std::optional<std::vector<std::string>> layerTypes;

  // The keys come from "text_config" when the object has it, else from the top level.
  // Throws DecodingError for a missing "model_type" or a mistyped value.
  static Gemma3TextConfiguration decode(const ConfigJSON& json);
  static Gemma3TextConfiguration decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }
  // The seventeen keys at the top level; "rope_scaling" and "layer_types" only when present.
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;

  // Layer l attends globally when layer_types says "full_attention" or, without that list,
  // when (l + 1) mod sliding_window_pattern = 0.
  bool isGlobalLayer(int64_t l) const {
    if (layerTypes) return l < static_cast<int64_t>(layerTypes->size()) && (*layerTypes)[l] == "full_attention";
    return (l + 1) % slidingWindowPattern == 0;
  }

  // Which layers slide (the others attend globally) over how many positions.
  blocks::SlidingPattern pattern() const;
};

// down(gelu_approx(gate(x)) * up(x)).
class Gemma3MLP : public blocks::GatedMLP {
 public:
  Gemma3MLP(int dimensions, int hiddenDimensions);
};

class Gemma3TransformerBlock : public blocks::SandwichLayer<blocks::Attention, Gemma3MLP> {
 public:
  // Throws std::invalid_argument for a "rope_scaling" the rope factory refuses.
  Gemma3TransformerBlock(const Gemma3TextConfiguration& args, int layerIdx);
};

using Gemma3Model = blocks::DecoderStack<Gemma3TransformerBlock, Gemma::RMSNorm>;

class Gemma3TextModel : public LLMModel {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from
  // and std::invalid_argument ("Unsupported RoPE type: x") for a refused "rope_scaling".
  explicit Gemma3TextModel(const Gemma3TextConfiguration& args);
  std::string type_name() const override { return "Gemma3TextModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  // The whole prompt for the first step; nothing runs here.
  PrepareResult prepare(const LMInput& input, KVCacheList& cache, std::optional<int> windowSize) override;
  // Global layers: growing caches with step 1024; sliding layers: rotating caches of the
  // window. The parameters are not consulted.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  // Keeps the "language_model." half of a combined checkpoint, trims the vocabulary
  // tables to vocab_size rows and completes a tied head from the embedding.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  std::shared_ptr<Gemma3Model> model;
  std::shared_ptr<mx::nn::Linear> lmHead;
  Gemma3TextConfiguration config;
};

}  // namespace lm
