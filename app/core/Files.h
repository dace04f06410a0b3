// The application's folder and the safe handling of its files.
#pragma once

#include "app/core/AppError.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quorlan {

// $XDG_DATA_HOME/Quorlan (default ~/.local/share/Quorlan). Creating it is attempted; a
// failure shows later as failed reads and writes.
QString dataFolder();
// $XDG_CONFIG_HOME (default ~/.config).
QString configHome();

// Writes `bytes` to a temporary file beside `path` and renames it into place; `mode` is the
// new file's permission bits. Throws AppError.
void writeFileAtomically(const QString& path, const QByteArray& bytes, unsigned mode = 0644);

// Moves a file that cannot be read aside, to "<path>.unreadable-<date>-<time>" (with a number
// added when that name is taken), and says so on standard output with `reason`. The new path,
// or nothing when the file could not be moved (also said: it is then left where it is).
std::optional<QString> setFileAside(const QString& path, const QString& reason);

// Removes what saves interrupted by a crash left in `folder`: the temporary files
// "<name>.tmp-XXXXXX" of writeFileAtomically for each of `names`. Files modified less than
// `minimumAgeSeconds` ago are left alone: they may belong to a save running now in another
// process.
void removeInterruptedSaves(const QString& folder, const QStringList& names, int minimumAgeSeconds = 60);

// One of the application's own files. A file that exists but cannot be read or decoded is
// moved aside under a new name (one line on standard output says where) so that the next save
// cannot overwrite it; when even that fails, saving to this file stays off for the session.
class OwnFile {
public:
    explicit OwnFile(QString path) : path_(std::move(path)) {}

    const QString& path() const { return path_; }
    bool savingAllowed() const { return savingAllowed_; }

    // Reads and decodes the file. Returns nullopt when it is missing or was set aside; `decode`
    // signals a bad file by throwing.
    template <class T>
    std::optional<T> load(const std::function<T(const QByteArray&)>& decode);

    // Writes the file atomically unless saving is off. Failures are swallowed and reported by
    // the return value.
    bool save(const QByteArray& bytes) noexcept;

    // Where the file was moved, when it was.
    const QString& setAsidePath() const { return setAsidePath_; }

private:
    std::optional<QByteArray> readExisting(bool* unreadable);
    void setAside(const QString& reason);

    QString path_;
    QString setAsidePath_;
    bool savingAllowed_ = true;
};

template <class T>
std::optional<T> OwnFile::load(const std::function<T(const QByteArray&)>& decode) {
    bool unreadable = false;
    std::optional<QByteArray> bytes = readExisting(&unreadable);
    if (!bytes) {
        if (unreadable) setAside(QStringLiteral("it cannot be read"));
        return std::nullopt;
    }
    try {
        return decode(*bytes);
    } catch (const AppError& e) {
        setAside(e.message());
    }
    return std::nullopt;
}

}  // namespace quorlan
