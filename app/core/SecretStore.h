// Where the two secrets of the settings live: the Secret Service, or a file readable only by
// the user when no Secret Service is running.
//
// A secret that is there but cannot be read (a locked keyring, a damaged file) is an error,
// never "no entry": an unreadable API key must not turn into a server without a key.
#pragma once

#include "app/core/AppError.h"

#include <QString>

#include <memory>
#include <optional>

namespace quorlan {

enum class Secret { apiKey, hfToken };

// The entry name of a secret: "apiKey" or "hfToken".
QString secretAccount(Secret secret);

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored value, or nullopt when there is no entry. Throws AppError when the store
    // fails or holds an entry it cannot read.
    virtual std::optional<QString> read(Secret secret) = 0;
    // Stores the value; an empty value removes the entry. Throws AppError when the store fails.
    virtual void write(Secret secret, const QString& value) = 0;
    // Where secrets are kept, for telling the user.
    virtual QString location() const = 0;
    // The file that holds them, when they are kept in a file of ours.
    virtual std::optional<QString> filePath() const { return std::nullopt; }
};

// What the keyring store needs of the Secret Service. The one of the system goes through
// libsecret; tests give their own.
class KeyringBackend {
public:
    struct Entry {
        enum class State { none, unlocked, locked };
        State state = State::none;
        QString value;  // when unlocked
    };
    virtual ~KeyringBackend() = default;
    // The secret's entry. Throws AppError when the service fails.
    virtual Entry lookup(Secret secret) = 0;
    // Throws AppError when the service fails.
    virtual void store(Secret secret, const QString& value) = 0;
    virtual void clear(Secret secret) = 0;
};

// The Secret Service of the session bus through libsecret (service "Quorlan", one entry per
// secret). Locked entries are unlocked when the service can ask the user; one that stays
// locked is reported as such, not as missing.
std::shared_ptr<KeyringBackend> makeLibsecretBackend();

// The secrets in the desktop keyring.
class LibsecretStore final : public SecretStore {
public:
    explicit LibsecretStore(std::shared_ptr<KeyringBackend> backend = makeLibsecretBackend());
    // Whether a Secret Service answers on the session bus.
    static bool reachable(QString* reason = nullptr);
    std::optional<QString> read(Secret secret) override;
    void write(Secret secret, const QString& value) override;
    QString location() const override;

private:
    std::shared_ptr<KeyringBackend> backend_;
};

// A JSON object in a file of mode 0600: "apiKey" and "hfToken" as non-empty strings. A file
// that cannot be read, or an entry that is not such a string, is moved aside (like the other
// files of the application) and replaced by a file that keeps the readable entries and lists
// the lost ones under "unreadable"; reading a lost secret fails until it is written again.
class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(QString path) : path_(std::move(path)) {}
    std::optional<QString> read(Secret secret) override;
    void write(Secret secret, const QString& value) override;
    QString location() const override { return path_; }
    std::optional<QString> filePath() const override { return path_; }

private:
    QString path_;
};

// The Secret Service when it is reachable, else "secrets.json" in the data folder; says on
// standard output where secrets are kept when it falls back to the file.
std::shared_ptr<SecretStore> makeSystemSecretStore(const QString& dataFolder);

}  // namespace quorlan
