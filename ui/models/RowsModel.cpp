#include "ui/models/RowsModel.h"

#include <QSet>

namespace quorlan::models {

RowsModel::RowsModel(QList<QByteArray> roles, QByteArray idKey, QObject* parent)
    : QAbstractListModel(parent), roles_(std::move(roles)), idKey_(std::move(idKey)) {}

void RowsModel::setRows(const QList<QVariantMap>& rows) {
    const QString key = QString::fromLatin1(idKey_);
    const qsizetype before = rows_.size();
    QSet<QString> wanted;
    for (const QVariantMap& r : rows) wanted.insert(r.value(key).toString());
    if (wanted.size() != rows.size()) {  // ids that repeat cannot be followed row by row
        beginResetModel();
        rows_ = rows;
        endResetModel();
        if (rows_.size() != before) emit countChanged();
        return;
    }

    // Rows that stay keep their delegates, so a view keeps its place, the pointer's card
    // and its open menus while rows come, go and change around them.
    for (qsizetype i = rows_.size() - 1; i >= 0; --i) {
        if (wanted.contains(rows_[i].value(key).toString())) continue;
        beginRemoveRows({}, int(i), int(i));
        rows_.removeAt(i);
        endRemoveRows();
    }
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QString id = rows[i].value(key).toString();
        qsizetype at = i;
        while (at < rows_.size() && rows_[at].value(key).toString() != id) ++at;
        if (at == rows_.size()) {
            beginInsertRows({}, int(i), int(i));
            rows_.insert(i, rows[i]);
            endInsertRows();
            continue;
        }
        if (at != i) {
            beginMoveRows({}, int(at), int(at), {}, int(i));
            rows_.move(at, i);
            endMoveRows();
        }
        if (rows_[i] == rows[i]) continue;
        QList<int> changed;
        for (int r = 0; r < roles_.size(); ++r) {
            const QString name = QString::fromLatin1(roles_[r]);
            if (rows[i].value(name) != rows_[i].value(name)) changed.append(Qt::UserRole + 1 + r);
        }
        rows_[i] = rows[i];
        emit dataChanged(index(int(i)), index(int(i)), changed);
    }
    if (rows_.size() != before) emit countChanged();
}

QVariantMap RowsModel::row(const QString& id) const {
    const QString key = QString::fromLatin1(idKey_);
    for (const auto& r : rows_)
        if (r.value(key).toString() == id) return r;
    return {};
}

int RowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant RowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_.size()) return {};
    const int r = role - Qt::UserRole - 1;
    if (r < 0 || r >= roles_.size()) return {};
    return rows_[index.row()].value(QString::fromLatin1(roles_[r]));
}

QHash<int, QByteArray> RowsModel::roleNames() const {
    QHash<int, QByteArray> names;
    for (int r = 0; r < roles_.size(); ++r) names.insert(Qt::UserRole + 1 + r, roles_[r]);
    return names;
}

}  // namespace quorlan::models
