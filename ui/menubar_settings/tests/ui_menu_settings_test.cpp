// The settings screen over a state store in a temporary folder: saving on every change with
// the exact file, the bind address, Custom IP and port rules, the generation controls, the
// API key and token through the credential store, the endpoint and its copy, usage and the
// request log.
#include "app/core/AppState.h"
#include "app/tests/TestSupport.h"
#include "ui/menubar_settings/SettingsScreen.h"
#include "ui/menubar_settings/UsageSettings.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QRegularExpression>

using namespace quorlan;
using namespace quorlan::test;
using quorlan::menubar::SettingsScreen;
using quorlan::menubar::UsageSettings;

namespace {

// The file with default settings, cut in two after the temperature. Tests compare bytes, so key
// order and spacing count. Most edits below change a field in the first half and reuse the second.
const QByteArray kHead = R"({"port":8080,"host":{"localhost":{}},"apiEnabled":true,"maxTokens":4096,"temperature":0.7,)";
const QByteArray kTail =
    R"("hideThinking":true,"menuBarOnly":false,"additionalModelPaths":[],"hideOversizedModels":true,"prompts":[]})";

// Each test gets its own state store in a temporary folder. The secret store is shared with the
// test, which can look into it directly and hand it to a second AppState to act out another
// launch.
class Settings : public TempXdg {
protected:
    void SetUp() override {
        TempXdg::SetUp();
        secrets_ = std::make_shared<MemorySecretStore>();
        state_ = std::make_unique<AppState>(AppStateOptions{folder(), secrets_});
    }
    void TearDown() override {
        // The screen holds a plain pointer to the state, so it has to go first.
        screen_.reset();
        state_.reset();
        TempXdg::TearDown();
    }
    // Replaces the current screen with a fresh one on the same state, as if the user had reopened
    // it. A reference from an earlier call is dead after that.
    SettingsScreen& open() {
        screen_ = std::make_unique<SettingsScreen>();
        screen_->setState(state_.get());
        return *screen_;
    }
    QByteArray configFile() const { return read(file("config.json")); }
    // Lets real time pass with the event loop running, which the reset of the copy mark needs.
    void pump(int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }

