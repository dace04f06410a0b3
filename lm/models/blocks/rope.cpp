/*
 * Turns "rope_scaling" settings into rotary layers. The map helpers read the type and the factor,
 * which become either a position scale or a per-pair table of divisors. ScaledRoPE makes that
 * choice once, in its constructor, while DynamicNTKRoPE picks a base on every call from the
 * positions reached so far. Entries that cannot be used lead to an unscaled default in some
 * helpers and to an exception in others, so callers should not swap them freely.
 */
#include "lm/models/blocks/rope.h"

#include <bit>
#include <cmath>

#include "lm/models/llm_model.h"
#include "mx/fast.h"

namespace lm::blocks {

const float kTwoPiDown = std::bit_cast<float>(uint32_t{0x40C90FDA});

ConfigJSON encodeMap(const StringOrNumberMap& map) {
  ConfigJSON m = ConfigJSON::object();
  for (const auto& [k, v] : map) {
    // The detour through text carries the value from the nlohmann::json that to_json fills into a
    // ConfigJSON.
    nlohmann::json e;
    to_json(e, v);
    m[k] = ConfigJSON::parse(e.dump());
  }
  return m;
}

std::optional<float> floatEntry(const StringOrNumberMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::nullopt : it->second.asFloat();
}

std::optional<int64_t> intEntry(const StringOrNumberMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::nullopt : it->second.asInt();
}

std::string ropeType(const std::optional<StringOrNumberMap>& scaling) {
  if (!scaling || scaling->empty()) return "default";
  auto it = scaling->find("type");
  // "rope_type" is consulted only when "type" is missing: a "type" holding a number gives
  // "default" even beside a valid "rope_type".
  if (it == scaling->end()) it = scaling->find("rope_type");
  if (it == scaling->end() || it->second.kind() != StringOrNumber::Kind::string) return "default";
  return *it->second.asString();
}

std::optional<float> linearRopeFactor(const std::optional<StringOrNumberMap>& scaling) {
  if (!scaling || scaling->empty()) return std::nullopt;
  auto type = scaling->find("type");
  // Only "type" counts here. A map that says "linear" under "rope_type" gets no factor, whereas
  // ropeTypeLinearScale accepts it.
  if (type == scaling->end() || type->second.asString() != std::optional<std::string>("linear")) return std::nullopt;
  auto factor = scaling->find("factor");
  if (factor == scaling->end()) return std::nullopt;
  auto f = factor->second.asFloat();
  if (!f) throw InvalidConfigurationError("ropeScaling.factor must be a float");
  return f;
}

float linearRopeScale(const std::optional<StringOrNumberMap>& scaling) {
  const auto f = linearRopeFactor(scaling);
  if (!f) return 1.0f;
  if (!(std::isfinite(*f) && *f > 0))
    throw InvalidConfigurationError("ropeScaling.factor must be a positive finite number");
  return 1.0f / *f;
}

std::vector<float> pairFactors(const std::vector<float>& factors, int dims) {
  // A list {2} with dims 8 becomes {2, 2, 2, 2}.
  if (factors.size() == 1 && dims >= 2) return std::vector<float>(static_cast<size_t>(dims / 2), factors[0]);
  return factors;
}

float ropeTypeLinearScale(const std::optional<StringOrNumberMap>& scaling) {
  if (ropeType(scaling) != "linear") return 1.0f;
  // Dereferencing is valid because ropeType returns "linear" only for a map that is present.
  const auto f = floatEntry(*scaling, "factor");
  return f ? 1.0f / *f : 1.0f;
}

std::optional<std::vector<float>> llama3Frequencies(int dims, float base, const StringOrNumberMap& scaling,
                                                    float twoPi) {
  // A missing key takes the fallback, but a key with a non-numeric value gives nullopt, which
  // makes the whole table absent.
  auto number = [&](const char* key, float fallback) -> std::optional<float> {
    auto it = scaling.find(key);
    if (it == scaling.end()) return fallback;
    const auto kind = it->second.kind();
    if (kind != StringOrNumber::Kind::int_ && kind != StringOrNumber::Kind::float_) return std::nullopt;
    return it->second.asFloat();
  };
  // The factor has no default: without this check the fallback of 1 would produce a table that
  // scales nothing.
  if (!scaling.count("factor")) return std::nullopt;
  const auto f = number("factor", 1.0f);
  const auto lo = number("low_freq_factor", 1.0f);
  const auto hi = number("high_freq_factor", 4.0f);
  const auto P = number("original_max_position_embeddings", 8192.0f);
  if (!f || !lo || !hi || !P) return std::nullopt;

  // With the defaults the wavelength limits are 8192 / 1 = 8192 and 8192 / 4 = 2048. Longer
  // periods than the first are scaled in full, shorter ones than the second not at all.
  const float lowWavelen = *P / *lo;
  const float highWavelen = *P / *hi;
  std::vector<float> table;
  table.reserve(static_cast<size_t>(dims / 2));
  for (int j = 0; j < dims; j += 2) {
    const float g = std::pow(base, static_cast<float>(j) / static_cast<float>(dims));
    const float w = twoPi * g;
    if (w > lowWavelen) {
      table.push_back(g * *f);
    } else if (w > highWavelen && w < lowWavelen) {
      // s runs from 0 at the long limit, where the divisor is g * factor, to 1 at the short one,
      // where it is g. For w = 4096 and factor 8, s = (2 - 1) / (4 - 1) = 1/3, and g is divided by
      // (2/3) / 8 + 1/3 = 5/12, so it grows 2.4 times.
      const float s = (*P / w - *lo) / (*hi - *lo);
      table.push_back(g / ((1.0f - s) / *f + s));
    } else {
      table.push_back(g);
    }
  }
  return table;
}

ScaledRoPE::ScaledRoPE(std::string typeName, int dims, std::optional<int64_t> maxPositionEmbeddings_,
                       bool traditional, float base, float scale,
                       const std::optional<StringOrNumberMap>& ropeScaling_, float twoPi)
    : mx::nn::RoPE(dims, traditional, base, scale),
      maxPositionEmbeddings(maxPositionEmbeddings_.value_or(2048)),
      ropeType(blocks::ropeType(ropeScaling_)),
      ropeScaling(ropeScaling_),
      typeName_(std::move(typeName)) {
  if (ropeType != "llama3" || !ropeScaling) return;
  if (auto table = llama3Frequencies(dims, base, *ropeScaling, twoPi)) {
    freqs = mx::array(table->data(), {static_cast<int>(table->size())}, mx::float32);
    // The rope kernel takes a base or a frequency table, not both, so the base is cleared once
    // freqs is set. The parameter hides the member, hence this->.
    this->base.reset();
  }
}

DynamicNTKRoPE::DynamicNTKRoPE(std::string typeName, int dims, int64_t maxPositionEmbeddings_, bool traditional,
                               float base, float scale, std::optional<float> factor_)
    : mx::nn::RoPE(dims, traditional, base, scale),
      maxPositionEmbeddings(maxPositionEmbeddings_),
      originalBase(base),
      factor(factor_.value_or(scale)),
      typeName_(std::move(typeName)) {}

float DynamicNTKRoPE::baseFor(int64_t n) const {
  if (n <= maxPositionEmbeddings) return originalBase;
  // At n = maxPositionEmbeddings r would be factor - (factor - 1) = 1, so the base grows without a
  // jump. With a maximum of 2048, factor 2 and n = 4096, r = 4 - 1 = 3. The exponent needs dims
  // above 2.
  const float r = (static_cast<float>(n) * factor) / static_cast<float>(maxPositionEmbeddings) - (factor - 1.0f);
  const float e = static_cast<float>(dims) / static_cast<float>(dims - 2);
  return originalBase * std::pow(r, e);
}

mx::array DynamicNTKRoPE::operator()(const mx::array& x, int offset) const {
  // Axis 2 is the sequence. Ten tokens at offset 2040 give n = 2050, and all ten are rotated with
  // the base for 2050.
  const int64_t n = static_cast<int64_t>(x.shape(2)) + offset;
  return mx::fast::rope(x, dims, traditional, baseFor(n), scale, offset, std::nullopt);
}

}  // namespace lm::blocks
