#pragma once
// The Ernie45 family ("ernie4_5"): plain pre-norm decoder layers with a gated SiLU
// feed-forward network, one switch for the biases of every projection, an explicit head
// size and interleaved rotary positions; every configuration key is required.
#include <cstdint>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"

namespace lm {

struct Ernie45Configuration {
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t maxPositionEmbeddings = 0;
  int64_t numAttentionHeads = 0;
  int64_t numKeyValueHeads = 0;
  int64_t headDim = 0;
  int64_t numHiddenLayers = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  float ropeTheta = 0;
  bool useBias = false;
  bool tieWordEmbeddings = false;

  static Ernie45Configuration decode(const ConfigJSON& json);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

using Ernie45DecoderLayer = blocks::PreNormLayer<blocks::Attention, blocks::GatedMLP>;
using Ernie45ModelInner = blocks::DecoderStack<Ernie45DecoderLayer>;

class Ernie45Model : public blocks::DecoderModel<Ernie45ModelInner> {
 public:
  explicit Ernie45Model(const Ernie45Configuration& args);
  std::string type_name() const override { return "Ernie45Model"; }
};

}  // namespace lm
