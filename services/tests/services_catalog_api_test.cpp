// The catalogue client against the fake Hub: the requests it sends, how it decodes the
// answers, the per-repository size fetch and its failures.
#include "services/catalog/HuggingFaceAPI.h"

#include <fake_hub.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorlan {
namespace {

using hub::testing::FakeHub;
using hub::testing::FakeRepo;

// The tests fill a fake Hub with repositories or raw answers, point the client at its address and
// then look at both ends: what the client returned and which requests the Hub recorded. This
// helper builds such a repository, with likes set to a tenth of the downloads and a single small
// file. Searches report failures by throwing hub::Error, while the size functions turn every
// failure tried here into a missing value. Tests that count requests clear the record between
// steps, since it goes on growing otherwise.
FakeRepo repo(std::string id, int64_t downloads, std::vector<std::string> tags = {"mlx"},
              std::optional<int64_t> usedStorage = std::nullopt) {
    FakeRepo r;
    r.id = std::move(id);
    r.downloads = downloads;
    r.likes = downloads / 10;
    r.tags = std::move(tags);
    r.usedStorage = usedStorage;
    r.files = {{"config.json", "{}", false}};
    return r;
}

// Keeps the order of the results, so comparing with a list of ids also checks the ranking.
std::vector<std::string> ids(const std::vector<HFSearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.modelId);
    return out;
}

using Items = std::vector<std::pair<std::string, std::string>>;

TEST(CatalogRequests, SearchAndPopularSendTheirQueryItemsInOrderWithoutAToken) {
    FakeHub fake;
    fake.addRepo(repo("mlx-community/Qwen3-4B-4bit", 500));
    fake.addRepo(repo("mlx-community/Llama-3.2-1B-Instruct-4bit", 900));
    // This one has by far the most downloads and matches "qwen", but neither the tag "mlx" nor the
    // author "mlx-community". It would come first if the client left out either restriction.
    fake.addRepo(repo("other/qwen-gguf", 9000, {"gguf"}));
    setenv("HF_TOKEN", "hf_secret", 1);  // never picked up by the catalogue
    HuggingFaceAPI api(fake.url());

    auto found = api.search("qwen", 100);
    EXPECT_EQ(ids(found), std::vector<std::string>{"mlx-community/Qwen3-4B-4bit"});
    auto popular = api.popularModels();
    // Sorted by downloads, 900 before 500, although they were added the other way round.
    EXPECT_EQ(ids(popular),
              (std::vector<std::string>{"mlx-community/Llama-3.2-1B-Instruct-4bit", "mlx-community/Qwen3-4B-4bit"}));
    api.search("", 7);

    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.path, "/api/models");
        EXPECT_EQ(r.header("authorization"), "");
    }
    // The items are compared as a list of pairs, so their order counts and an additional item
    // would fail the test.
    EXPECT_EQ(requests[0].queryItems, (Items{{"search", "qwen"}, {"filter", "mlx"}, {"sort", "downloads"},
                                             {"direction", "-1"}, {"limit", "100"}}));
    EXPECT_EQ(requests[1].queryItems,
              (Items{{"author", "mlx-community"}, {"sort", "downloads"}, {"direction", "-1"}, {"limit", "200"}}));
    // An empty search text is replaced by "mlx"; the filter and the caller's limit stay as they
    // are.
    EXPECT_EQ(requests[2].queryItems, (Items{{"search", "mlx"}, {"filter", "mlx"}, {"sort", "downloads"},
                                             {"direction", "-1"}, {"limit", "7"}}));
    // The environment belongs to the whole process, so the variable must not be left behind for
    // later tests.
    unsetenv("HF_TOKEN");
}

