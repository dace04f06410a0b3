#pragma once
// The Mamba-2 mixer of the hybrid families: one input map gives the gate z, the convolved
// channels (inputs, B, C) and the per-head time steps; the state-space update runs over the
// layer's MambaCache (slot 0 the convolution history, slot 1 the state); the output is
// gated (through a gated RMS norm, or plainly silu(z) * y) and mapped back.
#include <memory>
#include <optional>
#include <string>

#include "lm/models/blocks/norms.h"
#include "lm/models/blocks/ssm.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "mx/nn/layers.h"

namespace lm::blocks {

struct Mamba2Options {
  // The name the module reports (load errors name it).
  std::string typeName = "Mamba2Mixer";
  int hiddenSize = 0, heads = 0, headDim = 0, groups = 1, stateSize = 0, convKernel = 4;
  bool convBias = false;
  bool inBias = false, outBias = false;  // of "in_proj" and "out_proj"
  TimeStepLimit timeStepLimit;
  // The norm ("norm", dims heads * headDim) the gate passes through; none: silu(z) * y.
  std::optional<GatedRMSNormOptions> norm;
};

class Mamba2Mixer : public mx::nn::Module {
 public:
  explicit Mamba2Mixer(const Mamba2Options& options);
  std::string type_name() const override { return typeName_; }
  // x [B, L, hiddenSize], an optional [B, L] mask of real tokens, the layer's cache or none.
  mx::array operator()(const mx::array& x, const std::optional<mx::array>& mask, MambaCache* cache) const;

  int heads, headDim, groups, stateSize, convKernel, innerSize, convDim;
  TimeStepLimit timeStepLimit;
  std::shared_ptr<mx::nn::Conv1d> conv1d;
  std::shared_ptr<mx::nn::Linear> inProj, outProj;
  mx::array dtBias, aLog, D;
  std::shared_ptr<GatedRMSNorm> norm;

 private:
  std::string typeName_;
};

}  // namespace lm::blocks
