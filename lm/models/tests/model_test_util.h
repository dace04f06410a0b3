#pragma once
// Shared pieces of the family tests: random weights for a built network, tiny model
// folders loaded through the factory, plain-op reference computations (linear maps,
// norms, rotary embedding, attention) and the cached-versus-full comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/models/llm_model_factory.h"
#include "lm/runtime/config/decoding.h"
#include "mx/nn/layers.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "mx/transforms.h"
#include "test_folders.h"

namespace lm::modeltest {

inline ConfigJSON merged(ConfigJSON base, const ConfigJSON& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (it.value().is_null())
      base.erase(it.key());
    else
      base[it.key()] = it.value();
  }
  return base;
}

inline std::set<std::string> parameterNames(const mx::nn::Module& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : mx::nn::flatten(m.parameters())) out.insert(k);
  return out;
}

inline std::map<std::string, mx::Shape> parameterShapes(const mx::nn::Module& m) {
  std::map<std::string, mx::Shape> out;
  for (const auto& [k, v] : mx::nn::flatten(m.parameters())) out[k] = v.shape();
  return out;
}

// Every parameter redrawn: matrices uniform in +-0.3, biases in +-0.2, norm weights in
// [0.5, 1.5] (away from one, so a misplaced norm shows), embeddings normal.
inline WeightMap randomWeights(const mx::nn::Module& m, uint64_t seed) {
  WeightMap out;
  uint64_t n = 0;
  for (const auto& [k, v] : mx::nn::flatten(m.parameters())) {
    auto key = mx::random::key(seed * 7919 + n++);
    const bool norm = k.find("norm") != std::string::npos;
    mx::array a = norm && k.ends_with(".weight") ? mx::random::uniform(0.5f, 1.5f, v.shape(), mx::float32, key)
                  : k.ends_with(".bias")         ? mx::random::uniform(-0.2f, 0.2f, v.shape(), mx::float32, key)
                  : k.find("embed") != std::string::npos
                      ? mx::random::normal(v.shape(), mx::float32, 0.0f, 1.0f, key)
                      : mx::random::uniform(-0.3f, 0.3f, v.shape(), mx::float32, key);
    out.emplace(k, a);
  }
  return out;
}

inline void load(mx::nn::Module& m, const WeightMap& w) {
  std::vector<std::pair<std::string, mx::array>> items(w.begin(), w.end());
  m.update(mx::nn::unflatten(items), mx::nn::VerifyUpdate::none);
  mx::nn::eval(m);
}

inline WeightMap astype(const WeightMap& w, mx::Dtype t) {
  WeightMap out;
  for (const auto& [k, v] : w) out.emplace(k, mx::astype(v, t));
  return out;
}

inline bool quantizable(const std::string& k, const mx::array& v) {
  return k.ends_with(".weight") && v.ndim() >= 2 && v.shape(-1) % 32 == 0 && k.find("norm") == std::string::npos;
}

// Affine 4-bit, group 32, of every weight of a linear map, expert layer or embedding
// (those whose input width is a multiple of 32): "<p>.weight" packed, "<p>.scales", "<p>.biases".
inline WeightMap quantized(const WeightMap& w, std::set<std::string>* quantizedLayers = nullptr) {
  WeightMap out;
  for (const auto& [k, v] : w) {
    if (quantizable(k, v)) {
      auto q = mx::quantize(v, 32, 4);
      const std::string p = k.substr(0, k.size() - 7);
      out.emplace(p + ".weight", q[0]);
      out.emplace(p + ".scales", q[1]);
      out.emplace(p + ".biases", q[2]);
      if (quantizedLayers) quantizedLayers->insert(p);
    } else {
      out.emplace(k, v);
    }
  }
  return out;
}

// The dequantized values of quantized(w), as plain tensors.
inline WeightMap roundTripped(const WeightMap& w) {
  WeightMap out;
  for (const auto& [k, v] : w) {
    if (quantizable(k, v)) {
      auto q = mx::quantize(v, 32, 4);
      out.emplace(k, mx::dequantize(q[0], q[1], q[2], 32, 4));
    } else {
      out.emplace(k, v);
    }
  }
  return out;
}

// A model folder: config.json (with "quantization" when asked), tokenizer, weights.
inline std::filesystem::path writeFolder(const testing::TempFolder& t, const std::string& name, ConfigJSON config,
                                         const WeightMap& weights, bool quantizedWeights = false) {
  auto folder = t.model(name);
  if (quantizedWeights) config["quantization"] = {{"group_size", 32}, {"bits", 4}};
  fixtures::writeTokenizer(folder, fixtures::TokenizerFixture{});
  fixtures::writeText(folder / "config.json", config.dump(2));
  fixtures::writeWeights(folder, std::map<std::string, mx::array>(weights.begin(), weights.end()));
  return folder;
}

