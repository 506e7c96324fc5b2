/*
 * Sends requests through a DiagHttpClient to a small server inside the test process, then reads
 * the log file that the client's traffic left behind. The fixture ties the parts together: the log
 * lives in a temporary folder, and the client wraps a QtHttpClient, gets that log and has an
 * answer limit of 150 ms. The log has to be initialised before the first request and waited for
 * before it is read. The tests compare what the caller sees (status, body or exception type) with
 * the lines written for the same request.
 */
#include "app/services/diag_http_client.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include "app/services/diag_log.h"
#include "platform/async/errors.h"
#include "tests/support/test_support.h"

using testing_support::readFile;
using testing_support::run;

namespace {

// A tiny HTTP server: answers with the status the path names ("/status/404"), or never answers ("/silent").
class LocalServer : public QObject {
public:
    LocalServer() {
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (auto* s = server.nextPendingConnection()) {
                // The socket is also the context object, so the handler ends with its connection.
                // Each readyRead is treated as one whole request, which fits only small requests
                // like the ones below.
                connect(s, &QTcpSocket::readyRead, s, [s] {
                    const QByteArray head = s->readAll();
                    // The second word of the request line: "GET /status/404?x=1 HTTP/1.1" gives
                    // "/status/404?x=1", query included.
                    const QByteArray path = head.split(' ').value(1);
                    if (path.startsWith("/silent") || path.startsWith("/storage/v1/object") ||
                        path.startsWith("/functions/v1/slow")) {
                        if (!path.startsWith("/silent")) {
                            // 300 ms is twice the client's limit, so an answer sent here arrives
                            // only if the client did not apply the limit. With the socket as
                            // context, the timer does nothing once the connection is gone.
                            QTimer::singleShot(300, s, [s] {
                                s->write(
                                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                            });
                        }
                        return;
                    }
                    // "/status/" is 8 characters long, so the three from position 8 are the code:
                    // "/status/404?x=1" gives "404". Other paths get 200.
                    const QByteArray status = path.startsWith("/status/") ? path.mid(8, 3) : "200";
                    s->write("HTTP/1.1 " + status +
                             " X\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
                    // Closes only after the pending bytes have been sent, so the answer is not cut
                    // short.
                    s->disconnectFromHost();
                });
            }
        });
    }
    QUrl url(const QString& pathAndQuery) const {
        // The system picks a free port when listen() is given none, so the address has to be built
        // from the running server.
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(pathAndQuery));
    }
    QTcpServer server;
};

class DiagHttpClientTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Members are built in the order they are declared: the log needs the folder's path, and the
    // client below is handed the log.
    DiagLog log{dir.filePath(QStringLiteral("log.txt"))};
    LocalServer server;
    DiagHttpClient client{std::make_unique<QtHttpClient>(), log, std::chrono::milliseconds(150)};

    void SetUp() override { run(log.init()); }
    QString logText() {
        // Lines may still be waiting to be written; reading the file without this wait could miss
        // the last ones.
        log.waitUntilWritten();
        return readFile(log.path());
    }
    HttpRequest get(const QString& pathAndQuery) {
        HttpRequest r;
        r.url = server.url(pathAndQuery);
        // Recognisable values, so that a test can search the log for them.
        r.setHeader("Authorization", "Bearer secret-token");
        r.setHeader("apikey", "secret-key");
        return r;
    }
};

TEST_F(DiagHttpClientTest, SuccessAndHttpErrorLines) {
    auto ok = run(client.send(get(QStringLiteral("/rest/v1/profiles?select=*&token=abc"))));
    EXPECT_EQ(ok.status(), 200);
    EXPECT_EQ(run(ok.body()), QByteArray("hello"));
    HttpRequest post = get(QStringLiteral("/status/404?x=1"));
    post.method = "POST";
    auto missing = run(client.send(post));
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(run(missing.body()), QByteArray("hello"));

    const QString text = logText();
    // The line break straight after the arrow shows that the query was cut off. The number ties a
    // request to its outcome line: both lines of the first request carry #1, the second request
    // gets #2.
    EXPECT_TRUE(text.contains(QStringLiteral("] #1 GET /rest/v1/profiles →\n")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(\] #1 GET /rest/v1/profiles ← 200 \(\d+ ms\)\n)"))
                    .match(text)
                    .hasMatch());
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(\] #2 POST /status/404 ← 404 \(\d+ ms\)\n)"))
                    .match(text)
                    .hasMatch());
    // Pieces of both queries and both headers; "select" catches a parameter name logged without
    // its value.
    for (const char* secret : {"token=abc", "x=1", "secret-token", "secret-key", "select"})
        EXPECT_FALSE(text.contains(QLatin1String(secret))) << secret;
}

TEST_F(DiagHttpClientTest, NoAnswerWithinTheLimit) {
    try {
        run(client.send(get(QStringLiteral("/silent?q=1"))));
        FAIL() << "expected a time-out";
    } catch (const UserError& e) {
        EXPECT_EQ(e.sentence(), QStringLiteral("El servidor no responde. Comprueba tu conexión."));
    }
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(\] #1 GET /silent ✗ sin respuesta tras \d+ ms\n)"))
                    .match(logText())
                    .hasMatch());
}

TEST_F(DiagHttpClientTest, StorageAndFunctionsAreExempt) {
    // Both answer after twice the limit and still succeed.
    auto upload = run(client.send(get(QStringLiteral("/storage/v1/object/attachments/a.bin"))));
    EXPECT_EQ(upload.status(), 200);
    auto fn = run(client.send(get(QStringLiteral("/functions/v1/slow"))));
    EXPECT_EQ(fn.status(), 200);
    EXPECT_FALSE(logText().contains(QStringLiteral("sin respuesta")));
}

TEST_F(DiagHttpClientTest, TransportFailureKeepsItsType) {
    HttpRequest r;
    // The .invalid top-level domain is reserved and never resolves, so the request fails before
    // any HTTP status exists.
    r.url = QUrl(QStringLiteral("http://no-such-host.invalid/rest/v1/x"));
    // The client logs the failure and lets the same exception type through, so callers can still
    // tell it from the UserError of a time-out.
    EXPECT_THROW(run(client.send(r)), TransportError);
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral(R"(\] #1 GET /rest/v1/x ✗ TransportError: .+ \(\d+ ms\)\n)"))
            .match(logText())
            .hasMatch())
        << logText().toStdString();
}

}  // namespace
