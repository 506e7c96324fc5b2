// The gateway runs the database's due jobs on its own timer: a scheduled message falls due and turns up
// in its chat without anybody asking.

#include <QDateTime>
#include <QThread>

#include "tests/backend/gateway/gateway_fixture.h"

using namespace gateway_fixture;

// Signs up a new account, looks up its chat of kind saved, stores a message whose time has already
// come, then only polls the chat over HTTP. Delivery therefore has to come from the gateway
// itself. The last check reads the scheduled rows back, which must be gone once the message is
// out.
TEST(GatewayJobsTest, DueScheduledMessageIsDeliveredByTheGatewaysTimer) {
    REQUIRE_BACKEND();
    const Session s = signUp();
    const Reply chats = send("GET", "/rest/v1/chats?select=id&kind=eq.saved", keyHeaders(s.accessToken));
    const QString chat = chats.array().at(0).toObject().value("id").toString();
    ASSERT_FALSE(chat.isEmpty()) << chats.body.toStdString();
    // The random part makes the text unique, so the query below, which filters on it, can match
    // just this message.
    const QString body = "due " + QUuid::createUuid().toString(QUuid::Id128);
    const QString past = QDateTime::currentDateTimeUtc().addSecs(-1).toString(Qt::ISODateWithMs);
    Headers h = keyHeaders(s.accessToken);
    addHeader(h, "Prefer", "return=representation");
    const Reply scheduled =
        send("POST", "/rest/v1/scheduled_messages?select=id", h,
             QJsonDocument(
                 QJsonObject{{"chat_id", chat}, {"sender_id", s.userId}, {"body", body}, {"send_at", past}})
                 .toJson());
    ASSERT_EQ(scheduled.status, 201) << scheduled.body.toStdString();

    const QString query =
        "/rest/v1/messages?select=id&chat_id=eq." + chat + "&body=eq." + QUrl::toPercentEncoding(body);
    // Sixty polls with 250 ms between them span at least 15 seconds, room for about three firings.
    bool delivered = false;
    // The timer fires every 5 seconds.
    for (int i = 0; i < 60 && !delivered; ++i) {
        delivered = send("GET", query, keyHeaders(s.accessToken)).array().size() == 1;
        if (!delivered) QThread::msleep(250);
    }
    EXPECT_TRUE(delivered);
    EXPECT_EQ(
        send("GET", "/rest/v1/scheduled_messages?select=id&chat_id=eq." + chat, keyHeaders(s.accessToken))
            .body,
        "[]");
}
