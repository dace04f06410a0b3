// Starting and stopping the API server: the status it reports, bind failures with the
// system's reason, the port range, one server at a time, and secrets kept out of the status.
#include "ServicesTestSupport.h"

#include <functional>

using namespace quorlan;
using namespace quorlan::test;

namespace {

// Records each status change in order, so that tests can compare the whole sequence and not just
// the last status. The connection is made after the base set-up, so changes during that set-up are
// not in the list.
class ApiLifecycle : public ServiceRig {
protected:
    void SetUp() override {
        ServiceRig::SetUp();
        QObject::connect(state_.get(), &AppState::serverStatusChanged,
                         [this] { statuses_.push_back(state_->serverStatus()); });
    }

    // Starts and waits until the status leaves `starting`.
    void startAndSettle() {
        // Some failures are known when start() returns, others only after the main loop has
        // turned; pumpUntil covers both. A failed ASSERT leaves only this helper, so the tests go
        // on to check the status themselves.
        server_->start();
        ASSERT_TRUE(pumpUntil([&] { return state_->serverStatus().kind() != ServerStatus::Kind::starting; }));
    }

    // Asks for "/health", which needs no key, so the result depends only on whether a server
    // answers on the port. A refused connection does not give status 200 and counts as false.
    bool answers(int port) {
        return offMain([&] { return httpExchange(port, requestText("GET", "/health")).status == 200; });
    }
    HttpResponse sendTo(int port, const std::string& request) {
        return offMain([&] { return httpExchange(port, request); });
    }

    // Options for a second engine over the same scripted runtime.
    InferenceEngineOptions sameRuntime() const {
        InferenceEngineOptions options;
        options.runtime = runtime_;
        options.defaultHubCacheDirectory = engine_->defaultHubCacheDirectory();
        return options;
    }

