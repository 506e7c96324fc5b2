#pragma once

#include <QAbstractHttpServer>
#include <QHash>
#include <QMap>
#include <functional>

#include "backend/gateway/gateway_reply.h"
#include "backend/gateway/gateway_request.h"

class QTcpSocket;

// The HTTP front: copies each request off its socket, hands it to the dispatcher (which answers through a
// callback on the main thread, usually after a database worker) and writes the replies back in request order.
class GatewayServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    // Called on the main thread, once.
    using Respond = std::function<void(GatewayReply)>;
    using Dispatcher = std::function<void(GatewayRequest, Respond)>;

    explicit GatewayServer(Dispatcher dispatcher, QObject* parent = nullptr);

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
    struct SocketQueue {
        quint64 nextTicket = 0;
        quint64 nextToWrite = 0;
        QMap<quint64, QByteArray> ready;  // finished replies waiting for earlier ones
        QMap<quint64, bool> closeAfter;
    };

    void finish(QTcpSocket* socket, quint64 ticket, QByteArray bytes, bool closeAfter);
    static QByteArray serialize(const GatewayReply& reply, bool head, bool keepAlive);

    Dispatcher dispatcher_;
    std::function<bool(const QHttpServerRequest&, QTcpSocket*)> realtimeGate_;
    QHash<QTcpSocket*, SocketQueue> queues_;
};