inline ModelContext loadFolder(const testing::TempFolder& t, const std::filesystem::path& folder) {
  return LLMModelFactory::shared()->load(t.hub(), ModelConfiguration::fromDirectory(folder), {});
}

// The factory's message for the folder, or "" when it loads.
inline std::string loadError(const testing::TempFolder& t, const std::filesystem::path& folder) {
  try {
    loadFolder(t, folder);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

inline mx::array tokens(int n, int vocab, uint64_t seed) {
  auto t = mx::random::randint(0, vocab, {1, n}, mx::int32, mx::random::key(seed));
  mx::eval(t);
  return t;
}

inline float maxAbsDiff(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32)))).item<float>();
}
inline float maxAbs(const mx::array& a) { return mx::max(mx::abs(mx::astype(a, mx::float32))).item<float>(); }

#define EXPECT_CLOSE(actual, expected, rel)                                                         \
  do {                                                                                              \
    auto a_ = (actual);                                                                             \
    auto e_ = (expected);                                                                           \
    ASSERT_EQ(a_.shape(), e_.shape());                                                              \
    EXPECT_LE(::lm::modeltest::maxAbsDiff(a_, e_), (rel) * ::lm::modeltest::maxAbs(e_) + 1e-6f); \
  } while (0)

// A prompt of 5 tokens through fresh caches, then one token per step: every step's
// logits equal the same positions of one pass without caches.
inline void expectCachedEqualsFull(LanguageModel& model, int vocab, int n = 10, uint64_t seed = 5) {
  auto ids = tokens(n, vocab, seed);
  auto full = model(ids, nullptr);
  ASSERT_EQ(full.shape(), (mx::Shape{1, n, vocab}));
  auto cache = model.newCache(nullptr);
  auto first = model(mx::slice(ids, {0, 0}, {1, 5}), &cache);
  EXPECT_CLOSE(first, mx::slice(full, {0, 0, 0}, {1, 5, vocab}), 1e-4f);
  for (int i = 5; i < n; ++i) {
    auto step = model(mx::slice(ids, {0, i}, {1, i + 1}), &cache);
    EXPECT_CLOSE(step, mx::slice(full, {0, i, 0}, {1, i + 1, vocab}), 1e-4f);
  }
  EXPECT_EQ(cache[0]->offset(), n);
}

// The prompt through prepare in windows of `chunk`, then one token per step: the logits of
// every position from the last prefill window on equal the full pass.
inline void expectChunkedPrefillEqualsFull(LanguageModel& model, const mx::array& ids, int chunk, int prompt) {
  const int n = ids.shape(1), vocab = model(mx::slice(ids, {0, 0}, {1, 1}), nullptr).shape(-1);
  auto full = model(ids, nullptr);
  auto cache = model.newCache(nullptr);
  auto prepared = model.prepare(LMInput(mx::reshape(mx::slice(ids, {0, 0}, {1, prompt}), {prompt})), cache, chunk);
  ASSERT_TRUE(prepared.isTokens());
  auto rest = prepared.text().tokens;
  if (rest.ndim() == 1) rest = mx::expand_dims(rest, 0);
  const int first = prompt - rest.shape(-1);
  EXPECT_CLOSE(model(rest, &cache), mx::slice(full, {0, first, 0}, {1, prompt, vocab}), 1e-4f);
  for (int i = prompt; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_CLOSE(model(mx::slice(ids, {0, i}, {1, i + 1}), &cache), mx::slice(full, {0, i, 0}, {1, i + 1, vocab}),
                 1e-4f);
  }
}

// ---------------------------------------------------------------- plain-op references

inline mx::array refLinear(const mx::array& x, const mx::nn::Linear& l) {
  auto y = mx::matmul(x, mx::transpose(l.weight));
  return l.bias ? mx::add(y, *l.bias) : y;
}

inline mx::array refRMSNorm(const mx::array& x, const mx::array& w, float eps) {
  auto ms = mx::mean(mx::square(x), -1, true);
  return mx::multiply(mx::multiply(x, mx::rsqrt(mx::add(ms, mx::array(eps)))), w);
}

inline mx::array refLayerNorm(const mx::array& x, const mx::array& w, const mx::array& b, float eps) {
  auto mu = mx::mean(x, -1, true);
  auto d = mx::subtract(x, mu);
  auto var = mx::mean(mx::square(d), -1, true);
  return mx::add(mx::multiply(mx::multiply(d, mx::rsqrt(mx::add(var, mx::array(eps)))), w), b);
}

