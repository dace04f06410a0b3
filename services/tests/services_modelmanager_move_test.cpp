// Deleting models and moving them between storage locations.
#include <sys/mount.h>

#include <atomic>
#include <thread>

#include "model_tree.h"
#include "modelmanager/ModelFiles.h"

using quorlan::ModelFiles;
using quorlan::ModelManagerError;
using quorlan::ModelRecord;
using quorlan::MoveProgressBridge;

namespace {

const ModelRecord& find(const std::vector<ModelRecord>& list, const std::string& id) {
    for (const auto& m : list)
        if (m.repoId == id) return m;
    throw std::runtime_error("not listed: " + id);
}

ModelManagerError moveError(const ModelFiles& files, const ModelRecord& m, const fs::path& root) {
    MoveProgressBridge bridge;
    try {
        files.moveModel(m, root, bridge);
    } catch (const ModelManagerError& e) {
        return e;
    }
    ADD_FAILURE() << "moved";
    return ModelManagerError::invalidRepoId();
}

// A tmpfs mounted for the test's life, when this process may mount.
struct TmpfsMount {
    fs::path path;
    bool mounted = false;
    TmpfsMount(const fs::path& p, const char* options) : path(p) {
        fs::create_directories(p);
        mounted = ::mount("tmpfs", p.c_str(), "tmpfs", 0, options) == 0;
    }
    ~TmpfsMount() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
};

TEST(ModelDelete, EachLayout) {
    ModelTree t;
    const fs::path extra = t.root / "extra";
    ModelTree::model(t.hubCache() / "models/org/flat");
    ModelTree::model(t.hubCache() / "models/org/sibling");
    ModelTree::cacheModel(t.hubCache(), "models--org--cached", "r1");
    ModelTree::cacheModel(t.hubCache(), "models--org--cached", "r2");
    // The same repository in an additional location of the cache layout.
    ModelTree::cacheModel(t.hubCache(), "models--org--both", "r");
    ModelTree::cacheModel(extra, "models--org--both", "r");
    ModelFiles files(quorlan::defaultModelRoots({extra.string()}));
    auto list = files.scan();

    files.deleteModel(find(list, "org/flat"));
    EXPECT_FALSE(fs::exists(t.hubCache() / "models/org/flat"));
    EXPECT_TRUE(fs::exists(t.hubCache() / "models/org/sibling"));

    files.deleteModel(find(list, "org/cached"));  // every snapshot and blob
    EXPECT_FALSE(fs::exists(t.hubCache() / "models--org--cached"));

    // The additional location's copy: only that location's repository folder goes.
    ModelRecord other = find(list, "org/both");
    other.localPath = extra / "models--org--both/snapshots/r";
    other.storageLocation = "extra";
    files.deleteModel(other);
    EXPECT_FALSE(fs::exists(extra / "models--org--both"));
    EXPECT_TRUE(fs::exists(t.hubCache() / "models--org--both/snapshots/r/config.json"));

    // A snapshot-like folder outside every cache root is a plain folder.
    fs::path stray = ModelTree::cacheModel(t.root / "elsewhere", "models--org--both", "r");
    ModelRecord strayModel = other;
    strayModel.localPath = stray;
    files.deleteModel(strayModel);
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_TRUE(fs::exists(t.root / "elsewhere/models--org--both/blobs"));
    EXPECT_TRUE(fs::exists(t.hubCache() / "models--org--both/snapshots/r"));

    // A folder that is already gone is an error.
    EXPECT_THROW(files.deleteModel(find(list, "org/flat")), ModelManagerError);
}

TEST(ModelMove, FlatModelBetweenRoots) {
    ModelTree t;
    const fs::path p1 = t.root / "p1", p2 = t.root / "p2";
    ModelTree::model(p1 / "models/org/one", {{"model.safetensors", std::string(5000, '1')}});
    ModelTree::model(p1 / "models/org/two");
    ModelTree::model(p1 / "solo/three");
    ModelFiles files(quorlan::defaultModelRoots({p1.string(), p2.string()}));
    auto list = files.scan();
    auto before = ModelTree::contents(p1 / "models/org/one");

    MoveProgressBridge bridge;
    auto plan = files.prepareMove(find(list, "org/one"), p2);
    auto outcome = ModelFiles::performMove(plan, bridge);
    EXPECT_EQ(outcome.status, quorlan::MoveOutcome::Status::moved) << outcome.error;
    EXPECT_EQ(bridge.bytesCompleted(), find(list, "org/one").sizeBytes);  // one step for a rename
    EXPECT_EQ(ModelTree::contents(p2 / "models/org/one"), before);
    EXPECT_FALSE(fs::exists(p1 / "models/org/one"));
    EXPECT_TRUE(fs::exists(p1 / "models/org"));  // still holds org/two
    EXPECT_EQ(find(files.scan(), "org/one").storageLocation, "p2");

    files.moveModel(find(list, "org/two"), p2, bridge);
    EXPECT_FALSE(fs::exists(p1 / "models/org"));  // emptied, so removed

    // A model lying directly in a location moves into that location's "models" folder.
    files.moveModel(find(list, "solo/three"), p1, bridge);
    EXPECT_TRUE(fs::exists(p1 / "models/solo/three/config.json"));
    EXPECT_FALSE(fs::exists(p1 / "solo"));

    // A repository without an organisation moves to models/name; the emptied location stays.
    const fs::path p3 = t.root / "p3";
    ModelTree::model(p3 / "gpt2");
    ModelFiles withBare(quorlan::defaultModelRoots({p2.string(), p3.string()}));
    withBare.moveModel(find(withBare.scan(), "gpt2"), p2, bridge);
    EXPECT_TRUE(fs::exists(p2 / "models/gpt2/config.json"));
    EXPECT_FALSE(fs::exists(p3 / "gpt2"));
    EXPECT_TRUE(fs::is_directory(p3));
    EXPECT_EQ(find(withBare.scan(), "gpt2").storageLocation, "p2");
}

TEST(ModelMove, RefusedBeforeAnythingMoves) {
    ModelTree t;
    const fs::path p = t.root / "p";
    ModelTree::model(p / "models/org/name");
    ModelTree::cacheModel(t.hubCache(), "models--org--name--beta", "r");
    ModelFiles files(quorlan::defaultModelRoots({p.string()}));
    auto list = files.scan();
    const ModelRecord model = find(list, "org/name");

    EXPECT_EQ(moveError(files, model, p).kind(), ModelManagerError::Kind::destinationExists);
    EXPECT_STREQ(moveError(files, model, p).what(), "Model already exists at destination.");

    for (const char* id : {"org/name/beta", "./x", "org/..", "org\\x/y", "/name", "org/", "..", ""}) {
        ModelRecord bad = model;
        bad.repoId = id;
        auto e = moveError(files, bad, t.root / "q");
        EXPECT_EQ(e.kind(), ModelManagerError::Kind::invalidRepoId) << id;
        EXPECT_STREQ(e.what(), "Invalid model repository ID.");
    }
    EXPECT_EQ(moveError(files, find(list, "org/name/beta"), p).kind(), ModelManagerError::Kind::invalidRepoId);
    EXPECT_FALSE(fs::exists(t.root / "q"));

    // Into a location that lies inside the model's own folder.
    EXPECT_EQ(moveError(files, model, p / "models/org/name").kind(), ModelManagerError::Kind::fileSystem);
    EXPECT_EQ(find(files.scan(), "org/name").localPath, p / "models/org/name");
    EXPECT_FALSE(fs::exists(p / "models/org/name/models"));
}

TEST(ModelMove, CacheLayoutIsCopiedWithLinksResolved) {
    ModelTree t;
    const fs::path p = t.root / "p", p2 = t.root / "p2";
    const std::map<std::string, std::string> files_ = {{"config.json", "{\"a\":1}"},
                                                       {"model-1.safetensors", std::string(300000, 'x')},
                                                       {"model-2.safetensors", std::string(200000, 'y')},
                                                       {"sub/tokenizer.json", "{}"}};
    fs::path snap = ModelTree::cacheModel(t.hubCache(), "models--org--cached", "r1", files_);
    ModelTree::cacheModel(t.hubCache(), "models--org--cached", "r0");
    fs::create_symlink("../../blobs/missing", snap / "dangling.bin");
    // The same layout under an additional location (its path has no ".cache/huggingface").
    ModelTree::cacheModel(p, "models--org--extra", "r", files_);
    ModelFiles files(quorlan::defaultModelRoots({p.string(), p2.string()}));
    auto list = files.scan();

    struct Case {
        const char* id;
        fs::path root;
        fs::path repoFolder;
    } cases[] = {
        {"org/cached", p2, t.hubCache() / "models--org--cached"},
        {"org/extra", t.hubCache(), p / "models--org--extra"},  // into the default cache's plain layout
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const ModelRecord& m = find(list, c.id);
        MoveProgressBridge bridge;
        auto plan = files.prepareMove(m, c.root);
        std::vector<int64_t> seen;
        std::atomic<bool> done{false};
        std::thread watcher([&] {
            while (!done) {
                seen.push_back(bridge.bytesCompleted());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        auto outcome = ModelFiles::performMove(plan, bridge);
        done = true;
        watcher.join();
        ASSERT_EQ(outcome.status, quorlan::MoveOutcome::Status::moved) << outcome.error;
        for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
        EXPECT_EQ(bridge.bytesCompleted(), m.sizeBytes);  // the dangling link counts nothing
        EXPECT_EQ(bridge.currentFile().rfind("blob", 0), 0u) << bridge.currentFile();

        fs::path dest = c.root / "models/org" / fs::path(c.id).filename();
        EXPECT_EQ(ModelTree::contents(dest), files_);
        for (const auto& e : fs::recursive_directory_iterator(dest)) EXPECT_FALSE(e.is_symlink()) << e.path();
        EXPECT_FALSE(fs::exists(c.repoFolder));
    }
    auto after = files.scan();
    EXPECT_EQ(find(after, "org/extra").localPath, t.hubCache() / "models/org/extra");
    EXPECT_EQ(find(after, "org/extra").storageLocation, "Default Cache");
}

TEST(ModelMove, PlainFolderWithLinksLeavingItIsCopied) {
    ModelTree t;
    const fs::path p = t.root / "p", p2 = t.root / "p2";
    ModelTree::write(p / "shared/weights", std::string(4000, 'z'));
    ModelTree::model(p / "org/linked", {{"model.safetensors", std::string(10, 'm')}});
    fs::create_symlink("../../shared/weights", p / "org/linked/extra.safetensors");
    ModelFiles files(quorlan::defaultModelRoots({p.string(), p2.string()}));
    MoveProgressBridge bridge;
    files.moveModel(find(files.scan(), "org/linked"), p2, bridge);
    fs::path dest = p2 / "models/org/linked";
    EXPECT_FALSE(fs::is_symlink(dest / "extra.safetensors"));
    EXPECT_EQ(ModelTree::read(dest / "extra.safetensors"), std::string(4000, 'z'));
    EXPECT_FALSE(fs::exists(p / "org/linked"));
    EXPECT_TRUE(fs::exists(p / "shared/weights"));
}

TEST(ModelMove, AcrossFileSystems) {
    ModelTree t;
    const fs::path p = t.root / "p";
    TmpfsMount mount(t.root / "other-fs", "size=16m");
    fs::path target = mount.path;
    std::string how = "tmpfs mount";
    if (!mount.mounted) {
        // Without mount rights the copy path is forced by a link leaving the folder.
        how = "forced copy";
        ModelTree::write(p / "outside", "o");
    }
    SCOPED_TRACE(how);
    const std::map<std::string, std::string> content = {
        {"model-00001.safetensors", std::string(700000, 'a')}, {"model-00002.safetensors", std::string(1, 'b')},
        {"tokenizer_config.json", "{}"},                      {".hidden/state.json", "h"},
    };
    ModelTree::model(p / "models/org/big", content);
    if (!mount.mounted) fs::create_symlink("../../../outside", p / "models/org/big/link.txt");
    auto expected = ModelTree::contents(p / "models/org/big");
    ModelFiles files(quorlan::defaultModelRoots({p.string(), target.string()}));
    MoveProgressBridge bridge;
    const ModelRecord model = find(files.scan(), "org/big");
    auto plan = files.prepareMove(model, target);
    auto outcome = ModelFiles::performMove(plan, bridge);
    ASSERT_EQ(outcome.status, quorlan::MoveOutcome::Status::moved) << outcome.error;
    EXPECT_EQ(ModelTree::contents(target / "models/org/big"), expected);
    EXPECT_EQ(bridge.bytesCompleted(), model.sizeBytes);
    EXPECT_FALSE(fs::exists(p / "models/org/big"));
    EXPECT_FALSE(fs::exists(p / "models/org"));
}

TEST(ModelMove, FailedCopyRemovesThePartialDestination) {
    ModelTree t;
    const fs::path p = t.root / "p", p2 = t.root / "p2";
    ModelTree::cacheModel(t.hubCache(), "models--org--broken", "r",
                          {{"config.json", "{}"}, {"a.safetensors", std::string(100000, 'a')}});
    // A link whose target cannot be read makes the copy fail after the other files.
    fs::create_symlink("/proc/self/mem", t.hubCache() / "models--org--broken/snapshots/r/zz.safetensors");
    ModelFiles files(quorlan::defaultModelRoots({p2.string()}));
    const ModelRecord model = find(files.scan(), "org/broken");
    auto before = ModelTree::contents(t.hubCache() / "models--org--broken/blobs");

    MoveProgressBridge bridge;
    auto e = moveError(files, model, p2);
    EXPECT_EQ(e.kind(), ModelManagerError::Kind::fileSystem);
    EXPECT_NE(std::string(e.what()).find("Input/output error"), std::string::npos) << e.what();
    EXPECT_FALSE(fs::exists(p2 / "models/org/broken"));
    EXPECT_TRUE(fs::exists(p2 / "models/org"));  // the organisation folder stays
    EXPECT_EQ(ModelTree::contents(t.hubCache() / "models--org--broken/blobs"), before);
    EXPECT_EQ(find(files.scan(), "org/broken").localPath, model.localPath);
}

TEST(ModelMove, FailedSourceRemovalKeepsTheCompleteCopy) {
    ModelTree t;
    const fs::path src = t.root / "src", ro = t.root / "ro", p2 = t.root / "p2";
    ModelTree::model(src / "models/org/keep", {{"model.safetensors", std::string(20000, 'k')}});
    fs::create_directories(ro);
    if (::mount(src.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "needs a read-only bind mount";
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{ro};
    ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);

    ModelFiles files(quorlan::defaultModelRoots({ro.string(), p2.string()}));
    const ModelRecord model = find(files.scan(), "org/keep");
    auto expected = ModelTree::contents(model.localPath);
    auto e = moveError(files, model, p2);
    EXPECT_EQ(e.kind(), ModelManagerError::Kind::fileSystem);
    EXPECT_FALSE(std::string(e.what()).empty());
    EXPECT_EQ(ModelTree::contents(p2 / "models/org/keep"), expected);  // the copy is kept whole
    EXPECT_EQ(ModelTree::contents(model.localPath), expected);
}

}  // namespace
