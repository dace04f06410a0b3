// What a model card, the filter chips bar and the Models screen's filter show and decide.
#pragma once

#include "app/core/LocalModel.h"
#include "services/ModelManager.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace quorlan::models {

// The colour name of a quantization badge: "green" (4-bit, 3-bit), "blue" (8-bit),
// "orange" (bf16, fp16) or "gray"; compared in lower case.
QString quantBadgeColor(const QString& label);

// Whether `path` is `folder` or lies inside it, comparing whole path components: "/data/models2/x"
// is not inside "/data/models".
bool isWithinFolder(const QString& path, const QString& folder);
// The locations a model can move to: those its folder does not already lie in.
QList<StorageLocationEntry> moveDestinations(const LocalModel& model, const QList<StorageLocationEntry>& locations);

struct ModelCardInputs {
    bool isActive = false;
    bool isLoading = false;
    bool isHovered = false;
    qint64 gpuMemoryActive = 0;
    QList<StorageLocationEntry> storageLocations;
    bool canMove = true;  // the screen passes a move action
};

// One card's texts and states, keyed by the QML roles of the card list.
QVariantMap modelCardRow(const LocalModel& model, const ModelCardInputs& in);

// The Models screen's filter: search text (not trimmed) in repoId or name, any selected tag,
// the selected location.
bool matchesFilters(const LocalModel& model, const QString& searchText, const QStringList& activeFilters,
                    const std::optional<QString>& activeLocation);
QStringList allTags(const QList<LocalModel>& models);
QStringList allLocations(const QList<LocalModel>& models);

// One item of the chips bar: kind "location", "divider" or "tag".
struct ChipItem {
    QString kind;
    QString label;
    bool isActive = false;
    QString icon;
    friend bool operator==(const ChipItem&, const ChipItem&) = default;
};
bool chipsBarShown(const QStringList& tags, const QStringList& locations);
QList<ChipItem> chipsBarItems(const QStringList& tags, const QStringList& locations, const QStringList& activeFilters,
                              const std::optional<QString>& activeLocation);
void toggleLocation(std::optional<QString>& activeLocation, const QString& location);
void toggleTag(QStringList& activeFilters, const QString& tag);

// "This model (~X GB) may use a significant portion of your Y GB unified memory and could
// cause slowdowns."
QString memoryWarningMessage(qint64 sizeBytes, qint64 systemMemoryTotal);
// Whether loading a model of this size asks first: size above 0.8 of the physical memory.
bool needsMemoryWarning(qint64 sizeBytes, qint64 systemMemoryTotal);
QString deleteMessage(const LocalModel& model);

}  // namespace quorlan::models
