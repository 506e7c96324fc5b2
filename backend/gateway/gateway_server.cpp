#include "backend/gateway/gateway_server.h"

#include <QDir>
#include <QFile>
#include <QHttpServerRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QUuid>

namespace {

// A file body goes out in pieces of this size, the next when the socket has sent most of the last.
constexpr qint64 kFilePiece = 1 << 20;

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

GatewayServer::GatewayServer(Dispatcher dispatcher, GatewaySettings::ConnectionLimits limits, QObject* parent)
    : QAbstractHttpServer(parent), dispatcher_(std::move(dispatcher)), limits_(limits) {
    connect(&sweep_, &QTimer::timeout, this, &GatewayServer::sweep);
    sweep_.start(1000);
}

// ---- watching connections ----

bool GatewayServer::watch(QTcpSocket* socket) {
    Watch w;
    w.peer = socket->peerAddress();
    w.lastByte.start();
    int& count = perAddress_[w.peer];
    ++count;
    const QHostAddress peer = w.peer;
    connect(socket, &QObject::destroyed, this, [this, socket, peer]() {
        watches_.remove(socket);
        auto it = perAddress_.find(peer);
        if (it != perAddress_.end() && --*it <= 0) perAddress_.erase(it);
    });
    // Connected before the HTTP parser's own slot, so it sees every byte first.
    connect(socket, &QIODevice::readyRead, this, [this, socket]() { inspect(socket); });
    Watch& stored = watches_.insert(socket, w).value();
    if (count > limits_.perAddress) {
        refuse(socket, stored, 429, "Too many connections from this address");
        return true;  // the parser gets it, but never a byte of it
    }
    return true;
}

void GatewayServer::refuse(QTcpSocket* socket, Watch& w, int status, const char* message) {
    w.state = Watch::State::Refused;
    w.upload.reset();
    socket->readAll();
    GatewayReply r = GatewayReply::json(status, QJsonObject{{"message", QString::fromLatin1(message)}});
    r.setHeader("Access-Control-Allow-Origin", "*");
    socket->write(serialize(r, false, false));
    socket->disconnectFromHost();
}

void GatewayServer::cutOff(QTcpSocket* socket, Watch& w) {
    w.state = Watch::State::Refused;
    w.upload.reset();
    socket->readAll();
    // Not at once: the parser's slot for this read still runs after this one.
    QPointer<QTcpSocket> doomed(socket);
    QMetaObject::invokeMethod(
        this,
        [doomed]() {
            if (doomed) doomed->abort();
        },
        Qt::QueuedConnection);
}

void GatewayServer::inspect(QTcpSocket* socket) {
    auto found = watches_.find(socket);
    if (found == watches_.end()) return;
    Watch& w = *found;
    if (w.state == Watch::State::Upgraded) return;
    if (w.state == Watch::State::Refused) {
        socket->readAll();
        return;
    }
    w.lastByte.restart();
    if (w.state == Watch::State::Streaming && (!streamUpload(socket, w) || w.state != Watch::State::Head))
        return;
    const qint64 available = socket->bytesAvailable();
    // A body wholly inside what is left of it needs no look at its bytes.
    if (w.state == Watch::State::Body && w.bodyLeft >= available) {
        w.bodyLeft -= available;
        if (w.bodyLeft == 0) w.state = Watch::State::Head;
        return;
    }
    QByteArray data = socket->peek(available);
    qsizetype at = 0;
    while (at < data.size()) {
        if (w.state == Watch::State::Body) {
            const qint64 take = std::min<qint64>(w.bodyLeft, data.size() - at);
            w.bodyLeft -= take;
            at += take;
            if (w.bodyLeft == 0) w.state = Watch::State::Head;
            continue;
        }
        if (w.state == Watch::State::Chunked) {
            // The body ends with a zero-size chunk and an empty line (no trailers are sent to us).
            const QByteArray seen = w.chunkTail + data.mid(at);
            const qsizetype end = seen.indexOf("\r\n0\r\n\r\n");
            if (end < 0) {
                w.chunkedBytes += data.size() - at;
                if (w.chunkedBytes > limits_.maxBodyBytes) return refuse(socket, w, 413, "Payload too large");
                w.chunkTail = seen.right(6);
                at = data.size();
                continue;
            }
            at += end + 7 - w.chunkTail.size();
            w.chunkTail.clear();
            w.chunkedBytes = 0;
            w.state = Watch::State::Head;
            continue;
        }
        // The head of the next request.
        if (w.head.isEmpty()) w.headStarted.start();
        const qsizetype before = w.head.size();
        const qsizetype headAt = at;
        w.head += data.mid(at, limits_.maxHeaderBytes + 4 - before);
        const qsizetype end = w.head.indexOf("\r\n\r\n", std::max<qsizetype>(0, before - 3));
        if (end < 0) {
            if (w.head.size() > limits_.maxHeaderBytes)
                return refuse(socket, w, 431, "Request header fields too large");
            at = data.size();
            continue;
        }
        at += end + 4 - before;
        // Requests sent ahead of their replies are held by the parser and by the reply queue; a client
        // that piles them up is cut off before they are parsed.
        const auto queue = queues_.constFind(socket);
        const quint64 written = queue == queues_.constEnd() ? 0 : queue->nextToWrite;
        if (++w.requests - written > quint64(limits_.queuedReplies)) return cutOff(socket, w);
        const QByteArray original = w.head.left(end);
        const QByteArray head = original.toLower();
        w.head.clear();
        auto field = [&head](const QByteArray& name) {
            const qsizetype i = head.indexOf("\r\n" + name + ':');
            if (i < 0) return QByteArray();
            const qsizetype from = i + name.size() + 3;
            const qsizetype to = head.indexOf("\r\n", from);
            return head.mid(from, to < 0 ? -1 : to - from).trimmed();
        };
        if (field("upgrade") == "websocket") {
            // The websocket has its own frame limits and heartbeat from here on.
            w.state = Watch::State::Upgraded;
            return;
        }
        if (field("transfer-encoding").contains("chunked")) {
            w.state = Watch::State::Chunked;
            continue;
        }
        const QByteArray length = field("content-length");
        bool ok = true;
        const qint64 n = length.isEmpty() ? 0 : length.toLongLong(&ok);
        if (!ok || n < 0) return refuse(socket, w, 400, "Bad Content-Length");
        if (n > limits_.maxBodyBytes) return refuse(socket, w, 413, "Payload too large");
        if (n > 0) {
            // A head that came whole and first in this read has reached no parser yet, so its
            // request can be taken over.
            if (before == 0 && headAt == 0 && takeUpload(socket, w, original, at, n)) {
                if (w.state != Watch::State::Head) return;
                // The whole body was here: what follows it is looked at afresh.
                data = socket->peek(socket->bytesAvailable());
                at = 0;
                continue;
            }
            w.bodyLeft = n;
            w.state = Watch::State::Body;
        }
    }
}

bool GatewayServer::takeUpload(QTcpSocket* socket, Watch& w, const QByteArray& head, qint64 headBytes,
                               qint64 length) {
    if (!bodyFolder_) return false;
    // Most bodies stay in memory: asked on the request line alone, before the head is parsed.
    const qsizetype lineEnd = head.indexOf("\r\n");
    const QList<QByteArray> line = head.left(lineEnd < 0 ? head.size() : lineEnd).split(' ');
    const QByteArray target = line.value(1);
    const qsizetype query = target.indexOf('?');
    const QString folder = bodyFolder_(line.value(0).toUpper(), query < 0 ? target : target.left(query));
    if (folder.isEmpty() || !QDir().mkpath(folder)) return false;
    std::optional<GatewayRequest> parsed =
        GatewayRequest::fromHead(head, socket->peerAddress().toString().toUtf8());
    if (!parsed || bodyFolder_(parsed->method, parsed->rawPath) != folder) return false;
    auto up = std::make_shared<Upload>();
    up->body = std::make_shared<GatewayBodyFile>();
    up->body->path = QDir(folder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
    up->body->size = length;
    up->file.setFileName(up->body->path);
    if (!up->file.open(QIODevice::WriteOnly)) return false;

    // The parser has none of this request, so a transaction it left open is empty.
    if (socket->isTransactionStarted()) socket->commitTransaction();
    socket->skip(headBytes);
    SocketQueue& queue = queueOf(socket);
    if (socket->bytesToWrite() > limits_.unsentReplyBytes) {
        cutOff(socket, w);
        return true;
    }
    up->ticket = queue.nextTicket++;
    up->keepAlive = !parsed->header("connection").toLower().contains("close");
    // Told only when no earlier reply is owed, which it would overtake.
    if (parsed->header("expect").toLower() == "100-continue" && queue.nextToWrite == up->ticket)
        socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    up->request = std::move(*parsed);
    up->left = length;
    w.upload = std::move(up);
    w.state = Watch::State::Streaming;
    streamUpload(socket, w);
    return true;
}

bool GatewayServer::streamUpload(QTcpSocket* socket, Watch& w) {
    Upload& up = *w.upload;
    if (socket->isTransactionStarted()) socket->commitTransaction();
    while (up.left > 0 && socket->bytesAvailable() > 0) {
        const QByteArray piece = socket->read(std::min(up.left, kFilePiece));
        if (piece.isEmpty()) break;
        if (up.file.write(piece) != piece.size()) {
            refuse(socket, w, 500, "The body could not be stored");
            return false;
        }
        up.left -= piece.size();
    }
    if (up.left > 0) return true;
    if (!up.file.flush()) {
        refuse(socket, w, 500, "The body could not be stored");
        return false;
    }
    up.file.close();
    const std::shared_ptr<Upload> done = std::move(w.upload);
    w.state = Watch::State::Head;
    GatewayRequest request = std::move(done->request);
    request.bodyFile = done->body;
    dispatch(socket, done->ticket, std::move(request), false, done->keepAlive);
    return true;
}

void GatewayServer::sweep() {
    const qint64 request = qint64(limits_.requestSeconds) * 1000;
    const qint64 idle = qint64(limits_.idleSeconds) * 1000;
    QList<QTcpSocket*> slow, idleOnes;
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        Watch& w = *it;
        switch (w.state) {
            case Watch::State::Upgraded:
            case Watch::State::Refused:
                break;
            case Watch::State::Body:
            case Watch::State::Chunked:
            case Watch::State::Streaming:
                if (w.lastByte.elapsed() > request) slow << it.key();
                break;
            case Watch::State::Head:
                if (!w.head.isEmpty()) {
                    if (w.headStarted.elapsed() > request) slow << it.key();
                    break;
                }
                // Idle only when no reply is owed: a slow statement is not the client's fault.
                const auto q = queues_.constFind(it.key());
                const bool owed = q != queues_.constEnd() && q->nextToWrite < q->nextTicket;
                if (!owed && w.lastByte.elapsed() > idle) idleOnes << it.key();
                break;
        }
    }
    for (QTcpSocket* s : slow) refuse(s, watches_[s], 408, "Request timed out");
    for (QTcpSocket* s : idleOnes) {
        watches_[s].state = Watch::State::Refused;
        s->disconnectFromHost();
    }
}

// ---- requests and replies ----

QByteArray GatewayServer::serialize(const GatewayReply& reply, bool head, bool keepAlive) {
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    bool hasLength = false;
    for (const auto& h : reply.headers) {
        if (h.first.compare("Content-Length", Qt::CaseInsensitive) == 0) hasLength = true;
        out += h.first + ": " + h.second + "\r\n";
    }
    const bool bodyless = reply.status == 204 || reply.status == 304 || reply.status < 200;
    const qint64 length = reply.file ? reply.fileLength : reply.body.size();
    if (!hasLength && !bodyless) out += "Content-Length: " + QByteArray::number(length) + "\r\n";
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
    SocketQueue& queue = queueOf(socket);
    // A client that does not read its replies is not given more of them to hold.
    if (socket->bytesToWrite() > limits_.unsentReplyBytes) {
        const auto w = watches_.find(socket);
        if (w != watches_.end()) cutOff(socket, *w);
        return true;
    }
    dispatch(socket, queue.nextTicket++, std::move(req), head, keepAlive);
    return true;
}

GatewayServer::SocketQueue& GatewayServer::queueOf(QTcpSocket* socket) {
    auto queue = queues_.find(socket);
    if (queue == queues_.end()) {
        queue = queues_.insert(socket, SocketQueue{});
        // Each reply goes out in one write; waiting to coalesce it with more only adds latency.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QObject::destroyed, this, [this, socket]() { queues_.remove(socket); });
        connect(socket, &QIODevice::bytesWritten, this, [this, socket]() { drain(socket); });
    }
    return *queue;
}

void GatewayServer::dispatch(QTcpSocket* socket, quint64 ticket, GatewayRequest request, bool head,
                             bool keepAlive) {
    QPointer<QTcpSocket> target(socket);
    dispatcher_(std::move(request), [this, target, ticket, head, keepAlive](const GatewayReply& reply) {
        if (!target) return;
        Outgoing out{serialize(reply, head, keepAlive), nullptr, 0, !keepAlive};
        const bool bodyless = reply.status == 204 || reply.status == 304 || reply.status < 200;
        if (reply.file && !head && !bodyless && reply.fileLength > 0) {
            if (!reply.file->seek(reply.fileOffset)) {
                target->abort();  // the head is not out yet, but the body cannot follow it
                return;
            }
            out.file = reply.file;
            out.fileLeft = reply.fileLength;
        }
        finish(target, ticket, std::move(out));
    });
}

void GatewayServer::finish(QTcpSocket* socket, quint64 ticket, Outgoing reply) {
    auto queue = queues_.find(socket);
    if (queue == queues_.end()) return;
    queue->ready.insert(ticket, std::move(reply));
    drain(socket);
}

void GatewayServer::drain(QTcpSocket* socket) {
    auto queue = queues_.find(socket);
    if (queue == queues_.end()) return;
    for (;;) {
        Outgoing& current = queue->streaming;
        if (current.file) {
            // Only a bounded part of a file body waits in the socket's buffer at any time.
            while (current.fileLeft > 0 && socket->bytesToWrite() < kFilePiece) {
                const QByteArray piece = current.file->read(std::min(kFilePiece, current.fileLeft));
                if (piece.isEmpty()) {
                    socket->abort();  // shorter than its Content-Length said: the client must not wait
                    return;
                }
                current.fileLeft -= piece.size();
                socket->write(piece);
            }
            if (current.fileLeft > 0) return;
            current.file.reset();
            ++queue->nextToWrite;
            if (current.closeAfter) {
                socket->disconnectFromHost();
                return;
            }
        }
        if (queue->ready.isEmpty() || queue->ready.firstKey() != queue->nextToWrite) return;
        Outgoing next = queue->ready.take(queue->nextToWrite);
        socket->write(next.bytes);
        if (next.file) {
            queue->streaming = std::move(next);
            continue;
        }
        ++queue->nextToWrite;
        if (next.closeAfter) {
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
