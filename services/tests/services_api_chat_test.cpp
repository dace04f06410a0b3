// POST "/v1/chat/completions": the answer shapes byte for byte, the request values and their
// fallbacks, the system prompt rule, the body limit, refused bodies, failures, and what is
// counted and logged.
#include "ServicesTestSupport.h"

#include <nlohmann/json.hpp>

#include <regex>

using namespace quorlan;
using namespace quorlan::test;
using services::testing::FakeReply;

namespace {

const std::string kModel = "mlx-community/Tiny-4bit";
const std::string kHello = R"({"messages":[{"role":"user","content":"hi"}]})";

class ApiChat : public ServiceRig {
protected:
    void SetUp() override {
        ServiceRig::SetUp();
        loadModel(QString::fromStdString(kModel));
        startServer();
    }

    static std::string completionId(const std::string& body) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(body, m, std::regex(R"re("id":"(chatcmpl-[0-9A-F]{8})")re"))) << body;
        return m.size() > 1 ? m[1].str() : std::string();
    }

    std::vector<std::string> promptRoles() const {
        std::vector<std::string> roles;
        const nlohmann::ordered_json prompt = container_->inputs().back().prompt;
        for (const auto& m : prompt) roles.push_back(m.value("role", "<none>"));
        return roles;
    }
};

TEST_F(ApiChat, CollectedAnswerByteForByte) {
    container_->setReply(FakeReply::pieces({"Hel", "lo/", "\"q\"\n"}));
    const HttpResponse r = post(kHello);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    const std::string id = completionId(r.body);
    EXPECT_EQ(r.body, R"({"id":")" + id +
                          R"(","object":"chat.completion","model":"mlx-community\/Tiny-4bit","choices":[{"index":0,"message":{"role":"assistant","content":"Hello\/\"q\"\n"},"finish_reason":"stop"}],"usage":{"completion_tokens":3,"total_tokens":3}})");
    EXPECT_NE(completionId(post(kHello).body), id);

    // text that is not UTF-8 still makes valid JSON
    container_->setReply(FakeReply::pieces({"bad \xff end \xe2\x82"}));
    const auto parsed = nlohmann::json::parse(post(kHello).body);
    EXPECT_EQ(parsed["choices"][0]["message"]["content"], "bad \xef\xbf\xbd end \xef\xbf\xbd");
}

TEST_F(ApiChat, StreamedAnswerByteForByte) {
    container_->setReply(FakeReply::pieces({"Hel", "lo/", "\"q\"\n"}));
    const std::string request = requestText("POST", "/v1/chat/completions", {},
                                            R"({"messages":[{"role":"user","content":"hi"}],"stream":true})", false);
    const HttpResponse r = offMain([&] { return httpExchangeKeptAlive(port_, request); });
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("Connection"), "keep-alive");
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(r.header("Content-Length"));
    EXPECT_TRUE(r.complete);

    const std::string id = completionId(r.body);
    const std::string head = R"(data: {"id":")" + id + R"(","object":"chat.completion.chunk","model":"mlx-community\/Tiny-4bit","choices":[{"index":0,)";
    const std::vector<std::string> expected = {
        // the first delta alone names the role
        head + R"("delta":{"role":"assistant","content":"Hel"},"finish_reason":null}]})" + "\n\n",
        head + R"("delta":{"content":"lo\/"},"finish_reason":null}]})" + "\n\n",
        head + R"("delta":{"content":"\"q\"\n"},"finish_reason":null}]})" + "\n\n",
        // the final event and the end marker go out in one write
        head + R"("delta":{},"finish_reason":"stop"}],"usage":{"completion_tokens":3,"total_tokens":3}})" +
            "\n\ndata: [DONE]\n\n",
    };
    EXPECT_EQ(r.chunks, expected);
}

