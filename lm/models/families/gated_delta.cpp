/*
 * Runs linear attention with a gated delta rule: each value head keeps a Dv x Dk matrix as memory,
 * and each position decays it, reads it with the key, corrects it towards the value and reads it
 * again with the query. The forward pass puts cached rows before the new ones, convolves and
 * splits them into queries, keys and values, derives decay and step size, and hands these to a
 * native kernel that walks the positions in order. Cache slot 0 carries the last convolution
 * inputs and slot 1 the memory, so a sequence can be fed in pieces.
 */
#include "lm/models/families/gated_delta.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "lm/runtime/cache/kv_cache.h"
#include "mx/activations.h"
#include "mx/conv.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace lm {

// ---------------------------------------------------------------- decay and one step

mx::array gatedDeltaDecay(const mx::array& aLog, const mx::array& a, const mx::array& dtBias) {
  // The result is exp(-exp(aLog) * softplus(a + dtBias)), because logaddexp(x, 0) equals
  // log(exp(x) + 1). Both factors are positive, which keeps the decay between 0 and 1: with aLog =
  // 0 and a + dtBias = 0 it is exp(-0.693) = 0.5.
  auto n = mx::negative(mx::exp(mx::astype(aLog, mx::float32)));
  auto s = mx::logaddexp(mx::add(a, dtBias), mx::array(0.0f, a.dtype()));
  return mx::exp(mx::multiply(n, s));
}

std::pair<mx::array, mx::array> gatedDeltaRecurrenceStep(const mx::array& q, const mx::array& k, const mx::array& v,
                                                         const mx::array& g, const mx::array& beta,
                                                         const mx::array& state, const std::optional<mx::array>& mask) {
  // A gate of [B, H] holds one decay per head and becomes [B, H, 1, 1]; one of [B, H, Dk] decays
  // each key channel separately and becomes [B, H, 1, Dk]. Both then broadcast over the [B, H, Dv,
  // Dk] state.
  mx::array ge = g;
  if (g.ndim() == 2)
    ge = mx::expand_dims(g, {2, 3});
  else if (g.ndim() == 3)
    ge = mx::expand_dims(g, 2);
  else
    throw std::invalid_argument("Unsupported gating shape " + shapeText(g.shape()));
  auto s1 = mx::multiply(state, ge);
  auto kx = mx::expand_dims(k, 2);
  auto kv = mx::sum(mx::multiply(s1, kx), -1);
  // The correction is the gap between v and what the decayed memory returns for this key, scaled
  // by beta. With beta = 1 and a key of unit length, reading the new state with the same key gives
  // back v.
  auto d = mx::multiply(mx::subtract(v, kv), mx::expand_dims(beta, 2));
  auto s2 = mx::add(s1, mx::multiply(kx, mx::expand_dims(d, 3)));
  auto y = mx::sum(mx::multiply(s2, mx::expand_dims(q, 2)), -1);
  if (!mask) return {y, s2};
  mx::array m = *mask;
  if (m.ndim() == 1)
    m = mx::reshape(m, {m.shape(0), 1, 1, 1});
  else if (m.ndim() == 2)
    m = mx::expand_dims(m, {2, 3});
  else if (m.ndim() == 3)
    m = mx::expand_dims(m, 3);
  else
    throw std::invalid_argument("Unsupported mask shape " + shapeText(m.shape()));
  // Where the mask is false the incoming state is returned without even the decay, while y still
  // comes from the updated state. The native kernel keeps to the same rule.
  return {y, mx::where(m, s2, state)};
}

// ---------------------------------------------------------------- the native recurrence

