#pragma once
// The settings of one generation, and the samplers and logit processor derived from it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "mx/array.h"

namespace lm {

class LogitSampler;
class LogitProcessor;

// Every field has a default; set the ones you need:
//     lm::GenerateParameters p{.maxTokens = 256, .temperature = 0.7f, .topP = 0.9f};
struct GenerateParameters {
  // Window, in tokens, of the prompt prefill (at least 1).
  int prefillStepSize = 512;
  // Token budget; absent = no limit.
  std::optional<int> maxTokens;
  // When set, the default cache factory makes rotating caches of this size.
  std::optional<int> maxKVSize;
  // Bits of key-value cache quantization; absent = never quantize.
  std::optional<int> kvBits;
  int kvGroupSize = 64;
  // Cache offset after which the caches are quantized.
  int quantizedKVStart = 0;
  // 0 selects the arg-max.
  float temperature = 0.6f;
  // Nucleus mass; used only when strictly between 0 and 1.
  float topP = 1.0f;
  // Absent = no penalty.
  std::optional<float> repetitionPenalty;
  int repetitionContextSize = 20;
  // The detokenizer drops special tokens (the beginning, end and unknown ids and every token
  // the tokenizer marks special, but for the tool-call markup and the thinking tags) and
  // filters control tokens.
  bool skipSpecialTokens = false;
  // Further ids the detokenizer drops.
  std::set<int> additionalSpecialTokenIds;
  // Seed of the sampler's random state; absent = the machine's monotonic clock, so
  // every generation draws differently. Equal seeds and inputs give equal outputs.
  std::optional<uint64_t> seed;

  // Arg-max for temperature 0, top-p for 0 < topP < 1, else categorical.
  std::shared_ptr<LogitSampler> sampler() const;
  // A repetition context when a penalty is set and the context size is positive.
  std::shared_ptr<LogitProcessor> processor() const;
};

// A keyed random sequence of the array library, guarded by its own lock. Copies of a
// sampler share it.
class RandomState {
 public:
  explicit RandomState(uint64_t seed);
  // A fresh key for one draw; the state advances.
  mx::array nextKey();

 private:
  std::mutex lock_;
  mx::array key_;
};

// The machine's monotonic uptime in nanoseconds, the seed of unseeded samplers.
uint64_t monotonicSeed();

class LogitSampler {
 public:
  virtual ~LogitSampler() = default;
  // [batch, vocabulary] logits in, [batch] token ids out.
  virtual mx::array sample(const mx::array& logits) = 0;
};

class ArgMaxSampler : public LogitSampler {
 public:
  mx::array sample(const mx::array& logits) override;
};

// Draws from the smallest set of most probable tokens whose probabilities sum to at
// least topP. Expects one row of logits.
class TopPSampler : public LogitSampler {
 public:
  TopPSampler(float temperature, float topP, uint64_t seed);
  mx::array sample(const mx::array& logits) override;
  // The probabilities kept for one row (the others zeroed), in sorted order together
  // with the vocabulary index of each: (kept, order).
  std::pair<mx::array, mx::array> keptProbabilities(const mx::array& logits) const;

 private:
  mx::array temp_;
  mx::array topP_;
  std::shared_ptr<RandomState> randomState_;
};

// Draws from the softmax of logits / temperature.
class CategoricalSampler : public LogitSampler {
 public:
  CategoricalSampler(float temperature, uint64_t seed);
  mx::array sample(const mx::array& logits) override;

 private:
  mx::array temp_;
  std::shared_ptr<RandomState> randomState_;
};

class LogitProcessor {
 public:
  virtual ~LogitProcessor() = default;
  // Sees the prompt's token array.
  virtual void prompt(const mx::array& prompt) = 0;
  virtual mx::array process(const mx::array& logits) = 0;
  // Sees each chosen token array.
  virtual void didSample(const mx::array& token) = 0;
};

// The repetition penalty over a ring of the most recent tokens: a remembered token's
// logit is divided by the penalty when positive and multiplied when negative.
class RepetitionContext : public LogitProcessor {
 public:
  // A context size below 1 is a programming error.
  RepetitionContext(float repetitionPenalty, int repetitionContextSize);

  void prompt(const mx::array& prompt) override;
  mx::array process(const mx::array& logits) override;
  void didSample(const mx::array& token) override;

  const std::vector<int64_t>& tokens() const { return tokens_; }
  int index() const { return index_; }
  float repetitionPenalty() const { return repetitionPenalty_; }
  int repetitionContextSize() const { return repetitionContextSize_; }

 private:
  std::vector<int64_t> tokens_;
  int index_ = 0;
  float repetitionPenalty_;
  int repetitionContextSize_;
};

}  // namespace lm