// Rotation of the first `dims` features of x [B, H, L, D] at positions offset..: pair j
// turns by p * scale * base^(-2j/dims), or p * scale / periods[j]; traditional pairs are
// adjacent (2j, 2j+1), otherwise (j, j + dims/2). The first `dims` features are
// multiplied by `magnitude` first.
inline mx::array refRope(const mx::array& x, int dims, bool traditional, float base, float scale, int offset,
                         const std::optional<std::vector<float>>& periods = std::nullopt, float magnitude = 1.0f) {
  const int B = x.shape(0), H = x.shape(1), L = x.shape(2), D = x.shape(3);
  const int half = dims / 2;
  std::vector<float> angles(static_cast<size_t>(L) * half);
  for (int p = 0; p < L; ++p)
    for (int j = 0; j < half; ++j) {
      const double inv = periods ? 1.0 / (*periods)[j] : std::pow(static_cast<double>(base), -2.0 * j / dims);
      angles[static_cast<size_t>(p) * half + j] = static_cast<float>((offset + p) * static_cast<double>(scale) * inv);
    }
  auto a = mx::array(angles.data(), {L, half}, mx::float32);
  auto c = mx::cos(a), s = mx::sin(a);
  auto rot = mx::multiply(mx::slice(x, {0, 0, 0, 0}, {B, H, L, dims}), mx::array(magnitude));
  mx::array x1 = rot, x2 = rot;
  if (traditional) {
    auto pairs = mx::reshape(rot, {B, H, L, half, 2});
    x1 = mx::reshape(mx::slice(pairs, {0, 0, 0, 0, 0}, {B, H, L, half, 1}), {B, H, L, half});
    x2 = mx::reshape(mx::slice(pairs, {0, 0, 0, 0, 1}, {B, H, L, half, 2}), {B, H, L, half});
  } else {
    x1 = mx::slice(rot, {0, 0, 0, 0}, {B, H, L, half});
    x2 = mx::slice(rot, {0, 0, 0, half}, {B, H, L, dims});
  }
  auto o1 = mx::subtract(mx::multiply(x1, c), mx::multiply(x2, s));
  auto o2 = mx::add(mx::multiply(x1, s), mx::multiply(x2, c));
  mx::array rotated = traditional ? mx::reshape(mx::stack({o1, o2}, -1), {B, H, L, dims})
                                  : mx::concatenate({o1, o2}, -1);
  if (dims == D) return rotated;
  return mx::concatenate({rotated, mx::slice(x, {0, 0, 0, dims}, {B, H, L, D})}, -1);
}

// Causal attention of q [B, H, L, D] over k, v [B, K, L, D]; kv head g serves query
// heads g*H/K .. (g+1)*H/K - 1. With a window w, position i sees i - w + 1 .. i only.
inline mx::array refAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                              std::optional<int> window = std::nullopt, std::optional<float> softCap = std::nullopt) {
  const int H = q.shape(1), K = k.shape(1), L = q.shape(2);
  auto kk = mx::repeat(k, H / K, 1), vv = mx::repeat(v, H / K, 1);
  auto scores = mx::multiply(mx::matmul(mx::astype(q, mx::float32), mx::astype(mx::transpose(kk, {0, 1, 3, 2}), mx::float32)),
                             mx::array(scale));
  if (softCap) scores = mx::multiply(mx::tanh(mx::divide(scores, mx::array(*softCap))), mx::array(*softCap));
  auto rows = mx::reshape(mx::arange(L, mx::int32), {L, 1});
  auto cols = mx::reshape(mx::arange(L, mx::int32), {1, L});
  auto visible = mx::less_equal(cols, rows);
  if (window) visible = mx::logical_and(visible, mx::greater(cols, mx::subtract(rows, mx::array(*window))));
  scores = mx::where(visible, scores, mx::array(-1e30f));
  return mx::matmul(mx::softmax(scores, -1), mx::astype(vv, mx::float32));
}

// [B, L, H*D] -> [B, H, L, D] and back.
inline mx::array heads(const mx::array& x, int h) {
  return mx::transpose(mx::reshape(x, {x.shape(0), x.shape(1), h, -1}), {0, 2, 1, 3});
}
inline mx::array merge(const mx::array& x) {
  return mx::reshape(mx::transpose(x, {0, 2, 1, 3}), {x.shape(0), x.shape(2), -1});
}

inline mx::array silu(const mx::array& x) { return mx::multiply(x, mx::sigmoid(x)); }

}  // namespace lm::modeltest
