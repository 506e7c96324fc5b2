/*
 * Holds one position update with the time until which it counts as live. fromMap fills Fields from
 * a row or an opened map, and isLive compares the stored end with a given moment.
 */
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

// A live-location update: a row of `live_locations`, or the map opened from a sealed row.
class LiveLocation {
public:
    static constexpr char kRecordName[] = "LiveLocation";

    struct Fields {
        QString messageId{};
        QString userId{};
        double lat = 0;
        double lng = 0;
        QDateTime liveUntil{};
        QDateTime updatedAt{};
    };

    explicit LiveLocation(Fields fields) : f_(std::move(fields)) {}
    static LiveLocation fromMap(const QJsonObject& row);

    const Fields& fields() const { return f_; }
    const QString& messageId() const { return f_.messageId; }
    const QString& userId() const { return f_.userId; }
    double lat() const { return f_.lat; }
    double lng() const { return f_.lng; }
    const QDateTime& liveUntil() const { return f_.liveUntil; }
    const QDateTime& updatedAt() const { return f_.updatedAt; }

    // The end itself no longer counts as live: with liveUntil equal to now this is false. Pass one
    // now when checking several locations, so they are judged at the same instant.
    bool isLive(const QDateTime& now = QDateTime::currentDateTime()) const { return f_.liveUntil > now; }

private:
    Fields f_;
};
