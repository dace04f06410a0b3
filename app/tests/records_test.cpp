#include "app/core/Json.h"
#include "app/core/LocalModel.h"
#include "app/core/Records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quorlan;

namespace {

QUuid uuid(const char* text) { return *json::parseUuid(QString::fromLatin1(text)); }

}  // namespace

TEST(JsonNumbers, ShortestTextLaidOutAsTheFilesWriteIt) {
    struct Case {
        double value;
        const char* text;
    };
    const Case doubles[] = {
        {0, "0"},
        {-0.0, "-0"},
        {1, "1"},
        {-3, "-3"},
        {0.5, "0.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {123456789.125, "123456789.125"},
        {787654321.123456, "787654321.123456"},
        {9007199254740992.0, "9007199254740992"},      // 2^53 is still written plainly
        {9007199254740994.0, "9.007199254740994e+15"},  // above it, exponential
        {1e300, "1e+300"},
        {-2.5e-300, "-2.5e-300"},
        {std::numeric_limits<double>::quiet_NaN(), "0"},
        {std::numeric_limits<double>::infinity(), "0"},
    };
    for (const Case& c : doubles) EXPECT_EQ(json::formatDouble(c.value), QByteArray(c.text)) << c.text;

    struct FloatCase {
        float value;
        const char* text;
    };
    const FloatCase floats[] = {
        {0.7f, "0.7"}, {1.0f, "1"}, {0.1f, "0.1"}, {1.25f, "1.25"},
        {16777216.0f, "16777216"}, {16777218.0f, "1.6777218e+07"}, {1e-5f, "1e-05"},
    };
    for (const FloatCase& c : floats) EXPECT_EQ(json::formatFloat(c.value), QByteArray(c.text)) << c.text;
}

TEST(JsonStrings, EscapesSlashesAndControlCharactersOnly) {
    struct Case {
        QString in;
        QByteArray out;
    };
    const Case cases[] = {
        {"mlx-community/Qwen3", R"("mlx-community\/Qwen3")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"a\nb\tc\rd\be\f", R"("a\nb\tc\rd\be\f")"},
        {QString(QChar(1)) + QChar(0x1f) + QChar(0x7f), QByteArray("\"\\u0001\\u001f\x7f\"")},
        {QString::fromUtf8("é😀…"), QByteArray("\"") + QString::fromUtf8("é😀…").toUtf8() + "\""},
    };
    for (const Case& c : cases) {
        json::Writer w;
        w.string(c.in);
        EXPECT_EQ(w.bytes(), c.out);
    }
}

TEST(JsonUuids, CanonicalUpperCaseTextOnly) {
    const QUuid id = uuid("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    EXPECT_EQ(json::uuidText(id), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    for (const char* bad : {"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", "E621E1F8C36C495A93FC0C247A3E6E5F",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", ""})
        EXPECT_FALSE(json::parseUuid(bad).has_value()) << bad;
}

namespace {

Conversation sampleConversation() {
    Conversation c;
    c.id = uuid("11111111-2222-3333-4444-555555555555");
    c.title = "Hi/there";
    c.createdAt = Date{787654321.25};
    c.modelId = "mlx-community/Qwen3-0.6B-4bit";
    ChatMessage user("user", "Hello");
    user.id = uuid("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    ChatMessage reply("assistant", "Line 1\nLine 2");
    reply.id = uuid("00000000-0000-0000-0000-000000000001");
    reply.tokensPerSecond = 42.5;
    reply.tokenCount = 17;
    reply.timeToFirstToken = 0.125;
    reply.promptTokenCount = 9;
    reply.prefillTokensPerSecond = 300;
    c.messages = {user, reply};
    return c;
}

const QByteArray kSampleFile =
    R"([{"id":"11111111-2222-3333-4444-555555555555","title":"Hi\/there","messages":[)"
    R"({"id":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","role":"user","content":"Hello","tokensPerSecond":0,"tokenCount":0,"timeToFirstToken":0,"promptTokenCount":0,"prefillTokensPerSecond":0},)"
    R"({"id":"00000000-0000-0000-0000-000000000001","role":"assistant","content":"Line 1\nLine 2","tokensPerSecond":42.5,"tokenCount":17,"timeToFirstToken":0.125,"promptTokenCount":9,"prefillTokensPerSecond":300}],)"
    R"("createdAt":787654321.25,"modelId":"mlx-community\/Qwen3-0.6B-4bit"}])";

}  // namespace

