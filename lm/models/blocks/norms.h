#pragma once
// The gated RMS norms of the state-space and delta-rule mixers: the mixer's output y and its
// gate z meet either before the norm (rms(y * silu(z)) * weight, optionally over groups of
// the channels) or after it (rms(y) * weight * silu(z)). The norm with the (1 + weight)
// offset the Gemma families use is lm/runtime/layers/gemma.h. Also the layer norm of each
// attention head's features with its own weight per head (HeadLayerNorm), and the RMS
// normalisation without a weight (RMSNoScale).
#include <string>

#include "mx/nn/layers.h"

namespace lm::blocks {

struct GatedRMSNormOptions {
  // The name the module reports (load errors name it).
  std::string typeName = "RMSNormGated";
  int dims = 0;
  float eps = 1e-6f;
  enum class Gate {
    before,         // rms_norm(silu(z) * y, weight)
    after,          // silu(z) * rms_norm(y, weight)
    beforeGrouped,  // silu(z) * y normalised in groups of groupSize channels, then times weight
  };
  Gate gate = Gate::before;
  int groupSize = 0;  // beforeGrouped only
};

class GatedRMSNorm : public mx::nn::Module {
 public:
  explicit GatedRMSNorm(const GatedRMSNormOptions& options);
  std::string type_name() const override { return typeName_; }
  // y [..., dims] and its gate of the same shape.
  mx::array operator()(const mx::array& y, const mx::array& gate) const;

  mx::array weight;  // "weight" [dims], ones
  float eps;

 private:
  GatedRMSNormOptions::Gate gate_;
  int groupSize_;
  std::string typeName_;
};

// A layer norm over each head's features without a bias, with one weight per head and
// feature ([heads, headDim], ones); statistics and the product with the weight in float32,
// rounded once to the input's type.
class HeadLayerNorm : public mx::nn::Module {
 public:
  HeadLayerNorm(std::string typeName, int heads, int headDim, float eps);
  std::string type_name() const override { return typeName_; }
  // x [..., heads, headDim].
  mx::array operator()(const mx::array& x) const;

  mx::array weight;
  float eps;

 private:
  std::string typeName_;
};

// x / sqrt(mean(x^2) + eps) over the last axis, without a weight.
class RMSNoScale : public mx::nn::Module {
 public:
  explicit RMSNoScale(float eps) : eps(eps) {}
  std::string type_name() const override { return "RMSNoScale"; }
  mx::array operator()(const mx::array& x) const;

  float eps;
};

}  // namespace lm::blocks
