#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "lm/models/llm_type_registry.h"
#include "lm/runtime/config/base_configuration.h"
#include "lm/runtime/factory/model_factory.h"
#include "model_fixtures.h"
#include "mx/nn/module.h"
#include "mx/ops.h"
#include "mx/transforms.h"

namespace fs = std::filesystem;

namespace fuzz {

namespace {

struct Scratch {
    fs::path path;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "quorlan-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
        path = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

fs::path writeTinyFolder(bool quantized, bool withTokenizer) {
    fixtures::LlamaFixture f;
    f.hiddenSize = 32;
    f.layers = 1;
    f.intermediateSize = 64;
    f.heads = 2;
    f.kvHeads = 1;
    f.vocabSize = withTokenizer ? 0 : 64;
    f.maxPositionEmbeddings = 256;
    if (quantized) f.quantization = fixtures::Quantization{32, 4};
    if (!withTokenizer) f.tokenizer.reset();
    const fs::path folder = scratch() / (std::string("tiny-") + (quantized ? "q4" : "bf16") + (withTokenizer ? "-tok" : ""));
    fixtures::writeLlamaFolder(folder, f);
    return folder;
}

}  // namespace

void expected(const std::exception& error) {
    static const bool show = std::getenv("QUORLAN_FUZZ_SHOW_ERRORS") != nullptr;
    if (show) std::fprintf(stderr, "expected error: %s\n", error.what());
}

const fs::path& scratch() {
    static const Scratch folder;
    return folder.path;
}

fs::path freshFolder(const std::string& name) {
    const fs::path folder = scratch() / name;
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    return folder;
}

void writeFile(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const fs::path& tinyModelFolder(bool quantized, bool withTokenizer) {
    static const fs::path folders[2][2] = {{writeTinyFolder(false, false), writeTinyFolder(false, true)},
                                           {writeTinyFolder(true, false), writeTinyFolder(true, true)}};
    return folders[quantized][withTokenizer];
}

std::shared_ptr<lm::LanguageModel> tinyModelFromConfig(const std::string& configJSON) {
    const lm::BaseConfiguration base = lm::BaseConfiguration::decode(configJSON);
    return lm::LLMTypeRegistry::shared().createModel(configJSON, base.modelType);
}

std::shared_ptr<lm::LanguageModel> loadTinyModel(const fs::path& folder) {
    const std::string config = readFile(folder / "config.json");
    const lm::BaseConfiguration base = lm::BaseConfiguration::decode(config);
    auto model = lm::LLMTypeRegistry::shared().createModel(config, base.modelType);
    lm::loadWeights(folder, *model, std::nullopt, base.perLayerQuantization());
    return model;
}

void forwardStep(lm::LanguageModel& model) {
    lm::KVCacheList cache = model.newCache(nullptr);
    const mx::array tokens({1, 2, 3}, {1, 3}, mx::int32);
    mx::array logits = model(tokens, &cache);
    mx::eval(logits);
    // and one more position through the caches
    logits = model(mx::array({4}, {1, 1}, mx::int32), &cache);
    mx::eval(logits);
}

}  // namespace fuzz
