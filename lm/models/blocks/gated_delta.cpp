/*
 * Implements a linear-attention mixer whose memory is one matrix per value head that decays, is
 * read with a key and is corrected toward a value as tokens pass. GatedDeltaNet projects the
 * input, runs a causal convolution over it, scales queries and keys, and calls
 * gatedDeltaRecurrence, which checks shapes and runs a native kernel with a second kernel as its
 * gradient. The output then passes the gated norm and the last projection. A cache carries the
 * latest convolution inputs in slot 0 and the memory in slot 1, so calls sharing a cache must
 * follow token order.
 */
#include "lm/models/blocks/gated_delta.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "lm/runtime/cache/kv_cache.h"
#include "mx/activations.h"
#include "mx/conv.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace lm::blocks {

// ---------------------------------------------------------------- decay and one step

mx::array gatedDeltaDecay(const mx::array& aLog, const mx::array& a, const mx::array& dtBias) {
  // All in float32: the softplus of a half-precision a + dt_bias would keep only a few
  // digits of every decay.
  auto n = mx::negative(mx::exp(mx::astype(aLog, mx::float32)));
  // logaddexp(x, 0) is log(e^x + 1), the softplus, computed without overflow for large x.
  auto s = mx::logaddexp(mx::add(mx::astype(a, mx::float32), mx::astype(dtBias, mx::float32)), mx::array(0.0f));
  // The exponent is a negative rate times a positive step, so the decay stays between 0 and 1.
  // With aLog = 0 and a + dtBias = 0 the step is 0.693 and the decay exp(-0.693) = 0.5.
  return mx::exp(mx::multiply(n, s));
}

// One token of the recurrence in array operations, with the same arithmetic as one pass of the
// loop in Recurrence::forward. The state is [B, Hv, Dv, Dk], and q and k must already broadcast
// against its value heads, since nothing here repeats key heads.
std::pair<mx::array, mx::array> gatedDeltaRecurrenceStep(const mx::array& q, const mx::array& k, const mx::array& v,
                                                         const mx::array& g, const mx::array& beta,
                                                         const mx::array& state, const std::optional<mx::array>& mask) {
  // A gate of two axes is one decay per head; one of three axes has a decay for each key channel.
  // Both are widened to broadcast over the state's rows.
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
  // The correction is the part of v that the decayed memory does not yet return for k. With a
  // unit-length key, kv = 2, v = 5 and beta = 0.5 give d = 1.5, and reading the new state with the
  // same key returns 3.5.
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
  // Where the mask is false the old state comes back without even its decay, while y was already
  // read from the updated s2.
  return {y, mx::where(m, s2, state)};
}

// ---------------------------------------------------------------- the native recurrence

namespace {

// The inputs both kernels read; dims: B, S, Hk, Hv, Dk, Dv, decay per key channel, mask
// given.
struct Recurrence {
  explicit Recurrence(const mx::fast::KernelCall& call)
      : d(call.input("dims").data<int32_t>()),
        q(call.input("q").data<float>()),
        k(call.input("k").data<float>()),
        v(call.input("v").data<float>()),
        g(call.input("g").data<float>()),
        beta(call.input("beta").data<float>()),
        state0(call.input("state").data<float>()),
        mask(call.input("mask").data<float>()) {}

  void forward(mx::fast::KernelCall& call) const;
  void backward(mx::fast::KernelCall& call) const;

