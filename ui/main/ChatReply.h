// The reply task of the chat: consumes the engine's stream on the main thread, rewriting one
// assistant message with the text (think blocks removed) and the statistics of each chunk,
// and ends by clearing AppState::isGenerating, recording the tokens for the loaded model and
// saving the conversations. The running reply belongs to the store, not to a screen, so a
// rebuilt chat screen can still stop it.
#pragma once

#include "app/core/AppState.h"
#include "services/InferenceEngine.h"
#include "services/InferenceEngine.h"

#include <QObject>
#include <QElapsedTimer>
#include <QPointer>
#include <QUuid>

#include <atomic>
#include <memory>
#include <vector>

namespace quorlan::ui {

class ChatReply : public std::enable_shared_from_this<ChatReply> {
public:
    struct Target {
        QUuid conversationId;  // the conversation the message was sent in
        QUuid messageId;       // the assistant message the reply writes
        qsizetype replyIndex = 0;
    };

    ChatReply(AppState& state, InferenceEngine* engine, std::vector<InferenceEngine::Message> history, Target target);
    ~ChatReply();

    // Runs the reply from the next turn of the event loop on.
    void start();
    // Stops consuming: the partial text stays, and the reply ends on a later turn.
    void cancel();
    bool isCancelled() const { return cancelled_; }
    bool isFinished() const { return finished_; }

private:
    void run();
    void drain();
    void apply(const services::GenerateChunk& chunk);
    // Defers the drain to the end of the current frame; true when it did.
    bool deferToFrame();
    void failWith(const QString& description);
    void finish();
    void post();
    // The reply's assistant message, wherever the user has gone since; null when it is gone.
    template <class F>
    bool modifyMessage(F change);

    QPointer<AppState> state_;
    QPointer<InferenceEngine> engine_;
    std::vector<InferenceEngine::Message> history_;
    Target target_;
    std::shared_ptr<services::GenerateStream> stream_;
    QString raw_;
    qint64 lastTokenCount_ = 0;
    QElapsedTimer lastApply_;
    bool frameTimerPending_ = false;
    bool started_ = false;
    bool cancelled_ = false;
    bool finished_ = false;
    std::shared_ptr<std::atomic<bool>> drainPosted_ = std::make_shared<std::atomic<bool>>(false);
};

// The running reply of a store (at most one is started through the chat).
class ChatReplies : public QObject {
    Q_OBJECT

public:
    static ChatReplies& of(AppState& state);

    void setCurrent(std::shared_ptr<ChatReply> reply) { current_ = std::move(reply); }
    // Cancels the most recently started reply; nothing when there is none or it has ended.
    void cancelCurrent();
    const std::shared_ptr<ChatReply>& current() const { return current_; }

private:
    using QObject::QObject;
    std::shared_ptr<ChatReply> current_;
};

}  // namespace quorlan::ui
