#include "lm/models/blocks/decoder.h"

#include <stdexcept>

#include "mx/ops.h"

namespace lm::blocks {

mx::array splitHeads(const mx::array& x, int heads) {
  return mx::transpose(mx::reshape(x, {x.shape(0), x.shape(1), heads, -1}), {0, 2, 1, 3});
}

mx::array mergeHeads(const mx::array& x) {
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
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find(fragment) != std::string::npos ? weights.erase(it) : std::next(it);
}

void erasePrefixed(WeightMap& weights, const std::string& prefix) {
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.rfind(prefix, 0) == 0 ? weights.erase(it) : std::next(it);
}

void eraseKeys(WeightMap& weights, std::initializer_list<const char*> keys) {
  for (const char* k : keys) weights.erase(k);
}

std::shared_ptr<MessageGenerator> systemProbingMessageGenerator(const Tokenizer& tokenizer) {
  try {
    tokenizer.applyChatTemplate({Message{{"role", "system"}, {"content", "test"}}});
    return std::make_shared<DefaultMessageGenerator>();
  } catch (const std::exception&) {
    return std::make_shared<NoSystemMessageGenerator>();
  }
}

}  // namespace lm::blocks
