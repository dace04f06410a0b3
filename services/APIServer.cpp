#include "services/APIServer.h"

#include "app/core/AppState.h"
#include "app/core/Task.h"
#include "services/InferenceEngine.h"
#include "services/Secrets.h"
#include "services/api/ChatApi.h"
#include "services/api/HttpService.h"
#include "services/api/MainThreadGate.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace quorlan {

using services::GenerateChunk;
using services::GenerateStream;
using services::HttpService;
using services::MainThreadGate;
namespace api = services::api;

struct APIServer::Run {
    uint64_t id = 0;
    // fixed when the server starts
    std::string host;
    int64_t port = 0;
    std::string apiKey;

    std::shared_ptr<MainThreadGate> gate = std::make_shared<MainThreadGate>();
    HttpService http;
    std::thread thread;
    std::atomic<bool> finished{false};

    std::mutex streamsMutex;
    std::vector<std::weak_ptr<GenerateStream>> streams;
    bool stopping = false;

    // Replies in progress end when the server stops.
    void track(const std::shared_ptr<GenerateStream>& stream) {
        std::unique_lock lock(streamsMutex);
        if (stopping) {
            lock.unlock();
            stream->cancel();
            return;
        }
        std::erase_if(streams, [](const std::weak_ptr<GenerateStream>& w) { return w.expired(); });
        streams.push_back(stream);
    }

    void requestStop() {
        http.stop();
        std::vector<std::weak_ptr<GenerateStream>> open;
        {
            std::lock_guard lock(streamsMutex);
            stopping = true;
            open.swap(streams);
        }
        for (const auto& weak : open)
            if (auto stream = weak.lock()) stream->cancel();
    }

    void join() {
        if (thread.joinable()) thread.join();
    }

    ~Run() {
        requestStop();
        join();
    }
};

