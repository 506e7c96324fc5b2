// Who of many subscribers gets one row change: every reader of a change is decided in the same
// database question, so one reader's rights must never stand in for the next one's.

#include <QUuid>
#include <set>

#include "tests/backend/gateway/private_gateway.h"
#include "tests/backend/realtime/phoenix_probe.h"
#include "tests/backend/realtime/realtime_fixture.h"
#include "tests/support/test_support.h"

using namespace realtime_test;
using schema_test::User;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// (type, body or id) of every change of `chats` on the topic, in arrival order; the service role reads
// the rows other tests write too.
std::vector<std::pair<QString, QString>> changesOn(const PhoenixProbe& p, const QString& topic,
                                                   const std::set<QString>& chats) {
    std::vector<std::pair<QString, QString>> out;
    for (const auto& f : p.on(topic, "postgres_changes")) {
        const QJsonObject d = f.payload.toObject().value("data").toObject();
        const QString type = d.value("type").toString();
        const bool deleted = type == QLatin1String("DELETE");
        const QJsonObject row = d.value(deleted ? "old_record" : "record").toObject();
        if (chats.count(row.value("chat_id").toString()))
            out.emplace_back(type, row.value(deleted ? "id" : "body").toString());
    }
    return out;
}

// Each reader on a realtime lane of its own (the shared gateway), all of them on one lane asked at once
// on its thread, or all on the main thread's hub asked by its workers.
class RealtimeReadersTest : public RealtimeTest, public ::testing::WithParamInterface<int> {};

TEST_P(RealtimeReadersTest, EachReaderOfAChangeIsDecidedByItsOwnRights) {
    QString url = env.url;
    std::unique_ptr<gateway_fixture::PrivateGateway> own;
    if (GetParam() >= 0) {
        own =
            std::make_unique<gateway_fixture::PrivateGateway>(QJsonObject{{"realtime_threads", GetParam()}});
        ASSERT_TRUE(own->start()) << "the gateway of the test did not start";
        url = own->url();
    }
    const User author = user("Autora");
    const std::string secretChat = chatOf({author});
    const std::string openChat = chatOf({author});
    const std::set<QString> chats = {q(secretChat), q(openChat)};
    auto member = [&](const User& u, const std::string& chat, const char* status) {
        const auto r =
            db->run(schema_test::Caller::service(),
                    "insert into public.chat_members (chat_id, user_id, status) values ($1, $2, $3)",
                    {chat, u.id, status});
        ASSERT_TRUE(r.ok) << r.describe();
    };

    // The readers in the order their sockets open, which is the order they are asked in: a reader who
    // may not read the row comes right after one who may, and the other way round.
    enum class Reads { Both, OpenOnly, Nothing };
    struct Case {
        const char* name;
        const char* status;  // in the secret chat; null: never a member
        bool leaves;         // removed from the secret chat before the row is written
        QString token;       // empty: the user's own
        Reads reads;
    };
    const std::vector<Case> cases = {
        {"miembro", "accepted", false, {}, Reads::Both},
        {"ajeno", nullptr, false, {}, Reads::OpenOnly},
        {"pendiente", "pending", false, {}, Reads::Both},
        {"rechazado", "declined", false, {}, Reads::OpenOnly},
        {"se fue", "accepted", true, {}, Reads::OpenOnly},
        {"anonimo", nullptr, false, env.anonKey, Reads::Nothing},
        {"otro miembro", "accepted", false, {}, Reads::Both},
        {"servicio", nullptr, false, env.serviceKey, Reads::Both},
    };
    std::vector<User> readers;
    for (const Case& c : cases) {
        readers.push_back(user(c.name));
        member(readers.back(), openChat, "accepted");
        if (c.status) member(readers.back(), secretChat, c.status);
        if (c.leaves) {
            const auto r = db->run(schema_test::Caller::service(),
                                   "delete from public.chat_members where chat_id = $1 and user_id = $2",
                                   {secretChat, readers.back().id});
            ASSERT_TRUE(r.ok) << r.describe();
        }
    }
    std::vector<std::unique_ptr<PhoenixProbe>> probes;
    const QString suffix = QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto topic = [&](size_t i) { return QStringLiteral("realtime:lectores:%1:%2").arg(suffix).arg(i); };
    for (size_t i = 0; i < cases.size(); ++i) {
        probes.push_back(std::make_unique<PhoenixProbe>(url, env.anonKey));
        ASSERT_TRUE(probes.back()->waitOpen()) << cases[i].name;
        const QString token = cases[i].token.isEmpty() ? tokenOf(readers[i]) : cases[i].token;
        const auto joined = probes.back()->join(
            topic(i), changesConfig({listener("INSERT", "messages"), listener("DELETE", "messages")}), token);
        ASSERT_TRUE(joined && joined->payload.toObject().value("status").toString() == "ok") << cases[i].name;
    }

    // Both rows in one commit, so they are most likely asked about together; the open one, written
    // after, shows a reader has had everything it will get of the secret one.
    const auto rows = db->run(schema_test::Caller::service(),
                              "insert into public.messages (chat_id, sender_id, body) values"
                              " ($1, $3, 'secreto'), ($2, $3, 'abierto') returning id",
                              {secretChat, openChat, author.id});
    ASSERT_TRUE(rows.ok) << rows.describe();
    const auto secretId =
        db->run(schema_test::Caller::service(),
                "select id from public.messages where chat_id = $1 and body = 'secreto'", {secretChat});
    ASSERT_TRUE(secretId.ok) << secretId.describe();
    const auto deleted =
        db->run(schema_test::Caller::service(), "delete from public.messages where id = $1", {secretId.at()});
    ASSERT_TRUE(deleted.ok) << deleted.describe();
    const std::string closing = post(openChat, author, "cierre");

    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].reads == Reads::Nothing) continue;
        const QString t = topic(i);
        EXPECT_TRUE(probes[i]->waitFor([&](const Frame& f) {
            const QJsonObject row = f.payload.toObject()["data"].toObject()["record"].toObject();
            return f.topic == t && row["chat_id"].toString() == q(openChat) && row["body"] == "cierre";
        })) << cases[i].name;
        const bool secret = cases[i].reads == Reads::Both;
        std::vector<std::pair<QString, QString>> expected;
        if (secret) expected.emplace_back("INSERT", "secreto");
        expected.emplace_back("INSERT", "abierto");
        if (secret) expected.emplace_back("DELETE", q(secretId.at()));
        expected.emplace_back("INSERT", "cierre");
        EXPECT_EQ(changesOn(*probes[i], t, chats), expected) << cases[i].name;
    }
    // Whoever reads nothing has had time to get it by now.
    testing_support::waitUntil([] { return false; }, std::chrono::milliseconds(300));
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].reads != Reads::Nothing) continue;
        EXPECT_TRUE(changesOn(*probes[i], topic(i), chats).empty()) << cases[i].name;
    }
}

INSTANTIATE_TEST_SUITE_P(Lanes, RealtimeReadersTest, ::testing::Values(-1, 1, 0));

}  // namespace
