/*
 * Carries a rope_scaling object with factor lists between JSON and optional fields, and builds the
 * rotation from it. Absent entries stay empty in decode and are skipped by encode, so a round trip
 * adds no keys. Defaults enter only in suScaledRoPE, which uses the lists and, on request, the two
 * magnitudes, but not factor or type.
 */
#include "lm/models/blocks/long_rope.h"

#include "lm/models/blocks/rope.h"

namespace lm::blocks {

RopeScalingWithFactorArrays RopeScalingWithFactorArrays::decode(const JSONReader& r) {
  RopeScalingWithFactorArrays s;
  s.longFactor = r.decodeIfPresent<std::vector<float>>("long_factor");
  s.shortFactor = r.decodeIfPresent<std::vector<float>>("short_factor");
  s.factor = r.decodeIfPresent<float>("factor");
  s.type = r.decodeIfPresent<std::string>("type");
  s.longMScale = r.decodeIfPresent<float>("long_mscale");
  s.shortMScale = r.decodeIfPresent<float>("short_mscale");
  return s;
}

ConfigJSON RopeScalingWithFactorArrays::encode() const {
  ConfigJSON j = ConfigJSON::object();
  if (longFactor) j["long_factor"] = *longFactor;
  if (shortFactor) j["short_factor"] = *shortFactor;
  if (factor) j["factor"] = *factor;
  if (type) j["type"] = *type;
  if (longMScale) j["long_mscale"] = *longMScale;
  if (shortMScale) j["short_mscale"] = *shortMScale;
  return j;
}

std::shared_ptr<SuScaledRoPE> suScaledRoPE(int dims, float base, int64_t maxPositionEmbeddings,
                                           int64_t originalMaxPositionEmbeddings,
                                           const std::optional<RopeScalingWithFactorArrays>& scaling,
                                           bool fileMagnitudes) {
  // Used for an absent map or list. pairFactors spreads the single entry over all pairs, so with
  // dims = 64 the 32 pairs each get factor 1.
  const std::vector<float> unit = {1.0f};
  const auto& s = scaling;
  // s is tested before each dereference. The magnitudes reach the constructor as nullopt when
  // fileMagnitudes is off, when the map is absent, or when the entry itself is missing.
  return std::make_shared<SuScaledRoPE>(
      dims, base, static_cast<int>(maxPositionEmbeddings), static_cast<int>(originalMaxPositionEmbeddings),
      pairFactors(s && s->shortFactor ? *s->shortFactor : unit, dims),
      pairFactors(s && s->longFactor ? *s->longFactor : unit, dims),
      fileMagnitudes && s ? s->shortMScale : std::nullopt, fileMagnitudes && s ? s->longMScale : std::nullopt);
}

}  // namespace lm::blocks
