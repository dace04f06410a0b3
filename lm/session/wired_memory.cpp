/*
 * Computes limits and admission for wired-memory tickets, and measures what a model needs for one
 * prompt. The budget policy adds its base to the baseline and leaves the rest to the sum policy.
 * The measure overloads turn their argument into a prepared input and meet in measureInput, which
 * sums the weights, runs prefill and reads the allocator's peak. Evaluation has to come before
 * that reading, because lazy arrays take no memory until then.
 */
#include "lm/session/wired_memory.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "lm/runtime/cache/quantized_kv_cache.h"
#include "mx/memory.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "mx/transforms.h"

namespace lm {

// Takes the largest ticket, not the sum: baseline 5 with tickets 3, 9 and 4 gives 9. Without
// tickets the result is the baseline, but not below 0.
int64_t WiredMaxPolicy::limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const {
  int64_t largest = 0;
  for (int64_t s : activeSizes) largest = std::max(largest, s);
  return std::max(baseline, largest);
}

WiredBudgetPolicy::WiredBudgetPolicy(int64_t baseBytes, std::optional<int64_t> cap, std::string identifier)
    : baseBytes_(std::max<int64_t>(baseBytes, 0)), cap_(cap), identifier_(std::move(identifier)) {}

std::string WiredBudgetPolicy::newIdentifier() {
  // One engine per thread, seeded on first use, so concurrent callers need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    const uint64_t v = engine();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  // Sets the version digit to 4 and, in the next line, the top two bits to the variant 10: 0xAB
  // becomes 0x4B, and 0xFF becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  // 32 hex digits, 4 hyphens and the terminating null.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// The budget is the sum policy with the same cap over the baseline raised by the base.
int64_t WiredBudgetPolicy::limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const {
  return WiredSumPolicy(cap_).limit(saturatingAdd(baseline, baseBytes_), activeSizes);
}

bool WiredBudgetPolicy::can_admit(int64_t baseline, const std::vector<int64_t>& activeSizes, int64_t newSize) const {
  // Uses the same raised baseline as limit(). With baseline 50, base 100, tickets 200 and 300 and
  // cap 1000, a new ticket of 350 fits exactly and 351 does not.
  return WiredSumPolicy(cap_).canAdmit(saturatingAdd(baseline, baseBytes_), activeSizes, newSize);
}

int64_t WiredMemoryMeasurement::totalBytes() const {
  // Clamped one by one, so a negative part cannot reduce the others: 10, -4 and 5 give 15.
  auto positive = [](int64_t v) { return v < 0 ? int64_t{0} : v; };
  return saturatingAdd(saturatingAdd(positive(weightBytes), positive(kvBytes)), positive(workspaceBytes));
}

namespace WiredMemoryUtils {

// The whole grown text is encoded again each round. For "ab" and count 5 with one token per byte,
// "ab" gives 2 ids and "abab" 4 more, and the sixth is cut.
std::vector<int> makeTokens(int64_t count, const Tokenizer& tokenizer, const std::string& seed) {
  std::vector<int> tokens;
  if (count < 1) return tokens;
  const int fill = tokenizer.eosTokenId().value_or(tokenizer.unknownTokenId().value_or(0));
  std::string text = seed;
  while (static_cast<int64_t>(tokens.size()) < count) {
    std::vector<int> encoded = tokenizer.encode(text);
    // An empty encoding still adds one id, otherwise an empty seed would loop forever.
    if (encoded.empty())
      tokens.push_back(fill);
    else
      tokens.insert(tokens.end(), encoded.begin(), encoded.end());
    if (static_cast<int64_t>(tokens.size()) < count) text += seed;
  }
  tokens.resize(static_cast<std::size_t>(count));
  return tokens;
}

KVCacheList prefill(const LMInput& input, LanguageModel& model, const GenerateParameters& parameters) {
  KVCacheList cache = model.newCache(&parameters);
  PrepareResult result = model.prepare(input, cache, parameters.prefillStepSize);
  std::optional<mx::array> logits;
  if (result.isTokens()) {
    // Adds the batch axis that the forward pass expects.
    LMInput::Text rest(mx::expand_dims(result.text().tokens, 0), result.text().mask);
    logits = model(rest, cache.empty() ? nullptr : &cache, std::nullopt).logits;
  } else {
    logits = result.output().logits;
  }
  // May replace layers in the list, so the caller must use the returned cache.
  maybeQuantizeKVCache(cache, parameters.kvBits, parameters.kvGroupSize, parameters.quantizedKVStart);
  mx::eval(*logits);
  return cache;
}

namespace {

int64_t bytesOf(const std::vector<mx::array>& arrays) {
  int64_t total = 0;
  for (const auto& a : arrays) total += static_cast<int64_t>(a.nbytes());
  return total;
}

WiredMemoryMeasurement measureInput(const LMInput& input, int64_t tokenCount, const ModelContext& context,
                                    const GenerateParameters& parameters, bool resetPeak) {
  std::vector<mx::array> weights;
  for (auto& [name, value] : mx::nn::flatten(context.model->parameters())) weights.push_back(value);
  WiredMemoryMeasurement m;
  m.weightBytes = bytesOf(weights);

  // Read before the prefill allocates. It is the floor for the peak below, which may have been
  // reset.
  const int64_t activeAtStart = static_cast<int64_t>(mx::get_active_memory());
  if (resetPeak) mx::reset_peak_memory();
  KVCacheList cache = prefill(input, *context.model, parameters);

  std::vector<mx::array> state;
  for (const auto& layer : cache)
    for (auto& a : layer->state()) state.push_back(a);
  // Evaluated before the peak is read, so that pending cache arrays are included.
  mx::eval(state);
  m.kvBytes = bytesOf(state);

  m.peakActiveBytes = std::max(static_cast<int64_t>(mx::get_peak_memory()), activeAtStart);
  // A peak of 900 with weights 600 and cache 200 leaves 100; a negative remainder becomes 0.
  m.workspaceBytes = std::max<int64_t>(m.peakActiveBytes - m.weightBytes - m.kvBytes, 0);
  m.tokenCount = tokenCount;
  m.prefillStepSize = parameters.prefillStepSize;
  return m;
}

}  // namespace

WiredMemoryMeasurement measure(const ModelContext& context, int64_t tokenCount, const GenerateParameters& parameters,
                               const std::string& seedText, bool resetPeak) {
  std::vector<int> tokens = makeTokens(tokenCount, *context.tokenizer, seedText);
  LMInput input(mx::array(tokens.data(), {static_cast<int>(tokens.size())}, mx::int32));
  return measureInput(input, tokenCount, context, parameters, resetPeak);
}

WiredMemoryMeasurement measure(const LMInput& input, const ModelContext& context, const GenerateParameters& parameters,
                               bool resetPeak) {
  return measureInput(input, static_cast<int64_t>(input.text.tokens.size()), context, parameters, resetPeak);
}

WiredMemoryMeasurement measure(const UserInput& input, const ModelContext& context,
                               const GenerateParameters& parameters, bool resetPeak) {
  return measure(context.processor->prepare(input), context, parameters, resetPeak);
}

WiredMemoryMeasurement measurePrepared(const LMInput& input, const ModelContext& context,
                                       const GenerateParameters& parameters, bool resetPeak) {
  return measure(input, context, parameters, resetPeak);
}

}  // namespace WiredMemoryUtils

}  // namespace lm
