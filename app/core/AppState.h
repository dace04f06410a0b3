// The one observable store of the application, living on the main thread.
//
// Every property has a getter, a setter and a change signal. Setters of properties with an
// equality notify only when the new value differs (a NaN always differs); conversations,
// activeDownloads, apiRequestLogs and tokenStats notify on every assignment. The modify*
// operations change a property in place and notify it once.
#pragma once

#include "app/core/Files.h"
#include "app/core/LocalModel.h"
#include "app/core/Records.h"
#include "app/core/SecretStore.h"
#include "app/core/ServerConfig.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace quorlan {

struct AppStateOptions {
    QString folder;                        // empty: dataFolder()
    std::shared_ptr<SecretStore> secrets;  // null: makeSystemSecretStore(folder)
};

class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showWhatsNew READ showWhatsNew WRITE setShowWhatsNew NOTIFY showWhatsNewChanged)
    Q_PROPERTY(double tokensPerSecond READ tokensPerSecond WRITE setTokensPerSecond NOTIFY tokensPerSecondChanged)
    Q_PROPERTY(bool isLoadingModel READ isLoadingModel WRITE setIsLoadingModel NOTIFY isLoadingModelChanged)
    Q_PROPERTY(qint64 gpuMemoryActive READ gpuMemoryActive WRITE setGpuMemoryActive NOTIFY gpuMemoryActiveChanged)
    Q_PROPERTY(qint64 gpuMemoryCache READ gpuMemoryCache WRITE setGpuMemoryCache NOTIFY gpuMemoryCacheChanged)
    Q_PROPERTY(qint64 systemMemory READ systemMemory WRITE setSystemMemory NOTIFY systemMemoryChanged)
    Q_PROPERTY(QString cpuName READ cpuName WRITE setCpuName NOTIFY cpuNameChanged)
    Q_PROPERTY(qint64 cpuCoreCount READ cpuCoreCount WRITE setCpuCoreCount NOTIFY cpuCoreCountChanged)
    Q_PROPERTY(qint64 systemMemoryTotal READ systemMemoryTotal WRITE setSystemMemoryTotal NOTIFY systemMemoryTotalChanged)
    Q_PROPERTY(qint64 diskTotal READ diskTotal WRITE setDiskTotal NOTIFY diskTotalChanged)
    Q_PROPERTY(qint64 diskFree READ diskFree WRITE setDiskFree NOTIFY diskFreeChanged)
    Q_PROPERTY(bool isGenerating READ isGenerating WRITE setIsGenerating NOTIFY isGeneratingChanged)

public:
    // Creates the store and reads its files, the secrets and the machine figures.
    explicit AppState(AppStateOptions options = {}, QObject* parent = nullptr);
    ~AppState() override;

    const QList<LocalModel>& installedModels() const { return installedModels_; }
    void setInstalledModels(const QList<LocalModel>& v);
    const std::optional<QString>& activeModelName() const { return activeModelName_; }
    void setActiveModelName(const std::optional<QString>& v);
    const ServerStatus& serverStatus() const { return serverStatus_; }
    void setServerStatus(const ServerStatus& v);
    const ServerConfig& serverConfig() const { return serverConfig_; }
    void setServerConfig(const ServerConfig& v);
    void modifyServerConfig(const std::function<void(ServerConfig&)>& change);
    const std::optional<NavigationItem>& selectedNavigation() const { return selectedNavigation_; }
    void setSelectedNavigation(const std::optional<NavigationItem>& v);
    bool showWhatsNew() const { return showWhatsNew_; }
    void setShowWhatsNew(bool v);
    double tokensPerSecond() const { return tokensPerSecond_; }
    void setTokensPerSecond(double v);
    const std::optional<QString>& loadingProgress() const { return loadingProgress_; }
    void setLoadingProgress(const std::optional<QString>& v);
    bool isLoadingModel() const { return isLoadingModel_; }
    void setIsLoadingModel(bool v);
    qint64 gpuMemoryActive() const { return gpuMemoryActive_; }
    void setGpuMemoryActive(qint64 v);
    qint64 gpuMemoryCache() const { return gpuMemoryCache_; }
    void setGpuMemoryCache(qint64 v);
    qint64 systemMemory() const { return systemMemory_; }
    void setSystemMemory(qint64 v);
    const QString& cpuName() const { return cpuName_; }
    void setCpuName(const QString& v);
    qint64 cpuCoreCount() const { return cpuCoreCount_; }
    void setCpuCoreCount(qint64 v);
    qint64 systemMemoryTotal() const { return systemMemoryTotal_; }
    void setSystemMemoryTotal(qint64 v);
    qint64 diskTotal() const { return diskTotal_; }
    void setDiskTotal(qint64 v);
    qint64 diskFree() const { return diskFree_; }
    void setDiskFree(qint64 v);
    const QMap<QString, double>& downloadProgress() const { return downloadProgress_; }
    void setDownloadProgress(const QMap<QString, double>& v);
    void modifyDownloadProgress(const std::function<void(QMap<QString, double>&)>& change);
    const QMap<QString, ActiveDownload>& activeDownloads() const { return activeDownloads_; }
    void setActiveDownloads(const QMap<QString, ActiveDownload>& v);
    void modifyActiveDownloads(const std::function<void(QMap<QString, ActiveDownload>&)>& change);
    const QList<Conversation>& conversations() const { return conversations_; }
    void setConversations(const QList<Conversation>& v);
    void modifyConversations(const std::function<void(QList<Conversation>&)>& change);
    const std::optional<QUuid>& activeConversationId() const { return activeConversationId_; }
    void setActiveConversationId(const std::optional<QUuid>& v);
    bool isGenerating() const { return isGenerating_; }
    void setIsGenerating(bool v);
    const TokenStats& tokenStats() const { return tokenStats_; }
    void setTokenStats(const TokenStats& v);
    const QList<APIRequestLog>& apiRequestLogs() const { return apiRequestLogs_; }
    void setApiRequestLogs(const QList<APIRequestLog>& v);

    // The messages of the active conversation (empty without one).
    QList<ChatMessage> activeMessages() const;
    // Replaces them; a conversation still titled "New Chat" takes its title from the first
    // user message. Nothing is saved.
    void setActiveMessages(const QList<ChatMessage>& messages);

    void newConversation();
    void deleteConversation(const QUuid& id);
    void saveConversations();
    void recordTokens(qint64 count, const QString& model);
    void saveTokenStats();
    void logAPIRequest(const QString& path, qint64 tokenCount, qint64 latencyMs, bool stream);
    // Writes "config.json" and stores the secrets. Assigning serverConfig alone never saves.
    void saveConfig();
    void loadSystemInfo();

    const QString& folder() const { return folder_; }
    QString configURL() const { return configFile_.path(); }
    QString conversationsURL() const { return conversationsFile_.path(); }
    QString tokenStatsURL() const { return tokenStatsFile_.path(); }
    // Where the API key and the Hugging Face token are kept, for the settings screen: a text
    // naming the keyring, or the path of the private file.
    QString secretsLocation() const;
    // The private file that holds them; nothing when the desktop keyring does.
    std::optional<QString> secretsFile() const;
    // Why a secret could not be read at start-up (a locked keyring, a damaged file); nothing
    // when it was read or is simply not set. Cleared once a new value has been stored. While
    // the API key is unreadable and no new one is set, the API server does not start.
    std::optional<QString> secretReadError(Secret secret) const;

