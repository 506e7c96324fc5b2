// The transport against a scripted server on loopback: framing of answers, reuse of connections,
// a connection the server let go of, aborts, and requests that must not go out.
#include "platform/backend/http_client.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>

#include "platform/async/detached.h"
#include "tests/support/test_support.h"

using testing_support::run;
using testing_support::waitUntil;

namespace {

struct Received {
    // Ends before the blank line, so the last header has no line break after it; checks should
    // look for the break in front of a header instead.
    QByteArray head;  // request line and headers
    QByteArray body;
};

// Reads whole requests (sized bodies) on every connection and hands each to `answer`, which
// writes whatever it likes to the socket.
class ScriptedServer : public QObject {
public:
    using Answer = std::function<void(QTcpSocket*, const Received&, int connectionIndex)>;

    explicit ScriptedServer(Answer a) : answer(std::move(a)) {
        // No port is given, so the system picks a free one and url() reads it back.
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket* s = server.nextPendingConnection()) {
                // Counts connections ever accepted and is not lowered when one closes, which is
                // what lets the tests tell reuse from a new connection. The index handed to the
                // answer starts at 0.
                const int index = connections++;
                // Belongs to one connection and outlives a single read, since a request may come
                // in several pieces.
                auto buffer = std::make_shared<QByteArray>();
                connect(s, &QTcpSocket::readyRead, s, [this, s, index, buffer] {
                    buffer->append(s->readAll());
                    // A read may complete more than one request, so the loop goes on until what is
                    // left is only part of one.
                    for (;;) {
                        const qsizetype end = buffer->indexOf("\r\n\r\n");
                        if (end < 0) return;
                        Received r{buffer->left(end), {}};
                        qsizetype length = 0;
                        // The split leaves a '\r' at the end of each line, which trimmed() removes
                        // before the number is read; 15 is the length of `content-length:`. A
                        // request without the header counts as having no body.
                        for (const QByteArray& line : r.head.split('\n'))
                            if (line.toLower().startsWith("content-length:"))
                                length = line.mid(15).trimmed().toLongLong();
                        // The 4 is the blank line's "\r\n\r\n". A head of 40 bytes with a 5-byte
                        // body is whole at 49 bytes; until then the next read continues from the
                        // same buffer.
                        if (buffer->size() < end + 4 + length) return;
                        r.body = buffer->mid(end + 4, length);
                        buffer->remove(0, end + 4 + length);
                        requests << r;
                        answer(s, r, index);
                    }
                });
            }
        });
    }
    QUrl url(const QString& path = QStringLiteral("/x")) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path));
    }

    QTcpServer server;
    Answer answer;
    int connections = 0;
    QList<Received> requests;
};

// Writes the bytes one at a time, each on its own turn of the loop, so every parse state is cut.
void dribble(QTcpSocket* s, QByteArray bytes, std::function<void()> then = {}) {
    // `then` runs only after the last byte has been written, so a close asked for there cannot cut
    // the answer short.
    if (bytes.isEmpty()) {
        if (then) then();
        return;
    }
    s->write(bytes.left(1));
    s->flush();
    // With the socket as the timer's context, the chain simply ends if the socket is destroyed
    // before the next byte.
    QTimer::singleShot(1, s, [s, rest = bytes.mid(1), then] { dribble(s, rest, then); });
}

HttpRequest get(const QUrl& url) {
    HttpRequest r;
    r.url = url;
    return r;
}

// Sends and reads the body to its end, so a failure in either step comes out of the one task. The
// client is held by reference and must outlive the task.
QCoro::Task<std::pair<int, QByteArray>> fetch(HttpClient& client, HttpRequest request) {
    HttpResponse response = co_await client.send(std::move(request));
    const QByteArray body = co_await response.body();
    co_return std::pair{response.status(), body};
}

