// The tray panel's view model: what the panel shows of AppState (status pill, model card,
// downloads, recent chats) and what its controls do through the inference engine, the API
// server and the desktop shell.
#pragma once

#include "app/core/AppState.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace quorlan {
class APIServer;
class InferenceEngine;
}  // namespace quorlan

namespace quorlan::menubar {

class MenuBarModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // inputs; each may be null (the services exist once the main window has appeared)
    Q_PROPERTY(QObject* state READ stateObject WRITE setStateObject NOTIFY stateChanged)
    Q_PROPERTY(QObject* engine READ engineObject WRITE setEngineObject NOTIFY servicesChanged)
    Q_PROPERTY(QObject* server READ serverObject WRITE setServerObject NOTIFY servicesChanged)
    // an object with openWindow(id), hidePanel() and quit(), the desktop shell
    Q_PROPERTY(QObject* shell READ shellObject WRITE setShellObject NOTIFY servicesChanged)

    // header
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString statusKind READ statusKind NOTIFY changed)
    // model section: "active", "loading" or "none"
    Q_PROPERTY(QString modelSection READ modelSection NOTIFY changed)
    Q_PROPERTY(bool hasActiveModel READ hasActiveModel NOTIFY changed)
    Q_PROPERTY(QString activeModelShortName READ activeModelShortName NOTIFY changed)
    Q_PROPERTY(bool serving READ serving NOTIFY changed)
    Q_PROPERTY(QString portText READ portText NOTIFY changed)
    // why the server is in the error state, empty otherwise
    Q_PROPERTY(QString serverErrorText READ serverErrorText NOTIFY changed)
    Q_PROPERTY(QString rateText READ rateText NOTIFY changed)
    Q_PROPERTY(QString endpointURL READ endpointURL NOTIFY changed)
    Q_PROPERTY(bool copiedEndpoint READ copiedEndpoint NOTIFY copiedEndpointChanged)
    Q_PROPERTY(QString memoryText READ memoryText NOTIFY changed)
    Q_PROPERTY(QString tokenText READ tokenText NOTIFY changed)
    Q_PROPERTY(QString loadingText READ loadingText NOTIFY changed)
    // [{id, name, fraction, percentText}] in the dictionary's order
    Q_PROPERTY(QVariantList downloads READ downloads NOTIFY downloadsChanged)
    // [{id, title, messageCount}] for the first three conversations
    Q_PROPERTY(QVariantList recentChats READ recentChats NOTIFY recentChatsChanged)

    // action row and picker
    Q_PROPERTY(QString serverIcon READ serverIcon NOTIFY changed)
    Q_PROPERTY(QString serverCaption READ serverCaption NOTIFY changed)
    // the server button and Stop: with a loaded model, or while a server runs or starts
    Q_PROPERTY(bool canToggleServer READ canToggleServer NOTIFY changed)
    Q_PROPERTY(bool canStop READ canStop NOTIFY changed)
    Q_PROPERTY(bool hasInstalledModels READ hasInstalledModels NOTIFY pickerChanged)
    Q_PROPERTY(QString modelsCaption READ modelsCaption NOTIFY pickerChanged)
    Q_PROPERTY(bool showModelPicker READ showModelPicker WRITE setShowModelPicker NOTIFY showModelPickerChanged)
    Q_PROPERTY(bool pickerVisible READ pickerVisible NOTIFY showModelPickerChanged)
    // [{repoId, name, sizeText, active}] for the first eight installed models
    Q_PROPERTY(QVariantList pickerModels READ pickerModels NOTIFY pickerChanged)

public:
    explicit MenuBarModel(QObject* parent = nullptr);

    void setState(AppState* state);
    void setEngine(InferenceEngine* engine);
    void setServer(APIServer* server);
    void setShell(QObject* shell);

    QString statusText() const;
    QString statusKind() const;
    QString modelSection() const;
    bool hasActiveModel() const;
    QString activeModelShortName() const;
    bool serving() const;
    QString portText() const;
    QString serverErrorText() const;
    QString rateText() const;
    QString endpointURL() const;
    bool copiedEndpoint() const { return copiedEndpoint_; }
    QString memoryText() const;
    QString tokenText() const;
    QString loadingText() const;
    QVariantList downloads() const { return downloads_; }
    QVariantList recentChats() const { return recentChats_; }
    QString serverIcon() const;
    QString serverCaption() const;
    bool canToggleServer() const;
    bool canStop() const;
    bool hasInstalledModels() const;
    QString modelsCaption() const;
    bool showModelPicker() const { return showModelPicker_; }
    void setShowModelPicker(bool show);
    bool pickerVisible() const { return showModelPicker_ && hasInstalledModels(); }
    QVariantList pickerModels() const { return pickerModels_; }

    // The endpoint chip: puts the address on the clipboard and shows the check mark for a
    // while (each copy schedules its own reset; none is cancelled).
    Q_INVOKABLE void copyEndpoint();
    Q_INVOKABLE void toggleModelPicker() { setShowModelPicker(!showModelPicker_); }
    // Stops a running server; otherwise starts it when a model is loaded, and stops a
    // starting one when none is.
    Q_INVOKABLE void toggleServer();
    // Stops the server, whatever its state, and unloads the model.
    Q_INVOKABLE void stopModel();
    // Closes the picker and loads the model; afterwards, whether the load succeeded or not,
    // starts the server when the API is enabled.
    Q_INVOKABLE void selectModel(const QString& repoId);
    Q_INVOKABLE void openConversation(const QString& id);
    Q_INVOKABLE void openMainWindow();
    Q_INVOKABLE void quit();

    // How long the check mark stays after a copy (1.5 s).
    void setCopyResetInterval(int ms) { copyResetMs_ = ms; }

signals:
    void stateChanged();
    void servicesChanged();
    void changed();
    void downloadsChanged();
    void recentChatsChanged();
    void pickerChanged();
    void showModelPickerChanged();
    void copiedEndpointChanged();

private:
    QObject* stateObject() const;
    void setStateObject(QObject* object);
    QObject* engineObject() const;
    void setEngineObject(QObject* object);
    QObject* serverObject() const;
    void setServerObject(QObject* object);
    QObject* shellObject() const { return shell_; }
    void setShellObject(QObject* object) { setShell(object); }

    void stopServer();
    void refreshDownloads();
    void refreshRecentChats();
    void refreshPicker();

    QPointer<AppState> state_;
    QPointer<InferenceEngine> engine_;
    QPointer<APIServer> server_;
    QPointer<QObject> shell_;
    bool showModelPicker_ = false;
    bool copiedEndpoint_ = false;
    int copyResetMs_ = 1500;
    QVariantList downloads_;
    QVariantList recentChats_;
    QVariantList pickerModels_;
    qsizetype installedCount_ = 0;
};

}  // namespace quorlan::menubar
