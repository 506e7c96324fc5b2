/*
 * Applies a new list to the model as the row signals a view needs to follow it. setItems() works
 * in a fixed order: it drops duplicates, removes rows that are gone, moves the remaining ones,
 * inserts new ones and finally updates values. Each step relies on the one before, and rows_
 * serves as the id lookup in between. Outside setItems() that index is built on demand by rowOf().
 */
#include "app/widgets/kit/keyed_list_model.h"

#include <QSet>
#include <algorithm>
#include <vector>

namespace {

// Positions (into seq) of one longest strictly increasing subsequence.
std::vector<int> longestIncreasing(const std::vector<int>& seq) {
    // tails[k] is the smallest value ending an increasing run of length k + 1, and tailAt[k] its
    // position; previous links each position to the one before it in its run. For 2, 0, 1, 3 the
    // result is positions 1, 2, 3.
    std::vector<int> tails, tailAt, previous(seq.size(), -1);
    for (int i = 0; i < int(seq.size()); ++i) {
        const auto it = std::lower_bound(tails.begin(), tails.end(), seq[i]);
        const int len = int(it - tails.begin());
        if (it == tails.end()) {
            tails.push_back(seq[i]);
            tailAt.push_back(i);
        } else {
            *it = seq[i];
            tailAt[len] = i;
        }
        if (len > 0) previous[i] = tailAt[len - 1];
    }
    std::vector<int> result(tails.size());
    // Walks the links back from the end of the longest run, filling the result from last to first.
    for (int k = int(tails.size()) - 1, i = tails.empty() ? -1 : tailAt.back(); k >= 0; --k, i = previous[i])
        result[k] = i;
    return result;
}

}  // namespace

int KeyedListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(items_.size());
}

QVariant KeyedListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= items_.size()) return {};
    const KeyedItem& item = items_.at(index.row());
    switch (role) {
        case IdRole:
            return item.id;
        case ValueRole:
            return item.value;
        case Qt::DisplayRole:
            // A map is displayed by its "text" entry, any other value as it is.
            return item.value.typeId() == QMetaType::QVariantMap
                       ? item.value.toMap().value(QStringLiteral("text"))
                       : item.value;
        default:
            return {};
    }
}

QHash<int, QByteArray> KeyedListModel::roleNames() const {
    auto names = QAbstractListModel::roleNames();
    names.insert(IdRole, "id");
    names.insert(ValueRole, "value");
    return names;
}

int KeyedListModel::rowOf(const QString& id) const {
    if (!indexed_) reindex();
    return rows_.value(id, -1);
}

void KeyedListModel::reindex() const {
    indexed_ = true;
    rows_.clear();
    rows_.reserve(items_.size());
    for (int i = 0; i < items_.size(); ++i) rows_.insert(items_.at(i).id, i);
}

void KeyedListModel::setItems(const QList<KeyedItem>& incoming) {
    QList<KeyedItem> target;
    target.reserve(incoming.size());
    QHash<QString, int> targetRow;
    for (const auto& item : incoming) {
        // The steps below match rows by id alone, so an id may stand for only one row.
        if (targetRow.contains(item.id)) continue;
        targetRow.insert(item.id, int(target.size()));
        target.append(item);
    }

    // Removals, bottom up, one signal per contiguous run.
    for (int i = int(items_.size()) - 1; i >= 0;) {
        if (targetRow.contains(items_.at(i).id)) {
            --i;
            continue;
        }
        int first = i;
        while (first > 0 && !targetRow.contains(items_.at(first - 1).id)) --first;
        beginRemoveRows({}, first, i);
        items_.remove(first, i - first + 1);
        endRemoveRows();
        i = first - 1;
    }
    // The moves look up rows here, so the index must match the list after the removals.
    reindex();

    // Moves: the longest run already in target order stays; every other row moves once, right
    // after its nearest kept predecessor in the target order.
    std::vector<int> order;
    order.reserve(items_.size());
    for (const auto& item : items_) order.push_back(targetRow.value(item.id));
    QSet<QString> staying;
    for (int pos : longestIncreasing(order)) staying.insert(items_.at(pos).id);
    QString previousId;
    for (const auto& item : target) {
        const int from = rows_.value(item.id, -1);
        if (from < 0) continue;  // new, inserted below
        if (!staying.contains(item.id)) {
            // From C, A, B, D to A, B, C, D only C moves: B is at row 2, so to is 3, and C goes
            // from row 0 to row 2.
            const int to = previousId.isEmpty() ? 0 : rows_.value(previousId) + 1;
            // Either value means the row is already in place, and beginMoveRows() rejects such a
            // move.
            if (to != from && to != from + 1) {
                // beginMoveRows() counts the destination with the row still in its old place,
                // QList::move() with it taken out.
                const int at = to > from ? to - 1 : to;
                beginMoveRows({}, from, from, {}, to);
                items_.move(from, at);
                endMoveRows();
                // Only the rows between the two places shifted.
                for (int r = std::min(from, at); r <= std::max(from, at); ++r) rows_[items_.at(r).id] = r;
            }
        }
        previousId = item.id;
    }

    // Inserts, in target order, one signal per contiguous run; then changed values.
    for (int i = 0; i < target.size();) {
        if (rows_.contains(target.at(i).id)) {
            ++i;
            continue;
        }
        int last = i;
        while (last + 1 < target.size() && !rows_.contains(target.at(last + 1).id)) ++last;
        // Everything before i already matches the target, so target positions are also the model's
        // rows.
        beginInsertRows({}, i, last);
        for (int k = i; k <= last; ++k) items_.insert(k, target.at(k));
        endInsertRows();
        reindex();
        i = last + 1;
    }
    // The index is released here; the next rowOf() builds a new one.
    rows_ = {};
    indexed_ = false;
    // Spare room above a quarter of the size is given back: 100 items at capacity 126 are
    // squeezed, at 125 not.
    if (items_.capacity() > items_.size() + items_.size() / 4) items_.squeeze();
    for (int i = 0; i < target.size(); ++i) {
        // Both lists now hold the same ids in the same order, so comparing row by row is enough.
        if (items_.at(i).value == target.at(i).value) continue;
        items_[i].value = target.at(i).value;
        emit dataChanged(index(i), index(i));
    }
}
