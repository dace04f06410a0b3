#include "ui/main/ChatReply.h"

#include "app/core/AppState.h"
#include "app/core/Task.h"
#include "ui/main/ChatText.h"

#include <QTimer>

#include <chrono>
#include <exception>
#include <optional>

namespace quorlan::ui {

ChatReply::ChatReply(AppState& state, InferenceEngine* engine, std::vector<InferenceEngine::Message> history,
                     Target target)
    : state_(&state), engine_(engine), history_(std::move(history)), target_(target) {}

ChatReply::~ChatReply() {
    if (stream_) stream_->cancel();
}

void ChatReply::start() {
    std::weak_ptr<ChatReply> weak = weak_from_this();
    runOnMain([weak] {
        if (auto self = weak.lock()) self->run();
    });
}

void ChatReply::cancel() {
    if (finished_ || cancelled_) return;
    cancelled_ = true;
    if (stream_) stream_->cancel();
    post();
}

void ChatReply::post() {
    if (drainPosted_->exchange(true)) return;
    std::weak_ptr<ChatReply> weak = weak_from_this();
    std::shared_ptr<std::atomic<bool>> flag = drainPosted_;
    runOnMain([weak, flag] {
        flag->store(false);
        if (auto self = weak.lock()) self->drain();
    });
}

void ChatReply::run() {
    if (started_ || finished_) return;
    started_ = true;
    if (!state_) return;
    if (!engine_) {
        // no services yet: the empty reply stays, nothing is recorded or saved
        finished_ = true;
        state_->setIsGenerating(false);
        return;
    }
    if (cancelled_) {
        finish();
        return;
    }
    const ServerConfig& config = state_->serverConfig();
    stream_ = engine_->generate(history_, config.maxTokens, config.temperature, !config.hideThinking);
    std::weak_ptr<ChatReply> weak = weak_from_this();
    std::shared_ptr<std::atomic<bool>> flag = drainPosted_;
    // called on the producer's thread: only hop to the main thread
    stream_->setWakeup([weak, flag] {
        if (flag->exchange(true)) return;
        runOnMain([weak, flag] {
            flag->store(false);
            if (auto self = weak.lock()) self->drain();
        });
    });
}

// Streamed pieces reach the message at most once a frame: every apply re-renders the
// whole reply, and a fast model would otherwise spend the main thread on it per token.
constexpr qint64 kFrameMs = 30;

bool ChatReply::deferToFrame() {
    if (cancelled_ || !lastApply_.isValid()) return false;
    const qint64 left = kFrameMs - lastApply_.elapsed();
    if (left <= 0) return false;
    if (!frameTimerPending_) {
        frameTimerPending_ = true;
        std::weak_ptr<ChatReply> weak = weak_from_this();
        QTimer::singleShot(std::chrono::milliseconds(left), [weak] {
            if (auto self = weak.lock()) {
                self->frameTimerPending_ = false;
                self->drain();
            }
        });
    }
    return true;
}

void ChatReply::drain() {
    if (finished_ || !started_) return;
    if (!stream_) {
        if (cancelled_) finish();
        return;
    }
    if (deferToFrame()) return;
    // the pieces waiting now go into the message together
    std::optional<services::GenerateChunk> merged;
    auto flush = [&] {
        if (!merged) return;
        apply(*merged);
        merged.reset();
        lastApply_.start();
    };
    for (;;) {
        if (cancelled_ || !state_) {
            flush();
            finish();
            return;
        }
        services::GenerateChunk chunk;
        services::GenerateChannel::Poll result;
        try {
            result = stream_->poll(chunk);
        } catch (const std::exception& e) {
            flush();
            failWith(QString::fromStdString(e.what()));
            return;
        } catch (...) {
            flush();
            failWith(QStringLiteral("Unknown error"));
            return;
        }
        if (result == services::GenerateChannel::Poll::pending) {
            flush();
            return;
        }
        if (result == services::GenerateChannel::Poll::finished) {
            flush();
            finish();
            return;
        }
        if (!merged) {
            merged = std::move(chunk);
            continue;
        }
        merged->text += chunk.text;
        merged->tokenCount = chunk.tokenCount;
        merged->tokensPerSecond = chunk.tokensPerSecond;
        if (chunk.timeToFirstToken) merged->timeToFirstToken = chunk.timeToFirstToken;
        if (chunk.promptTokenCount) merged->promptTokenCount = chunk.promptTokenCount;
        if (chunk.prefillTokensPerSecond) merged->prefillTokensPerSecond = chunk.prefillTokensPerSecond;
    }
}

template <class F>
bool ChatReply::modifyMessage(F change) {
    if (!state_) return false;
    bool found = false;
    const QList<Conversation>& all = state_->conversations();
    for (const Conversation& c : all) {
        if (c.id != target_.conversationId) continue;
        for (const ChatMessage& m : c.messages) found = found || m.id == target_.messageId;
        break;
    }
    if (!found) return false;
    state_->modifyConversations([&](QList<Conversation>& conversations) {
        for (Conversation& c : conversations) {
            if (c.id != target_.conversationId) continue;
            for (ChatMessage& m : c.messages)
                if (m.id == target_.messageId) {
                    change(m);
                    return;
                }
        }
    });
    return true;
}

void ChatReply::apply(const services::GenerateChunk& chunk) {
    raw_ += QString::fromStdString(chunk.text);
    const QString content = removeThinkBlocks(raw_);
    lastTokenCount_ = chunk.tokenCount;
    modifyMessage([&](ChatMessage& m) {
        m.content = content;
        m.tokensPerSecond = chunk.tokensPerSecond;
        m.tokenCount = chunk.tokenCount;
        if (chunk.timeToFirstToken) m.timeToFirstToken = *chunk.timeToFirstToken;
        if (chunk.promptTokenCount) m.promptTokenCount = *chunk.promptTokenCount;
        if (chunk.prefillTokensPerSecond) m.prefillTokensPerSecond = *chunk.prefillTokensPerSecond;
    });
}

void ChatReply::failWith(const QString& description) {
    if (!cancelled_) {
        const QString text = QStringLiteral("Error: ") + description;
        // a reply that already has text keeps it
        bool empty = false;
        if (state_)
            for (const Conversation& c : state_->conversations())
                if (c.id == target_.conversationId)
                    for (const ChatMessage& m : c.messages)
                        if (m.id == target_.messageId) empty = m.content.isEmpty();
        if (empty) modifyMessage([&](ChatMessage& m) { m.content = text; });
    }
    finish();
}

void ChatReply::finish() {
    if (finished_) return;
    finished_ = true;
    if (stream_) stream_->cancel();
    if (!state_) return;
    state_->setIsGenerating(false);
    if (const std::optional<QString> model = state_->activeModelName()) {
        qint64 count = lastTokenCount_;
        for (const Conversation& c : state_->conversations())
            if (c.id == target_.conversationId)
                for (const ChatMessage& m : c.messages)
                    if (m.id == target_.messageId) count = m.tokenCount;
        state_->recordTokens(count, *model);
    }
    state_->saveConversations();
}

ChatReplies& ChatReplies::of(AppState& state) {
    if (auto* existing = state.findChild<ChatReplies*>(QString(), Qt::FindDirectChildrenOnly)) return *existing;
    return *new ChatReplies(&state);
}

void ChatReplies::cancelCurrent() {
    if (current_) current_->cancel();
}

}  // namespace quorlan::ui
