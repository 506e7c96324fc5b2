#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

// The backend's answer to this device's claim on the account.
struct DeviceClaim {
    bool ok = false;
    // Platform code of the device that holds the account.
    std::optional<QString> platform;
    // When that device was last seen, in local time.
    std::optional<QDateTime> lastSeen;

    static DeviceClaim granted() { return {true, std::nullopt, std::nullopt}; }
    bool operator==(const DeviceClaim&) const = default;
};
