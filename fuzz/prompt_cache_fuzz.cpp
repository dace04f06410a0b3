// libFuzzer target: a prompt-cache file (the input) loaded, then given as the caches of a
// tiny Llama model that continues from it for a prefill of three tokens and two generated
// tokens. A file whose caches do not agree with themselves or the model must end in an
// exception.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz_support.h"
#include "lm/runtime/cache/prompt_cache.h"
#include "lm/runtime/generate/token_iterator.h"
#include "lm/runtime/model/language_model.h"
#include "mx/ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<lm::LanguageModel> model = fuzz::loadTinyModel(fuzz::tinyModelFolder(false));
    static const auto file = fuzz::freshFolder("prompt-cache") / "cache.safetensors";
    fuzz::writeFile(file, fuzz::text(data, size));
    try {
        auto [caches, metadata] = lm::loadPromptCache(file.string());
        (void)lm::canTrimPromptCache(caches);
        lm::GenerateParameters parameters;
        parameters.maxTokens = 2;
        parameters.temperature = 0;
        lm::TokenIterator tokens(mx::array({5, 6, 7}, mx::int32), model, caches, parameters);
        while (tokens.next()) {
        }
    } catch (const std::exception& e) {
        fuzz::expected(e);
    }
    return 0;
}
