// libFuzzer target: one of a model folder's tokenizer files, chosen by the first byte
// (modulo 4: tokenizer_config.json, chat_template.jinja, chat_template.json,
// special_tokens_map.json), the rest of the input being its text, beside the other files of
// the fixture tokenizer. The tokenizer is built, encodes and decodes, and renders its chat
// template over a conversation with a tool call and tools. Bad files must end in an
// exception.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lm/runtime/tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const files[] = {"tokenizer_config.json", "chat_template.jinja", "chat_template.json",
                                        "special_tokens_map.json"};
    static const std::filesystem::path fixture = fuzz::tinyModelFolder(false, true);
    static const std::string tokenizerJSON = fuzz::readFile(fixture / "tokenizer.json");
    static const std::string tokenizerConfig = fuzz::readFile(fixture / "tokenizer_config.json");
    static const std::vector<lm::Message> messages = {
        {{"role", "system"}, {"content", "Be brief."}},
        {{"role", "user"}, {"content", "Hi <|eot_id|> there"}},
        {{"role", "assistant"},
         {"content", ""},
         {"tool_calls", {{{"type", "function"}, {"function", {{"name", "f"}, {"arguments", {{"a", 1}}}}}}}}},
        {{"role", "tool"}, {"content", "42"}},
        {{"role", "user"}, {"content", "and?"}}};
    static const lm::ToolSpecs tools = {lm::PlainValue::parse(R"({"type": "function", "function": {"name": "f",
        "description": "d", "parameters": {"type": "object", "properties": {"a": {"type": "integer"}}}}})")};

    const auto [which, bytes] = fuzz::selector(data, size);
    const std::filesystem::path folder = fuzz::freshFolder("tokenizer");
    fuzz::writeFile(folder / "tokenizer.json", tokenizerJSON);
    fuzz::writeFile(folder / "tokenizer_config.json", tokenizerConfig);
    fuzz::writeFile(folder / files[which % 4], bytes);
    try {
        auto tokenizer = lm::PreTrainedTokenizer::fromFolder(folder);
        const std::vector<int> ids = tokenizer->encode("Hello <|eot_id|> w\xC3\xB6rld \xFF", true);
        (void)tokenizer->decode(ids, false);
        (void)tokenizer->decode(ids, true);
        (void)tokenizer->convertTokenToId("<|eot_id|>");
        (void)tokenizer->convertIdToToken(-1);
        (void)tokenizer->bosToken();
        (void)tokenizer->eosTokenId();
        if (tokenizer->hasChatTemplate()) {
            (void)tokenizer->applyChatTemplate(messages, tools, {{"enable_thinking", (which & 4) != 0}});
            (void)tokenizer->applyChatTemplate({messages[1]});
        }
    } catch (const std::exception& e) {
        fuzz::expected(e);
    }
    return 0;
}
