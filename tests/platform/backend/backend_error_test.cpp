/*
 * Turns canned HTTP answers into BackendError through restError() and storageError() and checks
 * status, code, message and text form. The text form matters as much as the fields, because a
 * pattern later reads the message back out of it. No network is involved: each reply is built from
 * a status and a body.
 */
#include "platform/backend/backend_error.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "platform/backend/rest_error.h"
#include "platform/backend/storage_error.h"

namespace {

// What the shared error text reads back out of an error's text form.
QString shownMessage(const QString& text) {
    // The capture ends at the first comma or closing brace, so whatever follows the message in the
    // text stays out. Text without a `message: ` part gives an empty string.
    const auto m = QRegularExpression(QStringLiteral("message: ([^,}]+)")).match(text);
    return m.hasMatch() ? m.captured(1).trimmed() : QString();
}

// The HttpResponse is a default one, so the expected errors have to come from status and body
// alone.
BackendReply reply(int status, const QByteArray& body) {
    return BackendReply{status, HttpResponse(), body};
}

}  // namespace

// A JSON body supplies code and message. A body that is not JSON becomes the message itself with
// an empty code, and an empty body falls back to `HTTP 500`, so the message is filled in all these
// cases.
TEST(BackendErrorTest, RestRefusalsKeepMessageAndCodeReadable) {
    struct Case {
        int status;
        QByteArray body;
        QString code;
        QString message;
        QString marker;  // must appear in the text form
    } cases[] = {
        {401, R"({"code":"PGRST303","message":"JWT expired","details":null,"hint":null})",
         QStringLiteral("PGRST303"), QStringLiteral("JWT expired"), QStringLiteral("JWT expired")},
        {401, R"({"code":"PGRST301","message":"No suitable key or wrong key type"})",
         QStringLiteral("PGRST301"), QStringLiteral("No suitable key or wrong key type"),
         QStringLiteral("PGRST301")},
        {403,
         R"({"code":"42501","message":"new row violates row-level security policy for table \"contacts\""})",
         QStringLiteral("42501"),
         QStringLiteral("new row violates row-level security policy for table \"contacts\""),
         QStringLiteral("row-level security")},
        {409,
         R"({"code":"23505","message":"duplicate key value violates unique constraint \"k\"","details":"Key (id)=(1) already exists."})",
         QStringLiteral("23505"), QStringLiteral("duplicate key value violates unique constraint \"k\""),
         QStringLiteral("code: 23505")},
        {502, "<html>Bad gateway</html>", QString(), QStringLiteral("<html>Bad gateway</html>"),
         QStringLiteral("status: 502")},
        {500, "", QString(), QStringLiteral("HTTP 500"), QStringLiteral("HTTP 500")},
    };
    for (const auto& c : cases) {
        const BackendError e = restError(reply(c.status, c.body));
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_TRUE(e.text().contains(c.marker)) << e.text().toStdString();
        EXPECT_TRUE(e.text().contains(QStringLiteral("message: ") + c.message)) << e.text().toStdString();
    }
}

TEST(BackendErrorTest, ShownMessageStopsAtTheFirstComma) {
    // The error keeps the full message, but the pattern returns only `no puedes`, the part before
    // the comma.
    const BackendError e = restError(reply(400, R"({"code":"P0001","message":"no puedes, lo siento"})"));
    EXPECT_EQ(shownMessage(e.text()), QStringLiteral("no puedes"));
    // With no comma in it, the message is read back whole, even though other fields may stand
    // around it in the text.
    const BackendError plain(409, QStringLiteral("23505"),
                             QStringLiteral("duplicate key value violates unique constraint"));
    EXPECT_EQ(shownMessage(plain.text()), QStringLiteral("duplicate key value violates unique constraint"));
}

TEST(BackendErrorTest, NetworkFailureIsMarked) {
    const BackendError e = BackendError::network(QStringLiteral("Connection refused"));
    EXPECT_TRUE(e.isNetworkFailure());
    EXPECT_EQ(e.status(), 0);
    EXPECT_TRUE(e.text().contains(QStringLiteral("TransportError: Connection refused")))
        << e.text().toStdString();
    // Status 0 alone does not make a network failure; the mark comes from building the error with
    // network().
    EXPECT_FALSE(BackendError(0, QString(), QStringLiteral("x")).isNetworkFailure());
}

// These answers arrive as HTTP 400 with the real status as text in `statusCode`, so 400 with "404"
// must give 404. `code` wins over `error` when both are there (NoSuchKey), and `error` stands in
// when it is missing (Duplicate). A body that is not JSON keeps the HTTP status.
TEST(BackendErrorTest, StorageStatusComesFromTheBody) {
    struct Case {
        int http;
        QByteArray body;
        int status;
        QString code;
        QString message;
    } cases[] = {
        {400, R"({"statusCode":"404","error":"not_found","message":"Object not found","code":"NoSuchKey"})",
         404, QStringLiteral("NoSuchKey"), QStringLiteral("Object not found")},
        {400, R"({"statusCode":"409","error":"Duplicate","message":"The resource already exists"})", 409,
         QStringLiteral("Duplicate"), QStringLiteral("The resource already exists")},
        {400,
         R"({"statusCode":"403","error":"Unauthorized","message":"new row violates row-level security policy"})",
         403, QStringLiteral("Unauthorized"), QStringLiteral("new row violates row-level security policy")},
        {500, "oops", 500, QString(), QStringLiteral("oops")},
    };
    for (const auto& c : cases) {
        const BackendError e = storageError(reply(c.http, c.body));
        EXPECT_EQ(e.status(), c.status) << c.body.constData();
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.message);
    }
}
