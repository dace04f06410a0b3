/*
 * Formats the values shown in the tray panel and settings, and checks or generates a few settings
 * inputs. The functions keep no state between calls and do not depend on a model object. Input
 * that cannot be used comes back as nullopt from the parsers and as an empty text from the date
 * functions.
 */
#include "ui/menubar_settings/MenuTexts.h"

#include "app/core/ServerConfig.h"
#include "app/core/Text.h"

#include <QLocale>
#include <QRandomGenerator>

#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <cmath>
#include <cstdio>

namespace quorlan::menubar {

// Loading outranks serving, which outranks loaded. Without a model, a starting or failed server
// still reads "Idle"; statusKindName carries that difference.
QString panelStatusText(bool isLoadingModel, const ServerStatus& status, bool hasActiveModel) {
    if (isLoadingModel) return QStringLiteral("Loading");
    if (status.kind() == ServerStatus::Kind::running) return QStringLiteral("Serving");
    if (hasActiveModel) return QStringLiteral("Loaded");
    return QStringLiteral("Idle");
}

QString statusKindName(const ServerStatus& status) {
    switch (status.kind()) {
    case ServerStatus::Kind::running: return QStringLiteral("running");
    case ServerStatus::Kind::error: return QStringLiteral("error");
    case ServerStatus::Kind::stopped: return QStringLiteral("stopped");
    case ServerStatus::Kind::starting: return QStringLiteral("starting");
    }
    return QStringLiteral("stopped");
}

QString percentText(double fraction) {
    // Truncates instead of rounding, so 0.999 gives 99% and not a premature 100%. NaN and infinity
    // become 0%, since converting them to an integer is undefined.
    const double p = std::trunc(fraction * 100);
    return QString::number(std::isfinite(p) ? qint64(p) : 0) + QLatin1Char('%');
}

QString rateText(double tokensPerSecond) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f t/s", tokensPerSecond);
    return QString::fromLatin1(text);
}

QString fileByteCount(qint64 bytes) {
    if (bytes == 0) return QStringLiteral("Zero KB");
    const QString sign = bytes < 0 ? QStringLiteral("-") : QString();
    // Taken as a double because negating the smallest qint64 would overflow.
    const double magnitude = std::fabs(double(bytes));
    if (magnitude < 1000)
        return sign + QString::number(qint64(magnitude)) +
               (magnitude == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static const int decimals[] = {0, 1, 2, 2, 2, 2};
    int unit = 0;
    double value = magnitude / 1000;
    // the first unit whose rounded value stays under 1000
    while (unit < 5) {
        const double scale = std::pow(10.0, decimals[unit]);
        // Tests the value as it will be printed. 999950 bytes is 999.95 KB, which rounds to 1000
        // with no decimals, so it moves on to 0.99995 MB and prints as "1 MB".
        if (std::round(value * scale) / scale < 1000) break;
        value /= 1000;
        ++unit;
    }
    QString number = QString::number(value, 'f', decimals[unit]);
    // Zeros are trimmed only after a decimal point; otherwise "500" would shrink to "5".
    if (number.contains(QLatin1Char('.'))) {
        while (number.endsWith(QLatin1Char('0'))) number.chop(1);
        if (number.endsWith(QLatin1Char('.'))) number.chop(1);
    }
    return sign + number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

std::optional<qint64> portFromText(const QString& text) {
    const QString digits = text.trimmed();
    // The limit counts leading zeros: "00080" is port 80, while "000080" is refused.
    if (digits.isEmpty() || digits.size() > 5) return std::nullopt;
    for (QChar c : digits)
        if (c < u'0' || c > u'9') return std::nullopt;
    const qint64 port = digits.toLongLong();
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

quint64 boundedRandom(quint64 bound, quint64 (*next)(void*), void* context) {
    // Multiply-and-shift: the high word of x * bound is in [0, bound); low words below
    // 2^64 mod bound would favour some results, so those draws are repeated.
    unsigned __int128 m = static_cast<unsigned __int128>(next(context)) * bound;
    quint64 low = static_cast<quint64>(m);
    // The threshold is always below bound, so a low word of at least bound needs no division. A
    // bound of 0 also skips it and returns 0.
    if (low < bound) {
        // Unsigned wraparound makes 0 - bound equal 2^64 - bound, which has the same remainder as
        // 2^64. For a bound of 62 this is 16, so low words 0 to 15 are drawn again.
        const quint64 threshold = (0 - bound) % bound;
        while (low < threshold) {
            m = static_cast<unsigned __int128>(next(context)) * bound;
            low = static_cast<quint64>(m);
        }
    }
    return static_cast<quint64>(m >> 64);
}

QString randomAPIKey() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    auto next = [](void*) -> quint64 { return QRandomGenerator::system()->generate64(); };
    QString key = QStringLiteral("mlx_");
    // 62 must equal the alphabet's length without its terminating zero: 26 + 26 + 10. With the
    // prefix the key has 32 characters.
    for (int i = 0; i < 28; ++i) key += QLatin1Char(alphabet[boundedRandom(62, next, nullptr)]);
    return key;
}

QString defaultPromptCaption() {
    // The ellipsis is added whatever the prompt's length.
    return QStringLiteral("Default: \"") + leadingCharacters(kDefaultSystemPrompt, 60) + QChar(0x2026) +
           QLatin1Char('"');
}

QString formatNumber(qint64 n) {
    const QString text = QLocale().toString(n);
    return text.isEmpty() ? QString::number(n) : text;
}

namespace {

QString icuDateText(Date date, UDateFormatStyle timeStyle, UDateFormatStyle dateStyle) {
    UErrorCode status = U_ZERO_ERROR;
    const QByteArray locale = QLocale().name().toLatin1();
    UDateFormat* format = udat_open(timeStyle, dateStyle, locale.constData(), nullptr, -1, nullptr, -1, &status);
    if (U_FAILURE(status) || !format) return {};
    UChar buffer[256];
    // ICU counts in milliseconds since the epoch, hence the factor.
    const int32_t length = udat_format(format, date.unixSeconds() * 1000.0, buffer, 256, nullptr, &status);
    // Closed before the status check, so a failed format does not leak the formatter.
    udat_close(format);
    if (U_FAILURE(status) || length <= 0 || length > 256) return {};
    return QString(reinterpret_cast<const QChar*>(buffer), length);
}

}  // namespace

QString shortTimeText(Date date) { return icuDateText(date, UDAT_SHORT, UDAT_NONE); }

QString mediumDateTimeText(Date date) { return icuDateText(date, UDAT_SHORT, UDAT_MEDIUM); }

std::optional<QString> folderPathFromUrl(const QUrl& url) {
    if (!url.isValid() || !url.isLocalFile()) return std::nullopt;
    QString path = url.toLocalFile();
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    if (path.isEmpty()) return std::nullopt;
    return path;
}

}  // namespace quorlan::menubar