TEST_F(ApiChat, StreamsOnAKeptAliveConnection) {
    // streams one after the other on one connection, until the client asks to close it
    const std::vector<HttpResponse> answers = offMain([&] {
        std::vector<HttpResponse> out;
        RawConnection c(port_);
        for (int i = 0; i < 8 && !c.closedByPeer; ++i) {
            c.data.clear();
            c.send(requestText("POST", "/v1/chat/completions", {}, R"({"messages":[],"stream":true})", i == 7));
            c.readUntil([](const std::string& d) { return parseResponse(d) && parseResponse(d)->complete; });
            if (auto r = parseResponse(c.data)) out.push_back(*r);
        }
        EXPECT_TRUE(c.readToClose(2000));
        return out;
    });
    ASSERT_EQ(answers.size(), 8u);
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_TRUE(answers[i].complete);
        EXPECT_EQ(answers[i].count("Connection"), 1);
        EXPECT_EQ(answers[i].header("Connection"), i + 1 < answers.size() ? "keep-alive" : "close");
        EXPECT_FALSE(answers[i].header("Keep-Alive"));
    }
}

TEST_F(ApiChat, ReplyWithoutTextStillCountsAndLogs) {
    container_->setReply(FakeReply{});
    HttpResponse r = post(kHello);
    EXPECT_EQ(nlohmann::json::parse(r.body)["usage"], nlohmann::json::parse(R"({"completion_tokens":0,"total_tokens":0})"));
    r = post(R"({"messages":[],"stream":true})");
    ASSERT_EQ(r.chunks.size(), 1u);
    EXPECT_NE(r.chunks[0].find(R"("usage":{"completion_tokens":0,"total_tokens":0}})"), std::string::npos);
    // the final event is the stream's first: it names the role
    EXPECT_NE(r.chunks[0].find(R"("delta":{"role":"assistant"},"finish_reason":"stop")"), std::string::npos);
    EXPECT_EQ(state_->tokenStats().perModel.value(QString::fromStdString(kModel), -1), 0);
    EXPECT_EQ(state_->apiRequestLogs().size(), 2);
}

TEST_F(ApiChat, TokensRecordedAndRequestsLogged) {
    container_->setReply(FakeReply::pieces({"a", "b", "c", "d"}));
    const TokenStats before = state_->tokenStats();
    post(kHello);
    post(R"({"messages":[{"role":"user","content":"hi"}],"stream":true})");

    const TokenStats& stats = state_->tokenStats();
    EXPECT_EQ(stats.totalTokensGenerated, before.totalTokensGenerated + 8);
    EXPECT_EQ(stats.perModel.value(QString::fromStdString(kModel)), 8);
    QFile file(state_->tokenStatsURL());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(decodeTokenStats(file.readAll()).perModel.value(QString::fromStdString(kModel)), 8);

    const QList<APIRequestLog>& logs = state_->apiRequestLogs();
    ASSERT_EQ(logs.size(), 2);
    EXPECT_TRUE(logs[0].stream);  // newest first
    EXPECT_FALSE(logs[1].stream);
    for (const APIRequestLog& log : logs) {
        EXPECT_EQ(log.path, "/v1/chat/completions");
        EXPECT_EQ(log.tokenCount, 4);
        EXPECT_GE(log.latencyMs, 0);
    }

    // the model name is the loaded one, whatever the request says
    const HttpResponse r = post(R"({"model":"other/model","messages":[]})");
    EXPECT_EQ(nlohmann::json::parse(r.body)["model"], kModel);
}

TEST_F(ApiChat, RequestValuesAndTheirFallbacks) {
    state_->modifyServerConfig([](ServerConfig& c) {
        c.maxTokens = 321;
        c.temperature = 0.25f;
        c.hideThinking = true;
    });
    struct Case {
        const char* name;
        std::string extra;  // keys after "messages"
        int64_t maxTokens;
        float temperature;
        bool streamed;
    };
    const std::vector<Case> cases = {
        {"settings", "", 321, 0.25f, false},
        {"given", R"(,"max_tokens":12,"temperature":1.5,"stream":true)", 12, 1.5f, true},
        {"integral float", R"(,"max_tokens":12.0)", 12, 0.25f, false},
        {"fractional", R"(,"max_tokens":12.5)", 321, 0.25f, false},
        {"text", R"(,"max_tokens":"12","temperature":"hot","stream":"true")", 321, 0.25f, false},
        {"zero and negative temperature", R"(,"max_tokens":0,"temperature":-1)", 0, -1.0f, false},
        {"null", R"(,"max_tokens":null,"temperature":null,"stream":null)", 321, 0.25f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse r = post(R"({"messages":[{"role":"user","content":"hi"}])" + c.extra + "}",
                                    {"Content-Type: text/plain"});
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), c.streamed ? "text/event-stream" : "application/json");
        const services::GenerateParameters p = container_->parameters().back();
        EXPECT_EQ(p.maxTokens, c.maxTokens);
        EXPECT_EQ(p.temperature, c.temperature);
        EXPECT_EQ(container_->inputs().back().additionalContext, nlohmann::ordered_json::parse(R"({"enable_thinking":false})"));
    }

    // settings are read afresh for every request
    state_->modifyServerConfig([](ServerConfig& c) {
        c.maxTokens = 77;
        c.hideThinking = false;
    });
    post(kHello);
    EXPECT_EQ(container_->parameters().back().maxTokens, 77);
    EXPECT_EQ(container_->inputs().back().additionalContext["enable_thinking"], true);
}

