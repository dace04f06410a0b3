// The routes of the HTTP API other than the chat itself: "/health", "/v1/models", the Bearer
// check, the answers for unknown routes, and the key fixed when the server starts.
#include "ServicesTestSupport.h"

#include <nlohmann/json.hpp>

using namespace quorlan;
using namespace quorlan::test;

namespace {

// Each test sets the server configuration through the shared state, starts the server, sends raw
// request text over a socket and compares the parsed answer. The order matters: the API key has to
// be in the configuration before startServer, because later changes do not reach a running server.
// The loaded model, in contrast, is looked up for each request, so tests load and unload it while
// the server runs. The request log in the state serves as a second witness, since only chat
// requests that pass the key check show up in it.
class ApiRoutes : public ServiceRig {};

TEST_F(ApiRoutes, HealthIsOpenAndFixed) {
    state_->modifyServerConfig([](ServerConfig& c) { c.apiKey = "sekret-key-1"; });
    startServer();
    // A key is configured, yet both a request without any Authorization field and one with a wrong
    // key must get the same 200, so the health route is answered without the key check.
    for (const std::vector<std::string>& headers :
         {std::vector<std::string>{}, std::vector<std::string>{"Authorization: Bearer wrong"}}) {
        const HttpResponse r = send(requestText("GET", "/health", headers));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.reason, "OK");
        EXPECT_EQ(r.body, R"({"status":"ok"})");
        // The body {"status":"ok"} is 15 bytes long: two braces, eight for the quoted name, one
        // colon and four for the quoted value.
        EXPECT_EQ(r.header("Content-Length"), "15");
        EXPECT_TRUE(r.header("Date"));
        EXPECT_FALSE(r.header("Content-Type"));
    }
    EXPECT_TRUE(state_->apiRequestLogs().isEmpty());
}

TEST_F(ApiRoutes, ModelsNamesTheLoadedModelOrNone) {
    startServer();
    HttpResponse r = send(requestText("GET", "/v1/models"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The body is compared as text, not as parsed JSON, so the order of the keys and the absence
    // of blanks are fixed too.
    EXPECT_EQ(r.body, R"({"object":"list","data":[{"id":"none","object":"model","owned_by":"quorlan"}]})");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));

    // The server is already running here; the next request has to report the new model without a
    // restart.
    loadModel("mlx-community/Llama-3.2-1B-Instruct-4bit");
    r = send(requestText("GET", "/v1/models"));
    EXPECT_EQ(r.body, R"({"object":"list","data":[{"id":"mlx-community/Llama-3.2-1B-Instruct-4bit","object":"model","owned_by":"quorlan"}]})");

    // a name nobody validated stays valid JSON
    state_->setActiveModelName(QString("od\"d\\na\tme"));
    // Only the name in the state was replaced while the engine keeps its model. The quote, the
    // backslash and the tab must leave the server escaped, or the parse below would throw.
    r = send(requestText("GET", "/v1/models"));
    const auto parsed = nlohmann::json::parse(r.body);
    EXPECT_EQ(parsed["data"][0]["id"], "od\"d\\na\tme");

    // a name without a loaded model is not reported
    engine_->unloadModel();
    // The name is set after the unload, so a route that trusted the name alone would answer
    // "ghost/model".
    state_->setActiveModelName(QString("ghost/model"));
    r = send(requestText("GET", "/v1/models"));
    EXPECT_EQ(nlohmann::json::parse(r.body)["data"][0]["id"], "none");
    EXPECT_TRUE(state_->apiRequestLogs().isEmpty());
}

// One set of header fields and the answer it must get; body stays null for the accepted cases,
// which are then checked by status only.
struct AuthCase {
    const char* name;
    std::vector<std::string> headers;
    int status;
    const char* body;  // of the 401
};

