// Shared pieces of the services' tests: a state store in a temporary folder, the engine over
// the scripted runtime, the API server on a free loopback port, and a raw HTTP client.
#pragma once

#include "app/core/AppState.h"
#include "app/tests/TestSupport.h"
#include "services/APIServer.h"
#include "services/InferenceEngine.h"
#include "services/testing/FakeRuntime.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace quorlan::test {

// Turns the event loop until `done` holds or the time is up.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

inline void pumpFor(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Runs `work` on another thread while the main thread keeps its event loop turning (the
// server's handlers read application state on the main thread).
template <class F>
auto offMain(F work, int timeoutMs = 20000) -> decltype(work()) {
    auto future = std::async(std::launch::async, std::move(work));
    pumpUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, timeoutMs);
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        ADD_FAILURE() << "work off the main thread did not finish";
    return future.get();
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

struct HttpResponse {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<std::string> chunks;  // the pieces of a chunked body, in order
    bool complete = false;            // the whole body arrived (for chunked: the last chunk)

    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
        return std::nullopt;
    }
    int count(const std::string& name) const {
        int n = 0;
        for (const auto& h : headers) n += strcasecmp(h.first.c_str(), name.c_str()) == 0;
        return n;
    }
};

// Parses what arrived of one response; nothing while the head is incomplete. `length` is
// where it ends (once complete).
inline std::optional<HttpResponse> parseResponse(const std::string& raw, size_t* length = nullptr) {
    const size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    HttpResponse r;
    size_t lineEnd = raw.find("\r\n");
    const std::string statusLine = raw.substr(0, lineEnd);
    r.status = std::atoi(statusLine.substr(9, 3).c_str());
    r.reason = statusLine.size() > 13 ? statusLine.substr(13) : "";
    size_t pos = lineEnd + 2;
    while (pos < headEnd) {
        lineEnd = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, lineEnd - pos);
        const size_t colon = line.find(':');
        r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        pos = lineEnd + 2;
    }
    pos = headEnd + 4;
    if (r.header("Transfer-Encoding") == std::optional<std::string>("chunked")) {
        for (;;) {
            const size_t sizeEnd = raw.find("\r\n", pos);
            if (sizeEnd == std::string::npos) break;
            const size_t size = std::stoul(raw.substr(pos, sizeEnd - pos), nullptr, 16);
            if (raw.size() < sizeEnd + 2 + size + 2) break;
            if (size == 0) {
                r.complete = raw.size() >= sizeEnd + 4;
                if (length) *length = sizeEnd + 4;
                break;
            }
            r.chunks.push_back(raw.substr(sizeEnd + 2, size));
            r.body += r.chunks.back();
            pos = sizeEnd + 2 + size + 2;
        }
    } else {
        const size_t size = std::stoul(r.header("Content-Length").value_or("0"));
        r.body = raw.substr(pos, size);
        r.complete = raw.size() >= pos + size;
        if (length) *length = pos + size;
    }
    return r;
}

// The complete responses at the start of `raw`, in order.
inline std::vector<HttpResponse> parseResponses(std::string raw) {
    std::vector<HttpResponse> out;
    for (;;) {
        size_t length = 0;
        std::optional<HttpResponse> r = parseResponse(raw, &length);
        if (!r || !r->complete) return out;
        out.push_back(*r);
        raw.erase(0, length);
    }
}

// One client connection that writes and reads raw bytes.
class RawConnection {
public:
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        int yes = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    }
    ~RawConnection() { close(); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(size_t(n));
        }
        return true;
    }
    // Reads until `enough` holds for what arrived, the peer closes, or the time is up.
    bool readUntil(const std::function<bool(const std::string&)>& enough, int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!enough(data)) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count());
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) return false;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                closedByPeer = true;
                return enough(data);
            }
            data.append(buffer, size_t(n));
        }
        return true;
    }
    bool readToClose(int timeoutMs = 10000) {
        readUntil([this](const std::string&) { return closedByPeer; }, timeoutMs);
        return closedByPeer;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::string data;
    bool closedByPeer = false;

private:
    int fd_ = -1;
    bool connected_ = false;
};