    std::shared_ptr<MemorySecretStore> secrets_;
    std::unique_ptr<AppState> state_;
    std::unique_ptr<SettingsScreen> screen_;
};

TEST_F(Settings, EveryChangeIsSavedAtOnceWithTheExactFile) {
    SettingsScreen& s = open();
    // From here the reference above points to a destroyed screen, so the steps below reach the
    // screen through the member.
    screen_.reset();
    EXPECT_FALSE(QFileInfo::exists(file("config.json"))) << "opening and leaving writes nothing";

    open();
    struct Step {
        std::function<void()> edit;
        QByteArray file;
    };
    // The steps build on one another: each expected file includes all earlier edits, so port 9090
    // from step 2 is in every later one. Inserting or moving a step changes the files after it.
    // The temperature 1.2000001 is saved as 1.2, and hiding the thinking needs its own tail
    // because that field is in the second half.
    const Step steps[] = {
        {[&] { screen_->setApiEnabled(false); },
         R"({"port":8080,"host":{"localhost":{}},"apiEnabled":false,"maxTokens":4096,"temperature":0.7,)" + kTail},
        {[&] { screen_->setApiEnabled(true); }, kHead + kTail},
        {[&] { screen_->submitPort("9090"); },
         R"({"port":9090,"host":{"localhost":{}},"apiEnabled":true,"maxTokens":4096,"temperature":0.7,)" + kTail},
        {[&] { screen_->setBindAddress(1); },
         R"({"port":9090,"host":{"allInterfaces":{}},"apiEnabled":true,"maxTokens":4096,"temperature":0.7,)" + kTail},
        {[&] { screen_->stepMaxTokens(+1); },
         R"({"port":9090,"host":{"allInterfaces":{}},"apiEnabled":true,"maxTokens":4352,"temperature":0.7,)" + kTail},
        {[&] { screen_->setTemperature(1.2000001); },
         R"({"port":9090,"host":{"allInterfaces":{}},"apiEnabled":true,"maxTokens":4352,"temperature":1.2,)" + kTail},
        {[&] { screen_->setHideThinking(false); },
         R"({"port":9090,"host":{"allInterfaces":{}},"apiEnabled":true,"maxTokens":4352,"temperature":1.2,)"
         R"("hideThinking":false,"menuBarOnly":false,"additionalModelPaths":[],"hideOversizedModels":true,"prompts":[]})"},
        // a change made elsewhere while the screen is open is saved too
        {[&] { state_->modifyServerConfig([](ServerConfig& c) { c.menuBarOnly = true; }); },
         R"({"port":9090,"host":{"allInterfaces":{}},"apiEnabled":true,"maxTokens":4352,"temperature":1.2,)"
         R"("hideThinking":false,"menuBarOnly":true,"additionalModelPaths":[],"hideOversizedModels":true,"prompts":[]})"},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        // The file is read straight after the edit with no events processed in between, so saving
        // has to be finished when the setter returns.
        steps[i].edit();
        EXPECT_EQ(configFile(), steps[i].file) << "step " << i;
    }

    // assigning what is already there saves nothing
    QFile::remove(file("config.json"));
    screen_->setApiEnabled(true);
    screen_->setBindAddress(1);
    screen_->setShowToken(true);
    screen_->setShowApiKey(true);
    EXPECT_FALSE(QFileInfo::exists(file("config.json")));
    (void)s;
}

TEST_F(Settings, BindAddressCustomIPAndEndpoint) {
    SettingsScreen& s = open();
    EXPECT_EQ(s.endpointURL(), "http://127.0.0.1:8080/v1");
    EXPECT_FALSE(s.customIPRowVisible());

    // Custom with an empty field binds 0.0.0.0 and shows the row, field still empty
    s.setBindAddress(2);
    // The stored address and the field differ on purpose here: the fallback is bound, but it is
    // not written into the field.
    EXPECT_EQ(state_->serverConfig().host, ServerConfig::HostBinding::custom("0.0.0.0"));
    EXPECT_TRUE(s.customIPRowVisible());
    EXPECT_EQ(s.customIP(), "");
    EXPECT_EQ(s.endpointURL(), "http://0.0.0.0:8080/v1");

    // typing changes nothing until Return
    s.setCustomIP("100.64.0.1");
    EXPECT_EQ(state_->serverConfig().host, ServerConfig::HostBinding::custom("0.0.0.0"));
    // Setting the text and binding it are separate calls, the first for typing and the second for
    // Return.
    s.applyCustomIP();
    EXPECT_EQ(state_->serverConfig().host, ServerConfig::HostBinding::custom("100.64.0.1"));
    EXPECT_EQ(s.endpointURL(), "http://100.64.0.1:8080/v1");
    EXPECT_EQ(s.bindAddressSelection(), 2);

    // leaving Custom hides the row but keeps the text; Custom again binds it
    s.setBindAddress(0);
    EXPECT_FALSE(s.customIPRowVisible());
    EXPECT_EQ(s.customIP(), "100.64.0.1");
    EXPECT_EQ(s.bindAddressSelection(), 0);
    s.setBindAddress(2);
    EXPECT_EQ(state_->serverConfig().host, ServerConfig::HostBinding::custom("100.64.0.1"));

    // an emptied field submitted stores an empty address
    s.setCustomIP("");
    s.applyCustomIP();
    EXPECT_EQ(state_->serverConfig().host, ServerConfig::HostBinding::custom(""));
    EXPECT_EQ(s.endpointURL(), "http://:8080/v1");

    // reopening on a custom host restores the row and its address; on localhost it stays hidden
    s.setCustomIP("100.64.0.1");
    s.applyCustomIP();
    // The screen behind the first reference ends here; the checks go on with the new one, which
    // has only the stored host to read from.
    SettingsScreen& again = open();
    EXPECT_TRUE(again.customIPRowVisible());
    EXPECT_EQ(again.customIP(), "100.64.0.1");
    again.setBindAddress(0);
    // The text survives a switch to localhost only within one screen. A new screen finds no custom
    // host in the state and starts with an empty field.
    SettingsScreen& third = open();
    EXPECT_FALSE(third.customIPRowVisible());
    EXPECT_EQ(third.customIP(), "");
}

TEST_F(Settings, PortFieldAcceptsOnlyPortNumbers) {
    SettingsScreen& s = open();
    // Pairs of typed text and the port expected afterwards. 1 and 65535 are the outermost values
    // accepted, surrounding spaces are ignored, and signs, separators, letters and exponents are
    // refused, which leaves 8080 in place.
    const std::pair<const char*, qint64> cases[] = {
        {"0", 8080}, {"65536", 8080}, {"80a", 8080}, {"", 8080}, {"-1", 8080}, {"8,080", 8080}, {"1e3", 8080},
        {"65535", 65535}, {"1", 1}, {" 8081 ", 8081},
    };
    for (const auto& [text, port] : cases) {
        // Every case starts from 8080, so a refused text cannot pass on a value left by the case
        // before.
        state_->modifyServerConfig([](ServerConfig& c) { c.port = 8080; });
        const bool accepted = s.submitPort(text);
        EXPECT_EQ(state_->serverConfig().port, port) << text;
        // Acceptance is derived from the port having changed, so 8080 itself cannot be added as a
        // valid case.
        EXPECT_EQ(accepted, port != 8080) << text;
    }
    // The last case left 8081 behind.
    EXPECT_EQ(s.endpointURL(), "http://127.0.0.1:8081/v1");
    s.submitPort("65535");
    EXPECT_EQ(s.endpointURL(), "http://127.0.0.1:65535/v1") << "no grouping separator";
}

TEST_F(Settings, MaxTokensStepperAndTemperatureSlider) {
    SettingsScreen& s = open();
    EXPECT_EQ(s.maxTokens(), 4096);
    s.stepMaxTokens(-1);
    // One step down is 256: 4096 - 256 = 3840.
    EXPECT_EQ(s.maxTokens(), 3840);
    state_->modifyServerConfig([](ServerConfig& c) { c.maxTokens = 300; });  // off its steps
    // 300 - 256 would be 44, below the lower limit, so the result is 256 and the next step down
    // has no effect.
    s.stepMaxTokens(-1);
    EXPECT_EQ(s.maxTokens(), 256) << "clamped to the lower end";
    EXPECT_FALSE(s.canDecreaseMaxTokens());
    s.stepMaxTokens(-1);
    EXPECT_EQ(s.maxTokens(), 256);
    state_->modifyServerConfig([](ServerConfig& c) { c.maxTokens = 32700; });
    // 32700 + 256 would be 32956, so the value stops at the upper limit of 32768.
    s.stepMaxTokens(+1);
    EXPECT_EQ(s.maxTokens(), 32768);
    EXPECT_FALSE(s.canIncreaseMaxTokens());

    EXPECT_EQ(s.temperatureText(), "0.7");
    // Values are held between 0 and 2 and shown with one decimal: 1.04 gives "1.0", 2.5 gives
    // "2.0" and -1 gives "0.0".
    const std::pair<double, const char*> slides[] = {{0.0, "0.0"}, {2.0, "2.0"}, {0.30000000000000004, "0.3"},
                                                     {1.04, "1.0"}, {2.5, "2.0"}, {-1, "0.0"}};
    for (const auto& [value, text] : slides) {
        s.setTemperature(value);
        EXPECT_EQ(s.temperatureText(), text) << value;
    }
}

TEST_F(Settings, SecretsGoToTheCredentialStoreNeverToTheFile) {
    SettingsScreen& s = open();
    EXPECT_FALSE(s.showApiKey()) << "the key starts masked";
    EXPECT_FALSE(s.showToken());
    EXPECT_FALSE(s.authRequired());

    s.generateAPIKey();
    const QString key = state_->serverConfig().apiKey;
    EXPECT_TRUE(QRegularExpression("^mlx_[A-Za-z0-9]{28}$").match(key).hasMatch()) << key.toStdString();
    EXPECT_FALSE(s.showApiKey()) << "generating does not reveal the key";
    EXPECT_TRUE(s.authRequired());
    EXPECT_EQ(secrets_->values.value(Secret::apiKey), key);
    // Generating a key does write the file, but with nothing except the default settings in it.
    EXPECT_EQ(configFile(), kHead + kTail) << "the file never carries the key";

    s.generateAPIKey();
    EXPECT_NE(state_->serverConfig().apiKey, key) << "a new key replaces the old one";
    EXPECT_EQ(secrets_->values.value(Secret::apiKey), state_->serverConfig().apiKey);

    s.setShowApiKey(true);
    s.setShowApiKey(false);
    EXPECT_EQ(s.apiKey(), state_->serverConfig().apiKey) << "showing and hiding keep the text";

    // The key is not trimmed; only an empty one turns authentication off.
    s.setApiKey(" ");
    EXPECT_TRUE(s.authRequired()) << "a single space is a key";
    s.setApiKey("");
    EXPECT_FALSE(s.authRequired());
    EXPECT_FALSE(secrets_->values.contains(Secret::apiKey)) << "clearing the field removes the entry";

    s.setHfToken("hf_abc");
    EXPECT_EQ(secrets_->values.value(Secret::hfToken), "hf_abc");
    EXPECT_FALSE(configFile().contains("hf_abc"));

    // the next launch reads both back from the store
    s.setApiKey("sk-local");
    // The screen is closed before its state is replaced. The new state gets the same secret store
    // and folder, so whatever it knows was kept there.
    screen_.reset();
    state_ = std::make_unique<AppState>(AppStateOptions{folder(), secrets_});
    EXPECT_EQ(open().apiKey(), "sk-local");
    EXPECT_EQ(screen_->hfToken(), "hf_abc");
}

// The screen says where the key and the token are kept: the keyring, or the private file the
// store fell back to when no keyring answers.
TEST_F(Settings, SaysWhereTheSecretsAreKept) {
    // Only the description of the place differs from the store in memory, which shows that the
    // sentence on the screen is built from location().
    struct Keyring : MemorySecretStore {
        QString location() const override { return "the Secret Service (keyring)"; }
    };
    // No screen is open yet, so the state can be swapped directly; further down the screen has to
    // be closed first.
    state_ = std::make_unique<AppState>(AppStateOptions{folder(), std::make_shared<Keyring>()});
    EXPECT_EQ(open().secretsText(), "The API key and the HF token are kept in the Secret Service (keyring).");

    const QString path = dir_.path() + "/data/Quorlan/secrets.json";
    screen_.reset();
    state_ = std::make_unique<AppState>(AppStateOptions{folder(), std::make_shared<FileSecretStore>(path)});
    const QString text = open().secretsText();
    // The user has to be able to find the file, so its full path must be in the sentence.
    EXPECT_TRUE(text.contains(path)) << text.toStdString();
    EXPECT_TRUE(text.startsWith("No keyring is running")) << text.toStdString();
}

TEST_F(Settings, EndpointCopyWithItsCheckMark) {
    SettingsScreen& s = open();
    // The first copy is at 0 ms, the second at about 150, and the check at about 350. That is past
    // the first copy's 300 ms but well before 300 ms after the second, so a cleared mark shows
    // that copying again does not extend the time.
    s.setCopyResetInterval(300);
    s.copyEndpoint();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "http://127.0.0.1:8080/v1");
    EXPECT_TRUE(s.copiedEndpoint());
    pump(150);
    s.copyEndpoint();
    pump(200);
    EXPECT_FALSE(s.copiedEndpoint()) << "cleared by the first copy's reset";
    EXPECT_FALSE(open().copiedEndpoint()) << "a new screen starts with the copy symbol";
}

