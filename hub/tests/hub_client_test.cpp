// The Hub client against the fake Hub: listings, snapshots, resume, errors, token and safety.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "fake_hub.h"
#include "hub/client.h"
#include "hub/paths.h"

namespace fs = std::filesystem;
using hub::ErrorKind;
using hub::testing::FakeFile;
using hub::testing::FakeHub;
using hub::testing::FakeRepo;

namespace {

const std::vector<std::string> kAppPatterns = {"*.safetensors", "*.json", "tokenizer.model",
                                               "*.tiktoken", "*.txt", "*.jinja"};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "hubclient-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Files of a folder (relative paths), leaving out the client's bookkeeping.
std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).generic_string();
    if (rel.rfind(".cache", 0) == 0) continue;
    if (e.is_regular_file()) out.insert(rel);
  }
  return out;
}

std::set<std::string> everythingIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).generic_string());
  return out;
}

FakeRepo modelRepo(const std::string& id = "org/tiny") {
  FakeRepo r;
  r.id = id;
  r.files = {
      {"config.json", R"({"model_type":"llama"})"},
      {"tokenizer.json", "{\"model\":{}}"},
      {"tokenizer.model", bytes(300, 1)},
      {"merges.txt", "a b\n"},
      {"chat_template.jinja", "{{ messages }}"},
      {"model-00001-of-00002.safetensors", bytes(200000, 2), true},
      {"model-00002-of-00002.safetensors", bytes(150000, 3), true},
      {"sub/extra.json", "{}"},
      {"README.md", "# tiny"},
      {"pytorch_model.bin", bytes(1000, 4)},
  };
  return r;
}

hub::ClientOptions options(const FakeHub& server, const fs::path& base) {
  hub::ClientOptions o;
  o.endpoint = server.url();
  o.downloadBase = base;
  o.retryDelay = std::chrono::milliseconds(1);
  return o;
}

template <class F>
hub::Error expectError(F&& f) {
  try {
    f();
  } catch (const hub::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return hub::Error(ErrorKind::fileSystem, "none");
}

int fileRequests(const FakeHub& server, const std::string& path) {
  int n = 0;
  for (const auto& r : server.requests())
    if (r.path.find("/resolve/") != std::string::npos && r.path.size() >= path.size() &&
        r.path.compare(r.path.size() - path.size(), path.size(), path) == 0)
      ++n;
  return n;
}

TEST(HubClient, SnapshotFetchesExactlyTheMatchingFilesWithProgress) {
  FakeHub server;
  TempDir base;
  FakeRepo repo = modelRepo();
  server.addRepo(repo);
  hub::Client client(options(server, base.path));

  std::vector<hub::Progress> reports;
  fs::path folder = client.snapshot("org/tiny", "main", kAppPatterns, [&](const hub::Progress& p) {
    reports.push_back(p);
    return true;
  });

  EXPECT_EQ(folder, base.path / "models" / "org" / "tiny");
  EXPECT_EQ(folder, client.localRepoFolder("org/tiny"));
  std::set<std::string> expected = {"config.json", "tokenizer.json", "tokenizer.model", "merges.txt",
                                    "chat_template.jinja", "model-00001-of-00002.safetensors",
                                    "model-00002-of-00002.safetensors", "sub/extra.json"};
  EXPECT_EQ(filesIn(folder), expected);
  int64_t total = 0;
  for (const auto& f : repo.files) {
    if (!expected.count(f.path)) continue;
    EXPECT_EQ(readFile(folder / f.path), f.content) << f.path;
    total += static_cast<int64_t>(f.content.size());
  }
  EXPECT_FALSE(hub::hasIncompleteDownload(folder));

  ASSERT_GE(reports.size(), 2u);
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].fractionCompleted, reports[i - 1].fractionCompleted);
    EXPECT_GE(reports[i].completedBytes, reports[i - 1].completedBytes);
  }
  EXPECT_EQ(reports.back().fractionCompleted, 1.0);
  EXPECT_EQ(reports.back().completedBytes, total);
  EXPECT_EQ(reports.back().totalBytes, total);

  // A second snapshot of the same commit keeps what is in place and fetches nothing.
  server.clearRequests();
  reports.clear();
  client.snapshot("org/tiny", "main", kAppPatterns, [&](const hub::Progress& p) {
    reports.push_back(p);
    return true;
  });
  for (const auto& r : server.requests()) EXPECT_EQ(r.path.find("/resolve/"), std::string::npos) << r.path;
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().fractionCompleted, 1.0);

  // A changed file (new content id) is fetched again and replaces the old one.
  repo.files[5].content = bytes(200000, 99);
  repo.commit = std::string(40, 'd');
  server.addRepo(repo);
  client.snapshot("org/tiny", "main", kAppPatterns);
  EXPECT_EQ(readFile(folder / "model-00001-of-00002.safetensors"), repo.files[5].content);
}

