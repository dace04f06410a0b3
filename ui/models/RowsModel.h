// A list model of plain rows (one QVariantMap each) for the screens' repeaters: a new list
// removes, inserts, moves and changes rows by their ids, so rows that stay keep their place.
#pragma once

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QVariantMap>

namespace quorlan::models {

class RowsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the view models")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    // `roles`: the keys of every row, exposed to QML under these names; `idKey` identifies a row.
    RowsModel(QList<QByteArray> roles, QByteArray idKey, QObject* parent = nullptr);

    void setRows(const QList<QVariantMap>& rows);
    const QList<QVariantMap>& rows() const { return rows_; }
    int count() const { return int(rows_.size()); }
    // The row with this id, empty when there is none.
    Q_INVOKABLE QVariantMap row(const QString& id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    QList<QByteArray> roles_;
    QByteArray idKey_;
    QList<QVariantMap> rows_;
};

}  // namespace quorlan::models
