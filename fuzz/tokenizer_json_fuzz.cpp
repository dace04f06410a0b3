// libFuzzer target: a tokenizer.json (the input) loaded, then texts encoded and decoded and
// ids outside the vocabulary decoded. A malformed file must end in an exception.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "text/tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string json(reinterpret_cast<const char*>(data), size);
    static const char* const texts[] = {
        "Hello world, it's 2026! \xC3\xA9t\xC3\xA9  \n\n  tabs\tand <s> specials</s> 12345",
        "",
        "\xF0\x9F\x98\x80 a\xFF\xFE b",  // with ill-formed UTF-8
    };
    try {
        const auto tokenizer = text::Tokenizer::fromJson(json);
        for (const char* t : texts) {
            const auto ids = tokenizer.encode(t, true);
            (void)tokenizer.decode(ids, false);
            (void)tokenizer.decode(ids, true);
        }
        const std::vector<text::TokenId> odd = {0, 1, 2, -1, 1 << 30, 5};
        (void)tokenizer.decode(odd, false);
    } catch (const std::exception&) {
    }
    return 0;
}
