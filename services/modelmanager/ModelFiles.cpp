#include "modelmanager/ModelFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "hub/paths.h"

namespace fs = std::filesystem;

namespace quorlan {
namespace {

std::string lowerAscii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

bool isDirectoryFollowingLinks(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool pathExists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Names in a folder, or nothing when it cannot be listed.
std::optional<std::vector<fs::path>> listFolder(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return std::nullopt;
    std::vector<fs::path> out;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        out.push_back(it->path());
    }
    return out;
}

// A folder holding "config.json" and a direct ".safetensors" entry, whose download is
// not still under way.
bool isModelFolder(const fs::path& dir, const std::vector<fs::path>& entries) {
    bool config = false, weights = false;
    for (const auto& e : entries) {
        std::string name = e.filename().string();
        if (name == "config.json") config = true;
        if (e.extension() == ".safetensors") weights = true;
    }
    return config && weights && !hub::hasIncompleteDownload(dir);
}

std::optional<double> modificationDate(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
}

ModelRecord makeRecord(const std::string& repoId, const std::string& name, const std::string& author,
                       const fs::path& folder, const std::string& label) {
    ModelRecord m;
    m.repoId = repoId;
    m.name = name;
    m.author = author;
    m.localPath = folder;
    m.sizeBytes = directorySize(folder);
    m.tags = detectTags(folder);
    m.quantization = detectQuantization(repoId);
    m.lastModified = modificationDate(folder);
    m.storageLocation = label;
    return m;
}

bool contains(const std::vector<ModelRecord>& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const ModelRecord& m) { return m.repoId == id; });
}

void scanFlatDirectory(const fs::path& root, const std::string& label, std::vector<ModelRecord>& out) {
    auto orgs = listFolder(root);
    if (!orgs) return;
    for (const auto& org : *orgs) {
        std::string orgName = org.filename().string();
        if (startsWith(orgName, ".") || !isDirectoryFollowingLinks(org)) continue;
        auto children = listFolder(org);
        if (!children) continue;
        // a repository without an organisation ("gpt2") is downloaded to root/name
        if (!contains(out, orgName) && isModelFolder(org, *children)) {
            out.push_back(makeRecord(orgName, orgName, orgName, org, label));
            continue;
        }
        for (const auto& child : *children) {
            std::string childName = child.filename().string();
            if (startsWith(childName, ".") || !isDirectoryFollowingLinks(child)) continue;
            std::string id = orgName + "/" + childName;
            if (contains(out, id)) continue;
            auto entries = listFolder(child);
            if (!entries || !isModelFolder(child, *entries)) continue;
            out.push_back(makeRecord(id, childName, orgName, child, label));
        }
    }
}

void scanHubCache(const fs::path& root, const std::string& label, std::vector<ModelRecord>& out) {
    auto repos = listFolder(root);
    if (!repos) return;
    for (const auto& repo : *repos) {
        auto id = hub::repoIdFromCacheFolderName(repo.filename().string());
        if (!id || contains(out, *id)) continue;
        auto snapshots = listFolder(repo / "snapshots");
        if (!snapshots || snapshots->empty()) continue;
        fs::path latest = *std::max_element(snapshots->begin(), snapshots->end(), [](const fs::path& a, const fs::path& b) {
            return a.filename().string() < b.filename().string();
        });
        auto entries = listFolder(latest);
        if (!entries || !isModelFolder(latest, *entries) || hub::hasIncompleteCacheDownload(repo)) continue;
        auto slash = id->rfind('/');
        std::string name = slash == std::string::npos ? *id : id->substr(slash + 1);
        std::string author = id->substr(0, id->find('/'));
        out.push_back(makeRecord(*id, name, author, latest, label));
    }
}

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Normalized absolute form for comparisons (links resolved where the path exists).
fs::path normal(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

bool isWithin(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

std::string fsMessage(const std::string& what, const fs::path& p, const std::error_code& ec) {
    return what + " \"" + p.string() + "\": " + ec.message();
}

// True when a link inside the folder would no longer resolve after the folder is renamed
// (a relative target that leads out of the folder).
bool hasLinksLeavingFolder(const fs::path& folder) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    if (ec) return true;
    const fs::path root = folder.lexically_normal();
    for (; it != end; it.increment(ec)) {
        if (ec) return true;
        if (!it->is_symlink(ec)) continue;
        fs::path target = fs::read_symlink(it->path(), ec);
        if (ec) return true;
        if (target.is_absolute()) continue;
        fs::path resolved = (it->path().parent_path() / target).lexically_normal();
        if (!isWithin(resolved, root)) return true;
    }
    return false;
}

// Copies one regular file's bytes and flushes them to disk.
void copyFileData(const fs::path& from, const fs::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw ModelManagerError(ModelManagerError::Kind::fileSystem,
                                        fsMessage("Cannot read", from, std::error_code(errno, std::generic_category())));
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        int e = errno;
        ::close(in);
        throw ModelManagerError(ModelManagerError::Kind::fileSystem,
                                fsMessage("Cannot create", to, std::error_code(e, std::generic_category())));
    }
    // 2 MiB pieces at 2 MiB offsets: the page cache keeps the copy in huge folios, which a
    // model mapped from it reads faster
    std::vector<char> buf(2 << 20);
    int err = 0;
    while (true) {
        ssize_t r = ::read(in, buf.data(), buf.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (r == 0) break;
        char* p = buf.data();
        while (r > 0) {
            ssize_t w = ::write(out, p, static_cast<size_t>(r));
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            p += w;
            r -= w;
        }
        if (err) break;
    }
    if (!err && ::fdatasync(out) != 0) err = errno;
    struct stat st;
    if (!err && ::fstat(in, &st) == 0) ::fchmod(out, st.st_mode & 07777);
    ::close(in);
    if (::close(out) != 0 && !err) err = errno;
    if (err)
        throw ModelManagerError(ModelManagerError::Kind::fileSystem,
                                fsMessage("Cannot copy to", to, std::error_code(err, std::generic_category())));
}

void removeEmptyFolder(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec) && fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
}

}  // namespace

