#pragma once
// The gated short convolution mixer (LFM2): in_proj gives b, c and x; b * x passes a causal
// depthwise convolution whose history is slot 0 of the layer's cache (the last kernel - 1
// gated inputs); c gates the result before out_proj. Where the optional [B, L] mask is false
// the gated input counts as zero.
#include <memory>
#include <optional>
#include <string>

#include "lm/runtime/cache/arrays_cache.h"
#include "mx/nn/layers.h"

namespace lm::blocks {

struct ShortConvOptions {
  // The name the module reports (load errors name it).
  std::string typeName = "ShortConv";
  int hidden = 0, kernel = 3;
  bool bias = false;  // of the convolution and both maps
};

class ShortConv : public mx::nn::Module {
 public:
  explicit ShortConv(const ShortConvOptions& options);
  std::string type_name() const override { return typeName_; }
  // x [B, L, hidden]; the cache (ArraysCache) or none.
  mx::array operator()(const mx::array& x, ArraysCache* cache,
                       const std::optional<mx::array>& mask = std::nullopt) const;

  int kernel, hidden;
  std::shared_ptr<mx::nn::Conv1d> conv;
  std::shared_ptr<mx::nn::Linear> inProj, outProj;

 private:
  std::string typeName_;
};

}  // namespace lm::blocks
