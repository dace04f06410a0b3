/*
 * Runs a gated state-space mixer over a batch of sequences. One projection is cut into gate,
 * convolution channels and time steps; the convolved channels are cut again and drive the state
 * update, whose output is gated and projected back. With a cache, history and state carry over, so
 * calls sharing one must follow token order.
 */
#include "lm/models/blocks/mamba2.h"

#include "mx/activations.h"
#include "mx/ops.h"

namespace lm::blocks {

// Members initialise in the order the class declares them, so innerSize and convDim must stay
// declared ahead of the layers they size. With 4 heads of 8, one group and stateSize 16, innerSize
// is 32, convDim 32 + 2 * 16 = 64, and in_proj gives 32 + 64 + 4 = 100 features.
Mamba2Mixer::Mamba2Mixer(const Mamba2Options& o)
    : heads(o.heads),
      headDim(o.headDim),
      groups(o.groups),
      stateSize(o.stateSize),
      convKernel(o.convKernel),
      innerSize(o.heads * o.headDim),
      convDim(innerSize + 2 * o.groups * o.stateSize),
      timeStepLimit(o.timeStepLimit),
      conv1d(std::make_shared<mx::nn::Conv1d>(convDim, convDim, convKernel, 1, 0, 1, convDim, o.convBias)),
      inProj(std::make_shared<mx::nn::Linear>(o.hiddenSize, innerSize + convDim + heads, o.inBias)),
      outProj(std::make_shared<mx::nn::Linear>(innerSize, o.hiddenSize, o.outBias)),
      dtBias(mx::ones({heads})),
      aLog(mx::log(mx::arange(1.0f, static_cast<float>(heads) + 1.0f, 1.0f))),
      D(mx::ones({heads})),
      typeName_(o.typeName) {
  register_module("conv1d", conv1d);
  register_module("in_proj", inProj);
  register_module("out_proj", outProj);
  register_parameter("dt_bias", dtBias);
  register_parameter("A_log", aLog);
  register_parameter("D", D);
  if (o.norm) {
    // Works on a copy and overwrites dims, so whatever width the caller put in the norm options
    // has no effect.
    auto n = *o.norm;
    n.dims = innerSize;
    norm = std::make_shared<GatedRMSNorm>(n);
    register_module("norm", norm);
  }
}

mx::array Mamba2Mixer::operator()(const mx::array& x, const std::optional<mx::array>& mask, MambaCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  // The split takes cut positions, not widths: cuts at 32 and 96 of 100 features leave pieces of
  // 32, 64 and 4.
  auto p = mx::split((*inProj)(x), mx::Shape{innerSize, innerSize + convDim}, -1);
  auto xBC = stateSpaceConv(*conv1d, convKernel, p[1], mask, cache);
  auto parts = mx::split(xBC, mx::Shape{innerSize, innerSize + groups * stateSize}, -1);
  auto xs = mx::reshape(parts[0], {B, L, heads, headDim});
  auto Bm = mx::reshape(parts[1], {B, L, groups, stateSize});
  auto Cm = mx::reshape(parts[2], {B, L, groups, stateSize});
  auto dt = mx::reshape(p[2], {B, L, heads});
  std::optional<mx::array> state = cache ? (*cache)[1] : std::nullopt;
  auto [y, next] = stateSpaceUpdate(xs, aLog, Bm, Cm, D, dt, dtBias, timeStepLimit, state, mask);
  if (cache) cache->setSlot(1, next);
  y = mx::reshape(y, {B, L, innerSize});
  // p[0] is still the raw gate here; on the path without a norm, silu_multiply applies the SiLU.
  return (*outProj)(norm ? (*norm)(y, p[0]) : mx::nn::silu_multiply(p[0], y));
}

}  // namespace lm::blocks
