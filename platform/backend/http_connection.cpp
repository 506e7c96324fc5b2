/*
 * Carries one exchange at a time over a TCP or TLS socket and parses the HTTP/1.x answer as it
 * arrives. start() connects or sends, onReadyRead() feeds consume(), which steps through the
 * phases from the head to the end of the body, and complete() or fail() hands the exchange back to
 * the pool. buffer_ holds received bytes, read_ marks how many are used and scanned_ how far the
 * search for the end of the head has come. closed_ is set before the pool hears of a lost
 * connection, and makes onClosed() ignore later signals.
 */
#include "platform/backend/http_connection.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <algorithm>

#include "platform/backend/http_pool.h"

namespace {

// A head larger than this is not an answer we can use.
constexpr qsizetype kMaxHead = 64 * 1024;
// Reserved up front for a declared body at most; larger ones grow as they arrive.
constexpr qint64 kMaxReserve = 16 * 1024 * 1024;

// Compares whole list items without regard to case: "Keep-Alive, Upgrade" holds "keep-alive", but
// "closed" does not hold "close".
bool hasToken(QByteArrayView list, QByteArrayView token) {
    for (const QByteArray& part : QByteArray::fromRawData(list.data(), list.size()).split(',')) {
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

TransportError socketFailure(QAbstractSocket::SocketError error, const QAbstractSocket& socket,
                             const QString& host) {
    using E = QNetworkReply::NetworkError;
    switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            return TransportError(E::ConnectionRefusedError, QStringLiteral("Connection refused"));
        case QAbstractSocket::RemoteHostClosedError:
            return TransportError(E::RemoteHostClosedError, QStringLiteral("Connection closed"));
        case QAbstractSocket::HostNotFoundError:
            return TransportError(E::HostNotFoundError, QStringLiteral("Host %1 not found").arg(host));
        case QAbstractSocket::SocketTimeoutError:
            return TransportError(E::TimeoutError, QStringLiteral("Socket operation timed out"));
        case QAbstractSocket::SslHandshakeFailedError:
        case QAbstractSocket::SslInternalError:
        case QAbstractSocket::SslInvalidUserDataError:
            return TransportError(E::SslHandshakeFailedError,
                                  QStringLiteral("SSL handshake failed: ") + socket.errorString());
        case QAbstractSocket::ProxyConnectionRefusedError:
            return TransportError(E::ProxyConnectionRefusedError, socket.errorString());
        case QAbstractSocket::ProxyNotFoundError:
            return TransportError(E::ProxyNotFoundError, socket.errorString());
        case QAbstractSocket::ProxyAuthenticationRequiredError:
            return TransportError(E::ProxyAuthenticationRequiredError, socket.errorString());
        default:
            return TransportError(E::UnknownNetworkError, socket.errorString());
    }
}

}  // namespace

// Repeated fields are joined in order of arrival: two Content-Length lines of 5 read as "5, 5",
// which parseHead() then refuses as a number.
QByteArray HttpExchange::header(const QByteArray& name) const {
    QByteArray value;
    for (const auto& [key, v] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) != 0) continue;
        if (!value.isEmpty()) value += ", ";
        value += v;
    }
    return value;
}

HttpConnection::HttpConnection(HttpPool& pool, const QString& origin) : pool_(pool), origin_(origin) {
    const QUrl url(origin);
    tls_ = url.scheme() == QLatin1String("https");
    host_ = url.host();
    port_ = static_cast<quint16>(url.port(tls_ ? 443 : 80));
}

HttpConnection::~HttpConnection() {
    shutdown();
}

// Drops the current exchange without completing it, so whoever awaits it has to be answered
// elsewhere. A second call finds no socket and stops.
void HttpConnection::shutdown() {
    closed_ = true;
    current_.reset();
    if (!socket_) return;
    // Signals are cut first, since abort() would otherwise come back through onClosed().
    // deleteLater() allows a call from inside one of the socket's own signals.
    socket_->disconnect(this);
    socket_->abort();
    socket_->deleteLater();
    socket_ = nullptr;
}