int64_t MoveProgressBridge::bytesCompleted() const {
    std::lock_guard g(lock_);
    return bytesCompleted_;
}
std::string MoveProgressBridge::currentFile() const {
    std::lock_guard g(lock_);
    return currentFile_;
}
void MoveProgressBridge::reset() {
    std::lock_guard g(lock_);
    bytesCompleted_ = 0;
    currentFile_.clear();
}
void MoveProgressBridge::addBytes(int64_t n) {
    std::lock_guard g(lock_);
    bytesCompleted_ += n;
}
void MoveProgressBridge::setCurrentFile(const std::string& name) {
    std::lock_guard g(lock_);
    currentFile_ = name;
}

ModelRoots defaultModelRoots(std::vector<std::string> additionalPaths) {
    ModelRoots r;
    r.hubCache = hub::hubCacheDirectory();
    std::string xdg = envOr("XDG_CACHE_HOME");
    fs::path caches = !xdg.empty() && fs::path(xdg).is_absolute() ? fs::path(xdg) : fs::path(envOr("HOME")) / ".cache";
    r.legacyCache = caches / "models";
    r.additionalPaths = std::move(additionalPaths);
    return r;
}

std::string storageLabel(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::string last = fs::path(trimmed).filename().string();
    return last.empty() ? path : last;
}

std::optional<std::string> detectQuantization(const std::string& repoId) {
    static const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"4bit", "4-bit", "-q4", "_q4"}, "4-bit"},
        {{"8bit", "8-bit", "-q8", "_q8"}, "8-bit"},
        {{"bf16", "bfloat16"}, "bf16"},
        {{"fp16", "float16"}, "fp16"},
        {{"3bit", "3-bit"}, "3-bit"},
    };
    std::string id = lowerAscii(repoId);
    for (const auto& [needles, label] : rows)
        for (const auto& n : needles)
            if (id.find(n) != std::string::npos) return label;
    return std::nullopt;
}

int64_t directorySize(const fs::path& folder) {
    int64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    if (ec) return 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        auto st = it->symlink_status(e2);
        if (e2) continue;
        if (st.type() == fs::file_type::symlink) {
            fs::path target = fs::canonical(it->path(), e2);
            if (e2 || !fs::is_regular_file(target, e2)) continue;
            auto n = fs::file_size(target, e2);
            if (!e2) total += static_cast<int64_t>(n);
        } else if (st.type() == fs::file_type::regular) {
            auto n = it->file_size(e2);
            if (!e2) total += static_cast<int64_t>(n);
        }
    }
    return total;
}

std::vector<std::string> detectTags(const fs::path& folder) {
    std::error_code ec;
    if (fs::exists(folder / "tokenizer_config.json", ec)) return {"Chat"};
    return {};
}

bool isUsableRepoId(const std::string& repoId) {
    auto slash = repoId.find('/');
    if (slash != std::string::npos && repoId.find('/', slash + 1) != std::string::npos) return false;
    // organisation/name, or a name alone
    std::vector<std::string> parts = {repoId};
    if (slash != std::string::npos) parts = {repoId.substr(0, slash), repoId.substr(slash + 1)};
    for (const auto& part : parts)
        if (part.empty() || part == "." || part == "..") return false;
    return repoId.find('\\') == std::string::npos && repoId.find('\0') == std::string::npos;
}

