#include "app/core/AppState.h"
#include "app/core/ServerConfig.h"

#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>

#include <set>
#include <sys/stat.h>

using namespace quorlan;
using namespace quorlan::test;

namespace {

const QByteArray kDefaultFile =
    R"({"port":8080,"host":{"localhost":{}},"apiEnabled":true,"maxTokens":4096,"temperature":0.7,)"
    R"("hideThinking":true,"menuBarOnly":false,"additionalModelPaths":[],"hideOversizedModels":true,"prompts":[]})";

QUuid uuid(const char* text) { return *json::parseUuid(QString::fromLatin1(text)); }

ServerConfig decode(const QByteArray& bytes) { return decodeServerConfig(bytes).config; }

}  // namespace

TEST(ServerConfigFile, DefaultAndEditedRecordsByteExact) {
    ServerConfig config;
    EXPECT_EQ(encodeServerConfig(config), kDefaultFile);

    config.port = 1234;
    config.host = ServerConfig::HostBinding::custom("192.168.1.5");
    config.apiEnabled = false;
    config.maxTokens = 512;
    config.temperature = 1.2f;
    config.hfToken = "hf_secret";
    config.apiKey = "sk-secret";
    config.autoLoadModelId = "mlx-community/Llama-3.2-1B-Instruct-4bit";
    config.hideThinking = false;
    config.menuBarOnly = true;
    config.additionalModelPaths = {"/data/models", "/mnt/ext"};
    config.hideOversizedModels = false;
    config.preferredDownloadPath = "/data/dl";
    SystemPrompt p{uuid("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), "Pirate", "Talk like a \"pirate\"."};
    config.prompts = {p};
    config.chatPromptId = p.id;
    config.apiPromptId = uuid("00000000-0000-0000-0000-0000000000AB");
    const QByteArray expected =
        R"({"port":1234,"host":{"custom":{"_0":"192.168.1.5"}},"apiEnabled":false,"maxTokens":512,)"
        R"("temperature":1.2,"autoLoadModelId":"mlx-community\/Llama-3.2-1B-Instruct-4bit","hideThinking":false,)"
        R"("menuBarOnly":true,"additionalModelPaths":["\/data\/models","\/mnt\/ext"],"hideOversizedModels":false,)"
        R"("preferredDownloadPath":"\/data\/dl","prompts":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
        R"("name":"Pirate","content":"Talk like a \"pirate\"."}],"chatPromptId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
        R"("apiPromptId":"00000000-0000-0000-0000-0000000000AB"})";
    EXPECT_EQ(encodeServerConfig(config), expected);

    config.host = ServerConfig::HostBinding::allInterfaces();
    EXPECT_TRUE(encodeServerConfig(config).contains(R"("host":{"allInterfaces":{}})"));

    // reading the file back gives the record without its secrets
    ServerConfig back = decode(expected);
    config.host = ServerConfig::HostBinding::custom("192.168.1.5");
    config.apiKey.clear();
    config.hfToken.clear();
    EXPECT_EQ(back, config);
}

TEST(ServerConfigFile, DecodingFallsBackAsAWhole) {
    EXPECT_EQ(decode("{}"), ServerConfig{});
    EXPECT_EQ(decode(R"({"port":null,"host":null,"prompts":null,"unknownKey":[1]})"), ServerConfig{});
    EXPECT_EQ(decode(R"({"temperature":1})").temperature, 1.0f);
    EXPECT_EQ(decode(R"({"host":{"custom":{"_0":"10.0.0.2"}}})").host, ServerConfig::HostBinding::custom("10.0.0.2"));
    EXPECT_EQ(decode(R"({"host":{"localhost":{},"other":1}})").host, ServerConfig::HostBinding::localhost());

    const char* bad[] = {
        R"({"port":"8080"})",
        R"({"port":80.5})",
        R"({"host":{}})",
        R"({"host":{"localhost":{},"custom":{"_0":"x"}}})",
        R"({"host":{"custom":{}}})",
        R"({"host":{"localhost":true}})",
        R"({"host":"localhost"})",
        R"({"prompts":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n"}]})",
        R"({"chatPromptId":"not-a-uuid"})",
        R"({"additionalModelPaths":["/a",3]})",
        R"({"temperature":1e39})",
        R"({"systemPrompt":5})",
        R"([])",
        "not json",
    };
    for (const char* b : bad) EXPECT_THROW(decodeServerConfig(b), json::DecodeError) << b;
    try {
        decodeServerConfig(R"({"host":{}})");
    } catch (const json::DecodeError& e) {
        EXPECT_EQ(e.message(), "Invalid number of keys found, expected one.");
    }
}