std::exception_ptr failureOf(QCoro::Task<std::pair<int, QByteArray>> task) {
    try {
        run(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// A missing failure and one that is not a TransportError both read as NoError. Callers compare
// with a specific error code, so either still fails their check.
QNetworkReply::NetworkError transportCode(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const TransportError& e) {
        return e.code();
    } catch (...) {
    }
    return QNetworkReply::NoError;
}

}  // namespace

TEST(HttpClientTest, AnswersAreFramedWholeOrCutAnywhere) {
    struct Case {
        const char* name;
        QByteArray answer;
        int status;
        QByteArray body;
        bool closeAfter;      // the server closes once the answer is out
        int connectionsFor2;  // connections two requests in a row take
    };
    // The chunked body joins 3 and 2 bytes into `hello`, past an extension and a trailer. The 204
    // announces 9 bytes that never come, so the client must not wait for them. The 100 is skipped,
    // and the 404 behind it is the answer. Only the two answers that end in a close need a second
    // connection.
    const Case cases[] = {
        {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Tag: a\r\n\r\nhello", 200, "hello", false, 1},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Tag: a\r\n\r\n3;x=1\r\nhel\r\n2\r\nlo\r\n0\r\n"
         "X-Trailer: 1\r\n\r\n",
         200, "hello", false, 1},
        {"until close", "HTTP/1.0 200 OK\r\nX-Tag: a\r\n\r\nhello", 200, "hello", true, 2},
        {"no content", "HTTP/1.1 204 No Content\r\nX-Tag: a\r\nContent-Length: 9\r\n\r\n", 204, "", false, 1},
        {"interim answer first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nx-tag: a\r\nContent-Length: 2\r\n\r\n{}",
         404, "{}", false, 1},
        {"connection close",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Tag: a\r\nContent-Length: 2\r\n\r\nok", 200, "ok", true,
         2},
    };
    for (const Case& c : cases) {
        for (const bool cut : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (cut ? ", cut" : ", whole"));
            ScriptedServer server([&](QTcpSocket* s, const Received&, int) {
                // Holds its values by copy because dribble() calls it from a timer, long after
                // this handler has returned.
                auto after = [s, close = c.closeAfter] {
                    if (close) s->disconnectFromHost();
                };
                if (cut) {
                    dribble(s, c.answer, after);
                } else {
                    s->write(c.answer);
                    after();
                }
            });
            QtHttpClient client;
            // The second request shows whether the first answer's end was found exactly: only then
            // can its connection be used again.
            for (int i = 0; i < 2; ++i) {
                HttpResponse response = run(client.send(get(server.url())));
                EXPECT_EQ(response.status(), c.status);
                // Asked for in a spelling no answer uses, so the lookup has to ignore case.
                EXPECT_EQ(response.header("x-TAG"), "a");
                EXPECT_EQ(run(response.body()), c.body);
            }
            EXPECT_EQ(server.connections, c.connectionsFor2);
        }
    }
}