  // Members are initialised in the order they are declared, so d must stay ahead of the sizes and
  // flags read through it.
  const int32_t* d;
  const int B = d[0], S = d[1], Hk = d[2], Hv = d[3], Dk = d[4], Dv = d[5];
  const bool perKey = d[6] != 0, masked = d[7] != 0;
  // Without a mask this last pointer refers to a one-element placeholder, so it may be read only
  // when masked is true.
  const float *q, *k, *v, *g, *beta, *state0, *mask;
  // Number of value heads served by each key head; gatedDeltaRecurrence has ruled out Hk = 0 and
  // an uneven division.
  const int r = Hv / Hk;
  const size_t mat = static_cast<size_t>(Dv) * Dk;
};

void Recurrence::forward(mx::fast::KernelCall& call) const {
  float* y = call.output("y").data<float>();
  float* stateOut = call.output("state_out").data<float>();

  // Each batch and value-head pair has its own state and its own slices of the outputs, so the
  // pairs can run in parallel without locks. Tokens within a pair must stay in order.
  mx::fast::parallel_grid({B * Hv, 1, 1}, [&](int x0, int x1, int, int) {
    std::vector<float> kv(Dv);
    for (int bh = x0; bh < x1; ++bh) {
      // Neighbouring value heads share a key head: with Hv = 4 and Hk = 2, r is 2, so heads 0 and
      // 1 use key head 0, and heads 2 and 3 use key head 1.
      const int b = bh / Hv, h = bh % Hv, hk = h / r;
      float* st = stateOut + static_cast<size_t>(bh) * mat;
      const float* s0 = state0 + static_cast<size_t>(bh) * mat;
      // The output buffer doubles as the working state, which leaves the input state unmodified.
      // With S = 0 this copy is already the result.
      for (size_t i = 0; i < mat; ++i) st[i] = s0[i];
      for (int t = 0; t < S; ++t) {
        const size_t bt = static_cast<size_t>(b) * S + t;
        const float* qt = q + (bt * Hk + hk) * Dk;
        const float* kt = k + (bt * Hk + hk) * Dk;
        const float* vt = v + (bt * Hv + h) * Dv;
        const float bet = beta[bt * Hv + h];
        // A per-key gate has Dk values for each token and head, a plain gate one, so the offsets
        // differ.
        const float* gt = perKey ? g + (bt * Hv + h) * Dk : g + bt * Hv + h;
        const bool keep = masked && mask[bt] == 0.0f;
        float* yt = y + (bt * Hv + h) * Dv;
        for (int i = 0; i < Dv; ++i) {
          float* row = st + static_cast<size_t>(i) * Dk;
          // Decay, then read the memory with the key.
          float acc = 0;
          // The decayed value is used but not stored, so the loop below finds the old row and
          // applies the gate again.
          for (int j = 0; j < Dk; ++j) acc += row[j] * (perKey ? gt[j] : gt[0]) * kt[j];
          kv[i] = acc;
        }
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
              // Safe to overwrite in place, since kv already holds every read of this token's old
              // state.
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

// The gradients of the recurrence, per batch-and-value-head pair, walking the tokens
// backwards. The states are recomputed: stored at the start of every chunk of about
// sqrt(S) tokens in a forward pass, then rebuilt token by token inside each chunk, so
// the memory is O(sqrt(S)) states per pair instead of one state per token. dq and dk
// come out per value head; the caller sums them over the value heads of a key head.
void Recurrence::backward(mx::fast::KernelCall& call) const {
  const float* dy = call.input("dy").data<float>();
  const float* dstate = call.input("dstate").data<float>();
  float* dq = call.output("dq").data<float>();
  float* dk = call.output("dk").data<float>();
  float* dv = call.output("dv").data<float>();
  float* dg = call.output("dg").data<float>();
  float* dbeta = call.output("dbeta").data<float>();
  float* dstate0 = call.output("dstate0").data<float>();
  // For S = 10 the root is 3.16, so chunk is 4 and chunks is 3, covering tokens 0-3, 4-7 and 8-9.
  // The inner max keeps chunk at 1 for S = 0, where chunks becomes 0.
  const int chunk = std::max(1, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(std::max(S, 1))))));
  const int chunks = (S + chunk - 1) / chunk;

  mx::fast::parallel_grid({B * Hv, 1, 1}, [&](int x0, int x1, int, int) {
    // Room for at least one state, because the initial state is copied in even when there are no
    // tokens.
    std::vector<float> starts(static_cast<size_t>(std::max(chunks, 1)) * mat);  // state before each chunk
    // One more than the chunk length: entry i is the state before the chunk's token i, and the
    // last entry is the state after a full chunk.
    std::vector<float> states(static_cast<size_t>(chunk + 1) * mat);           // inside the current chunk
    // Scratch space for one worker's range. Each call of step overwrites s1, gate, kv and delta,
    // and the backward loop reads them straight afterwards, so no other step may come between.
    std::vector<float> s1(mat), dS(mat), dS1(mat), gate(Dk), kv(Dv), delta(Dv), dd(Dv), dkv(Dv);
    for (int bh = x0; bh < x1; ++bh) {
      const int b = bh / Hv, h = bh % Hv, hk = h / r;
      auto at = [&](int t) { return static_cast<size_t>(b) * S + t; };
      auto gateOf = [&](int t) {
        const float* gt = perKey ? g + (at(t) * Hv + h) * Dk : g + at(t) * Hv + h;
        // Spreads a single gate over all key channels, so the code that follows needs no separate
        // case for it.
        for (int j = 0; j < Dk; ++j) gate[j] = perKey ? gt[j] : gt[0];
      };
      auto keep = [&](int t) { return masked && mask[at(t)] == 0.0f; };
      // One token forward from `prev`: s1 = prev * gate, kv, delta and the next state.
      auto step = [&](int t, const float* prev, float* next) {
        gateOf(t);
        const float* kt = k + (at(t) * Hk + hk) * Dk;
        const float* vt = v + (at(t) * Hv + h) * Dv;
        const float bet = beta[at(t) * Hv + h];
        for (int i = 0; i < Dv; ++i) {
          const float* row = prev + static_cast<size_t>(i) * Dk;
          float* r1 = s1.data() + static_cast<size_t>(i) * Dk;
          float acc = 0;
          for (int j = 0; j < Dk; ++j) {
            r1[j] = row[j] * gate[j];
            acc += r1[j] * kt[j];
          }
          kv[i] = acc;
          delta[i] = (vt[i] - acc) * bet;
        }
        // A null next asks only for the intermediates s1, gate, kv and delta.
        if (!next) return;
        if (keep(t)) {
          // A masked token hands on the previous state without decay, as the forward kernel does.
          std::copy(prev, prev + mat, next);
          return;
        }
        for (int i = 0; i < Dv; ++i)
          for (int j = 0; j < Dk; ++j)
            next[static_cast<size_t>(i) * Dk + j] = s1[static_cast<size_t>(i) * Dk + j] + kt[j] * delta[i];
      };

      const float* s0 = state0 + static_cast<size_t>(bh) * mat;
      std::copy(s0, s0 + mat, starts.begin());
      // Replays every chunk but the last to record where the next one starts. Only the last chunk
      // can be short, so these all have exactly chunk tokens.
      for (int c = 1; c < chunks; ++c) {
        std::copy(starts.begin() + static_cast<std::ptrdiff_t>((c - 1) * mat),
                  starts.begin() + static_cast<std::ptrdiff_t>(c * mat), states.begin());
        for (int t = (c - 1) * chunk, i = 0; t < c * chunk; ++t, ++i)
          step(t, states.data() + i * mat, states.data() + (i + 1) * mat);
        std::copy(states.begin() + static_cast<std::ptrdiff_t>(chunk * mat),
                  states.begin() + static_cast<std::ptrdiff_t>((chunk + 1) * mat),
                  starts.begin() + static_cast<std::ptrdiff_t>(c * mat));
      }

      const float* ds = dstate + static_cast<size_t>(bh) * mat;
      // The walk begins with the cotangent of the final state. From here on dS is the cotangent of
      // the state after the token about to be handled.
      std::copy(ds, ds + mat, dS.begin());
      // Gradients flow from the last token to the first, so the chunks are rebuilt in reverse,
      // each from its stored start.
      for (int c = chunks - 1; c >= 0; --c) {
        const int t0 = c * chunk, t1 = std::min(S, t0 + chunk);
        std::copy(starts.begin() + static_cast<std::ptrdiff_t>(c * mat),
                  starts.begin() + static_cast<std::ptrdiff_t>((c + 1) * mat), states.begin());
        // Stops one token early: the backward loop needs the state before each token, and the
        // state after the chunk's last one is never read.
        for (int t = t0, i = 0; t < t1 - 1; ++t, ++i) step(t, states.data() + i * mat, states.data() + (i + 1) * mat);
        for (int t = t1 - 1; t >= t0; --t) {
          const float* prev = states.data() + static_cast<size_t>(t - t0) * mat;
          // Recomputes the intermediates for token t, because the rebuild above left those of
          // another token in the scratch buffers.
          step(t, prev, nullptr);
          const float* qt = q + (at(t) * Hk + hk) * Dk;
          const float* kt = k + (at(t) * Hk + hk) * Dk;
          const float* vt = v + (at(t) * Hv + h) * Dv;
          const float* dyt = dy + (at(t) * Hv + h) * Dv;
          const float bet = beta[at(t) * Hv + h];
          const bool kept = keep(t);
          float* dqt = dq + (at(t) * Hv + h) * Dk;
          float* dkt = dk + (at(t) * Hv + h) * Dk;
          float* dvt = dv + (at(t) * Hv + h) * Dv;
          // Both gradients are built up with += over the value rows, so they must start at zero.
          std::fill(dqt, dqt + Dk, 0.0f);
          std::fill(dkt, dkt + Dk, 0.0f);
          // dS2 = (the state's cotangent unless kept) + dy q^T, kept in dS1 for now.
          for (int i = 0; i < Dv; ++i) {
            float acc = 0;
            for (int j = 0; j < Dk; ++j) {
              const size_t e = static_cast<size_t>(i) * Dk + j;
              // The updated row value is formed even for a masked token, since y was read from it
              // and so still passes gradients to q, k and v.
              const float s2 = s1[e] + kt[j] * delta[i];
              const float g2 = (kept ? 0.0f : dS[e]) + dyt[i] * qt[j];
              dS1[e] = g2;
              dqt[j] += dyt[i] * s2;
              // The key's first share, from the update kt * delta; its second, from the read kv,
              // is added once dkv is known.
              dkt[j] += g2 * delta[i];
              acc += g2 * kt[j];
            }
            dd[i] = acc;
          }
          float db = 0;
          for (int i = 0; i < Dv; ++i) {
            // delta = (v - kv) * beta, so its cotangent dd reaches v times beta, kv times -beta,
            // and beta through the sum of dd * (v - kv).
            dvt[i] = dd[i] * bet;
            db += dd[i] * (vt[i] - kv[i]);
            dkv[i] = -dd[i] * bet;
          }
          dbeta[at(t) * Hv + h] = db;
          // dS1 = dS2 + dkv k^T; then the previous state's cotangent and the decay's.
          float* dgt = perKey ? dg + (at(t) * Hv + h) * Dk : dg + at(t) * Hv + h;
          // The per-key gradient accumulates over rows and must be cleared; the single gate is
          // summed in dgs and assigned once.
          if (perKey) std::fill(dgt, dgt + Dk, 0.0f);
          float dgs = 0;
          for (int i = 0; i < Dv; ++i)
            for (int j = 0; j < Dk; ++j) {
              const size_t e = static_cast<size_t>(i) * Dk + j;
              const float g1 = dS1[e] + dkv[i] * kt[j];
              dkt[j] += dkv[i] * s1[e];
              // s1 is prev times the gate, so the gate's gradient takes prev and the previous
              // state's takes the gate.
              const float gp = g1 * prev[e];
              if (perKey)
                dgt[j] += gp;
              else
                dgs += gp;
              // For a masked token the state also went around the update unchanged, so its
              // cotangent is added whole. The right side reads the old dS[e] before it is
              // replaced.
              dS[e] = g1 * gate[j] + (kept ? dS[e] : 0.0f);
            }
          if (!perKey) *dgt = dgs;
        }
      }
      // After token 0, dS is the cotangent of the initial state; with no tokens it is still
      // dstate, as it should be for a state passed straight through.
      std::copy(dS.begin(), dS.end(), dstate0 + static_cast<size_t>(bh) * mat);
    }
  });
}

// Registers both native kernels by name and then builds the callable functions under the same
// names. Each call makes a fresh Recurrence, so no state stays behind between calls.
struct RecurrenceKernel {
  mx::fast::CustomKernelFunction fn, backward;
  RecurrenceKernel() {
    mx::fast::register_kernel("gated_delta_recurrence",
                              [](mx::fast::KernelCall& call) { Recurrence(call).forward(call); });
    mx::fast::register_kernel("gated_delta_recurrence_vjp",
                              [](mx::fast::KernelCall& call) { Recurrence(call).backward(call); });
    // The names follow the order in which gatedDeltaRecurrence fills its vectors; change one and
    // the other must change too. The kernels compute flat offsets from dims, so inputs have to be
    // row contiguous.
    fn = mx::fast::metal_kernel("gated_delta_recurrence", {"q", "k", "v", "g", "beta", "state", "mask", "dims"},
                                {"y", "state_out"}, "", "", true, false);
    backward = mx::fast::metal_kernel(
        "gated_delta_recurrence_vjp", {"q", "k", "v", "g", "beta", "state", "mask", "dims", "dy", "dstate"},
        {"dq", "dk", "dv", "dg", "dbeta", "dstate0"}, "", "", true, false);
  }
};

const RecurrenceKernel& recurrence() {
  // Built on first use, once even with several threads, and never deleted, so it stays usable
  // while other static objects are destroyed at exit.
  static const RecurrenceKernel* kernel = new RecurrenceKernel();
  return *kernel;
}

mx::array f32(const mx::array& a) { return a.dtype() == mx::float32 ? a : mx::astype(a, mx::float32); }

// The kernels read raw pointers with sizes taken from dims and test no bounds, so every shape must
// be checked before a call.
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
  // Tests Hk for zero before the modulus; the even split is what lets h / r name a key head in the
  // kernels.
  if (Hk == 0 || Hv % Hk != 0)
    throw std::invalid_argument("gated delta recurrence: value heads must be a multiple of key heads");
  expectShape(k, q.shape(), "k");
  expectShape(v, {B, S, Hv, Dv}, "v");
  // The number of axes alone tells the two gate forms apart, and the kernels learn of it through
  // dims.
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

  // Same order as Recurrence reads them; the last two entries are the flags for a per-key gate and
  // for a mask.
  std::vector<int32_t> dimValues{B, S, Hk, Hv, Dk, Dv, perKey ? 1 : 0, mask ? 1 : 0};
  const mx::array dims(dimValues.begin(), {8}, mx::int32);
  // A missing state starts as an empty memory of zeros. A missing mask becomes a single zero that
  // only fills the input slot, as the flag in dims keeps the kernels from reading it.
  std::vector<mx::array> inputs{f32(q),
                                f32(k),
                                f32(v),
                                f32(g),
                                f32(beta),
                                state ? f32(*state) : mx::zeros({B, Hv, Dv, Dk}, mx::float32),
                                mask ? f32(*mask) : mx::zeros({1}, mx::float32)};
  // The native kernel, with the backward kernel as its gradient.
  auto run = mx::custom_vjp(
      [=](const std::vector<mx::array>& in) {
        // dims is captured and appended here, not passed as an input, so the gradient function
        // owes no gradient for it. It has to return exactly one array for each of the seven
        // inputs.
        std::vector<mx::array> all = in;
        all.push_back(dims);
        return recurrence().fn(all, {{B, S, Hv, Dv}, {B, Hv, Dv, Dk}}, {mx::float32, mx::float32}, {B * Hv, 1, 1},
                               {1, 1, 1}, {}, std::nullopt, false, {});
      },
      [=](const std::vector<mx::array>& in, const std::vector<mx::array>& cot, const std::vector<mx::array>&) {
        std::vector<mx::array> all = in;
        all.push_back(dims);
        // The cotangents follow the order of the outputs: first y, then the final state.
        all.push_back(cot[0]);
        all.push_back(cot[1]);
        // The backward kernel writes dq and dk for every value head, so that parallel pairs
        // sharing a key head never write to the same place.
        const mx::Shape perValueHead{B, S, Hv, Dk};
        auto grads = recurrence().backward(
            all, {perValueHead, perValueHead, in[2].shape(), in[3].shape(), in[4].shape(), in[5].shape()},
            std::vector<mx::Dtype>(6, mx::float32), {B * Hv, 1, 1}, {1, 1, 1}, {}, std::nullopt, false, {});
        // Each key head served Hv / Hk value heads.
        auto perKeyHead = [&](const mx::array& a) {
          // With Hv = 4 and Hk = 2 the four gradients are grouped as 2 by 2 and summed over the
          // second axis, matching the h / r mapping in the kernels.
          return Hv == Hk ? a : mx::sum(mx::reshape(a, {B, S, Hk, Hv / Hk, Dk}), 3);
        };
        // The mask only selects, so its gradient is zero.
        return std::vector<mx::array>{perKeyHead(grads[0]), perKeyHead(grads[1]), grads[2], grads[3], grads[4],
                                      grads[5], mx::zeros_like(in[6])};
      });
  auto out = run(inputs);
  return {out[0], out[1]};
}

// ---------------------------------------------------------------- gated norm

GatedDeltaNorm::GatedDeltaNorm(int dims, float eps_) : weight(mx::ones({dims})), eps(eps_) {
  register_parameter("weight", weight);
}

// The norm runs over the last axis, so each value head is normalised by itself while all heads
// share one weight.
mx::array GatedDeltaNorm::operator()(const mx::array& x, const mx::array& gate) const {
  // The statistics, the weight and the gate in float32; the result in the gate's type (the
  // activations' type: x is the recurrence's float32 output).
  auto n = mx::fast::rms_norm(mx::astype(x, mx::float32), mx::astype(weight, mx::float32), eps);
  return mx::astype(mx::nn::silu_multiply(mx::astype(gate, mx::float32), n), gate.dtype());
}

// ---------------------------------------------------------------- mixer

namespace {
// Returns its argument so that the checks can run inside the constructor's initialiser list. As
// fail throws, the remainder below is never taken with zero key heads.
const GatedDeltaOptions& checked(const GatedDeltaOptions& s) {
  auto fail = [](const std::string& m) { throw std::invalid_argument("linear attention: " + m); };
  if (s.numKHeads < 1) fail("linear_num_key_heads must be at least 1");
  if (s.numVHeads < 1 || s.numVHeads % s.numKHeads != 0)
    fail("linear_num_value_heads (" + std::to_string(s.numVHeads) + ") must be a positive multiple of " +
         "linear_num_key_heads (" + std::to_string(s.numKHeads) + ")");
  if (s.headKDim < 1 || s.headVDim < 1) fail("linear key and value head sizes must be at least 1");
  // The convolution state holds convKernelSize - 1 steps, so a size of 1 would leave nothing to
  // carry.
  if (s.convKernelSize < 2) fail("linear_conv_kernel_dim must be at least 2");
  if (s.hiddenSize < 1) fail("hidden_size must be at least 1");
  return s;
}
}  // namespace

// The convolution has one group per channel, so channels do not mix, and no padding, because
// forward puts the earlier steps in front itself. aLog stores logarithms, so the exponential in
// gatedDeltaDecay gives back a positive rate, drawn up to 16 at the start.
GatedDeltaNet::GatedDeltaNet(const GatedDeltaOptions& o)
    : hiddenSize(checked(o).hiddenSize),
      numVHeads(o.numVHeads),
      numKHeads(o.numKHeads),
      headKDim(o.headKDim),
      headVDim(o.headVDim),
      keyDim(o.numKHeads * o.headKDim),
      valueDim(o.numVHeads * o.headVDim),
      convKernelSize(o.convKernelSize),
      convDim(2 * keyDim + valueDim),
      conv1d(std::make_shared<mx::nn::Conv1d>(convDim, convDim, convKernelSize, 1, 0, 1, convDim, false)),
      dtBias(mx::ones({numVHeads})),
      aLog(mx::log(mx::random::uniform(0.0f, 16.0f, {numVHeads}))),
      norm(std::make_shared<GatedDeltaNorm>(headVDim, o.rmsNormEps)),
      outProj(std::make_shared<mx::nn::Linear>(valueDim, hiddenSize, false)),
      typeName_(o.typeName) {
  // Only one set of projections is created; the pointers of the other stay null, and operator()
  // tells the layouts apart by that.
  const bool separate = o.projections == GatedDeltaOptions::Projections::separate;
  if (separate) {
    inProjQKV = std::make_shared<mx::nn::Linear>(hiddenSize, convDim, false);
    inProjZ = std::make_shared<mx::nn::Linear>(hiddenSize, valueDim, false);
    inProjB = std::make_shared<mx::nn::Linear>(hiddenSize, numVHeads, false);
    inProjA = std::make_shared<mx::nn::Linear>(hiddenSize, numVHeads, false);
  } else {
    // Wider than convDim by valueDim, because the fused layer also produces the output gate z,
    // which skips the convolution.
    inProjQKVZ = std::make_shared<mx::nn::Linear>(hiddenSize, 2 * keyDim + 2 * valueDim, false);
    inProjBA = std::make_shared<mx::nn::Linear>(hiddenSize, 2 * numVHeads, false);
  }
  register_module("conv1d", conv1d);
  register_parameter("dt_bias", dtBias);
  register_parameter("A_log", aLog);
  register_module("norm", norm);
  register_module("out_proj", outProj);
  if (separate) {
    register_module("in_proj_qkv", inProjQKV);
    register_module("in_proj_z", inProjZ);
    register_module("in_proj_b", inProjB);
    register_module("in_proj_a", inProjA);
  } else {
    register_module("in_proj_qkvz", inProjQKVZ);
    register_module("in_proj_ba", inProjBA);
  }
}

mx::array GatedDeltaNet::operator()(const mx::array& x, const std::optional<mx::array>& mask,
                                    ArraysCache* cache) const {
  const int B = x.shape(0), S = x.shape(1);
  if (inProjQKV) {
    auto mixedQKV = (*inProjQKV)(x);
    auto z = mx::reshape((*inProjZ)(x), {B, S, numVHeads, headVDim});
    auto b = (*inProjB)(x);
    auto a = (*inProjA)(x);
    return forward(x, mixedQKV, z, b, a, mask, cache);
  }
  auto u = unpackFusedProjections((*inProjQKVZ)(x), (*inProjBA)(x));
  // Flattens the heads again so that both layouts reach forward as [B, S, convDim] in the order q,
  // k, v.
  auto mixedQKV = mx::concatenate(
      {mx::reshape(u[0], {B, S, -1}), mx::reshape(u[1], {B, S, -1}), mx::reshape(u[2], {B, S, -1})}, -1);
  return forward(x, mixedQKV, u[3], u[4], u[5], mask, cache);
}

std::vector<mx::array> GatedDeltaNet::unpackFusedProjections(const mx::array& mixedQKVZ,
                                                             const mx::array& mixedBA) const {
  const int B = mixedQKVZ.shape(0), S = mixedQKVZ.shape(1);
  const int r = numVHeads / numKHeads;
  // The fused output is grouped by key head, each holding its own q, k, v and z, so the heads must
  // be separated before the parts are split.
  auto qkvz = mx::reshape(mixedQKVZ, {B, S, numKHeads, -1});
  auto ba = mx::reshape(mixedBA, {B, S, numKHeads, -1});
  // With headKDim = 4, headVDim = 3 and r = 2 a key head spans 4 + 4 + 6 + 6 = 20 values, cut at
  // 4, 8 and 14.
  auto p = mx::split(qkvz, {headKDim, 2 * headKDim, 2 * headKDim + r * headVDim}, -1);
  // The r value heads of one key head end up next to each other, which is the order the kernels
  // assume with h / r.
  auto v = mx::reshape(p[2], {B, S, -1, headVDim});
  auto z = mx::reshape(p[3], {B, S, -1, headVDim});
  auto bap = mx::split(ba, mx::Shape{r}, -1);
  auto b = mx::reshape(bap[0], {B, S, numVHeads});
  auto a = mx::reshape(bap[1], {B, S, numVHeads});
  return {p[0], p[1], v, z, b, a};
}

mx::array GatedDeltaNet::forward(const mx::array& x, const mx::array& mixedQKV0, const mx::array& z,
                                 const mx::array& b, const mx::array& a, const std::optional<mx::array>& mask,
                                 ArraysCache* cache) const {
  const int B = x.shape(0), S = x.shape(1), K = convKernelSize;
  // Without earlier tokens the convolution sees zeros for the K - 1 steps before the first one.
  mx::array convState = cache && (*cache)[0] ? *(*cache)[0] : mx::zeros({B, K - 1, convDim}, x.dtype());
  mx::array mixedQKV = mixedQKV0;
  // Clears masked tokens before the convolution, so that they add nothing to the windows of later
  // tokens or to the cached steps.
  if (mask) mixedQKV = mx::where(mx::expand_dims(*mask, -1), mixedQKV, mx::array(0.0f, mixedQKV.dtype()));
  // The K - 1 steps in front make the convolution causal and keep its length: with K = 4 and S =
  // 5, 3 + 5 inputs give 8 - 4 + 1 = 5 outputs.
  auto convIn = mx::concatenate({convState, mixedQKV}, 1);
  if (cache) {
    const int n = convIn.shape(1);
    // Keeps the last K - 1 raw inputs, taken from convIn and not from the new tokens alone, so a
    // one-token call still retains older steps: with K = 4 it keeps two old and one new.
    cache->setSlot(0, mx::slice(convIn, {0, n - (K - 1), 0}, {B, n, convDim}));
  }
  auto c = mx::nn::silu((*conv1d)(convIn));
  auto parts = mx::split(c, {keyDim, 2 * keyDim}, -1);
  auto q = mx::reshape(parts[0], {B, S, numKHeads, headKDim});
  auto k = mx::reshape(parts[1], {B, S, numKHeads, headKDim});
  auto v = mx::reshape(parts[2], {B, S, numVHeads, headVDim});
  std::optional<mx::array> state = cache ? (*cache)[1] : std::nullopt;

  // Queries and keys scaled to unit length, x / sqrt(sum(x^2) + 1e-6), in float32 (the
  // recurrence's type); queries also by head_k_dim^-1/2. An RMS norm with eps 1e-6 / Dk is
  // x sqrt(Dk) / sqrt(sum(x^2) + 1e-6).
  const float f = std::pow(static_cast<float>(headKDim), -0.5f);
  const float eps = 1e-6f / static_cast<float>(headKDim);
  // With headKDim = 64, f is 0.125. The norm gives vectors of length about 8, so the factor f * f
  // brings a query to 0.125 and f brings a key to 1.
  q = mx::multiply(mx::fast::rms_norm(mx::astype(q, mx::float32), std::nullopt, eps), mx::array(f * f));
  k = mx::multiply(mx::fast::rms_norm(mx::astype(k, mx::float32), std::nullopt, eps), mx::array(f));
  // The sigmoid keeps beta between 0 and 1; as keys have about unit length, a correction moves the
  // read value toward v without passing it.
  auto beta = mx::sigmoid(b);
  auto g = gatedDeltaDecay(aLog, a, dtBias);
  auto [y, finalState] = gatedDeltaRecurrence(q, k, v, g, beta, state, mask);
  // The next call resumes from this state, which stays in float32 whatever the type of x.
  if (cache) cache->setSlot(1, finalState);
  auto o = (*norm)(y, z);
  return (*outProj)(mx::reshape(o, {B, S, valueDim}));
}

}  // namespace lm::blocks
