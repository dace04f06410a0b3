// libFuzzer target: an adapter folder, its adapter_config.json being the input up to the
// first NUL byte and its adapters.safetensors the rest, over a tiny Llama model: loaded,
// run, unloaded, run; then fused into a fresh model, run. An adapter that does not fit the
// model must end in an exception and leave the model as it was.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "fuzz_support.h"
#include "lm/adapters/lora_container.h"
#include "lm/runtime/model/language_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = fuzz::text(data, size);
    const size_t nul = input.find('\0');
    const auto folder = fuzz::freshFolder("adapter");
    fuzz::writeFile(folder / "adapter_config.json", input.substr(0, nul));
    fuzz::writeFile(folder / "adapters.safetensors", nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));
    std::optional<lm::LoRAContainer> adapter;
    try {
        adapter = lm::LoRAContainer::fromDirectory(folder);
    } catch (const std::exception& e) {
        fuzz::expected(e);
        return 0;
    }
    const auto& model = fuzz::tinyModelFolder(false);
    try {
        auto plain = fuzz::loadTinyModel(model);
        try {
            adapter->load(*plain);
            fuzz::forwardStep(*plain);
        } catch (const std::exception& e) {
            fuzz::expected(e);
        }
        adapter->unload(*plain);
        fuzz::forwardStep(*plain);
    } catch (const std::exception& e) {
        fuzz::expected(e);
    }
    try {
        auto fused = fuzz::loadTinyModel(model);
        adapter->fuse(*fused);
        fuzz::forwardStep(*fused);
    } catch (const std::exception& e) {
        fuzz::expected(e);
    }
    return 0;
}