TEST_F(ApiRoutes, BearerCheckInOrder) {
    const std::string key = "sk-test-4711";
    state_->modifyServerConfig([&](ServerConfig& c) { c.apiKey = QString::fromStdString(key); });
    // Without a loaded model the chat requests with the right key could not be expected to end in
    // 200.
    loadModel();
    startServer();
    const char* missing = R"({"error":"Missing or invalid Authorization header"})";
    const char* invalid = R"({"error":"Invalid API key"})";
    // Two messages split the refusals. A value that does not begin with exactly "Bearer " counts
    // as missing; whatever follows that prefix must equal the whole key, or it counts as invalid.
    // With two blanks the remainder is " sk-test-4711", which differs from the key by its leading
    // blank.
    const std::vector<AuthCase> cases = {
        {"no header", {}, 401, missing},
        {"right key", {"Authorization: Bearer " + key}, 200, nullptr},
        {"lower-case field name", {"authorization: Bearer " + key}, 200, nullptr},
        {"lower-case scheme", {"Authorization: bearer " + key}, 401, missing},
        {"no blank after the scheme", {"Authorization: Bearer" + key}, 401, missing},
        {"other scheme", {"Authorization: Basic " + key}, 401, missing},
        {"two blanks", {"Authorization: Bearer  " + key}, 401, invalid},
        {"wrong key", {"Authorization: Bearer sk-test-4712"}, 401, invalid},
        {"key prefix", {"Authorization: Bearer sk-test-471"}, 401, invalid},
        {"key and more", {"Authorization: Bearer " + key + "1"}, 401, invalid},
        {"two fields read as one", {"Authorization: Bearer " + key, "Authorization: Bearer " + key}, 401, invalid},
    };
    const std::string chat = R"({"messages":[{"role":"user","content":"hi"}]})";
    for (const AuthCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case goes through a GET and a POST route, so the 11 cases make 22 requests, of
        // which 4 are accepted.
        for (const std::string& request :
             {requestText("GET", "/v1/models", c.headers), requestText("POST", "/v1/chat/completions", c.headers, chat)}) {
            const HttpResponse r = send(request);
            EXPECT_EQ(r.status, c.status);
            if (c.body) {
                EXPECT_EQ(r.reason, "Unauthorized");
                EXPECT_EQ(r.body, c.body);
                EXPECT_EQ(r.header("Content-Type"), "application/json");
                EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
            }
        }
    }
    // only the two authorized chats were counted
    EXPECT_EQ(state_->apiRequestLogs().size(), 2);
}

TEST_F(ApiRoutes, KeyCheckComesBeforeTheBody) {
    state_->modifyServerConfig([](ServerConfig& c) { c.apiKey = "sk-test-4711"; });
    startServer();
    // Two MiB of blanks is neither a chat request nor JSON. Getting the key's 401 here, and again
    // for "not json" below, shows that the body has no influence on the answer while the key is
    // wrong.
    const std::string huge(2 * 1048576, ' ');
    HttpResponse r = post(huge, {"Authorization: Bearer nope"});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"Invalid API key"})");
    r = post("not json", {"Authorization: Bearer nope"});
    EXPECT_EQ(r.status, 401);
}

TEST_F(ApiRoutes, OtherRoutesAndMethodsAre404) {
    startServer();
    // Paths match exactly, so a trailing slash or a further segment is unknown. A known path with
    // another method gets 404 as well, not 405, and HEAD is not derived from GET.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"POST", "/health"},           {"GET", "/v1/chat/completions"}, {"GET", "/v1/models/x"},
        {"GET", "/v1/models/"},        {"GET", "/"},                    {"GET", "/v1"},
        {"DELETE", "/v1/models"},      {"PUT", "/v1/chat/completions"}, {"HEAD", "/health"},
        {"OPTIONS", "/v1/chat/completions"},
    };
    for (const auto& [method, path] : cases) {
        SCOPED_TRACE(method + " " + path);
        // Only POST and PUT carry a body; the other methods are sent without one.
        const std::optional<std::string> body = method == "POST" || method == "PUT" ? std::optional<std::string>("{}")
                                                                                    : std::nullopt;
        const HttpResponse r = send(requestText(method, path, {}, body));
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "");
        EXPECT_TRUE(r.header("Date"));
    }
}

TEST_F(ApiRoutes, KeyInForceIsTheOneReadAtStart) {
    startServer();
    const std::string models = requestText("GET", "/v1/models");
    state_->modifyServerConfig([](ServerConfig& c) { c.apiKey = "sk-later-0001"; });
    // Calling start on a running server must not read the configuration again, so the request
    // without a key still passes.
    server_->start();  // running: nothing changes
    EXPECT_EQ(send(models).status, 200);

    // The stop is what makes the following start read the key; from then on the same request text
    // is refused.
    server_->stop();
    startServer();
    EXPECT_EQ(send(models).status, 401);
    EXPECT_EQ(send(requestText("GET", "/v1/models", {"Authorization: Bearer sk-later-0001"})).status, 200);

    state_->modifyServerConfig([](ServerConfig& c) { c.apiKey.clear(); });
    EXPECT_EQ(send(models).status, 401);  // still required until the next start
}

}  // namespace
