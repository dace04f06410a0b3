#pragma once
// The Apertus family ("apertus"): pre-norm blocks with per-head query/key RMS norms, an
// ungated feed-forward network with the learned xIELU activation, and the Llama rotary
// reading of "rope_scaling" (the Llama 3 frequency table, linear scaling).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm {

struct ApertusConfiguration {
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t numHiddenLayers = 0;
  int64_t numAttentionHeads = 0;
  int64_t numKeyValueHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabSize = 0;
  bool tieWordEmbeddings = true;
  std::optional<int64_t> maxPositionEmbeddings;
  float ropeTheta = 1000000;
  bool ropeTraditional = false;
  std::optional<StringOrNumberMap> ropeScaling;

  int64_t headDim() const { return numAttentionHeads > 0 ? hiddenSize / numAttentionHeads : 0; }

  // Throws DecodingError, also for a "rope_scaling" without "factor", without a type, or
  // with a type other than "linear", "dynamic" and "llama3" (dataCorrupted there).
  static ApertusConfiguration decode(const ConfigJSON& json);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// x > 0: softplus(alpha_p) x^2 + beta x; otherwise
// (beta + softplus(alpha_n)) (exp(min(x, eps)) - 1 - x) + beta x.
class XIELU : public mx::nn::Module {
 public:
  XIELU();
  std::string type_name() const override { return "XIELU"; }
  mx::array operator()(const mx::array& x) const;

  mx::array alphaPParam, alphaNParam, betaParam, epsParam;
};

class ApertusMLP : public mx::nn::Module {
 public:
  ApertusMLP(int dimensions, int hiddenDimensions);
  std::string type_name() const override { return "ApertusMLP"; }
  mx::array operator()(const mx::array& x) const;

  std::shared_ptr<mx::nn::Linear> upProj, downProj;
  std::shared_ptr<XIELU> act;
};

using ApertusBlock = blocks::PreNormLayer<blocks::Attention, ApertusMLP>;
using ApertusModelInner = blocks::DecoderStack<ApertusBlock>;

class ApertusModel : public blocks::DecoderModel<ApertusModelInner> {
 public:
  explicit ApertusModel(const ApertusConfiguration& args);
  std::string type_name() const override { return "ApertusModel"; }

  // Drops the stored rotary tables ("self_attn.rotary_emb.inv_freq").
  WeightMap sanitize(WeightMap weights) const override;
  // DefaultMessageGenerator when the chat template renders a system message, else
  // NoSystemMessageGenerator.
  std::shared_ptr<MessageGenerator> messageGenerator(const Tokenizer& tokenizer) const override;
};

}  // namespace lm
