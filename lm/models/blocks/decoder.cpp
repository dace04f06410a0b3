/*
 * Supplies the steps around a decoder's layers: cleaning checkpoint weights, preparing the prompt,
 * checking and picking caches, reshaping heads and producing logits. A null pointer stands for an
 * absent part throughout, so cacheAt accepts what layerCaches returns and outputLogits what
 * untiedHead returns.
 */
#include "lm/models/blocks/decoder.h"

#include <iostream>
#include <stdexcept>

#include "mx/ops.h"

namespace lm::blocks {

mx::array splitHeads(const mx::array& x, int heads) {
  // The -1 infers the head width: [1, 5, 64] with 4 heads becomes [1, 5, 4, 16], then [1, 4, 5,
  // 16].
  return mx::transpose(mx::reshape(x, {x.shape(0), x.shape(1), heads, -1}), {0, 2, 1, 3});
}

mx::array mergeHeads(const mx::array& x) {
  // The transpose must come first, or the reshape would join values of different positions.
  // shape(2) is L because x itself is still [B, heads, L, D].
  return mx::reshape(mx::transpose(x, {0, 2, 1, 3}), {x.shape(0), x.shape(2), -1});
}

const KVCacheList* layerCaches(const std::string& model, const KVCacheList* caches, std::size_t layers,
                               CacheCount count) {
  if (!caches || caches->empty()) return nullptr;
  if (count == CacheCount::exact ? caches->size() != layers : caches->size() < layers)
    throw std::invalid_argument(model + ": expected " + std::to_string(layers) + " caches, got " +
                                std::to_string(caches->size()));
  return caches;
}

KVCache* cacheAt(const KVCacheList* caches, std::size_t i) {
  return caches && i < caches->size() ? (*caches)[i].get() : nullptr;
}

std::shared_ptr<mx::nn::Linear> untiedHead(bool tied, int64_t hiddenSize, int64_t vocabularySize) {
  if (tied) return nullptr;
  return std::make_shared<mx::nn::Linear>(static_cast<int>(hiddenSize), static_cast<int>(vocabularySize), false);
}

mx::array outputLogits(const mx::array& h, const std::shared_ptr<mx::nn::Linear>& head,
                       const mx::nn::Embedding& embedding) {
  return head ? (*head)(h) : embedding.as_linear(h);
}

void eraseContaining(WeightMap& weights, const std::string& fragment) {
  // erase returns the next valid iterator, so the loop never steps from a removed entry.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find(fragment) != std::string::npos ? weights.erase(it) : std::next(it);
}

void erasePrefixed(WeightMap& weights, const std::string& prefix) {
  // rfind with position 0 can match only at the start of the name.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.rfind(prefix, 0) == 0 ? weights.erase(it) : std::next(it);
}

void eraseKeys(WeightMap& weights, std::initializer_list<const char*> keys) {
  for (const char* k : keys) weights.erase(k);
}

void trimRows(WeightMap& weights, const std::vector<std::string>& names, int64_t rows) {
  for (const auto& name : names) {
    auto it = weights.find(name);
    if (it == weights.end() || it->second.ndim() == 0 || it->second.shape(0) <= rows) continue;
    // Only the first axis is cut: a [120, 8] table with rows = 100 is sliced from {0, 0} to {100,
    // 8}.
    mx::Shape start(it->second.ndim(), 0), stop = it->second.shape();
    stop[0] = static_cast<int>(rows);
    it->second = mx::slice(it->second, start, stop);
  }
}

PrepareResult wholePromptPrepare(const LMInput& input) {
  if (input.text.tokens.ndim() > 0 && input.text.tokens.shape(0) > 0) return PrepareResult::tokens(input.text);
  std::cout << "Warning: Preparing with empty prompt tokens." << std::endl;
  return PrepareResult::tokens(LMInput::Text(mx::zeros({0}, mx::int32)));
}

std::shared_ptr<MessageGenerator> systemProbingMessageGenerator(const Tokenizer& tokenizer) {
  try {
    // The rendered result is dropped; what counts is whether rendering throws.
    tokenizer.applyChatTemplate({Message{{"role", "system"}, {"content", "test"}}});
    return std::make_shared<DefaultMessageGenerator>();
  } catch (const std::exception&) {
    return std::make_shared<NoSystemMessageGenerator>();
  }
}

}  // namespace lm::blocks
