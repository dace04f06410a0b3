// Finding installed models in every storage location.
#include "model_tree.h"
#include "modelmanager/ModelFiles.h"

using quorlan::ModelFiles;
using quorlan::ModelRecord;

namespace {

const ModelRecord* find(const std::vector<ModelRecord>& list, const std::string& id) {
    for (const auto& m : list)
        if (m.repoId == id) return &m;
    return nullptr;
}

std::vector<std::string> ids(const std::vector<ModelRecord>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.repoId);
    return out;
}

TEST(ModelScan, NothingInstalled) {
    ModelTree t;
    ModelFiles files(quorlan::defaultModelRoots({(t.root / "missing").string()}));
    EXPECT_TRUE(files.scan().empty());
}

TEST(ModelScan, EveryLayoutWithItsFields) {
    ModelTree t;
    const fs::path extra = t.root / "data/llm";
    ModelTree::model(t.hubCache() / "models/mlx-community/Flat-4bit",
                     {{"model.safetensors", std::string(1234, 'a')}, {"tokenizer_config.json", "{}"}});
    fs::path snap = ModelTree::cacheModel(t.hubCache(), "models--mlx-community--Qwen3-4B-4bit", "abc",
                                          {{"config.json", "{}"},
                                           {"model-1.safetensors", std::string(3000, 'b')},
                                           {"sub/model-2.safetensors", std::string(500, 'c')}});
    fs::create_symlink("../../blobs/gone", snap / "dangling.safetensors");  // adds nothing
    ModelTree::model(t.legacy() / "old/Legacy-Model-BF16");
    ModelTree::model(extra / "direct/One");
    ModelTree::model(extra / "models/sub/Two-Q8_0");
    ModelTree::cacheModel(extra, "models--cached--Three", "r1");

    ModelFiles files(quorlan::defaultModelRoots({extra.string()}));
    auto list = files.scan();
    EXPECT_EQ(list.size(), 6u);

    const ModelRecord* flat = find(list, "mlx-community/Flat-4bit");
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->name, "Flat-4bit");
    EXPECT_EQ(flat->author, "mlx-community");
    EXPECT_EQ(flat->localPath, t.hubCache() / "models/mlx-community/Flat-4bit");
    EXPECT_EQ(flat->sizeBytes, 1234 + 2 + 22);
    EXPECT_EQ(flat->tags, std::vector<std::string>{"Chat"});
    EXPECT_EQ(flat->quantization, "4-bit");
    EXPECT_EQ(flat->storageLocation, "Default Cache");
    EXPECT_TRUE(flat->lastModified.has_value());

    const ModelRecord* cached = find(list, "mlx-community/Qwen3-4B-4bit");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->name, "Qwen3-4B-4bit");
    EXPECT_EQ(cached->author, "mlx-community");
    EXPECT_EQ(cached->localPath, snap);
    EXPECT_EQ(cached->sizeBytes, 2 + 3000 + 500);  // the links' targets
    EXPECT_TRUE(cached->tags.empty());
    EXPECT_EQ(cached->storageLocation, "Default Cache");

    struct Expect {
        const char* id;
        const char* label;
        std::optional<std::string> quantization;
    } expected[] = {
        {"old/Legacy-Model-BF16", "Legacy Cache", "bf16"},
        {"direct/One", "llm", std::nullopt},
        {"sub/Two-Q8_0", "llm", "8-bit"},
        {"cached/Three", "llm", std::nullopt},
    };
    for (const auto& e : expected) {
        const ModelRecord* m = find(list, e.id);
        ASSERT_TRUE(m) << e.id;
        EXPECT_EQ(m->storageLocation, e.label) << e.id;
        EXPECT_EQ(m->quantization, e.quantization) << e.id;
    }
}

TEST(ModelScan, FirstOccurrenceWins) {
    ModelTree t;
    const fs::path p1 = t.root / "p1", p2 = t.root / "p2";
    ModelTree::model(t.hubCache() / "models/org/same");
    ModelTree::cacheModel(t.hubCache(), "models--org--same", "r");
    ModelTree::model(p1 / "org/same");
    // An invalid folder blocks nothing: the later valid one is listed.
    ModelTree::write(p1 / "org/later/config.json", "{}");
    ModelTree::model(p1 / "models/org/later");
    ModelTree::model(p2 / "org/later");

    ModelFiles files(quorlan::defaultModelRoots({p1.string(), p2.string()}));
    auto list = files.scan();
    EXPECT_EQ(ids(list), (std::vector<std::string>{"org/later", "org/same"}));
    EXPECT_EQ(find(list, "org/same")->localPath, t.hubCache() / "models/org/same");
    EXPECT_EQ(find(list, "org/later")->localPath, p1 / "models/org/later");
    EXPECT_EQ(find(list, "org/later")->storageLocation, "p1");
}

