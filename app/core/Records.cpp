#include "app/core/Records.h"

#include <QJsonDocument>

#include <limits>

namespace quorlan {

using namespace json;

namespace {

// Counters stop at the largest count instead of wrapping round.
qint64 added(qint64 a, qint64 b) {
    qint64 sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

}  // namespace

void TokenStats::record(qint64 count, const QString& model) {
    totalTokensGenerated = added(totalTokensGenerated, count);
    perModel[model] = added(perModel.value(model, 0), count);
}

ActiveDownload ActiveDownload::starting(const QString& repoId) {
    ActiveDownload d;
    d.id = repoId;
    d.modelName = repoId.section(u'/', -1);
    d.startTime = Date::now();
    d.lastSnapshotTime = d.startTime;
    return d;
}

QByteArray encodeConversations(const QList<Conversation>& conversations) {
    Writer w;
    w.beginArray();
    for (const Conversation& c : conversations) {
        w.beginObject();
        w.key("id"), w.uuid(c.id);
        w.key("title"), w.string(c.title);
        w.key("messages");
        w.beginArray();
        for (const ChatMessage& m : c.messages) {
            w.beginObject();
            w.key("id"), w.uuid(m.id);
            w.key("role"), w.string(m.role);
            w.key("content"), w.string(m.content);
            w.key("tokensPerSecond"), w.number(m.tokensPerSecond);
            w.key("tokenCount"), w.integer(m.tokenCount);
            w.key("timeToFirstToken"), w.number(m.timeToFirstToken);
            w.key("promptTokenCount"), w.integer(m.promptTokenCount);
            w.key("prefillTokensPerSecond"), w.number(m.prefillTokensPerSecond);
            w.endObject();
        }
        w.endArray();
        w.key("createdAt"), w.date(c.createdAt);
        if (c.modelId) w.key("modelId"), w.string(*c.modelId);
        w.endObject();
    }
    w.endArray();
    return w.bytes();
}

QList<Conversation> decodeConversations(const QByteArray& bytes) {
    const QJsonDocument doc = parseDocument(bytes);
    if (!doc.isArray()) throw DecodeError(QStringLiteral("the top level is not an array"));
    QList<Conversation> out;
    for (const QJsonValue& cv : doc.array()) {
        const QJsonObject o = requireObject(cv, "a conversation");
        Conversation c;
        c.id = requireUuid(o, "id");
        c.title = requireString(o, "title");
        const QJsonArray messages = requireArray(o.value(QLatin1String("messages")), "\"messages\"");
        for (const QJsonValue& mv : messages) {
            const QJsonObject mo = requireObject(mv, "a message");
            ChatMessage m;
            m.id = requireUuid(mo, "id");
            m.role = requireString(mo, "role");
            m.content = requireString(mo, "content");
            m.tokensPerSecond = requireDouble(mo, "tokensPerSecond");
            m.tokenCount = requireInt(mo, "tokenCount");
            m.timeToFirstToken = requireDouble(mo, "timeToFirstToken");
            m.promptTokenCount = requireInt(mo, "promptTokenCount");
            m.prefillTokensPerSecond = requireDouble(mo, "prefillTokensPerSecond");
            c.messages.append(std::move(m));
        }
        c.createdAt = requireDate(o, "createdAt");
        c.modelId = optionalString(o, "modelId");
        out.append(std::move(c));
    }
    return out;
}

QByteArray encodeTokenStats(const TokenStats& stats) {
    Writer w;
    w.beginObject();
    w.key("totalTokensGenerated"), w.integer(stats.totalTokensGenerated);
    w.key("perModel");
    w.beginObject();
    for (auto it = stats.perModel.cbegin(); it != stats.perModel.cend(); ++it)
        w.key(it.key()), w.integer(it.value());
    w.endObject();
    w.endObject();
    return w.bytes();
}

TokenStats decodeTokenStats(const QByteArray& bytes) {
    const QJsonDocument doc = parseDocument(bytes);
    if (!doc.isObject()) throw DecodeError(QStringLiteral("the top level is not an object"));
    const QJsonObject o = doc.object();
    TokenStats stats;
    stats.totalTokensGenerated = requireInt(o, "totalTokensGenerated");
    // counts only grow: a negative one is not ours
    if (stats.totalTokensGenerated < 0) throw DecodeError(QStringLiteral("the total count is negative"));
    const QJsonObject per = requireObject(o.value(QLatin1String("perModel")), "\"perModel\"");
    for (auto it = per.begin(); it != per.end(); ++it) {
        const QJsonValue v = it.value();
        const qint64 a = v.toInteger(0), b = v.toInteger(1);
        if (!v.isDouble() || a != b)
            throw DecodeError(QStringLiteral("the count of \"%1\" is not a whole number").arg(it.key()));
        if (a < 0) throw DecodeError(QStringLiteral("the count of \"%1\" is negative").arg(it.key()));
        stats.perModel.insert(it.key(), a);
    }
    return stats;
}

}  // namespace quorlan
