#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// A map keyed by text that lists its entries in the order they were first inserted.
template <typename V>
class InsertionMap {
public:
    bool contains(const QString& key) const { return values_.contains(key); }
    const V* find(const QString& key) const {
        auto it = values_.constFind(key);
        return it == values_.cend() ? nullptr : &it.value();
    }
    // Replacing keeps the entry's place.
    void insert(const QString& key, V value) {
        if (!values_.contains(key)) order_.append(key);
        values_.insert(key, std::move(value));
    }
    bool remove(const QString& key) {
        if (!values_.remove(key)) return false;
        order_.removeOne(key);
        return true;
    }
    void clear() {
        values_.clear();
        order_.clear();
    }
    qsizetype size() const { return order_.size(); }
    bool isEmpty() const { return order_.isEmpty(); }
    const QStringList& keys() const { return order_; }

private:
    QHash<QString, V> values_;
    QStringList order_;
};
