// libFuzzer target: a model's generation_config.json (the input), decoded for its
// end-of-sequence ids as the model factory reads them. Bad files must end in an exception.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz_support.h"
#include "lm/runtime/config/base_configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto generation = lm::GenerationConfigFile::decode(fuzz::text(data, size));
        if (generation.eosTokenIds)
            for (int64_t id : generation.eosTokenIds->values) (void)id;
    } catch (const std::exception& e) {
        fuzz::expected(e);
    }
    return 0;
}