TEST(CatalogRequests, UntrustedSearchTextStaysOneValue) {
    FakeHub fake;
    HuggingFaceAPI api(fake.url());
    const std::vector<std::string> queries = {"  ", "a&b=c#d", "c++ coder", "Qwen3 ü/?%"};
    for (const auto& q : queries) api.search(q, 5);
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), queries.size());
    for (size_t i = 0; i < queries.size(); ++i) {
        SCOPED_TRACE(queries[i]);
        // Unescaped, the "&" in "a&b=c#d" would start a new item and the "#" would cut off the
        // rest of the query. Exactly five items, with the first equal to the original text, rule
        // out both.
        ASSERT_EQ(requests[i].queryItems.size(), 5u);
        EXPECT_EQ(requests[i].queryItems[0], (std::pair<std::string, std::string>{"search", queries[i]}));
        EXPECT_EQ(requests[i].queryItems[1].first, "filter");
    }
    // not trimmed, spaces and non-ASCII letters as escapes of their UTF-8 bytes
    EXPECT_EQ(api.searchURL("  ", 100), fake.url() + "/api/models?search=%20%20&filter=mlx&sort=downloads&direction=-1&limit=100");
    // "ü" is the two bytes C3 BC in UTF-8. The plus sign has to become %2B, because a bare "+" in
    // a query is commonly read as a blank.
    EXPECT_EQ(api.searchURL("ü+", 1), fake.url() + "/api/models?search=%C3%BC%2B&filter=mlx&sort=downloads&direction=-1&limit=1");
}

TEST(CatalogDecoding, EntriesDecodeWithOptionalKeysAndStrictTypes) {
    auto ok = decodeModelIndex(R"([
        {"modelId": "a/b"},
        {"modelId": "c/d", "author": "", "downloads": 12, "likes": 3.0, "tags": ["mlx", "4-bit"],
         "usedStorage": 5000000000, "private": false, "siblings": []},
        {"modelId": "e", "author": null, "downloads": null, "tags": null, "usedStorage": null}
    ])");
    ASSERT_EQ(ok.size(), 3u);
    // Comparing the whole record shows that every key except modelId may be absent and then keeps
    // its default.
    EXPECT_EQ(ok[0], HFSearchResult{"a/b"});
    // An empty author is kept as a value of its own and not treated as absent.
    EXPECT_EQ(ok[1].author, std::optional<std::string>(""));
    EXPECT_EQ(ok[1].downloads, 12);
    // 3.0 is accepted for an integer because it has no fractional part; 1.5 is among the refused
    // bodies below.
    EXPECT_EQ(ok[1].likes, 3);
    EXPECT_EQ(ok[1].tags, (std::vector<std::string>{"mlx", "4-bit"}));
    // Five billion does not fit into 32 bits, so the size has to be carried in 64.
    EXPECT_EQ(ok[1].usedStorage, 5000000000);
    // Explicit nulls must give the same record as missing keys.
    EXPECT_EQ(ok[2], HFSearchResult{"e"});

    struct Bad {
        const char* body;
        const char* says;
    };
    // One bad entry spoils the whole list, even behind a good one: the second body fails as "entry
    // 2", counted from 1. A number beyond 64 bits is refused rather than cut down. Each text is a
    // part of the message that has to point to the cause.
    for (const Bad& b : std::vector<Bad>{
             {R"({"error": "Invalid credentials"})", "expected a list"},
             {R"([{"modelId": "a/b"}, {"author": "x"}])", "entry 2 has no \"modelId\""},
             {R"([{"modelId": 7}])", "modelId"},
             {R"([{"modelId": "a", "downloads": "12"}])", "downloads"},
             {R"([{"modelId": "a", "downloads": 1.5}])", "downloads"},
             {R"([{"modelId": "a", "likes": 99999999999999999999}])", "likes"},
             {R"([{"modelId": "a", "tags": "mlx"}])", "tags"},
             {R"([{"modelId": "a", "tags": ["mlx", 3]}])", "tag"},
             {R"([{"modelId": "a", "author": 1}])", "author"},
             {R"(["a/b"])", "not an object"},
             {"<html>rate limited</html>", "not valid JSON"},
         }) {
        SCOPED_TRACE(b.body);
        try {
            decodeModelIndex(b.body);
            // Reached only when the decoder accepted the body; without this line a missing error
            // would pass silently.
            ADD_FAILURE() << "decoded";
        } catch (const hub::Error& e) {
            EXPECT_EQ(e.kind(), hub::ErrorKind::invalidResponse);
            EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
        }
    }
}

TEST(CatalogDecoding, StatusIsNotLookedAtOnlyTheBody) {
    FakeHub fake;
    HuggingFaceAPI api(fake.url());
    // A 503 whose body is a proper list is still decoded.
    fake.setRawResponse("/api/models", 503, R"([{"modelId": "mlx-community/x"}])");
    EXPECT_EQ(ids(api.popularModels()), std::vector<std::string>{"mlx-community/x"});

    fake.setRawResponse("/api/models", 429, R"({"error": "Too many requests"})");
    try {
        api.search("x", 1);
        ADD_FAILURE() << "decoded";
    } catch (const hub::Error& e) {
        EXPECT_EQ(e.kind(), hub::ErrorKind::invalidResponse);
        // The error comes from the body, which is an object instead of a list, but the status has
        // to appear in the message so that the reader can see why.
        EXPECT_NE(std::string(e.what()).find("429"), std::string::npos) << e.what();
    }
}

