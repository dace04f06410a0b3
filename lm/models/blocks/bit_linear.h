#pragma once
// The ternary linear map: weights -1, 0 or +1 packed four to a byte along the output axis
// (output row r lives in packed row r mod (O/4), bit field r div (O/4); code c means
// c - 1) and one scale per layer. The product runs on the packed bytes through the native
// kernel "bitlinear_matmul"; the weights are never expanded.
#include <cstdint>
#include <optional>

#include "mx/array.h"
#include "mx/fast.h"
#include "mx/nn/module.h"

namespace lm {

class BitLinear : public mx::nn::Module {
 public:
  // outFeatures must be a positive multiple of 4 and inFeatures positive
  // (std::invalid_argument otherwise).
  BitLinear(int64_t inFeatures, int64_t outFeatures, bool bias = false, bool invertWeightScales = false);
  std::string type_name() const override { return "BitLinear"; }

  // x [..., K] -> [..., O] in the element type of weight_scale, plus the bias.
  mx::array operator()(const mx::array& x) const;

  int64_t inFeatures, outFeatures;
  bool invertWeightScales;
  mx::array weight;              // uint8 [ceil(O / 4), K], "weight"
  std::optional<mx::array> bias;  // [O], "bias"
  mx::array weightScale;          // one element, "weight_scale"
};

// The kernel call: x [..., K] times the packed weights [O / 4, K], scaled, in the element
// type of weightScale.
mx::array bitLinearMatmul(const mx::array& x, const mx::array& packedWeights, const mx::array& weightScale,
                          int64_t outFeatures, bool invertWeightScales);

// The process-wide kernel object, built on first use.
class BitLinearKernelManager {
 public:
  static const BitLinearKernelManager& shared();
  mx::fast::CustomKernelFunction bitlinearKernel;

 private:
  BitLinearKernelManager();
};

}  // namespace lm
