#pragma once
// Helpers of the dense family tests beyond model_test_util.h: random networks, tiny model
// folders of float32 tensors, the cached-versus-full comparison from a prefix, a plain
// attention with a window and plain rotations to check against.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/models/llm_model_factory.h"
#include "lm/models/tests/model_test_util.h"
#include "lm/models/tests/test_folders.h"
#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/container/model_container.h"
#include "model_fixtures.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace lm::foldertest {

using modeltest::heads;
using modeltest::loadError;
using modeltest::loadFolder;
using modeltest::maxAbs;
using modeltest::maxAbsDiff;
using modeltest::merged;
using modeltest::parameterNames;
using modeltest::parameterShapes;
using modeltest::tokens;
// x / sqrt(mean(x²) + eps) * w.
inline mx::array rmsNorm(const mx::array& x, const mx::array& w, float eps) { return modeltest::refRMSNorm(x, w, eps); }

inline std::vector<float> values(const mx::array& a) {
  auto f = mx::contiguous(mx::astype(a, mx::float32));
  mx::eval(f);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// Norm weights away from one, so that a misplaced norm shows; everything evaluated.
inline void randomizeNorms(mx::nn::Module& model, uint64_t seed) {
  mx::random::seed(seed);
  std::vector<std::pair<std::string, mx::array>> norms;
  for (const auto& [k, v] : mx::nn::flatten(model.parameters()))
    if (k.find("norm") != std::string::npos)
      norms.emplace_back(k, mx::random::uniform(0.5f, 1.5f, v.shape(), mx::float32));
  model.update(mx::nn::unflatten(norms), mx::nn::VerifyUpdate::none);
  mx::nn::eval(model);
}

// Builds a model with seeded random weights.
template <class Model, class Configuration>
std::shared_ptr<Model> randomModel(const Configuration& configuration, uint64_t seed = 7) {
  mx::random::seed(seed);
  auto model = std::make_shared<Model>(configuration);
  randomizeNorms(*model, seed + 1);
  return model;
}

inline std::map<std::string, mx::array> parameterTensors(const mx::nn::Module& m) {
  std::map<std::string, mx::array> out;
  for (const auto& [k, v] : mx::nn::flatten(m.parameters())) out.emplace(k, v);
  return out;
}

inline std::set<std::string> keysOf(const WeightMap& w) {
  std::set<std::string> out;
  for (const auto& [k, v] : w) out.insert(k);
  return out;
}

// Feeds `prefix` tokens at once and the rest one at a time into `cache`; every step's
// logits must match the full pass without a cache.
inline void expectCachedEqualsFull(LanguageModel& model, KVCacheList cache, int vocab, int n, int prefix,
                                   uint64_t seed = 5) {
  auto ids = tokens(n, vocab, seed);
  auto full = model(ids, nullptr);
  ASSERT_EQ(full.shape(), (mx::Shape{1, n, vocab}));
  const float tol = 1e-4f * std::max(maxAbs(full), 1.0f);
  auto first = model(mx::slice(ids, {0, 0}, {1, prefix}), &cache);
  EXPECT_LT(maxAbsDiff(first, mx::slice(full, {0, 0, 0}, {1, prefix, vocab})), tol);
  for (int i = prefix; i < n; ++i) {
    auto step = model(mx::slice(ids, {0, i}, {1, i + 1}), &cache);
    EXPECT_LT(maxAbsDiff(step, mx::slice(full, {0, i, 0}, {1, i + 1, vocab})), tol) << "position " << i;
  }
}

// softmax(q kᵀ scale + mask) v with each key/value head serving Hq / Hkv query heads;
// query i (absolute position offset + i) sees keys j <= its position, and with a window
// only the last `window` of them.
inline mx::array referenceAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                                    std::optional<int> window = std::nullopt) {
  const int H = q.shape(1), Hkv = k.shape(1), L = q.shape(2), S = k.shape(2);
  auto kk = mx::repeat(k, H / Hkv, 1);
  auto vv = mx::repeat(v, H / Hkv, 1);
  auto scores = mx::multiply(mx::matmul(mx::astype(q, mx::float32), mx::transpose(mx::astype(kk, mx::float32), {0, 1, 3, 2})),
                             mx::array(scale));
  std::vector<float> mask(static_cast<size_t>(L) * S, 0.0f);
  for (int i = 0; i < L; ++i) {
    const int pos = S - L + i;
    for (int j = 0; j < S; ++j) {
      const bool visible = j <= pos && (!window || j > pos - *window);
      if (!visible) mask[static_cast<size_t>(i) * S + j] = -std::numeric_limits<float>::infinity();
    }
  }
  scores = mx::add(scores, mx::array(mask.data(), {L, S}, mx::float32));
  return mx::matmul(mx::softmax(scores, -1, true), mx::astype(vv, mx::float32));
}

