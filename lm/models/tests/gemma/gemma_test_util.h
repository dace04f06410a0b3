#pragma once
// Pieces of the Gemma family tests beyond model_test_util.h: random parameters, tiny model
// folders written from a network's own parameter tree, the cached-versus-full comparison
// in chunks and a plain computation of a Gemma decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../model_test_util.h"
#include "mx/nn/quantized.h"

namespace lm::gemmatest {

inline ConfigJSON merged(ConfigJSON base, const ConfigJSON& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
  return base;
}

using modeltest::loadError;
using modeltest::loadFolder;
using modeltest::maxAbs;
using modeltest::maxAbsDiff;
using modeltest::parameterNames;
using modeltest::tokens;

inline mx::array columns(const mx::array& a, int begin, int end) {
  mx::Shape start(a.ndim(), 0), stop = a.shape();
  start[1] = begin;
  stop[1] = end;
  return mx::slice(a, start, stop);
}

// Every parameter random: norm weights uniform in [normLo, normHi], other vectors and
// matrices uniform in +-1/sqrt(columns), embedding tables normal.
inline void randomize(mx::nn::Module& model, uint64_t seed, float normLo, float normHi) {
  std::vector<std::pair<std::string, mx::array>> values;
  uint64_t i = 0;
  for (const auto& [k, v] : mx::nn::flatten(model.parameters())) {
    auto key = mx::random::key(seed * 7919 + i++);
    const bool norm = k.find("norm") != std::string::npos;
    const bool table = k.find("embed_tokens") != std::string::npos;
    mx::array r = norm    ? mx::random::uniform(normLo, normHi, v.shape(), mx::float32, key)
                  : table ? mx::random::normal(v.shape(), mx::float32, 0.0f, 1.0f, key)
                          : mx::random::uniform(-1.0f, 1.0f, v.shape(), mx::float32, key) /
                                std::sqrt(static_cast<float>(v.shape(-1)));
    values.emplace_back(k, r);
  }
  model.update(mx::nn::unflatten(values), mx::nn::VerifyUpdate::none);
  mx::nn::eval(model);
}

inline WeightMap parametersOf(const mx::nn::Module& model) {
  WeightMap out;
  for (const auto& [k, v] : mx::nn::flatten(model.parameters())) out.insert_or_assign(k, v);
  return out;
}

// The checkpoint of a network: its parameters as `dtype`; with `bits`, the linear maps and
// embeddings whose rows split into groups of 64 stored packed with scales and biases.
// `dequantized` receives the values the packed tensors stand for.
inline WeightMap checkpointOf(mx::nn::Module& model, mx::Dtype dtype, std::optional<int> bits = std::nullopt,
                              WeightMap* dequantized = nullptr) {
  WeightMap out;
  for (auto& [k, v] : parametersOf(model)) out.insert_or_assign(k, mx::astype(v, dtype));
  if (dequantized) *dequantized = out;
  if (!bits) return out;
  for (const auto& [path, module] : model.named_modules()) {
    const bool layer = dynamic_cast<const mx::nn::Linear*>(module.get()) ||
                       dynamic_cast<const mx::nn::Embedding*>(module.get());
    if (!layer) continue;
    const std::string name = path + ".weight";
    auto it = out.find(name);
    if (it == out.end() || it->second.shape(-1) % 64 != 0) continue;
    auto parts = mx::quantize(it->second, 64, *bits);
    if (dequantized)
      dequantized->insert_or_assign(name, mx::dequantize(parts[0], parts[1], parts[2], 64, *bits));
    it->second = parts[0];
    out.insert_or_assign(path + ".scales", parts[1]);
    out.insert_or_assign(path + ".biases", parts[2]);
  }
  return out;
}

// config.json (with a "quantization" object for `bits`), the fixture tokenizer, weights.
inline std::filesystem::path writeFolder(const testing::TempFolder& t, const std::string& name, ConfigJSON config,
                                         const WeightMap& weights, std::optional<int> bits = std::nullopt) {
  auto folder = t.model(name);
  if (bits) config["quantization"] = {{"group_size", 64}, {"bits", *bits}};
  std::filesystem::create_directories(folder);
  fixtures::writeText(folder / "config.json", nlohmann::json::parse(config.dump()).dump(2));
  fixtures::writeTokenizer(folder, fixtures::TokenizerFixture{});
  fixtures::writeWeights(folder, std::map<std::string, mx::array>(weights.begin(), weights.end()));
  return folder;
}

// The logits of the whole sequence at once and, with fresh caches, of a first chunk of
// `prompt` tokens followed by `chunks` (sizes), then single tokens: the largest
// difference relative to the largest logit.
inline float cachedVersusFull(LanguageModel& model, const mx::array& ids, const mx::array& full, int prompt,
                              std::vector<int> chunks = {}, const GenerateParameters* parameters = nullptr) {
  const int n = ids.shape(1);
  auto cache = model.newCache(parameters);
  float worst = 0;
  int at = 0;
  auto step = [&](int len) {
    auto logits = model(columns(ids, at, at + len), &cache);
    worst = std::max(worst, maxAbsDiff(logits, columns(full, at, at + len)));
    at += len;
  };
  step(prompt);
  for (int c : chunks) step(c);
  while (at < n) step(1);
  return worst / maxAbs(full);
}


// ---------------------------------------------------------------- plain reference

// A decoder of the Gemma kind computed from the tensors by name with plain operations.
struct Reference {
  int H = 0, n = 0, k = 0, d = 0;
  float eps = 1e-6f;
  float embedScale = 1;
  bool fourNorms = false;   // norms after attention and around the feed-forward network
  bool qkNorm = false;      // per-head query and key norms
  bool tanhGelu = false;    // else the exact GELU
  float attnScale = 1;
  std::optional<float> attnCap, finalCap;
  std::vector<int> window;   // per layer; 0: none
  std::vector<float> base;   // rotary base per layer
  bool ownHead = false;      // "lm_head.weight", else the embedding table
};

inline mx::array refNorm(const mx::array& x, const mx::array& w, float eps) {
  auto r = mx::rsqrt(mx::add(mx::mean(mx::square(x), -1, true), mx::array(eps)));
  return mx::multiply(mx::multiply(x, r), mx::add(mx::array(1.0f), w));
}

// Half-split rotation of x [B, heads, L, D] at positions offset ... offset + L - 1.
inline mx::array refRope(const mx::array& x, int offset, float base) {
  const int D = x.shape(-1), L = x.shape(-2), half = D / 2;
  std::vector<float> c(L * half), s(L * half);
  for (int p = 0; p < L; ++p)
    for (int j = 0; j < half; ++j) {
      const double angle = (offset + p) * std::pow(static_cast<double>(base), -2.0 * j / D);
      c[p * half + j] = static_cast<float>(std::cos(angle));
      s[p * half + j] = static_cast<float>(std::sin(angle));
    }
  auto cosA = mx::array(c.data(), {L, half}, mx::float32), sinA = mx::array(s.data(), {L, half}, mx::float32);
  auto x1 = mx::slice(x, {0, 0, 0, 0}, {x.shape(0), x.shape(1), L, half});
  auto x2 = mx::slice(x, {0, 0, 0, half}, {x.shape(0), x.shape(1), L, D});
  return mx::concatenate({mx::subtract(mx::multiply(x1, cosA), mx::multiply(x2, sinA)),
                          mx::add(mx::multiply(x1, sinA), mx::multiply(x2, cosA))},
                         -1);
}

inline mx::array refLinear(const WeightMap& p, const std::string& name, const mx::array& x) {
  return mx::matmul(x, mx::transpose(p.at(name + ".weight")));
}

inline mx::array referenceLogits(const WeightMap& p, const Reference& r, const mx::array& ids) {
  const int L = ids.shape(1);
  auto table = p.at("model.embed_tokens.weight");
  auto h = mx::multiply(mx::reshape(mx::take(table, mx::reshape(ids, {L}), 0), {1, L, r.H}), mx::array(r.embedScale));
  for (size_t l = 0; l < r.window.size(); ++l) {
    const std::string pre = "model.layers." + std::to_string(l) + ".";
    auto norm = [&](const std::string& name, const mx::array& x) { return refNorm(x, p.at(pre + name + ".weight"), r.eps); };
    auto x = norm("input_layernorm", h);
    auto heads = [&](const char* proj, int count) {
      return mx::transpose(mx::reshape(refLinear(p, pre + "self_attn." + proj, x), {1, L, count, r.d}), {0, 2, 1, 3});
    };
    auto q = heads("q_proj", r.n), k = heads("k_proj", r.k), v = heads("v_proj", r.k);
    if (r.qkNorm) {
      q = refNorm(q, p.at(pre + "self_attn.q_norm.weight"), r.eps);
      k = refNorm(k, p.at(pre + "self_attn.k_norm.weight"), r.eps);
    }
    q = refRope(q, 0, r.base[l]);
    k = mx::repeat(refRope(k, 0, r.base[l]), r.n / r.k, 1);
    v = mx::repeat(v, r.n / r.k, 1);
    auto scores = mx::multiply(mx::matmul(q, mx::transpose(k, {0, 1, 3, 2})), mx::array(r.attnScale));
    if (r.attnCap) scores = mx::multiply(mx::tanh(mx::divide(scores, mx::array(*r.attnCap))), mx::array(*r.attnCap));
    std::vector<uint8_t> allowed(L * L);
    for (int i = 0; i < L; ++i)
      for (int j = 0; j < L; ++j) allowed[i * L + j] = j <= i && (r.window[l] == 0 || i - j < r.window[l]);
    auto mask = mx::astype(mx::array(allowed.data(), {L, L}, mx::uint8), mx::bool_);
    scores = mx::where(mask, scores, mx::array(-1e30f));
    auto att = mx::matmul(mx::softmax(scores, -1), v);
    att = refLinear(p, pre + "self_attn.o_proj", mx::reshape(mx::transpose(att, {0, 2, 1, 3}), {1, L, r.n * r.d}));
    if (r.fourNorms) att = norm("post_attention_layernorm", att);
    h = mx::add(h, att);
    auto y = norm(r.fourNorms ? "pre_feedforward_layernorm" : "post_attention_layernorm", h);
    auto g = refLinear(p, pre + "mlp.gate_proj", y);
    mx::array act = r.tanhGelu
        ? mx::multiply(mx::multiply(mx::array(0.5f), g),
                       mx::add(mx::array(1.0f),
                               mx::tanh(mx::multiply(mx::array(0.7978845608f),
                                                     mx::add(g, mx::multiply(mx::array(0.044715f), mx::power(g, mx::array(3.0f))))))))
        : mx::multiply(mx::multiply(mx::array(0.5f), g), mx::add(mx::array(1.0f), mx::erf(mx::divide(g, mx::array(1.4142135623730951f)))));
    auto f = refLinear(p, pre + "mlp.down_proj", mx::multiply(act, refLinear(p, pre + "mlp.up_proj", y)));
    if (r.fourNorms) f = norm("post_feedforward_layernorm", f);
    h = mx::add(h, f);
  }
  h = refNorm(h, p.at("model.norm.weight"), r.eps);
  auto logits = r.ownHead ? refLinear(p, "lm_head", h) : mx::matmul(h, mx::transpose(table));
  if (r.finalCap) logits = mx::multiply(mx::tanh(mx::divide(logits, mx::array(*r.finalCap))), mx::array(*r.finalCap));
  return logits;
}

}  // namespace lm::gemmatest
