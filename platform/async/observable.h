/*
 * Holds one value and emits changed() when set() is given a different one, so T needs operator==.
 */
#pragma once

#include <utility>

#include "platform/async/notifier.h"

// A value that notifies its listeners when it changes.
template <typename T>
class Observable : public Notifier {
public:
    explicit Observable(T initial = T{}, QObject* parent = nullptr)
        : Notifier(parent), value_(std::move(initial)) {}

    const T& value() const { return value_; }

    void set(T value) {
        if (value == value_) return;
        // Stored before notifying, so listeners that call value() read the new one.
        value_ = std::move(value);
        notifyListeners();
    }

private:
    T value_;
};
