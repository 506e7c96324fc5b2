/*
 * Turns websocket frames into RealtimeMessage values and back. Text frames are JSON in one of two
 * shapes, an object for V1 and a five-element array for V2, so the version that versionOf settles
 * has to be passed to the text functions. Binary frames carry user broadcasts behind a short
 * header of byte lengths and take no version. Malformed input comes back as nullopt, and no state
 * is kept between calls.
 */
#include "backend/gateway/realtime_envelope.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace {

constexpr quint8 kUserBroadcastPush = 3;
constexpr quint8 kUserBroadcast = 4;
constexpr quint8 kJsonEncoding = 1;

// A ref is a string; clients that send numbers get them back as the same text.
QJsonValue refValue(const QJsonValue& v) {
    if (v.isString()) return v;
    // Seventeen significant digits keep whole numbers up to 2^53 exact and out of exponent form:
    // 1234567 stays "1234567", where the default six digits would give "1.23457e+06".
    if (v.isDouble()) return QString::number(v.toDouble(), 'g', 17);
    // A missing ref, or one of another type, becomes null, so decoded refs are either strings or
    // null.
    return QJsonValue::Null;
}

}  // namespace

std::optional<RealtimeEnvelope::Version> RealtimeEnvelope::versionOf(const QString& vsn) {
    // A client that names no version gets V1; other values must match exactly, so "2.0" is
    // refused.
    if (vsn.isEmpty() || vsn == QLatin1String("1.0.0")) return Version::V1;
    if (vsn == QLatin1String("2.0.0")) return Version::V2;
    return std::nullopt;
}

std::optional<RealtimeMessage> RealtimeEnvelope::decodeText(Version version, const QByteArray& frame) {
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(frame, &err);
    if (err.error != QJsonParseError::NoError) return std::nullopt;
    RealtimeMessage m;
    if (version == Version::V1) {
        if (!doc.isObject()) return std::nullopt;
        const QJsonObject o = doc.object();
        m.joinRef = refValue(o.value(QLatin1String("join_ref")));
        m.ref = refValue(o.value(QLatin1String("ref")));
        m.topic = o.value(QLatin1String("topic")).toString();
        m.event = o.value(QLatin1String("event")).toString();
        m.payload = o.value(QLatin1String("payload"));
    } else {
        if (!doc.isArray()) return std::nullopt;
        const QJsonArray a = doc.array();
        if (a.size() != 5) return std::nullopt;
        m.joinRef = refValue(a.at(0));
        m.ref = refValue(a.at(1));
        m.topic = a.at(2).toString();
        m.event = a.at(3).toString();
        m.payload = a.at(4);
    }
    // toString() gives an empty string for a missing or non-string value, so this also refuses a
    // topic sent as a number.
    if (m.topic.isEmpty() || m.event.isEmpty()) return std::nullopt;
    // Only V1 can get here without a payload, as the V2 array must have five elements. An explicit
    // null stays null.
    if (m.payload.isUndefined()) m.payload = QJsonObject();
    return m;
}

