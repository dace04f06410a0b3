#include "app/core/AppState.h"
#include "app/core/Text.h"

#include "TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>

#include <cmath>

using namespace quorlan;
using namespace quorlan::test;

namespace {

QByteArray conversationJson(const char* id, const char* title, const QByteArray& messages = "") {
    return QByteArray(R"({"id":")") + id + R"(","title":")" + title + R"(","messages":[)" + messages +
           R"(],"createdAt":700000000.5})";
}

const QByteArray kMessage =
    R"({"id":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","role":"user","content":"hi","tokensPerSecond":0,)"
    R"("tokenCount":0,"timeToFirstToken":0,"promptTokenCount":0,"prefillTokensPerSecond":0})";

}  // namespace

class StateTest : public TempXdg {
protected:
    std::unique_ptr<AppState> open() { return std::make_unique<AppState>(AppStateOptions{{}, store}); }
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
};

TEST_F(StateTest, FirstLaunchCreatesTheFolderAndStartsFromTheTable) {
    auto s = open();
    EXPECT_EQ(s->folder(), folder());
    EXPECT_TRUE(QFileInfo(folder()).isDir());
    EXPECT_TRUE(QDir(folder()).entryList(QDir::Files).isEmpty()) << "creation writes nothing";
    EXPECT_TRUE(s->conversations().isEmpty());
    EXPECT_FALSE(s->activeConversationId().has_value());
    EXPECT_EQ(s->selectedNavigation(), NavigationItem::models);
    EXPECT_EQ(s->serverStatus(), ServerStatus::stopped());
    EXPECT_EQ(s->tokenStats().totalTokensGenerated, 0);
    EXPECT_EQ(s->systemMemory(), 0);
    EXPECT_GT(s->cpuCoreCount(), 0);
    EXPECT_GT(s->systemMemoryTotal(), 0);
    EXPECT_FALSE(s->cpuName().isEmpty());
    EXPECT_GT(s->diskTotal(), 0);
    EXPECT_TRUE(s->activeMessages().isEmpty());
}

TEST_F(StateTest, ConversationsLoadInFileOrderAndRoundTrip) {
    QDir().mkpath(folder());
    const QByteArray file3 = "[" + conversationJson("11111111-0000-0000-0000-000000000003", "c", kMessage) + "," +
                             conversationJson("11111111-0000-0000-0000-000000000001", "a") + "," +
                             conversationJson("11111111-0000-0000-0000-000000000002", "b") + "]";
    write(file("conversations.json"), file3);
    auto s = open();
    ASSERT_EQ(s->conversations().size(), 3);
    EXPECT_EQ(s->conversations()[0].title, "c");
    EXPECT_EQ(s->conversations()[2].title, "b");
    EXPECT_EQ(s->activeConversationId(), s->conversations()[0].id);
    EXPECT_EQ(s->activeMessages().size(), 1);
    s->saveConversations();
    EXPECT_EQ(read(file("conversations.json")), file3);

    s->newConversation();
    QList<ChatMessage> messages = s->activeMessages();
    messages.append(ChatMessage("user", "What is 2+2?"));
    messages.append(ChatMessage("assistant", "4"));
    messages.last().tokensPerSecond = 12.25;
    s->setActiveMessages(messages);
    s->saveConversations();
    auto again = open();
    EXPECT_EQ(encodeConversations(again->conversations()), encodeConversations(s->conversations()));
    EXPECT_EQ(again->conversations()[0].title, "What is 2+2?");
}

