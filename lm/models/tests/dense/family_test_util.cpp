/*
 * Gives the dense family tests reproducible random weights, a check of cached decoding against a
 * full pass, and tiny model folders loaded through the shared factory. randomize fills a model and
 * hands back the same tensors by name, so a test can pass them to a plain reference computation or
 * to loadTiny and then compare logits. The error helpers run a load or a callable and turn what it
 * throws into a string or a recorded test failure.
 */
#include "family_test_util.h"

#include <random>

#include "lm/models/llm_model_factory.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace lm::famtest {

std::map<std::string, mx::array> randomize(mx::nn::Module& model, uint64_t seed) {
  mx::random::seed(seed);
  // Packed codes come from this generator, float tensors from the library's. It takes the low 32
  // bits of the seed, so seeds that differ only higher up give the same codes.
  std::mt19937 rng(static_cast<uint32_t>(seed));
  std::vector<std::pair<std::string, mx::array>> values;
  for (const auto& [k, v] : mx::nn::flatten(model.parameters())) {
    if (v.dtype() == mx::uint8) {
      std::vector<uint8_t> bytes(v.size());
      std::uniform_int_distribution<int> code(0, 2);
      // Four codes of two bits each, lowest bits first: 2, 0, 1, 1 give 2 + 0 + 16 + 64 = 82. The
      // pattern 3 is not drawn.
      for (auto& b : bytes) b = static_cast<uint8_t>(code(rng) | code(rng) << 2 | code(rng) << 4 | code(rng) << 6);
      values.emplace_back(k, mx::array(bytes.begin(), v.shape(), mx::uint8));
    } else if (k.find("norm") != std::string::npos && k.size() > 7 && k.substr(k.size() - 7) == ".weight") {
      // The length test in the condition protects the unsigned k.size() - 7, which would wrap for
      // a shorter name and make substr throw.
      values.emplace_back(k, mx::random::uniform(0.5f, 1.5f, v.shape(), mx::float32));
    } else if (k.find("weight_scale") != std::string::npos) {
      values.emplace_back(k, mx::random::uniform(0.02f, 0.08f, v.shape(), mx::float32));
    } else {
      values.emplace_back(k, mx::multiply(mx::random::normal(v.shape(), mx::float32), mx::array(0.3f)));
    }
  }
  model.update(mx::nn::unflatten(values), mx::nn::VerifyUpdate::none);
  mx::nn::eval(model);
  return {values.begin(), values.end()};
}

void expectCachedEqualsFull(LanguageModel& model, int vocab, int n) {
  auto ids = tokens(n, vocab, 5);
  auto full = model(ids, nullptr);
  ASSERT_EQ(full.shape(), (mx::Shape{1, n, vocab}));
  const float tol = 1e-4f * maxAbs(full) + 1e-5f;
  auto cache = model.newCache(nullptr);
  // Needs n >= 5. The loop below goes on at position 5 and must keep the order, since the cache
  // stands in for the earlier tokens.
  auto first = model(mx::slice(ids, {0, 0}, {1, 5}), &cache);
  EXPECT_LT(maxAbsDiff(first, mx::slice(full, {0, 0, 0}, {1, 5, vocab})), tol);
  for (int i = 5; i < n; ++i) {
    auto step = model(mx::slice(ids, {0, i}, {1, i + 1}), &cache);
    EXPECT_LT(maxAbsDiff(step, mx::slice(full, {0, i, 0}, {1, i + 1, vocab})), tol) << "position " << i;
  }
  // Each token must be counted once: with n = 12, the prompt adds 5 and the seven steps add 1
  // each.
  for (const auto& c : cache) EXPECT_EQ(c->offset(), n);
}

namespace {
std::filesystem::path writeTiny(const testing::TempFolder& t, const std::string& name, const ConfigJSON& config,
                                const std::map<std::string, mx::array>& weights,
                                const fixtures::TokenizerFixture& tokenizer = {}) {
  auto folder = t.model(name);
  std::filesystem::create_directories(folder);
  fixtures::writeText(folder / "config.json", config.dump(2));
  fixtures::writeTokenizer(folder, tokenizer);
  fixtures::writeWeights(folder, weights);
  return folder;
}
}  // namespace

ModelContext loadTiny(const testing::TempFolder& t, const std::string& name, const ConfigJSON& config,
                      const std::map<std::string, mx::array>& weights,
                      const fixtures::TokenizerFixture& tokenizer) {
  auto folder = writeTiny(t, name, config, weights, tokenizer);
  return LLMModelFactory::shared()->load(t.hub(), ModelConfiguration::fromDirectory(folder), {});
}

std::string loadError(const testing::TempFolder& t, const std::string& name, const ConfigJSON& config,
                      const std::map<std::string, mx::array>& weights) {
  try {
    loadTiny(t, name, config, weights);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

void expectDecodingError(const std::function<void()>& f, DecodingError::Kind kind, const std::string& path,
                         const char* message) {
  try {
    f();
    ADD_FAILURE() << "decoded; expected an error at " << path;
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), kind) << path << ": " << e.what();
    EXPECT_EQ(e.pathText(), path);
    if (message) EXPECT_STREQ(e.what(), message);
  }
}

void expectBuildError(const std::function<void()>& f, const std::string& mentions) {
  try {
    f();
    ADD_FAILURE() << "built; expected an error mentioning " << mentions;
  } catch (const DecodingError& e) {
    // This handler has to precede the general one, so that a failed decode is not taken for a
    // refusal by the constructor just because its text contains the mention.
    ADD_FAILURE() << "decoding error instead of a build error: " << e.what();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(mentions), std::string::npos) << e.what();
  }
}

int fixtureVocab() { return fixtures::tokenizerVocabularySize(); }

}  // namespace lm::famtest