TEST(ServerConfigFile, LegacySystemPromptMigration) {
    const DecodedServerConfig d = decodeServerConfig(R"({"systemPrompt":"Be brief."})");
    ASSERT_EQ(d.config.prompts.size(), 1);
    EXPECT_EQ(d.config.prompts[0].name, "Migrated");
    EXPECT_EQ(d.config.chatPromptId, d.config.prompts[0].id);
    EXPECT_EQ(d.config.apiPromptId, d.config.prompts[0].id);
    EXPECT_EQ(d.config.chatSystemPrompt(), "Be brief.");
    EXPECT_EQ(d.config.apiSystemPrompt(), "Be brief.");
    EXPECT_FALSE(encodeServerConfig(d.config).contains("systemPrompt"));
    // a new id at every read until saved
    EXPECT_NE(decode(R"({"systemPrompt":"Be brief."})").prompts[0].id, d.config.prompts[0].id);

    const ServerConfig kept = decode(
        R"({"systemPrompt":"Be brief.","prompts":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n","content":"c"}]})");
    ASSERT_EQ(kept.prompts.size(), 1);
    EXPECT_EQ(kept.prompts[0].content, "c");
    EXPECT_TRUE(decode(R"({"systemPrompt":""})").prompts.isEmpty());
    EXPECT_EQ(decode(R"({"systemPrompt":"x","prompts":[]})").prompts.size(), 1);
}

TEST(ServerConfigRecord, EffectivePromptsBindingsAndEquality) {
    ServerConfig c;
    EXPECT_EQ(c.chatSystemPrompt().size(), 131);
    EXPECT_EQ(c.chatSystemPrompt(), kDefaultSystemPrompt);
    SystemPrompt empty{QUuid::createUuid(), "Empty", ""};
    SystemPrompt other{QUuid::createUuid(), "Other", "o"};
    c.prompts = {empty, other};
    c.chatPromptId = empty.id;
    c.apiPromptId = QUuid::createUuid();  // deleted prompt
    EXPECT_EQ(c.chatSystemPrompt(), "");
    EXPECT_EQ(c.apiSystemPrompt(), kDefaultSystemPrompt);

    EXPECT_EQ(ServerConfig::HostBinding::localhost().bindAddress(), "127.0.0.1");
    EXPECT_EQ(ServerConfig::HostBinding::allInterfaces().bindAddress(), "0.0.0.0");
    EXPECT_EQ(ServerConfig::HostBinding::custom(" my-host ").bindAddress(), " my-host ");
    EXPECT_NE(ServerConfig::HostBinding::custom("a"), ServerConfig::HostBinding::custom("b"));
    EXPECT_EQ(qHash(ServerConfig::HostBinding::custom("a")), qHash(ServerConfig::HostBinding::custom("a")));

    ServerConfig reordered = c;
    std::swap(reordered.prompts[0], reordered.prompts[1]);
    EXPECT_NE(c, reordered);
    ServerConfig paths = c, paths2 = c;
    paths.additionalModelPaths = {"a", "b"};
    paths2.additionalModelPaths = {"b", "a"};
    EXPECT_NE(paths, paths2);
    ServerConfig nan = c;
    nan.temperature = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(nan, nan);
}

// Secrets and the settings file through the store.
class ConfigFileTest : public TempXdg {
protected:
    std::unique_ptr<AppState> open() {
        return std::make_unique<AppState>(AppStateOptions{{}, store});
    }
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
};