inline std::string requestText(const std::string& method, const std::string& path,
                               const std::vector<std::string>& headers = {}, const std::optional<std::string>& body = {},
                               bool close = true) {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (close) r += "Connection: close\r\n";
    for (const std::string& h : headers) r += h + "\r\n";
    if (body) r += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    r += "\r\n";
    if (body) r += *body;
    return r;
}

// One request on a new connection; the answer once the server has closed it (status 0 when
// nothing listens).
inline HttpResponse httpExchange(int port, const std::string& request) {
    RawConnection c(port);
    if (!c.connected()) return {};
    c.send(request);
    c.readToClose();
    return parseResponse(c.data).value_or(HttpResponse{});
}

// `bytes` written on a new connection; every answer once the server has closed it.
inline std::vector<HttpResponse> httpExchangeAll(int port, const std::string& bytes) {
    RawConnection c(port);
    if (!c.connected()) return {};
    c.send(bytes);
    c.readToClose();
    return parseResponses(c.data);
}

// One request on a new connection that stays open; the answer once it is complete.
inline HttpResponse httpExchangeKeptAlive(int port, const std::string& request) {
    RawConnection c(port);
    if (!c.connected()) return {};
    c.send(request);
    c.readUntil([](const std::string& d) { return parseResponse(d) && parseResponse(d)->complete; });
    return parseResponse(c.data).value_or(HttpResponse{});
}

// The state store, the engine over the scripted runtime and the API server.
class ServiceRig : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        secrets_ = std::make_shared<MemorySecretStore>();
        state_ = std::make_unique<AppState>(AppStateOptions{dir_.path() + "/data", secrets_});
        runtime_ = std::make_shared<services::testing::FakeRuntime>();
        container_ = std::make_shared<services::testing::FakeContainer>(services::testing::FakeReply::pieces({"Hello", " world"}));
        runtime_->setContainer(container_);
        InferenceEngineOptions options;
        options.runtime = runtime_;
        options.defaultHubCacheDirectory = (dir_.path() + "/hub").toStdString();
        options.memoryPollInterval = std::chrono::milliseconds(20);
        customizeEngine(options);
        engine_ = std::make_unique<InferenceEngine>(*state_, options);
        server_ = std::make_unique<APIServer>(*state_, *engine_);
        port_ = freePort();
        state_->modifyServerConfig([&](ServerConfig& c) { c.port = port_; });
    }
    void TearDown() override {
        server_.reset();
        engine_.reset();
        state_.reset();
    }
    virtual void customizeEngine(InferenceEngineOptions&) {}

    // A model folder with "config.json".
    QString modelFolder(const QString& name) {
        const QString path = dir_.path() + "/models/" + name;
        QDir().mkpath(path);
        QFile f(path + "/config.json");
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{}");
        return path;
    }

    // Loads a model and waits for the end; the error when it failed.
    std::optional<QString> load(const QString& id, const std::optional<QString>& folder) {
        bool finished = false;
        std::optional<QString> error;
        engine_->loadModel(id, folder, [&](std::optional<QString> e) {
            error = e;
            finished = true;
        });
        EXPECT_TRUE(pumpUntil([&] { return finished; }));
        return error;
    }
    void loadModel(const QString& id = "mlx-community/Test-4bit") {
        ASSERT_EQ(load(id, modelFolder(id.section('/', -1))), std::nullopt);
    }

    void startServer() {
        server_->start();
        ASSERT_TRUE(pumpUntil([&] { return state_->serverStatus().kind() != ServerStatus::Kind::starting; }));
        ASSERT_EQ(state_->serverStatus(), ServerStatus::running(port_)) << state_->serverStatus().message().toStdString();
    }

    HttpResponse send(const std::string& request) {
        return offMain([&] { return httpExchange(port_, request); });
    }
    HttpResponse post(const std::string& body, const std::vector<std::string>& headers = {}) {
        return send(requestText("POST", "/v1/chat/completions", headers, body));
    }

    QTemporaryDir dir_;
    std::shared_ptr<MemorySecretStore> secrets_;
    std::unique_ptr<AppState> state_;
    std::shared_ptr<services::testing::FakeRuntime> runtime_;
    std::shared_ptr<services::testing::FakeContainer> container_;
    std::unique_ptr<InferenceEngine> engine_;
    std::unique_ptr<APIServer> server_;
    int port_ = 0;
};

}  // namespace quorlan::test