TEST(CatalogErrors, UnreachableHubThrowsTheTransportError) {
    int port;
    {
        // The Hub exists just long enough to get a port; after the block nothing listens there and
        // connecting fails.
        FakeHub gone;
        port = gone.port();
    }
    HuggingFaceAPI api("http://127.0.0.1:" + std::to_string(port));
    try {
        api.popularModels();
        ADD_FAILURE() << "no error";
    } catch (const hub::Error& e) {
        EXPECT_EQ(e.kind(), hub::ErrorKind::networkUnreachable) << e.what();
    }
    // The same failure that throws from popularModels is only a missing size here, and an empty
    // map for several ids.
    EXPECT_EQ(api.fetchUsedStorage("a/b"), std::nullopt);
    EXPECT_TRUE(api.fetchSizes({"a/b", "c/d"}).empty());

    // Constructing the client with an unusable address does not throw; the error appears at the
    // first search.
    HuggingFaceAPI notAnAddress("huggingface dot co");
    EXPECT_THROW(notAnAddress.search("x", 1), hub::Error);
    EXPECT_EQ(notAnAddress.fetchUsedStorage("a/b"), std::nullopt);
}

TEST(CatalogSizes, UsedStorageOfOneRecordAndItsFailures) {
    FakeHub fake;
    fake.addRepo(repo("org/sized", 1, {"mlx"}, 123456789));
    // These answers all arrive with status 200 but hold no usable number: the key is missing,
    // null, a text, or inside a list. None of them may be read as a size of 0.
    fake.setRawResponse("/api/models/org/missing", 200, R"({"id": "org/missing"})");
    fake.setRawResponse("/api/models/org/null", 200, R"({"usedStorage": null})");
    fake.setRawResponse("/api/models/org/text", 200, R"({"usedStorage": "12 GB"})");
    fake.setRawResponse("/api/models/org/list", 200, R"([{"usedStorage": 5}])");
    HuggingFaceAPI api(fake.url());

    EXPECT_EQ(api.fetchUsedStorage("org/sized"), 123456789);
    for (const char* id : {"org/missing", "org/null", "org/text", "org/list", "org/unknown"})
        EXPECT_EQ(api.fetchUsedStorage(id), std::nullopt) << id;
    // One request for the sized repository and one for each of the five failures, so a failed
    // fetch is not repeated.
    EXPECT_EQ(fake.requests().size(), 6u);
    fake.clearRequests();

    // Ids come from the Hub's answers: none may leave "/api/models/".
    for (const char* id : {"../../etc/passwd", "org/..", "org//name", "", "org/"})
        EXPECT_EQ(api.usedStorageURL(id), std::nullopt) << id;
    // The slash between owner and name stays a separator, while the blank, "?", "=" and "#" are
    // escaped, so that they remain part of the path and start no query or fragment.
    EXPECT_EQ(api.usedStorageURL("org/a b?x=1#y"), fake.url() + "/api/models/org/a%20b%3Fx%3D1%23y");
    EXPECT_EQ(api.usedStorageURL("mlx-community/Qwen3-4B-4bit"), fake.url() + "/api/models/mlx-community/Qwen3-4B-4bit");
    // An id without a valid address ends before the network: no size comes back and, as the next
    // line checks, no request was sent.
    EXPECT_EQ(api.fetchUsedStorage("org/.."), std::nullopt);
    EXPECT_TRUE(fake.requests().empty());
}

