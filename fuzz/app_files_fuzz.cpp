// libFuzzer target: one of the application's own files, chosen by the first byte (modulo 5:
// config.json, conversations.json, token_stats.json, the user defaults, the secrets file),
// the rest of the input being its bytes. What decodes must encode to bytes that decode to a
// record encoding to the same bytes again; a file that does not decode must end in the
// application's error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <QByteArray>
#include <QString>

#include "app/core/AppError.h"
#include "app/core/Records.h"
#include "app/core/SecretStore.h"
#include "app/core/ServerConfig.h"
#include "app/core/UserDefaults.h"
#include "fuzz_support.h"

using namespace quorlan;

namespace {

void sameBytes(const QByteArray& first, const QByteArray& second, const char* what) {
    if (first == second) return;
    std::fprintf(stderr, "%s: a decoded record encodes differently the second time\n%s\n%s\n", what,
                 first.left(2000).constData(), second.left(2000).constData());
    std::abort();
}

void serverConfig(const QByteArray& bytes) {
    const DecodedServerConfig decoded = decodeServerConfig(bytes);
    SecretsKeptInFile kept;
    if (!decoded.fileApiKey.isEmpty()) kept.apiKey = decoded.fileApiKey;
    if (!decoded.fileHfToken.isEmpty()) kept.hfToken = decoded.fileHfToken;
    const QByteArray once = encodeServerConfig(decoded.config, kept);
    const DecodedServerConfig again = decodeServerConfig(once);
    if (again.fileApiKey != decoded.fileApiKey || again.fileHfToken != decoded.fileHfToken) {
        std::fprintf(stderr, "config.json: the secrets kept in the file change\n");
        std::abort();
    }
    sameBytes(once, encodeServerConfig(again.config, kept), "config.json");
}

void conversations(const QByteArray& bytes) {
    const QByteArray once = encodeConversations(decodeConversations(bytes));
    sameBytes(once, encodeConversations(decodeConversations(once)), "conversations.json");
}

void tokenStats(const QByteArray& bytes) {
    const QByteArray once = encodeTokenStats(decodeTokenStats(bytes));
    sameBytes(once, encodeTokenStats(decodeTokenStats(once)), "token_stats.json");
}

// The defaults are written back whole when one value changes.
void userDefaults(const QByteArray& bytes) {
    const auto folder = fuzz::freshFolder("defaults");
    const QString path = QString::fromStdString(folder.string());
    fuzz::writeFile(folder / "defaults.json", std::string_view(bytes.constData(), size_t(bytes.size())));
    std::string once;
    {
        UserDefaults defaults(path);
        (void)defaults.integer(QStringLiteral("lastSeenBuild"));
        (void)defaults.boolean(QStringLiteral("automaticUpdateChecks"));
        (void)defaults.string(QStringLiteral("lastSeenBuild"));
        defaults.setInteger(QStringLiteral("fuzz"), 1);
        once = fuzz::readFile(folder / "defaults.json");
    }
    UserDefaults again(path);
    again.setInteger(QStringLiteral("fuzz"), 1);
    sameBytes(QByteArray::fromStdString(once), QByteArray::fromStdString(fuzz::readFile(folder / "defaults.json")),
              "defaults.json");
}

// Both secrets read from the file, written into a new one, read back the same.
void secrets(const QByteArray& bytes) {
    const auto folder = fuzz::freshFolder("secrets");
    fuzz::writeFile(folder / "secrets.json", std::string_view(bytes.constData(), size_t(bytes.size())));
    FileSecretStore given(QString::fromStdString((folder / "secrets.json").string()));
    const std::optional<QString> apiKey = given.read(Secret::apiKey);
    const std::optional<QString> hfToken = given.read(Secret::hfToken);
    FileSecretStore copy(QString::fromStdString((folder / "copy.json").string()));
    if (apiKey) copy.write(Secret::apiKey, *apiKey);
    if (hfToken) copy.write(Secret::hfToken, *hfToken);
    if (copy.read(Secret::apiKey) != (apiKey && !apiKey->isEmpty() ? apiKey : std::nullopt) ||
        copy.read(Secret::hfToken) != (hfToken && !hfToken->isEmpty() ? hfToken : std::nullopt)) {
        std::fprintf(stderr, "secrets: a secret written reads back differently\n");
        std::abort();
    }
    const std::string once = fuzz::readFile(folder / "copy.json");
    if (apiKey) copy.write(Secret::apiKey, *apiKey);
    sameBytes(QByteArray::fromStdString(once), QByteArray::fromStdString(fuzz::readFile(folder / "copy.json")),
              "secrets.json");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [which, rest] = fuzz::selector(data, size);
    const QByteArray bytes(rest.data(), qsizetype(rest.size()));
    try {
        switch (which % 5) {
            case 0: serverConfig(bytes); break;
            case 1: conversations(bytes); break;
            case 2: tokenStats(bytes); break;
            case 3: userDefaults(bytes); break;
            case 4: secrets(bytes); break;
        }
    } catch (const AppError& e) {
        fuzz::expected(e);
    }
    return 0;
}
