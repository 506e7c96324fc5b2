#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <optional>

#include "backend/gateway/realtime_message.h"

// The two Phoenix envelopes: 1.0.0 sends one JSON object per text frame; 2.0.0 sends JSON arrays
// [join_ref, ref, topic, event, payload] and carries user broadcasts in binary frames.
class RealtimeEnvelope {
public:
    enum class Version { V1, V2 };

    static std::optional<Version> versionOf(const QString& vsn);

    // Nothing when the frame is not a well-formed message.
    static std::optional<RealtimeMessage> decodeText(Version version, const QByteArray& frame);
    // A client's binary "user broadcast push" (kind 3), turned into a `broadcast` message.
    static std::optional<RealtimeMessage> decodeBinary(const QByteArray& frame);

    // The same frame around a payload already encoded as compact JSON, so that one change is encoded
    // once for all the sockets it goes to.
    static QByteArray encodeTextWith(Version version, const QString& joinRef, const QString& topic,
                                     const QString& event, const QByteArray& payloadJson);
    static QByteArray encodeText(Version version, const RealtimeMessage& message);
    // `s` as a JSON string, quotes included, as the JSON writer gives it.
    static QByteArray jsonString(const QString& s);
    // A server "user broadcast" (kind 4); nothing when a field is too long for its one-byte length.
    static std::optional<QByteArray> encodeBroadcast(const QString& topic, const QString& userEvent,
                                                     const QByteArray& payload, bool payloadIsJson);
};
