// Reads, writes and procedure calls from many threads at once while subscribers take every inserted
// message: the gateway must neither crash (its supervisor would start a new one) nor lose, repeat or
// reorder a delivery.

#include <QFileInfo>
#include <atomic>
#include <thread>

#include "tests/backend/gateway/gateway_fixture.h"
#include "tests/backend/realtime/realtime_fixture.h"

using namespace realtime_test;

namespace {

// One keep-alive HTTP connection, blocking, for a thread without an event loop.
class Http {
public:
    // The base URL has to name its port, because QUrl::port() gives -1 when there is none.
    explicit Http(const QUrl& base) : host_(base.host()), port_(quint16(base.port())) {}

    // Writes one request, blocks until its response has arrived whole and returns the status code,
    // or 0 when connecting or waiting for data fails. The end of the body is found through
    // Content-Length, and a response without that header is taken to have no body.
    int send(const QByteArray& method, const QByteArray& target, const QByteArray& token,
             const QByteArray& key, const QByteArray& body = {}) {
        // The connection is reused between calls and opened again only if it is no longer up.
        if (socket_.state() != QAbstractSocket::ConnectedState) {
            socket_.connectToHost(host_, port_);
            if (!socket_.waitForConnected(5000)) return 0;
        }
        socket_.write(method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + key +
                      "\r\nAuthorization: Bearer " + token +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QByteArray got;
        qsizetype headEnd = -1;
        qsizetype length = 0;
        while (true) {
            // The headers are parsed once, when the blank line first shows up; later passes only
            // wait for the rest of the body.
            if (headEnd < 0 && (headEnd = got.indexOf("\r\n\r\n")) >= 0) {
                const QByteArray head = got.left(headEnd).toLower();
                const qsizetype at = head.indexOf("content-length:");
                // 15 is the length of "content-length:", so the slice runs from just after the
                // colon to the end of that header line. The head was lowercased so that the name
                // matches in any casing.
                length =
                    at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            }
            // The 4 is the blank line's "\r\n\r\n": with headEnd at 100 and a length of 20, the
            // response is complete at 124 bytes.
            if (headEnd >= 0 && got.size() >= headEnd + 4 + length) break;
            if (!socket_.waitForReadyRead(10000)) return 0;
            got += socket_.readAll();
        }
        // In "HTTP/1.1 201 Created" the code starts at offset 9 and is three characters long.
        return got.mid(9, 3).toInt();
    }

private:
    QTcpSocket socket_;
    QString host_;
    quint16 port_;
};

// Reads the process id of the running gateway from the file beside the backend's settings, or
// gives 0 when that file cannot be opened.
qint64 gatewayPid() {
    QFile f(QFileInfo(qEnvironmentVariable("VELKARO_BACKEND_ENV")).absolutePath() + "/gateway-child.pid");
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
}

class RealtimeLoadTest : public RealtimeTest {};

// Ten readers subscribe first, eight of them also generate HTTP load, and the writer then posts
// 300 numbered messages. The numbering makes a lost, repeated or reordered delivery visible in
// each subscriber's frames.
TEST_F(RealtimeLoadTest, DeliversEveryMessageOnceAndInOrderUnderMixedLoad) {
    const qint64 pidBefore = gatewayPid();
    const auto writer = user("escritor");
    std::vector<schema_test::User> readers;
    for (int i = 0; i < 10; ++i) readers.push_back(user("lector"));
    std::vector<schema_test::User> members = readers;
    members.push_back(writer);
    const std::string chat = chatOf(members);

    std::vector<std::unique_ptr<PhoenixProbe>> subscribers;
    for (const auto& r : readers) {
        auto p = probe();
        ASSERT_EQ(statusOf(p->join("realtime:inbox:" + QString::fromStdString(r.id),
                                   changesConfig({listener("INSERT", "messages")}), tokenOf(r))),
                  "ok");
        subscribers.push_back(std::move(p));
    }

    // Background load: selects, my_chats, reaction upserts and mark_read, from eight threads.
    std::atomic_bool stop{false};
    std::atomic_int failures{0}, done{0};
    const QUrl base(env.url);
    const QByteArray key = env.anonKey.toUtf8();
    const QByteArray chatId = QByteArray::fromStdString(chat);
    std::vector<std::thread> load;
    for (int t = 0; t < 8; ++t) {
        const QByteArray token = tokenOf(readers[size_t(t)]).toUtf8();
        // The token is captured by value because it belongs to one pass of the loop, which ends
        // while the thread is still running.
        load.emplace_back([&, token] {
            Http http(base);
            // Http is built inside the thread since a QTcpSocket has to be used in the thread that
            // created it.
            for (int i = 0; !stop; ++i) {
                int status = 0;
                // Each thread cycles through four requests: i = 0 selects messages, 1 calls
                // my_chats, 2 calls mark_read, and 3 falls to the default and lists chats.
                switch (i % 4) {
                    case 0:
                        status =
                            http.send("GET", "/rest/v1/messages?select=*&chat_id=eq." + chatId + "&limit=50",
                                      token, key);
                        break;
                    case 1:
                        status = http.send("POST", "/rest/v1/rpc/my_chats", token, key, "{}");
                        break;
                    case 2:
                        status = http.send("POST", "/rest/v1/rpc/mark_read", token, key,
                                           R"({"p_chat":")" + chatId + R"("})");
                        break;
                    default:
                        status = http.send("GET", "/rest/v1/chats?select=id,title&limit=10", token, key);
                        break;
                }
                // A connection failure or timeout comes back as status 0, so it is counted here as
                // well.
                if (status < 200 || status >= 300) ++failures;
                ++done;
            }
        });
    }

    // The writer inserts one at a time, so the order of commits is the order of the bodies.
    Http writes(base);
    const QByteArray writerToken = tokenOf(writer).toUtf8();
    constexpr int kMessages = 300;
    for (int i = 0; i < kMessages; ++i) {
        const QByteArray row = R"({"chat_id":")" + chatId + R"(","sender_id":")" +
                               QByteArray::fromStdString(writer.id) + R"(","kind":"text","body":"m)" +
                               QByteArray::number(i) + R"("})";
        const int status = writes.send("POST", "/rest/v1/messages", writerToken, key, row);
        ASSERT_EQ(status, 201) << i;
        // The blocking writes keep this thread out of its event loop, where the probes receive
        // their frames. Every twentieth message gives them a turn, so the backlog does not wait
        // until the end.
        if (i % 20 == 0) QCoreApplication::processEvents();
    }
    // Each probe joined a single topic, so its first frame already carries the name of the channel
    // to count on.
    for (auto& p : subscribers)
        EXPECT_TRUE(testing_support::waitUntil(
            [&] { return p->on(p->frames.front().topic, "postgres_changes").size() >= size_t(kMessages); },
            std::chrono::seconds(60)));
    // The load goes on until the deliveries are in or their wait has run out. The threads are
    // joined before the counters are read, so the totals are final.
    stop = true;
    for (auto& t : load) t.join();

    // An exact count rules out losses and repeats together, and comparing entry i with "m" plus i
    // checks the order.
    for (size_t s = 0; s < subscribers.size(); ++s) {
        std::vector<QString> bodies;
        for (const Frame& f : subscribers[s]->frames)
            if (f.event == "postgres_changes")
                bodies.push_back(
                    f.payload.toObject()["data"].toObject()["record"].toObject()["body"].toString());
        ASSERT_EQ(bodies.size(), size_t(kMessages)) << "subscriber " << s;
        for (int i = 0; i < kMessages; ++i) EXPECT_EQ(bodies[size_t(i)], QStringLiteral("m%1").arg(i)) << s;
    }
    EXPECT_GT(done.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(gatewayPid(), pidBefore) << "the gateway was started again: it died under the load";
}

