// glib names a member "signals", so libsecret comes before any Qt header
#include <libsecret/secret.h>

#include "app/core/SecretStore.h"

#include "app/core/Files.h"
#include "app/core/Json.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <cstdio>
#include <set>
#include <sys/stat.h>


namespace quorlan {

QString secretAccount(Secret secret) {
    return secret == Secret::apiKey ? QStringLiteral("apiKey") : QStringLiteral("hfToken");
}

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.quorlan.Quorlan.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

GHashTable* attributes(Secret secret) {
    GHashTable* a = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    g_hash_table_insert(a, (gpointer) "service", g_strdup("Quorlan"));
    g_hash_table_insert(a, (gpointer) "account", g_strdup(secretAccount(secret).toUtf8().constData()));
    return a;
}

QString takeError(GError* error) {
    QString message = error && error->message ? QString::fromUtf8(error->message)
                                              : QStringLiteral("unknown error");
    if (error) g_error_free(error);
    return message;
}

class SystemKeyring final : public KeyringBackend {
public:
    Entry lookup(Secret secret) override {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!service) throw AppError(QStringLiteral("Secret Service: ") + takeError(error));
        GHashTable* attrs = attributes(secret);
        // locked entries too: one that stays locked must not read as missing
        const auto flags = SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
        GList* items = secret_service_search_sync(service, schema(), attrs, flags, nullptr, &error);
        g_hash_table_unref(attrs);
        g_object_unref(service);
        if (error) {
            g_list_free_full(items, g_object_unref);
            throw AppError(QStringLiteral("Secret Service: ") + takeError(error));
        }
        Entry entry;
        for (GList* i = items; i && entry.state != Entry::State::unlocked; i = i->next) {
            SecretItem* item = SECRET_ITEM(i->data);
            // there, but its secret cannot be had
            entry.state = Entry::State::locked;
            if (secret_item_get_locked(item)) continue;
            SecretValue* value = secret_item_get_secret(item);
            if (!value && secret_item_load_secret_sync(item, nullptr, nullptr)) value = secret_item_get_secret(item);
            if (!value) continue;
            if (const gchar* text = secret_value_get_text(value)) {
                entry.state = Entry::State::unlocked;
                entry.value = QString::fromUtf8(text);
            }
            secret_value_unref(value);
        }
        g_list_free_full(items, g_object_unref);
        return entry;
    }

    void store(Secret secret, const QString& value) override {
        GError* error = nullptr;
        GHashTable* attrs = attributes(secret);
        const QString label = secret == Secret::apiKey ? QStringLiteral("Quorlan API key")
                                                       : QStringLiteral("Quorlan Hugging Face token");
        secret_password_storev_sync(schema(), attrs, SECRET_COLLECTION_DEFAULT, label.toUtf8().constData(),
                                    value.toUtf8().constData(), nullptr, &error);
        g_hash_table_unref(attrs);
        if (error) throw AppError(QStringLiteral("Secret Service: ") + takeError(error));
    }

    void clear(Secret secret) override {
        GError* error = nullptr;
        GHashTable* attrs = attributes(secret);
        secret_password_clearv_sync(schema(), attrs, nullptr, &error);
        g_hash_table_unref(attrs);
        if (error) throw AppError(QStringLiteral("Secret Service: ") + takeError(error));
    }
};

}  // namespace

std::shared_ptr<KeyringBackend> makeLibsecretBackend() { return std::make_shared<SystemKeyring>(); }

LibsecretStore::LibsecretStore(std::shared_ptr<KeyringBackend> backend) : backend_(std::move(backend)) {}

bool LibsecretStore::reachable(QString* reason) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service) g_object_unref(service);
    if (!error) return true;
    const QString message = takeError(error);
    if (reason) *reason = message;
    return false;
}

std::optional<QString> LibsecretStore::read(Secret secret) {
    const KeyringBackend::Entry entry = backend_->lookup(secret);
    switch (entry.state) {
        case KeyringBackend::Entry::State::none: return std::nullopt;
        case KeyringBackend::Entry::State::locked:
            throw AppError(QStringLiteral("the keyring that holds it is locked"));
        case KeyringBackend::Entry::State::unlocked:
            if (entry.value.isEmpty()) return std::nullopt;
            return entry.value;
    }
    return std::nullopt;
}

void LibsecretStore::write(Secret secret, const QString& value) {
    if (value.isEmpty())
        backend_->clear(secret);
    else
        backend_->store(secret, value);
}

QString LibsecretStore::location() const { return QStringLiteral("the Secret Service (keyring)"); }

