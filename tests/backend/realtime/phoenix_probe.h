/*
 * Opens a WebSocket to the realtime address, writes numbered Phoenix messages and decodes what
 * arrives into `frames`. The constructor only begins to connect, so waitOpen() comes before the
 * first push(). push() returns the ref it used and waitReply() finds the answer by it; join() does
 * both. The waits search the stored frames, so an answer that came before the wait is found as
 * well.
 */
#pragma once

// A bare Phoenix client for the realtime socket: it sends exactly the frames a test writes and keeps
// every frame the server sends, so the wire format itself can be checked.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <functional>
#include <memory>
#include <optional>

#include "tests/support/test_support.h"

namespace realtime_test {

// The refs and payload stay JSON values, so a test can tell null or absent from an empty string.
struct Frame {
    QString topic;
    QString event;
    QJsonValue payload;
    QJsonValue ref;
    QJsonValue joinRef;
    bool binary = false;
    QByteArray raw;  // binary frames as received
};

class PhoenixProbe {
public:
    // The handlers capture `this`, so the probe must stay where it was built. They are connected
    // before open(), so that no early frame or close is missed.
    PhoenixProbe(const QString& baseUrl, const QString& apiKey, const QString& vsn = QStringLiteral("1.0.0"))
        : vsn_(vsn), socket_(std::make_unique<QWebSocket>()) {
        QUrl url(baseUrl);
        url.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
        url.setPath(QStringLiteral("/realtime/v1/websocket"));
        QUrlQuery q;
        // An empty key leaves the parameter out altogether, which lets a test connect without one.
        if (!apiKey.isEmpty()) q.addQueryItem(QStringLiteral("apikey"), apiKey);
        q.addQueryItem(QStringLiteral("vsn"), vsn);
        url.setQuery(q);
        QObject::connect(socket_.get(), &QWebSocket::textMessageReceived,
                         [this](const QString& text) { frames.push_back(decode(text.toUtf8())); });
        QObject::connect(socket_.get(), &QWebSocket::binaryMessageReceived,
                         [this](const QByteArray& bytes) { frames.push_back(decodeBinary(bytes)); });
        QObject::connect(socket_.get(), &QWebSocket::disconnected, [this]() { closed = true; });
        socket_->open(url);
    }

    // A close ends the wait as well, so a refused connection does not use up the ten seconds; the
    // second look at the state tells the two apart.
    bool waitOpen() {
        return testing_support::waitUntil(
                   [this] { return socket_->state() == QAbstractSocket::ConnectedState || closed; },
                   std::chrono::seconds(10)) &&
               socket_->state() == QAbstractSocket::ConnectedState;
    }

    QString push(const QString& topic, const QString& event, const QJsonValue& payload,
                 const QString& joinRef = {}) {
        const QString ref = QString::number(++ref_);
        // The array form needs a null here to keep the later positions in place, while the object
        // form simply leaves the key out.
        const QJsonValue jr = joinRef.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(joinRef);
        QByteArray text;
        if (vsn_ == QLatin1String("2.0.0")) {
            text = QJsonDocument(QJsonArray{jr, ref, topic, event, payload}).toJson(QJsonDocument::Compact);
        } else {
            QJsonObject o{{"topic", topic}, {"event", event}, {"payload", payload}, {"ref", ref}};
            if (!joinRef.isEmpty()) o.insert("join_ref", joinRef);
            text = QJsonDocument(o).toJson(QJsonDocument::Compact);
        }
        socket_->sendTextMessage(QString::fromUtf8(text));
        return ref;
    }

    // Sent as given: the test writes the whole frame, header included, and no ref is assigned.
    void sendBinary(const QByteArray& bytes) { socket_->sendBinaryMessage(bytes); }

    // The first frame from `from` on that matches.
    std::optional<Frame> waitFor(const std::function<bool(const Frame&)>& match,
                                 std::chrono::milliseconds bound = std::chrono::seconds(10),
                                 size_t from = 0) {
        // Holds a copy, since `frames` may move its elements when it grows. It stays empty if the
        // time runs out.
        std::optional<Frame> found;
        testing_support::waitUntil(
            [&] {
                // Each poll searches again from `from`. Pass frames.size() taken before an action
                // to ignore what came earlier.
                for (size_t i = from; i < frames.size(); ++i)
                    if (match(frames[i])) {
                        found = frames[i];
                        return true;
                    }
                return false;
            },
            bound);
        return found;
    }

