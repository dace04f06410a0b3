#include "lm/models/blocks/bit_linear.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "mx/cpu.h"
#include "mx/half.h"
#include "mx/ops.h"
#include "mx/parallel.h"

namespace lm {

namespace {

// The four sums of one packed row against `rows` input rows (row r at x + r * K):
// s[4 * r + k] = sum_i x[r][i] * (code_k - 1). The reference every vector path must match.
void ternaryRowsDefault(const float* x, int rows, const uint8_t* w, int64_t K, float* s) {
  for (int r = 0; r < rows; ++r) {
    const float* xr = x + r * K;
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int64_t i = 0; i < K; ++i) {
      const int b = w[i];
      const float v = xr[i];
      s0 += v * static_cast<float>((b & 3) - 1);
      s1 += v * static_cast<float>(((b >> 2) & 3) - 1);
      s2 += v * static_cast<float>(((b >> 4) & 3) - 1);
      s3 += v * static_cast<float>(((b >> 6) & 3) - 1);
    }
    float* sr = s + 4 * r;
    sr[0] = s0;
    sr[1] = s1;
    sr[2] = s2;
    sr[3] = s3;
  }
}

// Runs f(R, rows x, sums) over the input rows in groups of 4 and one smaller group, R a
// std::integral_constant.
template <typename X, typename F>
void forRowGroups(const X* x, int rows, int64_t K, float* s, F&& f) {
  for (; rows >= 4; rows -= 4, x += 4 * K, s += 16) f(std::integral_constant<int, 4>{}, x, s);
  switch (rows) {
    case 3: f(std::integral_constant<int, 3>{}, x, s); break;
    case 2: f(std::integral_constant<int, 2>{}, x, s); break;
    case 1: f(std::integral_constant<int, 1>{}, x, s); break;
    default: break;
  }
}

// GCC 12 flags the undefined-vector idiom inside the intrinsic headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"

// The vector paths turn codes into weights with a table lookup: a byte widened to a lane
// indexes the table with its low bits, so fields 0 and 1 read the byte as it is and fields
// 2 and 3 the byte shifted down by 4.

// Up to 4 input rows share each decoded weight vector; one row runs two chunks at a time
// so that eight sums are in flight.
#define MX_BITLINEAR_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,fma")))

// Adds one chunk of 16 bytes (lanes outside m read as 0) to the sums of R rows.
template <int R>
MX_BITLINEAR_AVX512 inline __attribute__((always_inline)) void ternaryChunkAvx512(const float* x, int64_t K,
                                                                                  __m128i bytes, __mmask16 m,
                                                                                  __m512 (&acc)[R][4]) {
  const __m512 lo = _mm512_setr_ps(-1, 0, 1, 2, -1, 0, 1, 2, -1, 0, 1, 2, -1, 0, 1, 2);
  const __m512 hi = _mm512_setr_ps(-1, -1, -1, -1, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2);
  const __m512i b0 = _mm512_cvtepu8_epi32(bytes);
  const __m512i b2 = _mm512_srli_epi32(b0, 4);
  const __m512 w0 = _mm512_permutexvar_ps(b0, lo), w1 = _mm512_permutexvar_ps(b0, hi);
  const __m512 w2 = _mm512_permutexvar_ps(b2, lo), w3 = _mm512_permutexvar_ps(b2, hi);
  for (int r = 0; r < R; ++r) {
    const __m512 v = _mm512_maskz_loadu_ps(m, x + r * K);
    acc[r][0] = _mm512_fmadd_ps(v, w0, acc[r][0]);
    acc[r][1] = _mm512_fmadd_ps(v, w1, acc[r][1]);
    acc[r][2] = _mm512_fmadd_ps(v, w2, acc[r][2]);
    acc[r][3] = _mm512_fmadd_ps(v, w3, acc[r][3]);
  }
}

// Up to 4 input rows share each decoded weight vector; one row runs two chunks at a time
// so that eight sums are in flight.
template <int R>
MX_BITLINEAR_AVX512 void ternaryRowsAvx512T(const float* x, const uint8_t* w, int64_t K, float* s) {
  constexpr int C = R == 1 ? 2 : 1;  // chunks of 16 per step
  __m512 acc[C][R][4];
  for (int c = 0; c < C; ++c)
    for (int r = 0; r < R; ++r)
      for (int k = 0; k < 4; ++k) acc[c][r][k] = _mm512_setzero_ps();
  int64_t i = 0;
  for (; i + 16 * C <= K; i += 16 * C)
    for (int c = 0; c < C; ++c)
      ternaryChunkAvx512<R>(x + i + 16 * c, K, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i + 16 * c)),
                            0xFFFF, acc[c]);
  for (; i < K; i += 16) {
    // Lanes past the end read byte 0 (weight -1) against x = 0.
    const __mmask16 m = K - i >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (K - i)) - 1);
    ternaryChunkAvx512<R>(x + i, K, _mm_maskz_loadu_epi8(m, w + i), m, acc[0]);
  }
  for (int r = 0; r < R; ++r)
    for (int k = 0; k < 4; ++k) {
      __m512 a = acc[0][r][k];
      if constexpr (C == 2) a = _mm512_add_ps(a, acc[1][r][k]);
      s[4 * r + k] = _mm512_reduce_add_ps(a);
    }
}