namespace {

using Clock = std::chrono::steady_clock;

// How much of an over-long chunked body is read past the limit before giving up on it.
constexpr size_t kDrainLimit = 16 * api::kMaxBodyBytes;

// What the handlers reach: the run they serve and, on the main thread only, the server.
struct Routes {
    APIServer::Run* run;
    APIServer* server;
    AppState* state;
    InferenceEngine* engine;
};

std::optional<std::string> joinedHeader(const httplib::Request& request, const char* name) {
    const auto [first, last] = request.headers.equal_range(name);
    if (first == last) return std::nullopt;
    std::string joined;
    for (auto it = first; it != last; ++it) {
        if (it != first) joined += ", ";
        joined += it->second;
    }
    return joined;
}

// The Bearer check; false after writing the 401 answer.
bool authorized(const Routes& routes, const httplib::Request& request, httplib::Response& response) {
    switch (api::authorize(joinedHeader(request, "Authorization"), routes.run->apiKey)) {
        case api::Authorization::pass: return true;
        case api::Authorization::missingOrMalformed:
            response.status = 401;
            response.set_content(std::string(api::kMissingAuthorizationBody), "application/json");
            return false;
        case api::Authorization::invalidKey:
            response.status = 401;
            response.set_content(std::string(api::kInvalidKeyBody), "application/json");
            return false;
    }
    return false;
}

void handleHealth(const httplib::Request&, httplib::Response& response) {
    response.status = 200;
    response.body = std::string(api::kHealthBody);
}

void handleModels(const Routes& routes, const httplib::Request& request, httplib::Response& response) {
    if (!authorized(routes, request, response)) return;
    const std::string id = routes.run->gate->call([&] { return routes.server->currentModelId(); });
    response.status = 200;
    response.set_content(api::modelsBody(id), "application/json");
}

int64_t millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct ReplySettings {
    int64_t maxTokens;
    float temperature;
    bool enableThinking;
};

// Main thread: the request's values first, then the settings.
ReplySettings replySettings(const AppState& state, const api::ChatRequest& request) {
    const ServerConfig& config = state.serverConfig();
    return {request.maxTokens.value_or(config.maxTokens), request.temperature.value_or(config.temperature),
            !config.hideThinking};
}

void record(const Routes& routes, int64_t tokens, const std::string& model, int64_t latencyMs, bool stream) {
    try {
        routes.run->gate->call([&] {
            const QString name = QString::fromStdString(model);
            routes.state->recordTokens(tokens, name);
            routes.state->logAPIRequest(QString::fromUtf8(api::kChatCompletionsPath.data(),
                                                          qsizetype(api::kChatCompletionsPath.size())),
                                        tokens, latencyMs, stream);
        });
    } catch (const services::GateClosed&) {
        // the application is going away: nothing left to record into
    }
}

void handleChatCompletions(const Routes& routes, const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader& reader) {
    if (!authorized(routes, request, response)) return;

    // The library refuses a declared length over the limit (and skips that body); chunked
    // bodies are counted here. Past the limit the rest is read and dropped, up to a bound, so
    // that the connection stays usable.
    std::string body;
    size_t received = 0;
    const bool read = reader([&](const char* data, size_t length) {
        received += length;
        if (received <= api::kMaxBodyBytes) {
            body.append(data, length);
            return true;
        }
        body.clear();
        return received <= kDrainLimit;
    });
    if (received > api::kMaxBodyBytes || response.status == 413) {
        response.status = 413;
        response.body.clear();
        return;
    }
    if (!read) return;  // the body could not be read; the library answers

    std::optional<api::ChatRequest> chat = api::parseChatRequest(body);
    body.clear();
    if (!chat) {
        response.status = 400;
        response.body = std::string(api::kInvalidBody);
        return;
    }

    struct Context {
        std::string model;
        std::string systemPrompt;
    };
    const Context context = routes.run->gate->call([&] {
        const std::optional<QString>& name = routes.state->activeModelName();
        return Context{name ? name->toStdString() : std::string("unknown"),
                       routes.state->serverConfig().apiSystemPrompt().toStdString()};
    });
    api::insertSystemPrompt(chat->messages, context.systemPrompt);
    const Clock::time_point start = Clock::now();

    if (chat->stream) {
        struct Opened {
            std::string id;
            std::shared_ptr<GenerateStream> stream;
        };
        Opened opened = routes.run->gate->call([&] {
            const std::string id = api::makeCompletionId();
            const ReplySettings s = replySettings(*routes.state, *chat);
            return Opened{id, routes.engine->generate(std::move(chat->messages), s.maxTokens, s.temperature,
                                                      s.enableThinking)};
        });
        routes.run->track(opened.stream);
        response.status = 200;
        response.set_header("Cache-Control", "no-cache");
        response.set_header("Connection", "keep-alive");
        const std::string model = context.model;
        response.set_chunked_content_provider(
            "text/event-stream",
            [routes, opened, model, start](size_t, httplib::DataSink& sink) {
                const std::shared_ptr<GenerateStream>& stream = opened.stream;
                int64_t tokens = 0;
                bool first = true;
                for (;;) {
                    std::optional<GenerateChunk> chunk;
                    try {
                        chunk = stream->next();
                    } catch (...) {
                        return false;  // the reply failed: the connection closes without the end
                    }
                    if (!chunk) break;
                    const std::string event = api::chunkEvent(opened.id, model, chunk->text, first);
                    if (!sink.write(event.data(), event.size())) {
                        stream->cancel();  // the client has gone
                        return false;
                    }
                    first = false;
                    tokens = chunk->tokenCount;
                }
                if (stream->isCancelled()) return false;  // the server is stopping
                const std::string end = api::finalEvents(opened.id, model, tokens, first);
                if (!sink.write(end.data(), end.size())) return false;
                record(routes, tokens, model, millisecondsSince(start), true);
                sink.done();
                return true;
            },
            [stream = opened.stream](bool) { stream->cancel(); });
        return;
    }

    std::shared_ptr<GenerateStream> stream = routes.run->gate->call([&] {
        const ReplySettings s = replySettings(*routes.state, *chat);
        return routes.engine->generate(std::move(chat->messages), s.maxTokens, s.temperature, s.enableThinking);
    });
    routes.run->track(stream);
    std::string text;
    int64_t tokens = 0;
    try {
        while (std::optional<GenerateChunk> chunk = stream->next()) {
            text += chunk->text;
            tokens = chunk->tokenCount;
            // nobody will read the answer: the generation stops, as a streamed one does
            if (HttpService::clientGone()) {
                stream->cancel();
                response.status = 500;
                return;
            }
        }
    } catch (...) {
        response.status = 500;
        return;
    }
    if (stream->isCancelled()) {
        response.status = 500;
        return;
    }
    const std::string id = api::makeCompletionId();
    std::string answer = api::completionBody(id, context.model, text, tokens);
    const int64_t latency = millisecondsSince(start);
    record(routes, tokens, context.model, latency, false);
    response.status = 200;
    response.set_content(std::move(answer), "application/json");
}

}  // namespace