TEST_F(StateTest, EachUnreadableFileIsSetAsideAndTheNextSaveWritesANewOne) {
    struct Case {
        const char* name;
        QByteArray bytes;
        std::function<void(AppState&)> save;
    };
    QByteArray noRole = kMessage;
    noRole.replace(R"("role":"user",)", "");
    const Case cases[] = {
        {"conversations.json", "[" + conversationJson("11111111-0000-0000-0000-000000000001", "a", noRole) + "]",
         [](AppState& s) { s.newConversation(); }},
        {"conversations.json", "{not json", [](AppState& s) { s.saveConversations(); }},
        {"token_stats.json", R"({"totalTokensGenerated":"12","perModel":{}})",
         [](AppState& s) { s.recordTokens(1, "a/b"); }},
        {"token_stats.json", R"({"totalTokensGenerated":5,"perModel":{"a/b":-3}})",
         [](AppState& s) { s.recordTokens(1, "a/b"); }},
        {"config.json", R"({"host":{"localhost":{},"allInterfaces":{}}})", [](AppState& s) { s.saveConfig(); }},
    };
    for (const Case& c : cases) {
        QDir(folder()).removeRecursively();
        QDir().mkpath(folder());
        write(file(c.name), c.bytes);
        testing::internal::CaptureStdout();
        auto s = open();
        const std::string out = testing::internal::GetCapturedStdout();
        const QStringList aside = QDir(folder()).entryList({QString(c.name) + ".unreadable-*"}, QDir::Files);
        ASSERT_EQ(aside.size(), 1) << c.name;
        EXPECT_EQ(read(file(aside[0])), c.bytes);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_NE(out.find(aside[0].toStdString()), std::string::npos) << out;
        EXPECT_TRUE(s->conversations().isEmpty());
        EXPECT_EQ(s->tokenStats().totalTokensGenerated, 0);
        c.save(*s);
        EXPECT_TRUE(QFileInfo::exists(file(c.name))) << c.name;
        EXPECT_NE(read(file(c.name)), c.bytes);
        EXPECT_EQ(read(file(aside[0])), c.bytes) << "the set-aside copy is never touched";
    }

    // a second bad file of the same name gets a name of its own
    QDir(folder()).removeRecursively();
    QDir().mkpath(folder());
    for (int i = 0; i < 2; ++i) {
        write(file("token_stats.json"), "[]");
        testing::internal::CaptureStdout();
        open();
        testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(QDir(folder()).entryList({"token_stats.json.unreadable-*"}, QDir::Files).size(), 2);
}

TEST_F(StateTest, StartUpRemovesWhatInterruptedSavesLeft) {
    QDir().mkpath(folder());
    const QDateTime hourAgo = QDateTime::currentDateTime().addSecs(-3600);
    auto make = [&](const QString& name, bool old) {
        write(file(name), "partial");
        if (old) {
            QFile f(file(name));
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            ASSERT_TRUE(f.setFileTime(hourAgo, QFileDevice::FileModificationTime));
        }
    };
    const QStringList removed = {"config.json.tmp-a1B2c3", "conversations.json.tmp-XXXXXX",
                                 "token_stats.json.tmp-000000", "secrets.json.tmp-zzzzzz", "defaults.json.tmp-Q1w2E3"};
    const QStringList kept = {"token_stats.json.tmp-young1",  // a save that may be running now
                              "notes.txt.tmp-a1B2c3", "config.json.tmp-abc", "config.json.tmp-a1B2c3.bak",
                              "config.json.tmp-a.b-c1"};
    for (const QString& name : removed) make(name, true);
    for (const QString& name : kept) make(name, name != "token_stats.json.tmp-young1");
    testing::internal::CaptureStdout();
    auto s = open();
    testing::internal::GetCapturedStdout();
    for (const QString& name : removed) EXPECT_FALSE(QFileInfo::exists(file(name))) << name.toStdString();
    for (const QString& name : kept) EXPECT_TRUE(QFileInfo::exists(file(name))) << name.toStdString();
}

TEST_F(StateTest, TitlesCountUserPerceivedCharacters) {
    const QString family = QString::fromUtf8("👨‍👩‍👧‍👦");  // seven code points, one character
    const QString flag = QString::fromUtf8("🇩🇪");
    const QString accented = QString::fromUtf8("e\u0301");
    struct Case {
        QString content;
        QString title;
    };
    const Case cases[] = {
        {QString(40, 'a'), QString(40, 'a')},
        {QString(41, 'a'), QString(40, 'a') + QChar(0x2026)},
        {QString(39, 'a') + family, QString(39, 'a') + family},
        {QString(39, 'a') + family + "b", QString(39, 'a') + family + QChar(0x2026)},
        {family.repeated(41), family.repeated(40) + QChar(0x2026)},
        {flag.repeated(40), flag.repeated(40)},
        {accented.repeated(41), accented.repeated(40) + QChar(0x2026)},
        {"  \nhello", "  \nhello"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(titleFromMessage(c.content), c.title) << c.content.toStdString();

    auto s = open();
    s->newConversation();
    s->setActiveMessages({ChatMessage("assistant", "no user yet")});
    EXPECT_EQ(s->conversations()[0].title, "New Chat");
    QSignalSpy spy(s.get(), &AppState::conversationsChanged);
    s->setActiveMessages({ChatMessage("assistant", "x"), ChatMessage("user", family + " party")});
    EXPECT_EQ(s->conversations()[0].title, family + " party");
    EXPECT_EQ(spy.count(), 2) << "messages and title each notify";
    s->setActiveMessages({ChatMessage("user", "another")});
    EXPECT_EQ(s->conversations()[0].title, family + " party");

    s->setActiveConversationId(std::nullopt);
    const QList<Conversation> before = s->conversations();
    s->setActiveMessages({ChatMessage("user", "dropped")});
    EXPECT_EQ(encodeConversations(s->conversations()), encodeConversations(before));
}

TEST_F(StateTest, DeletingMovesTheActiveChoiceAndAlwaysSaves) {
    auto s = open();
    s->newConversation();
    s->newConversation();
    s->newConversation();
    const QUuid newest = s->conversations()[0].id, middle = s->conversations()[1].id,
                oldest = s->conversations()[2].id;
    EXPECT_EQ(s->activeConversationId(), newest);

    s->deleteConversation(middle);  // inactive: the choice stays
    EXPECT_EQ(s->activeConversationId(), newest);
    s->deleteConversation(newest);  // active: the first remaining one
    EXPECT_EQ(s->activeConversationId(), oldest);
    QFile::remove(file("conversations.json"));
    s->deleteConversation(QUuid::createUuid());  // names none: still saves
    EXPECT_TRUE(QFileInfo::exists(file("conversations.json")));
    s->deleteConversation(oldest);
    EXPECT_FALSE(s->activeConversationId().has_value());
    EXPECT_EQ(read(file("conversations.json")), "[]");

    s->setActiveModelName("org/model");
    s->newConversation();
    EXPECT_EQ(s->conversations()[0].modelId, std::optional<QString>("org/model"));
}

TEST_F(StateTest, RequestLogKeepsTheNewestHundred) {
    auto s = open();
    for (int i = 0; i < 101; ++i) s->logAPIRequest("/v1/chat/completions", i, i * 10, i % 2 == 0);
    ASSERT_EQ(s->apiRequestLogs().size(), 100);
    EXPECT_EQ(s->apiRequestLogs().first().tokenCount, 100);
    EXPECT_EQ(s->apiRequestLogs().last().tokenCount, 1);
    EXPECT_TRUE(s->apiRequestLogs().first().stream);
    EXPECT_FALSE(QFileInfo::exists(file("api_requests.json")));
}

TEST_F(StateTest, RecordingTokensSavesTheCounters) {
    auto s = open();
    s->recordTokens(5, "mlx-community/Qwen3");
    s->recordTokens(5, "mlx-community/Qwen3");
    EXPECT_EQ(read(file("token_stats.json")), R"({"totalTokensGenerated":10,"perModel":{"mlx-community\/Qwen3":10}})");
    EXPECT_EQ(open()->tokenStats().perModel.value("mlx-community/Qwen3"), 10);
}

TEST_F(StateTest, NotificationsFollowEqualityExceptTheAlwaysNotifyingProperties) {
    auto s = open();
    QSignalSpy config(s.get(), &AppState::serverConfigChanged);
    QSignalSpy conversations(s.get(), &AppState::conversationsChanged);
    QSignalSpy speed(s.get(), &AppState::tokensPerSecondChanged);
    QSignalSpy models(s.get(), &AppState::installedModelsChanged);
    QSignalSpy stats(s.get(), &AppState::tokenStatsChanged);
    QSignalSpy status(s.get(), &AppState::serverStatusChanged);
    QSignalSpy progress(s.get(), &AppState::downloadProgressChanged);

    s->setServerConfig(s->serverConfig());
    EXPECT_EQ(config.count(), 0);
    ServerConfig edited = s->serverConfig();
    edited.port = 9090;
    s->setServerConfig(edited);
    s->setServerConfig(edited);
    EXPECT_EQ(config.count(), 1);
    s->modifyServerConfig([](ServerConfig&) {});
    EXPECT_EQ(config.count(), 2) << "an in-place change notifies once";
    EXPECT_FALSE(QFileInfo::exists(file("config.json"))) << "assigning never saves";

    s->setConversations(s->conversations());
    s->setTokenStats(s->tokenStats());
    EXPECT_EQ(conversations.count(), 1);
    EXPECT_EQ(stats.count(), 1);

    s->setTokensPerSecond(0);
    EXPECT_EQ(speed.count(), 0);
    s->setTokensPerSecond(std::nan(""));
    s->setTokensPerSecond(std::nan(""));
    EXPECT_EQ(speed.count(), 2) << "NaN never equals";

    LocalModel m;
    m.repoId = "a/b";
    s->setInstalledModels({m});
    s->setInstalledModels({m});
    EXPECT_EQ(models.count(), 1);

    s->setServerStatus(ServerStatus::running(8080));
    s->setServerStatus(ServerStatus::running(8080));
    s->setServerStatus(ServerStatus::running(8081));
    EXPECT_EQ(status.count(), 2);

    s->setDownloadProgress({{"a/b", 0.5}});
    s->setDownloadProgress({{"a/b", 0.5}});
    s->modifyDownloadProgress([](QMap<QString, double>& p) { p["a/b"] = 0.75; });
    EXPECT_EQ(progress.count(), 2);
}
