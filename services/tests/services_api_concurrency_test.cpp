// Requests served side by side: several open streams, or many idle and slow connections, never
// hold back "/health" or a new request; requests written back to back are all answered in
// order; a client that goes away ends its generation, streamed or not; and stopping or
// destroying the server ends what is in progress without waiting on the main thread.
#include "ServicesTestSupport.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <thread>

using namespace quorlan;
using namespace quorlan::test;
using services::testing::FakeReply;
using services::testing::Gate;

namespace {

// Asks for a streamed answer. The tests that want a collected answer leave "stream" out and bring
// their own body.
const std::string kStream = R"({"messages":[{"role":"user","content":"hi"}],"stream":true})";

// Tells whether at least `count` chunks stand in what has arrived so far. It serves as the
// condition of readUntil, so it has to cope with a response that is still growing: as long as the
// bytes do not parse, the answer is simply false.
bool hasEvents(const std::string& raw, size_t count) {
    const std::optional<HttpResponse> r = parseResponse(raw);
    return r && r->chunks.size() >= count;
}

class ApiConcurrency : public ServiceRig {
protected:
    // The model is loaded before the server starts, so the first request of a test can already
    // generate. A test that needs other settings has to stop this server and start it again.
    void SetUp() override {
        ServiceRig::SetUp();
        loadModel();
        startServer();
    }

    // A long reply, each piece taking a while to make.
    void replyAtLength() {
        // 5000 passes of 500 microseconds come to about 2.5 seconds, which leaves ample time for a
        // client to go away part-way.
        FakeReply reply = FakeReply::pieces(std::vector<std::string>(5000, "tok "));
        reply.passTime = std::chrono::microseconds(500);
        container_->setReply(reply);
    }
    // The generation of a client that left ends early, and nothing is counted or logged.
    void expectEndedEarlyAndNotRecorded() {
        // The server notices a closed connection some time after the client has gone, so the
        // cancellation is waited for and not checked at once. The limit of 2500 passes is half of
        // the 5000 pieces set by replyAtLength(), so this check only fits tests that used that
        // reply.
        ASSERT_TRUE(pumpUntil([&] { return container_->cancelled == 1; }));
        EXPECT_LT(container_->passes, 2500);
        EXPECT_EQ(container_->running, 0);
        EXPECT_EQ(container_->completed, 0);
        // A log entry or a token count could still be on its way to the main thread. Turning the
        // loop for a moment gives a wrong one the chance to appear before the lists are checked
        // for being empty.
        pumpFor(50);
        EXPECT_TRUE(state_->apiRequestLogs().isEmpty());
        EXPECT_TRUE(state_->tokenStats().perModel.isEmpty());
    }

