/*
 * Turns the application state into the texts, flags and lists the tray panel binds to, and passes
 * the panel's actions on to the engine, the server and the shell. Most getters compute their value
 * from state_ at each call, with the changed signal telling QML to read them again. Downloads,
 * recent chats and picker models are cached lists instead, rebuilt by the refresh methods, which
 * signal only when the result differs. setState ties both paths to the signals of one AppState and
 * moves them when it is replaced. Any of the four inputs may be null at any time, so each use
 * checks first.
 */
#include "ui/menubar_settings/MenuBarModel.h"

#include "services/APIServer.h"
#include "services/InferenceEngine.h"
#include "ui/common/Format.h"
#include "ui/menubar_settings/MenuTexts.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

namespace quorlan::menubar {

namespace {
constexpr int kRecentChats = 3;
constexpr int kPickerModels = 8;
}  // namespace

MenuBarModel::MenuBarModel(QObject* parent) : QObject(parent) {}

QObject* MenuBarModel::stateObject() const { return state_; }
// qobject_cast gives null for an object of another type, so assigning one from QML clears the
// input, as null would. The engine and server setters work the same way.
void MenuBarModel::setStateObject(QObject* object) { setState(qobject_cast<AppState*>(object)); }
QObject* MenuBarModel::engineObject() const { return engine_; }
void MenuBarModel::setEngineObject(QObject* object) { setEngine(qobject_cast<InferenceEngine*>(object)); }
QObject* MenuBarModel::serverObject() const { return server_; }
void MenuBarModel::setServerObject(QObject* object) { setServer(qobject_cast<APIServer*>(object)); }

void MenuBarModel::setState(AppState* state) {
    if (state == state_) return;
    // Without this a replaced state that lives on would keep triggering refreshes here.
    if (state_) disconnect(state_, nullptr, this, nullptr);
    // Must be set before the refresh calls below, since they read state_ and not the parameter.
    state_ = state;
    if (state) {
        // The braced list deduces a single pointer type, so a signal can join it only if its
        // signature matches the others.
        for (auto signal : {&AppState::serverStatusChanged, &AppState::isLoadingModelChanged,
                            &AppState::loadingProgressChanged, &AppState::activeModelNameChanged,
                            &AppState::tokensPerSecondChanged, &AppState::gpuMemoryActiveChanged,
                            &AppState::tokenStatsChanged, &AppState::serverConfigChanged})
            connect(state, signal, this, &MenuBarModel::changed);
        connect(state, &AppState::downloadProgressChanged, this, &MenuBarModel::refreshDownloads);
        connect(state, &AppState::conversationsChanged, this, &MenuBarModel::refreshRecentChats);
        connect(state, &AppState::installedModelsChanged, this, &MenuBarModel::refreshPicker);
        // The name also feeds the "active" flag of each picker row, so this signal needs a second
        // connection besides the one to changed.
        connect(state, &AppState::activeModelNameChanged, this, &MenuBarModel::refreshPicker);
    }
    // A newly attached state does not announce the values it already holds, so the lists are
    // pulled once here. With a null state the same calls empty them.
    refreshDownloads();
    refreshRecentChats();
    refreshPicker();
    emit stateChanged();
    emit changed();
    emit showModelPickerChanged();
}

// No list is refreshed here because none is built from the engine; it is used only by the
// commands.
void MenuBarModel::setEngine(InferenceEngine* engine) {
    if (engine == engine_) return;
    engine_ = engine;
    emit servicesChanged();
}

void MenuBarModel::setServer(APIServer* server) {
    if (server == server_) return;
    server_ = server;
    emit servicesChanged();
}

void MenuBarModel::setShell(QObject* shell) {
    if (shell == shell_) return;
    shell_ = shell;
    emit servicesChanged();
}

QString MenuBarModel::statusText() const {
    if (!state_) return panelStatusText(false, ServerStatus::stopped(), false);
    return panelStatusText(state_->isLoadingModel(), state_->serverStatus(), state_->activeModelName().has_value());
}

QString MenuBarModel::statusKind() const {
    return statusKindName(state_ ? state_->serverStatus() : ServerStatus::stopped());
}

// A loaded model wins over a load in progress here, while statusText puts loading first. When both
// hold, the section is "active" and the pill reads "Loading".
QString MenuBarModel::modelSection() const {
    if (hasActiveModel()) return QStringLiteral("active");
    if (state_ && state_->isLoadingModel()) return QStringLiteral("loading");
    return QStringLiteral("none");
}

bool MenuBarModel::hasActiveModel() const { return state_ && state_->activeModelName().has_value(); }

QString MenuBarModel::activeModelShortName() const {
    return hasActiveModel() ? ui::shortModelName(*state_->activeModelName()) : QString();
}

bool MenuBarModel::serving() const {
    return state_ && state_->serverStatus().kind() == ServerStatus::Kind::running;
}

QString MenuBarModel::portText() const {
    // the port the running server bound, which a later change of the settings leaves as is
    return serving() ? QLatin1Char(':') + QString::number(state_->serverStatus().port()) : QString();
}

QString MenuBarModel::serverErrorText() const {
    if (!state_ || state_->serverStatus().kind() != ServerStatus::Kind::error) return {};
    return QStringLiteral("Server error: ") + state_->serverStatus().message();
}

QString MenuBarModel::rateText() const {
    // The qualifier is needed: inside the class the plain name finds this member and hides the
    // free function that formats the number.
    return state_ && state_->tokensPerSecond() > 0 ? menubar::rateText(state_->tokensPerSecond()) : QString();
}

// While serving, the bound port replaces the configured one and the rest comes from the settings.
// If the server bound 8000 and the setting then changes to 9000, the address keeps 8000 until the
// server leaves the running state.
QString MenuBarModel::endpointURL() const {
    if (!state_) return {};
    ServerConfig config = state_->serverConfig();
    if (serving()) config.port = int(state_->serverStatus().port());
    return ui::endpointURL(config);
}

QString MenuBarModel::memoryText() const {
    return state_ && state_->gpuMemoryActive() > 0 ? ui::formatBytes(state_->gpuMemoryActive()) : QString();
}

QString MenuBarModel::tokenText() const {
    if (!state_) return {};
    const qint64 total = state_->tokenStats().totalTokensGenerated;
    return total > 0 ? ui::formatCount(total) : QString();
}

QString MenuBarModel::loadingText() const {
    if (state_ && state_->loadingProgress()) return *state_->loadingProgress();
    return QStringLiteral("Loading") + QChar(0x2026);
}

QString MenuBarModel::serverIcon() const {
    return serving() ? QStringLiteral("antenna.radiowaves.left.and.right")
                     : QStringLiteral("antenna.radiowaves.left.and.right.slash");
}

QString MenuBarModel::serverCaption() const {
    return serving() ? QStringLiteral("Server On") : QStringLiteral("Server Off");
}

namespace {
// A server that runs or is binding, with or without a model to serve.
bool serverUp(const AppState& state) {
    const ServerStatus::Kind kind = state.serverStatus().kind();
    return kind == ServerStatus::Kind::running || kind == ServerStatus::Kind::starting;
}
}  // namespace

bool MenuBarModel::canToggleServer() const { return state_ && (hasActiveModel() || serverUp(*state_)); }

// Wider than canToggleServer: a server in the error state counts here too, so Stop is available
// after a failure even with no model loaded.
bool MenuBarModel::canStop() const {
    return state_ && (hasActiveModel() || state_->serverStatus().kind() != ServerStatus::Kind::stopped);
}

bool MenuBarModel::hasInstalledModels() const { return state_ && !state_->installedModels().isEmpty(); }

QString MenuBarModel::modelsCaption() const {
    return QString::number(state_ ? state_->installedModels().size() : 0) + QStringLiteral(" Models");
}

void MenuBarModel::setShowModelPicker(bool show) {
    if (show == showModelPicker_) return;
    showModelPicker_ = show;
    emit showModelPickerChanged();
}

void MenuBarModel::refreshDownloads() {
    QVariantList list;
    if (state_) {
        const QMap<QString, double>& progress = state_->downloadProgress();
        // QMap iterates in key order, so rows are sorted by id and do not jump around as progress
        // changes.
        for (auto it = progress.begin(); it != progress.end(); ++it)
            list.append(QVariantMap{{QStringLiteral("id"), it.key()},
                                    {QStringLiteral("name"), ui::shortModelName(it.key())},
                                    {QStringLiteral("fraction"), it.value()},
                                    {QStringLiteral("percentText"), percentText(it.value())}});
    }
    // Every progress signal ends up here; comparing first keeps QML from rebuilding its rows when
    // nothing visible changed.
    if (list == downloads_) return;
    downloads_ = list;
    emit downloadsChanged();
}

void MenuBarModel::refreshRecentChats() {
    QVariantList list;
    if (state_) {
        const QList<Conversation>& conversations = state_->conversations();
        // Takes the conversations in the order the state holds them; nothing is sorted here.
        for (qsizetype i = 0; i < conversations.size() && i < kRecentChats; ++i)
            list.append(QVariantMap{{QStringLiteral("id"), conversations[i].id.toString(QUuid::WithoutBraces)},
                                    {QStringLiteral("title"), conversations[i].title},
                                    {QStringLiteral("messageCount"), int(conversations[i].messages.size())}});
    }
    if (list == recentChats_) return;
    recentChats_ = list;
    emit recentChatsChanged();
}

void MenuBarModel::refreshPicker() {
    QVariantList list;
    if (state_) {
        const QList<LocalModel>& models = state_->installedModels();
        const std::optional<QString>& active = state_->activeModelName();
        for (qsizetype i = 0; i < models.size() && i < kPickerModels; ++i)
            list.append(QVariantMap{{QStringLiteral("repoId"), models[i].repoId},
                                    {QStringLiteral("name"), models[i].displayName()},
                                    {QStringLiteral("sizeText"), fileByteCount(models[i].sizeBytes)},
                                    {QStringLiteral("active"), active && *active == models[i].repoId}});
    }
    // The full count is compared as well because the list stops at kPickerModels. Going from 8 to
    // 9 installed models can leave the list identical while modelsCaption must change from "8
    // Models" to "9 Models".
    const qsizetype count = state_ ? state_->installedModels().size() : 0;
    if (list == pickerModels_ && count == installedCount_) return;
    pickerModels_ = list;
    installedCount_ = count;
    emit pickerChanged();
    emit showModelPickerChanged();  // pickerVisible follows whether any model is installed
}

void MenuBarModel::copyEndpoint() {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(endpointURL());
    }
    if (!copiedEndpoint_) {
        copiedEndpoint_ = true;
        emit copiedEndpointChanged();
    }
    // With copies at 0 s and 1 s and the default interval, the first timer clears the mark at 1.5
    // s and the second finds it cleared at 2.5 s and does nothing. Passing this as context drops
    // the timer if the model is destroyed first.
    QTimer::singleShot(copyResetMs_, this, [this] {
        if (!copiedEndpoint_) return;
        copiedEndpoint_ = false;
        emit copiedEndpointChanged();
    });
}

