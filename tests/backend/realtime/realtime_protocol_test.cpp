// The realtime socket of the local backend, frame by frame: joins, row changes under each
// subscriber's rights, filters, deletions, typing broadcasts, tokens and the second envelope.

#include <QCoreApplication>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>
#include <set>

#include "tests/backend/realtime/realtime_fixture.h"

using namespace realtime_test;
using schema_test::User;

namespace {

QString topicOf(const QString& name) {
    return QStringLiteral("realtime:") + name;
}

QJsonObject dataOf(const Frame& f) {
    return f.payload.toObject().value("data").toObject();
}

// Collects into a set, so order and repeats are lost. A null body reads as an empty string, which
// is how a row without text shows up in the expected sets.
std::set<QString> bodiesOn(const PhoenixProbe& p, const QString& topic) {
    std::set<QString> out;
    for (const auto& f : p.on(topic, "postgres_changes"))
        out.insert(dataOf(f).value("record").toObject().value("body").toString());
    return out;
}

// A deletion carries its row in old_record and has no record, so the id is looked up in a
// different place for that type.
bool isChange(const Frame& f, const QString& topic, const QString& type, const QString& id) {
    if (f.topic != topic || f.event != QLatin1String("postgres_changes")) return false;
    const QJsonObject d = dataOf(f);
    const QJsonObject row =
        type == QLatin1String("DELETE") ? d.value("old_record").toObject() : d.value("record").toObject();
    return d.value("type").toString() == type && row.value("id").toString() == id;
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

// One socket goes through the basic exchanges in turn, first with the 1.0.0 envelope and then with
// 2.0.0: join, heartbeat, a join for an unpublished table, a push to a channel it never joined,
// and leave.
TEST_F(RealtimeTest, JoinReplyEchoesEachListenerInOrderWithAServerId) {
    const User a = user("Ana");
    for (const QString& vsn : {QStringLiteral("1.0.0"), QStringLiteral("2.0.0")}) {
        SCOPED_TRACE(vsn.toStdString());
        auto p = probe(vsn);
        const QJsonArray listeners{
            listener("INSERT", "messages"), listener("*", "chat_members", "user_id=eq." + q(a.id)),
            QJsonObject{{"event", "UPDATE"}, {"schema", "public"}},  // no table: every published one
        };
        const auto reply = p->join(topicOf("inbox:" + q(a.id)), changesConfig(listeners), tokenOf(a));
        ASSERT_EQ(statusOf(reply), "ok");
        const QJsonArray echoed =
            reply->payload.toObject().value("response").toObject().value("postgres_changes").toArray();
        ASSERT_EQ(echoed.size(), listeners.size());
        std::set<qint64> ids;
        // The server's id is recorded and then removed, so what remains can be compared with the
        // listener as it was sent. This also checks the order, since entry i must match listener
        // i.
        for (int i = 0; i < listeners.size(); ++i) {
            QJsonObject e = echoed[i].toObject();
            ASSERT_TRUE(e.value("id").isDouble()) << "entry " << i << " has no numeric id";
            ids.insert(qint64(e.value("id").toDouble()));
            e.remove("id");
            EXPECT_EQ(e, listeners[i].toObject()) << "entry " << i << " is not echoed unchanged";
        }
        // A set drops duplicates, so three listeners must leave three ids. Clients use these ids
        // to tell which listener a change belongs to.
        EXPECT_EQ(ids.size(), size_t(listeners.size())) << "listener ids repeat";

        // The ok reply only confirms the join; the state of the change subscription is announced
        // in a separate system frame.
        const auto system = p->waitFor([](const Frame& f) { return f.event == QLatin1String("system"); });
        ASSERT_TRUE(system);
        EXPECT_EQ(system->payload.toObject().value("extension").toString(), "postgres_changes");
        EXPECT_EQ(system->payload.toObject().value("status").toString(), "ok");

        const QString hb = p->push("phoenix", "heartbeat", QJsonObject());
        const auto beat = p->waitReply(hb);
        EXPECT_EQ(statusOf(beat), "ok");
        // statusOf copes with a missing reply, but reading the topic needs its own guard, because
        // a failed EXPECT does not stop the test.
        EXPECT_EQ(beat ? beat->topic : QString(), "phoenix");

        // Listening to something that is not published is reported, the channel itself joins.
        const auto odd =
            p->join(topicOf("odd"), changesConfig({listener("INSERT", "reminders")}), tokenOf(a));
        EXPECT_EQ(statusOf(odd), "ok");
        const auto problem = p->waitFor([](const Frame& f) {
            return f.topic == QLatin1String("realtime:odd") && f.event == QLatin1String("system") &&
                   f.payload.toObject().value("status").toString() == QLatin1String("error");
        });
        EXPECT_TRUE(problem) << "no system error for an unpublished table";

        // Pushed without a join reference, as there was no join that could have given one.
        const QString stray =
            p->push(topicOf("never-joined"), "broadcast",
                    QJsonObject{{"type", "broadcast"}, {"event", "x"}, {"payload", QJsonObject()}});
        const auto strayReply = p->waitReply(stray);
        EXPECT_EQ(statusOf(strayReply), "error");

        // join fills in the reference that the leave must carry so that it refers to this
        // particular join.
        QString joinRef;
        const auto plain = p->join(topicOf("plain"), changesConfig({}), tokenOf(a), &joinRef);
        ASSERT_EQ(statusOf(plain), "ok");
        const QString leave = p->push(topicOf("plain"), "phx_leave", QJsonObject(), joinRef);
        EXPECT_EQ(statusOf(p->waitReply(leave)), "ok");
        EXPECT_TRUE(p->waitFor([](const Frame& f) {
            return f.topic == QLatin1String("realtime:plain") && f.event == QLatin1String("phx_close");
        }));
    }
}

// Both users listen to every inserted message with no filter, so the difference in what they get
// comes from chat membership alone.
TEST_F(RealtimeTest, RowChangeReachesOnlySubscribersWhoMayReadTheRow) {
    const User a = user("Ana"), b = user("Bruno");
    const std::string onlyA = chatOf({a}), both = chatOf({a, b});
    auto pa = probe(), pb = probe();
    const QString ta = topicOf("inbox:" + q(a.id)), tb = topicOf("inbox:" + q(b.id));
    const auto ra = pa->join(ta, changesConfig({listener("INSERT", "messages")}), tokenOf(a));
    const auto rb = pb->join(tb, changesConfig({listener("INSERT", "messages")}), tokenOf(b));
    ASSERT_EQ(statusOf(ra), "ok");
    ASSERT_EQ(statusOf(rb), "ok");
    // The id given to A's listener at the join; the change frame must name the same one in its
    // ids.
    const qint64 idA = qint64(ra->payload.toObject()["response"]
                                  .toObject()["postgres_changes"]
                                  .toArray()[0]
                                  .toObject()["id"]
                                  .toDouble());

    // The order matters: the private row is written before the shared one, so the arrival of the
    // shared row at B shows that the private one was already dealt with.
    const std::string secret = post(onlyA, a, "solo para Ana");
    const std::string shared = post(both, a, "para los dos");

    ASSERT_TRUE(pa->waitFor([&](const Frame& f) { return isChange(f, ta, "INSERT", q(shared)); }));
    ASSERT_TRUE(pb->waitFor([&](const Frame& f) { return isChange(f, tb, "INSERT", q(shared)); }));
    // This frame normally came before the shared one that was awaited above, and is picked out
    // here for the payload checks.
    const auto mine = pa->waitFor([&](const Frame& f) { return isChange(f, ta, "INSERT", q(secret)); });
    ASSERT_TRUE(mine);
    // The shared row came after the secret one on the same fan-out, so B's socket has seen all it will.
    EXPECT_EQ(bodiesOn(*pb, tb), std::set<QString>{"para los dos"});

    const QJsonObject payload = mine->payload.toObject();
    EXPECT_EQ(payload.value("ids").toArray(), QJsonArray{double(idA)});
    const QJsonObject data = payload.value("data").toObject();
    EXPECT_EQ(data.value("schema").toString(), "public");
    EXPECT_EQ(data.value("table").toString(), "messages");
    EXPECT_EQ(data.value("type").toString(), "INSERT");
    EXPECT_TRUE(
        QDateTime::fromString(data.value("commit_timestamp").toString(), Qt::ISODateWithMs).isValid());
    // An insert has no earlier version of the row, so the key must be absent rather than null.
    EXPECT_FALSE(data.contains("old_record"));
    EXPECT_EQ(data.value("record").toObject().value("chat_id").toString(), q(onlyA));
    EXPECT_EQ(data.value("record").toObject().value("body").toString(), "solo para Ana");
    EXPECT_TRUE(data.value("record").toObject().value("view_once").isBool())
        << "values keep their JSON types";
    EXPECT_TRUE(data.value("columns").toArray().contains(QJsonObject{{"name", "id"}, {"type", "uuid"}}));
}

// Opens one channel per filter on a single socket, writes three rows and compares the set of
// bodies that reached each channel. Sharing the socket lets one frame on the unfiltered channel
// mark the point where all of them can be read.
TEST_F(RealtimeTest, FilterDeliversOnlyMatchingRows) {
    const User a = user("Ana");
    const std::string x = chatOf({a}), y = chatOf({a});
    struct Case {
        QString filter;
        std::set<QString> bodies;
    };
    const QString X = q(x), Y = q(y);
    // Three rows are matched against these: "hola mundo" in X, "adios" in Y, and a poll in X
    // without a body, listed as "". A comma joins conditions with AND, so eq.X with kind=eq.text
    // keeps "hola mundo" and drops the poll. As in SQL, a null body satisfies neither a pattern
    // nor its negation, so not.ilike.HOLA% gives just "adios".
    const std::vector<Case> cases = {
        {"", {"hola mundo", "adios", ""}},
        {"chat_id=eq." + X, {"hola mundo", ""}},
        {"chat_id=neq." + X, {"adios"}},
        {"chat_id=in.(" + X + "," + Y + ")", {"hola mundo", "adios", ""}},
        {"kind=in.(poll,location)", {""}},
        {"body=is.null", {""}},
        {"body=not.is.null", {"hola mundo", "adios"}},
        {"body=like.hola%", {"hola mundo"}},
        {"body=ilike.HOLA%", {"hola mundo"}},
        {"body=not.ilike.HOLA%", {"adios"}},
        {"chat_id=eq." + X + ",kind=eq.text", {"hola mundo"}},
        {"views=gte.0", {"hola mundo", "adios", ""}},
        {"views=gt.0", {}},
        {"view_once=is.false", {"hola mundo", "adios", ""}},
        {"created_at=gt.2000-01-01T00:00:00Z", {"hola mundo", "adios", ""}},
        {"created_at=lt.2000-01-01 00:00:00+00", {}},
        {"body=eq.\"hola mundo\"", {"hola mundo"}},
    };
    auto p = probe();
    // The topic carries the case's index, so f0 is the unfiltered channel that the wait further
    // down relies on. That case has to stay first in the table.
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto r = p->join(topicOf("f" + QString::number(i)),
                               changesConfig({listener("INSERT", "messages", cases[i].filter)}), tokenOf(a));
        ASSERT_EQ(statusOf(r), "ok") << cases[i].filter.toStdString();
    }
    post(x, a, "hola mundo");
    post(y, a, "adios");
    // Written directly because post() always supplies a body, and this row needs it to be null.
    const auto r =
        db->run(schema_test::Caller::service(),
                "insert into public.messages (chat_id, sender_id, kind) values ($1, $2, 'poll') returning id",
                {x, a.id});
    ASSERT_TRUE(r.ok) << r.describe();
    // The unfiltered channel gets every row last on the same socket, so once it has the poll,
    // every other channel has had its chance.
    ASSERT_TRUE(p->waitFor([&](const Frame& f) { return isChange(f, topicOf("f0"), "INSERT", q(r.at())); }));
    // Whole sets are compared, so a missing row and an unwanted one both fail, and the filter text
    // names the case.
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(bodiesOn(*p, topicOf("f" + QString::number(i))), cases[i].bodies)
            << cases[i].filter.toStdString();

    // A filter on an unknown column does not refuse the join: the reply is ok and the problem
    // arrives in a system frame on that channel.
    const auto bad =
        p->join(topicOf("bad"), changesConfig({listener("INSERT", "messages", "nope=eq.1")}), tokenOf(a));
    EXPECT_EQ(statusOf(bad), "ok");
    EXPECT_TRUE(p->waitFor([](const Frame& f) {
        return f.topic == QLatin1String("realtime:bad") && f.event == QLatin1String("system") &&
               f.payload.toObject().value("status").toString() == QLatin1String("error");
    })) << "a filter on an unknown column is not reported";
}

// Follows one message through update and deletion on A's filtered channel, while B listens to
// deletions in general. Old rows are compared as whole objects, so any column beyond the key and
// the chat would fail the test.
TEST_F(RealtimeTest, UpdatesAndDeletesCarryTheKeyAndChatOfTheOldRow) {
    const User a = user("Ana"), b = user("Bruno");
    const std::string x = chatOf({a}), own = chatOf({b});
    auto pa = probe(), pb = probe();
    const QString ta = topicOf("stream:" + q(x)), tb = topicOf("inbox:" + q(b.id));
    ASSERT_EQ(statusOf(pa->join(ta,
                                changesConfig({listener("UPDATE", "messages", "chat_id=eq." + q(x)),
                                               listener("DELETE", "messages", "chat_id=eq." + q(x)),
                                               listener("*", "chat_members", "user_id=eq." + q(a.id))}),
                                tokenOf(a))),
              "ok");
    ASSERT_EQ(statusOf(pb->join(tb, changesConfig({listener("DELETE", "messages")}), tokenOf(b))), "ok");

    const std::string m = post(x, a, "secreto");
    ASSERT_TRUE(db->run(schema_test::Caller::service(),
                        "update public.messages set body = 'editado' where id = $1", {m})
                    .ok);
    // An update is checked by re-reading the row, so it must still exist when the fan-out gets to it.
    const auto updated = pa->waitFor([&](const Frame& f) { return isChange(f, ta, "UPDATE", q(m)); });
    ASSERT_TRUE(updated);
    EXPECT_EQ(dataOf(*updated).value("record").toObject().value("body").toString(), "editado");
    // The old body, "secreto", must not be part of this: old_record holds the two identifiers and
    // nothing else.
    EXPECT_EQ(dataOf(*updated).value("old_record").toObject(),
              (QJsonObject{{"id", q(m)}, {"chat_id", q(x)}}));

    ASSERT_TRUE(db->run(schema_test::Caller::service(), "delete from public.messages where id = $1", {m}).ok);
    // B's own message is created and deleted after A's, so its arrival marks the point by which a
    // leaked deletion of A's row would have reached B too.
    const std::string mb = post(own, b, "de Bruno");
    ASSERT_TRUE(
        db->run(schema_test::Caller::service(), "delete from public.messages where id = $1", {mb}).ok);

    const auto deleted = pa->waitFor([&](const Frame& f) { return isChange(f, ta, "DELETE", q(m)); });
    ASSERT_TRUE(deleted);
    EXPECT_EQ(dataOf(*deleted).value("old_record").toObject(),
              (QJsonObject{{"id", q(m)}, {"chat_id", q(x)}}));
    EXPECT_FALSE(dataOf(*deleted).contains("record"));

    // B hears of deletions in its own chat only: never of A's row, whose chat it cannot read.
    ASSERT_TRUE(pb->waitFor([&](const Frame& f) { return isChange(f, tb, "DELETE", q(mb)); }));
    // Exactly one change means that B's own deletion is the only thing it heard.
    EXPECT_EQ(pb->on(tb, "postgres_changes").size(), 1u);

    // A member who is removed hears of it, though it no longer reads the chat.
    ASSERT_TRUE(db->run(schema_test::Caller::service(),
                        "delete from public.chat_members where chat_id = $1 and user_id = $2", {x, a.id})
                    .ok);
    // isChange cannot be used here, because it compares an id and the old membership row consists
    // of chat_id and user_id.
    const auto removed = pa->waitFor([&](const Frame& f) {
        return f.topic == ta && f.event == QLatin1String("postgres_changes") &&
               dataOf(f).value("table").toString() == QLatin1String("chat_members") &&
               dataOf(f).value("type").toString() == QLatin1String("DELETE");
    });
    ASSERT_TRUE(removed);
    // The channel's third listener filters on user_id, so the deleted row has to carry that column
    // for the filter to match.
    EXPECT_EQ(dataOf(*removed).value("old_record").toObject(),
              (QJsonObject{{"chat_id", q(x)}, {"user_id", q(a.id)}}));
}

// One statement inserts five rows of mixed size, so they share a commit, and their frames must
// come back in insertion order with their bodies uncut.
TEST_F(RealtimeTest, BigAndSmallRowsOfOneCommitArriveWholeAndInOrder) {
    const User a = user("Ana");
    const std::string x = chatOf({a});
    auto p = probe();
    const QString t = topicOf("big");
    ASSERT_EQ(statusOf(p->join(t, changesConfig({listener("INSERT", "messages", "chat_id=eq." + q(x))}),
                               tokenOf(a))),
              "ok");
    // A small row is announced whole; one far beyond what a NOTIFY can carry is read back, and may not
    // overtake or fall behind the small ones around it.
    const std::vector<int> sizes{10, 60'000, 20, 7'990, 30};
    // Ordering by the ordinality keeps the rows, and the ids returned, in the order of the array.
    // The array literal repeats `sizes` and must be changed together with it. PostgreSQL's default
    // NOTIFY payload has to stay under 8000 bytes, so a body of 7990 leaves 9 bytes, too few for
    // the row's other columns.
    const auto r = db->run(schema_test::Caller::service(),
                           "insert into public.messages (chat_id, sender_id, body)"
                           " select $1, $2, repeat('z', n) from unnest($3::int[]) with ordinality s (n, i)"
                           " order by i returning id",
                           {x, a.id, "{10,60000,20,7990,30}"});
    ASSERT_TRUE(r.ok && r.size() == sizes.size()) << r.describe();
    // Waits for the last row of the statement; if the order holds, the four before it have arrived
    // by then.
    ASSERT_TRUE(
        p->waitFor([&](const Frame& f) { return isChange(f, t, "INSERT", q(r.at(sizes.size() - 1))); }));
    std::vector<Frame> got;
    for (const Frame& f : p->on(t, "postgres_changes")) got.push_back(f);
    ASSERT_EQ(got.size(), sizes.size());
    // Position i is checked against both the returned id and the requested length, so swapped rows
    // and shortened bodies are told apart.
    for (size_t i = 0; i < sizes.size(); ++i) {
        const QJsonObject record = dataOf(got[i]).value("record").toObject();
        EXPECT_EQ(record.value("id").toString(), q(r.at(i))) << i;
        EXPECT_EQ(record.value("body").toString().size(), sizes[i]) << i;
    }
}

// A and C belong to the chat and B does not. The same typing topic is tried over the socket and
// over HTTP, and then once more after C's membership has been removed.
TEST_F(RealtimeTest, TypingBroadcastStaysAmongTheChatsMembers) {
    const User a = user("Ana"), b = user("Bruno"), c = user("Carla");
    const std::string x = chatOf({a, c});
    const QString t = topicOf("typing:" + q(x));
    auto pa = probe(), pb = probe(), pc = probe();

    const auto refused = pb->join(t, changesConfig({}), tokenOf(b));
    EXPECT_EQ(statusOf(refused), "error");
    EXPECT_TRUE(refused && refused->payload.toObject()["response"].toObject()["reason"].toString().startsWith(
                               "Unauthorized"));

    // The two members ask for opposite options: A gets an acknowledgement but no echo, while C
    // gets an echo but no acknowledgement. Each option is thereby seen both on and off.
    QJsonObject quiet = changesConfig({});
    quiet["broadcast"] = QJsonObject{{"ack", true}, {"self", false}};
    QJsonObject echo = changesConfig({});
    echo["broadcast"] = QJsonObject{{"ack", false}, {"self", true}};
    QString joinA, joinC;
    ASSERT_EQ(statusOf(pa->join(t, quiet, tokenOf(a), &joinA)), "ok");
    ASSERT_EQ(statusOf(pc->join(t, echo, tokenOf(c), &joinC)), "ok");

    // A claims to be somebody else; the others see who really typed.
    const QString sent = pa->push(t, "broadcast",
                                  QJsonObject{{"type", "broadcast"},
                                              {"event", "typing"},
                                              {"payload", QJsonObject{{"user_id", "someone-else"}}}},
                                  joinA);
    EXPECT_EQ(statusOf(pa->waitReply(sent)), "ok") << "ack was asked for";
    const auto atC = pc->waitFor([](const Frame& f) { return f.event == QLatin1String("broadcast"); });
    ASSERT_TRUE(atC);
    EXPECT_EQ(atC->payload.toObject().value("event").toString(), "typing");
    // A sent "someone-else" as user_id, yet C must receive A's real id, so the server fills the
    // field from the sender's token and not from the payload.
    EXPECT_EQ(atC->payload.toObject().value("payload").toObject().value("user_id").toString(), q(a.id));

    pc->push(t, "broadcast",
             QJsonObject{
                 {"type", "broadcast"}, {"event", "typing"}, {"payload", QJsonObject{{"user_id", q(c.id)}}}},
             joinC);
    // A's own message was not echoed to it, so the first broadcast A sees is the one from C.
    const auto atA = pa->waitFor([](const Frame& f) { return f.event == QLatin1String("broadcast"); });
    ASSERT_TRUE(atA);
    EXPECT_EQ(atA->payload.toObject().value("payload").toObject().value("user_id").toString(), q(c.id));
    // C asked for its own messages, A did not.
    EXPECT_EQ(pc->on(t, "broadcast").size(), 2u);
    // C holds two frames, A's message and its own echo; A holds just the one from C.
    EXPECT_EQ(pa->on(t, "broadcast").size(), 1u);
    EXPECT_TRUE(pb->on(t, "broadcast").empty());

    // The HTTP endpoint takes a member's message and refuses an outsider's.
    QNetworkAccessManager http;
    // Posts one typing message as the given user, keeps the event loop running until the reply has
    // finished and returns the HTTP status.
    auto postBroadcast = [&](const User& who) {
        QNetworkRequest req(QUrl(env.url + "/realtime/v1/api/broadcast"));
        req.setRawHeader("apikey", env.anonKey.toUtf8());
        req.setRawHeader("Authorization", "Bearer " + tokenOf(who).toUtf8());
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        const QJsonObject body{
            {"messages", QJsonArray{QJsonObject{{"topic", "typing:" + q(x)},
                                                {"event", "typing"},
                                                {"payload", QJsonObject{{"user_id", q(who.id)}}},
                                                {"private", false}}}}};
        QNetworkReply* reply = http.post(req, QJsonDocument(body).toJson());
        testing_support::waitUntil([&] { return reply->isFinished(); });
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        return status;
    };
    EXPECT_EQ(postBroadcast(b), 403);
    // 202 only says that the message was accepted, so its delivery is checked separately: C's
    // count goes from two to three. The 403 before it must add nothing, or the count would pass
    // three.
    EXPECT_EQ(postBroadcast(a), 202);
    EXPECT_TRUE(testing_support::waitUntil([&] { return pc->on(t, "broadcast").size() == 3; },
                                           std::chrono::seconds(10)));

    // Once C leaves the chat its typing channel ends.
    ASSERT_TRUE(db->run(schema_test::Caller::service(),
                        "delete from public.chat_members where chat_id = $1 and user_id = $2", {x, c.id})
                    .ok);
    // C sends nothing to cause this: removing its membership in the database is enough for the
    // server to close the channel.
    const auto ended =
        pc->waitFor([&](const Frame& f) { return f.topic == t && f.event == QLatin1String("phx_close"); });
    ASSERT_TRUE(ended);
    EXPECT_FALSE(pc->on(t, "system").empty());
}

// Covers four tokens: one already expired at the join, one that runs out while the channel is
// open, one replaced in time, and one with a damaged signature.
TEST_F(RealtimeTest, AnExpiredTokenClosesTheChannelAndARenewedOneKeepsIt) {
    const User a = user("Ana");
    const std::string x = chatOf({a});
    auto p = probe();

    const auto stale = p->join(topicOf("stale"), changesConfig({}), tokenOf(a, -10));
    EXPECT_EQ(statusOf(stale), "error");
    EXPECT_TRUE(stale && stale->payload.toObject()["response"].toObject()["reason"].toString().startsWith(
                             "InvalidJWTExpiration"));

    const QString dying = topicOf("dying"), renewed = topicOf("renewed");
    const QJsonObject config = changesConfig({listener("INSERT", "messages", "chat_id=eq." + q(x))});
    QString renewedRef;
    // Both channels start with tokens that last two seconds and differ in one thing: `renewed` is
    // sent a fresh token straight away. The join itself has to be done within those two seconds.
    ASSERT_EQ(statusOf(p->join(dying, config, tokenOf(a, 2))), "ok");
    ASSERT_EQ(statusOf(p->join(renewed, config, tokenOf(a, 2), &renewedRef)), "ok");
    p->push(renewed, "access_token", QJsonObject{{"access_token", tokenOf(a, 3600)}}, renewedRef);

    // The subscribed notice is a system frame as well, but its extension is "postgres_changes";
    // the expiry carries "system", which keeps the two apart.
    const auto isExpiry = [&](const Frame& f) {
        return f.topic == dying && f.event == QLatin1String("system") &&
               f.payload.toObject().value("extension").toString() == QLatin1String("system");
    };
    // Eight seconds leave room beyond the token's two for the server to notice the expiry.
    const auto expired = p->waitFor(isExpiry, std::chrono::seconds(8));
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->payload.toObject().value("status").toString().toStdString(), "error");
    EXPECT_TRUE(expired->payload.toObject().value("message").toString().startsWith("Token has expired"));
    // The close follows the error.
    size_t errorAt = 0;
    while (!isExpiry(p->frames[errorAt])) ++errorAt;
    // The search starts at the expiry frame's index, so a close that had come before the error
    // would not be accepted.
    EXPECT_TRUE(
        p->waitFor([&](const Frame& f) { return f.topic == dying && f.event == QLatin1String("phx_close"); },
                   std::chrono::seconds(5), errorAt));

