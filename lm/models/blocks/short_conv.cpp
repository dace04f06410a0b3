/*
 * Mixes nearby positions through a gated causal convolution, with the cache carrying its history
 * from one call to the next; without a cache each call starts from zeros.
 */
#include "lm/models/blocks/short_conv.h"

#include "mx/ops.h"

namespace lm::blocks {

ShortConv::ShortConv(const ShortConvOptions& o)
    : kernel(o.kernel),
      hidden(o.hidden),
      conv(std::make_shared<mx::nn::Conv1d>(hidden, hidden, kernel, 1, 0, 1, hidden, o.bias)),
      inProj(std::make_shared<mx::nn::Linear>(hidden, 3 * hidden, o.bias)),
      outProj(std::make_shared<mx::nn::Linear>(hidden, hidden, o.bias)),
      typeName_(o.typeName) {
  register_module("conv", conv);
  register_module("in_proj", inProj);
  register_module("out_proj", outProj);
}

mx::array ShortConv::operator()(const mx::array& x, ArraysCache* cache, const std::optional<mx::array>& mask) const {
  auto p = mx::split((*inProj)(x), 3, -1);
  auto g = mx::multiply(p[0], p[2]);
  // Masking comes before the history is joined and saved, so masked positions also enter later
  // calls as zeros.
  if (mask) g = mx::where(mx::expand_dims(*mask, -1), g, mx::zeros_like(g));
  const int B = g.shape(0), C = kernel;
  mx::array state = cache && (*cache)[0] ? *(*cache)[0] : mx::zeros({B, C - 1, hidden}, g.dtype());
  auto padded = mx::concatenate({state, g}, -2);
  if (cache) {
    const int T = padded.shape(-2);
    // With kernel = 3 and one new position, T = 3 and entries 1 and 2 are kept.
    cache->setSlot(0, mx::slice(padded, {0, T - (C - 1), 0}, {B, T, hidden}));
  }
  return (*outProj)(mx::multiply(p[1], (*conv)(padded)));
}

}  // namespace lm::blocks