TEST(HubClient, RepositoryWithoutOrganisation) {
  FakeHub server;
  TempDir base;
  server.addRepo(modelRepo("gpt2"));
  hub::Client client(options(server, base.path));
  fs::path folder = client.snapshot("gpt2", "main", {"*.safetensors", "config.json"});
  EXPECT_EQ(folder, base.path / "models" / "gpt2");
  EXPECT_EQ(filesIn(folder), (std::set<std::string>{"config.json", "model-00001-of-00002.safetensors",
                                                     "model-00002-of-00002.safetensors"}));
  EXPECT_FALSE(hub::hasIncompleteDownload(folder));
  // what still names no repository, or a path, is refused before anything is asked
  server.clearRequests();
  for (const char* id : {"..", ".", "/gpt2", "gpt2/", "../gpt2", "a/b/c", ""})
    EXPECT_EQ(expectError([&] { client.snapshot(id, "main", {}); }).kind(), ErrorKind::invalidInput) << id;
  EXPECT_TRUE(server.requests().empty());
}

TEST(HubClient, ListingCarriesSizesHashesAndCommit) {
  FakeHub server;
  TempDir base;
  FakeRepo repo = modelRepo();
  repo.commit = "0123456789abcdef0123456789abcdef01234567";
  server.addRepo(repo);
  hub::Client client(options(server, base.path));
  auto listing = client.listFiles("org/tiny", "main");
  EXPECT_EQ(listing.commit, repo.commit);
  ASSERT_EQ(listing.files.size(), repo.files.size());
  for (size_t i = 0; i < repo.files.size(); ++i) {
    EXPECT_EQ(listing.files[i].path, repo.files[i].path);
    EXPECT_EQ(listing.files[i].size, static_cast<int64_t>(repo.files[i].content.size()));
    EXPECT_EQ(listing.files[i].sha256, repo.files[i].lfs ? FakeHub::sha256Hex(repo.files[i].content) : "");
  }
  // Files are fetched by commit, so all of them come from the same state of the repository.
  client.snapshot("org/tiny", "main", {"config.json"});
  EXPECT_EQ(fileRequests(server, "/resolve/" + repo.commit + "/config.json"), 1);
}

TEST(HubClient, BrokenTransferResumesWithinOneSnapshot) {
  FakeHub server;
  TempDir base;
  server.addRepo(modelRepo());
  const std::string big = modelRepo().files[5].content;
  server.setBreakAfter(70000, 2);  // the first two answers are cut
  hub::Client client(options(server, base.path));
  fs::path folder = client.snapshot("org/tiny", "main", {"model-00001-of-00002.safetensors"});
  EXPECT_EQ(readFile(folder / "model-00001-of-00002.safetensors"), big);

  std::vector<std::string> ranges;
  for (const auto& r : server.requests())
    if (r.path.find("/resolve/") != std::string::npos) ranges.push_back(r.header("range"));
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=70000-", "bytes=140000-"}));
}

// Downloads are written in 2 MiB pieces: cuts inside and across pieces, and a resume at an
// offset that is not a piece boundary, keep every byte in place.
TEST(HubClient, LargeFileResumesAcrossWritePieces) {
  const int64_t piece = int64_t(2) << 20;
  struct Case {
    int64_t size, cut;
  };
  for (const Case& c : {Case{5 * piece + 123, piece + 1000}, Case{3 * piece - 5, piece}, Case{piece + 7, 4096}}) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " cut " + std::to_string(c.cut));
    FakeHub server;
    TempDir base;
    FakeRepo repo;
    repo.id = "org/big";
    std::string content(static_cast<size_t>(c.size), '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    repo.files = {{"model.safetensors", content, true}};
    server.addRepo(repo);
    server.setBreakAfter(c.cut, 2);
    hub::Client client(options(server, base.path));
    fs::path folder = client.snapshot("org/big", "main", {"model.safetensors"});
    EXPECT_TRUE(readFile(folder / "model.safetensors") == content);
    std::vector<std::string> ranges;
    for (const auto& r : server.requests())
      if (r.path.find("/resolve/") != std::string::npos) ranges.push_back(r.header("range"));
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(c.cut) + "-",
                                                "bytes=" + std::to_string(2 * c.cut) + "-"}));
  }
}

