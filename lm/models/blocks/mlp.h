#pragma once
// The feed-forward blocks of the decoder families: the gated MLP down(act(gate(x)) * up(x))
// with separate or fused gate and up maps, and the plain two-layer MLP down(act(up(x))).
#include <memory>
#include <string>

#include "mx/nn/layers.h"

namespace lm::blocks {

enum class Activation {
  silu,         // the fused silu(a) * b in the gated form
  gelu,         // the exact (erf) GELU
  geluTanh,     // the tanh approximation
  reluSquared,  // max(a, 0)^2
};

// The activation of a gated MLP applied to a, times b.
mx::array gatedActivation(Activation activation, const mx::array& a, const mx::array& b);
// The activation alone.
mx::array activate(Activation activation, const mx::array& a);

// The feed-forward part of a decoder layer: a dense MLP or an expert block.
class FeedForward : public mx::nn::Module {
 public:
  virtual mx::array operator()(const mx::array& x) const = 0;
};

struct MLPOptions {
  // The name the module reports (load errors name it).
  std::string typeName = "MLP";
  int dims = 0, hidden = 0;
  bool bias = false;
  Activation activation = Activation::silu;
  // Checkpoint keys of the maps.
  std::string gateKey = "gate_proj", upKey = "up_proj", downKey = "down_proj";
  // The order the maps are registered in (it is the order adapters are attached in).
  enum class Order { gateDownUp, gateUpDown } order = Order::gateDownUp;
  // An RMS norm ("norm", eps normEps) applied to the input first.
  bool inputNorm = false;
  float normEps = 1e-6f;
};

// down(act(gate(x)) * up(x)).
class GatedMLP : public FeedForward {
 public:
  explicit GatedMLP(const MLPOptions& options);
  std::string type_name() const override { return typeName_; }
  mx::array operator()(const mx::array& x) const override;

  std::shared_ptr<mx::nn::Linear> gate, up, down;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  Activation activation;

 private:
  std::string typeName_;
};

// down(act(a) * b) with [a, b] the two halves of one map (gateKey) of width 2 * hidden.
class FusedGatedMLP : public FeedForward {
 public:
  explicit FusedGatedMLP(const MLPOptions& options);
  std::string type_name() const override { return typeName_; }
  mx::array operator()(const mx::array& x) const override;

  std::shared_ptr<mx::nn::Linear> gateUp, down;
  Activation activation;

 private:
  std::string typeName_;
};

// down(act(up(x))) (keys upKey and downKey).
class PlainMLP : public FeedForward {
 public:
  explicit PlainMLP(const MLPOptions& options);
  std::string type_name() const override { return typeName_; }
  mx::array operator()(const mx::array& x) const override;

  std::shared_ptr<mx::nn::Linear> up, down;
  Activation activation;

 private:
  std::string typeName_;
};

}  // namespace lm::blocks
