#pragma once

#include <QAbstractHttpServer>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QTcpServer>
#include <QTimer>
#include <functional>
#include <memory>

#include "backend/gateway/gateway_reply.h"
#include "backend/gateway/gateway_request.h"
#include "backend/gateway/gateway_settings.h"

class QTcpSocket;

// The HTTP front: copies each request off its socket, hands it to the dispatcher (which answers through a
// callback on the main thread, usually after a database worker) and writes the replies back in request order.
class GatewayServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    // Called on the main thread, once.
    using Respond = std::function<void(GatewayReply)>;
    using Dispatcher = std::function<void(GatewayRequest, Respond)>;

    GatewayServer(Dispatcher dispatcher, GatewaySettings::ConnectionLimits limits, QObject* parent = nullptr);

    // Hands each accepted connection to the server's watch before the HTTP parser reads from it.
    template <typename Base>
    class Listener : public Base {
    public:
        explicit Listener(GatewayServer* server) : Base(server), server_(server) {}
        QTcpSocket* nextPendingConnection() override {
            while (QTcpSocket* s = Base::nextPendingConnection())
                if (server_->watch(s)) return s;
            return nullptr;
        }

    private:
        GatewayServer* server_;
    };

    // Address of the realtime socket. Its upgrades are left to Qt's websocket server (see handleRequest).
    static constexpr const char* realtimePath = "/realtime/v1/websocket";
    // Decides on each upgrade of the realtime address: true hands it on; false after writing a refusal.
    void setRealtimeGate(std::function<bool(const QHttpServerRequest&, QTcpSocket*)> gate) {
        realtimeGate_ = std::move(gate);
    }
    // Names the folder where a request's body is written as it arrives, instead of being held in
    // memory whole; empty for the requests that keep theirs in memory.
    using BodyFolder = std::function<QString(const QByteArray& method, const QByteArray& rawPath)>;
    void setBodyFolder(BodyFolder folder) { bodyFolder_ = std::move(folder); }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    struct Outgoing {
        QByteArray bytes;  // the head, and the body unless it comes from a file
        std::shared_ptr<QFile> file;
        qint64 fileLeft = 0;
        bool closeAfter = false;
    };
    struct SocketQueue {
        quint64 nextTicket = 0;
        quint64 nextToWrite = 0;
        QMap<quint64, Outgoing> ready;  // finished replies waiting for earlier ones
        Outgoing streaming;             // the file body being written, with nextToWrite its ticket
    };

    // What arrives on a connection, followed far enough to refuse oversized or stalled requests
    // before the HTTP parser buffers them.
    // A request taken off the HTTP parser whose body goes to a file.
    struct Upload {
        GatewayRequest request;
        std::shared_ptr<GatewayBodyFile> body;
        QFile file;
        qint64 left = 0;
        quint64 ticket = 0;
        bool keepAlive = true;
    };
    struct Watch {
        enum class State { Head, Body, Chunked, Streaming, Upgraded, Refused };
        State state = State::Head;
        QByteArray head;  // the current request's head so far
        qint64 bodyLeft = 0;
        quint64 requests = 0;  // heads seen whole
        qint64 chunkedBytes = 0;
        QByteArray chunkTail;  // the last bytes of a chunked body, to find its end across reads
        QElapsedTimer headStarted, lastByte;
        QHostAddress peer;
        std::shared_ptr<Upload> upload;  // while Streaming
    };

    bool watch(QTcpSocket* socket);
    void inspect(QTcpSocket* socket);
    // True when the body went (or goes) to a file; false leaves the request to the HTTP parser.
    bool takeUpload(QTcpSocket* socket, Watch& w, const QByteArray& head, qint64 headBytes, qint64 length);
    // Writes what has arrived of the body; false when the socket was refused meanwhile.
    bool streamUpload(QTcpSocket* socket, Watch& w);
    SocketQueue& queueOf(QTcpSocket* socket);
    void dispatch(QTcpSocket* socket, quint64 ticket, GatewayRequest request, bool head, bool keepAlive);
    void refuse(QTcpSocket* socket, Watch& w, int status, const char* message);
    void cutOff(QTcpSocket* socket, Watch& w);
    void sweep();
    void finish(QTcpSocket* socket, quint64 ticket, Outgoing reply);
    void drain(QTcpSocket* socket);
    static QByteArray serialize(const GatewayReply& reply, bool head, bool keepAlive);

    Dispatcher dispatcher_;
    std::function<bool(const QHttpServerRequest&, QTcpSocket*)> realtimeGate_;
    BodyFolder bodyFolder_;
    QHash<QTcpSocket*, SocketQueue> queues_;
    GatewaySettings::ConnectionLimits limits_;
    QHash<QTcpSocket*, Watch> watches_;
    QHash<QHostAddress, int> perAddress_;
    QTimer sweep_;
};
