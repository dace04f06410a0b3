/*
 * Computes a state-space recurrence, where a decaying state takes in each position's input and is
 * read out again, in two ways. stateSpaceUpdate is the entry: a single position with an existing
 * state goes to a native kernel that steps the state once, and other calls go to
 * stateSpaceQuadratic, which handles a whole block with matrix products. Both return the output
 * and the state to pass to the next call. The kernel body splits its rows over threads and picks a
 * vector routine for the CPU and the state types, while a plain array version of the same step
 * supplies its gradient. stateSpaceConv is the separate causal convolution, whose history lives in
 * the cache.
 */
#include "lm/models/blocks/ssm.h"

#include <immintrin.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "lm/runtime/cache/kv_cache.h"
#include "mx/activations.h"
#include "mx/cpu.h"
#include "mx/half.h"
#include "mx/ops.h"
#include "mx/parallel.h"
#include "mx/transforms.h"

namespace lm::blocks {

// ---------------------------------------------------------------- time step and segment sums

mx::array stateSpaceTimeStep(const mx::array& dt, const mx::array& dtBias, float min, float max) {
  auto v = mx::add(dt, dtBias);
  // log(exp(v) + exp(0)) is softplus, computed without overflow for large v; v = 0 gives about
  // 0.693 before the clip.
  auto s = mx::logaddexp(v, mx::array(0.0f, v.dtype()));
  return mx::clip(s, mx::array(min, s.dtype()), mx::array(max, s.dtype()));
}

// Entry [i, j] of the result is the sum of v over positions j + 1 to i, the total a value written
// at j gathers by the time i reads it. For v = [1, 2, 3], entry [2, 0] is 2 + 3 = 5, entry [2, 1]
// is 3 and the diagonal is 0. Entries above the diagonal are 0 too, so callers must cut them off
// themselves.
mx::array segmentSum(const mx::array& v0, const std::optional<mx::array>& mask) {
  mx::array v = v0;
  // A masked position adds nothing to the sums that run across it, so the state does not decay
  // there.
  if (mask) v = mx::multiply(v, mx::expand_dims(*mask, 1));
  const int l = v.shape(-1);
  auto V = mx::repeat(mx::expand_dims(v, -1), l, -1);
  // Row k of V holds v[k] in each column; keeping only k > j makes the running sum down column j
  // start just after j.
  V = mx::tril(V, -1);
  auto sg = mx::cumsum(V, -2);
  if (!mask) return sg;
  auto q = mx::logical_and(mx::expand_dims(*mask, -2), mx::expand_dims(*mask, -1));
  q = mx::expand_dims(q, 1);
  // A pair with a masked end becomes minus infinity, which the caller's exp turns into a weight of
  // 0.
  return mx::where(q, sg, mx::array(-std::numeric_limits<float>::infinity(), sg.dtype()));
}

// ---------------------------------------------------------------- quadratic form

namespace {

void checkShapes(const mx::array& x, const mx::array& B, const mx::array& C, const mx::array& dt) {
  if (x.ndim() != 4 || B.ndim() != 4 || C.ndim() != 4 || dt.ndim() != 3)
    throw std::invalid_argument("state-space update: x, B, C and dt need 4, 4, 4 and 3 axes, got " +
                                shapeText(x.shape()) + ", " + shapeText(B.shape()) + ", " + shapeText(C.shape()) +
                                ", " + shapeText(dt.shape()));
  // Heads share B and C by group, so h = 32 with g = 8 gives 4 heads to a group. The test for g <
  // 1 comes first to keep the remainder from dividing by zero.
  const int h = x.shape(2), g = B.shape(2);
  if (g < 1 || h % g != 0)
    throw std::invalid_argument("state-space update: " + std::to_string(h) +
                                " heads are not a whole multiple of " + std::to_string(g) + " groups");
}

}  // namespace

// Unrolls the recurrence: output i is the sum over j <= i of (C_i . B_j) * exp(A * (dt_j+1 + ... +
// dt_i)) * dt_j * x_j, plus the skip term D * x_i and, when there is one, the decayed incoming
// state read through C_i. This avoids a loop over positions, but ldec and M hold l * l values per
// head, so memory grows with the square of the block length.
std::pair<mx::array, mx::array> stateSpaceQuadratic(const mx::array& x, const mx::array& aLog, const mx::array& B,
                                                    const mx::array& C, const mx::array& D, const mx::array& dt,
                                                    const mx::array& dtBias, TimeStepLimit limit,
                                                    const std::optional<mx::array>& state,
                                                    const std::optional<mx::array>& mask) {
  checkShapes(x, B, C, dt);
  const int b = x.shape(0), l = x.shape(1), h = x.shape(2), dh = x.shape(3);
  const int g = B.shape(2), n = B.shape(3), r = h / g;
  auto dtp = stateSpaceTimeStep(dt, dtBias, limit.min, limit.max);  // [b, l, h]
  auto A = mx::negative(mx::exp(aLog));
  auto Bt = mx::transpose(B, {0, 2, 3, 1});  // [b, g, n, l]
  auto Ct = mx::swapaxes(C, 1, 2);           // [b, g, l, n]
  auto CB = mx::matmul(Ct, Bt);              // [b, g, l, l]
  // Repeats each group's matrix for its r heads, side by side, so head q uses group q / r. The
  // kernel path relies on the same head order.
  auto CBh = r == 1 ? CB : mx::repeat(CB, r, 1);
  auto dtA = mx::multiply(dtp, mx::reshape(A, {1, 1, h}));  // [b, l, h]
  auto ldec = mx::exp(segmentSum(mx::swapaxes(dtA, 1, 2), mask));  // [b, h, l, l]
  // Above the diagonal the unmasked segment sums are 0 and their exp is 1, so without this tril
  // later positions would leak into earlier outputs.
  auto M = mx::tril(mx::multiply(CBh, ldec), 0);
  auto dtx = mx::multiply(mx::reshape(dtp, {b, l, h, 1}), x);  // [b, l, h, dh]
  auto y = mx::swapaxes(mx::matmul(M, mx::swapaxes(dtx, 1, 2)), 1, 2);
  // Decay from every position to the end of the block.
  auto decay = mx::transpose(mx::slice(ldec, {0, 0, l - 1, 0}, {b, h, l, l}), {0, 3, 1, 2});  // [b, l, h, 1]
  auto Bh = mx::swapaxes(r == 1 ? Bt : mx::repeat(Bt, r, 1), 2, 3);                           // [b, h, l, n]
  auto weighted = mx::swapaxes(mx::swapaxes(mx::multiply(dtx, decay), 1, 2), 2, 3);          // [b, h, dh, l]
  // The matrix product sums over positions, giving the state after the last one: each input,
  // already scaled by its time step, decays to the end of the block and is spread over the n state
  // entries by its B.
  auto next = mx::matmul(weighted, Bh);                                                       // [b, h, dh, n]
  if (state) {
    // P at position i is the decay over steps 0 to i. It includes step i itself, because the
    // recurrence decays the old state before it adds the new input.
    auto P = mx::exp(mx::cumsum(dtA, -2));  // [b, l, h]
    auto last = mx::reshape(mx::slice(P, {0, l - 1, 0}, {b, l, h}), {b, h, 1, 1});
    next = mx::add(next, mx::multiply(last, *state));
    // Splitting the heads into g groups of r lets C broadcast over the heads of its group; the
    // product is [b, l, g, r, dh, 1], which the reshape folds back to heads.
    auto yp = mx::matmul(mx::reshape(*state, {b, 1, g, r, dh, n}), mx::reshape(C, {b, l, g, 1, n, 1}));
    yp = mx::reshape(yp, {b, l, h, dh});
    y = mx::add(y, mx::multiply(mx::expand_dims(P, -1), yp));
  }
  y = mx::add(y, mx::multiply(x, mx::reshape(D, {1, 1, h, 1})));
  return {y, next};
}

// ---------------------------------------------------------------- the native kernel

namespace {

// One state row: next[s] = decay * state[s] + xdt * B[s] stored, returns sum next[s] * C[s]
// (the unrounded float values).
using RowFn = float (*)(const void* in, void* out, const float* B, const float* C, int n, float decay, float xdt);

// The portable version, and the reference for the vector ones, whose tail loops repeat it. The sum
// uses v before it is converted to Out, so a half-precision state does not also round the output.
template <class In, class Out>
float rowScalar(const void* inp, void* outp, const float* B, const float* C, int n, float decay, float xdt) {
  const In* s = static_cast<const In*>(inp);
  Out* so = static_cast<Out*>(outp);
  float acc = 0;
  for (int i = 0; i < n; ++i) {
    const float v = decay * static_cast<float>(s[i]) + xdt * B[i];
    so[i] = Out(v);
    acc += v * C[i];
  }
  return acc;
}

// These attributes let single functions use the instruction sets without building the whole file
// for them. Such a function may run only on a CPU that has the features, which rowFor checks
// before it returns one.
#define SSM_AVX512 __attribute__((target("avx512f")))
#define SSM_AVX2 __attribute__((target("avx2,fma,f16c")))

SSM_AVX512 inline __m512 load16(const float* p) { return _mm512_loadu_ps(p); }
SSM_AVX512 inline __m512 load16(const mx::bfloat16_t* p) {
  auto h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  // A bfloat16 is the upper half of a float32, so widening and shifting left by 16 restores the
  // value exactly.
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}
SSM_AVX512 inline __m512 load16(const mx::float16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
SSM_AVX512 inline void store16(float* p, __m512 v) { _mm512_storeu_ps(p, v); }
SSM_AVX512 inline void store16(mx::bfloat16_t* p, __m512 v) {
  // Round to nearest even, as the scalar conversion does.
  auto u = _mm512_castps_si512(v);
  // Adding 0x7fff plus the lowest kept bit carries only when rounding up is right. For a tie the
  // lower half is 0x8000: with an even kept part it becomes 0xffff and does not carry, with an odd
  // one it becomes 0x10000 and does.
  auto lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
  u = _mm512_srli_epi32(_mm512_add_epi32(u, _mm512_add_epi32(lsb, _mm512_set1_epi32(0x7fff))), 16);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtepi32_epi16(u));
}
SSM_AVX512 inline void store16(mx::float16_t* p, __m512 v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}

template <class In, class Out>
SSM_AVX512 float row512(const void* inp, void* outp, const float* B, const float* C, int n, float decay, float xdt) {
  const In* s = static_cast<const In*>(inp);
  Out* so = static_cast<Out*>(outp);
  const __m512 vd = _mm512_set1_ps(decay), vx = _mm512_set1_ps(xdt);
  __m512 acc = _mm512_setzero_ps();
  int i = 0;
  // Whole groups of 16 go through the vector loop and the rest through the scalar one: n = 40
  // takes two vector rounds and 8 single steps. The last loads therefore never reach past the row.
  for (; i + 16 <= n; i += 16) {
    const __m512 v = _mm512_fmadd_ps(vd, load16(s + i), _mm512_mul_ps(vx, _mm512_loadu_ps(B + i)));
    store16(so + i, v);
    acc = _mm512_fmadd_ps(v, _mm512_loadu_ps(C + i), acc);
  }
  float a = _mm512_reduce_add_ps(acc);
  for (; i < n; ++i) {
    const float v = decay * static_cast<float>(s[i]) + xdt * B[i];
    so[i] = Out(v);
    a += v * C[i];
  }
  return a;
}

SSM_AVX2 inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
SSM_AVX2 inline __m256 load8(const mx::bfloat16_t* p) {
  auto h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}
SSM_AVX2 inline __m256 load8(const mx::float16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
SSM_AVX2 inline void store8(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
SSM_AVX2 inline void store8(mx::bfloat16_t* p, __m256 v) {
  auto u = _mm256_castps_si256(v);
  auto lsb = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
  u = _mm256_srli_epi32(_mm256_add_epi32(u, _mm256_add_epi32(lsb, _mm256_set1_epi32(0x7fff))), 16);
  // The shift leaves values of at most 0xffff, so the saturating pack changes none of them.
  // Packing the two 128-bit halves explicitly keeps the elements in order, which the 256-bit pack,
  // working within lanes, would not.
  auto packed = _mm_packus_epi32(_mm256_castsi256_si128(u), _mm256_extracti128_si256(u, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), packed);
}
SSM_AVX2 inline void store8(mx::float16_t* p, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}

template <class In, class Out>
SSM_AVX2 float row256(const void* inp, void* outp, const float* B, const float* C, int n, float decay, float xdt) {
  const In* s = static_cast<const In*>(inp);
  Out* so = static_cast<Out*>(outp);
  const __m256 vd = _mm256_set1_ps(decay), vx = _mm256_set1_ps(xdt);
  __m256 acc = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_fmadd_ps(vd, load8(s + i), _mm256_mul_ps(vx, _mm256_loadu_ps(B + i)));
    store8(so + i, v);
    acc = _mm256_fmadd_ps(v, _mm256_loadu_ps(C + i), acc);
  }
  // Adds the eight lanes by halving: 8 to 4, then 2, then 1.
  __m128 q = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  q = _mm_add_ps(q, _mm_movehl_ps(q, q));
  q = _mm_add_ss(q, _mm_shuffle_ps(q, q, 1));
  float a = _mm_cvtss_f32(q);
  for (; i < n; ++i) {
    const float v = decay * static_cast<float>(s[i]) + xdt * B[i];
    so[i] = Out(v);
    a += v * C[i];
  }
  return a;
}

template <class In, class Out>
RowFn rowFor() {
  // Tries the widest set first. The 256-bit version needs all three features, since it uses fused
  // multiply-adds and the half-precision conversions as well as AVX2.
  const auto& f = mx::cpu::features();
  if (f.avx512f) return row512<In, Out>;
  if (f.avx2 && f.fma && f.f16c) return row256<In, Out>;
  return rowScalar<In, Out>;
}

// Shared by rowFor, which throws on other types, and by stateSpaceUpdate, which sends them to the
// quadratic form instead.
bool stateType(mx::Dtype t) { return t == mx::float32 || t == mx::bfloat16 || t == mx::float16; }

template <class In>
RowFn rowForOut(mx::Dtype out) {
  if (out == mx::float32) return rowFor<In, float>();
  if (out == mx::bfloat16) return rowFor<In, mx::bfloat16_t>();
  // Any other type lands here as float16, so the caller must have checked with stateType first.
  return rowFor<In, mx::float16_t>();
}

RowFn rowFor(mx::Dtype in, mx::Dtype out) {
  if (!stateType(in) || !stateType(out))
    throw std::invalid_argument("ssm_kernel: states must be float32, bfloat16 or float16");
  if (in == mx::float32) return rowForOut<float>(out);
  if (in == mx::bfloat16) return rowForOut<mx::bfloat16_t>(out);
  return rowForOut<mx::float16_t>(out);
}

std::vector<float> floats(const mx::array& a) {
  std::vector<float> out(a.size());
  if (!out.empty()) mx::convert_elements(a.data_ptr(), a.dtype(), out.data(), mx::float32, a.size());
  return out;
}

// Grid (32, Dh, b * H): one state row per (batch-and-head pair, head-dimension row); the
// 32 lanes of a row are one vector loop here.
void ssmKernelBody(mx::fast::KernelCall& call) {
  const int Dh = call.template_int("Dh"), Ds = call.template_int("Ds");
  // G is the number of heads in a group, not the number of groups: the caller passes h / g.
  const int H = call.template_int("H"), G = call.template_int("G");
  const mx::array& X = call.input("X");
  const mx::array& stateIn = call.input("state_in");
  mx::array& out = call.output("out");
  mx::array& stateOut = call.output("state_out");
  const int64_t pairs = std::get<2>(call.grid);
  // The loop below works on raw pointers with offsets made from these sizes, so a mismatch has to
  // throw before any row is touched. Testing H and G for being positive first also keeps the
  // divisions valid.
  if (Dh < 1 || Ds < 1 || H < 1 || G < 1 || H % G != 0 || pairs % H != 0 ||
      X.size() != static_cast<size_t>(pairs * Dh) || stateIn.size() != static_cast<size_t>(pairs * Dh * Ds) ||
      call.input("B").size() != static_cast<size_t>(pairs / G * Ds) || call.input("C").size() != call.input("B").size() ||
      call.input("dt").size() != static_cast<size_t>(pairs) || call.input("A_log").size() != static_cast<size_t>(H) ||
      call.input("D").size() != static_cast<size_t>(H) || out.size() != X.size() || stateOut.size() != stateIn.size())
    throw std::invalid_argument("ssm_kernel: inputs do not match the template sizes");
  const auto x = floats(X), Bf = floats(call.input("B")), Cf = floats(call.input("C"));
  const auto dt = floats(call.input("dt")), aLog = floats(call.input("A_log")), D = floats(call.input("D"));
  const RowFn row = rowFor(stateIn.dtype(), stateOut.dtype());
  const auto* sin = static_cast<const unsigned char*>(stateIn.data_ptr());
  auto* sout = static_cast<unsigned char*>(stateOut.data_ptr());
  const size_t inSize = stateIn.itemsize(), outSize = stateOut.itemsize();
  std::vector<float> y(static_cast<size_t>(pairs * Dh));
  const int64_t rows = pairs * Dh;
  // Per batch-and-head pair: its decay exp(A * dt').
  std::vector<float> decays(static_cast<size_t>(pairs));
  // The Dh rows of a pair share one decay, so the two exponentials run once per pair. dt is
  // already the clipped time step here, not the raw projection.
  for (int64_t k = 0; k < pairs; ++k) decays[k] = std::exp(-std::exp(aLog[k % H]) * dt[k]);
  // 16384 / Ds rows hold about 16384 state values whatever the row length: Ds = 64 gives 256 rows,
  // and very long rows still give 1. Each row writes its own stretch of sout and its own y[r], so
  // rows can run in any order.
  mx::parallel_for(rows, std::max<int64_t>(1, 16384 / Ds), [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const int64_t k = r / Dh;
      const int hi = static_cast<int>(k % H);
      // Pairs run through the heads of batch 0, then batch 1, so k / G counts groups across
      // batches. With 8 heads in 2 groups, G = 4, and pair 13 (batch 1, head 5) gives 3, which is
      // batch 1, group 1.
      const int64_t gi = k / G;
      const float t = dt[k];
      const float decay = decays[k];
      const float xv = x[r];
      const size_t e = static_cast<size_t>(r) * Ds;
      // Offsets are in bytes, with separate sizes for input and output because the two state types
      // may differ.
      const float acc = row(sin + e * inSize, sout + e * outSize, Bf.data() + gi * Ds, Cf.data() + gi * Ds, Ds, decay,
                            xv * t);
      y[r] = acc + xv * D[hi];
    }
  });
  mx::convert_elements(y.data(), mx::float32, out.data_ptr(), out.dtype(), y.size());
}

}  // namespace

SSMKernelManager::SSMKernelManager() {
  // The body is registered before the kernel of the same name is created from it. The input and
  // output names in the next call must match those ssmKernelBody asks for.
  mx::fast::register_kernel("ssm_kernel", ssmKernelBody);
  ssmKernel = mx::fast::metal_kernel("ssm_kernel", {"X", "A_log", "B", "C", "D", "dt", "state_in"},
                                     {"out", "state_out"}, "", "", true, false);
}

const SSMKernelManager& SSMKernelManager::shared() {
  // Built once, on first use, which the language makes thread-safe for a local static. The object
  // is never deleted, so it stays usable while other statics are destroyed at exit.
  static const SSMKernelManager* manager = new SSMKernelManager();
  return *manager;
}

// ---------------------------------------------------------------- gradient of the kernel

namespace {

// The kernel's step written with array operations (float32): its gradient.
std::vector<mx::array> stateSpaceStepPlain(const std::vector<mx::array>& in, int groups) {
  auto f = [](const mx::array& a) { return mx::astype(a, mx::float32); };
  // The order of the inputs is that of the kernel's input list and of the step call in
  // stateSpaceUpdate; gradients come back in the same order, so the three must change together.
  const mx::array x = f(in[0]), aLog = f(in[1]), B = f(in[2]), C = f(in[3]), D = f(in[4]), dtp = f(in[5]);
  const mx::array state = f(in[6]);
  const int b = x.shape(0), h = x.shape(2), dh = x.shape(3), n = B.shape(3), r = h / groups;
  auto heads = [&](const mx::array& m) {  // [b, 1, g, n] -> [b, h, 1, n]
    auto e = r == 1 ? m : mx::repeat(m, r, 2);
    return mx::reshape(e, {b, h, 1, n});
  };
  auto t = mx::reshape(dtp, {b, h, 1, 1});
  auto decay = mx::exp(mx::multiply(mx::negative(mx::exp(mx::reshape(aLog, {1, h, 1, 1}))), t));
  auto xh = mx::reshape(x, {b, h, dh, 1});
  // The state is updated before the output reads it, as in the row functions. Any change to their
  // formula has to be made here too, or the gradient will no longer match the forward pass.
  auto next = mx::add(mx::multiply(decay, state), mx::multiply(mx::multiply(xh, t), heads(B)));
  auto y = mx::add(mx::sum(mx::multiply(next, heads(C)), -1), mx::multiply(mx::reshape(x, {b, h, dh}),
                                                                         mx::reshape(D, {1, h, 1})));
  return {mx::reshape(y, {b, 1, h, dh}), next};
}

}  // namespace

// ---------------------------------------------------------------- choice of path

std::pair<mx::array, mx::array> stateSpaceUpdate(const mx::array& x, const mx::array& aLog, const mx::array& B,
                                                 const mx::array& C, const mx::array& D, const mx::array& dt,
                                                 const mx::array& dtBias, TimeStepLimit limit,
                                                 const std::optional<mx::array>& state,
                                                 const std::optional<mx::array>& mask) {
  checkShapes(x, B, C, dt);
  // Half-precision checkpoints run the recurrence in float32 and keep a float32 state; the
  // output returns to the input's type.
  if (x.dtype() != mx::float32) {
    auto f = [](const mx::array& a) { return mx::astype(a, mx::float32); };
    // The inner call sees a float32 x, so the recursion goes one level deep. The mask is passed on
    // without a cast.
    auto [y, next] = stateSpaceUpdate(f(x), f(aLog), f(B), f(C), f(D), f(dt), f(dtBias), limit,
                                      state ? std::optional<mx::array>(f(*state)) : std::nullopt, mask);
    return {mx::astype(y, x.dtype()), next};
  }
  const int n = B.shape(3);
  // The kernel takes one position and needs a state to step from, so a first call without one goes
  // to the quadratic form, which also builds that state. The row length must fill whole sets of 32
  // lanes: n = 64 qualifies, n = 48 does not.
  if (x.shape(1) == 1 && state && n % 32 == 0 && stateType(x.dtype()) && stateType(state->dtype())) {
    const auto& manager = SSMKernelManager::shared();
    if (manager.ssmKernel) {
      const int b = x.shape(0), h = x.shape(2), dh = x.shape(3), g = B.shape(2);
      const mx::Dtype T = x.dtype();
      // Computed outside the custom gradient, so dt and dtBias get theirs through the ordinary
      // operations, starting from the gradient of dtp.
      auto dtp = stateSpaceTimeStep(dt, dtBias, limit.min, limit.max);
      const mx::fast::CustomKernelFunction& kernel = *manager.ssmKernel;
      const mx::Shape stateShape = state->shape();
      // The kernel, differentiated through the same step written with array operations.
      auto step = mx::custom_vjp(
          [=](const std::vector<mx::array>& in) {
            // The third grid size, b * h, is the number of pairs the kernel body loops over, and
            // dh is its rows per pair.
            return kernel(in, {{b, 1, h, dh}, stateShape}, {T, T}, {32, dh, b * h}, {32, 8, 1},
                          {{"T", T}, {"Dh", dh}, {"Ds", n}, {"H", h}, {"G", h / g}}, std::nullopt, false, {});
          },
          [=](const std::vector<mx::array>& in, const std::vector<mx::array>& cot, const std::vector<mx::array>&) {
            // Differentiates the plain step at the same inputs. Its outputs are float32, so the
            // incoming gradients are cast to match.
            return mx::vjp([=](const std::vector<mx::array>& p) { return stateSpaceStepPlain(p, g); }, in,
                           {mx::astype(cot[0], mx::float32), mx::astype(cot[1], mx::float32)})
                .second;
          });
      auto outs = step({x, aLog, B, C, D, dtp, *state});
      return {outs[0], outs[1]};
    }
  }
  return stateSpaceQuadratic(x, aLog, B, C, D, dt, dtBias, limit, state, mask);
}

// ---------------------------------------------------------------- convolution

mx::array stateSpaceConv(const mx::nn::Conv1d& conv, int kernelSize, const mx::array& xBC0,
                         const std::optional<mx::array>& mask, ArraysCache* cache) {
  mx::array xBC = xBC0;
  // Zeroing before the history is joined keeps masked inputs out of this output and also out of
  // the ones computed from the cache later.
  if (mask) xBC = mx::where(mx::expand_dims(*mask, -1), xBC, mx::zeros_like(xBC));
  const int b = xBC.shape(0), c = xBC.shape(2), keep = std::max(kernelSize - 1, 0);
  mx::array history = cache && (*cache)[0] ? *(*cache)[0] : mx::zeros({b, keep, c}, xBC.dtype());
  auto padded = mx::concatenate({history, xBC}, 1);
  if (cache) {
    const int T = padded.shape(1);
    // Keeps the last kernelSize - 1 inputs, old ones included when the block is short: kernelSize
    // = 4 and one new position after 3 old ones give T = 4 and keep entries 1 to 3. A kernel of 1
    // keeps an empty history.
    cache->setSlot(0, mx::slice(padded, {0, std::max(T - keep, 0), 0}, {b, T, c}));
  }
  return mx::nn::silu(conv(padded));
}

}  // namespace lm::blocks
