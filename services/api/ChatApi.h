// The wire forms of the HTTP API: the Bearer check, the chat-completions request, and the
// answer documents with their server-sent-event framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlan::services::api {

inline constexpr std::size_t kMaxBodyBytes = 1048576;
// A "max_tokens" above this is refused: no model generates that far.
inline constexpr int64_t kMaxTokensLimit = int64_t(1) << 24;

inline constexpr std::string_view kHealthBody = R"({"status":"ok"})";
inline constexpr std::string_view kMissingAuthorizationBody = R"({"error":"Missing or invalid Authorization header"})";
inline constexpr std::string_view kInvalidKeyBody = R"({"error":"Invalid API key"})";
inline constexpr std::string_view kInvalidBody = R"({"error":"Invalid request body"})";
inline constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";

// Equality of two texts in a time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

enum class Authorization { pass, missingOrMalformed, invalidKey };
// `header` is the request's "Authorization" fields joined by ", " (absent when none). An
// empty key lets everything pass.
Authorization authorize(const std::optional<std::string>& header, std::string_view apiKey);

using Message = std::vector<std::pair<std::string, std::string>>;

struct ChatRequest {
    std::vector<Message> messages;
    std::optional<int64_t> maxTokens;
    std::optional<float> temperature;
    bool stream = false;
};

// The request body; nothing when it is not acceptable ("Invalid request body").
std::optional<ChatRequest> parseChatRequest(std::string_view body);

// Puts the prompt in front unless it is empty or the first message's "role" is "system".
void insertSystemPrompt(std::vector<Message>& messages, const std::string& prompt);

// A JSON string value. `escapeSlash` also writes "/" as "\/"; invalid UTF-8 becomes U+FFFD.
std::string jsonString(std::string_view text, bool escapeSlash);

// "chatcmpl-" and eight upper-case hexadecimal digits.
std::string makeCompletionId();

std::string modelsBody(std::string_view modelId);
// "data: " + the chunk's event + "\n\n". The first event of a stream (`first`) also gives
// the role, "assistant", in its delta, as clients that rebuild the message expect.
std::string chunkEvent(std::string_view id, std::string_view model, std::string_view text, bool first = false);
// The final event and the end marker, written together; `first` when no chunk came before.
std::string finalEvents(std::string_view id, std::string_view model, int64_t completionTokens, bool first = false);
std::string completionBody(std::string_view id, std::string_view model, std::string_view content,
                           int64_t completionTokens);

}  // namespace quorlan::services::api