ModelFiles::ModelFiles(ModelRoots roots) : roots_(std::move(roots)) {}

std::vector<ModelRecord> ModelFiles::scan(const NameLess& less) const {
    std::vector<ModelRecord> list;
    scanFlatDirectory(roots_.hubCache / "models", "Default Cache", list);
    scanHubCache(roots_.hubCache, "Default Cache", list);
    if (!roots_.legacyCache.empty()) scanFlatDirectory(roots_.legacyCache, "Legacy Cache", list);
    for (const auto& p : roots_.additionalPaths) {
        std::string label = storageLabel(p);
        scanFlatDirectory(p, label, list);
        scanFlatDirectory(fs::path(p) / "models", label, list);
        scanHubCache(p, label, list);
    }
    NameLess byName = less ? less : [](const std::string& a, const std::string& b) { return lowerAscii(a) < lowerAscii(b); };
    std::stable_sort(list.begin(), list.end(), [&](const ModelRecord& a, const ModelRecord& b) { return byName(a.name, b.name); });
    return list;
}

std::vector<StorageLocation> ModelFiles::storageLocations() const {
    std::vector<StorageLocation> out{{"Default Cache", roots_.hubCache}};
    for (const auto& p : roots_.additionalPaths) out.push_back({storageLabel(p), fs::path(p)});
    return out;
}

std::optional<fs::path> ModelFiles::cacheRepoFolder(const ModelRecord& model) const {
    fs::path snapshot = model.localPath.lexically_normal();
    if (snapshot.filename().empty()) snapshot = snapshot.parent_path();
    fs::path snapshots = snapshot.parent_path();
    fs::path repo = snapshots.parent_path();
    if (snapshots.filename() != "snapshots") return std::nullopt;
    auto id = hub::repoIdFromCacheFolderName(repo.filename().string());
    if (!id || *id != model.repoId) return std::nullopt;
    // It must lie directly in a root that is scanned in the cache layout.
    std::vector<fs::path> cacheRoots{roots_.hubCache};
    for (const auto& p : roots_.additionalPaths) cacheRoots.emplace_back(p);
    fs::path parent = normal(repo.parent_path());
    for (const auto& r : cacheRoots)
        if (normal(r) == parent) return repo;
    return std::nullopt;
}

void ModelFiles::deleteModel(const ModelRecord& model) const {
    fs::path target = cacheRepoFolder(model).value_or(model.localPath);
    if (!pathExists(target))
        throw ModelManagerError(ModelManagerError::Kind::fileSystem,
                                fsMessage("Cannot remove", target, std::make_error_code(std::errc::no_such_file_or_directory)));
    std::error_code ec;
    fs::remove_all(target, ec);
    if (ec) throw ModelManagerError(ModelManagerError::Kind::fileSystem, fsMessage("Cannot remove", target, ec));
}

MovePlan ModelFiles::prepareMove(const ModelRecord& model, const fs::path& destinationRoot) const {
    if (!isUsableRepoId(model.repoId)) throw ModelManagerError::invalidRepoId();
    // organisation/name lands in models/organisation/name, a name alone in models/name
    const fs::path parent = destinationRoot / "models" / fs::path(model.repoId).parent_path();
    MovePlan plan;
    plan.repoId = model.repoId;
    plan.source = model.localPath;
    plan.destination = destinationRoot / "models" / model.repoId;
    plan.cacheRepoFolder = cacheRepoFolder(model);
    plan.sizeBytes = model.sizeBytes;
    if (pathExists(plan.destination)) throw ModelManagerError::destinationExists();
    // A destination inside the folder that is about to be removed would be lost with it.
    fs::path removed = normal(plan.cacheRepoFolder.value_or(plan.source));
    if (isWithin(normal(plan.destination), removed))
        throw ModelManagerError(ModelManagerError::Kind::fileSystem,
                                "Cannot move \"" + model.repoId + "\" into its own folder.");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw ModelManagerError(ModelManagerError::Kind::fileSystem, fsMessage("Cannot create", parent, ec));
    return plan;
}

