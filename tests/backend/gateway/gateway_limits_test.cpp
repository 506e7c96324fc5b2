// What one client may take of the HTTP front: oversized heads and bodies are refused from their first
// bytes, stalled and idle connections are closed, one address holds a bounded number of connections
// and a client that reads no replies is cut off; the gateway answers its health address meanwhile.

#include <QThread>

#include "tests/backend/gateway/health_watch.h"
#include "tests/backend/gateway/private_gateway.h"

namespace {

using namespace gateway_fixture;

// Drives a gateway of its own with raw TCP bytes, because many of these cases are broken or
// unfinished requests that an ordinary HTTP client would not send. Raw is one blocking connection
// that gathers the answer in got. The fixture starts a PrivateGateway with low limits and a
// HealthWatch beside it, and TearDown demands that the watch missed no answer. Tests that count
// the address's connections drop the watch first, since it connects from the same loopback
// address.
struct Raw {
    QTcpSocket socket;
    QByteArray got;
    // A failed connect is not reported here. untilClosed would then return true at once with
    // nothing read, so callers check the status or the bytes as well.
    explicit Raw(quint16 port) {
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        socket.waitForConnected(5000);
    }
    void write(const QByteArray& bytes) {
        socket.write(bytes);
        socket.waitForBytesWritten(5000);
    }
    // Reads until the server closes or `seconds` pass; true when it closed.
    bool untilClosed(int seconds) {
        QElapsedTimer t;
        t.start();
        // Waiting in slices of 200 ms keeps the overrun past the deadline small and gathers bytes
        // as they come.
        while (socket.state() == QAbstractSocket::ConnectedState && t.elapsed() < seconds * 1000) {
            socket.waitForReadyRead(200);
            got += socket.readAll();
        }
        // The answer may arrive together with the close; bytes still buffered when the loop ends
        // are picked up here.
        got += socket.readAll();
        return socket.state() != QAbstractSocket::ConnectedState;
    }
    // Nine characters precede the code, so "HTTP/1.1 413" gives 413. No answer, or one that starts
    // otherwise, gives 0.
    int status() const { return got.startsWith("HTTP/1.1 ") ? got.mid(9, 3).toInt() : 0; }
};

class GatewayLimitsTest : public ::testing::Test {
protected:
    // Runs before each test, which so gets a gateway of its own. The limits are low enough to be
    // reached within a test: 2 seconds for a request, 3 for an idle connection, 40 connections per
    // address, 1 MiB for a body and for unsent replies.
    void SetUp() override {
        if (!env().ok) GTEST_SKIP() << "VELKARO_BACKEND_ENV is not set: no local backend";
        gateway = std::make_unique<PrivateGateway>(
            QJsonObject{{"connection_limits", QJsonObject{{"request_seconds", 2},
                                                          {"idle_seconds", 3},
                                                          {"per_address", 40},
                                                          {"max_body_bytes", 1024 * 1024},
                                                          {"unsent_reply_bytes", 1024 * 1024}}}});
        ASSERT_TRUE(gateway->start());
        health = std::make_unique<HealthWatch>(gateway->url());
    }
    void TearDown() override {
        // Null when SetUp skipped or failed, and in the tests that gave up the watch.
        if (!health) return;
        health->finish();
        // A watch that had asked nothing would have missed nothing either, so the next check needs
        // this one.
        EXPECT_GT(health->asked(), 0);
        EXPECT_EQ(health->missed(), 0) << "the health address went unanswered during the attack";
    }
    // Leaves the head open: it ends only when the argument brings the blank line, which lets a
    // case stop half way.
    QByteArray head(const QByteArray& more = {}) const {
        return "POST /rest/v1/rpc/gw_add HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + env().anonKey.toUtf8() +
               "\r\n" + more;
    }

    static QByteArray websocketUpgrade() {
        return "GET /realtime/v1/websocket?apikey=" + env().anonKey.toUtf8() +
               "&vsn=1.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n";
    }

