// Text comparisons of the model screens.
#pragma once

#include <QString>
#include <QStringList>

namespace quorlan::models {

// The user's locale's collation with case ignored: <0, 0 or >0.
int localizedCaseInsensitiveCompare(const QString& a, const QString& b);
// Whether `text` contains `part`, case folded, canonically equivalent forms matching.
bool localizedCaseInsensitiveContains(const QString& text, const QString& part);
// Plain order: Unicode scalar values of the canonically composed texts, case-sensitive.
bool plainTextLess(const QString& a, const QString& b);
// The distinct texts in plain order.
QStringList distinctSorted(const QStringList& texts);

}  // namespace quorlan::models
