#pragma once
// The small pieces every decoder family's model tree and forward pass use: the checked
// configuration, per-head reshapes, the caches of the layers, the output head (its own map
// or the tied embedding table), the usual checkpoint clean-ups, and the chat-message
// generator chosen by what the chat template accepts.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/runtime/cache/kv_cache.h"
#include "mx/nn/layers.h"

namespace lm::blocks {

// The configuration after its validateForConstruction() (for member initialisers).
template <class Configuration>
const Configuration& validated(const Configuration& c) {
  c.validateForConstruction();
  return c;
}

// [B, L, heads * D] -> [B, heads, L, D].
mx::array splitHeads(const mx::array& x, int heads);
// [B, heads, L, D] -> [B, L, heads * D].
mx::array mergeHeads(const mx::array& x);

// How many caches a non-empty list must hold: one per layer, or at least that many.
enum class CacheCount { exact, atLeast };
// The caches of a forward pass over `layers` layers: none for an absent or empty list; a
// list of another length throws std::invalid_argument "<model>: expected <layers> caches,
// got <n>".
const KVCacheList* layerCaches(const std::string& model, const KVCacheList* caches, std::size_t layers,
                               CacheCount count = CacheCount::exact);
// The cache of layer i, or none.
KVCache* cacheAt(const KVCacheList* caches, std::size_t i);

// The output head's own map, or none for a tied head.
std::shared_ptr<mx::nn::Linear> untiedHead(bool tied, int64_t hiddenSize, int64_t vocabularySize);
// Logits of h through the head's own map, or through the embedding table without one.
mx::array outputLogits(const mx::array& h, const std::shared_ptr<mx::nn::Linear>& head,
                       const mx::nn::Embedding& embedding);

// Checkpoint clean-ups: entries whose name contains `fragment`, begins with `prefix`, or is
// one of `keys`.
void eraseContaining(WeightMap& weights, const std::string& fragment);
void erasePrefixed(WeightMap& weights, const std::string& prefix);
void eraseKeys(WeightMap& weights, std::initializer_list<const char*> keys);
// Each present tensor among `names` whose first dimension exceeds `rows` cut to its first
// `rows` rows (vocabulary tables padded beyond the vocabulary).
void trimRows(WeightMap& weights, const std::vector<std::string>& names, int64_t rows);

// The prompt preparation of a model that takes the whole prompt in its first step: the
// text unchanged, or for an empty prompt a warning line on standard output and an empty
// int32 token array.
PrepareResult wholePromptPrepare(const LMInput& input);

// DefaultMessageGenerator when the chat template renders a system message, else
// NoSystemMessageGenerator (templates that refuse a system role still work when system
// messages are left out).
std::shared_ptr<MessageGenerator> systemProbingMessageGenerator(const Tokenizer& tokenizer);

}  // namespace lm::blocks
