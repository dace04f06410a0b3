#include "app/core/AppState.h"

#include "app/core/SystemInfo.h"
#include "app/core/Text.h"

#include <QDir>

#include <cstdio>

namespace quorlan {

namespace {

QString resolveFolder(const QString& folder) {
    if (folder.isEmpty()) return dataFolder();
    QDir().mkpath(folder);
    return folder;
}

QString secretTitle(Secret s) {
    return s == Secret::apiKey ? QStringLiteral("API key") : QStringLiteral("Hugging Face token");
}

constexpr Secret kSecrets[] = {Secret::apiKey, Secret::hfToken};

}  // namespace

#define QUORLAN_GATED_SETTER(Name, member, Type, signal) \
    void AppState::Name(Type v) {                        \
        if (member == v) return;                         \
        member = v;                                      \
        emit signal();                                   \
    }

QUORLAN_GATED_SETTER(setInstalledModels, installedModels_, const QList<LocalModel>&, installedModelsChanged)
QUORLAN_GATED_SETTER(setActiveModelName, activeModelName_, const std::optional<QString>&, activeModelNameChanged)
QUORLAN_GATED_SETTER(setServerStatus, serverStatus_, const ServerStatus&, serverStatusChanged)
QUORLAN_GATED_SETTER(setServerConfig, serverConfig_, const ServerConfig&, serverConfigChanged)
QUORLAN_GATED_SETTER(setSelectedNavigation, selectedNavigation_, const std::optional<NavigationItem>&, selectedNavigationChanged)
QUORLAN_GATED_SETTER(setShowWhatsNew, showWhatsNew_, bool, showWhatsNewChanged)
QUORLAN_GATED_SETTER(setTokensPerSecond, tokensPerSecond_, double, tokensPerSecondChanged)
QUORLAN_GATED_SETTER(setLoadingProgress, loadingProgress_, const std::optional<QString>&, loadingProgressChanged)
QUORLAN_GATED_SETTER(setIsLoadingModel, isLoadingModel_, bool, isLoadingModelChanged)
QUORLAN_GATED_SETTER(setGpuMemoryActive, gpuMemoryActive_, qint64, gpuMemoryActiveChanged)
QUORLAN_GATED_SETTER(setGpuMemoryCache, gpuMemoryCache_, qint64, gpuMemoryCacheChanged)
QUORLAN_GATED_SETTER(setSystemMemory, systemMemory_, qint64, systemMemoryChanged)
QUORLAN_GATED_SETTER(setCpuName, cpuName_, const QString&, cpuNameChanged)
QUORLAN_GATED_SETTER(setCpuCoreCount, cpuCoreCount_, qint64, cpuCoreCountChanged)
QUORLAN_GATED_SETTER(setSystemMemoryTotal, systemMemoryTotal_, qint64, systemMemoryTotalChanged)
QUORLAN_GATED_SETTER(setDiskTotal, diskTotal_, qint64, diskTotalChanged)
QUORLAN_GATED_SETTER(setDiskFree, diskFree_, qint64, diskFreeChanged)
using ProgressMap = QMap<QString, double>;
QUORLAN_GATED_SETTER(setDownloadProgress, downloadProgress_, const ProgressMap&, downloadProgressChanged)
QUORLAN_GATED_SETTER(setActiveConversationId, activeConversationId_, const std::optional<QUuid>&, activeConversationIdChanged)
QUORLAN_GATED_SETTER(setIsGenerating, isGenerating_, bool, isGeneratingChanged)
#undef QUORLAN_GATED_SETTER

void AppState::setActiveDownloads(const QMap<QString, ActiveDownload>& v) {
    activeDownloads_ = v;
    emit activeDownloadsChanged();
}
void AppState::setConversations(const QList<Conversation>& v) {
    conversations_ = v;
    emit conversationsChanged();
}
void AppState::setTokenStats(const TokenStats& v) {
    tokenStats_ = v;
    emit tokenStatsChanged();
}
void AppState::setApiRequestLogs(const QList<APIRequestLog>& v) {
    apiRequestLogs_ = v;
    emit apiRequestLogsChanged();
}

void AppState::modifyServerConfig(const std::function<void(ServerConfig&)>& change) {
    change(serverConfig_);
    emit serverConfigChanged();
}
void AppState::modifyDownloadProgress(const std::function<void(QMap<QString, double>&)>& change) {
    change(downloadProgress_);
    emit downloadProgressChanged();
}
void AppState::modifyActiveDownloads(const std::function<void(QMap<QString, ActiveDownload>&)>& change) {
    change(activeDownloads_);
    emit activeDownloadsChanged();
}
void AppState::modifyConversations(const std::function<void(QList<Conversation>&)>& change) {
    change(conversations_);
    emit conversationsChanged();
}

AppState::AppState(AppStateOptions options, QObject* parent)
    : QObject(parent),
      folder_(resolveFolder(options.folder)),
      secrets_(options.secrets ? options.secrets : makeSystemSecretStore(folder_)),
      configFile_(folder_ + QStringLiteral("/config.json")),
      conversationsFile_(folder_ + QStringLiteral("/conversations.json")),
      tokenStatsFile_(folder_ + QStringLiteral("/token_stats.json")) {
    removeInterruptedSaves(folder_, {QStringLiteral("config.json"), QStringLiteral("conversations.json"),
                                     QStringLiteral("token_stats.json"), QStringLiteral("secrets.json"),
                                     QStringLiteral("defaults.json")});
    loadConfig();
    loadConversations();
    loadSystemInfo();
    loadTokenStats();
}

AppState::~AppState() = default;

QString& AppState::secretField(ServerConfig& config, Secret secret) {
    return secret == Secret::apiKey ? config.apiKey : config.hfToken;
}

SecretsKeptInFile AppState::keptSecrets() const {
    SecretsKeptInFile kept;
    if (secretsKeptInFile_.contains(Secret::apiKey)) kept.apiKey = secretsKeptInFile_.value(Secret::apiKey);
    if (secretsKeptInFile_.contains(Secret::hfToken)) kept.hfToken = secretsKeptInFile_.value(Secret::hfToken);
    return kept;
}

QString AppState::secretsLocation() const { return secrets_->location(); }

std::optional<QString> AppState::secretsFile() const { return secrets_->filePath(); }

std::optional<QString> AppState::secretReadError(Secret secret) const {
    if (!secretReadErrors_.contains(secret)) return std::nullopt;
    return secretReadErrors_.value(secret);
}

void AppState::loadConfig() {
    const std::optional<DecodedServerConfig> decoded =
        configFile_.load<DecodedServerConfig>(decodeServerConfig);
    ServerConfig config = decoded ? decoded->config : ServerConfig{};

    bool moved = false;
    QMap<Secret, bool> fromFile;
    for (Secret s : kSecrets) {
        const QString value = !decoded ? QString()
                              : s == Secret::apiKey ? decoded->fileApiKey
                                                    : decoded->fileHfToken;
        if (value.isEmpty()) continue;
        secretField(config, s) = value;
        fromFile[s] = true;
        try {
            secrets_->write(s, value);
            moved = true;
        } catch (const AppError& e) {
            secretsKeptInFile_.insert(s, value);
            std::printf("Quorlan: the %s in config.json could not be moved to %s (%s); it stays "
                        "in config.json\n",
                        qPrintable(secretTitle(s)), qPrintable(secrets_->location()),
                        qPrintable(e.message()));
            std::fflush(stdout);
        }
    }
    // Rewrite the file without the secrets only once the store has taken them.
    if (moved) configFile_.save(encodeServerConfig(config, keptSecrets()));

    for (Secret s : kSecrets) {
        if (fromFile.value(s)) continue;
        try {
            secretField(config, s) = secrets_->read(s).value_or(QString());
        } catch (const AppError& e) {
            // unreadable is not "none": the server stays off until a key is set again
            secretField(config, s).clear();
            secretReadErrors_.insert(s, e.message());
            std::printf("Quorlan: the %s could not be read from %s (%s); %s\n", qPrintable(secretTitle(s)),
                        qPrintable(secrets_->location()), qPrintable(e.message()),
                        s == Secret::apiKey ? "the API server will not start until a new key is set"
                                            : "downloads go without it until it is set again");
            std::fflush(stdout);
        }
    }
    serverConfig_ = config;
}

void AppState::saveConfig() {
    for (Secret s : kSecrets) {
        const QString value = secretField(serverConfig_, s);
        // an unreadable secret is only replaced by a new value, never cleared by a save
        if (value.isEmpty() && secretReadErrors_.contains(s)) continue;
        bool differs = true;
        try {
            differs = secrets_->read(s).value_or(QString()) != value;
        } catch (const AppError&) {
        }
        try {
            if (differs) secrets_->write(s, value);
            secretsKeptInFile_.remove(s);
            secretReadErrors_.remove(s);
        } catch (const AppError& e) {
            // A refused secret stays in the file only when it is the one the file already held.
            if (secretsKeptInFile_.value(s) != value) secretsKeptInFile_.remove(s);
            std::printf("Quorlan: the %s could not be stored in %s (%s)\n",
                        qPrintable(secretTitle(s)), qPrintable(secrets_->location()),
                        qPrintable(e.message()));
            std::fflush(stdout);
        }
    }
    configFile_.save(encodeServerConfig(serverConfig_, keptSecrets()));
}

void AppState::loadConversations() {
    const auto loaded = conversationsFile_.load<QList<Conversation>>(decodeConversations);
    if (!loaded) return;
    conversations_ = *loaded;
    activeConversationId_ = conversations_.isEmpty() ? std::nullopt
                                                     : std::optional<QUuid>(conversations_.first().id);
}

void AppState::loadTokenStats() {
    const auto loaded = tokenStatsFile_.load<TokenStats>(decodeTokenStats);
    if (loaded) tokenStats_ = *loaded;
}

void AppState::loadSystemInfo() {
    const SystemInfo info = readSystemInfo();
    setCpuCoreCount(info.cpuCoreCount);
    setSystemMemoryTotal(info.systemMemoryTotal);
    setCpuName(info.cpuName);
    if (info.diskTotal && info.diskFree) {
        setDiskTotal(*info.diskTotal);
        setDiskFree(*info.diskFree);
    }
}

QList<ChatMessage> AppState::activeMessages() const {
    if (!activeConversationId_) return {};
    for (const Conversation& c : conversations_)
        if (c.id == *activeConversationId_) return c.messages;
    return {};
}

void AppState::setActiveMessages(const QList<ChatMessage>& messages) {
    if (!activeConversationId_) return;
    qsizetype index = -1;
    for (qsizetype i = 0; i < conversations_.size(); ++i) {
        if (conversations_[i].id == *activeConversationId_) {
            index = i;
            break;
        }
    }
    if (index < 0) return;
    conversations_[index].messages = messages;
    emit conversationsChanged();
    if (conversations_[index].title == QLatin1String("New Chat")) {
        for (const ChatMessage& m : messages) {
            if (m.role == QLatin1String("user")) {
                conversations_[index].title = titleFromMessage(m.content);
                emit conversationsChanged();
                break;
            }
        }
    }
}

void AppState::newConversation() {
    Conversation c;
    c.modelId = activeModelName_;
    const QUuid id = c.id;
    modifyConversations([&](QList<Conversation>& list) { list.prepend(std::move(c)); });
    setActiveConversationId(id);
    saveConversations();
}

void AppState::deleteConversation(const QUuid& id) {
    modifyConversations([&](QList<Conversation>& list) {
        list.removeIf([&](const Conversation& c) { return c.id == id; });
    });
    if (activeConversationId_ == id)
        setActiveConversationId(conversations_.isEmpty() ? std::nullopt
                                                         : std::optional<QUuid>(conversations_.first().id));
    saveConversations();
}

void AppState::saveConversations() { conversationsFile_.save(encodeConversations(conversations_)); }

void AppState::recordTokens(qint64 count, const QString& model) {
    tokenStats_.record(count, model);
    emit tokenStatsChanged();
    saveTokenStats();
}

void AppState::saveTokenStats() { tokenStatsFile_.save(encodeTokenStats(tokenStats_)); }

void AppState::logAPIRequest(const QString& path, qint64 tokenCount, qint64 latencyMs, bool stream) {
    APIRequestLog entry;
    entry.path = path;
    entry.tokenCount = tokenCount;
    entry.latencyMs = latencyMs;
    entry.stream = stream;
    apiRequestLogs_.prepend(entry);
    emit apiRequestLogsChanged();
    if (apiRequestLogs_.size() > 100) {
        apiRequestLogs_.removeLast();
        emit apiRequestLogsChanged();
    }
}

}  // namespace quorlan