void MenuBarModel::stopServer() {
    if (server_) server_->stop();
}

// The order of the tests matters. A running server is stopped whether or not a model is loaded;
// with a model, any other state leads to start(), so the last branch is reached only without one.
void MenuBarModel::toggleServer() {
    if (!state_ || !server_) return;
    if (serving())
        stopServer();
    else if (state_->activeModelName())
        server_->start();
    else if (serverUp(*state_))
        stopServer();  // a server started after a failed load has nothing to serve
}

void MenuBarModel::stopModel() {
    // The stop request goes out first, while the model is still loaded.
    stopServer();
    if (engine_) engine_->unloadModel();
}

void MenuBarModel::selectModel(const QString& repoId) {
    // Done before the lookup, so the picker closes even when the id matches no installed model.
    setShowModelPicker(false);
    if (!state_) return;
    std::optional<LocalModel> model;
    for (const LocalModel& m : state_->installedModels())
        if (m.repoId == repoId) {
            // A copy, so the values used below do not depend on the state's list staying
            // unchanged.
            model = m;
            break;
        }
    if (!model) return;

    // The follow-up belongs to the pick, not to the panel: it runs even when the panel is gone.
    QPointer<AppState> state = state_;
    QPointer<APIServer> server = server_;
    // Captures guarded pointers by value and not this, so it can outlive the panel and does
    // nothing if the state or server is gone. apiEnabled is read when it runs, so a change made
    // during the load counts.
    auto startServerIfEnabled = [state, server] {
        if (state && server && state->serverConfig().apiEnabled) server->start();
    };
    if (engine_) {
        // An empty path is passed as no folder at all, not as a folder with an empty name.
        const std::optional<QString> folder =
            model->localPath.isEmpty() ? std::nullopt : std::optional<QString>(model->localPath);
        engine_->loadModel(model->repoId, folder, [startServerIfEnabled](std::optional<QString>) {
            startServerIfEnabled();  // a failed load is not reported here
        });
    } else {
        // Without an engine nothing is loaded, but the follow-up still runs later from the event
        // loop. The context is qApp, since using this would cancel it together with the panel.
        QTimer::singleShot(0, qApp, startServerIfEnabled);
    }
}

void MenuBarModel::openConversation(const QString& id) {
    if (state_) {
        const QUuid uuid = QUuid::fromString(id);
        // Text that is not a UUID parses to a null one; the active conversation then stays as it
        // is, and the chat view and window still open.
        if (!uuid.isNull()) state_->setActiveConversationId(uuid);
        state_->setSelectedNavigation(NavigationItem::chat);
    }
    openMainWindow();
}

void MenuBarModel::openMainWindow() {
    if (!shell_) return;
    // The shell is known only as a QObject, so these methods are looked up by name at run time.
    // Renaming one there compiles here and fails only when called.
    QMetaObject::invokeMethod(shell_, "openWindow", Q_ARG(QString, QStringLiteral("main")));
    QMetaObject::invokeMethod(shell_, "hidePanel");
}

void MenuBarModel::quit() {
    if (shell_)
        QMetaObject::invokeMethod(shell_, "quit");
    else
        QCoreApplication::quit();
}

}  // namespace quorlan::menubar
