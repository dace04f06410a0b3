/*
 * Offers two kinds of text order: the user's locale with case ignored, for comparing and
 * searching, and a plain code point order that no locale changes. distinctSorted relies on the
 * latter through plainTextLess.
 */
#include "ui/models/TextOrder.h"

#include <QCollator>
#include <QLocale>

#include <algorithm>

namespace quorlan::models {

int localizedCaseInsensitiveCompare(const QString& a, const QString& b) {
    // Built once per thread, on first use; a default locale set later does not reach a collator
    // that already exists.
    thread_local QCollator collator = [] {
        QCollator c{QLocale()};
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    return collator.compare(a, b);
}

bool localizedCaseInsensitiveContains(const QString& text, const QString& part) {
    // QString::contains would find an empty part in every text.
    if (part.isEmpty()) return false;
    return text.normalized(QString::NormalizationForm_C)
        .toCaseFolded()
        .contains(part.normalized(QString::NormalizationForm_C).toCaseFolded());
}

bool plainTextLess(const QString& a, const QString& b) {
    // Compared as UCS-4 because UTF-16 surrogates would put U+1F600 before U+FF5E.
    const QList<uint> x = a.normalized(QString::NormalizationForm_C).toUcs4();
    const QList<uint> y = b.normalized(QString::NormalizationForm_C).toUcs4();
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

QStringList distinctSorted(const QStringList& texts) {
    QStringList out;
    for (const QString& t : texts)
        if (!out.contains(t)) out.append(t);
    std::sort(out.begin(), out.end(), plainTextLess);
    return out;
}

}  // namespace quorlan::models
