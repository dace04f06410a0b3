#include "ui/models/RowsModel.h"

namespace quorlan::models {

RowsModel::RowsModel(QList<QByteArray> roles, QByteArray idKey, QObject* parent)
    : QAbstractListModel(parent), roles_(std::move(roles)), idKey_(std::move(idKey)) {}

void RowsModel::setRows(const QList<QVariantMap>& rows) {
    const QString key = QString::fromLatin1(idKey_);
    bool sameIds = rows.size() == rows_.size();
    for (qsizetype i = 0; sameIds && i < rows.size(); ++i) sameIds = rows[i].value(key) == rows_[i].value(key);
    if (!sameIds) {
        const bool countChanges = rows.size() != rows_.size();
        beginResetModel();
        rows_ = rows;
        endResetModel();
        if (countChanges) emit countChanged();
        return;
    }
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (rows[i] == rows_[i]) continue;
        QList<int> changed;
        for (int r = 0; r < roles_.size(); ++r) {
            const QString name = QString::fromLatin1(roles_[r]);
            if (rows[i].value(name) != rows_[i].value(name)) changed.append(Qt::UserRole + 1 + r);
        }
        rows_[i] = rows[i];
        emit dataChanged(index(int(i)), index(int(i)), changed);
    }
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
