#pragma once
// Activation functions as plain operations, with the named library's nn semantics.
#include "mx/array.h"

namespace mx::nn {

// x * (1 + erf(x / sqrt(2))) / 2
array gelu(const array& x);
// 0.5 * x * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 * x^3)))
array gelu_approx(const array& x);
// x * sigmoid(1.702 * x)
array gelu_fast_approx(const array& x);
// x * sigmoid(x)
array silu(const array& x);
// silu(gate) * x in one pass, as the gated feed-forward layers use it
array silu_multiply(const array& gate, const array& x);
// tanh(x / cap) * cap: smoothly limits x to (-cap, cap).
array softcap(const array& x, float cap);

}  // namespace mx::nn
