/*
 * Mixes a block of positions through a convolution and a state-space recurrence, and returns the
 * two states that let a later call continue from there. operator() splits the projected input,
 * convolves one half behind its history, passes the result to selectiveScan and gates what comes
 * back with the other half. The module stores neither state: the caller must feed both into the
 * next call, and absent ones act as zeros.
 */
#include "lm/models/blocks/selective_scan.h"

#include <vector>

#include "mx/activations.h"
#include "mx/ops.h"

namespace lm::blocks {

// A starts as -1, -2, ..., -N in each channel, because aLog holds log(1..N) and the forward pass
// takes -exp(aLog). The layer initialisers read the size members, so those must stay declared
// before the layers.
SelectiveScanMixer::SelectiveScanMixer(const SelectiveScanOptions& o)
    : hiddenSize(o.hiddenSize),
      ssmStateSize(o.stateSize),
      convKernelSize(o.convKernel),
      intermediateSize(o.innerSize),
      timeStepRank(o.timeStepRank),
      inProj(std::make_shared<mx::nn::Linear>(hiddenSize, 2 * intermediateSize, o.projBias)),
      xProj(std::make_shared<mx::nn::Linear>(intermediateSize, timeStepRank + 2 * ssmStateSize, false)),
      dtProj(std::make_shared<mx::nn::Linear>(timeStepRank, intermediateSize, true)),
      outProj(std::make_shared<mx::nn::Linear>(intermediateSize, hiddenSize, o.projBias)),
      conv1d(std::make_shared<mx::nn::Conv1d>(intermediateSize, intermediateSize, convKernelSize, 1, 0, 1,
                                              intermediateSize, o.convBias)),
      aLog(mx::repeat(mx::reshape(mx::log(mx::arange(1, ssmStateSize + 1, 1, mx::float32)), {1, ssmStateSize}),
                      intermediateSize, 0)),
      D(mx::ones({intermediateSize}, mx::float32)),
      dtLayernorm(std::make_shared<mx::nn::RMSNorm>(timeStepRank, o.normEps)),
      bLayernorm(std::make_shared<mx::nn::RMSNorm>(ssmStateSize, o.normEps)),
      cLayernorm(std::make_shared<mx::nn::RMSNorm>(ssmStateSize, o.normEps)),
      typeName_(o.typeName) {
  register_module("in_proj", inProj);
  register_module("conv1d", conv1d);
  register_module("x_proj", xProj);
  register_module("dt_proj", dtProj);
  register_parameter("A_log", aLog);
  register_parameter("D", D);
  register_module("out_proj", outProj);
  register_module("dt_layernorm", dtLayernorm);
  register_module("b_layernorm", bLayernorm);
  register_module("c_layernorm", cLayernorm);
}

std::pair<mx::array, mx::array> SelectiveScanMixer::selectiveScan(const mx::array& x, const mx::array& A,
                                                                  const std::optional<mx::array>& state) const {
  const int B = x.shape(0), L = x.shape(1), I = intermediateSize, N = ssmStateSize, R = timeStepRank;
  auto parts = mx::split((*xProj)(x), mx::Shape{R, R + N}, -1);
  // Softplus keeps the time step positive; with A negative, dA lies between 0 and 1 and the state
  // decays instead of growing.
  auto delta = mx::softplus((*dtProj)((*dtLayernorm)(parts[0])));
  auto Bm = (*bLayernorm)(parts[1]);
  auto Cm = (*cLayernorm)(parts[2]);
  auto dBx = mx::multiply(mx::expand_dims(mx::multiply(delta, x), -1), mx::expand_dims(Bm, -2));  // [B, L, I, N]
  auto dA = mx::exp(mx::multiply(mx::expand_dims(delta, -1), A));                                // [B, L, I, N]
  mx::array h = state ? *state : mx::zeros({B, I, N}, dBx.dtype());
  std::vector<mx::array> states;
  states.reserve(static_cast<size_t>(L));
  for (int t = 0; t < L; ++t) {
    auto at = [&](const mx::array& a) { return mx::reshape(mx::slice(a, {0, t, 0, 0}, {B, t + 1, I, N}), {B, I, N}); };
    h = mx::add(mx::multiply(at(dA), h), at(dBx));
    states.push_back(h);
  }
  // With L = 0 there is nothing to stack: y is empty and h goes back as it came in.
  auto hs = L > 0 ? mx::stack(states, 1) : mx::zeros({B, 0, I, N}, dBx.dtype());
  auto y = mx::squeeze(mx::matmul(hs, mx::expand_dims(Cm, -1)), -1);
  return {mx::add(y, mx::multiply(D, x)), h};
}

std::tuple<mx::array, mx::array, mx::array> SelectiveScanMixer::operator()(
    const mx::array& x, const std::optional<mx::array>& convState, const std::optional<mx::array>& ssmState) const {
  const int B = x.shape(0), I = intermediateSize, K = convKernelSize;
  auto p = mx::split((*inProj)(x), 2, -1);
  const auto& xs = p[0];
  const auto& z = p[1];
  mx::array state = convState ? *convState : mx::zeros({B, K - 1, I}, xs.dtype());
  // K - 1 earlier inputs before an unpadded convolution give L outputs: K = 4, L = 5 makes 8 - 4 +
  // 1 = 5.
  auto padded = mx::concatenate({state, xs}, 1);
  const int T = padded.shape(1);
  // Cut from the padded input, so a short block keeps older entries: K = 4, L = 1 gives T = 4 and
  // keeps entries 1 to 3, two old and one new.
  auto newConv = mx::slice(padded, {0, T - (K - 1), 0}, {B, T, I});
  auto conv = mx::nn::silu((*conv1d)(padded));
  auto A = mx::negative(mx::exp(aLog));
  auto [y, newState] = selectiveScan(conv, A, ssmState);
  return {(*outProj)(mx::nn::silu_multiply(z, y)), newConv, newState};
}

}  // namespace lm::blocks
