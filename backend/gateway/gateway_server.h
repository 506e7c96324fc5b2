#pragma once

#include <QAbstractHttpServer>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QTcpServer>
#include <QTimer>
#include <functional>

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
    struct Watch {
        enum class State { Head, Body, Chunked, Upgraded, Refused };
        State state = State::Head;
        QByteArray head;  // the current request's head so far
        qint64 bodyLeft = 0;
        quint64 requests = 0;  // heads seen whole
        qint64 chunkedBytes = 0;
        QByteArray chunkTail;  // the last bytes of a chunked body, to find its end across reads
        QElapsedTimer headStarted, lastByte;
        QHostAddress peer;
    };

    bool watch(QTcpSocket* socket);
    void inspect(QTcpSocket* socket);
    void refuse(QTcpSocket* socket, Watch& w, int status, const char* message);
    void cutOff(QTcpSocket* socket, Watch& w);
    void sweep();
    void finish(QTcpSocket* socket, quint64 ticket, Outgoing reply);
    void drain(QTcpSocket* socket);
    static QByteArray serialize(const GatewayReply& reply, bool head, bool keepAlive);

    Dispatcher dispatcher_;
    std::function<bool(const QHttpServerRequest&, QTcpSocket*)> realtimeGate_;
    QHash<QTcpSocket*, SocketQueue> queues_;
    GatewaySettings::ConnectionLimits limits_;
    QHash<QTcpSocket*, Watch> watches_;
    QHash<QHostAddress, int> perAddress_;
    QTimer sweep_;
};
