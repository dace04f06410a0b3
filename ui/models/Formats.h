// Number texts of the model screens that the shared formatters lack.
#pragma once

#include <QString>

namespace quorlan::models {

// A byte count in the file style: decimal units ("Zero KB", "512 bytes", "3 KB", "1.5 MB",
// "1.23 GB").
QString fileByteCount(qint64 bytes);
// The whole percent of a fraction, truncated ("42%").
QString percentText(double fraction);

}  // namespace quorlan::models