void ternaryRowsAvx512(const float* x, int rows, const uint8_t* w, int64_t K, float* s) {
  forRowGroups(x, rows, K, s, [&](auto r, const float* xr, float* sr) { ternaryRowsAvx512T<r()>(xr, w, K, sr); });
}

template <int R>
__attribute__((target("avx2,fma"))) void ternaryRowsAvx2T(const float* x, const uint8_t* w, int64_t K, float* s) {
  // permutevar8x32 reads the low three bits: bit 2 (the next field's low bit) is ignored
  // by repeating the table.
  const __m256 table = _mm256_setr_ps(-1, 0, 1, 2, -1, 0, 1, 2);
  constexpr int C = R == 1 ? 2 : 1;
  __m256 acc[C][R][4];
  for (int c = 0; c < C; ++c)
    for (int r = 0; r < R; ++r)
      for (int k = 0; k < 4; ++k) acc[c][r][k] = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 * C <= K; i += 8 * C)
    for (int c = 0; c < C; ++c) {
      const __m256i b0 =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + i + 8 * c)));
      const __m256 w0 = _mm256_permutevar8x32_ps(table, b0);
      const __m256 w1 = _mm256_permutevar8x32_ps(table, _mm256_srli_epi32(b0, 2));
      const __m256 w2 = _mm256_permutevar8x32_ps(table, _mm256_srli_epi32(b0, 4));
      const __m256 w3 = _mm256_permutevar8x32_ps(table, _mm256_srli_epi32(b0, 6));
      for (int r = 0; r < R; ++r) {
        const __m256 v = _mm256_loadu_ps(x + r * K + i + 8 * c);
        acc[c][r][0] = _mm256_fmadd_ps(v, w0, acc[c][r][0]);
        acc[c][r][1] = _mm256_fmadd_ps(v, w1, acc[c][r][1]);
        acc[c][r][2] = _mm256_fmadd_ps(v, w2, acc[c][r][2]);
        acc[c][r][3] = _mm256_fmadd_ps(v, w3, acc[c][r][3]);
      }
    }
  for (int r = 0; r < R; ++r)
    for (int k = 0; k < 4; ++k) {
      __m256 a = acc[0][r][k];
      if constexpr (C == 2) a = _mm256_add_ps(a, acc[1][r][k]);
      const __m128 h = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
      const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
      s[4 * r + k] = _mm_cvtss_f32(_mm_add_ss(q, _mm_shuffle_ps(q, q, 1)));
    }
  if (i < K) {
    float tail[4 * R];
    for (int r = 0; r < R; ++r) ternaryRowsDefault(x + r * K + i, 1, w + i, K - i, tail + 4 * r);
    for (int j = 0; j < 4 * R; ++j) s[j] += tail[j];
  }
}

