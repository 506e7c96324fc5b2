// The transport's TLS side against the local backend's HTTPS address: verified against the
// system's authorities only, so the local authority has to be added for it to connect.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "platform/backend/http_client.h"
#include "tests/support/test_support.h"

using testing_support::run;

namespace {

// The address is taken by value, so the coroutine owns it however long the request runs.
QCoro::Task<std::pair<int, QByteArray>> fetch(HttpClient& client, QUrl url) {
    HttpRequest request;
    request.url = std::move(url);
    HttpResponse response = co_await client.send(std::move(request));
    const QByteArray body = co_await response.body();
    co_return std::pair{response.status(), body};
}

TEST(HttpClientTlsTest, OnlyACertificateOfAKnownAuthorityIsTaken) {
    QFile f(qEnvironmentVariable("VELKARO_BACKEND_ENV"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly))
        << "VELKARO_BACKEND_ENV must name the env.json of a running backend";
    const QJsonObject env = QJsonDocument::fromJson(f.readAll()).object();
    const QString tlsUrl = env.value(QStringLiteral("SUPABASE_TLS_URL")).toString();
    ASSERT_TRUE(tlsUrl.startsWith(QStringLiteral("https://127.0.0.1:")));
    const QList<QSslCertificate> ca =
        QSslCertificate::fromPath(env.value(QStringLiteral("SUPABASE_CA_FILE")).toString());
    // A wrong path gives an empty list, not an error. Stopping here keeps that from showing up
    // later as a puzzling handshake failure.
    ASSERT_EQ(ca.size(), 1);
    const QUrl health(tlsUrl + QStringLiteral("/auth/v1/health"));

    // The default configuration is shared by the whole process, so it is kept here and put back at
    // the end for the tests that follow.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    {
        // Runs before the local authority is added, and with a client of its own, so no connection
        // or setting is carried over to the second half.
        QtHttpClient untrusted;
        try {
            run(fetch(untrusted, health));
            ADD_FAILURE() << "a certificate of an unknown authority was taken";
        } catch (const TransportError& e) {
            EXPECT_EQ(e.code(), QNetworkReply::SslHandshakeFailedError) << e.what();
        }
    }

    // Starts from the original, so the system's authorities stay and the local one is added to
    // them.
    QSslConfiguration trusting = original;
    trusting.addCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(trusting);
    QtHttpClient client;
    for (int i = 0; i < 3; ++i) {
        const auto [status, body] = run(fetch(client, health));
        // EXPECT, not ASSERT: a bad status must not return before the default configuration is
        // restored.
        EXPECT_EQ(status, 200) << body.toStdString();
    }
    QSslConfiguration::setDefaultConfiguration(original);
}

}  // namespace