TEST_F(ConfigFileTest, NoFileGivesDefaultsAndTheStoredSecrets) {
    store->values[Secret::apiKey] = "sk-stored";
    auto state = open();
    EXPECT_TRUE(QFileInfo(folder()).isDir());
    ServerConfig expected;
    expected.apiKey = "sk-stored";
    EXPECT_EQ(state->serverConfig(), expected);
    EXPECT_FALSE(QFileInfo::exists(file("config.json")));

    // a store that cannot be read gives no key, but says the key is unreadable
    store->failReads = true;
    testing::internal::CaptureStdout();
    state = open();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(state->serverConfig(), ServerConfig{});
    EXPECT_EQ(state->secretReadError(Secret::apiKey), QString("store locked"));
    EXPECT_NE(out.find("API key could not be read from memory (store locked)"), std::string::npos) << out;
}

TEST_F(ConfigFileTest, SavingKeepsSecretsOutOfTheFile) {
    auto state = open();
    state->modifyServerConfig([](ServerConfig& c) {
        c.apiKey = "sk-new";
        c.hfToken = "hf_new";
    });
    state->saveConfig();
    EXPECT_EQ(read(file("config.json")), kDefaultFile);
    EXPECT_EQ(store->values.value(Secret::apiKey), "sk-new");
    EXPECT_EQ(store->values.value(Secret::hfToken), "hf_new");

    const int writes = store->writes;
    state->saveConfig();  // unchanged secrets are not written again
    EXPECT_EQ(store->writes, writes);

    state->modifyServerConfig([](ServerConfig& c) { c.apiKey.clear(); });
    state->saveConfig();
    EXPECT_FALSE(store->values.contains(Secret::apiKey));
    EXPECT_EQ(open()->serverConfig().hfToken, "hf_new");
}

TEST_F(ConfigFileTest, LegacySecretMovesOnlyWhenTheStoreConfirms) {
    QDir().mkpath(folder());
    const QByteArray legacy = R"({"port":9000,"apiKey":"sk-legacy","hfToken":"hf_legacy","temperature":0.5})";

    // working store: the secrets move and the file is rewritten without them
    write(file("config.json"), legacy);
    {
        auto state = open();
        EXPECT_EQ(state->serverConfig().apiKey, "sk-legacy");
        EXPECT_EQ(state->serverConfig().port, 9000);
        EXPECT_EQ(store->values.value(Secret::apiKey), "sk-legacy");
        EXPECT_EQ(store->values.value(Secret::hfToken), "hf_legacy");
        const QByteArray rewritten = read(file("config.json"));
        EXPECT_FALSE(rewritten.contains("sk-legacy"));
        EXPECT_FALSE(rewritten.contains("hf_legacy"));
        EXPECT_TRUE(rewritten.startsWith(R"({"port":9000,)"));
    }

    // failing store: the value is in force, the file keeps it, the failure is reported
    store = std::make_shared<MemorySecretStore>();
    store->failWrites = true;
    write(file("config.json"), legacy);
    testing::internal::CaptureStdout();
    {
        auto state = open();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("API key in config.json could not be moved"), std::string::npos) << out;
        EXPECT_EQ(out.find("sk-legacy"), std::string::npos) << "the secret itself is never printed";
        EXPECT_EQ(state->serverConfig().apiKey, "sk-legacy");
        EXPECT_EQ(read(file("config.json")), legacy);

        // a later save still keeps the refused, unchanged secret in the file
        testing::internal::CaptureStdout();
        state->saveConfig();
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(read(file("config.json")).contains(R"("apiKey":"sk-legacy")"));
        // a secret the user changed is never written to the file
        state->modifyServerConfig([](ServerConfig& c) { c.apiKey = "sk-changed"; });
        testing::internal::CaptureStdout();
        state->saveConfig();
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(read(file("config.json")).contains("apiKey"));
        EXPECT_TRUE(read(file("config.json")).contains(R"("hfToken":"hf_legacy")"));
    }
}