    // Declared before health, so it is destroyed after it and the watch does not outlive the
    // gateway it asks.
    std::unique_ptr<PrivateGateway> gateway;
    std::unique_ptr<HealthWatch> health;
};

TEST_F(GatewayLimitsTest, RefusesOversizedAndStalledRequestsEarly) {
    struct Case {
        const char* name;
        QByteArray bytes;
        int status;  // of the answer before the connection closes
    };
    const QByteArray bigHeader = "X-Filler: " + QByteArray(100 * 1024, 'a');
    QByteArray chunked = head("Transfer-Encoding: chunked\r\n\r\n");
    // Each chunk holds 0x10000 = 65,536 bytes. Sixteen of them make exactly the 1 MiB limit and
    // the seventeenth passes it. No closing zero-length chunk follows, so the refusal cannot wait
    // for the body's end.
    for (int i = 0; i < 40; ++i) chunked += "10000\r\n" + QByteArray(0x10000, 'b') + "\r\n";
    // The declared 300 MB body sends just 64 KB, so its 413 has to come from the length alone. The
    // last three cases send too little and then fall silent, which must end in 408 once the
    // request time runs out.
    const std::vector<Case> cases = {
        {"a declared 300 MB body", head("Content-Length: 314572800\r\n\r\n") + QByteArray(64 * 1024, 'c'),
         413},
        {"a 100 KB header, never ended", head(bigHeader), 431},
        {"a chunked body past the limit", chunked, 413},
        {"a negative length", head("Content-Length: -5\r\n\r\n"), 400},
        {"a head that stops half way", head("Content-Type: application/json\r\n"), 408},
        {"a body that stops half way", head("Content-Length: 1000\r\n\r\n{\"p_a\":"), 408},
        {"an upload that stops half way (its body goes to disk)",
         "POST /storage/v1/object/stories/a/b.bin HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " +
             env().anonKey.toUtf8() + "\r\nContent-Length: 1000\r\n\r\n" + QByteArray(100, 'u'),
         408},
    };
    for (const Case& c : cases) {
        Raw raw(gateway->port);
        raw.write(c.bytes);
        EXPECT_TRUE(raw.untilClosed(10)) << c.name;
        EXPECT_EQ(raw.status(), c.status) << c.name << ": " << raw.got.left(200).toStdString();
    }
}

TEST_F(GatewayLimitsTest, ClosesIdleConnectionsButKeepsUsedOnes) {
    Raw idle(gateway->port);
    Raw used(gateway->port);
    used.write("GET /auth/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Waits for the reply before the idle clock matters. The used connection is closed as well
    // later on, but it has had its 200 by then.
    EXPECT_TRUE(used.socket.waitForReadyRead(5000));
    EXPECT_TRUE(idle.untilClosed(8));
    EXPECT_TRUE(used.untilClosed(8));
    EXPECT_EQ(used.status(), 200);
}

TEST_F(GatewayLimitsTest, CapsConnectionsPerAddress) {
    // Every connection here comes from the one loopback address, the health watch's too.
    health->finish();
    // Dropping the watch also makes TearDown skip its checks.
    health.reset();
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < 40; ++i) held.push_back(std::make_unique<Raw>(gateway->port));
    // The forty held connections fill the cap, so this is the forty-first: it is answered 429 and
    // closed, while one of the held ones is still served.
    Raw extra(gateway->port);
    extra.write("GET /auth/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(extra.untilClosed(5));
    EXPECT_EQ(extra.status(), 429);
    held.front()->write("GET /auth/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(held.front()->untilClosed(5));
    EXPECT_EQ(held.front()->status(), 200);
    held.clear();
    // The server may notice the closed sockets a little later, hence the retries.
    EXPECT_TRUE(
        testing_support::waitUntil([&] { return answersHealth(gateway->port); }, std::chrono::seconds(5)));
}

// Requests whose bytes trickle in: each connection is routed by its first bytes, and heads are read
// across any number of reads.
TEST_F(GatewayLimitsTest, AnswersRequestsThatArriveInPieces) {
    const QByteArray upgrade = websocketUpgrade();
    const QByteArray health = "GET /auth/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        QByteArray bytes;
        int piece;  // bytes per write
        QByteArray expect;
    };
    // The pieces decide where the first read ends: 3 bytes give "GET" and 9 give "GET /real", too
    // little to tell a websocket path from another.
    const Case cases[] = {
        {"a websocket upgrade, three bytes at a time", upgrade, 3, "HTTP/1.1 101"},
        {"a websocket upgrade whose first line stops short of the address", upgrade, 9, "HTTP/1.1 101"},
        {"a request, a byte at a time", health, 1, "HTTP/1.1 200"},
    };
    for (const Case& c : cases) {
        Raw raw(gateway->port);
        for (qsizetype at = 0; at < c.bytes.size(); at += c.piece) {
            raw.write(c.bytes.mid(at, c.piece));
            // The pause keeps the pieces from merging into one read. The plain request is 68
            // bytes, so at one byte each it takes about a second, within the 2-second request
            // limit.
            QThread::msleep(15);
        }
        QElapsedTimer t;
        t.start();
        // An upgraded connection stays open, so the end of the head is awaited here instead of a
        // close.
        while (!raw.got.contains("\r\n\r\n") && t.elapsed() < 5000) {
            raw.socket.waitForReadyRead(200);
            raw.got += raw.socket.readAll();
        }
        EXPECT_TRUE(raw.got.startsWith(c.expect)) << c.name << ": " << raw.got.left(200).toStdString();
    }
}

// Websockets that were opened and closed, by either side, no longer count towards the address's cap.
TEST_F(GatewayLimitsTest, ClosedWebsocketsLeaveTheAddressCount) {
    health->finish();
    health.reset();
    // Sixty rounds exceed the cap of 40: if closed websockets still counted, the upgrade would be
    // refused part-way and the assertion would name the round.
    for (int i = 0; i < 60; ++i) {
        Raw raw(gateway->port);
        raw.write(websocketUpgrade());
        QElapsedTimer t;
        t.start();
        while (!raw.got.contains("\r\n\r\n") && t.elapsed() < 5000) {
            raw.socket.waitForReadyRead(200);
            raw.got += raw.socket.readAll();
        }
        ASSERT_TRUE(raw.got.startsWith("HTTP/1.1 101")) << i << ": " << raw.got.left(200).toStdString();
        if (i % 2) raw.socket.abort();  // else closed as the socket goes
    }
    EXPECT_TRUE(
        testing_support::waitUntil([&] { return answersHealth(gateway->port); }, std::chrono::seconds(10)));
}

TEST_F(GatewayLimitsTest, CutsOffAClientThatReadsNoReplies) {
    QTcpSocket greedy;
    greedy.connectToHost(QStringLiteral("127.0.0.1"), gateway->port);
    ASSERT_TRUE(greedy.waitForConnected(5000));
    greedy.setReadBufferSize(1);  // reads nothing in; the replies pile up on the server
    const QByteArray one = "OPTIONS /rest/v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    QByteArray burst;
    for (int i = 0; i < 2000; ++i) burst += one;
    QElapsedTimer t;
    t.start();
    while (greedy.state() == QAbstractSocket::ConnectedState && t.elapsed() < 30000) {
        // Tops up the queue only below 4 MiB, so the client's own memory stays bounded while the
        // server's unsent replies grow towards their limit.
        if (greedy.bytesToWrite() < 4 * 1024 * 1024) greedy.write(burst);
        greedy.waitForBytesWritten(100);
    }
    // The state changes only when the connection ends, so still being connected after 30 seconds
    // means the server never cut it off.
    EXPECT_NE(greedy.state(), QAbstractSocket::ConnectedState);
}

}  // namespace
