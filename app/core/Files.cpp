#include "app/core/Files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorlan {

namespace {

QString xdgDir(const char* variable, const char* fallbackUnderHome) {
    QString dir = qEnvironmentVariable(variable);
    // relative values are to be ignored
    if (dir.isEmpty() || !QDir::isAbsolutePath(dir))
        dir = QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackUnderHome);
    return QDir::cleanPath(dir);
}

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

}  // namespace

QString dataFolder() {
    const QString folder = xdgDir("XDG_DATA_HOME", ".local/share") + QStringLiteral("/Quorlan");
    QDir().mkpath(folder);
    return folder;
}

QString configHome() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

void writeFileAtomically(const QString& path, const QByteArray& bytes, unsigned mode) {
    const QByteArray target = QFile::encodeName(path);
    QByteArray temp = target + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw AppError(QStringLiteral("cannot create a file beside %1: %2").arg(path, errnoText()));
    auto fail = [&](const QString& what) {
        const QString message = QStringLiteral("%1 %2: %3").arg(what, path, errnoText());
        ::close(fd);
        ::unlink(temp.constData());
        throw AppError(message);
    };
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(QStringLiteral("cannot write"));
        }
        p += n;
        left -= n;
    }
    if (::fchmod(fd, mode) != 0) fail(QStringLiteral("cannot set the permissions of"));
    if (::fsync(fd) != 0) fail(QStringLiteral("cannot flush"));
    if (::close(fd) != 0) {
        ::unlink(temp.constData());
        throw AppError(QStringLiteral("cannot close %1: %2").arg(path, errnoText()));
    }
    if (::rename(temp.constData(), target.constData()) != 0) {
        const QString message = QStringLiteral("cannot replace %1: %2").arg(path, errnoText());
        ::unlink(temp.constData());
        throw AppError(message);
    }
}

std::optional<QByteArray> OwnFile::readExisting(bool* unreadable) {
    *unreadable = false;
    QFileInfo info(path_);
    if (!info.exists() && !info.isSymLink()) return std::nullopt;
    QFile file(path_);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        *unreadable = true;
        return std::nullopt;
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *unreadable = true;
        return std::nullopt;
    }
    return bytes;
}

std::optional<QString> setFileAside(const QString& path, const QString& reason) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString base = path + QStringLiteral(".unreadable-") + stamp;
    QString candidate = base;
    for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
        candidate = base + QLatin1Char('-') + QString::number(n);
    const QString name = QFileInfo(path).fileName();
    std::optional<QString> moved;
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(candidate).constData()) == 0) {
        moved = candidate;
        std::printf("Quorlan: %s could not be read (%s); it was moved to %s\n",
                    qPrintable(name), qPrintable(reason), qPrintable(candidate));
    } else {
        std::printf("Quorlan: %s could not be read (%s) nor moved aside (%s); it will not be "
                    "overwritten\n",
                    qPrintable(name), qPrintable(reason), qPrintable(errnoText()));
    }
    std::fflush(stdout);
    return moved;
}

void removeInterruptedSaves(const QString& folder, const QStringList& names, int minimumAgeSeconds) {
    const QDir dir(folder);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QString& name : names) {
        const QString prefix = name + QStringLiteral(".tmp-");
        for (const QFileInfo& info : dir.entryInfoList({prefix + QStringLiteral("??????")},
                                                       QDir::Files | QDir::Hidden | QDir::System)) {
            // mkstemp's six characters are letters and digits
            const QString suffix = info.fileName().mid(prefix.size());
            const bool ours = std::all_of(suffix.begin(), suffix.end(), [](QChar c) {
                return c.isDigit() || (c.unicode() < 128 && c.isLetter());
            });
            if (!ours || info.isSymLink() || !info.isFile()) continue;
            if (info.lastModified().toUTC().secsTo(now) < minimumAgeSeconds) continue;
            ::unlink(QFile::encodeName(info.filePath()).constData());
        }
    }
}

void OwnFile::setAside(const QString& reason) {
    if (std::optional<QString> moved = setFileAside(path_, reason))
        setAsidePath_ = *moved;
    else
        savingAllowed_ = false;
}

bool OwnFile::save(const QByteArray& bytes) noexcept {
    if (!savingAllowed_) return false;
    try {
        writeFileAtomically(path_, bytes);
        return true;
    } catch (const AppError&) {
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace quorlan
