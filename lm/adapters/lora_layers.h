#pragma once
// Low-rank adapter layers over plain and quantized linear maps. An adapter keeps the
// wrapped layer's tensors (frozen) and adds a trainable correction scale * (x A) B; the
// DoRA kinds also rescale each output row to a learned magnitude.
#include <memory>

#include "mx/array.h"
#include "mx/nn/layers.h"
#include "mx/nn/quantized.h"

namespace lm {

class LoRALayer {
 public:
  virtual ~LoRALayer() = default;
  // A plain (or quantized) linear layer with the adapter folded into its weight.
  virtual std::shared_ptr<mx::nn::Linear> fused() const = 0;
  // The wrapped layer again, without the adapter.
  virtual std::shared_ptr<mx::nn::Linear> reverted() const;
};

class LoRALinear : public mx::nn::Linear, public LoRALayer {
 public:
  LoRALinear(int inputDimensions, int outputDimensions, int rank, float scale, const mx::nn::Linear& base);
  // QLoRALinear for a quantized base, LoRALinear otherwise.
  static std::shared_ptr<mx::nn::Linear> from(const mx::nn::Linear& base, int rank, float scale);
  std::string type_name() const override { return "LoRALinear"; }

  mx::array operator()(const mx::array& x) const override;
  std::shared_ptr<mx::nn::Linear> fused() const override;

  float scale;
  mx::array loraA, loraB;

 protected:
  void freeze_local(const std::optional<std::vector<std::string>>& keys, bool strict) override;
};

class QLoRALinear : public mx::nn::QuantizedLinear, public LoRALayer {
 public:
  QLoRALinear(int inputDimensions, int outputDimensions, int rank, float scale, const mx::nn::QuantizedLinear& base);
  static std::shared_ptr<mx::nn::Linear> from(const mx::nn::QuantizedLinear& base, int rank, float scale);
  std::string type_name() const override { return "QLoRALinear"; }

  mx::array operator()(const mx::array& x) const override;
  std::shared_ptr<mx::nn::Linear> fused() const override;

  float scale;
  mx::array loraA, loraB;

 protected:
  void freeze_local(const std::optional<std::vector<std::string>>& keys, bool strict) override;
};

class DoRALinear : public mx::nn::Linear, public LoRALayer {
 public:
  DoRALinear(const mx::nn::Linear& base, int rank, float scale);
  // QDoRALinear for a quantized base, DoRALinear otherwise.
  static std::shared_ptr<mx::nn::Linear> from(const mx::nn::Linear& base, int rank, float scale);
  std::string type_name() const override { return "DoRALinear"; }

  mx::array operator()(const mx::array& x) const override;
  std::shared_ptr<mx::nn::Linear> fused() const override;

  float scale;
  mx::array loraA, loraB, magnitude;

 protected:
  void freeze_local(const std::optional<std::vector<std::string>>& keys, bool strict) override;
};

class QDoRALinear : public mx::nn::QuantizedLinear, public LoRALayer {
 public:
  QDoRALinear(const mx::nn::QuantizedLinear& base, int rank, float scale);
  std::string type_name() const override { return "QDoRALinear"; }

  mx::array operator()(const mx::array& x) const override;
  std::shared_ptr<mx::nn::Linear> fused() const override;
  mx::array dequantizedWeight() const;

  float scale;
  mx::array loraA, loraB, magnitude;

 protected:
  void freeze_local(const std::optional<std::vector<std::string>>& keys, bool strict) override;
};

}  // namespace lm
