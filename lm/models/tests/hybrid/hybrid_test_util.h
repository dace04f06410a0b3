#pragma once
// Helpers of the hybrid family tests: tiny model folders written from a freshly built
// network's own parameters, and loading them through the factory.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "../test_folders.h"
#include "lm/models/llm_model_factory.h"
#include "lm/runtime/model/language_model.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "mx/transforms.h"

namespace lm::hybridtest {

inline WeightMap parametersOf(const mx::nn::Module& m) {
  WeightMap out;
  for (auto& [k, v] : mx::nn::flatten(m.parameters())) out.insert_or_assign(k, v);
  return out;
}

// config.json, the tokenizer and the given tensors.
inline std::filesystem::path writeFolder(const testing::TempFolder& t, const std::string& name,
                                         const nlohmann::json& config, const WeightMap& tensors) {
  auto folder = t.model(name);
  std::filesystem::create_directories(folder);
  fixtures::writeText(folder / "config.json", config.dump());
  fixtures::writeTokenizer(folder, fixtures::TokenizerFixture{});
  fixtures::writeWeights(folder, {tensors.begin(), tensors.end()});
  return folder;
}

inline ModelContext load(const testing::TempFolder& t, const std::filesystem::path& folder) {
  return LLMModelFactory::shared()->load(t.hub(), ModelConfiguration::fromDirectory(folder), {});
}

inline std::string loadError(const testing::TempFolder& t, const std::filesystem::path& folder) {
  try {
    load(t, folder);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

inline mx::array tokens(const std::vector<int32_t>& ids) {
  return mx::array(ids.begin(), {1, static_cast<int>(ids.size())}, mx::int32);
}

inline float maxAbsDiff(const mx::array& a, const mx::array& b) {
  auto d = mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))));
  mx::eval(d);
  return d.item<float>();
}

// Logits of the whole prompt in one pass equal those of a prefill of `split` tokens
// followed by one token at a time with the model's caches.
inline void expectCachedDecodingMatches(LanguageModel& model, const std::vector<int32_t>& ids, int split,
                                        float tol = 2e-4f) {
  auto full = model(tokens(ids), nullptr);
  mx::eval(full);
  auto cache = model.newCache(nullptr);
  std::vector<mx::array> pieces;
  pieces.push_back(model(tokens({ids.begin(), ids.begin() + split}), &cache));
  for (size_t i = split; i < ids.size(); ++i) pieces.push_back(model(tokens({ids[i]}), &cache));
  auto stepwise = mx::concatenate(pieces, 1);
  EXPECT_EQ(stepwise.shape(), full.shape());
  EXPECT_LT(maxAbsDiff(full, stepwise), tol);
}

}  // namespace lm::hybridtest
