// Shared pieces of the fuzz targets: the input as text, a scratch folder of the process for
// the files an input becomes, and the tiny model folders the model targets load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace lm {
class LanguageModel;
}

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
    return size ? std::string_view(reinterpret_cast<const char*>(data), size) : std::string_view();
}

// The first byte (0 for an empty input) and the rest, for targets whose first byte chooses
// what the rest is.
inline std::pair<uint8_t, std::string_view> selector(const uint8_t* data, size_t size) {
    if (size == 0) return {0, {}};
    return {data[0], text(data + 1, size - 1)};
}

// What a harness does with an error it expects: nothing, unless QUORLAN_FUZZ_SHOW_ERRORS is
// set, when it prints the message (to see how far the seeds get).
void expected(const std::exception& error);

// A folder of this process under the system's temporary folder, removed when it exits.
const std::filesystem::path& scratch();
// scratch()/name, emptied (created when missing).
std::filesystem::path freshFolder(const std::string& name);
void writeFile(const std::filesystem::path& file, std::string_view bytes);
std::string readFile(const std::filesystem::path& file);

// A tiny Llama folder (one layer, hidden size 32, vocabulary 64 unless `withTokenizer`, which
// uses the fixture tokenizer's vocabulary and writes its files): plain bf16 weights, or every
// linear map quantized to 4 bits in groups of 32. Written once per process.
const std::filesystem::path& tinyModelFolder(bool quantized, bool withTokenizer = false);
// The network of the folder's config.json with the folder's weights loaded.
std::shared_ptr<lm::LanguageModel> loadTinyModel(const std::filesystem::path& folder);
// The network of the config.json text, with its initial (random) parameters.
std::shared_ptr<lm::LanguageModel> tinyModelFromConfig(const std::string& configJSON);
// One forward pass over a few tokens with the model's own new caches, evaluated.
void forwardStep(lm::LanguageModel& model);

}  // namespace fuzz
