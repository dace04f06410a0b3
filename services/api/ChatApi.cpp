#include "services/api/ChatApi.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <random>

namespace quorlan::services::api {

bool constantTimeEquals(std::string_view a, std::string_view b) {
    const std::size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= x ^ y;
    }
    return diff == 0;
}

Authorization authorize(const std::optional<std::string>& header, std::string_view apiKey) {
    if (apiKey.empty()) return Authorization::pass;
    constexpr std::string_view scheme = "Bearer ";
    if (!header || header->compare(0, scheme.size(), scheme) != 0) return Authorization::missingOrMalformed;
    const std::string_view token = std::string_view(*header).substr(scheme.size());
    return constantTimeEquals(token, apiKey) ? Authorization::pass : Authorization::invalidKey;
}

namespace {

using Json = nlohmann::ordered_json;  // messages keep the order of their entries

// Deeper documents are refused before they are built.
constexpr int kMaxDepth = 64;

// An integral number, as a signed 64-bit value when it has one.
std::optional<int64_t> integralValue(const Json& value, bool& integralOutOfRange) {
    integralOutOfRange = false;
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        if (u > uint64_t(std::numeric_limits<int64_t>::max())) {
            integralOutOfRange = true;
            return std::nullopt;
        }
        return int64_t(u);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            integralOutOfRange = true;
            return std::nullopt;
        }
        return int64_t(d);
    }
    return std::nullopt;
}

}  // namespace

std::optional<ChatRequest> parseChatRequest(std::string_view body) {
    bool tooDeep = false;
    const Json::parser_callback_t limitDepth = [&](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    Json document = Json::parse(body.begin(), body.end(), limitDepth, /*allow_exceptions=*/false);
    if (tooDeep || document.is_discarded() || !document.is_object()) return std::nullopt;

    const auto messages = document.find("messages");
    if (messages == document.end() || !messages->is_array()) return std::nullopt;
    ChatRequest request;
    request.messages.reserve(messages->size());
    for (const Json& message : *messages) {
        if (!message.is_object()) return std::nullopt;
        Message entries;
        for (const auto& [key, value] : message.items()) {
            if (!value.is_string()) return std::nullopt;
            entries.emplace_back(key, value.get<std::string>());
        }
        request.messages.push_back(std::move(entries));
    }

    if (const auto maxTokens = document.find("max_tokens"); maxTokens != document.end()) {
        bool outOfRange = false;
        const std::optional<int64_t> value = integralValue(*maxTokens, outOfRange);
        // a count no generation can use is refused rather than handed to the runtime
        if (outOfRange) return std::nullopt;
        if (value) {
            if (*value < 0 || *value > kMaxTokensLimit) return std::nullopt;
            request.maxTokens = value;
        }
    }
    if (const auto temperature = document.find("temperature");
        temperature != document.end() && temperature->is_number()) {
        const float value = static_cast<float>(temperature->get<double>());
        if (!std::isfinite(value)) return std::nullopt;
        request.temperature = value;
    }
    if (const auto stream = document.find("stream"); stream != document.end() && stream->is_boolean())
        request.stream = stream->get<bool>();
    return request;
}

void insertSystemPrompt(std::vector<Message>& messages, const std::string& prompt) {
    if (prompt.empty()) return;
    if (!messages.empty()) {
        for (const auto& [key, value] : messages.front())
            if (key == "role") {
                if (value == "system") return;
                break;
            }
    }
    messages.insert(messages.begin(), Message{{"role", "system"}, {"content", prompt}});
}

namespace {

// The UTF-8 sequence at s[i]: its length and whether it is valid. An invalid one is its
// maximal subpart (at least one byte), which becomes one U+FFFD.
std::pair<std::size_t, bool> utf8Sequence(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return {1, true};
    std::size_t n;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) return {k, false};
        const unsigned char b = byte(i + k);
        if (k == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) return {k, false};
    }
    return {n, true};
}

}  // namespace

std::string jsonString(std::string_view text, bool escapeSlash) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const auto [n, valid] = utf8Sequence(text, i);
            if (valid)
                out.append(text.substr(i, n));
            else
                out += "\xEF\xBF\xBD";
            i += n;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/':
                if (escapeSlash)
                    out += "\\/";
                else
                    out.push_back('/');
                break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(char(c));
                }
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

std::string makeCompletionId() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string id = "chatcmpl-";
    uint64_t bits = random();
    for (int i = 0; i < 8; ++i, bits >>= 4) id.push_back(hex[bits & 15]);
    return id;
}

std::string modelsBody(std::string_view modelId) {
    return R"({"object":"list","data":[{"id":)" + jsonString(modelId, false) +
           R"(,"object":"model","owned_by":"quorlan"}]})";
}

namespace {

std::string header(std::string_view id, std::string_view model, std::string_view object) {
    return R"({"id":)" + jsonString(id, true) + R"(,"object":)" + jsonString(object, true) + R"(,"model":)" +
           jsonString(model, true);
}

std::string usage(int64_t tokens) {
    const std::string n = std::to_string(tokens);
    return R"(,"usage":{"completion_tokens":)" + n + R"(,"total_tokens":)" + n + "}";
}

}  // namespace

std::string chunkEvent(std::string_view id, std::string_view model, std::string_view text, bool first) {
    return "data: " + header(id, model, "chat.completion.chunk") + R"(,"choices":[{"index":0,"delta":{)" +
           (first ? R"("role":"assistant",)" : "") + R"("content":)" + jsonString(text, true) +
           R"(},"finish_reason":null}]})" + "\n\n";
}

std::string finalEvents(std::string_view id, std::string_view model, int64_t completionTokens, bool first) {
    return "data: " + header(id, model, "chat.completion.chunk") + R"(,"choices":[{"index":0,"delta":{)" +
           (first ? R"("role":"assistant")" : "") + R"(},"finish_reason":"stop"}])" + usage(completionTokens) +
           "}\n\n" + "data: [DONE]\n\n";
}

std::string completionBody(std::string_view id, std::string_view model, std::string_view content,
                           int64_t completionTokens) {
    return header(id, model, "chat.completion") + R"(,"choices":[{"index":0,"message":{"role":"assistant","content":)" +
           jsonString(content, true) + R"(},"finish_reason":"stop"}])" + usage(completionTokens) + "}";
}

}  // namespace quorlan::services::api
