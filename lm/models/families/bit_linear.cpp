/*
 * Multiplies float inputs by a ternary weight matrix that packs four two-bit codes into each byte.
 * The layer hands its parameters to bitLinearMatmul, which checks shapes, flattens the leading
 * axes and launches a kernel held by a process-wide manager. The kernel body spreads the pairs of
 * input row and packed row over threads, computes four sums per pair with a routine chosen for the
 * CPU, and writes them scaled. Each packed row feeds four outputs that lie a quarter of the output
 * width apart, and the kernel and the stored weights must agree on that layout.
 */
#include "lm/models/families/bit_linear.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "mx/cpu.h"
#include "mx/half.h"
#include "mx/ops.h"
#include "mx/parallel.h"

namespace lm {

namespace {

// The four sums of one packed row against one input row: s[k] = sum_i x[i] * (code_k - 1).
inline __attribute__((always_inline)) void ternaryRowBody(const float* x, const uint8_t* w, int64_t K, float* s) {
  // The lowest two bits belong to the first sum, and codes 0, 1 and 2 mean -1, 0 and +1. The byte
  // 134, binary 10 00 01 10, thus adds +v, 0, -v and +v to s0 through s3.
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (int64_t i = 0; i < K; ++i) {
    const int b = w[i];
    const float v = x[i];
    s0 += v * static_cast<float>((b & 3) - 1);
    s1 += v * static_cast<float>(((b >> 2) & 3) - 1);
    s2 += v * static_cast<float>(((b >> 4) & 3) - 1);
    s3 += v * static_cast<float>(((b >> 6) & 3) - 1);
  }
  s[0] = s0;
  s[1] = s1;
  s[2] = s2;
  s[3] = s3;
}

void ternaryRowDefault(const float* x, const uint8_t* w, int64_t K, float* s) { ternaryRowBody(x, w, K, s); }

// The body is force-inlined so that it is compiled again under this function's target. The
// function may run only on a CPU with these features, which ternaryRow makes sure of.
__attribute__((target("avx2,fma"))) void ternaryRowAvx2(const float* x, const uint8_t* w, int64_t K, float* s) {
  ternaryRowBody(x, w, K, s);
}

__attribute__((target("avx512f,avx512bw"))) void ternaryRowAvx512(const float* x, const uint8_t* w, int64_t K,
                                                                   float* s) {
  ternaryRowBody(x, w, K, s);
}

using RowFn = void (*)(const float*, const uint8_t*, int64_t, float*);

// Tries the widest instruction set first and demands each feature named in the matching target
// attribute, since running an unsupported instruction would abort the process.
RowFn ternaryRow() {
  const auto& f = mx::cpu::features();
  if (f.avx512f && f.avx512bw) return ternaryRowAvx512;
  if (f.avx2 && f.fma) return ternaryRowAvx2;
  return ternaryRowDefault;
}

// Reads just the first element, in whichever float type it is stored; a float64 value is narrowed
// to float.
float readScalar(const mx::array& a) {
  switch (a.dtype()) {
    case mx::float32: return a.data<float>()[0];
    case mx::float16: return static_cast<float>(a.data<mx::float16_t>()[0]);
    case mx::bfloat16: return static_cast<float>(a.data<mx::bfloat16_t>()[0]);
    case mx::float64: return static_cast<float>(a.data<double>()[0]);
    default: throw std::invalid_argument("bitlinear_matmul: weight_scale must be a floating-point array");
  }
}

// Where results go: the output's storage, typed once before the parallel loop (the
// array's accessors may evaluate and must not run on pool threads).
struct OutputWriter {
  mx::Dtype type;
  void* data;
  void store(int64_t index, float value) const {
    switch (type) {
      case mx::float16: static_cast<mx::float16_t*>(data)[index] = mx::float16_t(value); break;
      case mx::bfloat16: static_cast<mx::bfloat16_t*>(data)[index] = mx::bfloat16_t(value); break;
      case mx::float64: static_cast<double*>(data)[index] = value; break;
      // Stands for float32, the one other type that writerFor lets through.
      default: static_cast<float*>(data)[index] = value; break;
    }
  }
};

OutputWriter writerFor(mx::array& out) {
  switch (out.dtype()) {
    case mx::float32: return {mx::float32, out.data<float>()};
    case mx::float16: return {mx::float16, out.data<mx::float16_t>()};
    case mx::bfloat16: return {mx::bfloat16, out.data<mx::bfloat16_t>()};
    case mx::float64: return {mx::float64, out.data<double>()};
    default: throw std::invalid_argument("bitlinear_matmul: the output must be a floating-point array");
  }
}

// Grid (32, N * O / 4, 1): one point of the middle axis per (input row, packed row); the
// 32 lanes of the first axis are one CPU task here.
void bitlinearKernelBody(mx::fast::KernelCall& call) {
  const mx::array& x = call.input("x");
  const mx::array& packed = call.input("packed_weights");
  const mx::array& scaleArray = call.input("weight_scale");
  mx::array& out = call.output("out");
  if (x.dtype() != mx::float32 || packed.dtype() != mx::uint8)
    throw std::invalid_argument("bitlinear_matmul: x must be float32 and packed_weights uint8");
  const int64_t K = call.template_int("in_features");
  const int64_t O = call.template_int("out_features");
  const bool invert = call.template_bool("invert_weight_scales");
  // Number of packed rows, each covering four outputs.
  const int64_t Q = O / 4;
  const int64_t rows = std::get<1>(call.grid);
  // Q is tested first because the remainder divides by it. For 8 outputs, 3 inputs and 2 input
  // rows, Q is 2 and the grid has 4 points, so x must hold 6 floats and the packed weights at
  // least 6 bytes.
  if (Q < 1 || rows % Q != 0 || x.size() != static_cast<size_t>(rows / Q * K) ||
      packed.size() < static_cast<size_t>(Q * K))
    throw std::invalid_argument("bitlinear_matmul: inputs do not match in_features and out_features");
  const float s = readScalar(scaleArray);
  // An inverted scale divides the sums. The reciprocal is taken once, so a stored 4 becomes a
  // factor of 0.25 for every output.
  const float scale = invert ? 1.0f / s : s;
  // Raw pointers are fetched before the loop for the same reason as the writer's.
  const float* px = x.data<float>();
  const uint8_t* pw = packed.data<uint8_t>();
  const RowFn row = ternaryRow();
  const OutputWriter writer = writerFor(out);
  // Rows of one input row sit together so its activations stay in cache.
  mx::parallel_for(rows, 16, [&](int64_t begin, int64_t end) {
    float sums[4];
    for (int64_t tid = begin; tid < end; ++tid) {
      // The flat index runs through all packed rows of one input row before the next. With Q = 2,
      // index 3 is input row 1 and packed row 1.
      const int64_t b = tid / Q, p = tid % Q;
      row(px + b * K, pw + p * K, K, sums);
      // With 8 outputs and Q = 2, packed row 1 yields outputs 1, 3, 5 and 7 of its input row. No
      // two grid points share an output index, so the threads need no lock.
      for (int k = 0; k < 4; ++k) writer.store(b * O + p + k * Q, sums[k] * scale);
    }
  });
}

}  // namespace

// The CPU body is registered under the same name as the kernel created next, before anything can
// launch it.
BitLinearKernelManager::BitLinearKernelManager() {
  mx::fast::register_kernel("bitlinear_matmul", bitlinearKernelBody);
  bitlinearKernel = mx::fast::metal_kernel("bitlinear_matmul", {"x", "packed_weights", "weight_scale"}, {"out"}, "",
                                           "", true, false);
}

// The static is initialised once even if several threads arrive together. It is never deleted, so
// it stays usable while other statics are destroyed at exit.
const BitLinearKernelManager& BitLinearKernelManager::shared() {
  static const BitLinearKernelManager* manager = new BitLinearKernelManager();
  return *manager;
}

mx::array bitLinearMatmul(const mx::array& x, const mx::array& packedWeights, const mx::array& weightScale,
                          int64_t outFeatures, bool invertWeightScales) {
  if (x.ndim() < 1) throw std::invalid_argument("BitLinear: the input needs at least one axis");
  const int K = x.shape(-1);
  // Packed weights are [rows, inputs] with four outputs per row, so rows * 4 must cover the
  // requested outputs.
  if (packedWeights.ndim() != 2 || packedWeights.shape(1) != K || packedWeights.shape(0) * 4 < outFeatures)
    throw std::invalid_argument("BitLinear: packed weights of shape [" + std::to_string(packedWeights.shape(0)) +
                                ", " + std::to_string(packedWeights.ndim() > 1 ? packedWeights.shape(1) : 0) +
                                "] do not fit an input of width " + std::to_string(K) + " and " +
                                std::to_string(outFeatures) + " outputs");
  if (weightScale.size() < 1) throw std::invalid_argument("BitLinear: weight_scale is empty");
  // All axes but the last are folded into one batch axis and restored at the end: [2, 5, K] runs
  // as [10, K] and returns as [2, 5, O]. A plain vector gives N = 1 and returns [O].
  mx::Shape lead(x.shape().begin(), x.shape().end() - 1);
  int N = 1;
  for (int d : lead) N *= d;
  auto x2 = mx::astype(mx::reshape(x, {N, K}), mx::float32);
  // The result takes the type of weight_scale, not that of the input, which is converted to
  // float32 because the kernel body accepts nothing else.
  const mx::Dtype T = weightScale.dtype();
  const int O = static_cast<int>(outFeatures);
  auto outs = BitLinearKernelManager::shared().bitlinearKernel(
      {x2, packedWeights, weightScale}, {{N, O}}, {T}, {32, N * O / 4, 1}, {32, 1, 1},
      {{"T", T}, {"invert_weight_scales", invertWeightScales}, {"in_features", K}, {"out_features", O}}, std::nullopt,
      false, {});
  lead.push_back(O);
  return mx::reshape(outs[0], lead);
}

BitLinear::BitLinear(int64_t inFeatures_, int64_t outFeatures_, bool hasBias, bool invertWeightScales_)
    : inFeatures(inFeatures_),
      outFeatures(outFeatures_),
      invertWeightScales(invertWeightScales_),
      weight(mx::zeros({1}, mx::uint8)),
      weightScale(mx::array({1.0f}, {1}, mx::float32)) {
  // The packing needs output widths divisible by 4, and the upper bounds keep the later
  // conversions to int in range.
  if (inFeatures < 1 || outFeatures < 4 || outFeatures % 4 != 0 || inFeatures > (int64_t{1} << 30) ||
      outFeatures > (int64_t{1} << 30))
    throw std::invalid_argument("BitLinear: the output width must be a positive multiple of 4 and the input width "
                                "positive, got " +
                                std::to_string(inFeatures) + " -> " + std::to_string(outFeatures));
  // Rounds up to whole packed rows; for the multiples of 4 admitted above this equals outFeatures
  // / 4, for example floor(11 * 0.25) = 2 for 8 outputs.
  const int P = static_cast<int>(std::floor((static_cast<double>(outFeatures) + 3) * 0.25));
  weight = mx::zeros({P, static_cast<int>(inFeatures)}, mx::uint8);
  if (hasBias) bias = mx::zeros({static_cast<int>(outFeatures)}, mx::float32);
  register_parameter("weight", weight);
  register_parameter("bias", bias);
  register_parameter("weight_scale", weightScale);
}

mx::array BitLinear::operator()(const mx::array& x) const {
  auto y = bitLinearMatmul(x, weight, weightScale, outFeatures, invertWeightScales);
  // The bias is added after scaling, so weight_scale does not affect it.
  return bias ? mx::add(y, *bias) : y;
}

}  // namespace lm
