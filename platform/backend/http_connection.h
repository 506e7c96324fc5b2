#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "platform/async/completer.h"
#include "platform/backend/http_client.h"

class HttpPool;

// One request on its way: what goes out, what came back, and the two moments callers wait for.
struct HttpExchange {
    QString origin;         // "scheme://host:port", the pool's key
    QByteArray wire;        // request line, headers and body, ready to write
    bool headOnly = false;  // a HEAD request: the answer has no body whatever its headers say
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    std::optional<TransportError> error;
    Completer<> head;      // the head arrived, or the exchange failed
    Completer<> finished;  // the body arrived, or the exchange failed
    bool retried = false;
    // Bytes of the body written so far and in all, for uploads that show their progress.
    std::function<void(qint64 sent, qint64 total)> uploadProgress;
    qint64 bodySize = 0;
    qint64 written = 0;  // of the whole wire, on its current connection
    // The pool stays while the exchange runs, as the client may be gone before the answer.
    std::shared_ptr<HttpPool> pool;

    QByteArray header(const QByteArray& name) const;
};

// One kept-alive HTTP/1.1 connection (TCP, or TLS for https) carrying one exchange at a time, read
// on the thread's event loop.
class HttpConnection : public QObject {
public:
    HttpConnection(HttpPool& pool, const QString& origin);
    ~HttpConnection() override;

    const QString& origin() const { return origin_; }
    bool busy() const { return current_ != nullptr; }
    bool carries(const HttpExchange* exchange) const { return current_.get() == exchange; }
    std::shared_ptr<HttpExchange> exchange() const { return current_; }
    bool usable() const { return !closed_ && !retiring_; }
    // Closes once the running answer is in.
    void retire() { retiring_ = true; }
    void start(std::shared_ptr<HttpExchange> exchange);
    // Cuts the connection: its exchange, if any, is left to whoever called this.
    void shutdown();

private:
    enum class Phase { Head, Fixed, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose };

    void connectSocket();
    void send();
    void onBytesWritten(qint64 bytes);
    void onReadyRead();
    void onClosed(QAbstractSocket::SocketError error);
    void consume();
    // Drops the bytes read so far from the buffer.
    void trim();
    void parseHead(QByteArrayView head);
    void complete();
    void fail(QNetworkReply::NetworkError code, const QString& text);
    void fail(TransportError error, bool retry);

    HttpPool& pool_;
    QString origin_;
    QString host_;
    quint16 port_ = 0;
    bool tls_ = false;
    QAbstractSocket* socket_ = nullptr;
    bool ready_ = false;  // connected, and encrypted for TLS
    bool closed_ = false;
    bool retiring_ = false;
    int served_ = 0;  // exchanges answered on this connection
    std::shared_ptr<HttpExchange> current_;
    QByteArray buffer_;
    qsizetype read_ = 0;     // how much of the buffer is parsed
    qsizetype scanned_ = 0;  // how far the head search got into the buffer
    Phase phase_ = Phase::Head;
    qint64 remaining_ = 0;
    bool keepAlive_ = true;
    bool received_ = false;  // any byte of the current answer
};
