// Frames of a change fan-out are built around a payload encoded once: the topic, event and join ref
// around it must come out as the JSON they are, whatever characters they hold. No backend needed.

#include "backend/gateway/realtime_envelope.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

using Version = RealtimeEnvelope::Version;

// Frames are parsed back instead of compared as text, so any valid way of escaping a name passes,
// while a missing escape breaks the parse or changes the name.
TEST(RealtimeEnvelopeTest, NamesAroundAnEncodedPayloadReadBackAsTheyWere) {
    // Quotes, backslashes and characters below 0x20 must be escaped in JSON; 0x7f, non-ASCII
    // letters and slashes may stand as they are.
    const QString names[] = {
        QStringLiteral("realtime:chat:0b6f3c2e-1d2a-4e5f-9a8b-7c6d5e4f3a2b"),
        QStringLiteral("realtime:"),
        QStringLiteral("a\"quote"),
        QStringLiteral("back\\slash"),
        QStringLiteral("tab\there"),
        QStringLiteral("line\nbreak"),
        QString(QChar(0x7f)) + QStringLiteral("del"),
        QString(QChar(0x01)),
        QStringLiteral("señal"),
        QStringLiteral("emoji \U0001F600"),
        QStringLiteral("slash/and<html>"),
    };
    // Compact, with keys in alphabetical order, because that is how Qt writes it again for the
    // comparison at the end.
    const QByteArray payload = R"({"data":{"record":{"body":"hola"}},"ids":[1,2]})";
    for (const Version version : {Version::V1, Version::V2}) {
        for (const QString& name : names) {
            const QByteArray frame = RealtimeEnvelope::encodeTextWith(
                version, name, name, QStringLiteral("postgres_changes"), payload);
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(frame, &error);
            ASSERT_EQ(error.error, QJsonParseError::NoError) << frame.toStdString();
            QJsonValue topic, joinRef, data;
            if (version == Version::V1) {
                topic = doc.object().value("topic");
                joinRef = doc.object().value("join_ref");
                data = doc.object().value("payload");
            } else {
                // The V2 frame is an array of join ref, ref, topic, event and payload, so position
                // replaces the key names of V1.
                topic = doc.array().at(2);
                joinRef = doc.array().at(0);
                data = doc.array().at(4);
            }
            EXPECT_EQ(topic.toString(), name) << frame.toStdString();
            EXPECT_EQ(joinRef.toString(), name) << frame.toStdString();
            // toObject() gives an empty object for anything else, so a payload wrapped as a string
            // would fail here.
            EXPECT_EQ(QJsonDocument(data.toObject()).toJson(QJsonDocument::Compact), payload);
        }
    }
}

}  // namespace