TEST(CatalogSizes, FetchSizesKeepsOnlyTheIdsThatGaveASize) {
    FakeHub fake;
    fake.addRepo(repo("org/a", 1, {"mlx"}, 1000));
    fake.addRepo(repo("org/b", 1, {"mlx"}, 2000));
    HuggingFaceAPI api(fake.url());
    // The unknown id is left out of the map instead of being listed with 0, and it does not keep
    // the ids after it from being fetched.
    EXPECT_EQ(api.fetchSizes({"org/a", "org/unknown", "org/b"}), (std::map<std::string, int64_t>{{"org/a", 1000}, {"org/b", 2000}}));
    // An id given twice ends up as one entry.
    EXPECT_EQ(api.fetchSizes({"org/a", "org/a"}), (std::map<std::string, int64_t>{{"org/a", 1000}}));
    fake.clearRequests();
    EXPECT_TRUE(api.fetchSizes({}).empty());
    EXPECT_TRUE(fake.requests().empty());
}

// A record server that answers only once `expected` requests are waiting together: a size
// fetch that asked one repository after the other would get no size at all.
TEST(CatalogSizes, SizesOfSeveralRepositoriesAreFetchedTogether) {
    constexpr int expected = 5;
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;
    httplib::Server server;
    server.Get(R"(/api/models/([^/]+)/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex);
        ++waiting;
        arrived.notify_all();
        // Waiting releases the mutex, which lets the other handlers in to raise the count; the
        // condition is tested again after each wakeup. After 5 seconds without company the handler
        // gives up and answers "{}", which holds no size.
        const bool together = arrived.wait_for(lock, std::chrono::seconds(5), [&] { return waiting >= expected; });
        // The size is the length of the repository name, 3 for "o/ccc", so answers assigned to the
        // wrong id would show up in the comparison.
        res.set_content(together ? R"({"usedStorage": )" + std::to_string(req.matches[2].str().size()) + "}" : "{}",
                        "application/json");
    });
    // Each waiting handler blocks a thread, so the pool needs at least five or the requests could
    // never be waiting together. The server takes ownership of the pool.
    server.new_task_queue = [] { return new httplib::ThreadPool(expected + 2); };
    // Binding first gives the port before the blocking listen call moves to its own thread.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    HuggingFaceAPI api("http://127.0.0.1:" + std::to_string(port));
    auto sizes = api.fetchSizes({"o/a", "o/bb", "o/ccc", "o/dddd", "o/eeeee"});
    EXPECT_EQ(sizes, (std::map<std::string, int64_t>{{"o/a", 1}, {"o/bb", 2}, {"o/ccc", 3}, {"o/dddd", 4}, {"o/eeeee", 5}}));
    // stop makes listen_after_bind return; only then can the join finish, and a thread must be
    // joined before it is destroyed.
    server.stop();
    serving.join();
}

TEST(CatalogTexts, NamesAndSizes) {
    struct Name {
        std::string id;
        std::optional<std::string> author;
        std::string modelName, authorName;
    };
    // The model name is what follows the last slash and the author what precedes the first, so
    // "org/name/beta" gives "beta" and "org". Without a slash both are the whole id. An author
    // that was supplied wins over the id, even when it is empty.
    for (const Name& n : std::vector<Name>{
             {"mlx-community/Qwen3-4B-4bit", std::nullopt, "Qwen3-4B-4bit", "mlx-community"},
             {"org/name/beta", std::nullopt, "beta", "org"},
             {"gpt2", std::nullopt, "gpt2", "gpt2"},
             {"org/", std::nullopt, "", "org"},
             {"org/x", "", "x", ""},
             {"org/x", "Someone", "x", "Someone"},
         }) {
        HFSearchResult r{n.id, n.author};
        EXPECT_EQ(r.modelName(), n.modelName) << n.id;
        EXPECT_EQ(r.authorName(), n.authorName) << n.id;
    }
    struct Size {
        std::optional<int64_t> bytes;
        std::optional<std::string> text;
    };
    // The unit is chosen before rounding: 1073741824 bytes are exactly 1.0GB, while one byte less
    // is still counted in MB and rounds up to 1024MB. 5000000000 / 1073741824 is about 4.66, shown
    // as 4.7GB. Zero, negative and unknown sizes give no text.
    for (const Size& s : std::vector<Size>{
             {1073741824, "1.0GB"},
             {1073741823, "1024MB"},
             {5000000000, "4.7GB"},
             {1, "0MB"},
             {0, std::nullopt},
             {-5, std::nullopt},
             {std::nullopt, std::nullopt},
         }) {
        HFSearchResult r{"a/b"};
        r.usedStorage = s.bytes;
        EXPECT_EQ(r.sizeText(), s.text) << (s.bytes ? *s.bytes : -1);
    }
}

}  // namespace
}  // namespace quorlan
