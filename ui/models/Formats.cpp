#include "ui/models/Formats.h"

#include <cmath>

namespace quorlan::models {

QString fileByteCount(qint64 bytes) {
    if (bytes == 0) return QStringLiteral("Zero KB");
    const bool negative = bytes < 0;
    const double magnitude = std::fabs(double(bytes));
    const QString sign = negative ? QStringLiteral("-") : QString();
    if (magnitude < 1000) {
        return sign + QString::number(qint64(magnitude)) + (magnitude == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    }
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static const int decimals[] = {0, 1, 2, 2, 2, 2};
    int unit = 0;
    double value = magnitude / 1000;
    while (unit < 5) {
        // the unit whose rounded value stays under 1000
        const double scale = std::pow(10.0, decimals[unit]);
        if (std::round(value * scale) / scale < 1000) break;
        value /= 1000;
        ++unit;
    }
    QString number = QString::number(value, 'f', decimals[unit]);
    if (number.contains(QLatin1Char('.'))) {
        while (number.endsWith(QLatin1Char('0'))) number.chop(1);
        if (number.endsWith(QLatin1Char('.'))) number.chop(1);
    }
    return sign + number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString percentText(double fraction) {
    const double p = std::trunc(fraction * 100);
    return QString::number(std::isfinite(p) ? qint64(p) : 0) + QLatin1Char('%');
}

}  // namespace quorlan::models