TEST_F(Settings, UsageCountsAndRequestLog) {
    // Thousands separators and the clock time depend on the default locale and the time zone, so
    // both are fixed before anything is formatted.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    qputenv("TZ", "UTC");
    tzset();
    SettingsScreen& s = open();
    UsageSettings usage;
    usage.setState(state_.get());
    EXPECT_EQ(usage.totalText(), "0");
    EXPECT_TRUE(usage.modelUsage().isEmpty()) << "no divider and no rows";

    state_->recordTokens(10, "org/alpha");
    state_->recordTokens(25, "beta");
    // Brings the total to 10 + 25 + 1,234,532 = 1,234,567.
    state_->recordTokens(1'234'532, "org/gamma");
    EXPECT_EQ(usage.totalText(), "1,234,567");
    const QVariantList rows = usage.modelUsage();
    ASSERT_EQ(rows.size(), 3);
    // Rows are sorted by count, largest first, and not by the order of recording. The short name
    // is the part after the slash, and a name without one stays whole.
    EXPECT_EQ(rows[0].toMap()["shortName"], "gamma");
    EXPECT_EQ(rows[0].toMap()["countText"], "1,234,532");
    EXPECT_EQ(rows[1].toMap()["shortName"], "beta");
    EXPECT_EQ(rows[2].toMap()["shortName"], "alpha");
    EXPECT_EQ(rows[2].toMap()["countText"], "10");

    usage.resetTokenStats();
    EXPECT_EQ(usage.totalText(), "0");
    EXPECT_EQ(read(file("token_stats.json")), R"({"totalTokensGenerated":0,"perModel":{}})");
    // A second state on the same folder reads the file just written.
    EXPECT_EQ(AppState(AppStateOptions{folder(), secrets_}).tokenStats().totalTokensGenerated, 0)
        << "the next launch reads the cleared record";

    // the log card appears with the first request and lists the 20 newest
    EXPECT_FALSE(s.showRequestLog());
    state_->logAPIRequest("/v1/chat/completions", 128, 2345, true);
    EXPECT_TRUE(s.showRequestLog());
    // The log is taken out, given a fixed time and put back, because logAPIRequest() offers no way
    // to pass one in.
    QList<APIRequestLog> logs = state_->apiRequestLogs();
    logs.first().timestamp = Date::fromUnixSeconds(1'700'000'000);  // 22:13 UTC
    state_->setApiRequestLogs(logs);
    QVariantMap first = usage.requestLog().first().toMap();
    // The last argument of logAPIRequest() decides this: true gives "SSE" and false gives "REQ".
    EXPECT_EQ(first["kind"], "SSE");
    EXPECT_EQ(first["tokensText"], "128 tok");
    EXPECT_EQ(first["latencyText"], "2345ms");
    // The character before PM is a narrow no-break space, U+202F, and not an ordinary one.
    EXPECT_EQ(first["time"].toString().toStdString(), "10:13\u202fPM");

    // With these 24 there are 25 requests. The 20 newest carry 24 down to 5 tokens, so the first
    // request and those with 1 to 4 drop out of the list.
    for (int i = 1; i < 25; ++i) state_->logAPIRequest("/v1/chat/completions", i, 12000 + i, false);
    const QVariantList log = usage.requestLog();
    ASSERT_EQ(log.size(), 20);
    EXPECT_EQ(log[0].toMap()["tokensText"], "24 tok") << "newest first";
    EXPECT_EQ(log[0].toMap()["kind"], "REQ");
    EXPECT_EQ(log[0].toMap()["latencyText"], "12024ms");
    EXPECT_EQ(log[19].toMap()["tokensText"], "5 tok");
    // Later tests in this process get the C locale again as their default.
    QLocale::setDefault(QLocale::c());
}

}  // namespace