    // Posted after the other channel has expired, when the renewed channel's first token, issued
    // at nearly the same moment, has run out too. A delivery now depends on the replacement.
    const std::string id = post(x, a, "sigue");
    ASSERT_TRUE(p->waitFor([&](const Frame& f) { return isChange(f, renewed, "INSERT", q(id)); }));
    EXPECT_EQ(p->on(renewed, "system").size(), 1u) << "only the subscribed notice";
    EXPECT_TRUE(p->on(dying, "postgres_changes").empty());

    // A forged token ends the channel as well.
    QString forged = tokenOf(a, 3600);
    // The second to last character is changed because the last one is not fully used: 32 signature
    // bytes fill 42 characters of six bits and leave 4 bits for the 43rd. A change here always
    // alters the decoded signature.
    forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
    p->push(renewed, "access_token", QJsonObject{{"access_token", forged}}, renewedRef);
    EXPECT_TRUE(p->waitFor(
        [&](const Frame& f) { return f.topic == renewed && f.event == QLatin1String("phx_close"); }));
}

// One sender speaks the binary form, and two readers with different protocol versions must get the
// same message, each in the form its version uses.
TEST_F(RealtimeTest, SecondEnvelopeCarriesUserBroadcastsInBinaryFrames) {
    const User a = user("Ana");
    // A random room name keeps the topic apart from those of other tests and earlier runs.
    const QString t = topicOf("room:" + QUuid::createUuid().toString(QUuid::WithoutBraces));
    auto sender = probe("2.0.0"), binaryReader = probe("2.0.0"), jsonReader = probe("1.0.0");
    QString joinRef;
    ASSERT_EQ(statusOf(sender->join(t, changesConfig({}), tokenOf(a), &joinRef)), "ok");
    ASSERT_EQ(statusOf(binaryReader->join(t, changesConfig({}), tokenOf(a))), "ok");
    ASSERT_EQ(statusOf(jsonReader->join(t, changesConfig({}), tokenOf(a))), "ok");

    // kind 3: lengths of join_ref, ref, topic, event, metadata, the encoding, then the fields.
    const QByteArray ref = "77", topic = t.toUtf8(), event = "ping", body = R"({"n":1})";
    // Each length takes a single byte, so no field may outgrow it. The topic is "realtime:" (9)
    // plus "room:" (5) plus a UUID (36), 50 bytes in all; the ref is 2 bytes long and the event 4.
    QByteArray frame;
    frame += char(3);
    frame += char(joinRef.size());
    frame += char(ref.size());
    frame += char(topic.size());
    frame += char(event.size());
    frame += char(0);
    frame += char(1);
    // The fields follow in the same order as their lengths. The body has no length of its own and
    // runs to the end of the frame.
    frame += joinRef.toUtf8() + ref + topic + event + body;
    sender->sendBinary(frame);

    const auto bin = binaryReader->waitFor([](const Frame& f) { return f.binary; });
    ASSERT_TRUE(bin);
    // The kind differs by direction: the sender wrote 3 and the reader receives 4.
    EXPECT_EQ(quint8(bin->raw[0]), 4);
    EXPECT_EQ(bin->topic, t);
    EXPECT_EQ(bin->payload.toObject().value("event").toString(), "ping");
    EXPECT_EQ(bin->payload.toObject().value("payload").toObject(), (QJsonObject{{"n", 1}}));

    // The 1.0.0 reader gets the same broadcast as a JSON text frame, so the server has to convert
    // it for each receiver's version.
    const auto text =
        jsonReader->waitFor([](const Frame& f) { return f.event == QLatin1String("broadcast"); });
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->binary);
    EXPECT_EQ(text->payload.toObject(),
              (QJsonObject{{"type", "broadcast"}, {"event", "ping"}, {"payload", QJsonObject{{"n", 1}}}}));
    EXPECT_TRUE(sender->on(t, "broadcast").empty()) << "self was not asked for";
}

