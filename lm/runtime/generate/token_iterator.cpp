#include "lm/runtime/generate/token_iterator.h"

#include <chrono>

#include "lm/runtime/cache/quantized_kv_cache.h"
#include "mx/ops.h"
#include "mx/transforms.h"

namespace lm {

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {
void checkPrompt(const LMInput& input, int prefillStepSize) {
  if (input.text.tokens.size() == 0)
    throw GenerationError("The prompt is empty: there are no tokens to generate from.");
  if (prefillStepSize < 1)
    throw GenerationError("The prefill step size must be at least 1, not " + std::to_string(prefillStepSize) + ".");
}
}  // namespace

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, const GenerateParameters& parameters)
    : model_(std::move(model)),
      y_(input.text),
      processor_(parameters.processor()),
      sampler_(parameters.sampler()),
      maxTokens_(parameters.maxTokens),
      kvBits_(parameters.kvBits),
      kvGroupSize_(parameters.kvGroupSize),
      quantizedKVStart_(parameters.quantizedKVStart) {
  checkPrompt(input, parameters.prefillStepSize);
  cache_ = cache ? std::move(*cache) : model_->newCache(&parameters);
  prepare(input, parameters.prefillStepSize);
}

TokenIterator::TokenIterator(const mx::array& prompt, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, const GenerateParameters& parameters)
    : TokenIterator(LMInput(prompt), std::move(model), std::move(cache), parameters) {}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, std::shared_ptr<LogitProcessor> processor,
                             std::shared_ptr<LogitSampler> sampler, int prefillStepSize, std::optional<int> maxTokens)
    : model_(std::move(model)),
      y_(input.text),
      processor_(std::move(processor)),
      sampler_(std::move(sampler)),
      maxTokens_(maxTokens) {
  checkPrompt(input, prefillStepSize);
  cache_ = cache ? std::move(*cache) : model_->newCache(nullptr);
  prepare(input, prefillStepSize);
}

void TokenIterator::prepare(const LMInput& input, int windowSize) {
  const double start = monotonicSeconds();
  if (processor_) processor_->prompt(input.text.tokens);
  PrepareResult result = model_->prepare(input, cache_, windowSize);
  if (result.isTokens()) {
    y_ = result.text();
    // Only the last position's logits are sampled: the positions before it go through
    // the network into the caches without the output head (whose logits over a whole
    // prompt would dwarf the activations).
    const int n = y_.count();
    if (n > 1 && y_.tokens.ndim() == 1 && !cache_.empty()) {
      LMInput::Text front = y_.slice(0, n - 1);
      front.tokens = mx::expand_dims(front.tokens, 0);
      if (front.mask) front.mask = mx::expand_dims(*front.mask, 0);
      state_ = (*model_)(front, &cache_, state_).state;
      evalCaches(cache_);
      y_ = y_.slice(n - 1);
    }
    y_ = LMInput::Text(step(y_));
  } else {
    y_ = LMInput::Text(convert(result.output().logits));
  }
  mx::async_eval(y_.tokens);
  promptPrefillTime_ = monotonicSeconds() - start;
}

mx::array TokenIterator::step(const LMInput::Text& previous) {
  LMInput::Text in(mx::expand_dims(previous.tokens, 0), previous.mask);
  LMOutput out = (*model_)(in, cache_.empty() ? nullptr : &cache_, state_);
  state_ = out.state;
  maybeQuantizeKVCache(cache_, kvBits_, kvGroupSize_, quantizedKVStart_);
  return convert(out.logits);
}

mx::array TokenIterator::convert(const mx::array& logits) {
  const int length = logits.shape(1);
  mx::array last = mx::squeeze(mx::slice(logits, {0, length - 1, 0}, {logits.shape(0), length, logits.shape(2)}), 1);
  if (processor_) last = processor_->process(last);
  mx::array token = sampler_->sample(last);
  if (processor_) processor_->didSample(token);
  return token;
}

std::optional<int> TokenIterator::next() {
  if (budgetUsedUp()) return std::nullopt;
  LMInput::Text previous = y_;
  y_ = LMInput::Text(step(previous));
  mx::async_eval(y_.tokens);
  ++tokenCount_;
  return previous.tokens.item<int>();
}

}  // namespace lm
