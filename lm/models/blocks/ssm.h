#pragma once
// The Mamba-2 state-space step shared by the hybrid families: per-head inputs, time
// deltas, the state's input and output projections and the previous state give the
// per-head output and the next state. One token with a state runs as the native
// "ssm_kernel"; prompts, first steps and a missing kernel take the quadratic form built
// from array operations.
//
// Sizes: b batch, l positions, h heads, dh head width, g groups, n state size.
//   x [b, l, h, dh], A_log [h], B and C [b, l, g, n], D [h], dt [b, l, h] (raw),
//   dt_bias [h], state [b, h, dh, n], mask [b, l] booleans (false for left padding).
// Head hh uses group hh / (h / g). Returns (y [b, l, h, dh], next state [b, h, dh, n]).
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "lm/runtime/cache/arrays_cache.h"
#include "lm/runtime/cache/kv_cache.h"
#include "mx/array.h"
#include "mx/fast.h"
#include "mx/nn/layers.h"

namespace lm::blocks {

// The clip range of the processed time deltas.
struct TimeStepLimit {
  float min = 0.0f;
  float max = std::numeric_limits<float>::infinity();
};

// clip(softplus(dt + dt_bias), min, max), softplus as logaddexp(v, 0).
mx::array stateSpaceTimeStep(const mx::array& dt, const mx::array& dtBias, float min, float max);

// For v [.., l]: [.., l, l] with S[i, j] = v[j+1] + ... + v[i] for i > j and 0 above.
// With a mask [b, l] (v [b, h, l]) masked positions add nothing and pairs touching one
// are negative infinity.
mx::array segmentSum(const mx::array& v, const std::optional<mx::array>& mask = std::nullopt);

// Always the quadratic form over all l positions as one block.
std::pair<mx::array, mx::array> stateSpaceQuadratic(const mx::array& x, const mx::array& aLog, const mx::array& B,
                                                    const mx::array& C, const mx::array& D, const mx::array& dt,
                                                    const mx::array& dtBias, TimeStepLimit limit,
                                                    const std::optional<mx::array>& state,
                                                    const std::optional<mx::array>& mask = std::nullopt);

// The operation the mixers call: the kernel for one position with a state (state sizes
// that are a multiple of 32), the quadratic form otherwise. Both run in float32 and the
// next state is float32; the output has x's element type.
std::pair<mx::array, mx::array> stateSpaceUpdate(const mx::array& x, const mx::array& aLog, const mx::array& B,
                                                 const mx::array& C, const mx::array& D, const mx::array& dt,
                                                 const mx::array& dtBias, TimeStepLimit limit,
                                                 const std::optional<mx::array>& state,
                                                 const std::optional<mx::array>& mask = std::nullopt);

// The shared holder of the compiled kernel (inputs "X", "A_log", "B", "C", "D", "dt",
// "state_in"; outputs "out", "state_out"; template "T", "Dh", "Ds", "H", "G").
class SSMKernelManager {
 public:
  std::optional<mx::fast::CustomKernelFunction> ssmKernel;
  static const SSMKernelManager& shared();

 private:
  SSMKernelManager();
};

// The mixers' causal depthwise convolution: masked positions of xBC [b, l, c] become
// zeros, the history (cache slot 0, zeros when empty or without a cache) is prepended,
// slot 0 keeps the last kernelSize - 1 inputs, and SiLU(conv(padded)) [b, l, c] returns.
mx::array stateSpaceConv(const mx::nn::Conv1d& conv, int kernelSize, const mx::array& xBC,
                         const std::optional<mx::array>& mask, ArraysCache* cache);

// The caches of a hybrid stack, one per layer: a KVCacheSimple for each layer
// isAttention(layer) names, a MambaCache (convolution history and state) for the others.
template <class Layers, class IsAttention>
KVCacheList mixerCaches(const Layers& layers, IsAttention isAttention) {
  KVCacheList out;
  for (const auto& l : layers) {
    if (isAttention(l))
      out.push_back(std::make_shared<KVCacheSimple>());
    else
      out.push_back(std::make_shared<MambaCache>());
  }
  return out;
}

}  // namespace lm::blocks