signals:
    void installedModelsChanged();
    void activeModelNameChanged();
    void serverStatusChanged();
    void serverConfigChanged();
    void selectedNavigationChanged();
    void showWhatsNewChanged();
    void tokensPerSecondChanged();
    void loadingProgressChanged();
    void isLoadingModelChanged();
    void gpuMemoryActiveChanged();
    void gpuMemoryCacheChanged();
    void systemMemoryChanged();
    void cpuNameChanged();
    void cpuCoreCountChanged();
    void systemMemoryTotalChanged();
    void diskTotalChanged();
    void diskFreeChanged();
    void downloadProgressChanged();
    void activeDownloadsChanged();
    void conversationsChanged();
    void activeConversationIdChanged();
    void isGeneratingChanged();
    void tokenStatsChanged();
    void apiRequestLogsChanged();

private:
    void loadConfig();
    void loadConversations();
    void loadTokenStats();
    SecretsKeptInFile keptSecrets() const;
    QString& secretField(ServerConfig& config, Secret secret);

    QList<LocalModel> installedModels_;
    std::optional<QString> activeModelName_;
    ServerStatus serverStatus_ = ServerStatus::stopped();
    ServerConfig serverConfig_;
    std::optional<NavigationItem> selectedNavigation_ = NavigationItem::models;
    bool showWhatsNew_ = false;
    double tokensPerSecond_ = 0;
    std::optional<QString> loadingProgress_;
    bool isLoadingModel_ = false;
    qint64 gpuMemoryActive_ = 0;
    qint64 gpuMemoryCache_ = 0;
    qint64 systemMemory_ = 0;
    QString cpuName_;
    qint64 cpuCoreCount_ = 0;
    qint64 systemMemoryTotal_ = 0;
    qint64 diskTotal_ = 0;
    qint64 diskFree_ = 0;
    QMap<QString, double> downloadProgress_;
    QMap<QString, ActiveDownload> activeDownloads_;
    QList<Conversation> conversations_;
    std::optional<QUuid> activeConversationId_;
    bool isGenerating_ = false;
    TokenStats tokenStats_;
    QList<APIRequestLog> apiRequestLogs_;

    QString folder_;
    std::shared_ptr<SecretStore> secrets_;
    OwnFile configFile_;
    OwnFile conversationsFile_;
    OwnFile tokenStatsFile_;
    // Secrets an older config.json held that the store refused: they stay in the file as long
    // as they are unchanged and the store keeps refusing them.
    QMap<Secret, QString> secretsKeptInFile_;
    QMap<Secret, QString> secretReadErrors_;
};

}  // namespace quorlan
