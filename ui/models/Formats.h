// Number texts of the model screens.
#pragma once

#include <QString>

namespace quorlan::models {

// A byte count in the file style: decimal units ("Zero KB", "512 bytes", "3 KB", "1.5 MB",
// "1.23 GB").
QString fileByteCount(qint64 bytes);
// "%.1fM" above 999,999, "%.1fK" from 1,000, else the plain number.
QString compactCount(qint64 n);
// "%.1fGB" from 1 GiB, else "%.0fMB" (no space).
QString compactMemory(qint64 bytes);
// The whole percent of a fraction, truncated ("42%").
QString percentText(double fraction);

}  // namespace quorlan::models