TEST(HttpClientTest, LargeBodiesArriveWholeOverManyReads) {
    QByteArray payload(3 * 1024 * 1024 + 7, Qt::Uninitialized);
    // The pattern repeats every 251 bytes, which does not line up with blocks of a power of two,
    // so a lost or swapped block changes the result.
    for (qsizetype i = 0; i < payload.size(); ++i) payload[i] = char(i * 131 % 251);
    QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 3 MiB + 7 bytes make 48 full chunks and a last one of 7. Sizes are written in hexadecimal,
    // so a full chunk starts with `10000`.
    for (qsizetype at = 0; at < payload.size(); at += 65536) {
        const QByteArray piece = payload.mid(at, 65536);
        chunked += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const QByteArray sized =
        "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(payload.size()) + "\r\n\r\n" + payload;
    for (const QByteArray& answer : {sized, chunked}) {
        ScriptedServer server([&](QTcpSocket* s, const Received&, int) { s->write(answer); });
        QtHttpClient client;
        EXPECT_EQ(run(fetch(client, get(server.url()))).second, payload);
        EXPECT_EQ(run(fetch(client, get(server.url()))).second, payload);
        // A body read one byte too far or too short would spoil the second answer on the same
        // connection.
        EXPECT_EQ(server.connections, 1);
    }
}

TEST(HttpClientTest, RequestsGoOutWithHostLengthAndBody) {
    ScriptedServer server([](QTcpSocket* s, const Received&, int) {
        s->write("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    });
    QtHttpClient client;
    HttpRequest post = get(server.url(QStringLiteral("/rest/v1/t?a=%20b&c=d")));
    post.method = "POST";
    post.setHeader("Content-Type", "application/json");
    post.body = QByteArray(100000, 'x');
    EXPECT_EQ(run(fetch(client, post)).first, 201);
    // Despite the name this is a PATCH. Its empty body must still be announced with a length of 0,
    // which is checked below.
    HttpRequest emptyPost = get(server.url());
    emptyPost.method = "PATCH";
    EXPECT_EQ(run(fetch(client, emptyPost)).first, 201);

    ASSERT_EQ(server.requests.size(), 2);
    const QByteArray head = server.requests[0].head;
    // The query goes out as it was written: `%20` is neither decoded nor encoded a second time.
    EXPECT_TRUE(head.startsWith("POST /rest/v1/t?a=%20b&c=d HTTP/1.1\r\n")) << head.toStdString();
    EXPECT_TRUE(
        head.contains(QByteArray("\r\nHost: 127.0.0.1:") + QByteArray::number(server.server.serverPort())));
    EXPECT_TRUE(head.contains("\r\nContent-Type: application/json"));
    EXPECT_EQ(server.requests[0].body, post.body);
    EXPECT_TRUE(server.requests[1].head.contains("\r\nContent-Length: 0"));
    EXPECT_EQ(server.connections, 1);
}

TEST(HttpClientTest, AKeptConnectionTheServerDroppedIsAskedAgainOnANewOne) {
    // The first connection answers once, then closes on the next request without a word.
    int answeredOnFirst = 0;
    ScriptedServer server([&](QTcpSocket* s, const Received&, int index) {
        // The first request sees 0 and is answered, the second sees 1 and is cut off. The repeat
        // arrives with index 1, so it skips the counter and is answered.
        if (index == 0 && answeredOnFirst++ > 0) {
            s->abort();
            return;
        }
        s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    QtHttpClient client;
    EXPECT_EQ(run(fetch(client, get(server.url()))).second, "ok");
    EXPECT_EQ(run(fetch(client, get(server.url()))).second, "ok");
    EXPECT_EQ(server.connections, 2);
}

TEST(HttpClientTest, AFreshConnectionClosedUnansweredFailsOnce) {
    // The counterpart of the test above: with no earlier answer on the connection, the close is
    // reported and not retried, so the count stays at 1.
    ScriptedServer server([](QTcpSocket* s, const Received&, int) { s->disconnectFromHost(); });
    QtHttpClient client;
    const auto failure = failureOf(fetch(client, get(server.url())));
    EXPECT_EQ(transportCode(failure), QNetworkReply::RemoteHostClosedError);
    EXPECT_EQ(server.connections, 1);
}

TEST(HttpClientTest, ABodyCutShortFailsAsTransport) {
    ScriptedServer server([](QTcpSocket* s, const Received&, int) {
        s->write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
        s->disconnectFromHost();
    });
    QtHttpClient client;
    // The head is complete, so send() succeeds with 200. That 4 of the 10 promised bytes arrived
    // only shows when the body is read.
    HttpResponse response = run(client.send(get(server.url())));
    EXPECT_EQ(response.status(), 200);
    EXPECT_THROW(run(response.body()), TransportError);
}

TEST(HttpClientTest, AnAbortMidBodyGivesUpTheConnection) {
    ScriptedServer server([](QTcpSocket* s, const Received& r, int) {
        if (r.head.startsWith("GET /slow "))
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
        else
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    QtHttpClient client;
    HttpRequest slow = get(server.url(QStringLiteral("/slow")));
    HttpResponse response = run(client.send(slow));
    // send() was given a copy of the request, so the copies have to share one abort handle for
    // this to reach the running transfer.
    slow.abort.abort();
    // Wraps the body read in the pair type that failureOf() takes. The response is passed as a
    // parameter, so the coroutine's frame keeps its own copy.
    EXPECT_EQ(transportCode(failureOf([](HttpResponse r) -> QCoro::Task<std::pair<int, QByteArray>> {
                  co_return std::pair{0, co_await r.body()};
              }(response))),
              QNetworkReply::OperationCanceledError);
    // The rest of the slow body must not be read as the next answer.
    EXPECT_EQ(run(fetch(client, get(server.url()))).second, "ok");
    EXPECT_EQ(server.connections, 2);
}

TEST(HttpClientTest, AtMostSixConnectionsPerOriginTheRestWaitTheirTurn) {
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    QList<QTcpSocket*> held;
    bool answering = false;
    ScriptedServer server([&](QTcpSocket* s, const Received&, int) {
        if (answering)
            s->write(ok);
        else
            held << s;
    });
    QtHttpClient client;
    QList<QByteArray> bodies;
    // Captures nothing; client and list come in by reference and must live until the detached
    // tasks end, which the wait for nine bodies ensures.
    auto into = [](HttpClient& c, HttpRequest r, QList<QByteArray>& out) -> QCoro::Task<> {
        out << (co_await fetch(c, std::move(r))).second;
    };
    for (int i = 0; i < 9; ++i) launchDetached(into(client, get(server.url()), bodies));
    // Six requests are left unanswered on purpose, and the other three can only wait inside the
    // client.
    ASSERT_TRUE(waitUntil([&] { return held.size() == 6; }));
    EXPECT_EQ(server.connections, 6);
    // Answering frees connections for those waiting, which reuse them.
    answering = true;
    // `answering` is set before these writes, so the three late requests are answered by the
    // handler when they come in on a freed connection.
    for (QTcpSocket* s : held) s->write(ok);
    ASSERT_TRUE(waitUntil([&] { return bodies.size() == 9; }));
    // Checked again at the end, because a seventh connection could have been opened after the
    // first check.
    EXPECT_EQ(server.connections, 6);
    EXPECT_EQ(bodies, QList<QByteArray>(9, "ok"));
}

TEST(HttpClientTest, RequestsThatCannotGoOutAreRefusedBeforeSending) {
    ScriptedServer server([](QTcpSocket* s, const Received&, int) {
        s->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    QtHttpClient client;
    struct Case {
        const char* name;
        // Breaks an otherwise good request in one way, so the error code can only come from that
        // change.
        std::function<void(HttpRequest&)> spoil;
        QNetworkReply::NetworkError code;
    };
    const Case cases[] = {
        {"line break in a value", [](HttpRequest& r) { r.setHeader("X-Name", "a\r\nX-Injected: 1"); },
         QNetworkReply::ProtocolInvalidOperationError},
        {"colon in a name", [](HttpRequest& r) { r.setHeader("X-A: b", "c"); },
         QNetworkReply::ProtocolInvalidOperationError},
        {"space in the method", [](HttpRequest& r) { r.method = "GET /other"; },
         QNetworkReply::ProtocolInvalidOperationError},
        {"another scheme", [](HttpRequest& r) { r.url.setScheme(QStringLiteral("ftp")); },
         QNetworkReply::ProtocolUnknownError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest r = get(server.url());
        c.spoil(r);
        EXPECT_EQ(transportCode(failureOf(fetch(client, r))), c.code);
    }
    // A good request still passes on the same client, and it is the only one the server saw: the
    // four refused ones sent nothing.
    EXPECT_EQ(run(fetch(client, get(server.url()))).first, 200);
    EXPECT_EQ(server.requests.size(), 1);
}
