#pragma once
// Normalisation and residual helpers shared by the Gemma families, and the parameter
// count of a network.
#include <cstdint>

#include "mx/nn/layers.h"

namespace lm {

namespace Gemma {

// RMS normalisation scaled by 1 + weight (the stored weight is an offset from 1). It stands
// wherever a plain RMS norm does; its weight (key "weight") is ones (float32) until loaded.
class RMSNorm : public mx::nn::RMSNorm {
 public:
  RMSNorm(int dimensions, float eps) : mx::nn::RMSNorm(dimensions, eps) {}
  std::string type_name() const override { return "RMSNorm"; }
  mx::array operator()(const mx::array& x) const override;
};

// x + y, computed in float32 and clipped to the finite float16 range when x is float16.
mx::array clipResidual(const mx::array& x, const mx::array& y);

}  // namespace Gemma

// Parameters of a network, quantized linear layers and embeddings counted by their
// unquantized size (scales x group size).
int64_t parameterCount(const mx::nn::Module& model);

}  // namespace lm
