// libFuzzer target: a LoRA training data file, "train.jsonl" when the first byte is even and
// "train.txt" otherwise, the rest of the input being its bytes: read, cut into batches with
// the fixture tokenizer, and the loss of a tiny Llama model taken on the first batch. A file
// that does not read must end in an exception.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz_support.h"
#include "lm/runtime/model/language_model.h"
#include "lm/runtime/tokenizer/tokenizer.h"
#include "lm/training/lora_data.h"
#include "lm/training/lora_train.h"
#include "mx/transforms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto folder = fuzz::tinyModelFolder(false, true);
    static const std::shared_ptr<const lm::Tokenizer> tokenizer = lm::PreTrainedTokenizer::fromFolder(folder);
    static const std::shared_ptr<lm::LanguageModel> model = fuzz::loadTinyModel(folder);
    const auto [which, bytes] = fuzz::selector(data, size);
    const auto file = fuzz::freshFolder("lora-data") / ((which & 1) ? "train.txt" : "train.jsonl");
    fuzz::writeFile(file, bytes);
    try {
        std::vector<std::string> samples = lm::loadLoRADataFile(file);
        if (samples.empty()) return 0;
        lm::LoRABatchIterator batches(samples, tokenizer, 2, false);
        std::optional<lm::LoRABatch> first = batches.next();
        for (int i = 0; i < 4 && batches.next(); ++i) {
        }
        if (first) {
            auto [loss, tokens] = lm::LoRATrain::loss(*model, first->inputs, first->targets, first->lengths);
            mx::eval(std::vector<mx::array>{loss, tokens});
        }
    } catch (const std::exception& e) {
        fuzz::expected(e);
    }
    return 0;
}