// The previous exchange must be over. complete() calls a connection reusable only with an empty
// buffer, so buffer_ and read_ need no reset. While the socket is still connecting neither branch
// runs, and the connect handler sends the exchange later.
void HttpConnection::start(std::shared_ptr<HttpExchange> exchange) {
    current_ = std::move(exchange);
    phase_ = Phase::Head;
    scanned_ = 0;
    remaining_ = 0;
    received_ = false;
    if (!socket_) {
        connectSocket();
    } else if (ready_) {
        send();
    }
}

void HttpConnection::connectSocket() {
    socket_ = tls_ ? new QSslSocket(this) : new QTcpSocket(this);
    connect(socket_, &QAbstractSocket::connected, this, [this] {
        // Requests are written whole; a small one must not wait for the last answer's ACK.
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket_->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        if (!tls_) {
            ready_ = true;
            send();
        }
    });
    // With TLS, connected comes before the handshake is done, so the request waits for encrypted.
    if (tls_) {
        connect(static_cast<QSslSocket*>(socket_), &QSslSocket::encrypted, this, [this] {
            ready_ = true;
            send();
        });
    }
    connect(socket_, &QIODevice::readyRead, this, &HttpConnection::onReadyRead);
    connect(socket_, &QIODevice::bytesWritten, this, &HttpConnection::onBytesWritten);
    connect(socket_, &QAbstractSocket::errorOccurred, this, &HttpConnection::onClosed);
    // One close can emit both errorOccurred and disconnected; closed_ lets only the first of them
    // count.
    connect(socket_, &QAbstractSocket::disconnected, this,
            [this] { onClosed(QAbstractSocket::RemoteHostClosedError); });
    if (tls_) {
        static_cast<QSslSocket*>(socket_)->connectToHostEncrypted(host_, port_);
    } else {
        socket_->connectToHost(host_, port_);
    }
}

void HttpConnection::send() {
    if (!current_ || !socket_) return;
    // Starts from zero on each send, so an exchange sent again reports its progress afresh.
    current_->written = 0;
    socket_->write(current_->wire);
}

void HttpConnection::onBytesWritten(qint64 bytes) {
    if (!current_ || !current_->uploadProgress || current_->bodySize <= 0) return;
    // written counts head and body together, but only body bytes are reported. With a 200-byte
    // head and a 1000-byte body, the first 150 bytes report nothing; 450 more make 600 written and
    // report 400 of 1000.
    const qint64 headSize = current_->wire.size() - current_->bodySize;
    const qint64 before = std::clamp<qint64>(current_->written - headSize, 0, current_->bodySize);
    current_->written += bytes;
    const qint64 sent = std::clamp<qint64>(current_->written - headSize, 0, current_->bodySize);
    if (sent == before) return;
    // A copy: the report may end the exchange.
    const auto report = current_->uploadProgress;
    report(sent, current_->bodySize);
}

void HttpConnection::onReadyRead() {
    if (!socket_) return;
    if (!current_) {
        // Nothing was asked on an idle connection: bytes here are out of step.
        socket_->readAll();
        closed_ = true;
        pool_.idleClosed(this);
        return;
    }
    received_ = true;
    // A sized body past its head goes straight into the body, without the buffer in between.
    if (phase_ == Phase::Fixed && buffer_.isEmpty()) {
        QByteArray& body = current_->body;
        const qsizetype had = body.size();
        // Takes no more than the body still lacks: with 1000 missing and 400 waiting it reads 400
        // and leaves 600. The array grows first so that read() can write in place, then shrinks to
        // what really came, a read error counting as 0.
        const auto want = static_cast<qsizetype>(std::min(remaining_, socket_->bytesAvailable()));
        body.resize(had + want);
        const qint64 got = std::max<qint64>(0, socket_->read(body.data() + had, want));
        body.resize(had + static_cast<qsizetype>(got));
        remaining_ -= got;
        if (remaining_ == 0) complete();
        if (!current_ || socket_->bytesAvailable() == 0) return;
    }
    buffer_.append(socket_->readAll());
    consume();
}

