// libFuzzer target: raw bytes (the input) written to a connection of the application's API
// server, which runs on 127.0.0.1 over the real state store and inference engine with a
// scripted model (a few pieces of text per reply) and an API key; the client half-closes
// after writing, and the server must answer what it read and close the connection.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <QCoreApplication>

#include "app/core/AppState.h"
#include "app/core/SecretStore.h"
#include "fuzz_support.h"
#include "services/APIServer.h"
#include "services/InferenceEngine.h"
#include "services/engine/Runtime.h"

using namespace quorlan;
namespace sv = quorlan::services;

namespace {

class MemorySecrets : public SecretStore {
public:
    std::optional<QString> read(Secret secret) override {
        const QString& v = secret == Secret::apiKey ? apiKey_ : hfToken_;
        return v.isEmpty() ? std::nullopt : std::optional<QString>(v);
    }
    void write(Secret secret, const QString& value) override { (secret == Secret::apiKey ? apiKey_ : hfToken_) = value; }
    QString location() const override { return QStringLiteral("memory"); }

private:
    QString apiKey_, hfToken_;
};

// Three pieces of text per reply (fewer when the request asks for fewer tokens).
class ScriptedStream : public sv::GenerationStream {
public:
    explicit ScriptedStream(int64_t pieces) : left_(pieces) {}
    std::optional<sv::Generation> next() override {
        if (cancelled_) return std::nullopt;
        if (left_ > 0) {
            --left_;
            ++sent_;
            return sv::Generation::chunk("Hi \"there\"\n");
        }
        if (infoSent_) return std::nullopt;
        infoSent_ = true;
        sv::CompletionInfo info;
        info.promptTokenCount = 3;
        info.generationTokenCount = sent_;
        return sv::Generation::completion(info);
    }
    void cancel() override { cancelled_ = true; }

private:
    int64_t left_;
    int64_t sent_ = 0;
    bool infoSent_ = false;
    std::atomic<bool> cancelled_{false};
};

class ScriptedInput : public sv::PreparedInput {
public:
    explicit ScriptedInput(int64_t n) : n_(n) {}
    std::vector<int64_t> tokenShape() const override { return {1, n_}; }

private:
    int64_t n_;
};

class ScriptedContainer : public sv::ModelContainer {
public:
    std::unique_ptr<sv::PreparedInput> prepare(const sv::UserInput& input) override {
        return std::make_unique<ScriptedInput>(static_cast<int64_t>(input.prompt.dump().size() / 4 + 1));
    }
    std::unique_ptr<sv::GenerationStream> generate(std::unique_ptr<sv::PreparedInput>,
                                                   const sv::GenerateParameters& parameters) override {
        const int64_t budget = parameters.maxTokens.value_or(3);
        return std::make_unique<ScriptedStream>(budget < 0 ? 0 : budget > 3 ? 3 : budget);
    }
};

class ScriptedRuntime : public sv::Runtime {
public:
    std::shared_ptr<sv::ModelContainer> loadContainer(const hub::Client&, const sv::ModelConfiguration&,
                                                      const sv::LoadProgress&) override {
        return std::make_shared<ScriptedContainer>();
    }
    int64_t deviceMemorySize() override { return int64_t(16) << 30; }
    int64_t activeMemory() override { return 0; }
    int64_t cacheMemory() override { return 0; }
    void setCacheLimit(int64_t) override {}
    void clearCache() override {}
};

// Turns the event loop until `done`; a hang is caught by the fuzzer's -timeout (or the
// test's timeout when the corpus is replayed).
void pumpUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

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

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct Rig {
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<AppState> state;
    std::unique_ptr<InferenceEngine> engine;
    std::unique_ptr<APIServer> server;
    int port = 0;
};

Rig& rig() {
    static Rig* r = [] {
        auto* rig = new Rig;
        static int argc = 1;
        static char name[] = "api_request_fuzz";
        static char* argv[] = {name, nullptr};
        rig->app = std::make_unique<QCoreApplication>(argc, argv);
        const auto data = fuzz::freshFolder("api-data");
        rig->state = std::make_unique<AppState>(
            AppStateOptions{QString::fromStdString(data.string()), std::make_shared<MemorySecrets>()});
        InferenceEngineOptions options;
        options.runtime = std::make_shared<ScriptedRuntime>();
        options.defaultHubCacheDirectory = fuzz::freshFolder("api-hub");
        rig->engine = std::make_unique<InferenceEngine>(*rig->state, options);
        const auto model = fuzz::freshFolder("api-model");
        fuzz::writeFile(model / "config.json", "{}");
        bool loaded = false;
        std::optional<QString> error;
        rig->engine->loadModel(QStringLiteral("mlx-community/Tiny-4bit"), QString::fromStdString(model.string()),
                               [&](std::optional<QString> e) {
                                   error = e;
                                   loaded = true;
                               });
        pumpUntil([&] { return loaded; });
        if (error) fail("the scripted model did not load");
        rig->port = freePort();
        rig->state->modifyServerConfig([&](ServerConfig& c) {
            c.port = rig->port;
            c.apiKey = QStringLiteral("sk-fuzz");
        });
        rig->server = std::make_unique<APIServer>(*rig->state, *rig->engine);
        rig->server->start();
        pumpUntil([&] {
            const auto kind = rig->state->serverStatus().kind();
            if (kind == ServerStatus::Kind::error) fail("the API server did not start");
            return kind == ServerStatus::Kind::running;
        });
        return rig;
    }();
    return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& r = rig();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(r.port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) fail("cannot connect to the API server");
    // Writes what the server takes, turning the event loop meanwhile: handlers wait for the
    // main thread, and a server that answers early may stop reading.
    size_t written = 0;
    bool halfClosed = false;
    auto finishWriting = [&] {
        if (!halfClosed) ::shutdown(fd, SHUT_WR);
        halfClosed = true;
    };
    if (size == 0) finishWriting();
    // a server that never closes the connection is a hang, reported by the fuzzer's -timeout
    for (bool closed = false; !closed;) {
        pollfd p{fd, short(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, 1) > 0) {
            if ((p.revents & POLLOUT) && !halfClosed) {
                const ssize_t n = ::send(fd, data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) written += size_t(n);
                if ((n < 0 && errno != EAGAIN) || written == size) finishWriting();  // all written, or no longer read
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[65536];
                const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) closed = true;
            }
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    ::close(fd);
    return 0;
}