TEST(HubClient, FailedTransferLeavesNoFinalFileAndResumesLater) {
  for (bool ignoreRanges : {false, true}) {
    SCOPED_TRACE(ignoreRanges ? "server ignores ranges" : "server honours ranges");
    FakeHub server;
    TempDir base;
    server.addRepo(modelRepo());
    const std::string big = modelRepo().files[5].content;
    const std::string name = "model-00001-of-00002.safetensors";
    auto opts = options(server, base.path);
    opts.maxRetries = 1;
    hub::Client client(opts);

    server.setBreakAfter(90000, 2);
    auto err = expectError([&] { client.snapshot("org/tiny", "main", {"*.safetensors", "config.json"}); });
    EXPECT_EQ(err.kind(), ErrorKind::transfer) << err.what();
    fs::path folder = client.localRepoFolder("org/tiny");
    EXPECT_FALSE(fs::exists(folder / name));
    EXPECT_TRUE(hub::hasIncompleteDownload(folder));  // every pending file is under its temporary name
    EXPECT_EQ(filesIn(folder), std::set<std::string>{"config.json"});

    server.setIgnoreRanges(ignoreRanges);
    server.clearRequests();
    client.snapshot("org/tiny", "main", {"*.safetensors", "config.json"});
    EXPECT_EQ(readFile(folder / name), big);
    EXPECT_EQ(readFile(folder / "model-00002-of-00002.safetensors"), modelRepo().files[6].content);
    EXPECT_FALSE(hub::hasIncompleteDownload(folder));
    std::string range;
    for (const auto& r : server.requests())
      if (r.path.find(name) != std::string::npos) range = r.header("range");
    EXPECT_EQ(range, "bytes=180000-");
  }
}

TEST(HubClient, ContentThatDoesNotMatchTheListingIsRefused) {
  const std::string content = bytes(5000, 7);
  const std::string config = R"({"rfilename":"config.json"},)";
  struct Case {
    const char* name;
    std::string siblings;
  } cases[] = {
      {"wrong hash", "[" + config + R"({"rfilename":"w.safetensors","size":5000,"lfs":{"sha256":")" +
                         FakeHub::sha256Hex("other") + R"(","size":5000}}])"},
      {"listed smaller", "[" + config + R"({"rfilename":"w.safetensors","size":4000}])"},
      {"listed larger", "[" + config + R"({"rfilename":"w.safetensors","size":6000}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHub server;
    TempDir base;
    FakeRepo repo;
    repo.id = "org/w";
    repo.files = {{"config.json", "{}"}, {"w.safetensors", content, true}};
    server.addRepo(repo);
    server.setSiblingsJson("org/w", c.siblings);
    auto opts = options(server, base.path);
    opts.maxRetries = 1;
    hub::Client client(opts);
    auto err = expectError([&] { client.snapshot("org/w", "main", {}); });
    EXPECT_TRUE(err.kind() == ErrorKind::integrity || err.kind() == ErrorKind::transfer) << err.what();
    const fs::path folder = client.localRepoFolder("org/w");
    EXPECT_FALSE(fs::exists(folder / "w.safetensors"));
    // the files before it passed, but the folder is not complete: the last one stays marked
    EXPECT_EQ(readFile(folder / "config.json"), "{}");
    EXPECT_TRUE(hub::hasIncompleteDownload(folder));

    // with a listing that matches, the next snapshot completes the folder
    server.setSiblingsJson("org/w", "[" + config + R"({"rfilename":"w.safetensors","size":5000,"lfs":{"sha256":")" +
                                        FakeHub::sha256Hex(content) + R"(","size":5000}}])");
    client.snapshot("org/w", "main", {});
    EXPECT_EQ(readFile(folder / "w.safetensors"), content);
    EXPECT_FALSE(hub::hasIncompleteDownload(folder));
  }
  // Without a listed size or hash the file is taken as it comes.
  FakeHub server;
  TempDir base;
  FakeRepo repo;
  repo.id = "org/w";
  repo.files = {{"w.safetensors", content}};
  server.addRepo(repo);
  server.setSiblingsJson("org/w", R"([{"rfilename":"w.safetensors"}])");
  hub::Client client(options(server, base.path));
  double last = 0;
  fs::path folder = client.snapshot("org/w", "main", {}, [&](const hub::Progress& p) {
    EXPECT_GE(p.fractionCompleted, last);
    last = p.fractionCompleted;
    return true;
  });
  EXPECT_EQ(readFile(folder / "w.safetensors"), content);
  EXPECT_EQ(last, 1.0);
}

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nothing listens there now
  return ntohs(addr.sin_port);
}