TEST(ConversationsFile, ByteExactAndRoundTrips) {
    EXPECT_EQ(encodeConversations({sampleConversation()}), kSampleFile);
    EXPECT_EQ(encodeConversations({}), "[]");

    Conversation noModel = sampleConversation();
    noModel.modelId.reset();
    noModel.messages.clear();
    EXPECT_EQ(encodeConversations({noModel}),
              R"([{"id":"11111111-2222-3333-4444-555555555555","title":"Hi\/there","messages":[],"createdAt":787654321.25}])");

    const QList<Conversation> back = decodeConversations(kSampleFile);
    ASSERT_EQ(back.size(), 1);
    EXPECT_EQ(back[0].modelId, std::optional<QString>("mlx-community/Qwen3-0.6B-4bit"));
    EXPECT_EQ(back[0].messages[1].content, "Line 1\nLine 2");
    EXPECT_EQ(encodeConversations(back), kSampleFile);
}

TEST(ConversationsFile, AcceptsTheLenientForms) {
    const QByteArray file =
        R"([{"id":"11111111-2222-3333-4444-555555555555","title":"t","messages":[)"
        R"({"id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","role":"user","content":"x","tokensPerSecond":0,"tokenCount":3.0,"timeToFirstToken":1,"promptTokenCount":0,"prefillTokensPerSecond":2,"extra":true}],)"
        R"("createdAt":-86400,"modelId":null,"unknown":[1,2]},)"
        R"({"id":"11111111-2222-3333-4444-555555555556","title":"u","messages":[],"createdAt":0}])";
    const QList<Conversation> list = decodeConversations(file);
    ASSERT_EQ(list.size(), 2);
    EXPECT_FALSE(list[0].modelId.has_value());
    EXPECT_EQ(list[0].createdAt.secondsSince2001, -86400);
    EXPECT_EQ(list[0].messages[0].tokenCount, 3);
    EXPECT_EQ(list[0].messages[0].timeToFirstToken, 1.0);
    EXPECT_EQ(list[1].createdAt.unixSeconds(), 978307200.0);  // 2001-01-01 00:00:00 UTC
    EXPECT_TRUE(decodeConversations("[]").isEmpty());
}

TEST(ConversationsFile, OneBadElementRejectsTheWholeFile) {
    QByteArray message = R"({"id":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","role":"user","content":"x","tokensPerSecond":0,"tokenCount":0,"timeToFirstToken":0,"promptTokenCount":0,"prefillTokensPerSecond":0})";
    auto file = [](const QByteArray& m, const QByteArray& tail = R"("createdAt":0)") {
        return R"([{"id":"11111111-2222-3333-4444-555555555555","title":"ok","messages":[],"createdAt":0},)"
               R"({"id":"11111111-2222-3333-4444-555555555556","title":"t","messages":[)" + m + "]," + tail + "}]";
    };
    ASSERT_NO_THROW(decodeConversations(file(message)));
    QByteArray noPrefill = message;
    noPrefill.replace(R"(,"prefillTokensPerSecond":0)", "");
    QByteArray fraction = message;
    fraction.replace(R"("tokenCount":0)", R"("tokenCount":1.5)");
    QByteArray huge = message;
    huge.replace(R"("tokenCount":0)", R"("tokenCount":9223372036854775808)");
    QByteArray badId = message;
    badId.replace("AAAAAAAA-", "AAAAAAA-");
    QByteArray stringCount = message;
    stringCount.replace(R"("tokenCount":0)", R"("tokenCount":"0")");
    QByteArray nullRole = message;
    nullRole.replace(R"("role":"user")", R"("role":null)");
    const QByteArray bad[] = {
        file(noPrefill), file(fraction), file(huge), file(badId), file(stringCount), file(nullRole),
        file(message, R"("createdAt":"2024-01-01")"), file(message, R"("modelId":"x")"),
        R"({"conversations":[]})", "", "[", "[1]",
    };
    for (const QByteArray& b : bad) EXPECT_THROW(decodeConversations(b), json::DecodeError) << b.constData();
}