void ternaryRowsAvx2(const float* x, int rows, const uint8_t* w, int64_t K, float* s) {
  forRowGroups(x, rows, K, s, [&](auto r, const float* xr, float* sr) { ternaryRowsAvx2T<r()>(xr, w, K, sr); });
}

// Brain-float inputs on CPUs with pair dot products: weights decode to brain floats (the
// products are exact, as in float32) and 32 columns go per step. A 32-word table is indexed
// by the low five bits of each 16-bit lane.
#define MX_BITLINEAR_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16,fma")))

template <int R>
MX_BITLINEAR_BF16 inline __attribute__((always_inline)) void ternaryChunkBf16(const uint16_t* x, int64_t K,
                                                                              __m256i bytes, __mmask32 m,
                                                                              __m512 (&acc)[R][4]) {
  // bf16 of -1, 0, 1, 2: 0xBF80, 0, 0x3F80, 0x4000.
  const __m512i lo = _mm512_set4_epi32(0x40003F80, 0x0000BF80, 0x40003F80, 0x0000BF80);
  const __m512i hi = _mm512_set4_epi64(0x4000400040004000ll, 0x3F803F803F803F80ll, 0x0000000000000000ll,
                                       static_cast<long long>(0xBF80BF80BF80BF80ull));
  const __m512i b0 = _mm512_cvtepu8_epi16(bytes);
  const __m512i b2 = _mm512_srli_epi16(b0, 4);
  const __m512bh w0 = (__m512bh)_mm512_permutexvar_epi16(b0, lo), w1 = (__m512bh)_mm512_permutexvar_epi16(b0, hi);
  const __m512bh w2 = (__m512bh)_mm512_permutexvar_epi16(b2, lo), w3 = (__m512bh)_mm512_permutexvar_epi16(b2, hi);
  for (int r = 0; r < R; ++r) {
    const __m512bh v = (__m512bh)_mm512_maskz_loadu_epi16(m, x + r * K);
    acc[r][0] = _mm512_dpbf16_ps(acc[r][0], v, w0);
    acc[r][1] = _mm512_dpbf16_ps(acc[r][1], v, w1);
    acc[r][2] = _mm512_dpbf16_ps(acc[r][2], v, w2);
    acc[r][3] = _mm512_dpbf16_ps(acc[r][3], v, w3);
  }
}

template <int R>
MX_BITLINEAR_BF16 void ternaryRowsBf16T(const uint16_t* x, const uint8_t* w, int64_t K, float* s) {
  constexpr int C = R == 1 ? 2 : 1;  // chunks of 32 per step
  __m512 acc[C][R][4];
  for (int c = 0; c < C; ++c)
    for (int r = 0; r < R; ++r)
      for (int k = 0; k < 4; ++k) acc[c][r][k] = _mm512_setzero_ps();
  int64_t i = 0;
  for (; i + 32 * C <= K; i += 32 * C)
    for (int c = 0; c < C; ++c)
      ternaryChunkBf16<R>(x + i + 32 * c, K, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i + 32 * c)),
                          0xFFFFFFFFu, acc[c]);
  for (; i < K; i += 32) {
    const __mmask32 m = K - i >= 32 ? __mmask32(0xFFFFFFFFu) : __mmask32((1u << (K - i)) - 1);
    ternaryChunkBf16<R>(x + i, K, _mm256_maskz_loadu_epi8(m, w + i), m, acc[0]);
  }
  for (int r = 0; r < R; ++r)
    for (int k = 0; k < 4; ++k) {
      __m512 a = acc[0][r][k];
      if constexpr (C == 2) a = _mm512_add_ps(a, acc[1][r][k]);
      s[4 * r + k] = _mm512_reduce_add_ps(a);
    }
}

