/*
 * Reads HTTP/1.x requests from sockets, hands each to the dispatcher and writes the replies back
 * in the order of the requests. Incoming bytes drive a state per connection: a head, then a body
 * of known length or in chunks, then the next head. Each accepted request gets a ticket; finished
 * replies wait under theirs until nextToWrite reaches it, so requests may overlap while their
 * replies stay in order. A timer closes slow and idle connections. The connection state is used
 * without a lock and belongs to the server's thread; the counter per address has its own mutex.
 */
#include "backend/gateway/gateway_server.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>

namespace {

// A file body goes out in pieces of this size, the next when the socket has sent most of the last.
constexpr qint64 kFilePiece = 1 << 20;
// A chunk-size or trailer line longer than this is not HTTP.
constexpr qsizetype kChunkLine = 4096;

// Codes without a case get the phrase "Status"; clients go by the number.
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

// The count returned includes the new connection, so callers compare it with the limit by '>':
// with a limit of 10 the tenth passes and the eleventh does not.
int ConnectionCounter::add(const QHostAddress& peer) {
    QMutexLocker lock(&mutex_);
    return ++counts_[peer];
}

// Entries go at zero, so the table holds only addresses with open connections. An address that is
// not in it is ignored.
void ConnectionCounter::remove(const QHostAddress& peer) {
    QMutexLocker lock(&mutex_);
    auto it = counts_.find(peer);
    if (it != counts_.end() && --*it <= 0) counts_.erase(it);
}

GatewayServer::GatewayServer(Dispatcher dispatcher, GatewaySettings::ConnectionLimits limits,
                             std::shared_ptr<ConnectionCounter> counter, QObject* parent)
    : QObject(parent), dispatcher_(std::move(dispatcher)), limits_(limits), counter_(std::move(counter)) {
    connect(&sweep_, &QTimer::timeout, this, &GatewayServer::sweep);
    // Once a second, so a time limit may be overrun by about that much.
    sweep_.start(1000);
}

void GatewayServer::listenOn(QTcpServer* listener) {
    connect(listener, &QTcpServer::pendingConnectionAvailable, this, [this, listener]() {
        while (QTcpSocket* s = listener->nextPendingConnection()) adopt(s, false);
    });
}

// ---- reading requests ----

void GatewayServer::adopt(QTcpSocket* socket, bool counted) {
    // Kept by value, since the socket has forgotten its peer by the time it is destroyed, when the
    // count must be given back.
    const QHostAddress peer = socket->peerAddress();
    // A socket counted already was checked against the limit before it came here; 0 lets it past
    // the check below.
    const int count = counted ? 0 : counter_->add(peer);
    Connection& c = connections_[socket];
    c.peer = peer;
    c.peerText = peer.toString().toUtf8();
    c.plain = !qobject_cast<QSslSocket*>(socket);
    c.lastByte.start();
    const std::shared_ptr<ConnectionCounter> counter = counter_;
    connect(socket, &QObject::destroyed, this, [this, socket, peer, counter]() {
        connections_.erase(socket);
        counter->remove(peer);
    });
    // The entry is erased when the socket is destroyed, not when it disconnects. Because that is
    // deferred, references to the connection hold through a call that closes the socket.
    c.onClosed = connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    // Each reply goes out in one write; waiting to coalesce it with more only adds latency.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // These connections are kept so that an upgrade can undo them.
    c.onRead = connect(socket, &QIODevice::readyRead, this, [this, socket]() { readFrom(socket); });
    c.onWritten = connect(socket, &QIODevice::bytesWritten, this, [this, socket]() { drain(socket); });
    if (count > limits_.perAddress) return refuse(socket, c, 429, "Too many connections from this address");
    // Bytes that arrived before readyRead was connected would not be announced again.
    if (socket->bytesAvailable() > 0) readFrom(socket);
}

// Answers with an error and closes once that is written. Resetting `incoming` frees the partial
// request, and its body file with it, so a caller holding a reference to it must return at once.
void GatewayServer::refuse(QTcpSocket* socket, Connection& c, int status, const char* message) {
    c.state = Connection::State::Refused;
    c.incoming.reset();
    // An open transaction would keep the bytes for a rollback; committing it lets readAll() really
    // discard them.
    if (socket->isTransactionStarted()) socket->commitTransaction();
    socket->readAll();
    GatewayReply r = GatewayReply::json(status, QJsonObject{{"message", QString::fromLatin1(message)}});
    r.setHeader("Access-Control-Allow-Origin", "*");
    socket->write(headOf(r, false) + r.body);
    socket->disconnectFromHost();
}

// Drops the connection without a reply. The Refused state makes readFrom() discard whatever still
// arrives before the abort runs.
void GatewayServer::cutOff(QTcpSocket* socket, Connection& c) {
    c.state = Connection::State::Refused;
    c.incoming.reset();
    if (socket->isTransactionStarted()) socket->commitTransaction();
    socket->readAll();
    // Not at once: the caller still holds the connection's state.
    QPointer<QTcpSocket> doomed(socket);
    QMetaObject::invokeMethod(
        this,
        [doomed]() {
            if (doomed) doomed->abort();
        },
        Qt::QueuedConnection);
}

// Runs the step for the current state until one returns false, meaning that it needs more bytes or
// the connection is finished with. One read may therefore serve several requests sent together.
void GatewayServer::readFrom(QTcpSocket* socket) {
    auto found = connections_.find(socket);
    if (found == connections_.end()) return;
    Connection& c = found->second;
    c.lastByte.restart();
    for (;;) {
        bool more = false;
        switch (c.state) {
            case Connection::State::Head:
                more = readHead(socket, c);
                break;
            case Connection::State::Body:
                more = readBody(socket, c);
                break;
            case Connection::State::Chunked:
                more = readChunked(socket, c);
                break;
            case Connection::State::Upgraded:
                return;
            case Connection::State::Refused:
                socket->readAll();
                return;
        }
        if (!more) return;
    }
}

bool GatewayServer::readHead(QTcpSocket* socket, Connection& c) {
    if (socket->bytesAvailable() <= 0) return false;
    // Read under a transaction, so that a websocket upgrade can be given back unread.
    if (!socket->isTransactionStarted()) {
        socket->startTransaction();
        c.head.resize(0);  // keeps its room for the next head
        c.headStarted.start();
    }
    const qsizetype before = c.head.size();
    // At most the limit and four bytes are held, room for a head of exactly the allowed size and
    // the empty line after it.
    const qint64 want = std::min<qint64>(socket->bytesAvailable(), limits_.maxHeaderBytes + 4 - before);
    c.head.resize(before + want);
    const qint64 got = socket->read(c.head.data() + before, want);
    c.head.resize(before + std::max<qint64>(got, 0));
    // Empty lines before a request line are allowed (and sent by some clients after a body).
    qsizetype lead = 0;
    while (c.head.size() >= lead + 2 && c.head[lead] == '\r' && c.head[lead + 1] == '\n') lead += 2;
    // The end mark may be split between two reads, with up to three of its four bytes in the
    // earlier one: after 100 old bytes the search starts at 97. It never starts before `lead`, or
    // the skipped empty lines could pass for the end of a head.
    const qsizetype end = c.head.indexOf("\r\n\r\n", std::max<qsizetype>(lead, before - 3));
    if (end < 0) {
        if (c.head.size() > limits_.maxHeaderBytes) {
            refuse(socket, c, 431, "Request header fields too large");
            return false;
        }
        return socket->bytesAvailable() > 0;
    }
    std::optional<GatewayRequest> parsed =
        GatewayRequest::fromHead(QByteArrayView(c.head).sliced(lead, end - lead), c.peerText);
    c.head.resize(0);
    if (!parsed) {
        refuse(socket, c, 400, "Bad request");
        return false;
    }
    // `requests` goes up with each parsed head and nextToWrite with each reply handed over, so
    // their difference is the number of replies owed, this one included.
    GatewayRequest& request = *parsed;
    // Requests sent ahead of their replies wait here; a client that piles them up is cut off.
    if (++c.requests - c.nextToWrite > quint64(limits_.queuedReplies) ||
        socket->bytesToWrite() > limits_.unsentReplyBytes) {
        cutOff(socket, c);
        return false;
    }
    if (realtimeGate_ && request.method == "GET" && request.rawPath == realtimePath &&
        request.header("upgrade").toLower() == "websocket") {
        // The websocket has its own frame limits and heartbeat from here on.
        socket->rollbackTransaction();
        // The gate takes over the socket: this server no longer reads from it or deletes it when
        // it disconnects. The entry and the address's count stay until the socket is destroyed.
        c.state = Connection::State::Upgraded;
        disconnect(c.onRead);
        disconnect(c.onWritten);
        disconnect(c.onClosed);
        realtimeGate_(request, socket);
        return false;
    }
    // Only the head is taken: what follows it is read as its body or as the next request.
    socket->rollbackTransaction();
    // `end` counts from the first byte read under the transaction, so the skip covers any leading
    // empty lines, the head and the four bytes that end it.
    socket->skip(end + 4);

    auto in = std::make_unique<Incoming>();
    in->head = request.method == "HEAD";
    in->keepAlive = !request.header("connection").toLower().contains("close");
    const bool chunked = request.header("transfer-encoding").toLower().contains("chunked");
    const QByteArray length = request.header("content-length");
    bool ok = true;
    // A Content-Length sent twice arrives joined, as "5, 5", which is not a number and is refused.
    // With neither a length nor chunks there is no body.
    const qint64 n = chunked || length.isEmpty() ? 0 : length.toLongLong(&ok);
    if (!ok || n < 0) {
        refuse(socket, c, 400, "Bad Content-Length");
        return false;
    }
    // Checked before any folder, file or buffer is made. A chunked body has no size yet and is
    // checked as it arrives.
    if (n > limits_.maxBodyBytes) {
        refuse(socket, c, 413, "Payload too large");
        return false;
    }
    // Tickets follow the order of the requests on this connection, and replies are written in that
    // order whichever is finished first.
    in->ticket = c.nextTicket++;
    if (n > 0 || chunked) {
        // An empty folder name means that the body is collected in memory.
        const QString folder = bodyFolder_ ? bodyFolder_(request.method, request.rawPath) : QString();
        if (!folder.isEmpty()) {
            if (!QDir().mkpath(folder)) {
                refuse(socket, c, 500, "The body could not be stored");
                return false;
            }
            in->bodyFile = std::make_shared<GatewayBodyFile>();
            in->bodyFile->path = QDir(folder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
            in->file = std::make_unique<QFile>(in->bodyFile->path);
            if (!in->file->open(QIODevice::WriteOnly)) {
                // Nothing was created, so the destructor must not try to remove it.
                in->bodyFile->path.clear();
                refuse(socket, c, 500, "The body could not be stored");
                return false;
            }
        } else if (n > 0) {
            request.body.reserve(n);
        }
        // Told only when no earlier reply is owed, which it would overtake.
        if (request.header("expect").toLower() == "100-continue" && c.nextToWrite == in->ticket)
            socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    in->request = std::move(request);
    in->left = n;
    c.incoming = std::move(in);
    if (chunked) {
        c.state = Connection::State::Chunked;
    } else if (n > 0) {
        c.state = Connection::State::Body;
    } else {
        // Without a body the request is complete already.
        complete(socket, c);
    }
    return socket->bytesAvailable() > 0;
}

// Appends a piece to the body's file or to memory. On false the connection has been refused and
// `incoming` is gone.
bool GatewayServer::store(QTcpSocket* socket, Connection& c, const QByteArray& bytes) {
    Incoming& in = *c.incoming;
    if (in.file) {
        if (in.file->write(bytes) != bytes.size()) {
            refuse(socket, c, 500, "The body could not be stored");
            return false;
        }
    } else {
        in.request.body += bytes;
    }
    return true;
}

bool GatewayServer::readBody(QTcpSocket* socket, Connection& c) {
    Incoming& in = *c.incoming;
    while (in.left > 0 && socket->bytesAvailable() > 0) {
        // Never more than the body still lacks, so that a request sent right behind it stays in
        // the socket for readHead().
        const QByteArray piece = socket->read(std::min(in.left, kFilePiece));
        if (piece.isEmpty()) break;
        if (!store(socket, c, piece)) return false;
        in.left -= piece.size();
    }
    if (in.left > 0) return false;
    complete(socket, c);
    return socket->bytesAvailable() > 0;
}

// Goes from Size to Data to DataEnd and back to Size; a size of 0 leads to Trailer, where an empty
// line ends the body. For "5\r\nhello\r\n0\r\n\r\n" it stores "hello", takes the empty line after
// it, reads the 0 and completes on the last line. The step, the bytes left and the partial line
// are kept in `in`, so input may break off anywhere.
bool GatewayServer::readChunked(QTcpSocket* socket, Connection& c) {
    Incoming& in = *c.incoming;
    while (socket->bytesAvailable() > 0) {
        if (in.chunk == Incoming::Chunk::Data) {
            const QByteArray piece = socket->read(std::min(in.chunkLeft, kFilePiece));
            if (piece.isEmpty()) return false;
            in.stored += piece.size();
            // Each chunk's size was checked only by itself; this limits their sum.
            if (in.stored > limits_.maxBodyBytes) {
                refuse(socket, c, 413, "Payload too large");
                return false;
            }
            if (!store(socket, c, piece)) return false;
            in.chunkLeft -= piece.size();
            if (in.chunkLeft == 0) in.chunk = Incoming::Chunk::DataEnd;
            continue;
        }
        // A line: the size of the next chunk, the end of a chunk's data, or a trailer.
        char ch = 0;
        // One byte at a time, so that nothing behind the line feed is taken: chunk data or the
        // next request may follow.
        if (!socket->getChar(&ch)) return false;
        if (ch != '\n') {
            in.line += ch;
            if (in.line.size() > kChunkLine) {
                refuse(socket, c, 400, "Bad chunked body");
                return false;
            }
            continue;
        }
        QByteArray line = in.line.trimmed();
        in.line.clear();
        switch (in.chunk) {
            case Incoming::Chunk::Size: {
                const qsizetype ext = line.indexOf(';');
                bool ok = false;
                // The size is hexadecimal and may carry an extension, which is ignored: "1A;x=1"
                // means 26 bytes. An empty line is not a number and gets 400.
                const qint64 size = (ext < 0 ? line : line.left(ext)).trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0 || size > limits_.maxBodyBytes) {
                    refuse(socket, c, ok ? 413 : 400, ok ? "Payload too large" : "Bad chunked body");
                    return false;
                }
                in.chunkLeft = size;
                in.chunk = size == 0 ? Incoming::Chunk::Trailer : Incoming::Chunk::Data;
                break;
            }
            case Incoming::Chunk::DataEnd:
                if (!line.isEmpty()) {
                    refuse(socket, c, 400, "Bad chunked body");
                    return false;
                }
                in.chunk = Incoming::Chunk::Size;
                break;
            case Incoming::Chunk::Trailer:
                if (line.isEmpty()) {
                    complete(socket, c);
                    return socket->bytesAvailable() > 0;
                }
                break;  // trailers are not used
            case Incoming::Chunk::Data:
                break;
        }
    }
    return false;
}

// Hands the finished request over. The connection is back in the Head state first, so the next
// request can be read while this one is being answered.
void GatewayServer::complete(QTcpSocket* socket, Connection& c) {
    std::unique_ptr<Incoming> in = std::move(c.incoming);
    c.state = Connection::State::Head;
    if (in->file) {
        // Buffered bytes may fail to reach the disk only now. On failure `in` holds the last
        // reference to the body file, which is removed on return.
        if (!in->file->flush()) return refuse(socket, c, 500, "The body could not be stored");
        in->file->close();
        in->bodyFile->size = in->file->size();
        // From here the file lives as long as the request and its copies.
        in->request.bodyFile = in->bodyFile;
    }
    dispatch(socket, in->ticket, std::move(in->request), in->head, in->keepAlive);
}

// Sockets are collected first and closed after the loop, so that nothing set off by closing one
// can disturb the iteration.
void GatewayServer::sweep() {
    const qint64 request = qint64(limits_.requestSeconds) * 1000;
    const qint64 idle = qint64(limits_.idleSeconds) * 1000;
    QList<QTcpSocket*> slow, idleOnes;
    for (auto& [socket, c] : connections_) {
        switch (c.state) {
            case Connection::State::Upgraded:
            case Connection::State::Refused:
                break;
            case Connection::State::Body:
            case Connection::State::Chunked:
                // Counted from the last byte, so a long upload goes on as long as it keeps moving.
                if (c.lastByte.elapsed() > request) slow << socket;
                break;
            case Connection::State::Head:
                if (socket->isTransactionStarted()) {
                    // Counted from the start of the head, so sending it byte by byte does not buy
                    // more time.
                    if (c.headStarted.elapsed() > request) slow << socket;
                    break;
                }
                // Idle only when no reply is owed: a slow statement is not the client's fault.
                if (c.nextToWrite >= c.nextTicket && c.lastByte.elapsed() > idle) idleOnes << socket;
                break;
        }
    }
    for (QTcpSocket* s : slow) refuse(s, connections_[s], 408, "Request timed out");
    for (QTcpSocket* s : idleOnes) {
        // Closed without a reply, as no request is pending. The state keeps later sweeps away from
        // it.
        connections_[s].state = Connection::State::Refused;
        s->disconnectFromHost();
    }
}

// ---- replies ----

QByteArray GatewayServer::headOf(const GatewayReply& reply, bool keepAlive) {
    QByteArray out;
    qsizetype size = 64;
    // Four more for the ": " and the line end of each header.
    for (const auto& h : reply.headers) size += h.first.size() + h.second.size() + 4;
    out.reserve(size);
    out += "HTTP/1.1 ";
    out += QByteArray::number(reply.status);
    out += ' ';
    out += reasonPhrase(reply.status);
    out += "\r\n";
    bool hasLength = false;
    for (const auto& h : reply.headers) {
        // A length set by the handler stands and is not written a second time.
        if (h.first.compare("Content-Length", Qt::CaseInsensitive) == 0) hasLength = true;
        out += h.first;
        out += ": ";
        out += h.second;
        out += "\r\n";
    }
    const qint64 length = reply.file ? reply.fileLength : reply.body.size();
    if (!hasLength && !bodyless(reply)) {
        out += "Content-Length: ";
        out += QByteArray::number(length);
        out += "\r\n";
    }
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return out;
}

void GatewayServer::send(QTcpSocket* socket, bool plain, const QByteArray& head, const QByteArray& body) {
    // TLS has to go through the socket, which encrypts; a direct write to the descriptor would put
    // plain text on the wire.
    if (!plain) {
        socket->write(head + body);  // one TLS record where it fits
        return;
    }
    qint64 sent = 0;
    // With nothing queued before it, head and body go to the kernel in one call, without being copied
    // together or into the socket's buffer; only what the kernel does not take yet is queued.
    if (socket->bytesToWrite() == 0 && socket->state() == QAbstractSocket::ConnectedState) {
        iovec parts[2] = {{const_cast<char*>(head.constData()), size_t(head.size())},
                          {const_cast<char*>(body.constData()), size_t(body.size())}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = body.isEmpty() ? 1 : 2;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // and MSG_DONTWAIT keeps a full kernel buffer from blocking the thread.
        const ssize_t n = ::sendmsg(int(socket->socketDescriptor()), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A failure is left to the socket, which meets it again on its own write.
        if (n > 0) sent = n;
    }
    // With a head of 200 bytes and a body of 1000, 150 sent queues 50 of the head and the whole
    // body; 700 sent queues only the last 500 of the body; 1200 sent queues nothing.
    if (sent == 0) {
        socket->write(head);
    } else if (sent < head.size()) {
        socket->write(head.mid(sent));
    }
    if (sent <= head.size())
        socket->write(body);
    else if (sent < head.size() + body.size())
        socket->write(body.mid(sent - head.size()));
}

void GatewayServer::dispatch(QTcpSocket* socket, quint64 ticket, GatewayRequest request, bool head,
                             bool keepAlive) {
    // The client may be gone before the reply is ready; the pointer is then null and the reply is
    // dropped.
    QPointer<QTcpSocket> target(socket);
    dispatcher_(std::move(request), [this, target, ticket, head, keepAlive](const GatewayReply& reply) {
        if (!target) return;
        const bool noBody = head || bodyless(reply);
        // A HEAD reply keeps the Content-Length of the body it leaves out: for 500 bytes it says
        // 500 and sends none.
        Outgoing out{headOf(reply, keepAlive), noBody ? QByteArray() : reply.body, nullptr, 0, !keepAlive};
        if (reply.file && !noBody && reply.fileLength > 0) {
            if (!reply.file->seek(reply.fileOffset)) {
                target->abort();  // the head is not out yet, but the body cannot follow it
                return;
            }
            // The file is positioned already; drain() reads on from there.
            out.file = reply.file;
            out.fileLeft = reply.fileLength;
        }
        finish(target, ticket, std::move(out));
    });
}

// Files the reply under its ticket and writes whatever is now due. May find the connection gone.
void GatewayServer::finish(QTcpSocket* socket, quint64 ticket, Outgoing reply) {
    auto found = connections_.find(socket);
    if (found == connections_.end()) return;
    found->second.ready.insert(ticket, std::move(reply));
    drain(socket);
    // Sent now rather than on the event loop's next turn.
    socket->flush();
}

// Runs when a reply is finished and when the socket has written something. With nextToWrite at 4,
// a finished reply 5 waits in `ready`; when 4 comes, both go out in one pass.
void GatewayServer::drain(QTcpSocket* socket) {
    auto found = connections_.find(socket);
    if (found == connections_.end()) return;
    Connection* queue = &found->second;
    for (;;) {
        Outgoing& current = queue->streaming;
        if (current.file) {
            // Only a bounded part of a file body waits in the socket's buffer at any time.
            while (current.fileLeft > 0 && socket->bytesToWrite() < kFilePiece) {
                // A piece is added only while less than 1 MiB waits, so a file body never brings
                // the buffer to 2 MiB.
                const QByteArray piece = current.file->read(std::min(kFilePiece, current.fileLeft));
                if (piece.isEmpty()) {
                    socket->abort();  // shorter than its Content-Length said: the client must not wait
                    return;
                }
                current.fileLeft -= piece.size();
                socket->write(piece);
            }
            // The rest follows when bytesWritten calls this again.
            if (current.fileLeft > 0) return;
            current.file.reset();
            // Counted only when the last piece is handed over, so no later reply can land inside
            // the file's bytes.
            ++queue->nextToWrite;
            if (current.closeAfter) {
                // What is still buffered is written before the connection closes.
                socket->disconnectFromHost();
                return;
            }
        }
        if (queue->ready.isEmpty() || queue->ready.firstKey() != queue->nextToWrite) return;
        Outgoing next = queue->ready.take(queue->nextToWrite);
        send(socket, queue->plain, next.head, next.body);
        if (next.file) {
            // Its head is out; the next turn of the loop starts on the file and does not wait for
            // a signal, which may not come if the kernel took the head directly.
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
