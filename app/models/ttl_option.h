#pragma once

#include <QList>
#include <QString>
#include <optional>

// One choice of a chat's disappearing-message time; no seconds means "off".
struct TtlOption {
    QString label;
    std::optional<int> seconds;

    bool operator==(const TtlOption&) const = default;
};

// The seven choices, in the order the screens offer them.
const QList<TtlOption>& ttlOptions();

// The label of a disappearing-message time, also for values outside the fixed choices.
QString ttlLabel(std::optional<int> seconds);
