#include "ui/models/ModelCardData.h"

#include "ui/common/Format.h"
#include "ui/models/Formats.h"
#include "ui/models/TextOrder.h"

#include <QDir>
#include <QVariantList>

namespace quorlan::models {

QString quantBadgeColor(const QString& label) {
    const QString l = label.toLower();
    if (l == u"4-bit" || l == u"3-bit") return QStringLiteral("green");
    if (l == u"8-bit") return QStringLiteral("blue");
    if (l == u"bf16" || l == u"fp16") return QStringLiteral("orange");
    return QStringLiteral("gray");
}

bool isWithinFolder(const QString& path, const QString& folder) {
    const QString inner = QDir::cleanPath(path);
    const QString outer = QDir::cleanPath(folder);
    if (outer.isEmpty() || inner.isEmpty()) return false;
    if (inner == outer) return true;
    return inner.startsWith(outer.endsWith(QLatin1Char('/')) ? outer : outer + QLatin1Char('/'));
}

QList<StorageLocationEntry> moveDestinations(const LocalModel& model, const QList<StorageLocationEntry>& locations) {
    QList<StorageLocationEntry> out;
    for (const auto& l : locations)
        if (!isWithinFolder(model.localPath, l.path)) out.append(l);
    return out;
}

QVariantMap modelCardRow(const LocalModel& model, const ModelCardInputs& in) {
    const auto count = [](const std::optional<qint64>& n) { return n && *n >= 1 ? ui::formatCount(*n) : QString(); };
    const QList<StorageLocationEntry> destinations = moveDestinations(model, in.storageLocations);
    QVariantList destinationRows;
    for (const auto& d : destinations)
        destinationRows.append(QVariantMap{{QStringLiteral("name"), d.name}, {QStringLiteral("path"), d.path}});
    return {
        {QStringLiteral("repoId"), model.repoId},
        {QStringLiteral("displayName"), model.displayName()},
        {QStringLiteral("localPath"), model.localPath},
        {QStringLiteral("quantization"), model.quantization.value_or(QString())},
        {QStringLiteral("quantColor"), model.quantization ? quantBadgeColor(*model.quantization) : QString()},
        {QStringLiteral("isActive"), in.isActive},
        {QStringLiteral("isHovered"), in.isHovered},
        {QStringLiteral("tags"), model.tags},
        {QStringLiteral("author"), model.author},
        {QStringLiteral("sizeText"), fileByteCount(model.sizeBytes)},
        {QStringLiteral("memoryText"),
         in.isActive && in.gpuMemoryActive >= 1 ? ui::formatBytesCompact(in.gpuMemoryActive) : QString()},
        {QStringLiteral("storageLocation"), model.storageLocation.value_or(QString())},
        {QStringLiteral("lastModifiedText"), model.lastModifiedText().value_or(QString())},
        {QStringLiteral("downloadsText"), count(model.downloads)},
        {QStringLiteral("likesText"), count(model.likes)},
        {QStringLiteral("loadDisabled"), !in.isActive && in.isLoading},
        {QStringLiteral("showLoadMenuEntry"), !in.isActive},
        {QStringLiteral("moveDestinations"), destinationRows},
        {QStringLiteral("showMoveMenu"), in.canMove && !destinations.isEmpty()},
        {QStringLiteral("moveEnabled"), !in.isActive},
    };
}

bool matchesFilters(const LocalModel& model, const QString& searchText, const QStringList& activeFilters,
                    const std::optional<QString>& activeLocation) {
    if (!searchText.isEmpty() && !localizedCaseInsensitiveContains(model.repoId, searchText) &&
        !localizedCaseInsensitiveContains(model.name, searchText))
        return false;
    if (!activeFilters.isEmpty()) {
        bool any = false;
        for (const QString& t : model.tags) any = any || activeFilters.contains(t);
        if (!any) return false;
    }
    if (activeLocation && model.storageLocation != activeLocation) return false;
    return true;
}

QStringList allTags(const QList<LocalModel>& models) {
    QStringList tags;
    for (const auto& m : models) tags.append(m.tags);
    return distinctSorted(tags);
}

QStringList allLocations(const QList<LocalModel>& models) {
    QStringList locations;
    for (const auto& m : models)
        if (m.storageLocation) locations.append(*m.storageLocation);
    return distinctSorted(locations);
}

bool chipsBarShown(const QStringList& tags, const QStringList& locations) {
    return !tags.isEmpty() || locations.size() > 1;
}

QList<ChipItem> chipsBarItems(const QStringList& tags, const QStringList& locations, const QStringList& activeFilters,
                              const std::optional<QString>& activeLocation) {
    QList<ChipItem> items;
    if (locations.size() >= 2) {
        for (const QString& l : locations)
            items.append({QStringLiteral("location"), l, activeLocation == l, QStringLiteral("externaldrive")});
        if (!tags.isEmpty()) items.append({QStringLiteral("divider"), QString(), false, QString()});
    }
    for (const QString& t : tags) items.append({QStringLiteral("tag"), t, activeFilters.contains(t), QString()});
    return items;
}

void toggleLocation(std::optional<QString>& activeLocation, const QString& location) {
    if (activeLocation == location)
        activeLocation.reset();
    else
        activeLocation = location;
}

void toggleTag(QStringList& activeFilters, const QString& tag) {
    if (activeFilters.contains(tag))
        activeFilters.removeAll(tag);
    else
        activeFilters.append(tag);
}

QString memoryWarningMessage(qint64 sizeBytes, qint64 systemMemoryTotal) {
    return QStringLiteral("This model (~") + ui::fixed(double(sizeBytes) / 1073741824.0, 1) +
           QStringLiteral(" GB) may use a significant portion of your ") +
           ui::fixed(double(systemMemoryTotal) / 1073741824.0, 0) +
           QStringLiteral(" GB unified memory and could cause slowdowns.");
}

bool needsMemoryWarning(qint64 sizeBytes, qint64 systemMemoryTotal) {
    if (systemMemoryTotal <= 0) return false;
    const qint64 limit = qint64(double(systemMemoryTotal) * 0.8);
    return sizeBytes > limit;
}

QString deleteMessage(const LocalModel& model) {
    return QStringLiteral("Delete ") + model.displayName() + QStringLiteral("? This removes ") +
           fileByteCount(model.sizeBytes) + QStringLiteral(" from disk.");
}

}  // namespace quorlan::models
