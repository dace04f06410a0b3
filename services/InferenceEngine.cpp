#include "services/InferenceEngine.h"

#include "app/core/AppState.h"
#include "app/core/Task.h"
#include "services/Secrets.h"

#include <hub/paths.h>

#include <QFileInfo>

#include <cmath>
#include <thread>

namespace quorlan {

using services::GenerateChannel;
using services::GenerateChunk;
using services::GenerateStream;
using services::Generation;
using services::GenerationStream;
using services::ModelConfiguration;
using services::ModelContainer;
using services::PreparedInput;

namespace {

double clockSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QString errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// Runs `work` on a thread of its own; a thread that cannot be made runs `failed` instead.
void spawn(std::function<void()> work, const std::function<void()>& failed) {
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
        failed();
    }
}

const std::vector<std::string> kDownloadPatterns = {"*.safetensors", "*.json", "tokenizer.model", "*.tiktoken",
                                                    "*.txt"};

}  // namespace

InferenceError::InferenceError(Kind kind) : std::runtime_error("No model is currently loaded."), kind_(kind) {}

InferenceEngine::InferenceEngine(AppState& state, InferenceEngineOptions options, QObject* parent)
    : QObject(parent),
      state_(state),
      runtime_(options.runtime ? std::move(options.runtime) : services::makeDefaultRuntime()),
      defaultHubCacheDirectory_(options.defaultHubCacheDirectory.empty() ? processHubCacheDirectory()
                                                                         : options.defaultHubCacheDirectory),
      hubEndpoint_(std::move(options.hubEndpoint)) {
    memoryPoll_.setInterval(options.memoryPollInterval);
    connect(&memoryPoll_, &QTimer::timeout, this, &InferenceEngine::updateMemoryStats);
    state_.setSystemMemory(runtime_->deviceMemorySize());
}

InferenceEngine::~InferenceEngine() {
    *alive_ = false;
    *stopping_ = true;
    for (const auto& weak : replies_)
        if (auto channel = weak.lock()) channel->cancel();
}

const std::filesystem::path& InferenceEngine::processHubCacheDirectory() {
    static const std::filesystem::path folder = hub::hubCacheDirectory();
    return folder;
}

std::filesystem::path InferenceEngine::modelsDirectory() const {
    const std::optional<QString>& preferred = state_.serverConfig().preferredDownloadPath;
    if (preferred && !preferred->isEmpty()) return std::filesystem::path(preferred->toStdString());
    return defaultHubCacheDirectory_;
}

hub::ClientOptions InferenceEngine::hubClientOptions(const std::optional<std::filesystem::path>& baseFolder) const {
    hub::ClientOptions options;
    options.downloadBase = baseFolder ? *baseFolder : defaultHubCacheDirectory_;
    const QString& token = state_.serverConfig().hfToken;
    if (!token.isEmpty()) options.token = token.toStdString();
    options.endpoint = hubEndpoint_;
    return options;
}

hub::Client InferenceEngine::makeHubClient(const std::optional<std::filesystem::path>& baseFolder) const {
    return hub::Client(hubClientOptions(baseFolder));
}

QString InferenceEngine::redacted(QString text) const {
    const ServerConfig& config = state_.serverConfig();
    return redactSecrets(std::move(text), {config.hfToken, config.apiKey});
}

// ---- loading

void InferenceEngine::loadModel(const QString& modelId, const std::optional<QString>& localPath, LoadDone done) {
    const uint64_t load = ++newestLoad_;
    state_.setIsLoadingModel(true);
    state_.setLoadingProgress(QStringLiteral("Preparing ") + modelId + QChar(0x2026));
    unloadModel();

    // whatever a load by repository id fetches goes to the default hub folder
    const hub::ClientOptions clientOptions = hubClientOptions(std::nullopt);
    ModelConfiguration configuration;
    bool byFolder = false;
    if (localPath && !localPath->isEmpty() && QFileInfo(*localPath + QStringLiteral("/config.json")).isFile()) {
        state_.setLoadingProgress(QStringLiteral("Loading from local cache") + QChar(0x2026));
        configuration = ModelConfiguration::folder(std::filesystem::path(localPath->toStdString()));
        byFolder = true;
    } else {
        configuration = ModelConfiguration::repository(modelId.toStdString(), "main");
    }

    std::shared_ptr<bool> alive = alive_;
    services::LoadProgress progress;
    if (!byFolder) {
        progress = [this, alive, load](double fraction) {
            if (!(fraction >= 0)) fraction = 0;
            if (fraction > 1) fraction = 1;
            const int percent = int(fraction * 100);
            runOnMain([this, alive, load, percent] {
                // reports of a superseded or finished load change nothing
                if (!*alive || load != newestLoad_ || !state_.isLoadingModel()) return;
                state_.setLoadingProgress(QStringLiteral("Downloading") + QChar(0x2026) + QStringLiteral(" ") +
                                          QString::number(percent) + QStringLiteral("%"));
            });
        };
    }

    auto finished = [this, alive, load, modelId, done](std::shared_ptr<ModelContainer> container,
                                                        std::optional<QString> error) {
        if (!*alive) return;
        if (load != newestLoad_) {
            container.reset();
            if (done)
                done(redacted(error ? *error
                                    : QStringLiteral("The load of %1 was replaced by a newer load.").arg(modelId)));
            return;
        }
        if (error) {
            state_.setIsLoadingModel(false);
            state_.setLoadingProgress(std::nullopt);
            if (done) done(redacted(*error));
            return;
        }
        modelContainer_ = std::move(container);
        state_.setActiveModelName(modelId);
        runtime_->setCacheLimit(state_.systemMemory() / 4);
        startMemoryPolling();
        state_.setIsLoadingModel(false);
        state_.setLoadingProgress(std::nullopt);
        if (done) done(std::nullopt);
    };

    std::shared_ptr<services::Runtime> runtime = runtime_;
    spawn(
        [runtime, clientOptions, configuration, progress, finished] {
            std::shared_ptr<ModelContainer> container;
            std::optional<QString> error;
            try {
                const hub::Client client(clientOptions);
                container = runtime->loadContainer(client, configuration, progress);
                if (!container) error = QStringLiteral("The model could not be loaded.");
            } catch (...) {
                error = errorText(std::current_exception());
            }
            runOnMain([finished, container = std::move(container), error]() mutable {
                finished(std::move(container), error);
            });
        },
        [finished] { runOnMain([finished] { finished(nullptr, QStringLiteral("No thread is available to load the model.")); }); });
}

