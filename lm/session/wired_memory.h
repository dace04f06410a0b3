#pragma once
// Wired-memory policies beside the sum policy (the largest ticket, a fixed limit, a budget
// on top of a fixed base) and the measurement of what a model needs for a prompt: its
// weights, the cache after the prompt and the workspace of the prefill, so a client can
// size a ticket or a budget.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lm/runtime/container/serial_access.h"
#include "lm/runtime/memory/wired_sum_policy.h"
#include "mx/wired.h"

namespace lm {

// The larger of the baseline and the largest active ticket; admits every ticket. All
// instances are one policy.
class WiredMaxPolicy : public mx::WiredMemoryPolicy {
 public:
  int64_t limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const override;
  bool can_admit(int64_t, const std::vector<int64_t>&, int64_t) const override { return true; }
  int64_t desiredLimit(int64_t baseline, const std::vector<int64_t>& sizes) const { return limit(baseline, sizes); }
  bool admits(int64_t, const std::vector<int64_t>&, int64_t) const { return true; }
  std::string id() const override { return "WiredMaxPolicy"; }
  friend bool operator==(const WiredMaxPolicy&, const WiredMaxPolicy&) { return true; }
};

// Always `bytes`, whatever the baseline and the tickets; admits every ticket.
class WiredFixedPolicy : public mx::WiredMemoryPolicy {
 public:
  explicit WiredFixedPolicy(int64_t bytes) : bytes_(bytes) {}
  int64_t bytes() const { return bytes_; }
  int64_t limit(int64_t, const std::vector<int64_t>&) const override { return bytes_; }
  bool can_admit(int64_t, const std::vector<int64_t>&, int64_t) const override { return true; }
  int64_t desiredLimit(int64_t baseline, const std::vector<int64_t>& sizes) const { return limit(baseline, sizes); }
  bool admits(int64_t, const std::vector<int64_t>&, int64_t) const { return true; }
  std::string id() const override { return "WiredFixedPolicy:" + std::to_string(bytes_); }
  friend bool operator==(const WiredFixedPolicy& a, const WiredFixedPolicy& b) { return a.bytes_ == b.bytes_; }

 private:
  int64_t bytes_;
};

// The sum policy over the baseline plus a fixed base: limit min(bound, baseline + base +
// sizes), admission while baseline + base + sizes + new ticket stays within the bound
// (the cap, or without one the device's recommended working-set size). Its identity is
// the identifier alone.
class WiredBudgetPolicy : public mx::WiredMemoryPolicy {
 public:
  // Base bytes below 0 are stored as 0.
  WiredBudgetPolicy(int64_t baseBytes, std::optional<int64_t> cap, std::string identifier = newIdentifier());
  // A random version-4 UUID in its 36-character text form.
  static std::string newIdentifier();

  const std::string& identifier() const { return identifier_; }
  int64_t baseBytes() const { return baseBytes_; }
  std::optional<int64_t> cap() const { return cap_; }

  int64_t limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const override;
  bool can_admit(int64_t baseline, const std::vector<int64_t>& activeSizes, int64_t newSize) const override;
  int64_t desiredLimit(int64_t baseline, const std::vector<int64_t>& sizes) const { return limit(baseline, sizes); }
  bool admits(int64_t baseline, const std::vector<int64_t>& sizes, int64_t newSize) const {
    return can_admit(baseline, sizes, newSize);
  }
  std::string id() const override { return "WiredBudgetPolicy:" + identifier_; }
  friend bool operator==(const WiredBudgetPolicy& a, const WiredBudgetPolicy& b) {
    return a.identifier_ == b.identifier_;
  }

 private:
  int64_t baseBytes_;
  std::optional<int64_t> cap_;
  std::string identifier_;
};

// Bytes a model needs for one prompt.
struct WiredMemoryMeasurement {
  int64_t weightBytes = 0;      // every parameter array of the network
  int64_t kvBytes = 0;          // every cache state array after the prompt
  int64_t workspaceBytes = 0;   // peak beyond weights and cache while feeding the prompt, >= 0
  int64_t peakActiveBytes = 0;  // never below the memory in use when the measurement began
  int64_t tokenCount = 0;       // the prompt's length
  int64_t prefillStepSize = 0;  // the prompt window used

  // weightBytes + kvBytes + workspaceBytes, negatives taken as 0.
  int64_t totalBytes() const;
};

// Allocator figures are process-wide: other work running meanwhile is counted, and a
// peak reset affects every other user of that figure. No lock is taken; the context is
// used directly.
namespace WiredMemoryUtils {

// The encodings of the seed repeated once, twice, ... concatenated and cut to count
// ids; an empty encoding contributes the end-of-sequence id (else the unknown id, else
// 0). Empty for a count below 1.
std::vector<int> makeTokens(int64_t count, const Tokenizer& tokenizer, const std::string& seed);

// New caches for the parameters with the input fed through them (the network's prepare
// in windows of prefillStepSize, one forward pass on what it leaves, the key-value
// quantization rule, the logits evaluated); the possibly replaced cache list.
KVCacheList prefill(const LMInput& input, LanguageModel& model, const GenerateParameters& parameters);

// A synthetic prompt of tokenCount ids built from the seed text.
WiredMemoryMeasurement measure(const ModelContext& context, int64_t tokenCount, const GenerateParameters& parameters,
                               const std::string& seedText, bool resetPeak);
// A prepared input.
WiredMemoryMeasurement measure(const LMInput& input, const ModelContext& context, const GenerateParameters& parameters,
                               bool resetPeak);
// A user input, prepared by the context's processor first.
WiredMemoryMeasurement measure(const UserInput& input, const ModelContext& context,
                               const GenerateParameters& parameters, bool resetPeak);
// The prepared-input form under its other name.
WiredMemoryMeasurement measurePrepared(const LMInput& input, const ModelContext& context,
                                       const GenerateParameters& parameters, bool resetPeak);

}  // namespace WiredMemoryUtils

}  // namespace lm

template <>
struct std::hash<lm::WiredMaxPolicy> {
  std::size_t operator()(const lm::WiredMaxPolicy&) const { return 0; }
};
template <>
struct std::hash<lm::WiredFixedPolicy> {
  std::size_t operator()(const lm::WiredFixedPolicy& p) const { return std::hash<int64_t>{}(p.bytes()); }
};
template <>
struct std::hash<lm::WiredBudgetPolicy> {
  std::size_t operator()(const lm::WiredBudgetPolicy& p) const { return std::hash<std::string>{}(p.identifier()); }
};
