#pragma once
// The Gemma3n text family ("gemma3n"): hidden states carried as several parallel streams
// (alternating updates), a per-layer input derived from the token ids, the last layers
// reading the key/value caches of earlier ones, sliding and full attention as
// "layer_types" lists them, a low-rank residual branch and optional statistical
// sparsity of the early feed-forward activations.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/sandwich.h"
#include "lm/models/blocks/sliding.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "mx/nn/layers.h"

namespace lm {

// One integer or an array of integers ("intermediate_size").
struct IntOrArray {
  std::vector<int64_t> values;

  // An array of integers, else one integer; otherwise typeMismatch "Expected Int or [Int]".
  static IntOrArray decode(const ConfigJSON& value, const CodingPath& path);
  // One element as a plain integer, any other count as an array.
  ConfigJSON encode() const;
  // The single value for every layer, else element i (std::out_of_range outside).
  int64_t valueFor(size_t i) const;
};

struct Gemma3nTextConfiguration {
  std::string modelType;
  int64_t hiddenSize = 0;
  int64_t numHiddenLayers = 0;
  IntOrArray intermediateSize;
  int64_t numAttentionHeads = 0;
  int64_t headDim = 0;
  float rmsNormEps = 0;
  int64_t vocabSize = 0;
  int64_t numKeyValueHeads = 0;
  int64_t numKvSharedLayers = 0;
  std::optional<float> queryPreAttnScalar;
  int64_t vocabSizePerLayerInput = 0;
  int64_t slidingWindow = 0;
  int64_t maxPositionEmbeddings = 0;
  float ropeLocalBaseFreq = 0;
  float ropeTheta = 0;
  float finalLogitSoftcapping = 0;
  std::optional<std::vector<std::string>> layerTypes;  // the key is required, null allowed
  std::optional<std::vector<float>> activationSparsityPattern;
  int64_t hiddenSizePerLayerInput = 0;
  int64_t altupNumInputs = 0;
  std::optional<float> altupCoefClip;
  bool altupCorrectScale = false;
  int64_t altupActiveIdx = 0;
  int64_t laurelRank = 0;
  std::optional<std::map<std::string, std::string>> ropeScaling;
  std::optional<int64_t> slidingWindowPattern;

  // The keys come from "text_config" when the object has it, else from the top level, in
  // table order. Throws DecodingError.
  static Gemma3nTextConfiguration decode(const ConfigJSON& json);
  static Gemma3nTextConfiguration decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }
  // All keys at the top level, the optional ones only when present.
  ConfigJSON encode() const;

  // The layer's "layer_types" entry, "global_attention" when the list is null.
  std::string layerType(size_t i) const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

// x + post_laurel_norm(linear_right(linear_left(x))).
class Gemma3nTextLaurelBlock : public mx::nn::Module {
 public:
  explicit Gemma3nTextLaurelBlock(const Gemma3nTextConfiguration& config);
  std::string type_name() const override { return "Gemma3nTextLaurelBlock"; }
  mx::array operator()(const mx::array& x) const;

  std::shared_ptr<mx::nn::Linear> linearLeft, linearRight;
  std::shared_ptr<mx::nn::RMSNorm> postLaurelNorm;
};

// The attention of a layer: per-head query and key norms, values normalised without a
// weight, scores unscaled.
class Gemma3nAttention : public blocks::Attention {
 public:
  Gemma3nAttention(const Gemma3nTextConfiguration& config, int layerIdx);
  // x [B, T, H]; a key/value-sharing layer given a cache that holds keys and values
  // attends over them and stores nothing.
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  bool isSliding;
  int layerIdx;
  bool isKvSharedLayer;
};

// down(gelu_approx(gate(x)) * up(x)), the gate optionally cut below a quantile first.
class Gemma3nMLP : public blocks::GatedMLP {
 public:
  Gemma3nMLP(const Gemma3nTextConfiguration& config, int layerIdx);
  mx::array operator()(const mx::array& x) const override;
  // GELU-tanh of the gate less its row's mean + std * _stdMultiplier, floored at 0.
  mx::array sparseGate(const mx::array& gate) const;

  float activationSparsity;
  std::optional<mx::array> _stdMultiplier;  // the standard normal quantile of the sparsity
};

class Gemma3nAltUp : public mx::nn::Module {
 public:
  explicit Gemma3nAltUp(const Gemma3nTextConfiguration& config);
  std::string type_name() const override { return "Gemma3nAltUp"; }

  // x [B, T, H] -> tanh of the router logits [B, T, N] (float32).
  mx::array routerModalities(const mx::array& x) const;
  // x [N, B, T, H] -> the predicted streams.
  mx::array predictStreams(const mx::array& x) const;
  // Each stream moved by its router-weighted share of (activated - active prediction).
  mx::array correctStreams(const mx::array& predictions, const mx::array& activated) const;
  // y * correct_output_scale.
  mx::array scaleCorrectOutput(const mx::array& y) const;