namespace {

const QString kUnreadable = QStringLiteral("unreadable");
const QString kSetAside = QStringLiteral("setAside");
constexpr Secret kSecrets[] = {Secret::apiKey, Secret::hfToken};

// What the file holds: the values, and the secrets a damaged file lost.
struct SecretsFile {
    QMap<Secret, QString> values;
    std::set<Secret> lost;
    QString setAside;  // where the damaged file went
};

QByteArray encode(const SecretsFile& file) {
    json::Writer w;
    w.beginObject();
    for (Secret s : kSecrets)
        if (file.values.contains(s)) w.key(secretAccount(s)), w.string(file.values.value(s));
    if (!file.lost.empty()) {
        w.key(kUnreadable);
        w.beginArray();
        for (Secret s : kSecrets)
            if (file.lost.count(s)) w.string(secretAccount(s));
        w.endArray();
        if (!file.setAside.isEmpty()) w.key(kSetAside), w.string(file.setAside);
    }
    w.endObject();
    return w.bytes();
}

// The object in the file, or why there is none.
QJsonObject readObject(const QString& path, QString& problem) {
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        problem = QStringLiteral("it cannot be opened");
        return {};
    }
    struct stat st {};
    if (::fstat(file.handle(), &st) == 0 && (st.st_mode & 077)) ::fchmod(file.handle(), 0600);
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        problem = QStringLiteral("it cannot be read");
        return {};
    }
    try {
        const QJsonDocument doc = json::parseDocument(bytes);
        if (doc.isObject()) return doc.object();
        problem = QStringLiteral("it does not hold a JSON object");
    } catch (const json::DecodeError&) {
        problem = QStringLiteral("it is not valid JSON");
    }
    return {};
}

// Reads the file; nothing when there is none. A damaged file is moved aside and replaced by
// the entries that could be read, with the others listed as lost, so that no later start
// finds "no secret" in its place. Throws AppError when that cannot be done.
std::optional<SecretsFile> loadSecretsFile(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) return std::nullopt;
    QString problem;
    const QJsonObject object = readObject(path, problem);
    const bool whole = !problem.isEmpty();  // nothing of it can be used

    const QJsonValue listed = object.value(kUnreadable);
    const QJsonValue setAside = object.value(kSetAside);
    if (!whole && !listed.isUndefined() && !listed.isArray()) problem = QStringLiteral("\"unreadable\" is not a list");
    if (!whole && !setAside.isUndefined() && !setAside.isString())
        problem = QStringLiteral("\"setAside\" is not a text");
    const bool markersBad = !whole && !problem.isEmpty();

    SecretsFile out;
    out.setAside = setAside.toString();
    for (Secret s : kSecrets) {
        const QJsonValue v = object.value(secretAccount(s));
        const bool isListed = listed.toArray().contains(QJsonValue(secretAccount(s)));
        if (!whole && v.isString() && !v.toString().isEmpty()) {
            out.values.insert(s, v.toString());
            continue;
        }
        if (!whole && !v.isUndefined() && problem.isEmpty())
            problem = QStringLiteral("the entry \"%1\" is not a text").arg(secretAccount(s));
        if (whole || markersBad || isListed || !v.isUndefined()) out.lost.insert(s);
    }
    if (problem.isEmpty()) return out;

    const std::optional<QString> moved = setFileAside(path, problem);
    if (!moved) throw AppError(QStringLiteral("%1 is damaged (%2) and could not be moved aside").arg(path, problem));
    out.setAside = *moved;
    try {
        writeFileAtomically(path, encode(out), 0600);
    } catch (const AppError& e) {
        // without the list of what was lost the next start would find no secrets at all
        ::rename(QFile::encodeName(*moved).constData(), QFile::encodeName(path).constData());
        throw AppError(QStringLiteral("%1 is damaged (%2): %3").arg(path, problem, e.message()));
    }
    return out;
}

}  // namespace

std::optional<QString> FileSecretStore::read(Secret secret) {
    const std::optional<SecretsFile> file = loadSecretsFile(path_);
    if (!file) return std::nullopt;
    if (file->lost.count(secret))
        throw AppError(file->setAside.isEmpty()
                           ? QStringLiteral("it was in a damaged secrets file; set it again")
                           : QStringLiteral("it was in a damaged secrets file, moved to %1; set it again")
                                 .arg(file->setAside));
    if (!file->values.contains(secret)) return std::nullopt;
    return file->values.value(secret);
}

void FileSecretStore::write(Secret secret, const QString& value) {
    SecretsFile file = loadSecretsFile(path_).value_or(SecretsFile{});
    file.lost.erase(secret);
    if (value.isEmpty())
        file.values.remove(secret);
    else
        file.values.insert(secret, value);
    if (file.lost.empty()) file.setAside.clear();
    writeFileAtomically(path_, encode(file), 0600);
}

std::shared_ptr<SecretStore> makeSystemSecretStore(const QString& dataFolder) {
    QString reason;
    if (LibsecretStore::reachable(&reason)) return std::make_shared<LibsecretStore>();
    auto store = std::make_shared<FileSecretStore>(dataFolder + QStringLiteral("/secrets.json"));
    std::printf("Quorlan: no Secret Service is reachable (%s); the API key and the Hugging Face "
                "token are kept in %s, readable only by you\n",
                qPrintable(reason), qPrintable(store->location()));
    std::fflush(stdout);
    return store;
}

}  // namespace quorlan