    std::optional<Frame> waitReply(const QString& ref,
                                   std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        // Searching from the start is fine, because push() gives no ref twice.
        return waitFor(
            [&](const Frame& f) { return f.event == QLatin1String("phx_reply") && f.ref.toString() == ref; },
            bound);
    }

    // Joins and returns the reply; `joinRef` receives the ref used.
    std::optional<Frame> join(const QString& topic, const QJsonObject& config, const QString& token,
                              QString* joinRef = nullptr) {
        QJsonObject payload{{"config", config}};
        if (!token.isEmpty()) payload.insert("access_token", token);
        // The number push() is about to assign, so that the join's ref and join ref are equal:
        // both `1` on a new probe. Nothing may be pushed in between.
        const QString ref = QString::number(ref_ + 1);
        push(topic, QStringLiteral("phx_join"), payload, ref);
        if (joinRef) *joinRef = ref;
        return waitReply(ref);
    }

    // Does not wait: it copies what has arrived so far, in order of arrival.
    std::vector<Frame> on(const QString& topic, const QString& event) const {
        std::vector<Frame> out;
        for (const auto& f : frames)
            if (f.topic == topic && f.event == event) out.push_back(f);
        return out;
    }

    QWebSocket& socket() { return *socket_; }

    std::vector<Frame> frames;
    bool closed = false;

private:
    Frame decode(const QByteArray& text) const {
        Frame f;
        const QJsonDocument doc = QJsonDocument::fromJson(text);
        // The shape of the message decides, not the version asked for. Text that is not JSON still
        // becomes a frame, with empty fields.
        if (doc.isArray()) {
            const QJsonArray a = doc.array();
            f.joinRef = a.at(0);
            f.ref = a.at(1);
            f.topic = a.at(2).toString();
            f.event = a.at(3).toString();
            f.payload = a.at(4);
        } else {
            const QJsonObject o = doc.object();
            f.joinRef = o.value("join_ref");
            f.ref = o.value("ref");
            f.topic = o.value("topic").toString();
            f.event = o.value("event").toString();
            f.payload = o.value("payload");
        }
        return f;
    }

    // Server broadcasts (kind 4): topic, event, metadata, encoding, then the payload.
    static Frame decodeBinary(const QByteArray& b) {
        Frame f;
        f.binary = true;
        f.raw = b;
        // A short frame or one of another kind keeps just its raw bytes, with topic and event
        // empty.
        if (b.size() < 5 || quint8(b[0]) != 4) return f;
        // Read as unsigned, since a length above 127 would turn negative where char is signed.
        // With lengths 3, 2 and 0 the topic is bytes 5 to 7, the event 8 to 9, and the payload
        // starts at 10.
        const int tl = quint8(b[1]), el = quint8(b[2]), ml = quint8(b[3]);
        const bool json = quint8(b[4]) == 1;
        f.topic = QString::fromUtf8(b.mid(5, tl));
        f.event = QStringLiteral("broadcast");
        const QString userEvent = QString::fromUtf8(b.mid(5 + tl, el));
        const QByteArray body = b.mid(5 + tl + el + ml);
        // The sender's event name goes inside the payload, while the frame's own event is
        // `broadcast`.
        QJsonObject payload{{"type", "broadcast"}, {"event", userEvent}};
        // The brackets make an array of the body, so a bare number or string can be parsed as a
        // document too. Other bodies are kept as hex.
        if (json)
            payload.insert("payload", QJsonDocument::fromJson("[" + body + "]").array().at(0));
        else
            payload.insert("payload", QString::fromLatin1(body.toHex()));
        f.payload = payload;
        return f;
    }

    QString vsn_;
    std::unique_ptr<QWebSocket> socket_;
    quint64 ref_ = 0;
};

}  // namespace realtime_test
