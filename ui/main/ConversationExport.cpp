#include "ui/main/ConversationExport.h"

#include "app/core/Json.h"
#include "ui/common/Format.h"

#include <QSaveFile>
#include <QStringList>

namespace quorlan::ui {

QString exportMarkdown(const Conversation& c) {
    QStringList lines;
    lines << QStringLiteral("# ") + c.title;
    lines << QString();
    for (const ChatMessage& m : c.messages) {
        lines << (m.role == QLatin1String("user") ? QStringLiteral("### User") : QStringLiteral("### Assistant"));
        lines << m.content;
        if (m.role == QLatin1String("assistant") && m.tokenCount > 0)
            lines << QStringLiteral("*") + QString::number(m.tokenCount) + QStringLiteral(" tokens \u00B7 ") +
                         fixed(m.tokensPerSecond, 1) + QStringLiteral(" t/s*");
        lines << QString();
    }
    return lines.join(QLatin1Char('\n'));
}

namespace {

// A small pretty writer: objects with their keys in the order given (the callers give them
// sorted), two spaces per level, "key" : value.
class Pretty {
public:
    void open(char bracket) {
        out_ += bracket;
        first_.push_back(true);
    }
    void close(char bracket) {
        const bool empty = first_.back();
        first_.pop_back();
        if (!empty) newline();
        out_ += bracket;
    }
    void key(const char* name) {
        element();
        out_ += quoted(QString::fromLatin1(name));
        out_ += " : ";
    }
    void element() {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
        newline();
    }
    void raw(const QByteArray& text) { out_ += text; }
    void string(const QString& s) { out_ += quoted(s); }
    const QByteArray& bytes() const { return out_; }

private:
    static QByteArray quoted(const QString& s) {
        json::Writer w;
        w.string(s);
        return w.bytes();
    }
    void newline() {
        out_ += '\n';
        out_ += QByteArray(2 * qsizetype(first_.size()), ' ');
    }
    QByteArray out_;
    std::vector<bool> first_;
};

QByteArray number(double v) { return json::formatDouble(v); }

}  // namespace

bool encodable(const QString& text) { return QString::fromUtf8(text.toUtf8()) == text; }

std::optional<QString> exportJSON(const Conversation& c) {
    // UTF-8 would put "?" in place of a lone surrogate: such a record cannot be written as it is
    if (!encodable(c.title) || (c.modelId && !encodable(*c.modelId))) return std::nullopt;
    for (const ChatMessage& m : c.messages)
        if (!encodable(m.content) || !encodable(m.role)) return std::nullopt;
    Pretty p;
    p.open('{');
    p.key("createdAt"), p.raw(number(c.createdAt.secondsSince2001));
    p.key("id"), p.string(json::uuidText(c.id));
    p.key("messages");
    p.open('[');
    for (const ChatMessage& m : c.messages) {
        p.element();
        p.open('{');
        p.key("content"), p.string(m.content);
        p.key("id"), p.string(json::uuidText(m.id));
        p.key("prefillTokensPerSecond"), p.raw(number(m.prefillTokensPerSecond));
        p.key("promptTokenCount"), p.raw(QByteArray::number(m.promptTokenCount));
        p.key("role"), p.string(m.role);
        p.key("timeToFirstToken"), p.raw(number(m.timeToFirstToken));
        p.key("tokenCount"), p.raw(QByteArray::number(m.tokenCount));
        p.key("tokensPerSecond"), p.raw(number(m.tokensPerSecond));
        p.close('}');
    }
    p.close(']');
    if (c.modelId) p.key("modelId"), p.string(*c.modelId);
    p.key("title"), p.string(c.title);
    p.close('}');
    return QString::fromUtf8(p.bytes());
}

QString exportFileName(const Conversation& c, bool asJSON) {
    QString name = c.title;
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    name.remove(QChar(0));
    return name + (asJSON ? QStringLiteral(".json") : QStringLiteral(".md"));
}

bool writeExport(const QString& path, const QString& text, QString* error) {
    auto fail = [&](const QString& reason) {
        if (error) *error = reason;
        return false;
    };
    if (path.isEmpty()) return fail(QStringLiteral("No file was chosen."));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return fail(reason);
    }
    if (!file.commit()) return fail(file.errorString());
    return true;
}

}  // namespace quorlan::ui
