#pragma once
// The first-generation Mamba mixer (Jamba): in_proj gives the inputs and the gate z; the
// inputs pass a causal depthwise convolution and a selective scan whose time step, B and C
// come from x_proj (the time step through dt_proj), each RMS-normalised first; the scan runs
// position by position; silu(z) gates the result before out_proj.
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "mx/nn/layers.h"

namespace lm::blocks {

struct SelectiveScanOptions {
  // The name the module reports (load errors name it).
  std::string typeName = "MambaMixer";
  int hiddenSize = 0, stateSize = 0, convKernel = 4, innerSize = 0, timeStepRank = 0;
  bool convBias = false, projBias = false;  // of conv1d; of in_proj and out_proj
  float normEps = 1e-6f;                    // of the time step, B and C norms
};

class SelectiveScanMixer : public mx::nn::Module {
 public:
  explicit SelectiveScanMixer(const SelectiveScanOptions& options);
  std::string type_name() const override { return typeName_; }
  // x [B, L, D] and the optional states ([B, K - 1, I] convolution inputs, [B, I, N] scan
  // state) -> (output [B, L, D], new convolution state, new scan state).
  std::tuple<mx::array, mx::array, mx::array> operator()(const mx::array& x, const std::optional<mx::array>& convState,
                                                         const std::optional<mx::array>& ssmState) const;
  // x [B, L, I] after the convolution, A [I, N] -> (y [B, L, I], state [B, I, N]).
  std::pair<mx::array, mx::array> selectiveScan(const mx::array& x, const mx::array& A,
                                                const std::optional<mx::array>& state) const;

  int hiddenSize, ssmStateSize, convKernelSize, intermediateSize, timeStepRank;
  std::shared_ptr<mx::nn::Linear> inProj, xProj, dtProj, outProj;
  std::shared_ptr<mx::nn::Conv1d> conv1d;
  mx::array aLog, D;
  std::shared_ptr<mx::nn::RMSNorm> dtLayernorm, bLayernorm, cLayernorm;

 private:
  std::string typeName_;
};

}  // namespace lm::blocks