    // A reply that sends its first piece and then waits at `gate`.
    void holdAfterFirstPiece(const std::shared_ptr<Gate>& gate, size_t pieces = 3) {
        // Pieces count from 0: with holdBefore at 1, piece 0 goes out and piece 1 waits for the
        // gate. All generations made from this reply share the one gate, so a single open()
        // releases them together.
        FakeReply reply = FakeReply::pieces(std::vector<std::string>(pieces, "x"));
        reply.hold = gate;
        reply.holdBefore = 1;
        container_->setReply(reply);
    }
};

TEST_F(ApiConcurrency, EightStreamsDoNotHoldBackOtherRequests) {
    auto gate = std::make_shared<Gate>();
    holdAfterFirstPiece(gate);
    struct Outcome {
        bool allStarted = false;
        int runningTogether = 0;
        int health = 0;
        int models = 0;
        bool answeredWhileHeld = false;
        std::vector<HttpResponse> streams;
    };
    // The client side runs off the main thread because some handlers, such as the one for
    // "/v1/models", need the main thread to answer. What it saw comes back in an Outcome and is
    // checked here.
    const Outcome outcome = offMain([&] {
        Outcome o;
        std::vector<std::unique_ptr<RawConnection>> clients;
        for (int i = 0; i < 8; ++i) {
            clients.push_back(std::make_unique<RawConnection>(port_));
            clients.back()->send(requestText("POST", "/v1/chat/completions", {}, kStream));
        }
        o.allStarted = true;
        // All eight requests were sent before the first read, so none waits for another's answer.
        // `&=` does not cut the evaluation short: every client is read even after one has failed.
        for (auto& c : clients) o.allStarted &= c->readUntil([](const std::string& d) { return hasEvents(d, 1); });
        o.runningTogether = container_->running;
        o.health = httpExchange(port_, requestText("GET", "/health")).status;
        o.models = httpExchange(port_, requestText("GET", "/v1/models")).status;
        // Taken after both answers are in. With the gate still shut and eight generations still
        // running, neither answer can have come from a stream that finished and made room.
        o.answeredWhileHeld = !gate->isOpen() && container_->running == 8;
        // The gate has to open before readToClose(), or the streams would stay at their second
        // piece and never close.
        gate->open();
        for (auto& c : clients) {
            c->readToClose();
            o.streams.push_back(parseResponse(c->data).value_or(HttpResponse{}));
        }
        return o;
    });
    EXPECT_TRUE(outcome.allStarted);
    EXPECT_EQ(outcome.runningTogether, 8);
    EXPECT_EQ(outcome.health, 200);
    EXPECT_EQ(outcome.models, 200);
    EXPECT_TRUE(outcome.answeredWhileHeld);
    for (const HttpResponse& r : outcome.streams) {
        EXPECT_TRUE(r.complete);
        // Each reply has three pieces, and the stream carries one chunk more than that.
        EXPECT_EQ(r.chunks.size(), 4u);
        EXPECT_NE(r.body.find("data: [DONE]\n\n"), std::string::npos);
    }
    // A client can see its stream close before the main thread has recorded the request, so the
    // eight entries are waited for.
    ASSERT_TRUE(pumpUntil([&] { return state_->apiRequestLogs().size() == 8; }));
    // One token is counted for each piece: 8 streams of 3 pieces make 24.
    EXPECT_EQ(state_->tokenStats().perModel.value("mlx-community/Test-4bit"), 24);
}

TEST_F(ApiConcurrency, ClientThatGoesAwayEndsItsGeneration) {
    replyAtLength();
    offMain([&] {
        RawConnection c(port_);
        c.send(requestText("POST", "/v1/chat/completions", {}, kStream));
        // Two chunks prove that the generation is under way, so leaving now interrupts it and does
        // not merely drop a request that has not begun.
        EXPECT_TRUE(c.readUntil([](const std::string& d) { return hasEvents(d, 2); }));
        return 0;  // the connection closes here
    });
    expectEndedEarlyAndNotRecorded();
}

TEST_F(ApiConcurrency, StopEndsStreamsInProgress) {
    auto gate = std::make_shared<Gate>();
    holdAfterFirstPiece(gate);
    // The connection is handed out of the lambda to keep it open. Were it destroyed there, the
    // generation would end because the client left, and stop() would not be what is tested.
    auto client = offMain([&] {
        auto c = std::make_unique<RawConnection>(port_);
        c->send(requestText("POST", "/v1/chat/completions", {}, kStream));
        EXPECT_TRUE(c->readUntil([](const std::string& d) { return hasEvents(d, 1); }));
        return c;
    });
    // The gate is never opened in this test, so the reply cannot finish by itself: the end of the
    // stream and the cancellation both have to come from stop().
    server_->stop();
    // Checked without turning the loop: the status has changed by the time stop() returns.
    EXPECT_EQ(state_->serverStatus(), ServerStatus::stopped());
    const bool closed = offMain([&] { return client->readToClose(); });
    EXPECT_TRUE(closed);
    // The result can be dereferenced because a whole chunk was parsed from the same data earlier.
    // An incomplete response lets the client tell a stream that was cut off from one that ended
    // normally.
    EXPECT_FALSE(parseResponse(client->data)->complete);
    EXPECT_TRUE(pumpUntil([&] { return container_->cancelled == 1; }));
    EXPECT_TRUE(state_->apiRequestLogs().isEmpty());
}

TEST_F(ApiConcurrency, DestroyingTheServerReleasesHandlersWaitingForTheMainThread) {
    auto gate = std::make_shared<Gate>();
    holdAfterFirstPiece(gate);
    auto stream = offMain([&] {
        auto c = std::make_unique<RawConnection>(port_);
        c->send(requestText("POST", "/v1/chat/completions", {}, kStream));
        EXPECT_TRUE(c->readUntil([](const std::string& d) { return hasEvents(d, 1); }));
        return c;
    });
    // a request whose handler waits for the main thread, which does not turn its loop now
    HttpResponse models;
    // A plain thread is used so that the main thread goes straight on to destroy the server while
    // this request is pending. `models` belongs to that thread until join() and is read only
    // afterwards.
    std::thread waiting([&] { models = httpExchange(port_, requestText("GET", "/v1/models")); });
    // Nothing signals that the handler has begun to wait, so the request gets 200 ms to reach that
    // point.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before = std::chrono::steady_clock::now();
    // Runs on the very thread the handler waits for. If the destructor waited for the handler
    // without releasing it first, neither would ever go on; the limit of three seconds also rules
    // out leaving by a long timeout.
    server_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    waiting.join();
    EXPECT_EQ(models.status, 500);
    EXPECT_EQ(models.body, "");
    EXPECT_EQ(models.headers.size(), 3u) << "only Connection, Content-Length and Date";
    EXPECT_TRUE(stream->readToClose(2000));
    EXPECT_TRUE(pumpUntil([&] { return container_->cancelled == 1; }));
}

// Waits (off the main thread) until `done` holds; false when it never does.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
    // The condition is tried before the clock is looked at, so one that already holds succeeds
    // whatever the timeout. The steady clock keeps the deadline unaffected by changes to the
    // system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(ApiConcurrency, ClientThatGivesUpOnACollectedAnswerEndsItsGeneration) {
    replyAtLength();
    offMain([&] {
        RawConnection c(port_);
        c.send(requestText("POST", "/v1/chat/completions", {}, R"({"messages":[{"role":"user","content":"hi"}]})"));
        // A collected answer sends nothing before it is whole, so there is no chunk to wait for.
        // The container's own count of passes shows instead that the generation has begun.
        EXPECT_TRUE(waitFor([&] { return container_->passes >= 2; }));
        return 0;  // gives up: the connection closes here
    });
    expectEndedEarlyAndNotRecorded();
}