void InferenceEngine::unloadModel() {
    memoryPoll_.stop();
    modelContainer_.reset();
    state_.setActiveModelName(std::nullopt);
    state_.setTokensPerSecond(0);
    runtime_->clearCache();
    state_.setGpuMemoryActive(0);
    state_.setGpuMemoryCache(0);
}

void InferenceEngine::startMemoryPolling() {
    memoryPoll_.stop();
    updateMemoryStats();
    memoryPoll_.start();
}

void InferenceEngine::updateMemoryStats() {
    state_.setGpuMemoryActive(runtime_->activeMemory());
    state_.setGpuMemoryCache(runtime_->cacheMemory());
}

// ---- replies

std::shared_ptr<GenerateStream> InferenceEngine::generate(std::vector<Message> messages, int64_t maxTokens,
                                                          float temperature, bool enableThinking) {
    auto channel = std::make_shared<GenerateChannel>();
    auto stream = std::make_shared<GenerateStream>(channel);
    std::shared_ptr<ModelContainer> container = modelContainer_;
    if (!container) {
        channel->fail(std::make_exception_ptr(InferenceError(InferenceError::Kind::noModelLoaded)));
        return stream;
    }

    services::UserInput input;
    for (const Message& message : messages) {
        nlohmann::ordered_json entries = nlohmann::ordered_json::object();
        for (const auto& [key, value] : message) entries[key] = value;
        input.prompt.push_back(std::move(entries));
    }
    input.additionalContext["enable_thinking"] = enableThinking;

    services::GenerateParameters parameters;
    parameters.prefillStepSize = 2048;
    parameters.maxTokens = maxTokens;
    parameters.maxKVSize = std::nullopt;
    parameters.kvBits = std::nullopt;
    parameters.kvGroupSize = 64;
    parameters.quantizedKVStart = 0;
    parameters.temperature = temperature;
    parameters.topP = 1.0f;
    parameters.repetitionPenalty = std::nullopt;
    parameters.repetitionContextSize = 20;
    parameters.skipSpecialTokens = true;
    parameters.additionalSpecialTokenIds = {};

    std::erase_if(replies_, [](const std::weak_ptr<GenerateChannel>& w) { return w.expired(); });
    replies_.push_back(channel);

    std::shared_ptr<bool> alive = alive_;
    AppState* state = &state_;
    auto reportRate = [alive, state, weak = std::weak_ptr<GenerateChannel>(channel)](double rate) {
        runOnMain([alive, state, channel = weak.lock(), rate] {
            if (!*alive || !channel || channel->isCancelled()) return;
            state->setTokensPerSecond(rate);
        });
    };

    spawn(
        [container, input = std::move(input), parameters, channel, reportRate] {
            const double t0 = clockSeconds();
            std::unique_ptr<PreparedInput> prepared;
            try {
                prepared = container->prepare(input);
            } catch (...) {
                channel->fail(std::current_exception());
                return;
            }
            const double t1 = clockSeconds();
            const std::vector<int64_t> shape = prepared ? prepared->tokenShape() : std::vector<int64_t>{};
            const int64_t promptTokens = shape.size() >= 2 ? shape[1] : shape.size() == 1 ? shape[0] : 0;

            std::shared_ptr<GenerationStream> events;
            try {
                events = container->generate(std::move(prepared), parameters);
            } catch (...) {
                channel->fail(std::current_exception());
                return;
            }
            const double t2 = clockSeconds();
            if (!events) {
                channel->finish();
                return;
            }
            channel->onCancel([events] { events->cancel(); });

            int64_t count = 0;
            while (std::optional<Generation> event = events->next()) {
                if (channel->isCancelled()) break;
                if (event->kind == Generation::Kind::info && event->info.error) {
                    // a generation that broke off is no complete reply
                    channel->fail(std::make_exception_ptr(std::runtime_error(*event->info.error)));
                    return;
                }
                if (event->kind != Generation::Kind::chunk) continue;  // tool calls are not passed on
                ++count;
                const double now = clockSeconds();
                GenerateChunk chunk;
                chunk.text = std::move(event->text);
                chunk.tokenCount = count;
                chunk.tokensPerSecond = now - t2 > 0 ? double(count) / (now - t2) : 0;
                if (count == 1) {
                    chunk.timeToFirstToken = now - t0;
                    chunk.promptTokenCount = promptTokens;
                    chunk.prefillTokensPerSecond = t1 - t0 > 0 ? double(promptTokens) / (t1 - t0) : 0;
                }
                const double rate = chunk.tokensPerSecond;
                if (!channel->yield(std::move(chunk))) break;
                reportRate(rate);
            }
            channel->finish();
        },
        [channel] { channel->fail(std::make_exception_ptr(std::runtime_error("No thread is available for the reply."))); });
    return stream;
}

