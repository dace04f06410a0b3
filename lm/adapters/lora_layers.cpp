/*
 * Builds adapter layers around an existing linear layer and computes their output, their merged
 * form and the way back. A from() call picks the quantized or plain class for the base, and the
 * constructor takes over the base's tensors, registers the adapter tensors and freezes the rest.
 * The forward pass adds the low-rank term to the base output, while fused() folds the same term
 * into the weight, so the two must stay in step. DoRA also scales each output row to the magnitude
 * m, before the bias is added.
 */
#include "lm/adapters/lora_layers.h"

#include <algorithm>
#include <cmath>

#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"

namespace lm {
namespace {

using mx::array;

// Values are uniform within 1/sqrt(in) of zero: in = 64 gives -0.125 to 0.125. A is random while B
// starts at zero, so the correction is zero at first but B still receives a gradient.
array initialA(int in, int rank) {
  const float s = 1.0f / std::sqrt(static_cast<float>(in));
  return mx::random::uniform(-s, s, {in, rank}, mx::float32);
}

// Sums over axis 1, so a weight of shape {out, in} gives one norm per output, shape {out}.
array rowNorms(const array& w) { return mx::sqrt(mx::sum(mx::square(w), 1)); }

// Takes the adapter names out of a list of keys to freeze, so they stay trainable. "m" is dropped
// from the list only for the DoRA kinds.
std::vector<std::string> withoutAdapterKeys(std::vector<std::string> keys, bool dora) {
  keys.erase(std::remove_if(keys.begin(), keys.end(),
                            [&](const std::string& k) { return k == "lora_a" || k == "lora_b" || (dora && k == "m"); }),
             keys.end());
  return keys;
}

// weight + (scale * B^T in t) (A^T in t).
array adaptedWeight(const array& w, float scale, const array& a, const array& b) {
  // The product is cast to the weight's dtype, so the fused weight keeps it. B^T is {out, rank}
  // and A^T is {rank, in}, which gives {out, in} like w.
  const auto t = w.dtype();
  return mx::add(w, mx::matmul(mx::astype(mx::multiply(array(scale), mx::transpose(b)), t),
                               mx::astype(mx::transpose(a), t)));
}

array dequantizeLayer(const mx::nn::QuantizedLinear& q) {
  return mx::dequantize(q.weight, q.scales, q.biases, q.group_size(), q.bits(), q.mode());
}

// The fused weight quantized again in the layer's own format (affine, mxfp4, mxfp8, nvfp4).
std::shared_ptr<mx::nn::Linear> requantized(const array& w, const mx::nn::QuantizedLinear& layer) {
  // The temporary plain layer is there for the QuantizedLinear constructor, which works out new
  // scales for the changed weight.
  mx::nn::Linear plain(w, layer.bias);
  return std::make_shared<mx::nn::QuantizedLinear>(plain, layer.group_size(), layer.bits(), layer.mode());
}

}  // namespace

std::shared_ptr<mx::nn::Linear> LoRALayer::reverted() const {
  // The quantized test must come first: a quantized layer is also a Linear, and the second branch
  // would take its packed weight for a plain one. Both casts go sideways from LoRALayer, so the
  // object must also derive from Linear.
  if (auto q = dynamic_cast<const mx::nn::QuantizedLinear*>(this))
    return std::make_shared<mx::nn::QuantizedLinear>(q->weight, q->scales, q->biases, q->bias, q->group_size(),
                                                     q->bits(), q->mode());
  auto l = dynamic_cast<const mx::nn::Linear*>(this);
  return std::make_shared<mx::nn::Linear>(l->weight, l->bias);
}

// ---- LoRALinear ----

LoRALinear::LoRALinear(int in, int out, int rank, float scale_, const mx::nn::Linear& base)
    : mx::nn::Linear(base.weight, base.bias),
      scale(scale_),
      loraA(initialA(in, rank)),
      loraB(mx::zeros({rank, out}, mx::float32)) {
  register_parameter("lora_a", loraA);
  register_parameter("lora_b", loraB);
  // Runs in the constructor body, where virtual calls already reach this class's freeze_local, so
  // weight and bias freeze and the adapter tensors do not.
  freeze(true, std::nullopt, false);
}

std::shared_ptr<mx::nn::Linear> LoRALinear::from(const mx::nn::Linear& base, int rank, float scale) {
  if (auto q = dynamic_cast<const mx::nn::QuantizedLinear*>(&base)) return QLoRALinear::from(*q, rank, scale);
  // shape() gives outputs first, the constructor wants inputs first. If base is itself an adapter,
  // only its weight and bias are carried over.
  auto [out, in] = base.shape();
  return std::make_shared<LoRALinear>(in, out, rank, scale, base);
}

array LoRALinear::operator()(const array& x) const {
  array y = mx::nn::Linear::operator()(mx::astype(x, weight.dtype()));
  // Multiplying by A first keeps the work small: with in = 64, out = 32 and rank 4, a row costs
  // 64*4 + 4*32 = 384 multiplications, against 2048 for a full 64 by 32 matrix.
  array z = mx::matmul(mx::matmul(x, loraA), loraB);
  return mx::add(y, mx::multiply(array(scale), z));
}

std::shared_ptr<mx::nn::Linear> LoRALinear::fused() const {
  return std::make_shared<mx::nn::Linear>(adaptedWeight(weight, scale, loraA, loraB), bias);
}

void LoRALinear::freeze_local(const std::optional<std::vector<std::string>>& keys, bool strict) {
  // Absent keys mean the layer's whole own list. It is spelled out here because passing nullopt on
  // would leave nothing to filter, and the adapter tensors would freeze too.
  mx::nn::Linear::freeze_local(withoutAdapterKeys(keys ? *keys : local_parameter_keys(), false), strict);
}

// ---- QLoRALinear ----

QLoRALinear::QLoRALinear(int in, int out, int rank, float scale_, const mx::nn::QuantizedLinear& base)
    : mx::nn::QuantizedLinear(base.weight, base.scales, base.biases, base.bias, base.group_size(), base.bits(),
                              base.mode()),
      scale(scale_),
      loraA(initialA(in, rank)),
      loraB(mx::zeros({rank, out}, mx::float32)) {
  register_parameter("lora_a", loraA);
  register_parameter("lora_b", loraB);
  freeze(true, std::nullopt, false);
}

std::shared_ptr<mx::nn::Linear> QLoRALinear::from(const mx::nn::QuantizedLinear& base, int rank, float scale) {
  // shape() reports the logical widths; the packed weight has fewer columns than the layer has
  // inputs.
  auto [out, in] = base.shape();
  return std::make_shared<QLoRALinear>(in, out, rank, scale, base);
}

array QLoRALinear::operator()(const array& x) const {
  // The mx modes keep integer scales: x then stays as it is.
  const auto t = mx::issubdtype(scales.dtype(), mx::floating) ? scales.dtype() : x.dtype();
  array y = mx::nn::QuantizedLinear::operator()(mx::astype(x, t));
  array z = mx::matmul(mx::matmul(x, loraA), loraB);
  return mx::add(y, mx::multiply(array(scale), z));
}

std::shared_ptr<mx::nn::Linear> QLoRALinear::fused() const {
  // The sum is rounded to the quantized format again, so the fused output is close to the unfused
  // one but not equal.
  return requantized(adaptedWeight(dequantizeLayer(*this), scale, loraA, loraB), *this);
}

void QLoRALinear::freeze_local(const std::optional<std::vector<std::string>>& keys, bool strict) {
  mx::nn::QuantizedLinear::freeze_local(withoutAdapterKeys(keys ? *keys : local_parameter_keys(), false), strict);
}

// ---- DoRA ----

namespace {

// The DoRA forward given y = x W^T (no bias) and the full-precision W.
array doraForward(const array& x, const array& y, const array& w, float scale, const array& a, const array& b,
                  const array& magnitude, const std::optional<array>& bias) {
  array z = mx::matmul(mx::matmul(x, a), b);
  array out = mx::add(y, mx::astype(mx::multiply(array(scale), z), x.dtype()));
  array adapted = mx::add(w, mx::matmul(mx::multiply(array(scale), mx::transpose(b)), mx::transpose(a)));
  // Worked out anew on each call, since the norms change whenever A or B does.
  array n = rowNorms(adapted);
  out = mx::multiply(out, mx::astype(mx::divide(magnitude, n), x.dtype()));
  // The bias comes after the rescaling; adding it earlier would multiply it by magnitude / n.
  if (bias) out = mx::add(out, *bias);
  return out;
}

array doraFusedWeight(const array& w, float scale, const array& a, const array& b, const array& magnitude) {
  array adapted = adaptedWeight(w, scale, a, b);
  array n = rowNorms(adapted);
  // The ratio has shape {out}; as a column {out, 1} it scales whole rows of the {out, in} weight.
  return mx::multiply(adapted, mx::reshape(mx::divide(magnitude, n), {-1, 1}));
}

}  // namespace

// The magnitude starts as the base's row norms. With B at zero the ratio in doraForward is then 1,
// and a fresh layer gives the base output.
DoRALinear::DoRALinear(const mx::nn::Linear& base, int rank, float scale_)
    : mx::nn::Linear(base.weight, base.bias),
      scale(scale_),
      loraA(initialA(base.shape().second, rank)),
      loraB(mx::zeros({rank, base.shape().first}, mx::float32)),
      magnitude(rowNorms(base.weight)) {
  register_parameter("lora_a", loraA);
  register_parameter("lora_b", loraB);
  register_parameter("m", magnitude);
  freeze(true, std::nullopt, false);
}

std::shared_ptr<mx::nn::Linear> DoRALinear::from(const mx::nn::Linear& base, int rank, float scale) {
  if (auto q = dynamic_cast<const mx::nn::QuantizedLinear*>(&base)) return std::make_shared<QDoRALinear>(*q, rank, scale);
  return std::make_shared<DoRALinear>(base, rank, scale);
}

array DoRALinear::operator()(const array& x) const {
  // Linear's own operator() is not used because it would add the bias before the rescaling.
  array y = mx::matmul(x, mx::transpose(weight));
  return doraForward(x, y, weight, scale, loraA, loraB, magnitude, bias);
}

std::shared_ptr<mx::nn::Linear> DoRALinear::fused() const {
  return std::make_shared<mx::nn::Linear>(doraFusedWeight(weight, scale, loraA, loraB, magnitude), bias);
}

void DoRALinear::freeze_local(const std::optional<std::vector<std::string>>& keys, bool strict) {
  mx::nn::Linear::freeze_local(withoutAdapterKeys(keys ? *keys : local_parameter_keys(), true), strict);
}

// The norms need the dequantized weight, as base.weight holds packed values.
QDoRALinear::QDoRALinear(const mx::nn::QuantizedLinear& base, int rank, float scale_)
    : mx::nn::QuantizedLinear(base.weight, base.scales, base.biases, base.bias, base.group_size(), base.bits(),
                              base.mode()),
      scale(scale_),
      loraA(initialA(base.shape().second, rank)),
      loraB(mx::zeros({rank, base.shape().first}, mx::float32)),
      magnitude(rowNorms(dequantizeLayer(base))) {
  register_parameter("lora_a", loraA);
  register_parameter("lora_b", loraB);
  register_parameter("m", magnitude);
  freeze(true, std::nullopt, false);
}

array QDoRALinear::dequantizedWeight() const { return dequantizeLayer(*this); }

array QDoRALinear::operator()(const array& x) const {
  // The product runs on the packed weight; the dequantized one passed below serves only for the
  // row norms.
  array y = mx::quantized_matmul(x, weight, scales, biases, true, group_size(), bits(), mode());
  return doraForward(x, y, dequantizedWeight(), scale, loraA, loraB, magnitude, bias);
}

std::shared_ptr<mx::nn::Linear> QDoRALinear::fused() const {
  return requantized(doraFusedWeight(dequantizedWeight(), scale, loraA, loraB, magnitude), *this);
}

void QDoRALinear::freeze_local(const std::optional<std::vector<std::string>>& keys, bool strict) {
  mx::nn::QuantizedLinear::freeze_local(withoutAdapterKeys(keys ? *keys : local_parameter_keys(), true), strict);
}

}  // namespace lm
