#pragma once
// Gated delta-rule linear attention, the mixer of the linear layers of the delta-rule
// hybrids (Qwen3.5, Qwen3Next). A short depthwise causal convolution over the query/key/value channels,
// per-head RMS normalisation of queries and keys, a learned per-head decay and learning
// rate, and a matrix state per value head updated token by token.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lm/runtime/cache/arrays_cache.h"
#include "mx/array.h"
#include "mx/nn/layers.h"

namespace lm::blocks {

// The per-head decay exp(-exp(A_log) * softplus(a + dt_bias)), float32.
mx::array gatedDeltaDecay(const mx::array& aLog, const mx::array& a, const mx::array& dtBias);

// One token for all heads: q, k [B, Hv, Dk]; v [B, Hv, Dv]; g [B, Hv] or [B, Hv, Dk];
// beta [B, Hv]; state [B, Hv, Dv, Dk]; mask [B] (or rank 2 / 3) keeps the state where
// false. Returns (y [B, Hv, Dv], new state). Other ranks throw std::invalid_argument.
std::pair<mx::array, mx::array> gatedDeltaRecurrenceStep(const mx::array& q, const mx::array& k, const mx::array& v,
                                                         const mx::array& g, const mx::array& beta,
                                                         const mx::array& state,
                                                         const std::optional<mx::array>& mask = std::nullopt);

// The whole call: q, k [B, S, Hk, Dk]; v [B, S, Hv, Dv]; g [B, S, Hv] or [B, S, Hv, Dk];
// beta [B, S, Hv]; state [B, Hv, Dv, Dk] (zeros when absent); mask [B, S]. Key head h
// serves value heads h * r ... h * r + r - 1 (r = Hv / Hk). Runs as one native kernel
// over all tokens; y [B, S, Hv, Dv] and the final state are float32.
std::pair<mx::array, mx::array> gatedDeltaRecurrence(const mx::array& q, const mx::array& k, const mx::array& v,
                                                     const mx::array& g, const mx::array& beta,
                                                     const std::optional<mx::array>& state,
                                                     const std::optional<mx::array>& mask = std::nullopt);

// rms_norm(x, weight, eps) * silu(gate), computed in float32; the result in the gate's type.
class GatedDeltaNorm : public mx::nn::Module {
 public:
  GatedDeltaNorm(int dims, float eps);
  std::string type_name() const override { return "Qwen3NextRMSNormGated"; }
  mx::array operator()(const mx::array& x, const mx::array& gate) const;

  mx::array weight;
  float eps;
};

struct GatedDeltaOptions {
  // The name the module reports (load errors name it).
  std::string typeName = "GatedDeltaNet";
  int hiddenSize = 0, numVHeads = 0, numKHeads = 0, headKDim = 0, headVDim = 0, convKernelSize = 0;
  float rmsNormEps = 1e-6f;
  enum class Projections {
    separate,           // "in_proj_qkv", "in_proj_z", "in_proj_b", "in_proj_a"
    groupedPerKeyHead,  // "in_proj_qkvz" and "in_proj_ba", each grouped per key head
  };
  Projections projections = Projections::separate;
};

// The gated delta-rule mixer: the input projections, a short depthwise causal convolution
// over the query/key/value channels ("conv1d"), queries and keys scaled to unit length,
// the decay ("A_log", "dt_bias") and learning rate of every value head, the recurrence, the
// gated norm ("norm") and "out_proj". Construction throws std::invalid_argument for sizes
// no mixer can be built from.
class GatedDeltaNet : public mx::nn::Module {
 public:
  explicit GatedDeltaNet(const GatedDeltaOptions& options);
  std::string type_name() const override { return typeName_; }
  // x [B, S, hidden]; mask [B, S] booleans; with a cache, slot 0 holds the last K - 1
  // convolution inputs and slot 1 the recurrent state, both rewritten.
  mx::array operator()(const mx::array& x, const std::optional<mx::array>& mask, ArraysCache* cache) const;

  // (q, k, v, z, b, a) from the projections grouped per key head.
  std::vector<mx::array> unpackFusedProjections(const mx::array& mixedQKVZ, const mx::array& mixedBA) const;

  int hiddenSize, numVHeads, numKHeads, headKDim, headVDim, keyDim, valueDim, convKernelSize, convDim;
  std::shared_ptr<mx::nn::Conv1d> conv1d;
  mx::array dtBias;
  mx::array aLog;
  std::shared_ptr<GatedDeltaNorm> norm;
  std::shared_ptr<mx::nn::Linear> outProj;
  std::shared_ptr<mx::nn::Linear> inProjQKV, inProjZ, inProjB, inProjA;  // separate
  std::shared_ptr<mx::nn::Linear> inProjQKVZ, inProjBA;                  // grouped per key head

 private:
  // mixedQKV [B, S, convDim] (all query heads, all key heads, all value heads); z [B, S,
  // Hv, Dv]; b, a [B, S, Hv].
  mx::array forward(const mx::array& x, const mx::array& mixedQKV, const mx::array& z, const mx::array& b,
                    const mx::array& a, const std::optional<mx::array>& mask, ArraysCache* cache) const;

  std::string typeName_;
};

}  // namespace lm::blocks
