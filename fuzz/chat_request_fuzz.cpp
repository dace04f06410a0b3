// libFuzzer target: a request body (the input) through the chat-completions parser, and the
// same bytes through the JSON string writer, which must always write a JSON string that reads
// back as the input when the input is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/api/ChatApi.h"

namespace api = quorlan::services::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto request = api::parseChatRequest(body)) api::insertSystemPrompt(request->messages, "system prompt");
    bool validUtf8 = true;
    try {
        (void)nlohmann::json(std::string(body)).dump();
    } catch (const nlohmann::json::exception&) {
        validUtf8 = false;
    }
    for (bool escapeSlash : {false, true}) {
        const auto value = nlohmann::json::parse(api::jsonString(body, escapeSlash), nullptr, false);
        if (value.is_discarded() || !value.is_string()) {
            std::fprintf(stderr, "jsonString wrote something that is not a JSON string\n");
            std::abort();
        }
        if (validUtf8 && value.get<std::string>() != body) {
            std::fprintf(stderr, "jsonString changed valid UTF-8\n");
            std::abort();
        }
    }
    (void)api::chunkEvent("id", "model", body);
    (void)api::completionBody("id", std::string(body), body, 3);
    return 0;
}