    // Tests that start the server more than once clear this first, to compare one start at a time.
    std::vector<ServerStatus> statuses_;
};

// A listener of another program on the port.
class Occupied {
public:
    // Takes the loopback address, the one the server is expected to fail on. Connections are never
    // accepted: holding the port is enough. A failed bind is reported but does not end the test.
    explicit Occupied(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ::listen(fd_, 4);
    }
    ~Occupied() { release(); }
    void release() {
        // The descriptor is forgotten once closed, so a test may release the port early and the
        // destructor then does nothing. A second close could hit a descriptor that had since been
        // given to something else.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

TEST_F(ApiLifecycle, RunningOnlyOnceBound) {
    Occupied other(port_);
    startAndSettle();
    // Exactly two entries: the start is announced, then the failure. A server that reported
    // running before it had bound the port would add a third.
    ASSERT_EQ(statuses_.size(), 2u);
    EXPECT_EQ(statuses_[0], ServerStatus::starting());
    EXPECT_EQ(statuses_[1].kind(), ServerStatus::Kind::error);
    EXPECT_EQ(statuses_[1].message().toStdString(),
              "Could not listen on 127.0.0.1:" + std::to_string(port_) + ": Address already in use");

    // the next start tries again
    other.release();
    statuses_.clear();
    startAndSettle();
    // The earlier error does not block a new attempt, and no stop() is needed in between.
    EXPECT_EQ(statuses_, (std::vector<ServerStatus>{ServerStatus::starting(), ServerStatus::running(port_)}));
    EXPECT_TRUE(answers(port_));
}

TEST_F(ApiLifecycle, ASecondServerCannotShareThePort) {
    startAndSettle();
    ASSERT_EQ(state_->serverStatus(), ServerStatus::running(port_));
    // another instance of the application on the same settings
    QTemporaryDir otherDir;
    // The other instance has its own data folder and keeps its secrets in memory, so only the port
    // is shared. State, engine and server are declared in that order because each later one refers
    // to the earlier ones and has to be destroyed first.
    AppState other(AppStateOptions{otherDir.path(), std::make_shared<MemorySecretStore>()});
    other.modifyServerConfig([&](ServerConfig& c) { c.port = port_; });
    InferenceEngine otherEngine(other, sameRuntime());
    APIServer otherServer(other, otherEngine);
    otherServer.start();
    // startAndSettle() watches the fixture's state, so the wait is written out for the other one.
    ASSERT_TRUE(pumpUntil([&] { return other.serverStatus().kind() != ServerStatus::Kind::starting; }));
    EXPECT_EQ(other.serverStatus().kind(), ServerStatus::Kind::error);
    // Sockets that both ask to share a port can be bound to it together, and connections would
    // then be split between two servers. The system's refusal shows that the server does not ask
    // for that.
    EXPECT_TRUE(other.serverStatus().message().endsWith("Address already in use"));
}

namespace {

// A keyring whose entry for the API key stays locked.
class LockedKeyring : public KeyringBackend {
public:
    // The lock is looked at before the values, so a locked key is reported as locked even though
    // its value is in the map. That is what sets it apart from a key that was never stored.
    Entry lookup(Secret s) override {
        if (s == Secret::apiKey && locked) return {Entry::State::locked, {}};
        if (!values.contains(s)) return {};
        return {Entry::State::unlocked, values.value(s)};
    }
    // Storing a new API key also unlocks the entry, so later lookups return the new value. Storing
    // another secret leaves the lock as it is.
    void store(Secret s, const QString& v) override {
        values.insert(s, v);
        if (s == Secret::apiKey) locked = false;
    }
    void clear(Secret s) override { values.remove(s); }
    QMap<Secret, QString> values;
    bool locked = true;
};

}  // namespace

// A key that is set but cannot be read never becomes "no key": the server stays off, with
// the reason in its status, until a new key is set.
TEST_F(ApiLifecycle, UnreadableKeyKeepsTheServerOff) {
    struct Case {
        const char* name;
        // A function and not a finished store, because each case gets a fresh folder that exists
        // only once the loop has reached it.
        std::function<std::shared_ptr<SecretStore>(const QString& folder)> store;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"damaged secrets file",
         [](const QString& folder) {
             // Opening a file for writing does not create its folder, and at this point nothing
             // has made it yet.
             QDir().mkpath(folder);
             QFile f(folder + "/secrets.json");
             EXPECT_TRUE(f.open(QIODevice::WriteOnly));
             // Well-formed JSON, but the key is a number and not a string. It must count as
             // damaged and not as a missing key, which would let the server start without one.
             f.write(R"({"apiKey":12345})");
             return std::make_shared<FileSecretStore>(folder + "/secrets.json");
         },
         "it was in a damaged secrets file"},
        {"locked keyring",
         [](const QString&) {
             auto keyring = std::make_shared<LockedKeyring>();
             keyring->values.insert(Secret::apiKey, "sk-locked-away");
             return std::make_shared<LibsecretStore>(keyring);
         },
         "the keyring that holds it is locked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        // Whatever is printed while the state is built is captured and dropped, to keep it out of
        // the test's output.
        testing::internal::CaptureStdout();
        AppState state(AppStateOptions{folder.path() + "/data", c.store(folder.path() + "/data")});
        testing::internal::GetCapturedStdout();
        const int port = freePort();
        state.modifyServerConfig([&](ServerConfig& config) { config.port = port; });
        InferenceEngine engine(state, sameRuntime());
        APIServer server(state, engine);

        server.start();
        // No loop is turned between start() and this check: the refusal is in the status as soon
        // as start() returns.
        EXPECT_EQ(state.serverStatus().kind(), ServerStatus::Kind::error);
        EXPECT_TRUE(state.serverStatus().message().startsWith("The API key could not be read"));
        EXPECT_TRUE(state.serverStatus().message().contains(c.reason)) << state.serverStatus().message().toStdString();
        EXPECT_FALSE(answers(port)) << "nothing listens";

        // a new key: the server starts and asks for it
        state.modifyServerConfig([](ServerConfig& config) { config.apiKey = "sk-fresh-0001"; });
        state.saveConfig();
        server.start();
        ASSERT_TRUE(pumpUntil([&] { return state.serverStatus().kind() != ServerStatus::Kind::starting; }));
        ASSERT_EQ(state.serverStatus(), ServerStatus::running(port));
        // Both directions matter: without the key the request is refused and with it the request
        // succeeds, so the server runs with the new key and not open to everyone.
        EXPECT_EQ(sendTo(port, requestText("GET", "/v1/models")).status, 401);
        EXPECT_EQ(sendTo(port, requestText("GET", "/v1/models", {"Authorization: Bearer sk-fresh-0001"})).status, 200);
        server.stop();
    }
}

TEST_F(ApiLifecycle, UnusableAddressesAndPorts) {
    const std::string free = std::to_string(port_);
    struct Case {
        const char* name;
        ServerConfig::HostBinding host;
        // 64 bits wide, so that values far outside the range reach the check uncut; the largest
        // case is 2 to the power of 40.
        qint64 port;
        std::string message;  // its beginning
    };
    const std::vector<Case> cases = {
        {"port 0", ServerConfig::HostBinding::localhost(), 0, "The port 0 is outside the range 1 to 65535."},
        {"negative port", ServerConfig::HostBinding::localhost(), -1, "The port -1 is outside the range 1 to 65535."},
        // cut to 16 bits this would be the free port
        {"port above the range", ServerConfig::HostBinding::localhost(), port_ + 65536,
         "The port " + std::to_string(port_ + 65536) + " is outside the range 1 to 65535."},
        {"port far above", ServerConfig::HostBinding::localhost(), qint64(1) << 40,
         "The port 1099511627776 is outside the range 1 to 65535."},
        {"address of another machine", ServerConfig::HostBinding::custom("192.0.2.1"), port_,
         "Could not listen on 192.0.2.1:" + free + ": Cannot assign requested address"},
        {"no address at all", ServerConfig::HostBinding::custom("not an address"), port_,
         "The address \"not an address\" cannot be used: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state_->modifyServerConfig([&](ServerConfig& config) {
            config.host = c.host;
            config.port = c.port;
        });
        // Every case starts from the error left by the one before, without a stop().
        startAndSettle();
        ASSERT_EQ(state_->serverStatus().kind(), ServerStatus::Kind::error);
        // Only the beginning is compared, as the last case ends where the system's own reason
        // follows.
        EXPECT_EQ(state_->serverStatus().message().toStdString().substr(0, c.message.size()), c.message);
        // For the port above the range this is the check that matters. If port_ were 40000, the
        // setting would be 105536, which cut to 16 bits is 40000 again, and a server listening
        // there would answer.
        EXPECT_FALSE(answers(port_));
    }
}

TEST_F(ApiLifecycle, OneServerAtATime) {
    // a start while starting launches nothing (a second server would fail to bind)
    server_->start();
    server_->start();
    ASSERT_TRUE(pumpUntil([&] { return state_->serverStatus().kind() != ServerStatus::Kind::starting; }));
    // If the second start had launched a server, its bind failure could arrive after the first one
    // is running. The extra time lets such an error show up in the list compared next.
    pumpFor(100);
    EXPECT_EQ(statuses_, (std::vector<ServerStatus>{ServerStatus::starting(), ServerStatus::running(port_)}));

    // a start while running does nothing, whatever the settings say now
    const int other = freePort();
    state_->modifyServerConfig([&](ServerConfig& c) { c.port = other; });
    server_->start();
    pumpFor(50);
    EXPECT_EQ(state_->serverStatus(), ServerStatus::running(port_));
    EXPECT_TRUE(answers(port_));
    // Both ports are asked: the running server must neither move to the new port nor open it as
    // well.
    EXPECT_FALSE(answers(other));

    // after a stop the new settings apply; the old port is free at once
    server_->stop();
    EXPECT_EQ(state_->serverStatus(), ServerStatus::stopped());
    EXPECT_FALSE(answers(port_));
    startAndSettle();
    EXPECT_EQ(state_->serverStatus(), ServerStatus::running(other));
    EXPECT_TRUE(answers(other));
    server_->stop();
    // Goes back to the first port, which has already served connections. Closed connections can
    // linger in the system for a while, and they must not keep the port from being bound again.
    state_->modifyServerConfig([&](ServerConfig& c) { c.port = port_; });
    startAndSettle();
    EXPECT_TRUE(answers(port_));
}

TEST_F(ApiLifecycle, StopFromEveryState) {
    // stopped: no change is announced
    server_->stop();
    EXPECT_TRUE(statuses_.empty());

    // starting: the pending server never reports running
    server_->start();
    // No loop is turned between the two calls, so a result of the start may still be on its way
    // when stop() returns. pumpFor() lets it arrive, and it must not follow `stopped` in the list.
    server_->stop();
    pumpFor(100);
    EXPECT_EQ(statuses_, (std::vector<ServerStatus>{ServerStatus::starting(), ServerStatus::stopped()}));
    EXPECT_FALSE(answers(port_));

    // error
    Occupied other(port_);
    statuses_.clear();
    startAndSettle();
    server_->stop();
    EXPECT_EQ(state_->serverStatus(), ServerStatus::stopped());
}

TEST_F(ApiLifecycle, SecretsStayOutOfTheStatus) {
    // The key doubles as the address, which cannot be used. The error message quotes the address,
    // so it would carry the key unless it is replaced.
    state_->modifyServerConfig([](ServerConfig& c) {
        c.apiKey = "sk-very-secret-key";
        c.host = ServerConfig::HostBinding::custom("sk-very-secret-key");
    });
    startAndSettle();
    ASSERT_EQ(state_->serverStatus().kind(), ServerStatus::Kind::error);
    EXPECT_FALSE(state_->serverStatus().message().contains("sk-very-secret-key"));
    // The marker shows that the text was replaced in place; a message that never mentioned the
    // address would pass the check above as well.
    EXPECT_TRUE(state_->serverStatus().message().contains("[redacted]"));
}

}  // namespace