  mx::array correctOutputScale;
  std::shared_ptr<mx::nn::Linear> correctionCoefs, predictionCoefs, modalityRouter;
  std::shared_ptr<mx::nn::RMSNorm> routerNorm;
  mx::array _routerInputScale;
  int numInputs, activeIdx;
  std::optional<float> coefClip;

 private:
  // The coefficient map's weight in float32, clipped when "altup_coef_clip" is set.
  mx::array coefficients(const mx::nn::Linear& map) const;
};

// The attention and feed-forward branches each between two norms (the active stream
// through them), the low-rank branch beside the attention, the streams predicted before
// and corrected after, and the per-layer input added to the other streams.
class Gemma3nDecoderLayer : public blocks::SandwichLayer<Gemma3nAttention, Gemma3nMLP, mx::nn::RMSNorm> {
 public:
  Gemma3nDecoderLayer(const Gemma3nTextConfiguration& config, int layerIdx);

  // x [N, B, T, H], perLayerInput [B, T, P]; the new tokens sit at positions
  // positionStart ... positionStart + T - 1.
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache,
                       const std::optional<mx::array>& perLayerInput, int64_t positionStart) const;

  Gemma3nTextConfiguration config;
  int hiddenSize, layerIdx;
  bool isSliding;
  int64_t slidingWindow;
  int hiddenSizePerLayerInput;
  std::shared_ptr<Gemma3nAltUp> altup;
  std::shared_ptr<Gemma3nTextLaurelBlock> laurel;
  std::shared_ptr<mx::nn::Linear> perLayerInputGate, perLayerProjection;
  std::shared_ptr<mx::nn::RMSNorm> postPerLayerInputNorm;

 private:
  AttentionMaskMode slidingMask(const AttentionMaskMode& mask, int T, int64_t positionStart) const;
};

class Gemma3nLanguageModel : public mx::nn::Module {
 public:
  // Throws InvalidConfigurationError for layer types or sizes no network can be built from.
  explicit Gemma3nLanguageModel(const Gemma3nTextConfiguration& config);
  std::string type_name() const override { return "Gemma3nLanguageModel"; }

  // inputs [B, T] or inputsEmbeds [B, T, H] -> soft-capped logits [B, T, vocab_size].
  // `cache` holds one entry per cache-owning layer (entries may be null).
  mx::array operator()(const std::optional<mx::array>& inputs, const std::optional<mx::array>& inputsEmbeds,
                       const std::optional<AttentionMaskMode>& mask, const std::vector<KVCache*>* cache,
                       const std::optional<mx::array>& perLayerInputs) const;

  mx::array perLayerInputsFromTokens(const mx::array& ids) const;
  mx::array combinePerLayerInputs(const mx::array& embeds, const std::optional<mx::array>& perLayerInputs) const;
  KVCacheList makeLayerCaches() const;
  // Which layers slide over the window; the others attend to every position.
  blocks::SlidingPattern pattern;

  Gemma3nTextConfiguration config;
  int hiddenSize, vocabSize, vocabSizePerLayerInput, numHiddenLayers;
  int firstKvSharedLayerIdx, firstSlidingIdx, firstFullIdx;
  std::vector<int> layerIdxToCacheIdx;
  float finalLogitSoftcapping;
  mx::array _perLayerProjectionScale;
  float _embedTokensScale, _embedTokensPerLayerScale;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Gemma3nDecoderLayer>> layers;
  std::shared_ptr<mx::nn::Embedding> embedTokensPerLayer;
  std::shared_ptr<mx::nn::Linear> perLayerModelProjection;
  std::shared_ptr<mx::nn::RMSNorm> perLayerProjectionNorm;
  std::vector<std::shared_ptr<mx::nn::Linear>> altupProjections, altupUnembedProjections;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class Gemma3nTextModel : public LLMModel {
 public:
  // Throws InvalidConfigurationError (messages naming the refused layer type or size).
  explicit Gemma3nTextModel(const Gemma3nTextConfiguration& config);
  std::string type_name() const override { return "Gemma3nTextModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  // The second entry point: token ids or input embeddings, an optional explicit mask.
  mx::array forward(const std::optional<mx::array>& inputs, const std::optional<mx::array>& inputsEmbeds,
                    const std::optional<AttentionMaskMode>& mask, KVCacheList* cache);

  // The whole prompt for the first step; nothing runs here.
  PrepareResult prepare(const LMInput& input, KVCacheList& cache, std::optional<int> windowSize) override;
  // One cache per layer below the shared ones; the parameters are not consulted.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  // "model.language_model." becomes "language_model."; embedding tables are trimmed to
  // vocab_size rows.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  std::shared_ptr<Gemma3nLanguageModel> languageModel;
  Gemma3nTextConfiguration config;
  std::string modelType;
  std::vector<int> kvHeads;
};

}  // namespace lm