// Layout: a kind byte, five length bytes, an encoding byte, then join ref, ref, topic, event and
// metadata in that order; whatever remains is the body.
std::optional<RealtimeMessage> RealtimeEnvelope::decodeBinary(const QByteArray& frame) {
    if (frame.size() < 7 || quint8(frame[0]) != kUserBroadcastPush) return std::nullopt;
    // The casts matter where char is signed: a length of 200 would otherwise read as -56.
    const int joinRefLen = quint8(frame[1]);
    const int refLen = quint8(frame[2]);
    const int topicLen = quint8(frame[3]);
    const int eventLen = quint8(frame[4]);
    const int metaLen = quint8(frame[5]);
    const quint8 encoding = quint8(frame[6]);
    int at = 7;
    // Must come before take, which reads from the raw pointer unchecked. Lengths 1, 1, 5, 4 and 0
    // need at least 7 + 11 = 18 bytes; the body may be empty.
    if (frame.size() < at + joinRefLen + refLen + topicLen + eventLen + metaLen) return std::nullopt;
    // The client writes each character as one byte.
    auto take = [&](int n) {
        // Each call moves `at` forward, so the calls below have to follow the order of the fields
        // in the frame.
        const QString s = QString::fromLatin1(frame.constData() + at, n);
        at += n;
        return s;
    };
    RealtimeMessage m;
    const QString joinRef = take(joinRefLen);
    const QString ref = take(refLen);
    m.joinRef = joinRef.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(joinRef);
    m.ref = ref.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(ref);
    m.topic = take(topicLen);
    m.userEvent = take(eventLen);
    at += metaLen;  // metadata the client chose to pass along; nothing here reads it
    m.event = QStringLiteral("broadcast");
    const QByteArray body = frame.mid(at);
    QJsonObject payload{{QStringLiteral("type"), QStringLiteral("broadcast")},
                        {QStringLiteral("event"), m.userEvent}};
    if (encoding == kJsonEncoding) {
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
        if (err.error != QJsonParseError::NoError) {
            // fromJson takes only objects and arrays; scalars come wrapped.
            const QJsonDocument wrapped = QJsonDocument::fromJson("[" + body + "]", &err);
            // The size check stops the brackets from making bad input valid: `5` gives one element
            // and passes, while `1,2` gives two and an empty body none.
            if (err.error != QJsonParseError::NoError || wrapped.array().size() != 1) return std::nullopt;
            payload.insert(QStringLiteral("payload"), wrapped.array().at(0));
        } else {
            payload.insert(QStringLiteral("payload"),
                           doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
        }
    } else {
        // With any other encoding the body stays undecoded in `bytes`, and the payload object
        // holds just the type and event.
        m.rawBroadcast = true;
        m.bytes = body;
    }
    m.payload = payload;
    if (m.topic.isEmpty()) return std::nullopt;
    return m;
}

QByteArray RealtimeEnvelope::encodeText(Version version, const RealtimeMessage& m) {
    if (version == Version::V1) {
        QJsonObject o{{QStringLiteral("topic"), m.topic},
                      {QStringLiteral("event"), m.event},
                      {QStringLiteral("payload"), m.payload},
                      {QStringLiteral("ref"), m.ref.isString() ? m.ref : QJsonValue(QJsonValue::Null)}};
        // V1 leaves out an absent join_ref, whereas V2 must put null there to keep the other
        // elements in position.
        if (m.joinRef.isString()) o.insert(QStringLiteral("join_ref"), m.joinRef);
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    }
    const QJsonArray a{m.joinRef.isString() ? m.joinRef : QJsonValue(QJsonValue::Null),
                       m.ref.isString() ? m.ref : QJsonValue(QJsonValue::Null), m.topic, m.event, m.payload};
    return QJsonDocument(a).toJson(QJsonDocument::Compact);
}

QByteArray RealtimeEnvelope::jsonString(const QString& s) {
    // Topics, events and join refs are nearly always plain ASCII, which needs no escaping; every frame
    // of a fan-out names them.
    const bool plain = std::all_of(s.cbegin(), s.cend(), [](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() < 0x7f && c != u'"' && c != u'\\';
    });
    if (plain) return '"' + s.toLatin1() + '"';
    // Qt does the escaping on a one-element array, and dropping the outer brackets leaves just the
    // quoted string.
    const QByteArray wrapped = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

// Builds the frame by joining text, so a payload serialized once can serve many receivers.
// `payloadJson` goes in as it is and must already be valid JSON. A null `joinRef` means none,
// while an empty one is sent as "".
QByteArray RealtimeEnvelope::encodeTextWith(Version version, const QString& joinRef, const QString& topic,
                                            const QString& event, const QByteArray& payloadJson) {
    const QByteArray jr = joinRef.isNull() ? QByteArray("null") : jsonString(joinRef);
    QByteArray out;
    out.reserve(payloadJson.size() + topic.size() + event.size() + 64);
    if (version == Version::V1) {
        out += "{\"event\":" + jsonString(event);
        if (!joinRef.isNull()) out += ",\"join_ref\":" + jr;
        out += ",\"payload\":" + payloadJson + ",\"ref\":null,\"topic\":" + jsonString(topic) + '}';
        return out;
    }
    out += '[' + jr + ",null," + jsonString(topic) + ',' + jsonString(event) + ',' + payloadJson + ']';
    return out;
}

std::optional<QByteArray> RealtimeEnvelope::encodeBroadcast(const QString& topic, const QString& userEvent,
                                                            const QByteArray& payload, bool payloadIsJson) {
    const QByteArray t = topic.toUtf8();
    const QByteArray e = userEvent.toUtf8();
    // Each length has to fit in one byte and counts UTF-8 bytes, not characters: 128 times "é" is
    // 256 bytes and is refused.
    if (t.size() > 255 || e.size() > 255) return std::nullopt;
    QByteArray out;
    out.reserve(5 + t.size() + e.size() + payload.size());
    out.append(char(kUserBroadcast));
    // Topic "room" and event "hi" with a JSON payload give the header 4, 4, 2, 0, 1.
    out.append(char(t.size()));
    out.append(char(e.size()));
    out.append(char(0));  // no metadata
    out.append(char(payloadIsJson ? kJsonEncoding : 0));
    out.append(t);
    out.append(e);
    out.append(payload);
    return out;
}