// The upgrade must fail for a missing key, for an unknown key, and for a known key combined with
// an unsupported protocol version.
TEST_F(RealtimeTest, UpgradeWithoutAKnownApiKeyIsRefused) {
    for (const QString& key : {QString(), QStringLiteral("not-a-key")}) {
        PhoenixProbe p(env.url, key);
        EXPECT_FALSE(p.waitOpen()) << "opened with apikey \"" << key.toStdString() << "\"";
    }
    PhoenixProbe wrongVersion(env.url, env.anonKey, QStringLiteral("9.9.9"));
    EXPECT_FALSE(wrongVersion.waitOpen());
}

// A gateway of its own on the same database, so that cutting its listening connection disturbs no
// other test.
class PrivateGateway {
public:
    // Copies the shared gateway's settings, replaces port and data folder, and starts a second
    // process with them. If a settings file cannot be opened it returns early with no process
    // running, and the test then fails while waiting for the socket.
    PrivateGateway(const BackendEnv& env, const std::string& since) {
        const QString state = QFileInfo(qEnvironmentVariable("VELKARO_BACKEND_ENV")).absolutePath();
        QFile shared(state + "/gateway.json");
        if (!shared.open(QIODevice::ReadOnly)) return;
        QJsonObject settings = QJsonDocument::fromJson(shared.readAll()).object();
        // Binding to port 0 makes the system choose a free port. The listener is closed again so
        // that the gateway can bind the same number.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port_ = probe.serverPort();
        probe.close();
        settings["port"] = port_;
        settings["data_dir"] = dir_.path();
        QFile mine(dir_.filePath("gateway.json"));
        if (!mine.open(QIODevice::WriteOnly)) return;
        mine.write(QJsonDocument(settings).toJson());
        // Closing flushes the settings to disk, which has to happen before the process that reads
        // them starts.
        mine.close();
        QProcessEnvironment penv = QProcessEnvironment::systemEnvironment();
        penv.insert("VELKARO_DATABASE_URL", QString::fromStdString(env.databaseUrl));
        process_.setProcessEnvironment(penv);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QCoreApplication::applicationDirPath() + "/../backend/velkaro-backend",
                       {"--settings", mine.fileName()});
        since_ = since;
    }
    // Asks the process to end, kills it if it is still there after five seconds and waits again,
    // so it has finished before the temporary folder is removed.
    ~PrivateGateway() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished();
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    // Its listening connection, the only one that started after `since`.
    std::string listenerPidQuery() const {
        // The query terminates the connection itself and returns a row for each one it matched.
        // The shared gateway uses the same application name, so the start time is what leaves its
        // listener alone.
        return "select pg_terminate_backend(pid) from pg_stat_activity where application_name = "
               "'velkaro-realtime' "
               "and query ilike 'LISTEN%' and backend_start > '" +
               since_ + "'::timestamptz";
    }