namespace {

// dims: B, S, Hk, Hv, Dk, Dv, decay per key channel, mask given.
void recurrenceKernel(mx::fast::KernelCall& call) {
  const int32_t* d = call.input("dims").data<int32_t>();
  const int B = d[0], S = d[1], Hk = d[2], Hv = d[3], Dk = d[4], Dv = d[5];
  const bool perKey = d[6] != 0, masked = d[7] != 0;
  const float* q = call.input("q").data<float>();
  const float* k = call.input("k").data<float>();
  const float* v = call.input("v").data<float>();
  const float* g = call.input("g").data<float>();
  const float* beta = call.input("beta").data<float>();
  const float* state0 = call.input("state").data<float>();
  const float* mask = call.input("mask").data<float>();
  float* y = call.output("y").data<float>();
  float* stateOut = call.output("state_out").data<float>();
  const int r = Hv / Hk;
  const size_t mat = static_cast<size_t>(Dv) * Dk;

  // One work item is one value head of one batch row. It writes its own state matrix and its own
  // slices of y, so items run in parallel without locking; the positions inside an item must stay
  // in order because each reads the state left by the one before.
  mx::fast::parallel_grid({B * Hv, 1, 1}, [&](int x0, int x1, int, int) {
    std::vector<float> kv(Dv);
    for (int bh = x0; bh < x1; ++bh) {
      // Consecutive value heads share a key head: with Hk = 2 and Hv = 4, r is 2, so value heads 0
      // and 1 use key head 0, and 2 and 3 use key head 1.
      const int b = bh / Hv, h = bh % Hv, hk = h / r;
      float* st = stateOut + static_cast<size_t>(bh) * mat;
      const float* s0 = state0 + static_cast<size_t>(bh) * mat;
      for (size_t i = 0; i < mat; ++i) st[i] = s0[i];
      for (int t = 0; t < S; ++t) {
        const size_t bt = static_cast<size_t>(b) * S + t;
        const float* qt = q + (bt * Hk + hk) * Dk;
        const float* kt = k + (bt * Hk + hk) * Dk;
        const float* vt = v + (bt * Hv + h) * Dv;
        const float bet = beta[bt * Hv + h];
        const float* gt = perKey ? g + (bt * Hv + h) * Dk : g + bt * Hv + h;
        // The masked test must come first: without a mask the input is a one-element placeholder,
        // and mask[bt] would read past its end.
        const bool keep = masked && mask[bt] == 0.0f;
        float* yt = y + (bt * Hv + h) * Dv;
        for (int i = 0; i < Dv; ++i) {
          float* row = st + static_cast<size_t>(i) * Dk;
          // Decay, then read the memory with the key.
          float acc = 0;
          for (int j = 0; j < Dk; ++j) acc += row[j] * (perKey ? gt[j] : gt[0]) * kt[j];
          kv[i] = acc;
        }
        // The read above left the rows undecayed, so the decay is applied again here as each
        // element is updated.
        for (int i = 0; i < Dv; ++i) {
          float* row = st + static_cast<size_t>(i) * Dk;
          const float delta = (vt[i] - kv[i]) * bet;
          float out = 0;
          if (keep) {
            // The state passes unchanged; the output still reads the updated rows.
            for (int j = 0; j < Dk; ++j) out += (row[j] * (perKey ? gt[j] : gt[0]) + kt[j] * delta) * qt[j];
          } else {
            for (int j = 0; j < Dk; ++j) {
              const float s2 = row[j] * (perKey ? gt[j] : gt[0]) + kt[j] * delta;
              row[j] = s2;
              out += s2 * qt[j];
            }
          }
          yt[i] = out;
        }
      }
    }
  });
}

struct RecurrenceKernel {
  mx::fast::CustomKernelFunction fn;
  RecurrenceKernel() {
    mx::fast::register_kernel("gated_delta_recurrence", recurrenceKernel);
    // The names here are those the kernel looks up, in the order in which the caller lists its
    // input arrays. Row-contiguous inputs are requested because the kernel finds elements by plain
    // offset arithmetic.
    fn = mx::fast::metal_kernel("gated_delta_recurrence", {"q", "k", "v", "g", "beta", "state", "mask", "dims"},
                                {"y", "state_out"}, "", "", true, false);
  }
};

const RecurrenceKernel& recurrence() {
  // Built on the first call, once even with several threads, and kept until the process ends, so
  // no destructor runs at exit.
  static const RecurrenceKernel* kernel = new RecurrenceKernel();
  return *kernel;
}

mx::array f32(const mx::array& a) { return a.dtype() == mx::float32 ? a : mx::astype(a, mx::float32); }

// The kernel indexes raw pointers with no bounds checks, so a wrong shape has to be rejected
// before the call.
void expectShape(const mx::array& a, const mx::Shape& shape, const char* name) {
  if (a.shape() != shape)
    throw std::invalid_argument(std::string("gated delta recurrence: ") + name + " has shape " +
                                shapeText(a.shape()) + ", expected " + shapeText(shape));
}

}  // namespace

