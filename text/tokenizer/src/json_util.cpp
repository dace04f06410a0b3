#include "json_util.h"
#include <cmath>

namespace text::detail {

void fail(const std::string& where, const std::string& what) {
    throw TokenizerError(where.empty() ? what : where + ": " + what);
}

json parseObject(std::string_view text, const std::string& name) {
    json value;
    try {
        value = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        std::string message = e.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto pos = message.find("] "); pos != std::string::npos && message.front() == '[')
            message = message.substr(pos + 2);
        fail(name, "invalid JSON: " + message);
    }
    if (!value.is_object()) fail(name, "the top level is not a JSON object");
    return value;
}

std::string keyPath(const std::string& where, std::string_view key) {
    return where.empty() ? std::string(key) : where + "." + std::string(key);
}

std::string indexPath(const std::string& where, std::size_t index) {
    return where + "[" + std::to_string(index) + "]";
}

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const json& requireMember(const json& object, std::string_view key, const std::string& where) {
    const json* m = member(object, key);
    if (m == nullptr) fail(keyPath(where, key), "missing");
    return *m;
}

const json& requireObject(const json& value, const std::string& where) {
    if (!value.is_object()) fail(where, "expected an object");
    return value;
}

const json& requireArray(const json& value, const std::string& where) {
    if (!value.is_array()) fail(where, "expected an array");
    return value;
}

const std::string& requireString(const json& value, const std::string& where) {
    if (!value.is_string()) fail(where, "expected a string");
    return value.get_ref<const std::string&>();
}

std::int64_t requireInteger(const json& value, const std::string& where) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) fail(where, "integer out of range");
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // in range before the conversion: converting a larger double is undefined
        const double d = value.get<double>();
        if (d > -9e18 && d < 9e18 && d == std::trunc(d)) return static_cast<std::int64_t>(d);
    }
    fail(where, "expected an integer");
}

double requireNumber(const json& value, const std::string& where) {
    if (!value.is_number()) fail(where, "expected a number");
    return value.get<double>();
}

bool requireBool(const json& value, const std::string& where) {
    if (!value.is_boolean()) fail(where, "expected true or false");
    return value.get<bool>();
}

std::string stringMember(const json& object, std::string_view key, const std::string& where) {
    return requireString(requireMember(object, key, where), keyPath(where, key));
}

std::optional<std::string> optionalString(const json& object, std::string_view key, const std::string& where) {
    const json* m = member(object, key);
    if (m == nullptr) return std::nullopt;
    return requireString(*m, keyPath(where, key));
}

bool boolMember(const json& object, std::string_view key, bool fallback, const std::string& where) {
    const json* m = member(object, key);
    return m == nullptr ? fallback : requireBool(*m, keyPath(where, key));
}

std::int64_t integerMember(const json& object, std::string_view key, std::int64_t fallback,
                           const std::string& where) {
    const json* m = member(object, key);
    return m == nullptr ? fallback : requireInteger(*m, keyPath(where, key));
}

std::int32_t tokenId(const json& value, const std::string& where) {
    const std::int64_t id = requireInteger(value, where);
    if (id < 0 || id > INT32_MAX) fail(where, "token id " + std::to_string(id) + " is out of range");
    return static_cast<std::int32_t>(id);
}

}  // namespace text::detail
