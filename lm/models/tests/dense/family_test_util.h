#pragma once
// Helpers of the dense family tests: configurations with changes, models with random
// weights, the cached-against-full check, tiny folders loaded through the factory, and
// expected configuration errors.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "../model_test_util.h"
#include "../test_folders.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/factory/model_factory.h"
#include "mx/array.h"

namespace lm::famtest {

// base with the entries of change set (a null value removes the key).
inline ConfigJSON with(ConfigJSON base, const ConfigJSON& change) { return modeltest::merged(std::move(base), change); }

// Replaces every parameter with random values (norm weights near 1, uint8 tensors random
// ternary codes, others small normals) and returns them by checkpoint name.
std::map<std::string, mx::array> randomize(mx::nn::Module& model, uint64_t seed);

using modeltest::maxAbs;
using modeltest::maxAbsDiff;
using modeltest::tokens;

// Five prompt tokens at once, then one per step, through newCache's caches, against one
// pass over all n tokens without caches.
void expectCachedEqualsFull(LanguageModel& model, int vocab, int n = 12);

// Writes config.json, the weights and the tokenizer to a fresh folder and loads it
// through the shared factory.
ModelContext loadTiny(const testing::TempFolder& t, const std::string& name, const ConfigJSON& config,
                      const std::map<std::string, mx::array>& weights,
                      const fixtures::TokenizerFixture& tokenizer = {});
// The factory's message, or "" when the folder loads.
std::string loadError(const testing::TempFolder& t, const std::string& name, const ConfigJSON& config,
                      const std::map<std::string, mx::array>& weights);

// f throws a DecodingError of that kind at that key path (and with that text when given).
void expectDecodingError(const std::function<void()>& f, DecodingError::Kind kind, const std::string& path,
                         const char* message = nullptr);
// f throws an error whose text contains `mentions`.
void expectBuildError(const std::function<void()>& f, const std::string& mentions);

// The tokenizer's vocabulary size: the vocabulary of factory-loaded fixtures.
int fixtureVocab();

}  // namespace lm::famtest