TEST_F(ApiConcurrency, IdleAndSlowConnectionsDoNotHoldBackOthers) {
    // more than there are workers: idle ones, heads that stop half-way, bodies that stop short
    const std::string slowHead = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    const std::string body = R"({"messages":[{"role":"user","content":"hi"}]})";
    const std::string slowBody = requestText("POST", "/v1/chat/completions", {}, body);
    // The last ten bytes lie within the JSON body, so these requests arrive with a complete head
    // and a body that is short by ten bytes.
    const size_t cut = slowBody.size() - 10;
    struct Outcome {
        int connected = 0;
        HttpResponse health, chat;
        std::vector<int> slowAnswers;
    };
    const Outcome outcome = offMain(
        [&] {
            Outcome o;
            // The lists keep all connections open until the lambda returns, so they are still
            // there while the two ordinary requests are made.
            std::vector<std::unique_ptr<RawConnection>> idle, heads, bodies;
            for (int i = 0; i < 100; ++i) {
                idle.push_back(std::make_unique<RawConnection>(port_));
                heads.push_back(std::make_unique<RawConnection>(port_));
                // This head lacks the empty line that ends it. The "\r\n" sent later is that line
                // and makes the request whole.
                heads.back()->send(slowHead);
                bodies.push_back(std::make_unique<RawConnection>(port_));
                bodies.back()->send(slowBody.substr(0, cut));
            }
            // connected() adds 1 for each open connection: 3 groups of 100 give the 300 expected
            // below.
            for (const auto* group : {&idle, &heads, &bodies})
                for (const auto& c : *group) o.connected += c->connected();
            o.health = httpExchange(port_, requestText("GET", "/health"));
            o.chat = httpExchange(port_, requestText("POST", "/v1/chat/completions", {}, body));
            // the slow ones were kept waiting, not dropped: they are answered once whole
            for (auto& c : heads) c->send("\r\n");
            for (auto& c : bodies) c->send(slowBody.substr(cut));
            // The idle connections are left out: they never sent a request, so no answer is due to
            // them.
            for (const auto* group : {&heads, &bodies})
                for (const auto& c : *group) {
                    c->readToClose();
                    o.slowAnswers.push_back(parseResponse(c->data).value_or(HttpResponse{}).status);
                }
            return o;
        },
        60000);
    EXPECT_EQ(outcome.connected, 300);
    EXPECT_EQ(outcome.health.status, 200);
    EXPECT_EQ(outcome.health.body, R"({"status":"ok"})");
    EXPECT_EQ(outcome.chat.status, 200);
    EXPECT_EQ(nlohmann::json::parse(outcome.chat.body)["choices"][0]["message"]["content"], "Hello world");
    // The first 200 is the number of answers, 100 heads and 100 bodies; the second is the status
    // each must have.
    EXPECT_EQ(outcome.slowAnswers, std::vector<int>(200, 200));
}

