#pragma once

#include <QString>
#include <chrono>
#include <functional>

// What one snack bar shows. Persistent ones stay until closed by their action, by a newer one or
// by whoever showed them.
struct SnackBar {
    QString text;
    QString actionLabel;
    std::function<void()> onAction;
    std::chrono::milliseconds duration{4000};
    bool persistent = false;
};