void ternaryRowsBf16(const uint16_t* x, int rows, const uint8_t* w, int64_t K, float* s) {
  forRowGroups(x, rows, K, s, [&](auto r, const uint16_t* xr, float* sr) { ternaryRowsBf16T<r()>(xr, w, K, sr); });
}

#pragma GCC diagnostic pop

using RowsFn = void (*)(const float*, int, const uint8_t*, int64_t, float*);

RowsFn ternaryRows() {
  const auto& f = mx::cpu::features();
  if (f.avx512f && f.avx512bw && f.avx512vl && f.fma) return ternaryRowsAvx512;
  if (f.avx2 && f.fma) return ternaryRowsAvx2;
  return ternaryRowsDefault;
}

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

// Grid (32, N * O / 4, 1): one point of the middle axis per (input row, packed row), as a
// GPU kernel would be launched; here the grid only gives the number of input rows.
void bitlinearKernelBody(mx::fast::KernelCall& call) {
  const mx::array& x = call.input("x");
  const mx::array& packed = call.input("packed_weights");
  const mx::array& scaleArray = call.input("weight_scale");
  mx::array& out = call.output("out");
  if ((x.dtype() != mx::float32 && x.dtype() != mx::bfloat16) || packed.dtype() != mx::uint8)
    throw std::invalid_argument("bitlinear_matmul: x must be float32 or bfloat16 and packed_weights uint8");
  const int64_t K = call.template_int("in_features");
  const int64_t O = call.template_int("out_features");
  const bool invert = call.template_bool("invert_weight_scales");
  const int64_t Q = O / 4;
  const int64_t rows = std::get<1>(call.grid);
  if (Q < 1 || rows % Q != 0 || x.size() != static_cast<size_t>(rows / Q * K) ||
      packed.size() < static_cast<size_t>(Q * K))
    throw std::invalid_argument("bitlinear_matmul: inputs do not match in_features and out_features");
  const float s = readScalar(scaleArray);
  const float scale = invert ? 1.0f / s : s;
  const uint8_t* pw = packed.data<uint8_t>();
  const auto& features = mx::cpu::features();
  const bool bf16Dot = x.dtype() == mx::bfloat16 && features.avx512f && features.avx512bw && features.avx512vl &&
                       features.avx512bf16 && features.fma;
  // Other paths read float32 activations: brain floats are widened once here.
  std::vector<float> widened;
  const float* px = nullptr;
  const uint16_t* pxh = nullptr;
  if (bf16Dot) {
    pxh = reinterpret_cast<const uint16_t*>(x.data<mx::bfloat16_t>());
  } else if (x.dtype() == mx::bfloat16) {
    const mx::bfloat16_t* h = x.data<mx::bfloat16_t>();
    widened.resize(x.size());
    for (size_t i = 0; i < widened.size(); ++i) widened[i] = static_cast<float>(h[i]);
    px = widened.data();
  } else {
    px = x.data<float>();
  }
  const RowsFn rowsFn = ternaryRows();
  const OutputWriter writer = writerFor(out);
  const int64_t N = rows / Q;
  // Split over packed rows so that each thread streams its share of the weights; input
  // rows go in blocks that stay in cache while the share's rows pass over them (one block
  // for a decode step: the weights are read once).
  constexpr int64_t kInputBlock = 16;
  mx::parallel_for(Q, 4, [&](int64_t begin, int64_t end) {
    float sums[kInputBlock * 4];
    for (int64_t b0 = 0; b0 < N; b0 += kInputBlock) {
      const int n = static_cast<int>(std::min(kInputBlock, N - b0));
      for (int64_t p = begin; p < end; ++p) {
        if (pxh)
          ternaryRowsBf16(pxh + b0 * K, n, pw + p * K, K, sums);
        else
          rowsFn(px + b0 * K, n, pw + p * K, K, sums);
        for (int b = 0; b < n; ++b)
          for (int k = 0; k < 4; ++k) writer.store((b0 + b) * O + p + k * Q, sums[b * 4 + k] * scale);
      }
    }
  });
}

}  // namespace