TEST_F(ConfigFileTest, WithoutSecretServiceSecretsGoToAPrivateFile) {
    QDir().mkpath(folder());
    write(file("config.json"), R"({"apiKey":"sk-legacy"})");
    const QByteArray oldBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorlan-test-bus");
    testing::internal::CaptureStdout();
    auto state = std::make_unique<AppState>(AppStateOptions{});
    const std::string out = testing::internal::GetCapturedStdout();
    if (oldBus.isNull())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", oldBus);

    const QString secrets = file("secrets.json");
    EXPECT_EQ(state->secretsLocation(), secrets);
    EXPECT_NE(out.find(secrets.toStdString()), std::string::npos) << "the user is told where secrets are";
    EXPECT_EQ(out.find("sk-legacy"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(secrets).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read(secrets), R"({"apiKey":"sk-legacy"})");
    EXPECT_EQ(read(file("config.json")), kDefaultFile);
    EXPECT_EQ(state->serverConfig().apiKey, "sk-legacy");

    FileSecretStore direct(secrets);
    direct.write(Secret::hfToken, "hf_x");
    direct.write(Secret::apiKey, "");
    EXPECT_EQ(read(secrets), R"({"hfToken":"hf_x"})");
    EXPECT_EQ(direct.read(Secret::apiKey), std::nullopt);
}

namespace {

// A keyring whose entries can be locked or whose service can fail.
class FakeKeyring : public KeyringBackend {
public:
    Entry lookup(Secret s) override {
        if (failing) throw AppError("Secret Service: no reply");
        if (locked.count(s)) return {Entry::State::locked, {}};
        if (!values.contains(s)) return {};
        return {Entry::State::unlocked, values.value(s)};
    }
    void store(Secret s, const QString& v) override {
        values.insert(s, v);
        locked.erase(s);
        ++writes;
    }
    void clear(Secret s) override {
        values.remove(s);
        ++clears;
    }
    QMap<Secret, QString> values;
    std::set<Secret> locked;
    bool failing = false;
    int writes = 0;
    int clears = 0;
};

}  // namespace

// A secret that is there but cannot be read never reads as "no secret": the key stays
// unreadable through restarts and saves of other settings until a new one is set.
TEST_F(ConfigFileTest, LockedOrFailingKeyringLeavesTheKeyUnreadable) {
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "service fails" : "keyring locked");
        auto keyring = std::make_shared<FakeKeyring>();
        keyring->values[Secret::apiKey] = "sk-in-keyring";
        keyring->values[Secret::hfToken] = "hf_in_keyring";
        keyring->locked = {Secret::apiKey};
        keyring->failing = failing;
        auto secrets = std::make_shared<LibsecretStore>(keyring);
        testing::internal::CaptureStdout();
        auto state = std::make_unique<AppState>(AppStateOptions{{}, secrets});
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(state->serverConfig().apiKey, "");
        ASSERT_TRUE(state->secretReadError(Secret::apiKey));
        EXPECT_EQ(*state->secretReadError(Secret::apiKey),
                  failing ? "Secret Service: no reply" : "the keyring that holds it is locked");
        EXPECT_NE(out.find("the API server will not start until a new key is set"), std::string::npos) << out;
        EXPECT_EQ(state->serverConfig().hfToken, failing ? "" : "hf_in_keyring");
        EXPECT_EQ(state->secretsFile(), std::nullopt);

        // saving other settings leaves the entry alone
        state->modifyServerConfig([](ServerConfig& c) { c.port = 9001; });
        testing::internal::CaptureStdout();
        state->saveConfig();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(keyring->clears, 0);
        EXPECT_TRUE(state->secretReadError(Secret::apiKey));

        // a new key replaces it
        keyring->failing = false;
        state->modifyServerConfig([](ServerConfig& c) { c.apiKey = "sk-new"; });
        state->saveConfig();
        EXPECT_EQ(keyring->values.value(Secret::apiKey), "sk-new");
        EXPECT_FALSE(state->secretReadError(Secret::apiKey));
    }
}

