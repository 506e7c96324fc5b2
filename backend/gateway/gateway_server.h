#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <unordered_map>

#include "backend/gateway/gateway_reply.h"
#include "backend/gateway/gateway_request.h"
#include "backend/gateway/gateway_settings.h"

class QTcpServer;
class QTcpSocket;

// Open connections per client address, over every server and thread of the process.
class ConnectionCounter {
public:
    // The address's count with this connection.
    int add(const QHostAddress& peer);
    void remove(const QHostAddress& peer);

private:
    QMutex mutex_;
    QHash<QHostAddress, int> counts_;
};

// The HTTP/1.1 front of one thread: reads each request off its socket (refusing oversized or stalled
// ones before they are buffered), hands it to the dispatcher and writes the replies back in request
// order. Storage uploads are written to disk as they arrive.
class GatewayServer : public QObject {
    Q_OBJECT
public:
    // Called on the server's thread, once.
    using Respond = std::function<void(GatewayReply)>;
    using Dispatcher = std::function<void(GatewayRequest, Respond)>;

    GatewayServer(Dispatcher dispatcher, GatewaySettings::ConnectionLimits limits,
                  std::shared_ptr<ConnectionCounter> counter, QObject* parent = nullptr);

    // Serves the connections `listener` accepts (a plain or a TLS listener of this thread).
    void listenOn(QTcpServer* listener);
    // Serves a connected socket of this thread; `counted` when the counter has it already. The count is
    // given back when the socket goes.
    void adopt(QTcpSocket* socket, bool counted);

    // Address of the realtime socket.
    static constexpr const char* realtimePath = "/realtime/v1/websocket";
    // Takes over each websocket upgrade of the realtime address, its head still unread on the socket:
    // it accepts the socket or writes a refusal.
    using Upgrade = std::function<void(const GatewayRequest&, QTcpSocket*)>;
    void setRealtimeGate(Upgrade gate) { realtimeGate_ = std::move(gate); }
    // Names the folder where a request's body is written as it arrives, instead of being held in
    // memory whole; empty for the requests that keep theirs in memory.
    using BodyFolder = std::function<QString(const QByteArray& method, const QByteArray& rawPath)>;
    void setBodyFolder(BodyFolder folder) { bodyFolder_ = std::move(folder); }
    const GatewaySettings::ConnectionLimits& limits() const { return limits_; }
    ConnectionCounter& counter() { return *counter_; }

private:
    struct Outgoing {
        QByteArray head;
        QByteArray body;  // unless it comes from a file
        std::shared_ptr<QFile> file;
        qint64 fileLeft = 0;
        bool closeAfter = false;
    };
    // A request whose body is on its way, into memory or into a file.
    struct Incoming {
        GatewayRequest request;
        std::shared_ptr<GatewayBodyFile> bodyFile;
        std::unique_ptr<QFile> file;
        qint64 left = 0;    // of a sized body
        qint64 stored = 0;  // of a chunked one
        qint64 chunkLeft = 0;
        enum class Chunk { Size, Data, DataEnd, Trailer } chunk = Chunk::Size;
        QByteArray line;  // a chunk-size or trailer line so far
        quint64 ticket = 0;
        bool head = false;
        bool keepAlive = true;
    };
    struct Connection {
        enum class State { Head, Body, Chunked, Upgraded, Refused };
        State state = State::Head;
        QByteArray head;  // the current request's head so far
        quint64 requests = 0;
        QElapsedTimer headStarted, lastByte;
        QHostAddress peer;
        QByteArray peerText;  // as requests carry it
        // Not TLS: a reply may go straight to the descriptor.
        bool plain = false;
        std::unique_ptr<Incoming> incoming;
        // Replies
        quint64 nextTicket = 0;
        quint64 nextToWrite = 0;
        QMap<quint64, Outgoing> ready;  // finished replies waiting for earlier ones
        Outgoing streaming;             // the file body being written, with nextToWrite its ticket
        QMetaObject::Connection onRead, onWritten, onClosed;
    };

    void readFrom(QTcpSocket* socket);
    // Each returns false when nothing more can be read now.
    bool readHead(QTcpSocket* socket, Connection& c);
    bool readBody(QTcpSocket* socket, Connection& c);
    bool readChunked(QTcpSocket* socket, Connection& c);
    // Stores body bytes; false (after refusing) when they cannot be stored.
    bool store(QTcpSocket* socket, Connection& c, const QByteArray& bytes);
    void complete(QTcpSocket* socket, Connection& c);
    void refuse(QTcpSocket* socket, Connection& c, int status, const char* message);
    void cutOff(QTcpSocket* socket, Connection& c);
    void sweep();
    void dispatch(QTcpSocket* socket, quint64 ticket, GatewayRequest request, bool head, bool keepAlive);
    void finish(QTcpSocket* socket, quint64 ticket, Outgoing reply);
    void drain(QTcpSocket* socket);
    // Queues or sends a reply's head and in-memory body, after anything already queued.
    static void send(QTcpSocket* socket, bool plain, const QByteArray& head, const QByteArray& body);
    // The status line and headers.
    static QByteArray headOf(const GatewayReply& reply, bool keepAlive);
    static bool bodyless(const GatewayReply& reply) {
        return reply.status == 204 || reply.status == 304 || reply.status < 200;
    }

    Dispatcher dispatcher_;
    Upgrade realtimeGate_;
    BodyFolder bodyFolder_;
    GatewaySettings::ConnectionLimits limits_;
    std::shared_ptr<ConnectionCounter> counter_;
    std::unordered_map<QTcpSocket*, Connection> connections_;
    QTimer sweep_;
};
