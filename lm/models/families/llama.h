#pragma once
// The Llama family ("llama", "mistral"): pre-norm decoder blocks with grouped-query
// attention, rotary positions (optionally the Llama 3 frequency table), a gated SiLU
// feed-forward network and RMS norms; the output head is its own linear map or the tied
// embedding table.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm {

struct LlamaConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  std::optional<int64_t> headDimensions;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  float ropeTheta = 10000;
  bool ropeTraditional = false;
  std::optional<StringOrNumberMap> ropeScaling;
  bool tieWordEmbeddings = true;
  bool attentionBias = false;
  bool mlpBias = false;
  // "sliding_window" of a "mistral" configuration: every layer attends to that many most
  // recent positions (Llama configurations have no window).
  std::optional<int64_t> slidingWindow;

  // "head_dim", or hidden_size / num_attention_heads (0 when there are no heads).
  int64_t headDim() const;

  // Throws DecodingError: missing required keys, wrong types, and a "rope_scaling" the
  // family refuses (dataCorrupted at "rope_scaling").
  static LlamaConfiguration decode(const ConfigJSON& json);
  static LlamaConfiguration decode(std::string_view bytes);
  // The fifteen keys; the optional ones only when present.
  ConfigJSON encode() const;

  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

// The rope type a "rope_scaling" map names: its "type" entry, else its "rope_type" entry,
// when that entry is a string; "default" otherwise.
std::string llamaRopeType(const std::optional<StringOrNumberMap>& scaling);

// The Llama 3 per-pair position divisors for a head of `dims` features: the table of
// "rope_scaling" {"factor", "low_freq_factor" (1), "high_freq_factor" (4),
// "original_max_position_embeddings" (8192)}, all arithmetic in float. Absent when an
// entry is not a number.
std::optional<std::vector<float>> llama3RopeFrequencies(int dims, float base, const StringOrNumberMap& scaling);

// Rotary embedding over the whole head, with the Llama 3 table when the configuration
// asks for it and a position scale of 1 / factor for "linear" scaling.
class LlamaDynamicNTKScalingRoPE : public mx::nn::Module {
 public:
  LlamaDynamicNTKScalingRoPE(int dims, std::optional<int64_t> maxPositionEmbeddings, bool traditional, float base,
                             std::string ropeType, std::optional<StringOrNumberMap> ropeScaling);
  std::string type_name() const override { return "LlamaDynamicNTKScalingRoPE"; }

  mx::array operator()(const mx::array& x, int offset) const;

  int dims;
  int64_t maxPositionEmbeddings;
  bool traditional;
  std::optional<float> base;  // absent when the table is used
  float scale;
  std::string ropeType;
  std::optional<StringOrNumberMap> ropeScaling;
  std::optional<mx::array> freqs;  // buffer "_freqs"
};

class LlamaAttention : public mx::nn::Module {
 public:
  explicit LlamaAttention(const LlamaConfiguration& args);
  std::string type_name() const override { return "LlamaAttention"; }

  // x [B, L, H] -> [B, L, H].
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  LlamaConfiguration args;
  float scale;
  int heads, kvHeads, headDim;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<LlamaDynamicNTKScalingRoPE> rope;
};

class LlamaMLP : public mx::nn::Module {
 public:
  LlamaMLP(int dimensions, int hiddenDimensions, bool bias);
  std::string type_name() const override { return "LlamaMLP"; }
  mx::array operator()(const mx::array& x) const;

  std::shared_ptr<mx::nn::Linear> gate, down, up;
};

class LlamaTransformerBlock : public mx::nn::Module {
 public:
  explicit LlamaTransformerBlock(const LlamaConfiguration& args);
  std::string type_name() const override { return "LlamaTransformerBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<LlamaAttention> attention;
  std::shared_ptr<LlamaMLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class LlamaModelInner : public mx::nn::Module {
 public:
  explicit LlamaModelInner(const LlamaConfiguration& args);
  std::string type_name() const override { return "LlamaModelInner"; }
  // Token ids [B, L] -> normalised hidden states [B, L, H].
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<LlamaTransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  std::optional<int> slidingWindow;
};

class LlamaModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit LlamaModel(const LlamaConfiguration& args);
  std::string type_name() const override { return "LlamaModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  // With a sliding window, one rotating cache of that size per layer; else the default.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  // Drops the rotary tables some checkpoints carry ("self_attn.rotary_emb.inv_freq") and,
  // with a tied head, any "lm_head" tensors.
  WeightMap sanitize(WeightMap weights) const override;
  // DefaultMessageGenerator when the chat template renders a system message, else
  // NoSystemMessageGenerator.
  std::shared_ptr<MessageGenerator> messageGenerator(const Tokenizer& tokenizer) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  LlamaConfiguration args;
  int vocabularySize;
  std::shared_ptr<LlamaModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