TEST_F(ApiConcurrency, PipelinedRequestsAreAnsweredInOrder) {
    // The fixture's server is already running without this key, so it is stopped and started again
    // once the key is set.
    state_->modifyServerConfig([](ServerConfig& c) { c.apiKey = "sk-pipe-0001"; });
    server_->stop();
    startServer();
    const std::string chat = R"({"messages":[{"role":"user","content":"hi"}]})";
    const std::string key = "Authorization: Bearer sk-pipe-0001";
    // written at once: a refused chat whose body is left unread, then the rest
    const std::string requests =
        requestText("POST", "/v1/chat/completions", {"Authorization: Bearer wrong"}, chat, false) +
        requestText("GET", "/health", {}, std::nullopt, false) +
        requestText("POST", "/v1/chat/completions", {key}, chat, false) +
        requestText("POST", "/v1/chat/completions", {key}, R"({"messages":[],"stream":true})", false) +
        requestText("GET", "/v1/models", {key}, std::nullopt, true);
    const std::vector<HttpResponse> answers = offMain([&] { return httpExchangeAll(port_, requests); });
    ASSERT_EQ(answers.size(), 5u);
    // The unread body of the refused chat still lies ahead of the next request on the connection.
    // Unless the server skips exactly that many bytes, it would take JSON for a request line and
    // the answers after this one would be wrong.
    EXPECT_EQ(answers[0].status, 401);
    EXPECT_EQ(answers[0].body, R"({"error":"Invalid API key"})");
    EXPECT_EQ(answers[1].body, R"({"status":"ok"})");
    EXPECT_EQ(answers[2].status, 200);
    EXPECT_EQ(nlohmann::json::parse(answers[2].body)["object"], "chat.completion");
    // A stream in the middle of the row shows that its end is marked within the connection: the
    // answer to "/v1/models" still follows on it.
    EXPECT_EQ(answers[3].header("Content-Type"), "text/event-stream");
    EXPECT_NE(answers[3].body.find("data: [DONE]\n\n"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(answers[4].body)["object"], "list");
    // Only the last request was built with `true` as its final argument, and its answer is the one
    // that announces the close.
    EXPECT_EQ(answers[4].header("Connection"), "close");
}

}  // namespace