BitLinearKernelManager::BitLinearKernelManager() {
  mx::fast::register_kernel("bitlinear_matmul", bitlinearKernelBody);
  bitlinearKernel = mx::fast::metal_kernel("bitlinear_matmul", {"x", "packed_weights", "weight_scale"}, {"out"}, "",
                                           "", true, false);
}

const BitLinearKernelManager& BitLinearKernelManager::shared() {
  static const BitLinearKernelManager* manager = new BitLinearKernelManager();
  return *manager;
}

mx::array bitLinearMatmul(const mx::array& x, const mx::array& packedWeights, const mx::array& weightScale,
                          int64_t outFeatures, bool invertWeightScales) {
  if (x.ndim() < 1) throw std::invalid_argument("BitLinear: the input needs at least one axis");
  const int K = x.shape(-1);
  if (packedWeights.ndim() != 2 || packedWeights.shape(1) != K || packedWeights.shape(0) * 4 < outFeatures)
    throw std::invalid_argument("BitLinear: packed weights of shape [" + std::to_string(packedWeights.shape(0)) +
                                ", " + std::to_string(packedWeights.ndim() > 1 ? packedWeights.shape(1) : 0) +
                                "] do not fit an input of width " + std::to_string(K) + " and " +
                                std::to_string(outFeatures) + " outputs");
  if (weightScale.size() < 1) throw std::invalid_argument("BitLinear: weight_scale is empty");
  mx::Shape lead(x.shape().begin(), x.shape().end() - 1);
  int64_t rows = 1;
  for (int d : lead) rows *= d;
  const int O = static_cast<int>(outFeatures);
  const int64_t cells = rows * (O / 4);  // the kernel's grid holds 32-bit counts
  if (rows > std::numeric_limits<int>::max() || cells > std::numeric_limits<int>::max())
    throw std::invalid_argument("BitLinear: " + std::to_string(rows) + " input rows times " + std::to_string(O) +
                                " outputs are too many for one product");
  const int N = static_cast<int>(rows);
  auto x2 = mx::reshape(x, {N, K});
  if (x2.dtype() != mx::bfloat16) x2 = mx::astype(x2, mx::float32);
  const mx::Dtype T = weightScale.dtype();
  auto outs = BitLinearKernelManager::shared().bitlinearKernel(
      {x2, packedWeights, weightScale}, {{N, O}}, {T}, {32, static_cast<int>(cells), 1}, {32, 1, 1},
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
  if (inFeatures < 1 || outFeatures < 4 || outFeatures % 4 != 0 || inFeatures > (int64_t{1} << 30) ||
      outFeatures > (int64_t{1} << 30))
    throw std::invalid_argument("BitLinear: the output width must be a positive multiple of 4 and the input width "
                                "positive, got " +
                                std::to_string(inFeatures) + " -> " + std::to_string(outFeatures));
  const int P = static_cast<int>(std::floor((static_cast<double>(outFeatures) + 3) * 0.25));
  weight = mx::zeros({P, static_cast<int>(inFeatures)}, mx::uint8);
  if (hasBias) bias = mx::zeros({static_cast<int>(outFeatures)}, mx::float32);
  register_parameter("weight", weight);
  register_parameter("bias", bias);
  register_parameter("weight_scale", weightScale);
}

mx::array BitLinear::operator()(const mx::array& x) const {
  auto y = bitLinearMatmul(x, weight, weightScale, outFeatures, invertWeightScales);
  return bias ? mx::add(y, *bias) : y;
}

}  // namespace lm
