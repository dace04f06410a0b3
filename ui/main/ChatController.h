// The chat screen's logic (`ChatView`): the active conversation's messages, the input, the
// send/stop action, the conversation controls and the export. QML builds one per screen.
#pragma once

#include "app/core/AppState.h"
#include "services/InferenceEngine.h"
#include "ui/main/MessageListModel.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace quorlan::ui {

class ChatController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* state READ stateObject WRITE setStateObject NOTIFY stateChanged)
    Q_PROPERTY(QObject* engine READ engineObject WRITE setEngineObject NOTIFY engineChanged)
    Q_PROPERTY(QString inputText READ inputText WRITE setInputText NOTIFY inputTextChanged)
    Q_PROPERTY(bool isGenerating READ isGenerating NOTIFY isGeneratingChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    Q_PROPERTY(bool hasModel READ hasModel NOTIFY modelChanged)
    Q_PROPERTY(QString greetingName READ greetingName NOTIFY modelChanged)
    Q_PROPERTY(MessageListModel* messages READ messages CONSTANT)
    Q_PROPERTY(bool hasMessages READ hasMessages NOTIFY messagesChanged)
    Q_PROPERTY(bool hasActiveConversation READ hasActiveConversation NOTIFY conversationsChanged)
    Q_PROPERTY(bool showTypingRow READ showTypingRow NOTIFY messagesChanged)
    Q_PROPERTY(QVariantList conversations READ conversations NOTIFY conversationsChanged)
    Q_PROPERTY(QStringList suggestions READ suggestions CONSTANT)
    // why the last export failed, empty when it did not
    Q_PROPERTY(QString exportError READ exportError NOTIFY exportErrorChanged)

public:
    explicit ChatController(QObject* parent = nullptr);

    void setState(AppState* state);
    void setEngine(InferenceEngine* engine);
    AppState* appState() const { return state_; }

    QString inputText() const { return inputText_; }
    void setInputText(const QString& text);
    bool isGenerating() const;
    // Enabled unless the field is empty (untrimmed) while nothing generates.
    bool canSend() const;
    bool hasModel() const;
    QString greetingName() const;
    MessageListModel* messages() { return &messages_; }
    bool hasMessages() const { return messages_.count() > 0; }
    bool hasActiveConversation() const;
    bool showTypingRow() const;
    QVariantList conversations() const;
    QStringList suggestions() const;

    // Focus is QML's; then, without an active conversation, the newest one becomes active
    // or a new one is created.
    Q_INVOKABLE void appeared();
    // Stops the running reply, or sends the trimmed input.
    Q_INVOKABLE void sendMessage();
    Q_INVOKABLE void sendSuggestion(const QString& text);
    Q_INVOKABLE void newConversation();
    Q_INVOKABLE void deleteConversation();
    Q_INVOKABLE void selectConversation(const QString& id);
    Q_INVOKABLE void goToModels();
    // The text and suggested file name of the active conversation ({} without one); "error"
    // instead of the text when the conversation cannot be encoded.
    Q_INVOKABLE QVariantMap exportConversation(bool asJSON) const;
    // Asks for a file with the platform's save dialog and writes the export there; a
    // conversation that cannot be encoded, or a file that cannot be written, sets exportError.
    Q_INVOKABLE void showExportDialog(bool asJSON);
    // Writes an export the dialog chose a file for, setting exportError when that fails.
    Q_INVOKABLE void saveExport(const QString& path, const QString& text);
    QString exportError() const { return exportError_; }
    Q_INVOKABLE void dismissExportError() { setExportError(QString()); }

signals:
    void stateChanged();
    void engineChanged();
    void inputTextChanged();
    void isGeneratingChanged();
    void canSendChanged();
    void modelChanged();
    void messagesChanged();
    void conversationsChanged();
    void exportErrorChanged();

private:
    void setExportError(const QString& message);
    QObject* stateObject() const;
    void setStateObject(QObject* object);
    QObject* engineObject() const;
    void setEngineObject(QObject* object);
    void refresh();
    QVariantList menuEntries() const;
    void updateMenu();

    QPointer<AppState> state_;
    QPointer<InferenceEngine> engine_;
    QString inputText_;
    MessageListModel messages_;
    // what conversationsChanged last announced
    QVariantList announcedEntries_;
    bool announcedActive_ = false;
    bool menuUpdatePending_ = false;
    QString exportError_;
};

}  // namespace quorlan::ui
