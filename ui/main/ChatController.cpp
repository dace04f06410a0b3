#include "ui/main/ChatController.h"

#include "app/core/AppState.h"
#include "services/InferenceEngine.h"
#include "ui/main/ChatReply.h"
#include "ui/main/ChatText.h"
#include "ui/main/ConversationExport.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QStandardPaths>

namespace quorlan::ui {

ChatController::ChatController(QObject* parent) : QObject(parent) {}

QObject* ChatController::stateObject() const { return state_; }
void ChatController::setStateObject(QObject* object) { setState(qobject_cast<AppState*>(object)); }
QObject* ChatController::engineObject() const { return engine_; }
void ChatController::setEngineObject(QObject* object) { setEngine(qobject_cast<InferenceEngine*>(object)); }

void ChatController::setState(AppState* state) {
    if (state_ == state) return;
    if (state_) disconnect(state_, nullptr, this, nullptr);
    state_ = state;
    if (state) {
        connect(state, &AppState::conversationsChanged, this, &ChatController::refresh);
        connect(state, &AppState::activeConversationIdChanged, this, &ChatController::refresh);
        connect(state, &AppState::isGeneratingChanged, this, [this] {
            emit isGeneratingChanged();
            emit canSendChanged();
            refresh();
        });
        connect(state, &AppState::activeModelNameChanged, this, &ChatController::modelChanged);
    }
    emit stateChanged();
    emit isGeneratingChanged();
    emit canSendChanged();
    emit modelChanged();
    refresh();
    updateMenu();
}

void ChatController::setEngine(InferenceEngine* engine) {
    if (engine_ == engine) return;
    engine_ = engine;
    emit engineChanged();
}

void ChatController::refresh() {
    messages_.sync(state_ ? state_->activeMessages() : QList<ChatMessage>{}, isGenerating());
    emit messagesChanged();
    // The menu is told once per turn of the event loop, and only when it changed: a send
    // adds, activates and retitles a conversation in one go, and a streaming reply rewrites
    // the list on every piece.
    if (!menuUpdatePending_) {
        menuUpdatePending_ = true;
        QMetaObject::invokeMethod(this, &ChatController::updateMenu, Qt::QueuedConnection);
    }
}

QVariantList ChatController::menuEntries() const {
    QVariantList entries;
    if (state_)
        for (const Conversation& c : state_->conversations())
            entries.append(QVariantMap{{"id", c.id.toString(QUuid::WithoutBraces)},
                                       {"title", c.title},
                                       {"active", state_->activeConversationId() == c.id}});
    return entries;
}

void ChatController::updateMenu() {
    menuUpdatePending_ = false;
    QVariantList entries = menuEntries();
    const bool active = hasActiveConversation();
    if (entries == announcedEntries_ && active == announcedActive_) return;
    announcedEntries_ = std::move(entries);
    announcedActive_ = active;
    emit conversationsChanged();
}

void ChatController::setInputText(const QString& text) {
    if (inputText_ == text) return;
    inputText_ = text;
    emit inputTextChanged();
    emit canSendChanged();
}

bool ChatController::isGenerating() const { return state_ && state_->isGenerating(); }
bool ChatController::canSend() const { return !inputText_.isEmpty() || isGenerating(); }
bool ChatController::hasModel() const { return state_ && state_->activeModelName().has_value(); }
QString ChatController::greetingName() const {
    return greetingModelName(state_ ? state_->activeModelName() : std::nullopt);
}

bool ChatController::hasActiveConversation() const {
    if (!state_ || !state_->activeConversationId()) return false;
    for (const Conversation& c : state_->conversations())
        if (c.id == *state_->activeConversationId()) return true;
    return false;
}

bool ChatController::showTypingRow() const {
    if (!isGenerating()) return false;
    const QList<ChatMessage>& list = messages_.messages();
    return list.isEmpty() || list.back().role != QLatin1String("assistant");
}

QVariantList ChatController::conversations() const { return menuEntries(); }

QStringList ChatController::suggestions() const { return chatSuggestions(); }

void ChatController::appeared() {
    if (!state_ || state_->activeConversationId()) return;
    if (state_->conversations().isEmpty())
        state_->newConversation();
    else
        state_->setActiveConversationId(state_->conversations().front().id);
}

void ChatController::sendMessage() {
    if (!state_) return;
    AppState& state = *state_;
    if (state.isGenerating()) {
        ChatReplies::of(state).cancelCurrent();
        return;
    }
    const QString text = trimmedInput(inputText_);
    if (text.isEmpty()) return;
    // an id naming no conversation counts as none, or the message would be lost
    if (!hasActiveConversation()) state.newConversation();
    setInputText(QString());

    QList<ChatMessage> list = state.activeMessages();
    list.append(ChatMessage(QStringLiteral("user"), text));
    state.setActiveMessages(list);
    std::vector<InferenceEngine::Message> history =
        buildHistory(state.serverConfig().chatSystemPrompt(), state.activeMessages());

    state.setIsGenerating(true);
    list = state.activeMessages();
    ChatReply::Target target;
    target.conversationId = *state.activeConversationId();
    target.replyIndex = list.size();
    ChatMessage reply(QStringLiteral("assistant"), QString());
    target.messageId = reply.id;
    list.append(reply);
    state.setActiveMessages(list);

    auto task = std::make_shared<ChatReply>(state, engine_.data(), std::move(history), target);
    ChatReplies::of(state).setCurrent(task);
    task->start();
}

void ChatController::sendSuggestion(const QString& text) {
    setInputText(text);
    sendMessage();
}

void ChatController::newConversation() {
    if (state_) state_->newConversation();
}

void ChatController::deleteConversation() {
    if (state_ && state_->activeConversationId()) state_->deleteConversation(*state_->activeConversationId());
}

void ChatController::selectConversation(const QString& id) {
    const QUuid uuid(id);
    if (state_ && !uuid.isNull()) state_->setActiveConversationId(uuid);
}

void ChatController::goToModels() {
    if (state_) state_->setSelectedNavigation(NavigationItem::models);
}

QVariantMap ChatController::exportConversation(bool asJSON) const {
    if (!state_ || !state_->activeConversationId()) return {};
    for (const Conversation& c : state_->conversations()) {
        if (c.id != *state_->activeConversationId()) continue;
        QVariantMap e{{"fileName", exportFileName(c, asJSON)}, {"json", asJSON}};
        const std::optional<QString> text = asJSON ? exportJSON(c) : std::optional<QString>(exportMarkdown(c));
        if (text && encodable(*text))
            e.insert("text", *text);
        else
            e.insert("error", QStringLiteral("This conversation can't be exported as %1: it holds text that is not "
                                             "valid Unicode.")
                                  .arg(asJSON ? QStringLiteral("JSON") : QStringLiteral("Markdown")));
        return e;
    }
    return {};
}

void ChatController::setExportError(const QString& message) {
    if (message == exportError_) return;
    exportError_ = message;
    emit exportErrorChanged();
}

void ChatController::saveExport(const QString& path, const QString& text) {
    QString reason;
    if (writeExport(path, text, &reason)) return;
    setExportError(QStringLiteral("Couldn't save \u201C%1\u201D: %2").arg(QFileInfo(path).fileName(), reason));
}

void ChatController::showExportDialog(bool asJSON) {
    const QVariantMap e = exportConversation(asJSON);
    if (e.contains("error")) {
        setExportError(e.value("error").toString());
        return;
    }
    if (e.isEmpty() || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    // the text is fixed now: what streams in while the dialog is open is not in the file
    const QString text = e.value("text").toString();
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    auto* dialog = new QFileDialog(nullptr, asJSON ? QStringLiteral("Export as JSON") : QStringLiteral("Export as Markdown"), folder);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(asJSON ? QStringLiteral("JSON (*.json)") : QStringLiteral("Markdown (*.md)"));
    dialog->setDefaultSuffix(asJSON ? QStringLiteral("json") : QStringLiteral("md"));
    dialog->selectFile(e.value("fileName").toString());
    QPointer<ChatController> self(this);
    connect(dialog, &QFileDialog::fileSelected, dialog, [self, text](const QString& path) {
        if (self)
            self->saveExport(path, text);
        else
            writeExport(path, text);
    });
    dialog->show();
}

}  // namespace quorlan::ui
