#pragma once
// The Exaone4 family ("exaone4"): local and global attention layers chosen by a repeating
// pattern (local ones rotate and, with a window, keep a rotating cache; global ones do not
// rotate), per-head RMS norms on queries and keys, and norms on the sub-layer outputs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/post_norm.h"
#include "lm/models/blocks/sliding.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm {

struct Exaone4Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 0;
  float ropeTheta = 0;
  int64_t headDim = 0;
  bool tieWordEmbeddings = false;
  std::optional<StringOrNumberMap> ropeScaling;
  std::optional<int64_t> slidingWindow;
  std::optional<std::string> slidingWindowPattern;

  // Layer n's locality: unset without a pattern, else whether its pattern letter is 'L'.
  std::optional<bool> isLocal(int64_t layer) const;

  static Exaone4Configuration decode(const ConfigJSON& json);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// Per-head RMS norms on queries and keys; local layers rotate, and global ones do too
// without a pattern.
class Exaone4Attention : public blocks::Attention {
 public:
  Exaone4Attention(const Exaone4Configuration& args, std::optional<bool> isLocal);

  bool isLocal;
};

using Exaone4TransformerBlock = blocks::PostNormLayer<Exaone4Attention, blocks::GatedMLP>;
// Local layers attend to the last "sliding_window" positions when one is set, the others
// to every position.
using Exaone4ModelInner = blocks::DecoderStack<Exaone4TransformerBlock>;

class Exaone4Model : public blocks::DecoderModel<Exaone4ModelInner> {
 public:
  explicit Exaone4Model(const Exaone4Configuration& args);
  std::string type_name() const override { return "Exaone4Model"; }

  // Local layers with a window: a rotating cache of that size; all others a growing one.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  // With tied embeddings the "lm_head" tensors are dropped.
  WeightMap sanitize(WeightMap weights) const override;

  Exaone4Configuration configuration;
  blocks::SlidingPattern pattern;
};

}  // namespace lm