private:
    // Declared before process_ so that it is destroyed after it: members go in reverse order, and
    // the running process uses this folder.
    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
    std::string since_;
};

// Cuts the second gateway's database listener while two channels are open, one with a change
// listener and one without. It then checks which of them is told to rejoin and that later rows
// still arrive.
TEST_F(RealtimeTest, LosingTheListeningConnectionSendsChannelsBackToRejoin) {
    const User a = user("Ana");
    const std::string x = chatOf({a});
    // Taken from the database's own clock, before the gateway starts, so it can be compared with
    // backend_start without any difference between clocks.
    const std::string since = db->run(schema_test::Caller::login(), "select now()::text").at();
    PrivateGateway gateway(env, since);
    std::unique_ptr<PhoenixProbe> p;
    // Each attempt builds a new probe, since the gateway may still be starting when the first ones
    // connect. The one that opens stays in `p` for the rest of the test.
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
            p = std::make_unique<PhoenixProbe>(gateway.url(), env.anonKey);
            return p->waitOpen();
        },
        std::chrono::seconds(20)))
        << "the second gateway did not start";
    const QString t = topicOf("stream:" + q(x));
    const QJsonObject config = changesConfig({listener("INSERT", "messages", "chat_id=eq." + q(x))});
    ASSERT_EQ(statusOf(p->join(t, config, tokenOf(a))), "ok");
    ASSERT_EQ(statusOf(p->join(topicOf("typing:" + q(x)), changesConfig({}), tokenOf(a))), "ok");
    // Shows that delivery works before the cut, so that a later failure can be put down to the
    // lost connection.
    const std::string before = post(x, a, "antes");
    ASSERT_TRUE(p->waitFor([&](const Frame& f) { return isChange(f, t, "INSERT", q(before)); }));

    // Changes committed while nobody listens could be missed: channels with change listeners are
    // told to rejoin (and their clients reload); the others carry on.
    const auto killed = db->run(schema_test::Caller::login(), gateway.listenerPidQuery());
    // Exactly one row must come back: none would mean that nothing was cut, and more that another
    // listener was hit too.
    ASSERT_TRUE(killed.ok && killed.size() == 1) << killed.describe() << " " << killed.size();
    ASSERT_TRUE(
        p->waitFor([&](const Frame& f) { return f.topic == t && f.event == QLatin1String("phx_error"); },
                   std::chrono::seconds(60)));
    EXPECT_TRUE(p->on(topicOf("typing:" + q(x)), "phx_error").empty());

    // The same socket and topic are used again, so the error ended the channel and not the
    // connection.
    ASSERT_EQ(statusOf(p->join(t, config, tokenOf(a))), "ok");
    // The listener comes back by itself; a row written meanwhile is caught up, not lost.
    const std::string early = post(x, a, "durante el corte");
    ASSERT_TRUE(p->waitFor([&](const Frame& f) { return isChange(f, t, "INSERT", q(early)); },
                           std::chrono::seconds(15)));
    const std::string later = post(x, a, "después");
    EXPECT_TRUE(p->waitFor([&](const Frame& f) { return isChange(f, t, "INSERT", q(later)); }));
}
