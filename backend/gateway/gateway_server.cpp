#include "backend/gateway/gateway_server.h"

#include <QHttpServerRequest>
#include <QPointer>
#include <QTcpSocket>

namespace {

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace

GatewayServer::GatewayServer(Dispatcher dispatcher, QObject* parent)
    : QAbstractHttpServer(parent), dispatcher_(std::move(dispatcher)) {}

QByteArray GatewayServer::serialize(const GatewayReply& reply, bool head, bool keepAlive) {
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    bool hasLength = false;
    for (const auto& h : reply.headers) {
        if (h.first.compare("Content-Length", Qt::CaseInsensitive) == 0) hasLength = true;
        out += h.first + ": " + h.second + "\r\n";
    }
    const bool bodyless = reply.status == 204 || reply.status == 304 || reply.status < 200;
    if (!hasLength && !bodyless) out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    if (!head && !bodyless) out += reply.body;
    return out;
}

bool GatewayServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    // A websocket upgrade on the realtime address is accepted by returning true without writing
    // anything; Qt then hands the socket over through newWebSocketConnection.
    if (realtimeGate_ && request.url().path() == QLatin1String(realtimePath) &&
        request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0)
        return realtimeGate_(request, socket);
    GatewayRequest req = GatewayRequest::from(request);
    const bool head = req.method == "HEAD";
    const QByteArray connection = req.header("connection").toLower();
    const bool keepAlive = !connection.contains("close");

    auto queue = queues_.find(socket);
    if (queue == queues_.end()) {
        queue = queues_.insert(socket, SocketQueue{});
        // Each reply goes out in one write; waiting to coalesce it with more only adds latency.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QObject::destroyed, this, [this, socket]() { queues_.remove(socket); });
    }
    const quint64 ticket = queue->nextTicket++;
    QPointer<QTcpSocket> target(socket);
    dispatcher_(std::move(req), [this, target, ticket, head, keepAlive](const GatewayReply& reply) {
        if (!target) return;
        finish(target, ticket, serialize(reply, head, keepAlive), !keepAlive);
    });
    return true;
}

void GatewayServer::finish(QTcpSocket* socket, quint64 ticket, QByteArray bytes, bool closeAfter) {
    auto queue = queues_.find(socket);
    if (queue == queues_.end()) return;
    queue->ready.insert(ticket, std::move(bytes));
    queue->closeAfter.insert(ticket, closeAfter);
    while (!queue->ready.isEmpty() && queue->ready.firstKey() == queue->nextToWrite) {
        socket->write(queue->ready.take(queue->nextToWrite));
        const bool close = queue->closeAfter.take(queue->nextToWrite);
        ++queue->nextToWrite;
        if (close) {
            socket->disconnectFromHost();
            return;
        }
    }
}

void GatewayServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    Q_UNUSED(request);
    GatewayReply r = GatewayReply::json(404, QJsonObject{{"message", "Not found"}});
    socket->write(serialize(r, false, false));
    socket->disconnectFromHost();
}