// x Wᵀ (+ b) of a linear layer's parameters.
inline mx::array linear(const mx::array& x, const mx::array& w, const std::optional<mx::array>& b = std::nullopt) {
  auto y = mx::matmul(x, mx::transpose(w));
  return b ? mx::add(y, *b) : y;
}

// A folder with config.json, the tensors as float32 and the test tokenizer.
inline std::filesystem::path writeModelFolder(const testing::TempFolder& t, const std::string& name,
                                              const ConfigJSON& config, const std::map<std::string, mx::array>& tensors) {
  auto folder = t.model(name);
  std::filesystem::create_directories(folder);
  fixtures::writeText(folder / "config.json", config.dump(2));
  std::map<std::string, mx::array> stored;
  for (const auto& [k, v] : tensors) stored.emplace(k, mx::astype(v, mx::float32));
  fixtures::writeWeights(folder, stored);
  fixtures::writeTokenizer(folder, fixtures::TokenizerFixture{});
  return folder;
}

// The loaded network must give the logits of the reference network.
inline void expectSameLogits(LanguageModel& loaded, LanguageModel& reference, int vocab) {
  auto ids = tokens(6, vocab, 9);
  auto a = loaded(ids, nullptr);
  auto b = reference(ids, nullptr);
  EXPECT_LT(maxAbsDiff(a, b), 1e-4f * std::max(maxAbs(b), 1.0f));
}

// Runs `build` and expects InvalidConfigurationError (or a DecodingError) whose message
// contains `mentions`.
inline void expectRefused(const std::function<void()>& build, const std::string& mentions) {
  try {
    build();
    ADD_FAILURE() << "built; expected a refusal mentioning '" << mentions << "'";
  } catch (const InvalidConfigurationError& e) {
    EXPECT_NE(std::string(e.what()).find(mentions), std::string::npos) << e.what();
  } catch (const DecodingError& e) {
    const bool found =
        std::string(e.what()).find(mentions) != std::string::npos || e.pathText().find(mentions) != std::string::npos;
    EXPECT_TRUE(found) << e.what() << " at " << e.pathText();
  }
}

// Angles [L, D/2] of positions offset ... offset + L - 1 turned by scale / period_j.
inline mx::array ropeAngles(int L, int offset, const std::vector<float>& periods, float scale = 1.0f) {
  std::vector<float> a;
  for (int i = 0; i < L; ++i)
    for (float p : periods) a.push_back(static_cast<float>(offset + i) * scale / p);
  return mx::array(a.data(), {L, static_cast<int>(periods.size())}, mx::float32);
}

// The periods base^(2j/dims) of the plain rotary embedding.
inline std::vector<float> ropePeriods(int dims, float base) {
  std::vector<float> p;
  for (int j = 0; j < dims / 2; ++j) p.push_back(static_cast<float>(std::pow(double(base), 2.0 * j / dims)));
  return p;
}

// x [B, H, L, D] with element j of the first half paired with element j of the second,
// pair j at row i turned by angles[i, j].
inline mx::array rotateHalves(const mx::array& x, const mx::array& angles) {
  const int B = x.shape(0), H = x.shape(1), L = x.shape(2), D = x.shape(3);
  auto x1 = mx::slice(x, {0, 0, 0, 0}, {B, H, L, D / 2});
  auto x2 = mx::slice(x, {0, 0, 0, D / 2}, {B, H, L, D});
  auto c = mx::cos(angles), s = mx::sin(angles);
  return mx::concatenate({mx::subtract(mx::multiply(x1, c), mx::multiply(x2, s)),
                          mx::add(mx::multiply(x1, s), mx::multiply(x2, c))},
                         -1);
}

// [B, heads, L, D] -> [B, L, heads * D].
inline mx::array unheads(const mx::array& x) { return modeltest::merge(x); }

}  // namespace lm::foldertest
