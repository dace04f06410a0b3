#include "lm/runtime/config/decoding.h"

#include <cctype>
#include <limits>
#include <optional>
#include <string>

#include "lm/runtime/tools/json_value.h"

namespace lm {

std::string DecodingError::pathText() const {
  std::string out;
  for (const auto& k : codingPath_) {
    if (!out.empty()) out += '.';
    out += k;
  }
  return out;
}

std::string DecodingError::detail() const {
  const std::string path = pathText();
  switch (kind_) {
    case Kind::typeMismatch: return "Type mismatch at '" + path + "'";
    case Kind::valueNotFound: return "Missing value at '" + path + "'";
    case Kind::keyNotFound: return "Missing field '" + path + "'";
    case Kind::dataCorrupted: return path.empty() ? "Invalid JSON" : "Invalid data at '" + path + "'";
  }
  return what();
}

std::string describeDecodingError(const std::exception& error) {
  if (auto* d = dynamic_cast<const DecodingError*>(&error)) return d->detail();
  return error.what();
}

namespace {

// Python's json module writes the non-finite floats as the bare words NaN, Infinity and
// -Infinity, and checkpoints saved through it carry them in their configuration files
// ("time_step_limit": [0.0, Infinity]). Outside strings they become marker strings for the
// parser, and the markers become numbers again afterwards.
struct NonFiniteWord {
  std::string_view word, marker;
  double value;
};
const NonFiniteWord kNonFiniteWords[] = {
    {"-Infinity", "\\u0001-Infinity", -std::numeric_limits<double>::infinity()},
    {"Infinity", "\\u0001Infinity", std::numeric_limits<double>::infinity()},
    {"NaN", "\\u0001NaN", std::numeric_limits<double>::quiet_NaN()},
};

bool wordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// The text with each non-finite word outside strings quoted as its marker; absent when it
// has none.
std::optional<std::string> markNonFiniteWords(std::string_view text) {
  std::optional<std::string> out;
  bool inString = false;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (i > 0 && wordCharacter(text[i - 1])) continue;
    for (const auto& w : kNonFiniteWords) {
      if (text.substr(i, w.word.size()) != w.word) continue;
      const size_t end = i + w.word.size();
      if (end < text.size() && wordCharacter(text[end])) continue;
      if (!out) out.emplace();
      out->append(text.substr(copied, i - copied));
      out->append("\"").append(w.marker).append("\"");
      copied = end;
      i = end - 1;
      break;
    }
  }
  if (out) out->append(text.substr(copied));
  return out;
}

void restoreNonFiniteWords(ConfigJSON& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty() || s[0] != '\x01') return;
    for (const auto& w : kNonFiniteWords)
      if (s.substr(1) == w.word) {
        value = w.value;
        return;
      }
  } else if (value.is_structured()) {
    for (auto& element : value) restoreNonFiniteWords(element);
  }
}

}  // namespace

ConfigJSON parseConfigJSON(std::string_view text) {
  const std::optional<std::string> marked = markNonFiniteWords(text);
  std::optional<PlainValue> value = detail::readJSON(marked ? std::string_view(*marked) : text);
  if (!value) throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "The given data was not valid JSON.");
  if (marked) restoreNonFiniteWords(*value);
  return std::move(*value);
}

CodingPath appendPath(const CodingPath& path, std::string key) {
  CodingPath out = path;
  out.push_back(std::move(key));
  return out;
}

namespace detail {

namespace {
const char* typeName(const ConfigJSON& value) {
  switch (value.type()) {
    case ConfigJSON::value_t::null: return "null";
    case ConfigJSON::value_t::boolean: return "a boolean";
    case ConfigJSON::value_t::string: return "a string";
    case ConfigJSON::value_t::array: return "an array";
    case ConfigJSON::value_t::object: return "an object";
    default: return "a number";
  }
}
}  // namespace

void throwTypeMismatch(const CodingPath& path, std::string_view expected, const ConfigJSON& value) {
  throw DecodingError(DecodingError::Kind::typeMismatch, path,
                      "Expected " + std::string(expected) + " but found " + typeName(value) + " instead.");
}

void throwValueNotFound(const CodingPath& path, std::string_view expected) {
  throw DecodingError(DecodingError::Kind::valueNotFound, path,
                      "Expected " + std::string(expected) + " but found null instead.");
}

int64_t decodeInteger(const ConfigJSON& value, const CodingPath& path, int64_t lo, int64_t hi) {
  if (value.is_null()) throwValueNotFound(path, "an integer");
  if (!value.is_number()) throwTypeMismatch(path, "an integer", value);
  auto outOfRange = [&]() -> int64_t {
    throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                        "Parsed JSON number " + value.dump() + " does not fit the integer type.");
  };
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return outOfRange();
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) {
    int64_t i = value.get<int64_t>();
    if (i < lo || i > hi) return outOfRange();
    return i;
  }
  double d = value.get<double>();
  if (!std::isfinite(d) || d != std::floor(d))
    throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                        "Parsed JSON number " + value.dump() + " is not a whole number.");
  if (d < static_cast<double>(lo) || d >= 9.2233720368547758e18 || d > static_cast<double>(hi)) return outOfRange();
  return static_cast<int64_t>(d);
}