TEST_F(ApiChat, UnacceptableBodiesAre400) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"not JSON", "hello"},
        {"truncated", R"({"messages":[)"},
        {"array", R"([{"role":"user","content":"hi"}])"},
        {"string", R"("messages")"},
        {"no messages", R"({"stream":true})"},
        {"messages an object", R"({"messages":{"role":"user"}})"},
        {"message a string", R"({"messages":["hi"]})"},
        {"content a number", R"({"messages":[{"role":"user","content":5}]})"},
        {"content null", R"({"messages":[{"role":"user","content":null}]})"},
        {"content parts", R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"},
        {"negative max_tokens", R"({"messages":[],"max_tokens":-1})"},
        {"absurd max_tokens", R"({"messages":[],"max_tokens":16777217})"},
        {"max_tokens beyond 64 bits", R"({"messages":[],"max_tokens":18446744073709551615})"},
        {"max_tokens beyond 64 bits as float", R"({"messages":[],"max_tokens":1e30})"},
        {"temperature beyond float", R"({"messages":[],"temperature":1e39})"},
        {"temperature beyond double", R"({"messages":[],"temperature":1e999})"},
        {"deeply nested", R"({"messages":[],"x":)" + std::string(200, '[') + std::string(200, ']') + "}"},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        const HttpResponse r = post(body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.reason, "Bad Request");
        EXPECT_EQ(r.body, R"({"error":"Invalid request body"})");
        EXPECT_EQ(r.header("Content-Length"), "32");
        EXPECT_FALSE(r.header("Content-Type"));
    }
    EXPECT_TRUE(container_->inputs().empty());
    EXPECT_TRUE(state_->apiRequestLogs().isEmpty());
    // the largest accepted budget still goes through
    EXPECT_EQ(post(R"({"messages":[],"max_tokens":16777216})").status, 200);
}

TEST_F(ApiChat, PostWithoutLengthHasAnEmptyBody) {
    // no "Content-Length" and no chunks: the body is empty, and the request written right
    // after it on the same connection is the next request, not part of a body
    const std::string requests =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + requestText("GET", "/health");
    const std::vector<HttpResponse> answers = offMain([&] { return httpExchangeAll(port_, requests); });
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status, 400);
    EXPECT_EQ(answers[0].body, R"({"error":"Invalid request body"})");
    EXPECT_EQ(answers[1].body, R"({"status":"ok"})");
    EXPECT_TRUE(container_->inputs().empty());
}