TEST(ModelScan, WhatCountsAsAModel) {
    ModelTree t;
    const fs::path m = t.hubCache() / "models";
    struct Case {
        const char* id;
        std::map<std::string, std::string> files;
        bool listed;
    } cases[] = {
        {"org/bin-only", {{"weights.bin", "x"}}, false},
        {"org/upper", {{"model.SAFETENSORS", "x"}}, false},
        {"org/hidden-part", {{".part.safetensors", "x"}}, true},
        {"org/nested-only", {{"sub/model.safetensors", "x"}}, false},
        {"org/downloading", {{"model.safetensors", "x"}, {".cache/huggingface/download/model-2.safetensors.incomplete", ""}}, false},
        {"org/downloaded", {{"model.safetensors", "x"}, {".cache/huggingface/download/model.safetensors.metadata", "m"}}, true},
        {".hidden/model", {}, false},
        {"org/.hidden", {}, false},
        // a repository without an organisation, as the Hub client downloads it
        {"gpt2", {}, true},
        {"gpt2-downloading", {{".cache/huggingface/download/model.safetensors.incomplete", ""}}, false},
    };
    for (const auto& c : cases) ModelTree::model(m / c.id, c.files);
    fs::create_directories(m / "org/no-config");
    ModelTree::write(m / "org/no-config/model.safetensors", "x");
    ModelTree::write(m / "loose-file", "x");
    // A cache-layout repository whose blob is still being fetched.
    ModelTree::cacheModel(t.hubCache(), "models--org--cache-downloading", "r");
    ModelTree::write(t.hubCache() / "models--org--cache-downloading/blobs/abc.incomplete", "");

    auto list = ModelFiles(quorlan::defaultModelRoots()).scan();
    for (const auto& c : cases) EXPECT_EQ(find(list, c.id) != nullptr, c.listed) << c.id;
    EXPECT_FALSE(find(list, "org/no-config"));
    EXPECT_FALSE(find(list, "org/cache-downloading"));
    const ModelRecord* bare = find(list, "gpt2");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->name, "gpt2");
    EXPECT_EQ(bare->author, "gpt2");
    EXPECT_EQ(bare->localPath, m / "gpt2");
}

TEST(ModelScan, CacheLayoutNamesAndSnapshotChoice) {
    ModelTree t;
    const fs::path c = t.hubCache();
    ModelTree::cacheModel(c, "models--org--name--beta", "r");
    ModelTree::cacheModel(c, "models--gpt2", "r");
    ModelTree::cacheModel(c, "models--org--two", "a1b2");
    fs::path newest = ModelTree::cacheModel(c, "models--org--two", "f0e1");
    ModelTree::cacheModel(c, "models--org--stale", "a1b2");
    ModelTree::cacheModel(c, "models--org--stale", "f0e1", {{"model.safetensors", "x"}});  // no config
    fs::create_directories(c / "models--org--empty/snapshots");
    ModelTree::cacheModel(c, "datasets--org--data", "r");

    auto list = ModelFiles(quorlan::defaultModelRoots()).scan();
    EXPECT_EQ(ids(list), (std::vector<std::string>{"org/name/beta", "gpt2", "org/two"}));
    EXPECT_EQ(find(list, "org/name/beta")->name, "beta");
    EXPECT_EQ(find(list, "org/name/beta")->author, "org");
    EXPECT_EQ(find(list, "gpt2")->name, "gpt2");
    EXPECT_EQ(find(list, "gpt2")->author, "gpt2");
    EXPECT_EQ(find(list, "org/two")->localPath, newest);
}

TEST(ModelScan, OrderedByNameStably) {
    ModelTree t;
    const fs::path p = t.root / "p";
    ModelTree::model(t.hubCache() / "models/z/beta");
    ModelTree::model(t.hubCache() / "models/y/Alpha");
    ModelTree::model(p / "x/alpha");
    auto list = ModelFiles(quorlan::defaultModelRoots({p.string()})).scan();
    EXPECT_EQ(ids(list), (std::vector<std::string>{"y/Alpha", "x/alpha", "z/beta"}));
}

TEST(ModelScan, LabelsQuantizationAndLocations) {
    struct Label {
        const char* path;
        const char* label;
    } labels[] = {{"/data/llm", "llm"}, {"/data/llm/", "llm"}, {"/", "/"}, {"relative/dir", "dir"}};
    for (const auto& l : labels) EXPECT_EQ(quorlan::storageLabel(l.path), l.label) << l.path;

    struct Quant {
        const char* id;
        std::optional<std::string> label;
    } quants[] = {
        {"mlx-community/Qwen3-4B-4bit", "4-bit"}, {"org/Model-Q8_0", "8-bit"}, {"org/model-4bit-bf16", "4-bit"},
        {"org/Model-BF16", "bf16"},               {"org/m-float16", "fp16"},   {"org/m-3bit", "3-bit"},
        {"org/m_q4_k", "4-bit"},                  {"org/Model-GGUF", std::nullopt},
    };
    for (const auto& q : quants) EXPECT_EQ(quorlan::detectQuantization(q.id), q.label) << q.id;

    ModelTree t;
    ModelFiles files(quorlan::defaultModelRoots({"/data/llm", "/mnt/models/"}));
    auto locations = files.storageLocations();
    ASSERT_EQ(locations.size(), 3u);
    EXPECT_EQ(locations[0], (quorlan::StorageLocation{"Default Cache", t.hubCache()}));
    EXPECT_EQ(locations[1], (quorlan::StorageLocation{"llm", "/data/llm"}));
    EXPECT_EQ(locations[2].name, "models");

    // HF_HOME moves the default cache as the Hub tools do.
    setenv("HF_HOME", (t.root / "hf").c_str(), 1);
    EXPECT_EQ(quorlan::defaultModelRoots().hubCache, t.root / "hf/hub");
    EXPECT_EQ(quorlan::defaultModelRoots().legacyCache, t.root / "home/.cache/models");
}

}  // namespace