TEST_F(ConfigFileTest, DamagedSecretsFileIsSetAsideAndTheKeyStaysUnreadable) {
    struct Case {
        const char* name;
        QByteArray bytes;
        std::optional<QString> apiKey;   // nothing: unreadable
        std::optional<QString> hfToken;  // nothing: unreadable or not set
        bool hfTokenLost;
    };
    const Case cases[] = {
        {"truncated", R"({"apiKey":"sk-abc)", std::nullopt, std::nullopt, true},
        {"a number", R"({"apiKey":12345})", std::nullopt, std::nullopt, false},
        {"null beside a good token", R"({"apiKey":null,"hfToken":"hf_ok"})", std::nullopt, "hf_ok", false},
        {"empty text", R"({"apiKey":""})", std::nullopt, std::nullopt, false},
        {"not an object", "[\"sk-abc\"]", std::nullopt, std::nullopt, true},
        {"a bad list of lost ones", R"({"unreadable":"apiKey"})", std::nullopt, std::nullopt, true},
        {"only the token is bad", R"({"apiKey":"sk-ok","hfToken":7})", "sk-ok", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder()).removeRecursively();
        QDir().mkpath(folder());
        const QString path = file("secrets.json");
        write(path, c.bytes);
        auto secrets = std::make_shared<FileSecretStore>(path);
        auto start = [&] {
            testing::internal::CaptureStdout();
            auto state = std::make_unique<AppState>(AppStateOptions{{}, secrets});
            return std::make_pair(std::move(state), testing::internal::GetCapturedStdout());
        };
        auto [state, out] = start();
        EXPECT_EQ(state->secretsFile(), path);

        const QStringList aside = QDir(folder()).entryList({"secrets.json.unreadable-*"}, QDir::Files);
        ASSERT_EQ(aside.size(), 1) << out;
        EXPECT_EQ(read(file(aside[0])), c.bytes) << "the damaged file is kept as it was";
        EXPECT_NE(out.find(aside[0].toStdString()), std::string::npos) << out;
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        EXPECT_EQ(state->serverConfig().apiKey, c.apiKey.value_or(""));
        EXPECT_EQ(state->secretReadError(Secret::apiKey).has_value(), !c.apiKey);
        EXPECT_EQ(state->serverConfig().hfToken, c.hfToken.value_or(""));
        EXPECT_EQ(state->secretReadError(Secret::hfToken).has_value(), c.hfTokenLost);
        if (!c.apiKey) EXPECT_NE(out.find("the API server will not start"), std::string::npos) << out;

        // a save of other settings and a restart: still unreadable, nothing set aside again
        state->modifyServerConfig([](ServerConfig& cfg) { cfg.port = 9001; });
        testing::internal::CaptureStdout();
        state->saveConfig();
        testing::internal::GetCapturedStdout();
        state.reset();
        std::tie(state, out) = start();
        EXPECT_EQ(state->serverConfig().port, 9001);
        EXPECT_EQ(state->secretReadError(Secret::apiKey).has_value(), !c.apiKey);
        EXPECT_EQ(state->serverConfig().hfToken, c.hfToken.value_or(""));
        EXPECT_EQ(QDir(folder()).entryList({"secrets.json.unreadable-*"}, QDir::Files).size(), 1);

        // a new key is read from then on
        state->modifyServerConfig([](ServerConfig& cfg) { cfg.apiKey = "sk-new-key"; });
        state->saveConfig();
        EXPECT_FALSE(state->secretReadError(Secret::apiKey));
        state.reset();
        std::tie(state, out) = start();
        EXPECT_EQ(state->serverConfig().apiKey, "sk-new-key");
        EXPECT_FALSE(state->secretReadError(Secret::apiKey));
    }
}

TEST_F(ConfigFileTest, UnreadableFileIsSetAsideBeforeAnySave) {
    QDir().mkpath(folder());
    const QByteArray bad = R"({"port":"8080","maxTokens":100})";
    write(file("config.json"), bad);
    testing::internal::CaptureStdout();
    auto state = open();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(state->serverConfig(), ServerConfig{});
    const QStringList aside = QDir(folder()).entryList({"config.json.unreadable-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(read(file(aside[0])), bad);
    EXPECT_NE(out.find(aside[0].toStdString()), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);

    state->saveConfig();
    EXPECT_EQ(read(file("config.json")), kDefaultFile);
    EXPECT_EQ(read(file(aside[0])), bad);
}
