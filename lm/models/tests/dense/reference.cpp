/*
 * Computes the building blocks of a transformer layer from basic array operations, so that model
 * tests have independent values to compare with. Inputs are [B, L, features]; heads splits them to
 * [B, H, L, D], rope and attention work on that layout, and merge undoes the split. The functions
 * keep no state and depend only on their arguments.
 */
#include "reference.h"

#include <cmath>

#include "mx/ops.h"

namespace lm::ref {

namespace {
mx::array f32(const mx::array& a) { return mx::astype(a, mx::float32); }
}  // namespace

// Weights are stored [out, in], hence the transpose. A missing weight throws from at(), while a
// missing bias just means there is none to add.
mx::array linear(const Weights& w, const std::string& path, const mx::array& x) {
  auto y = mx::matmul(f32(x), mx::transpose(f32(w.at(path + ".weight"))));
  if (auto b = w.find(path + ".bias"); b != w.end()) y = mx::add(y, f32(b->second));
  return y;
}

mx::array rmsNorm(const mx::array& x, const mx::array& weight, float eps) {
  auto xf = f32(x);
  // The mean keeps its axis with length 1 so that it broadcasts over the features. For x = (3, 4)
  // it is 12.5, and the result before the weight is about (0.849, 1.131).
  auto ms = mx::mean(mx::square(xf), -1, true);
  return mx::multiply(mx::multiply(xf, mx::rsqrt(mx::add(ms, mx::array(eps)))), f32(weight));
}

mx::array layerNorm(const mx::array& x, const mx::array& weight, const mx::array& bias, float eps) {
  auto xf = f32(x);
  auto mu = mx::mean(xf, -1, true);
  auto c = mx::subtract(xf, mu);
  // The variance divides by the number of features, not by one less, and eps is added inside the
  // root.
  auto var = mx::mean(mx::square(c), -1, true);
  return mx::add(mx::multiply(mx::multiply(c, mx::rsqrt(mx::add(var, mx::array(eps)))), f32(weight)), f32(bias));
}

mx::array silu(const mx::array& x) { return mx::multiply(x, mx::sigmoid(x)); }

mx::array rope(const mx::array& x, int dims, bool traditional, float base, float scale, int offset,
               const std::optional<std::vector<float>>& periods) {
  auto xf = f32(x);
  const int L = x.shape(2), D = x.shape(3), half = dims / 2;
  std::vector<float> inv(half);
  for (int j = 0; j < half; ++j)
    inv[j] = periods ? 1.0f / (*periods)[j] : std::pow(base, -2.0f * static_cast<float>(j) / static_cast<float>(dims));
  // The offset is added before scaling: offset 5, index 1 and scale 0.5 give position 3.
  auto pos = mx::multiply(mx::add(mx::arange(0, L, mx::float32), mx::array(static_cast<float>(offset))),
                          mx::array(scale));
  auto angle = mx::multiply(mx::reshape(pos, {L, 1}), mx::array(inv.begin(), {1, half}, mx::float32));  // [L, half]
  auto c = mx::cos(angle), s = mx::sin(angle);
  const int B = x.shape(0), H = x.shape(1);
  auto rotated = mx::slice(xf, {0, 0, 0, 0}, {B, H, L, dims});
  mx::array a = rotated, b = rotated;
  if (traditional) {
    // With dims 4, interleaved pairs are (x0, x1) and (x2, x3); the other layout pairs (x0, x2)
    // and (x1, x3).
    auto pairs = mx::reshape(rotated, {B, H, L, half, 2});
    a = mx::reshape(mx::slice(pairs, {0, 0, 0, 0, 0}, {B, H, L, half, 1}), {B, H, L, half});
    b = mx::reshape(mx::slice(pairs, {0, 0, 0, 0, 1}, {B, H, L, half, 2}), {B, H, L, half});
  } else {
    a = mx::slice(rotated, {0, 0, 0, 0}, {B, H, L, half});
    b = mx::slice(rotated, {0, 0, 0, half}, {B, H, L, dims});
  }
  auto ra = mx::subtract(mx::multiply(a, c), mx::multiply(b, s));
  auto rb = mx::add(mx::multiply(a, s), mx::multiply(b, c));
  mx::array out = traditional ? mx::reshape(mx::stack({ra, rb}, -1), {B, H, L, dims}) : mx::concatenate({ra, rb}, -1);
  // Features past dims are appended unrotated.
  if (dims < D) out = mx::concatenate({out, mx::slice(xf, {0, 0, 0, dims}, {B, H, L, D})}, -1);
  return out;
}

mx::array attention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                    std::optional<int> window) {
  const int H = q.shape(1), KV = k.shape(1), L = q.shape(2), S = k.shape(2);
  // Repeat each key/value head for its query heads.
  auto repeat = [&](const mx::array& a) {
    std::vector<mx::array> parts;
    for (int h = 0; h < H; ++h) {
      // With H = 4 and KV = 2, query heads 0 and 1 use key head 0, and 2 and 3 use head 1. H must
      // be a multiple of KV.
      const int g = h / (H / KV);
      parts.push_back(mx::slice(a, {0, g, 0, 0}, {a.shape(0), g + 1, S, a.shape(3)}));
    }
    return mx::concatenate(parts, 1);
  };
  auto scores = mx::multiply(mx::matmul(f32(q), mx::transpose(f32(repeat(k)), {0, 1, 3, 2})), mx::array(scale));
  std::vector<float> mask(static_cast<size_t>(L) * S);
  for (int i = 0; i < L; ++i)
    for (int j = 0; j < S; ++j) {
      // Queries are the last L of S positions: with S = 5 and L = 2, query 0 sits at key 3. A
      // window of 3 then shows it keys 1 to 3.
      const int qi = i + S - L;
      const bool visible = j <= qi && (!window || qi - j < *window);
      mask[static_cast<size_t>(i) * S + j] = visible ? 0.0f : -1e30f;
    }
  scores = mx::add(scores, mx::array(mask.begin(), {L, S}, mx::float32));
  return mx::matmul(mx::softmax(scores, -1), f32(repeat(v)));
}

mx::array heads(const mx::array& x, int n) {
  return mx::transpose(mx::reshape(x, {x.shape(0), x.shape(1), n, -1}), {0, 2, 1, 3});
}

mx::array merge(const mx::array& x) {
  // Heads must sit next to their features before flattening, or values from different positions
  // would mix.
  return mx::reshape(mx::transpose(x, {0, 2, 1, 3}), {x.shape(0), x.shape(2), -1});
}

}  // namespace lm::ref