TEST_F(ApiChat, SystemPromptRule) {
    const QString prompt = "Be brief.";
    struct Case {
        const char* name;
        std::string messages;
        QString prompt;
        std::vector<std::string> roles;
        bool inserted;
    };
    const std::vector<Case> cases = {
        {"in front", R"([{"role":"user","content":"hi"}])", prompt, {"system", "user"}, true},
        {"empty list", "[]", prompt, {"system"}, true},
        {"own system message", R"([{"role":"system","content":"x"},{"role":"user","content":"hi"}])", prompt,
         {"system", "user"}, false},
        {"capital S", R"([{"role":"System","content":"x"}])", prompt, {"system", "System"}, true},
        {"system further down", R"([{"role":"user","content":"hi"},{"role":"system","content":"x"}])", prompt,
         {"system", "user", "system"}, true},
        {"first without role", R"([{"content":"hi"}])", prompt, {"system", "<none>"}, true},
        {"empty prompt", R"([{"role":"user","content":"hi"}])", "", {"user"}, false},
        {"empty prompt and list", "[]", "", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state_->modifyServerConfig([&](ServerConfig& config) {
            SystemPrompt p;
            p.name = "api";
            p.content = c.prompt;
            config.prompts = {p};
            config.apiPromptId = p.id;
        });
        ASSERT_EQ(post(R"({"messages":)" + c.messages + "}").status, 200);
        EXPECT_EQ(promptRoles(), c.roles);
        if (c.inserted) {
            EXPECT_EQ(container_->inputs().back().prompt[0],
                      nlohmann::ordered_json::parse(R"({"role":"system","content":"Be brief."})"));
        }
    }

    // without a chosen prompt the built-in one is used; other entries reach the template as sent
    state_->modifyServerConfig([](ServerConfig& c) { c.apiPromptId.reset(); });
    post(R"({"messages":[{"role":"user","content":"hi","name":"ann","tool_call_id":"7"}]})");
    const nlohmann::ordered_json sent = container_->inputs().back().prompt;
    EXPECT_EQ(sent[0]["content"], kDefaultSystemPrompt.toStdString());
    EXPECT_EQ(sent[1], nlohmann::ordered_json::parse(R"({"role":"user","content":"hi","name":"ann","tool_call_id":"7"})"));
}

// A body of `size` bytes: the greeting padded with blanks.
std::string paddedBody(size_t size) {
    std::string body = kHello;
    body.resize(size, ' ');
    return body;
}

std::string chunkedRequest(const std::string& body, const std::string& connection = "close") {
    std::string r = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " + connection +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 65536) {
        const std::string piece = body.substr(at, 65536);
        char size[32];
        std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
        r += size + piece + "\r\n";
    }
    return r + "0\r\n\r\n";
}

TEST_F(ApiChat, BodyLimitByDeclaredAndChunkedLength) {
    const size_t limit = 1048576;
    EXPECT_EQ(post(paddedBody(limit)).status, 200);
    EXPECT_EQ(send(chunkedRequest(paddedBody(limit))).status, 200);
    for (const std::string& request :
         {requestText("POST", "/v1/chat/completions", {}, paddedBody(limit + 1)), chunkedRequest(paddedBody(limit + 1))}) {
        const HttpResponse r = send(request);
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(state_->apiRequestLogs().size(), 2);

    // after a refused chunked body the connection still serves the next request
    const std::string next = offMain([&] {
        RawConnection c(port_);
        c.send(chunkedRequest(paddedBody(3 * limit), "keep-alive"));
        c.readUntil([](const std::string& d) { return parseResponse(d) && parseResponse(d)->complete; });
        const int first = parseResponse(c.data) ? parseResponse(c.data)->status : 0;
        c.data.clear();
        c.send(requestText("GET", "/health"));
        c.readToClose();
        return std::to_string(first) + " " + parseResponse(c.data).value_or(HttpResponse{}).body;
    });
    EXPECT_EQ(next, R"(413 {"status":"ok"})");
}

TEST_F(ApiChat, FailuresAreNeitherCountedNorLogged) {
    // the input processor refuses: 500 with an empty body, or a stream that just closes
    FakeReply refusing = FakeReply::pieces({"x"});
    refusing.prepareError = "chat template failed";
    container_->setReply(refusing);
    HttpResponse r = post(kHello);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    r = post(R"({"messages":[],"stream":true})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
    EXPECT_TRUE(r.chunks.empty());
    EXPECT_FALSE(r.complete);

    // the generation breaks off: no complete answer is claimed
    FakeReply breaking = FakeReply::pieces({"x", "y"});
    services::CompletionInfo broken;
    broken.error = "the forward pass failed";
    breaking.events.insert(breaking.events.begin() + 1, services::Generation::completion(broken));
    container_->setReply(breaking);
    EXPECT_EQ(post(kHello).status, 500);
    r = post(R"({"messages":[],"stream":true})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.chunks.size(), 1u);
    EXPECT_EQ(r.body.find("[DONE]"), std::string::npos);
    EXPECT_FALSE(r.complete);

    // no model loaded
    engine_->unloadModel();
    r = post(kHello);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    r = post(R"({"messages":[],"stream":true})");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.chunks.empty());
    EXPECT_FALSE(r.complete);

    EXPECT_TRUE(state_->apiRequestLogs().isEmpty());
    EXPECT_TRUE(state_->tokenStats().perModel.isEmpty());
}

}  // namespace