void HttpConnection::consume() {
    while (current_) {
        const qsizetype left = buffer_.size() - read_;
        if (phase_ == Phase::Head) {
            // The blank line can be split between two reads, so the search steps back three bytes:
            // after 100 bytes without it, it resumes at 97 and finds one that byte 100 completes.
            const qsizetype end = buffer_.indexOf("\r\n\r\n", std::max(read_, scanned_ - 3));
            if (end < 0) {
                scanned_ = buffer_.size();
                if (left > kMaxHead)
                    fail(QNetworkReply::ProtocolFailure, QStringLiteral("Invalid HTTP response head"));
                break;
            }
            const QByteArrayView head(buffer_.constData() + read_, end - read_);
            read_ = end + 4;
            // After an interim answer parseHead() returns with the phase unchanged, and the search
            // for the next head starts here.
            scanned_ = read_;
            parseHead(head);
        } else if (phase_ == Phase::Fixed || phase_ == Phase::ChunkData) {
            if (left == 0) break;
            const qsizetype n = static_cast<qsizetype>(std::min<qint64>(remaining_, left));
            current_->body.append(buffer_.constData() + read_, n);
            read_ += n;
            remaining_ -= n;
            if (remaining_ > 0) break;
            // A sized body ends here, while a chunk is followed by a line end of its own that
            // ChunkEnd has to use up.
            if (phase_ == Phase::Fixed) {
                complete();
            } else {
                phase_ = Phase::ChunkEnd;
            }
        } else if (phase_ == Phase::UntilClose) {
            // Nothing in the data marks the end of such a body; onClosed() completes it when the
            // socket goes.
            current_->body.append(buffer_.constData() + read_, left);
            read_ += left;
            break;
        } else {
            // Chunk sizes, chunk ends and trailers are lines.
            const qsizetype end = buffer_.indexOf("\r\n", read_);
            if (end < 0) {
                if (left > kMaxHead)
                    fail(QNetworkReply::ProtocolFailure, QStringLiteral("Invalid chunked body"));
                break;
            }
            const QByteArrayView line(buffer_.constData() + read_, end - read_);
            read_ = end + 2;
            if (phase_ == Phase::ChunkEnd) {
                if (!line.isEmpty())
                    fail(QNetworkReply::ProtocolFailure, QStringLiteral("Invalid chunked body"));
                phase_ = Phase::ChunkSize;
            } else if (phase_ == Phase::ChunkSize) {
                const qsizetype semicolon = line.indexOf(';');
                bool ok = false;
                // Sizes are hexadecimal and may have an extension after a semicolon: "1A;x=1"
                // means 26 bytes. Size 0 is the last chunk and leads on to the trailers.
                const qint64 size = line.first(semicolon < 0 ? line.size() : semicolon)
                                        .toByteArray()
                                        .trimmed()
                                        .toLongLong(&ok, 16);
                if (!ok || size < 0) {
                    fail(QNetworkReply::ProtocolFailure, QStringLiteral("Invalid chunked body"));
                } else if (size == 0) {
                    phase_ = Phase::Trailer;
                } else {
                    remaining_ = size;
                    phase_ = Phase::ChunkData;
                }
            } else if (line.isEmpty()) {  // the blank line after the trailers
                // Trailer lines before this one are skipped and not added to the headers.
                complete();
            }
        }
    }
    trim();
}

// Removes used bytes once per pass, as doing it for each piece would shift the rest of the buffer
// every time. scanned_ counts from the start of the buffer and moves along: 120 with read_ at 100
// becomes 20.
void HttpConnection::trim() {
    if (read_ == 0) return;
    buffer_.remove(0, read_);
    scanned_ = std::max<qsizetype>(0, scanned_ - read_);
    read_ = 0;
}