std::pair<mx::array, mx::array> gatedDeltaRecurrence(const mx::array& q, const mx::array& k, const mx::array& v,
                                                     const mx::array& g, const mx::array& beta,
                                                     const std::optional<mx::array>& state,
                                                     const std::optional<mx::array>& mask) {
  if (q.ndim() != 4 || v.ndim() != 4)
    throw std::invalid_argument("gated delta recurrence: q and v must have 4 axes");
  const int B = q.shape(0), S = q.shape(1), Hk = q.shape(2), Dk = q.shape(3);
  const int Hv = v.shape(2), Dv = v.shape(3);
  // Hk is tested for zero first because the remainder, and the kernel's Hv / Hk, would otherwise
  // divide by zero.
  if (Hk == 0 || Hv % Hk != 0)
    throw std::invalid_argument("gated delta recurrence: value heads must be a multiple of key heads");
  expectShape(k, q.shape(), "k");
  expectShape(v, {B, S, Hv, Dv}, "v");
  const bool perKey = g.ndim() == 4;
  if (perKey)
    expectShape(g, {B, S, Hv, Dk}, "g");
  else if (g.ndim() == 3)
    expectShape(g, {B, S, Hv}, "g");
  else
    throw std::invalid_argument("Unsupported gating shape " + shapeText(g.shape()));
  expectShape(beta, {B, S, Hv}, "beta");
  if (state) expectShape(*state, {B, Hv, Dv, Dk}, "state");
  if (mask) expectShape(*mask, {B, S}, "mask");

  // The order must match the indices d[0] to d[7] in the kernel. The last two entries tell it how
  // to read g and whether the mask input is real.
  std::vector<int32_t> dims{B, S, Hk, Hv, Dk, Dv, perKey ? 1 : 0, mask ? 1 : 0};
  // The kernel reads its tensors as float, hence the conversions. A missing state starts as zeros,
  // which makes the first read-out zero.
  std::vector<mx::array> inputs{f32(q),
                                f32(k),
                                f32(v),
                                f32(g),
                                f32(beta),
                                state ? f32(*state) : mx::zeros({B, Hv, Dv, Dk}, mx::float32),
                                mask ? f32(*mask) : mx::zeros({1}, mx::float32),
                                mx::array(dims.begin(), {8}, mx::int32)};
  auto out = recurrence().fn(inputs, {{B, S, Hv, Dv}, {B, Hv, Dv, Dk}}, {mx::float32, mx::float32}, {B * Hv, 1, 1},
                             {1, 1, 1}, {}, std::nullopt, false, {});
  return {out[0], out[1]};
}

// ---------------------------------------------------------------- gated norm

Qwen3NextRMSNormGated::Qwen3NextRMSNormGated(int dims, float eps_) : weight(mx::ones({dims})), eps(eps_) {
  register_parameter("weight", weight);
}

mx::array Qwen3NextRMSNormGated::operator()(const mx::array& x, const mx::array& gate) const {
  // The norm runs over the last axis, the channels of one value head, so the heads share one
  // weight vector.
  return mx::nn::silu_multiply(gate, mx::fast::rms_norm(x, weight, eps));
}

// ---------------------------------------------------------------- mixer

namespace {
// Returns its argument so that the check can run inside the constructor's initialiser list.
const GatedDeltaSizes& checked(const GatedDeltaSizes& s) {
  auto fail = [](const std::string& m) { throw std::invalid_argument("linear attention: " + m); };
  if (s.numKHeads < 1) fail("linear_num_key_heads must be at least 1");
  if (s.numVHeads < 1 || s.numVHeads % s.numKHeads != 0)
    fail("linear_num_value_heads (" + std::to_string(s.numVHeads) + ") must be a positive multiple of " +
         "linear_num_key_heads (" + std::to_string(s.numKHeads) + ")");
  if (s.headKDim < 1 || s.headVDim < 1) fail("linear key and value head sizes must be at least 1");
  // The convolution state holds convKernelSize - 1 rows, so a kernel of 1 would leave nothing to
  // carry over.
  if (s.convKernelSize < 2) fail("linear_conv_kernel_dim must be at least 2");
  if (s.hiddenSize < 1) fail("hidden_size must be at least 1");
  return s;
}
}  // namespace

