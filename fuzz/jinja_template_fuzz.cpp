// libFuzzer target: a chat template (the input) rendered over a fixed conversation with a
// tool call, with and without tools. Malformed or failing templates must end in an exception.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "text/chat_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto messages = nlohmann::ordered_json::parse(R"([
        {"role": "system", "content": "Be brief."},
        {"role": "user", "content": "Hi there"},
        {"role": "assistant", "content": "Hello!", "tool_calls": [
            {"type": "function", "function": {"name": "f", "arguments": {"a": 1, "b": "x"}}}]},
        {"role": "tool", "content": "42"},
        {"role": "user", "content": "and?"}])");
    static const auto tools = nlohmann::ordered_json::parse(R"([{"type": "function", "function": {
        "name": "f", "description": "d", "parameters": {"type": "object",
        "properties": {"a": {"type": "integer"}}, "required": ["a"]}}}])");
    static const auto extra = nlohmann::ordered_json::parse(R"({"enable_thinking": true})");
    const std::string source(reinterpret_cast<const char*>(data), size);
    try {
        text::SpecialTokens tokens;
        tokens.bosToken = "<s>";
        tokens.eosToken = "</s>";
        const text::ChatTemplate chat(source, tokens);
        const auto input = text::ChatTemplateInput::fromJson(messages, (size & 1) ? tools : nlohmann::ordered_json(),
                                                             true, extra);
        (void)chat.apply(input);
    } catch (const std::exception&) {
    }
    return 0;
}
