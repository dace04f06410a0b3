// Texts and small rules of the panel and the settings screen that are not shared with other
// screens: the status pill, percentages, file-style byte counts, the port field, API keys,
// prompt captions, locale-formatted numbers and times.
#pragma once

#include "app/core/Json.h"
#include "app/core/Records.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace quorlan::menubar {

// "Loading", "Serving", "Loaded" or "Idle", the first that applies.
QString panelStatusText(bool isLoadingModel, const ServerStatus& status, bool hasActiveModel);
// "running", "error", "stopped" or "starting".
QString statusKindName(const ServerStatus& status);

// The whole percent of a fraction, truncated toward zero ("99%" for 0.999).
QString percentText(double fraction);
// A generation rate as "%.0f t/s" ("13 t/s" for 12.6).
QString rateText(double tokensPerSecond);

// A byte count in the file style of the platform: decimal units, "Zero KB", "1 byte",
// "512 bytes", "3 KB", "1.5 MB", "1.23 GB".
QString fileByteCount(qint64 bytes);

// The port a text names: digits only (spaces around them allowed), 1 to 65535.
std::optional<qint64> portFromText(const QString& text);

// A new API key: "mlx_" and 28 letters and digits drawn uniformly from the system's secure
// random source.
QString randomAPIKey();
// One unbiased draw from [0, bound) out of a source of 64-bit random values.
quint64 boundedRandom(quint64 bound, quint64 (*next)(void* context), void* context);

// "Default: \"" + the first 60 characters of the built-in prompt + "…\"".
QString defaultPromptCaption();

// A count in full with the locale's grouping separators ("1,234,567" in English).
QString formatNumber(qint64 n);
// The time of day in the locale's short time style ("8:21 AM").
QString shortTimeText(Date date);
// Date and time in the locale's medium date and short time styles ("Dec 15, 2026, 8:21 AM").
QString mediumDateTimeText(Date date);

// The plain path of a chosen folder: no scheme, no percent-encoding, no trailing slash;
// nullopt for anything but a local folder URL.
std::optional<QString> folderPathFromUrl(const QUrl& url);

}  // namespace quorlan::menubar