// Two members and one outsider listen without a row filter, so what each of them receives depends
// on their rights alone.
TEST_F(RealtimeLoadTest, AnUpdateFollowedAtOnceByADeleteReachesEveryReader) {
    const auto a = user("a"), b = user("b"), outsider = user("fuera");
    const std::string chat = chatOf({a, b});
    std::vector<std::unique_ptr<PhoenixProbe>> probes;
    std::vector<QString> topics;
    // This order fixes the indexes used below: 0 and 1 are the members, 2 is the outsider.
    for (const auto* u : {&a, &b, &outsider}) {
        auto p = probe();
        topics.push_back("realtime:inbox:" + QString::fromStdString(u->id));
        ASSERT_EQ(
            statusOf(p->join(topics.back(),
                             changesConfig({listener("UPDATE", "messages"), listener("DELETE", "messages")}),
                             tokenOf(*u))),
            "ok");
        probes.push_back(std::move(p));
    }
    constexpr int kRows = 20;
    std::vector<std::string> ids;
    for (int i = 0; i < kRows; ++i) ids.push_back(post(chat, a, "antes"));
    // Each row is gone before the fan-out gets to its update: both commit in one round trip.
    QString script = QStringLiteral("set role service_role;");
    // Update and delete sit in separate transactions so that both are announced. One arg() call
    // fills both places, as it replaces every occurrence of %1.
    for (const std::string& id : ids)
        script += QStringLiteral(
                      "begin; update public.messages set body = 'despues' where id = '%1'; commit;"
                      "begin; delete from public.messages where id = '%1'; commit;")
                      .arg(QString::fromStdString(id));
    gateway_fixture::sql(script);
    // Counts one type of change in what a probe has received so far; the waits below call it again
    // until both totals reach 20.
    auto count = [&](size_t who, const char* type) {
        size_t n = 0;
        for (const Frame& f : probes[who]->on(topics[who], "postgres_changes"))
            if (f.payload.toObject()["data"].toObject()["type"].toString() == QLatin1String(type)) ++n;
        return n;
    };
    for (size_t who = 0; who < 2; ++who) {
        EXPECT_TRUE(testing_support::waitUntil(
            [&] { return count(who, "UPDATE") == size_t(kRows) && count(who, "DELETE") == size_t(kRows); },
            std::chrono::seconds(20)))
            << "reader " << who << " got " << count(who, "UPDATE") << " updates, " << count(who, "DELETE")
            << " deletions";
    }
    // The outsider reads neither.
    testing_support::waitUntil([] { return false; }, std::chrono::milliseconds(300));
    // Checked after the members have been served and a further pause, so a stray frame to the
    // outsider has had time to arrive.
    EXPECT_EQ(count(2, "UPDATE") + count(2, "DELETE"), 0u);
}

}  // namespace