TEST(TokenStatsFile, RecordsCountsAndEscapesRepositoryIds) {
    TokenStats stats;
    stats.record(5, "mlx-community/Qwen3");
    stats.record(5, "mlx-community/Qwen3");
    stats.record(0, "other/model");
    EXPECT_EQ(stats.totalTokensGenerated, 10);
    EXPECT_EQ(stats.perModel.value("mlx-community/Qwen3"), 10);
    ASSERT_TRUE(stats.perModel.contains("other/model"));
    const QByteArray bytes = encodeTokenStats(stats);
    EXPECT_EQ(bytes, R"({"totalTokensGenerated":10,"perModel":{"mlx-community\/Qwen3":10,"other\/model":0}})");
    EXPECT_EQ(encodeTokenStats(decodeTokenStats(bytes)), bytes);
    EXPECT_EQ(encodeTokenStats({}), R"({"totalTokensGenerated":0,"perModel":{}})");
    for (const char* bad : {R"({"totalTokensGenerated":1})", R"({"totalTokensGenerated":"1","perModel":{}})",
                            R"({"totalTokensGenerated":1,"perModel":{"a":0.5}})", "[]",
                            // counts never go down: negative ones are bad data
                            R"({"totalTokensGenerated":-5,"perModel":{}})",
                            R"({"totalTokensGenerated":5,"perModel":{"a":-1}})"})
        EXPECT_THROW(decodeTokenStats(bad), json::DecodeError) << bad;

    // counters near the top stop there rather than wrap to negative
    TokenStats full =
        decodeTokenStats(R"({"totalTokensGenerated":9223372036854775800,"perModel":{"a":9223372036854775807}})");
    full.record(100, "a");
    EXPECT_EQ(full.totalTokensGenerated, std::numeric_limits<qint64>::max());
    EXPECT_EQ(full.perModel.value("a"), std::numeric_limits<qint64>::max());
}

TEST(ServerStatusEquality, SameCaseAndPayload) {
    EXPECT_EQ(ServerStatus::running(8080), ServerStatus::running(8080));
    EXPECT_NE(ServerStatus::running(8080), ServerStatus::running(8081));
    EXPECT_NE(ServerStatus::running(8080), ServerStatus::starting());
    EXPECT_NE(ServerStatus::stopped(), ServerStatus::starting());
    EXPECT_EQ(ServerStatus::error("a"), ServerStatus::error("a"));
    EXPECT_NE(ServerStatus::error("a"), ServerStatus::error("b"));
    EXPECT_EQ(ServerStatus(), ServerStatus::stopped());
}

TEST(LocalModelRecord, NamesEqualityAndDates) {
    struct Case {
        const char* repoId;
        const char* name;
    };
    for (const Case& c : {Case{"mlx-community/Qwen3-4B", "Qwen3-4B"}, Case{"plain", "plain"},
                          Case{"org/", ""}, Case{"a/b/c", "c"}})
        EXPECT_EQ(LocalModel{c.repoId}.displayName(), c.name) << c.repoId;

    LocalModel a;
    a.repoId = "org/m";
    a.localPath = "/models/org/m";
    a.sizeBytes = 10;
    a.tags = {"4bit", "chat"};
    LocalModel b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    b.storageLocation = "External";
    EXPECT_NE(a, b);
    EXPECT_EQ(a.id(), b.id());
    LocalModel c = a;
    c.likes = 0;
    EXPECT_NE(a, c);  // absent differs from 0
    LocalModel d = a;
    d.repoId = "org/n";
    EXPECT_NE((QList<LocalModel>{a, d}), (QList<LocalModel>{d, a}));

    EXPECT_FALSE(a.lastModifiedText().has_value());
    a.lastModified = Date{Date::now().secondsSince2001 - 3 * 86400};
    ASSERT_TRUE(a.lastModifiedText().has_value());
    EXPECT_FALSE(a.lastModifiedText()->isEmpty());
    a.lastModified = Date{Date::now().secondsSince2001 + 7200};
    EXPECT_FALSE(a.lastModifiedText()->isEmpty());

    const Date now{700000000};
    EXPECT_EQ(relativeDateText(Date{now.secondsSince2001 - 3 * 86400}, now, "en_US"), "3 days ago");
    EXPECT_EQ(relativeDateText(Date{now.secondsSince2001 - 2 * 3600}, now, "en_US"), "2 hr. ago");
    EXPECT_EQ(relativeDateText(Date{now.secondsSince2001 + 5 * 60}, now, "en_US"), "in 5 min.");
}