namespace {
// The epsilon of a normalisation ("rms_norm_eps", "layer_norm_epsilon", ...), added to a
// variance under a square root.
bool isEpsilon(const CodingPath& path) {
  if (path.empty()) return false;
  const std::string& key = path.back();
  return key == "eps" || key.ends_with("_eps") || key.ends_with("epsilon");
}
}  // namespace

double decodeNumber(const ConfigJSON& value, const CodingPath& path) {
  if (value.is_null()) throwValueNotFound(path, "a number");
  if (!value.is_number()) throwTypeMismatch(path, "a number", value);
  const double d = value.get<double>();
  if (isEpsilon(path) && !(d >= 0))
    throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                        "An epsilon cannot be negative: " + value.dump() + ".");
  return d;
}

}  // namespace detail

bool JSONDecoding<bool>::decode(const ConfigJSON& value, const CodingPath& path) {
  if (value.is_null()) detail::throwValueNotFound(path, "a boolean");
  if (!value.is_boolean()) detail::throwTypeMismatch(path, "a boolean", value);
  return value.get<bool>();
}

std::string JSONDecoding<std::string>::decode(const ConfigJSON& value, const CodingPath& path) {
  if (value.is_null()) detail::throwValueNotFound(path, "a string");
  if (!value.is_string()) detail::throwTypeMismatch(path, "a string", value);
  return value.get<std::string>();
}

StringOrNumber JSONDecoding<StringOrNumber>::decode(const ConfigJSON& value, const CodingPath& path) {
  if (value.is_null()) detail::throwValueNotFound(path, "a string, a number, a list of numbers or a boolean");
  try {
    StringOrNumber out;
    from_json(nlohmann::json(value), out);
    return out;
  } catch (const std::exception&) {
    detail::throwTypeMismatch(path, "a string, a number, a list of numbers or a boolean", value);
  }
}

JSONReader::JSONReader(const ConfigJSON& value, CodingPath path) : JSONReader(nullptr, &value, std::move(path)) {}

JSONReader::JSONReader(ConfigJSON&& value, CodingPath path)
    : JSONReader(nullptr, nullptr, std::move(path)) {
  owner_ = std::make_shared<const ConfigJSON>(std::move(value));
  value_ = owner_.get();
  if (value_->is_null()) detail::throwValueNotFound(path_, "an object");
  if (!value_->is_object()) detail::throwTypeMismatch(path_, "an object", *value_);
}

JSONReader::JSONReader(std::shared_ptr<const ConfigJSON> owner, const ConfigJSON* value, CodingPath path)
    : owner_(std::move(owner)), value_(value), path_(std::move(path)) {
  if (!value_) return;
  if (value_->is_null()) detail::throwValueNotFound(path_, "an object");
  if (!value_->is_object()) detail::throwTypeMismatch(path_, "an object", *value_);
}

const ConfigJSON* JSONReader::find(std::string_view key) const {
  auto it = value_->find(std::string(key));
  return it == value_->end() ? nullptr : &*it;
}

bool JSONReader::has(std::string_view key) const { return find(key) != nullptr; }

bool JSONReader::contains(std::string_view key) const {
  const ConfigJSON* v = find(key);
  return v && !v->is_null();
}

std::vector<std::string> JSONReader::keys() const {
  std::vector<std::string> out;
  for (auto it = value_->begin(); it != value_->end(); ++it) out.push_back(it.key());
  return out;
}

JSONReader JSONReader::nested(std::string_view key) const {
  const ConfigJSON* v = find(key);
  if (!v) throwKeyNotFound(key);
  return JSONReader(owner_, v, appendPath(path_, std::string(key)));
}

void JSONReader::corrupted(std::string_view key, const std::string& description) const {
  throw DecodingError(DecodingError::Kind::dataCorrupted, appendPath(path_, std::string(key)), description);
}

void JSONReader::throwKeyNotFound(std::string_view key) const {
  throw DecodingError(DecodingError::Kind::keyNotFound, appendPath(path_, std::string(key)),
                      "No value associated with key \"" + std::string(key) + "\".");
}

}  // namespace lm
