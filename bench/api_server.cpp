// Load on the API server over loopback: requests per second and the latency the server adds
// to the engine for short collected replies, and the time to the first streamed event.
// First over the scripted runtime (no model work: the cost of the HTTP layer, the
// main-thread hops and the reply stream), then over the real runtime with a tiny generated
// Llama model (figures prefixed "tiny_"), and last the Llama-3.2-1B-shaped 4-bit model
// streaming to one client and to four at once (figures prefixed "q4_1b_").
#include "app/core/AppState.h"
#include "app/core/SecretStore.h"
#include "services/APIServer.h"
#include "services/InferenceEngine.h"
#include "services/testing/FakeRuntime.h"

#include "bench_util.h"
#include "llama_1b.h"
#include "model_fixtures.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quorlan;
using services::testing::FakeReply;

namespace {

class NoSecrets : public SecretStore {
public:
    std::optional<QString> read(Secret) override { return std::nullopt; }
    void write(Secret, const QString&) override {}
    QString location() const override { return "nowhere"; }
};

int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

// Runs `work` on other threads while the main thread turns its event loop.
void whileServing(const std::function<void()>& work) {
    QEventLoop loop;
    std::thread worker([&] {
        work();
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Suite {
    std::string prefix;                          // of every figure's name
    std::shared_ptr<services::Runtime> runtime;  // null: the real one
    QString modelId;
    QString folder;
    int replies;
    int maxTokens;
    int streamClients = 0;  // > 0: only streamed replies, one client against this many at once
};

// The completion tokens a streamed reply reports in its last event.
int64_t streamedTokens(const std::string& events) {
    const std::string key = "\"completion_tokens\":";
    const size_t at = events.rfind(key);
    return at == std::string::npos ? 0 : std::atoll(events.c_str() + at + key.size());
}

// Streamed replies of `rounds` requests per client, `clients` clients at once: the decode
// tokens per second of all of them together.
double streamedTokensPerSecond(int port, const std::string& body, int clients, int rounds, std::atomic<int>& failures) {
    std::atomic<int64_t> tokens{0};
    double elapsed = 0;
    whileServing([&] {
        const double start = bench::now_seconds();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&] {
                httplib::Client client("127.0.0.1", port);
                client.set_keep_alive(true);
                client.set_tcp_nodelay(true);
                client.set_read_timeout(600, 0);
                for (int i = 0; i < rounds; ++i) {
                    httplib::Request request;
                    request.method = "POST";
                    request.path = "/v1/chat/completions";
                    request.body = body;
                    request.set_header("Content-Type", "application/json");
                    std::string events;
                    request.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
                        events.append(data, n);
                        return true;
                    };
                    auto r = client.send(request);
                    if (!r || r->status != 200) ++failures;
                    tokens += streamedTokens(events);
                }
            });
        for (auto& t : threads) t.join();
        elapsed = bench::now_seconds() - start;
    });
    return elapsed > 0 ? double(tokens.load()) / elapsed : 0;
}

int runSuite(const Suite& suite, const QString& dataFolder) {
    AppState state(AppStateOptions{dataFolder, std::make_shared<NoSecrets>()});
    InferenceEngineOptions options;
    options.runtime = suite.runtime;
    options.defaultHubCacheDirectory = (dataFolder + "/hub").toStdString();
    InferenceEngine engine(state, options);
    std::optional<QString> loadError;
    bool loaded = false;
    engine.loadModel(suite.modelId, suite.folder, [&](std::optional<QString> e) {
        loadError = e;
        loaded = true;
    });
    while (!loaded) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (loadError) {
        std::fprintf(stderr, "the model did not load: %s\n", loadError->toUtf8().constData());
        return 1;
    }

    const int port = freePort();
    state.modifyServerConfig([&](ServerConfig& c) { c.port = port; });
    APIServer server(state, engine);
    server.start();
    while (state.serverStatus().kind() == ServerStatus::Kind::starting)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    if (state.serverStatus().kind() != ServerStatus::Kind::running) {
        std::fprintf(stderr, "server did not start: %s\n", state.serverStatus().message().toUtf8().constData());
        return 1;
    }
    auto report = [&](const std::string& name, double value) { bench::report(suite.prefix + name, value); };
    if (suite.streamClients > 0) {
        // the server's decoding: one client streaming, then several at once
        const std::string streamed =
            R"({"messages":[{"role":"user","content":"Tell a long story."}],"temperature":0,"stream":true,"max_tokens":)" +
            std::to_string(suite.maxTokens) + "}";
        std::atomic<int> failures{0};
        streamedTokensPerSecond(port, streamed, 1, 1, failures);  // warm-up
        const double one = streamedTokensPerSecond(port, streamed, 1, suite.replies, failures);
        const double many = streamedTokensPerSecond(port, streamed, suite.streamClients, suite.replies, failures);
        const std::string n = std::to_string(suite.streamClients);
        report("http_stream_tokens_per_s_1_client", one);
        report("http_stream_tokens_per_s_" + n + "_clients", many);
        report("http_stream_" + n + "_clients_to_1", one > 0 ? many / one : 0);
        if (failures) report("http_stream_failures", failures.load());
        server.stop();
        return 0;
    }

    const std::string tokens = std::to_string(suite.maxTokens);
    const std::string body = R"({"messages":[{"role":"user","content":"Say hello."}],"temperature":0,"max_tokens":)" + tokens + "}";
    const std::string streamBody =
        R"({"messages":[{"role":"user","content":"Say hello."}],"temperature":0,"stream":true,"max_tokens":)" + tokens + "}";
    const std::vector<InferenceEngine::Message> messages = {{{"role", "user"}, {"content", "Say hello."}}};
    const int replies = suite.replies;

    // the engine alone, from the main thread as the server uses it
    std::vector<double> engineReply, engineFirst;
    int64_t engineTokens = 0;
    for (int i = 0; i < replies; ++i) {
        const double t0 = bench::now_seconds();
        auto stream = engine.generate(messages, suite.maxTokens, 0, false);
        bool first = true;
        while (auto chunk = stream->next()) {
            if (first) {
                engineFirst.push_back(bench::now_seconds() - t0);
                first = false;
            }
            engineTokens = chunk->tokenCount;
        }
        engineReply.push_back(bench::now_seconds() - t0);
        QCoreApplication::processEvents();
    }
    const double engineMs = median(engineReply) * 1e3;
    report("engine_reply_ms", engineMs);
    report("reply_tokens", double(engineTokens));

    // what every completed request also pays on the main thread: the token statistics are
    // written (and flushed) to their file
    std::vector<double> records;
    for (int i = 0; i < 200; ++i) {
        const double t0 = bench::now_seconds();
        state.recordTokens(8, suite.modelId);
        records.push_back(bench::now_seconds() - t0);
    }
    report("token_stats_record_ms", median(records) * 1e3);

    // collected replies, one client on one kept-alive connection
    std::vector<double> latencies;
    double elapsed = 0;
    whileServing([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        const double start = bench::now_seconds();
        for (int i = 0; i < replies; ++i) {
            const double t0 = bench::now_seconds();
            auto r = client.Post("/v1/chat/completions", body, "application/json");
            if (!r || r->status != 200) std::fprintf(stderr, "request failed\n");
            latencies.push_back(bench::now_seconds() - t0);
        }
        elapsed = bench::now_seconds() - start;
    });
    const double httpMs = median(latencies) * 1e3;
    report("http_collected_requests_per_s_1_client", replies / elapsed);
    report("http_collected_latency_ms", httpMs);
    report("http_added_latency_ms", httpMs - engineMs);
    report("http_latency_over_engine_ratio", engineMs > 0 ? httpMs / engineMs : 0);

    // eight clients at once
    constexpr int kClients = 8;
    std::atomic<int> failures{0};
    whileServing([&] {
        const double start = bench::now_seconds();
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&] {
                httplib::Client client("127.0.0.1", port);
                client.set_keep_alive(true);
                client.set_tcp_nodelay(true);
                for (int i = 0; i < replies / kClients; ++i) {
                    auto r = client.Post("/v1/chat/completions", body, "application/json");
                    if (!r || r->status != 200) ++failures;
                }
            });
        for (auto& t : clients) t.join();
        elapsed = bench::now_seconds() - start;
    });
    report("http_collected_requests_per_s_8_clients", (replies / kClients) * kClients / elapsed);
    if (failures) report("http_failures", failures.load());

    // streamed: time to the first event
    std::vector<double> firstEvent;
    whileServing([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        for (int i = 0; i < std::max(1, replies / 4); ++i) {
            httplib::Request request;
            request.method = "POST";
            request.path = "/v1/chat/completions";
            request.body = streamBody;
            request.set_header("Content-Type", "application/json");
            const double t0 = bench::now_seconds();
            bool first = true;
            request.content_receiver = [&](const char*, size_t, uint64_t, uint64_t) {
                if (first) firstEvent.push_back(bench::now_seconds() - t0);
                first = false;
                return true;
            };
            auto r = client.send(request);
            if (!r || r->status != 200)
                std::fprintf(stderr, "stream failed: %s %d\n", httplib::to_string(r.error()).c_str(), r ? r->status : 0);
        }
    });
    const double engineFirstMs = median(engineFirst) * 1e3;
    const double streamFirstMs = median(firstEvent) * 1e3;
    report("engine_time_to_first_chunk_ms", engineFirstMs);
    report("http_stream_time_to_first_event_ms", streamFirstMs);
    report("http_stream_added_time_to_first_event_ms", streamFirstMs - engineFirstMs);

    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;

    auto scripted = std::make_shared<services::testing::FakeRuntime>();
    scripted->setReply(FakeReply::pieces(std::vector<std::string>(8, " word")));
    const QString scriptedFolder = dir.path() + "/scripted";
    QDir().mkpath(scriptedFolder);
    QFile config(scriptedFolder + "/config.json");
    config.open(QIODevice::WriteOnly);
    config.write("{}");
    config.close();
    if (int status = runSuite({"", scripted, "bench/Scripted", scriptedFolder, 2000, 64}, dir.path() + "/data-scripted"))
        return status;

    // a tiny Llama with a head of its own, so that it says something
    fixtures::LlamaFixture tiny;
    tiny.tieWordEmbeddings = false;
    tiny.seed = 3;
    const QString tinyFolder = dir.path() + "/models/bench/tiny-llama";
    fixtures::writeLlamaFolder(tinyFolder.toStdString(), tiny);
    if (int status = runSuite({"tiny_", nullptr, "bench/tiny-llama", tinyFolder, 400, 8}, dir.path() + "/data-tiny"))
        return status;

    // the Llama-3.2-1B-shaped 4-bit model: streamed decoding for one client and for four at once
    const auto q4 = bench::llama1BFolder(bench::llamaBenchDir(), true);
    bench::ensureLlama1BFolder(q4, true);
    return runSuite({"q4_1b_", nullptr, "bench/Llama-3.2-1B-like-4bit", QString::fromStdString(q4.string()), 2, 64, 4},
                    dir.path() + "/data-q4");
}
