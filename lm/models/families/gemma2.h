#pragma once
// The Gemma2 family ("gemma2"): Gemma blocks with four RMS norms each (both branches
// between two), soft-capped attention scores with queries scaled by
// query_pre_attn_scalar^-0.5, and soft-capped logits from the tied embedding table. The even layers (0, 2, ...) attend to
// the last sliding_window positions only and keep a rotating cache of that size.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/gemma_keys.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/sandwich.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/layers/gemma.h"

namespace lm {

struct Gemma2Configuration : blocks::GemmaSizeKeys {
  float ropeTheta = 10000;
  bool ropeTraditional = false;
  float attnLogitSoftcapping = 0;
  float finalLogitSoftcapping = 0;
  float queryPreAttnScalar = 0;
  std::optional<int64_t> slidingWindow;

  // "sliding_window", 4096 when absent: the even layers (0, 2, ...) attend to that many
  // positions.
  int64_t window() const { return slidingWindow.value_or(4096); }

  // Throws DecodingError for a missing or mistyped key.
  static Gemma2Configuration decode(const ConfigJSON& json);
  static Gemma2Configuration decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }
  // All thirteen keys, and "sliding_window" and "hidden_activation" when present.
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

using Gemma2TransformerBlock = blocks::SandwichLayer<blocks::Attention, blocks::GatedMLP>;
using Gemma2ModelInner = blocks::DecoderStack<Gemma2TransformerBlock, Gemma::RMSNorm>;

class Gemma2Model : public blocks::DecoderModel<Gemma2ModelInner> {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit Gemma2Model(const Gemma2Configuration& args);
  std::string type_name() const override { return "Gemma2Model"; }

  // The logits soft-capped by final_logit_softcapping.
  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  // A rotating cache of the window for each sliding layer, the default cache for the others.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  // Always NoSystemMessageGenerator.
  std::shared_ptr<MessageGenerator> messageGenerator(const Tokenizer& tokenizer) const override;

  Gemma2Configuration configuration;
  int vocabularySize;
  float logitSoftCap;
};

}  // namespace lm