// Members initialise in the order the header declares them, so keyDim and valueDim must be
// declared before convDim, and convDim before conv1d. The convolution is depthwise, with one group
// per channel, and has no padding because the forward pass supplies the earlier rows itself.
GatedDeltaNetBase::GatedDeltaNetBase(const GatedDeltaSizes& sizes)
    : hiddenSize(checked(sizes).hiddenSize),
      numVHeads(sizes.numVHeads),
      numKHeads(sizes.numKHeads),
      headKDim(sizes.headKDim),
      headVDim(sizes.headVDim),
      keyDim(sizes.numKHeads * sizes.headKDim),
      valueDim(sizes.numVHeads * sizes.headVDim),
      convKernelSize(sizes.convKernelSize),
      convDim(2 * keyDim + valueDim),
      conv1d(std::make_shared<mx::nn::Conv1d>(convDim, convDim, convKernelSize, 1, 0, 1, convDim, false)),
      dtBias(mx::ones({numVHeads})),
      aLog(mx::log(mx::random::uniform(0.0f, 16.0f, {numVHeads}))),
      norm(std::make_shared<Qwen3NextRMSNormGated>(headVDim, sizes.rmsNormEps)),
      outProj(std::make_shared<mx::nn::Linear>(valueDim, hiddenSize, false)) {}

// The constructor does not call this, so the parts stay out of the module's parameters until it
// has run.
void GatedDeltaNetBase::registerShared() {
  register_module("conv1d", conv1d);
  register_parameter("dt_bias", dtBias);
  register_parameter("A_log", aLog);
  register_module("norm", norm);
  register_module("out_proj", outProj);
}

mx::array GatedDeltaNetBase::gatedDeltaForward(const mx::array& x, const mx::array& mixedQKV0, const mx::array& z,
                                               const mx::array& b, const mx::array& a,
                                               const std::optional<mx::array>& mask, ArraysCache* cache) const {
  const int B = x.shape(0), S = x.shape(1), K = convKernelSize;
  // K - 1 earlier rows make the unpadded convolution causal and keep its length: with K = 4 and S
  // = 5, 3 + 5 = 8 rows go in and 5 come out.
  mx::array convState = cache && (*cache)[0] ? *(*cache)[0] : mx::zeros({B, K - 1, convDim}, x.dtype());
  mx::array mixedQKV = mixedQKV0;
  // Masked positions are zeroed before joining, so their contents reach neither the convolution of
  // later positions nor the cached rows.
  if (mask) mixedQKV = mx::where(mx::expand_dims(*mask, -1), mixedQKV, mx::array(0.0f, mixedQKV.dtype()));
  auto convIn = mx::concatenate({convState, mixedQKV}, 1);
  if (cache) {
    const int n = convIn.shape(1);
    // Slicing the joined rows rather than the new ones also works for short input: with K = 4 and
    // S = 1, rows 1 to 3 of 4 are kept, two of them from the old state.
    cache->setSlot(0, mx::slice(convIn, {0, n - (K - 1), 0}, {B, n, convDim}));
  }
  auto c = mx::nn::silu((*conv1d)(convIn));
  auto parts = mx::split(c, {keyDim, 2 * keyDim}, -1);
  auto q = mx::reshape(parts[0], {B, S, numKHeads, headKDim});
  auto k = mx::reshape(parts[1], {B, S, numKHeads, headKDim});
  auto v = mx::reshape(parts[2], {B, S, numVHeads, headVDim});
  std::optional<mx::array> state = cache ? (*cache)[1] : std::nullopt;

  const float f = std::pow(static_cast<float>(headKDim), -0.5f);
  // After the RMS norm a vector's length is about sqrt(headKDim). Multiplying by f therefore gives
  // keys of about unit length, as the delta rule wants, and f * f makes queries shorter by another
  // factor f. For headKDim = 64, f is 0.125 and f * f is 0.015625.
  q = mx::multiply(mx::fast::rms_norm(q, std::nullopt, 1e-6f), mx::array(f * f));
  k = mx::multiply(mx::fast::rms_norm(k, std::nullopt, 1e-6f), mx::array(f));
  auto beta = mx::sigmoid(b);
  auto g = gatedDeltaDecay(aLog, a, dtBias);
  auto [y, finalState] = gatedDeltaRecurrence(q, k, v, g, beta, state, mask);
  if (cache) cache->setSlot(1, finalState);
  auto o = (*norm)(y, z);
  return (*outProj)(mx::reshape(o, {B, S, valueDim}));
}

}  // namespace lm
