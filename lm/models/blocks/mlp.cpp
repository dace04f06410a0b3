/*
 * Implements feed-forward blocks that map features to a hidden width and back. The gated forms
 * multiply an activated branch by a plain one through gatedActivation, taking the branches from
 * two projections or from one cut in half; the plain form only activates. Constructors register
 * the layers under keys taken from the options, so those keys decide the parameter names.
 */
#include "lm/models/blocks/mlp.h"

#include "mx/activations.h"
#include "mx/ops.h"

namespace lm::blocks {

mx::array activate(Activation activation, const mx::array& a) {
  switch (activation) {
    case Activation::silu: return mx::nn::silu(a);
    case Activation::gelu: return mx::nn::gelu(a);
    case Activation::geluTanh: return mx::nn::gelu_approx(a);
    // Negative inputs give 0 and the rest are squared: -2 becomes 0, 3 becomes 9.
    case Activation::reluSquared: return mx::square(mx::maximum(a, mx::zeros_like(a)));
  }
  // A value that no case handles leaves the input unchanged.
  return a;
}

mx::array gatedActivation(Activation activation, const mx::array& a, const mx::array& b) {
  // Only the first argument is activated, so swapping a and b changes the result. SiLU takes the
  // combined operation; the others multiply in a separate step.
  if (activation == Activation::silu) return mx::nn::silu_multiply(a, b);
  return mx::multiply(activate(activation, a), b);
}

GatedMLP::GatedMLP(const MLPOptions& o)
    : gate(std::make_shared<mx::nn::Linear>(o.dims, o.hidden, o.bias)),
      up(std::make_shared<mx::nn::Linear>(o.dims, o.hidden, o.bias)),
      down(std::make_shared<mx::nn::Linear>(o.hidden, o.dims, o.bias)),
      activation(o.activation),
      typeName_(o.typeName) {
  if (o.inputNorm) {
    norm = std::make_shared<mx::nn::RMSNorm>(o.dims, o.normEps);
    register_module("norm", norm);
  }
  register_module(o.gateKey, gate);
  // The order affects registration only; the computation is the same either way.
  if (o.order == MLPOptions::Order::gateDownUp) {
    register_module(o.downKey, down);
    register_module(o.upKey, up);
  } else {
    register_module(o.upKey, up);
    register_module(o.downKey, down);
  }
}

mx::array GatedMLP::operator()(const mx::array& x) const {
  // Both branches read the same, possibly normalised, input. No residual is added here.
  const mx::array h = norm ? (*norm)(x) : x;
  return (*down)(gatedActivation(activation, (*gate)(h), (*up)(h)));
}

// inputNorm, upKey and order are not read: there is one fused projection, registered under
// gateKey.
FusedGatedMLP::FusedGatedMLP(const MLPOptions& o)
    : gateUp(std::make_shared<mx::nn::Linear>(o.dims, 2 * o.hidden, o.bias)),
      down(std::make_shared<mx::nn::Linear>(o.hidden, o.dims, o.bias)),
      activation(o.activation),
      typeName_(o.typeName) {
  register_module(o.gateKey, gateUp);
  register_module(o.downKey, down);
}

mx::array FusedGatedMLP::operator()(const mx::array& x) const {
  // The first half is the gate and the second the up branch: with hidden = 8, outputs 0 to 7 are
  // activated and multiply outputs 8 to 15.
  auto halves = mx::split((*gateUp)(x), 2, -1);
  return (*down)(gatedActivation(activation, halves[0], halves[1]));
}

PlainMLP::PlainMLP(const MLPOptions& o)
    : up(std::make_shared<mx::nn::Linear>(o.dims, o.hidden, o.bias)),
      down(std::make_shared<mx::nn::Linear>(o.hidden, o.dims, o.bias)),
      activation(o.activation),
      typeName_(o.typeName) {
  register_module(o.upKey, up);
  register_module(o.downKey, down);
}

mx::array PlainMLP::operator()(const mx::array& x) const { return (*down)(activate(activation, (*up)(x))); }

}  // namespace lm::blocks