// ---- downloads

void InferenceEngine::downloadModel(const QString& repoId, Done done) {
    if (state_.activeDownloads().contains(repoId)) {
        if (done) runOnMain([done] { done(std::nullopt); });
        return;
    }
    state_.modifyActiveDownloads(
        [&](QMap<QString, ActiveDownload>& downloads) { downloads.insert(repoId, ActiveDownload::starting(repoId)); });
    state_.modifyDownloadProgress([&](QMap<QString, double>& progress) { progress.insert(repoId, 0); });

    const hub::ClientOptions clientOptions = hubClientOptions(modelsDirectory());
    std::shared_ptr<bool> alive = alive_;
    std::shared_ptr<std::atomic<bool>> stopping = stopping_;
    auto finished = [this, alive, repoId, done](std::optional<QString> error) {
        if (!*alive) return;
        finishDownload(repoId);
        if (done) done(error ? std::optional<QString>(redacted(*error)) : std::nullopt);
    };
    spawn(
        [clientOptions, repoId, alive, stopping, finished, this] {
            std::optional<QString> error;
            try {
                const hub::Client client(clientOptions);
                client.snapshot(repoId.toStdString(), "main", kDownloadPatterns,
                                [this, alive, stopping, repoId](const hub::Progress& report) {
                                    runOnMain([this, alive, repoId, report] {
                                        if (*alive) updateDownloadProgress(repoId, report);
                                    });
                                    return !stopping->load();
                                });
            } catch (...) {
                error = errorText(std::current_exception());
            }
            runOnMain([finished, error] { finished(error); });
        },
        [finished] { runOnMain([finished] { finished(QStringLiteral("No thread is available for the download.")); }); });
}

void InferenceEngine::updateDownloadProgress(const QString& repoId, const hub::Progress& report) {
    updateDownloadProgress(repoId, report, Date::now().unixSeconds());
}

void InferenceEngine::updateDownloadProgress(const QString& repoId, const hub::Progress& report,
                                             double nowUnixSeconds) {
    if (!state_.activeDownloads().contains(repoId)) return;
    const double fraction = report.fractionCompleted;
    state_.modifyDownloadProgress([&](QMap<QString, double>& progress) { progress.insert(repoId, fraction); });

    ActiveDownload record = state_.activeDownloads().value(repoId);
    const double elapsed = nowUnixSeconds - record.lastSnapshotTime.unixSeconds();
    const qint64 completed = report.completedBytes;
    if (elapsed >= 2 && completed > record.lastBytesSnapshot) {
        record.rollingBytesPerSecond = double(completed - record.lastBytesSnapshot) / elapsed;
        record.lastBytesSnapshot = completed;
        record.lastSnapshotTime = Date::fromUnixSeconds(nowUnixSeconds);
    }
    record.progress = fraction;
    record.bytesDownloaded = completed;
    record.totalBytes = report.totalBytes;
    state_.modifyActiveDownloads([&](QMap<QString, ActiveDownload>& downloads) { downloads.insert(repoId, record); });
}

void InferenceEngine::finishDownload(const QString& repoId) {
    if (state_.activeDownloads().contains(repoId))
        state_.modifyActiveDownloads([&](QMap<QString, ActiveDownload>& downloads) { downloads.remove(repoId); });
    if (state_.downloadProgress().contains(repoId))
        state_.modifyDownloadProgress([&](QMap<QString, double>& progress) { progress.remove(repoId); });
}

}  // namespace quorlan
