// The model screens' tests: the store, the engine over the scripted runtime and the fake
// Hub, the API server on a free port and the model manager over a temporary storage folder,
// with HOME (and so the default Hugging Face cache) in a temporary folder of the process.
#pragma once

#include "services/ModelManager.h"
#include "services/tests/ServicesTestSupport.h"

#include <fake_hub.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace quorlan::test {

namespace fs = std::filesystem;

// One temporary HOME for the whole process: the model manager computes its default roots once.
inline const fs::path& processHome() {
    static const fs::path home = [] {
        std::string tmpl = (fs::temp_directory_path() / "ui-models-home-XXXXXX").string();
        fs::path p = mkdtemp(tmpl.data());
        for (const char* n : {"HF_HOME", "HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_ENDPOINT", "HF_TOKEN"}) unsetenv(n);
        setenv("HOME", p.c_str(), 1);
        setenv("XDG_CACHE_HOME", (p / ".cache").c_str(), 1);
        return p;
    }();
    return home;
}

inline void writeFile(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A model folder the scan accepts: config.json and one weight file.
inline fs::path writeModel(const fs::path& folder, size_t weightBytes = 1000) {
    writeFile(folder / "config.json", R"({"model_type":"llama"})");
    writeFile(folder / "model.safetensors", std::string(weightBytes, 'w'));
    return folder;
}

class ScreenRig : public ServiceRig {
protected:
    void SetUp() override {
        processHome();
        ServiceRig::SetUp();
        store_ = fs::path(dir_.path().toStdString()) / "store";
        fs::create_directories(store_);
        state_->modifyServerConfig([&](ServerConfig& c) {
            c.preferredDownloadPath = QString::fromStdString(store_.string());
            c.additionalModelPaths = {QString::fromStdString(store_.string())};
        });
        manager_ = std::make_unique<ModelManager>(*state_, state_->serverConfig().additionalModelPaths);
    }
    void TearDown() override {
        manager_.reset();
        ServiceRig::TearDown();
        std::error_code ec;
        fs::remove_all(processHome() / ".cache", ec);
    }
    void customizeEngine(InferenceEngineOptions& options) override { options.hubEndpoint = hub_.url(); }

    // A repository on the fake Hub with the files a download fetches; a given size is also
    // in the index's entry.
    void addHubModel(const std::string& id, int64_t downloads, std::optional<int64_t> usedStorage = std::nullopt,
                     std::string author = {}) {
        hub::testing::FakeRepo r;
        r.id = id;
        r.downloads = downloads;
        r.likes = downloads / 100;
        r.tags = {"mlx"};
        r.usedStorage = usedStorage;
        r.usedStorageInIndex = usedStorage.has_value();
        r.author = std::move(author);
        r.files = {{"config.json", R"({"model_type":"llama"})", false},
                   {"model.safetensors", std::string(4096, 'w'), true},
                   {"README.md", "# model", false}};
        hub_.addRepo(std::move(r));
    }

    hub::testing::FakeHub hub_;
    fs::path store_;
    std::unique_ptr<ModelManager> manager_;
};

}  // namespace quorlan::test
