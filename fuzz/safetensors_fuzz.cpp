// libFuzzer target: a safetensors file (the input) read by the array library, then taken as
// the weights of a tiny Llama model, plain and quantized (4 bits in groups of 32), which runs
// a forward step when they load. A bad file must end in an exception.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "fuzz_support.h"
#include "lm/runtime/model/language_model.h"
#include "mx/io.h"
#include "mx/transforms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path folders[2] = {fuzz::freshFolder("safetensors-bf16"),
                                                     fuzz::freshFolder("safetensors-q4")};
    static const bool configs = [] {
        for (bool q : {false, true})
            fuzz::writeFile(folders[q] / "config.json", fuzz::readFile(fuzz::tinyModelFolder(q) / "config.json"));
        return true;
    }();
    (void)configs;
    for (const auto& folder : folders) fuzz::writeFile(folder / "model.safetensors", fuzz::text(data, size));

    try {
        auto [arrays, metadata] = mx::load_safetensors((folders[0] / "model.safetensors").string());
        std::vector<mx::array> all;
        for (auto& [name, a] : arrays) all.push_back(a);
        mx::eval(all);
    } catch (const std::exception& e) {
        fuzz::expected(e);
        return 0;
    }
    for (const auto& folder : folders) {
        try {
            auto model = fuzz::loadTinyModel(folder);
            fuzz::forwardStep(*model);
        } catch (const std::exception& e) {
            fuzz::expected(e);
        }
    }
    return 0;
}