// ---- the object

APIServer::APIServer(AppState& state, InferenceEngine& engine, QObject* parent)
    : QObject(parent), state_(state), engine_(engine) {}

APIServer::~APIServer() {
    *alive_ = false;
    std::vector<std::shared_ptr<Run>> runs = std::move(retired_);
    if (serverTask_) runs.push_back(std::move(serverTask_));
    // no main-thread job runs any more: release whoever waits for one
    for (const auto& run : runs) {
        run->gate->close();
        run->requestStop();
    }
    for (const auto& run : runs) run->join();
}

std::string APIServer::currentModelId() const {
    if (!engine_.modelContainer()) return "none";
    const std::optional<QString>& name = state_.activeModelName();
    return name ? name->toStdString() : std::string("none");
}

void APIServer::reapFinishedRuns() {
    std::erase_if(retired_, [](const std::shared_ptr<Run>& run) {
        if (!run->finished) return false;
        run->join();
        return true;
    });
}

void APIServer::start() {
    reapFinishedRuns();
    const ServerStatus::Kind status = state_.serverStatus().kind();
    // one server at a time: a start while one runs or is binding does nothing
    if (status == ServerStatus::Kind::running || status == ServerStatus::Kind::starting) return;

    const ServerConfig& config = state_.serverConfig();
    // A key that is set but cannot be read is not "no key": no server without it.
    if (const std::optional<QString> unreadable = state_.secretReadError(Secret::apiKey);
        unreadable && config.apiKey.isEmpty()) {
        if (serverTask_) retired_.push_back(std::move(serverTask_));
        state_.setServerStatus(ServerStatus::error(
            QStringLiteral("The API key could not be read (%1). Set a new key in Settings to start the server.")
                .arg(*unreadable)));
        return;
    }
    auto run = std::make_shared<Run>();
    run->id = ++runCount_;
    run->host = config.host.bindAddress().toStdString();
    run->port = config.port;
    run->apiKey = config.apiKey.toStdString();

    state_.setServerStatus(ServerStatus::starting());
    if (serverTask_) retired_.push_back(std::move(serverTask_));  // an ended server task
    serverTask_ = run;

    const Routes routes{run.get(), this, &state_, &engine_};
    httplib::Server& router = run->http.router();
    router.set_payload_max_length(api::kMaxBodyBytes);
    router.Get("/health", [](const httplib::Request& q, httplib::Response& r) { handleHealth(q, r); });
    router.Get("/v1/models", [routes](const httplib::Request& q, httplib::Response& r) { handleModels(routes, q, r); });
    router.Post(std::string(api::kChatCompletionsPath),
                [routes](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& reader) {
                    handleChatCompletions(routes, q, r, reader);
                });
    run->http.allowOnly({{"GET", "/health"}, {"GET", "/v1/models"}, {"POST", std::string(api::kChatCompletionsPath)}});

    // status changes of a server that is no longer the current one are dropped
    const uint64_t id = run->id;
    auto setStatus = [this, alive = alive_, id](ServerStatus status) {
        runOnMain([this, alive, id, status] {
            if (!*alive || !serverTask_ || serverTask_->id != id) return;
            const ServerConfig& c = state_.serverConfig();
            if (status.kind() == ServerStatus::Kind::error)
                state_.setServerStatus(ServerStatus::error(redactSecrets(status.message(), {c.apiKey, c.hfToken})));
            else
                state_.setServerStatus(status);
        });
    };
    Run* r = run.get();
    try {
        run->thread = std::thread([r, setStatus] {
            std::optional<std::string> error = r->http.bind(r->host, r->port);
            if (!error) {
                setStatus(ServerStatus::running(r->port));
                error = r->http.serve();
            } else if (r->http.stopRequested()) {
                error.reset();
            }
            if (error) setStatus(ServerStatus::error(QString::fromStdString(*error)));
            r->finished = true;
        });
    } catch (const std::system_error&) {
        run->finished = true;
        state_.setServerStatus(ServerStatus::error(QStringLiteral("No thread is available for the server.")));
    }
}

void APIServer::stop() {
    if (serverTask_) {
        serverTask_->requestStop();
        retired_.push_back(std::move(serverTask_));
    }
    state_.setServerStatus(ServerStatus::stopped());
    reapFinishedRuns();
}

}  // namespace quorlan