TEST(HubClient, ErrorKinds) {
  FakeHub server;
  TempDir base;
  FakeRepo priv = modelRepo("org/private");
  priv.requiredToken = "hf_right";
  server.addRepo(priv);
  FakeRepo gated = modelRepo("org/gated");
  gated.requiredToken = "hf_right";
  gated.gated = true;
  server.addRepo(gated);
  server.addRepo(modelRepo("org/tiny"));
  FakeRepo missingFile;
  missingFile.id = "org/missing";
  server.addRepo(missingFile);
  server.setSiblingsJson("org/missing", R"([{"rfilename":"config.json","size":2}])");

  struct Case {
    const char* name;
    std::string repo;
    std::optional<std::string> token;
    int forced;
    ErrorKind kind;
    long status;
  } cases[] = {
      {"private, no token", "org/private", std::nullopt, 0, ErrorKind::authorizationRequired, 401},
      {"private, wrong token", "org/private", "hf_wrong", 0, ErrorKind::authorizationRequired, 403},
      {"gated, no token", "org/gated", std::nullopt, 0, ErrorKind::authorizationRequired, 401},
      {"unknown repository", "org/nothing", std::nullopt, 0, ErrorKind::authorizationRequired, 401},
      {"listed file missing", "org/missing", std::nullopt, 0, ErrorKind::notFound, 404},
      {"not found", "org/tiny", std::nullopt, 404, ErrorKind::notFound, 404},
      {"server error", "org/tiny", std::nullopt, 500, ErrorKind::httpStatus, 500},
      {"teapot", "org/tiny", std::nullopt, 418, ErrorKind::httpStatus, 418},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.setForcedStatus(c.forced);
    auto opts = options(server, base.path);
    opts.token = c.token;
    hub::Client client(opts);
    auto err = expectError([&] { client.snapshot(c.repo, "main", kAppPatterns); });
    EXPECT_EQ(err.kind(), c.kind) << err.what();
    EXPECT_EQ(err.status(), c.status);
    EXPECT_FALSE(std::string(err.what()).empty());
  }
  server.setForcedStatus(0);

  // The right token opens the private repository.
  auto opts = options(server, base.path);
  opts.token = "hf_right";
  EXPECT_NO_THROW(hub::Client(opts).snapshot("org/private", "main", {"config.json"}));

  // An unknown revision.
  auto rev = expectError([&] { hub::Client(options(server, base.path)).listFiles("org/tiny", "v9"); });
  EXPECT_EQ(rev.kind(), ErrorKind::notFound);

  // Nothing listening: the no-connection case.
  hub::ClientOptions closed;
  closed.endpoint = "http://127.0.0.1:" + std::to_string(closedPort());
  closed.downloadBase = base.path;
  auto net = expectError([&] { hub::Client(closed).snapshot("org/tiny", "main", kAppPatterns); });
  EXPECT_EQ(net.kind(), ErrorKind::networkUnreachable) << net.what();

  // Garbage instead of a listing.
  server.setRawResponse("/api/models/org/tiny/revision/main", 200, "<html>");
  auto bad = expectError([&] { hub::Client(options(server, base.path)).listFiles("org/tiny"); });
  EXPECT_EQ(bad.kind(), ErrorKind::invalidResponse);
}

TEST(HubClient, TokenGoesOnlyToTheHub) {
  for (bool sameOrigin : {false, true}) {
    SCOPED_TRACE(sameOrigin ? "redirect on the Hub" : "redirect to another host");
    FakeHub server, cdn;
    TempDir base;
    FakeRepo repo = modelRepo();
    server.addRepo(repo);
    cdn.addRepo(repo);
    server.setFileRedirect(sameOrigin ? server.url() : cdn.url());
    auto opts = options(server, base.path);
    opts.token = "hf_secret_token";
    fs::path folder = hub::Client(opts).snapshot("org/tiny", "main", {"*.safetensors"});
    EXPECT_EQ(readFile(folder / "model-00002-of-00002.safetensors"), repo.files[6].content);

    int cdnHits = 0;
    for (const auto& r : server.requests()) {
      EXPECT_EQ(r.header("authorization"), "Bearer hf_secret_token") << r.path;
      if (r.path.rfind("/cdn/", 0) == 0) ++cdnHits;
    }
    for (const auto& r : cdn.requests()) {
      EXPECT_EQ(r.header("authorization"), "") << r.path;
      if (r.path.rfind("/cdn/", 0) == 0) ++cdnHits;
    }
    EXPECT_EQ(cdnHits, 2);
  }
}