void ModelFiles::copyDirectoryWithProgress(const fs::path& source, const fs::path& destination,
                                           MoveProgressBridge& bridge) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) throw ModelManagerError(ModelManagerError::Kind::fileSystem, fsMessage("Cannot create", destination, ec));

    struct Entry {
        fs::path url;
        fs::path relativePath;
        std::optional<fs::path> resolved;
        bool isDirectory = false;
        int64_t size = 0;
    };
    std::vector<Entry> entries;
    fs::recursive_directory_iterator it(source, ec), end;
    if (ec) throw ModelManagerError::copyFailed("Could not enumerate source directory");
    for (; it != end; it.increment(ec)) {
        if (ec) throw ModelManagerError::copyFailed("Could not enumerate source directory");
        std::error_code e2;
        auto st = it->symlink_status(e2);
        if (e2) continue;
        Entry e;
        e.url = it->path();
        e.relativePath = it->path().lexically_relative(source);
        if (st.type() == fs::file_type::directory) {
            e.isDirectory = true;
        } else if (st.type() == fs::file_type::symlink) {
            fs::path target = fs::canonical(it->path(), e2);
            if (e2 || !pathExists(target)) continue;  // a dangling link is left behind
            e.resolved = target;
            auto n = fs::is_regular_file(target, e2) ? fs::file_size(target, e2) : 0;
            e.size = e2 ? 0 : static_cast<int64_t>(n);
        } else if (st.type() == fs::file_type::regular) {
            auto n = it->file_size(e2);
            e.size = e2 ? 0 : static_cast<int64_t>(n);
        } else {
            continue;
        }
        entries.push_back(std::move(e));
    }

    for (const auto& e : entries) {
        fs::path target = destination / e.relativePath;
        if (e.isDirectory) {
            fs::create_directories(target, ec);
            if (ec) throw ModelManagerError(ModelManagerError::Kind::fileSystem, fsMessage("Cannot create", target, ec));
            continue;
        }
        if (!pathExists(target.parent_path())) {
            fs::create_directories(target.parent_path(), ec);
            if (ec) throw ModelManagerError(ModelManagerError::Kind::fileSystem,
                                            fsMessage("Cannot create", target.parent_path(), ec));
        }
        const fs::path from = e.resolved.value_or(e.url);
        bridge.setCurrentFile(from.filename().string());
        if (fs::is_directory(from, ec)) {  // a link to a folder arrives as a copy of it
            copyDirectoryWithProgress(from, target, bridge);
        } else {
            copyFileData(from, target);
            bridge.addBytes(e.size);
        }
    }
}

MoveOutcome ModelFiles::performMove(const MovePlan& plan, MoveProgressBridge& bridge) {
    auto fail = [](MoveOutcome::Status s, const std::string& msg,
                   ModelManagerError::Kind kind = ModelManagerError::Kind::fileSystem) {
        return MoveOutcome{s, msg, kind};
    };
    try {
        std::error_code ec;
        if (plan.cacheRepoFolder) {
            // Snapshot entries link into the repository's blobs: copy them resolved.
            try {
                copyDirectoryWithProgress(plan.source, plan.destination, bridge);
            } catch (const ModelManagerError& e) {
                return fail(MoveOutcome::Status::copyFailed, e.what(), e.kind());
            }
            fs::remove_all(*plan.cacheRepoFolder, ec);
            if (ec) return fail(MoveOutcome::Status::sourceRemovalFailed, fsMessage("Cannot remove", *plan.cacheRepoFolder, ec));
            return {};
        }
        bool renamed = false;
        if (!hasLinksLeavingFolder(plan.source)) {
            fs::rename(plan.source, plan.destination, ec);
            renamed = !ec;
        }
        if (renamed) {
            bridge.addBytes(plan.sizeBytes);
        } else {
            try {
                copyDirectoryWithProgress(plan.source, plan.destination, bridge);
            } catch (const ModelManagerError& e) {
                return fail(MoveOutcome::Status::copyFailed, e.what(), e.kind());
            }
            fs::remove_all(plan.source, ec);
            if (ec) return fail(MoveOutcome::Status::sourceRemovalFailed, fsMessage("Cannot remove", plan.source, ec));
        }
        // an emptied organisation folder goes; a model without one lies in a storage root,
        // which stays
        if (plan.repoId.find('/') != std::string::npos) removeEmptyFolder(plan.source.parent_path());
        return {};
    } catch (const std::exception& e) {
        return fail(MoveOutcome::Status::copyFailed, e.what());
    }
}

void ModelFiles::discardDestination(const MovePlan& plan) {
    std::error_code ec;
    fs::remove_all(plan.destination, ec);
}

void ModelFiles::moveModel(const ModelRecord& model, const fs::path& destinationRoot, MoveProgressBridge& bridge) const {
    MovePlan plan = prepareMove(model, destinationRoot);
    bridge.reset();
    MoveOutcome outcome = performMove(plan, bridge);
    bridge.reset();
    switch (outcome.status) {
        case MoveOutcome::Status::moved:
            return;
        case MoveOutcome::Status::copyFailed:
            discardDestination(plan);
            throw ModelManagerError(outcome.kind, outcome.error);
        case MoveOutcome::Status::sourceRemovalFailed:
            throw ModelManagerError(ModelManagerError::Kind::fileSystem, outcome.error);
    }
}

}  // namespace quorlan