void HttpConnection::parseHead(QByteArrayView head) {
    auto lines = QByteArray::fromRawData(head.data(), head.size()).split('\n');
    const QByteArray statusLine = lines.value(0).trimmed();
    // "HTTP/1.1 200 OK"
    const QList<QByteArray> parts = statusLine.split(' ');
    bool ok = false;
    const int status = parts.value(1).toInt(&ok);
    if (!statusLine.startsWith("HTTP/1.") || !ok || status < 100 || status > 999) {
        fail(QNetworkReply::ProtocolFailure, QStringLiteral("Invalid HTTP response"));
        return;
    }
    // Interim answers (100 Continue) come before the real one.
    if (status < 200 && status != 101) return;

    // With the status set, QtHttpClient::send() no longer throws; a failure from here on, such as
    // a bad Content-Length, comes out of HttpResponse::body().
    current_->status = status;
    current_->headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) continue;
        current_->headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    const QByteArray connection = current_->header("Connection");
    // HTTP/1.1 keeps the connection unless told to close it; other 1.x versions close it unless
    // told to keep it.
    keepAlive_ = statusLine.startsWith("HTTP/1.1") ? !hasToken(connection, "close")
                                                   : hasToken(connection, "keep-alive");
    const QByteArray length = current_->header("Content-Length");
    remaining_ = 0;
    // The order of these cases matters. These answers have no body even if they state a length,
    // and chunked encoding outranks a Content-Length. Only with neither does the body run until
    // the close, which rules out reuse.
    if (current_->headOnly || status == 204 || status == 304) {
        phase_ = Phase::Fixed;
    } else if (hasToken(current_->header("Transfer-Encoding"), "chunked")) {
        phase_ = Phase::ChunkSize;
    } else if (!length.isEmpty()) {
        remaining_ = length.toLongLong(&ok);
        if (!ok || remaining_ < 0) {
            fail(QNetworkReply::ProtocolFailure, QStringLiteral("Invalid Content-Length"));
            return;
        }
        phase_ = Phase::Fixed;
        current_->body.reserve(static_cast<qsizetype>(std::min(remaining_, kMaxReserve)));
    } else {
        phase_ = Phase::UntilClose;
        keepAlive_ = false;
    }
    // Lets send() return while the body is still to come. An empty body is completed right away,
    // since no further bytes would arrive to trigger it.
    current_->head.complete();
    if (phase_ == Phase::Fixed && remaining_ == 0) complete();
}

void HttpConnection::complete() {
    // Moved out first, so the connection already counts as idle when the pool hears of it and can
    // be given its next exchange.
    auto exchange = std::move(current_);
    current_.reset();
    ++served_;
    // Used bytes stay in buffer_ until trimmed, so this has to come before the isEmpty() test. For
    // the same reason phase_ is tested before it goes back to Head.
    trim();
    // Bytes past the answer mean the two sides disagree on where it ended.
    const bool reusable =
        keepAlive_ && !retiring_ && !closed_ && phase_ != Phase::UntilClose && buffer_.isEmpty();
    phase_ = Phase::Head;
    exchange->head.complete();
    exchange->finished.complete();
    pool_.exchangeDone(this, std::move(exchange), reusable);
}

void HttpConnection::fail(QNetworkReply::NetworkError code, const QString& text) {
    fail(TransportError(code, text), false);
}

// With retry the exchange goes to the pool without an error or a completion, so its caller keeps
// waiting. Otherwise the error is stored before the completions, because those who wait read it
// once they wake.
void HttpConnection::fail(TransportError error, bool retry) {
    auto exchange = std::move(current_);
    current_.reset();
    closed_ = true;
    if (!exchange) return;
    if (!retry) {
        exchange->error = std::move(error);
        exchange->head.complete();
        exchange->finished.complete();
    }
    pool_.exchangeFailed(this, std::move(exchange), retry);
}

void HttpConnection::onClosed(QAbstractSocket::SocketError error) {
    if (closed_ || !socket_) return;
    // Whatever came before the close is part of the answer.
    if (current_ && socket_->bytesAvailable() > 0) onReadyRead();
    // Also reached when the bytes just read finished the exchange; the close then concerns only an
    // idle connection.
    if (!current_) {
        closed_ = true;
        pool_.idleClosed(this);
        return;
    }
    // With neither a length nor chunks the close is the regular end of the body, so the exchange
    // completes without an error.
    if (phase_ == Phase::UntilClose) {
        closed_ = true;
        complete();
        return;
    }
    // A kept-alive connection the server let go of just as we reused it: ask again on a new one.
    const bool retry = served_ > 0 && !received_ && !current_->retried;
    // A first connection that is refused has served_ at 0 and fails at once. A reused one that
    // closes before a single byte of the answer is retried, unless this exchange already was.
    fail(socketFailure(error, *socket_, host_), retry);
}