TEST(HubClient, UnsafeNamesAreRefusedAndNothingIsWrittenOutside) {
  for (const char* name : {"../x", "/etc/passwd", "a/../../b", "a\\..\\b", "", "sub/./x", "sub//x"}) {
    SCOPED_TRACE(name);
    FakeHub server;
    TempDir base;
    FakeRepo repo;
    repo.id = "org/evil";
    repo.files = {{"config.json", "{}"}};
    server.addRepo(repo);
    std::string escaped;
    for (char c : std::string(name)) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    server.setSiblingsJson("org/evil", R"([{"rfilename":"config.json"},{"rfilename":")" + escaped + R"("}])");
    fs::path inner = base.path / "inner";
    fs::create_directories(inner);
    hub::Client client(options(server, inner));
    auto err = expectError([&] { client.snapshot("org/evil", "main", {}); });
    EXPECT_EQ(err.kind(), ErrorKind::invalidInput) << err.what();
    EXPECT_EQ(everythingIn(base.path), std::set<std::string>{"inner"});
  }
  // A bad repository id never reaches the network.
  FakeHub server;
  TempDir base;
  hub::Client client(options(server, base.path));
  for (const char* id : {"../evil", "org/..", "..", ".", "", "org/a/b", "/abs/x", "org/"}) {
    auto err = expectError([&] { client.snapshot(id, "main", {}); });
    EXPECT_EQ(err.kind(), ErrorKind::invalidInput) << id;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HubClient, SymlinkedSubfolderCannotRedirectWrites) {
  FakeHub server;
  TempDir base, outside;
  FakeRepo repo;
  repo.id = "org/link";
  repo.files = {{"sub/config.json", "{}"}};
  server.addRepo(repo);
  hub::Client client(options(server, base.path));
  fs::path folder = client.localRepoFolder("org/link");
  fs::create_directories(folder);
  fs::create_directory_symlink(outside.path, folder / "sub");
  auto err = expectError([&] { client.snapshot("org/link", "main", {}); });
  EXPECT_EQ(err.kind(), ErrorKind::invalidInput) << err.what();
  EXPECT_TRUE(fs::is_empty(outside.path));
}

TEST(HubClient, CancellationFromTheProgressHandler) {
  FakeHub server;
  TempDir base;
  server.addRepo(modelRepo());
  server.setSlow(8192, std::chrono::milliseconds(20));
  hub::Client client(options(server, base.path));
  int calls = 0;
  auto err = expectError([&] {
    client.snapshot("org/tiny", "main", {"model-00001-of-00002.safetensors"},
                    [&](const hub::Progress& p) { return ++calls < 3 || p.completedBytes == 0; });
  });
  EXPECT_EQ(err.kind(), ErrorKind::cancelled);
  fs::path folder = client.localRepoFolder("org/tiny");
  EXPECT_FALSE(fs::exists(folder / "model-00001-of-00002.safetensors"));
  EXPECT_TRUE(hub::hasIncompleteDownload(folder));
}

TEST(HubClient, EndpointSetting) {
  FakeHub server;
  server.addRepo(modelRepo());
  const char* saved = std::getenv("HF_ENDPOINT");
  std::string keep = saved ? saved : "";

  unsetenv("HF_ENDPOINT");
  EXPECT_EQ(hub::Client().endpoint(), "https://huggingface.co");
  setenv("HF_ENDPOINT", (server.url() + "/").c_str(), 1);
  hub::Client fromEnv;
  EXPECT_EQ(fromEnv.endpoint(), server.url());
  EXPECT_EQ(fromEnv.listFiles("org/tiny").files.size(), modelRepo().files.size());
  hub::ClientOptions explicitOne;
  explicitOne.endpoint = "https://hub.example.org";
  EXPECT_EQ(hub::Client(explicitOne).endpoint(), "https://hub.example.org");  // the setting wins
  if (saved)
    setenv("HF_ENDPOINT", keep.c_str(), 1);
  else
    unsetenv("HF_ENDPOINT");

  for (const char* bad : {"ftp://x", "not a url", "file:///etc"}) {
    hub::ClientOptions o;
    o.endpoint = bad;
    auto err = expectError([&] { hub::Client{o}; });
    EXPECT_EQ(err.kind(), ErrorKind::invalidInput) << bad;
  }
}

}  // namespace
