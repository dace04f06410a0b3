// libFuzzer target: the Hub's file listing of a repository (the input) as a fake Hub on
// 127.0.0.1 answers it, through the client's listing and a snapshot download of the files it
// names. Whatever the listing says, the client writes nothing outside the repository's folder;
// a listing it cannot use must end in an exception.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "fake_hub.h"
#include "fuzz_support.h"
#include "hub/client.h"

namespace fs = std::filesystem;

namespace {

hub::testing::FakeHub& fakeHub() {
    static hub::testing::FakeHub* server = [] {
        auto* s = new hub::testing::FakeHub();
        hub::testing::FakeRepo repo;
        repo.id = "acme/tiny";
        repo.commit = "0123456789abcdef0123456789abcdef01234567";
        repo.files = {{"config.json", R"({"model_type": "llama"})", false},
                      {"model.safetensors", std::string(64, 'w'), true},
                      {"sub/tokenizer.json", "{}", false},
                      {"README.md", "# tiny", false}};
        s->addRepo(repo);
        return s;
    }();
    return *server;
}

// `a` is `b` or a folder above it.
bool isWithin(const fs::path& b, const fs::path& a) {
    auto bi = b.begin();
    for (auto ai = a.begin(); ai != a.end(); ++ai, ++bi)
        if (bi == b.end() || *ai != *bi) return false;
    return true;
}

// Every file below `base` lies inside `inside` (or is a folder on the way to it).
void expectInside(const fs::path& base, const fs::path& inside) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path& p = it->path();
        if (!isWithin(p, inside) && !isWithin(inside, p)) {
            std::fprintf(stderr, "the snapshot wrote %s outside %s\n", p.c_str(), inside.c_str());
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hub::testing::FakeHub& server = fakeHub();
    server.clearRequests();
    server.setRawResponse("/api/models/acme/tiny/revision/main", 200, std::string(fuzz::text(data, size)));
    const fs::path base = fuzz::freshFolder("hub");
    hub::ClientOptions options;
    options.endpoint = server.url();
    options.downloadBase = base / "downloads";
    options.maxRetries = 0;
    options.retryDelay = std::chrono::milliseconds(0);
    options.connectTimeout = std::chrono::seconds(5);
    options.stallTimeout = std::chrono::seconds(5);
    const hub::Client client(options);
    try {
        const hub::RepoListing listing = client.listFiles("acme/tiny", "main");
        (void)listing;
        client.snapshot("acme/tiny", "main", {"*.json", "*.safetensors"});
    } catch (const std::exception& e) {
        fuzz::expected(e);
    }
    expectInside(base, client.localRepoFolder("acme/tiny"));
    return 0;
}
