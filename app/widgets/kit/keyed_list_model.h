#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

struct KeyedItem {
    QString id;
    QVariant value;
};

// A one-column list of values keyed by a stable id. A whole new list (what the streams
// deliver) is applied as removals, moves, inserts and changes by id, never as a reset, so
// views keep their position and focus across reloads.
class KeyedListModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int IdRole = Qt::UserRole + 1;
    static constexpr int ValueRole = Qt::UserRole + 2;

    using QAbstractListModel::QAbstractListModel;

    // Later duplicates of an id are dropped.
    void setItems(const QList<KeyedItem>& items);
    const QList<KeyedItem>& items() const { return items_; }
    int rowOf(const QString& id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    void reindex() const;

    QList<KeyedItem> items_;
    // Id to row: kept while a new list is applied, otherwise built only when asked.
    mutable QHash<QString, int> rows_;
    mutable bool indexed_ = false;
};
