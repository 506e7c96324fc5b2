// HTTPS beside plain HTTP: the gateway's certificate verifies against the local authority the start
// script made, and only against it.

#include <QSslCertificate>
#include <QSslConfiguration>

#include "tests/backend/gateway/gateway_fixture.h"

using namespace gateway_fixture;

namespace {

// Makes blocking HTTPS requests and returns status, transport error and body as plain values. The
// caller picks the trusted authorities for each request, so the test can repeat one health request
// with and without the local authority and compare the outcomes. The address and the authority
// file come from the JSON file named in the environment.
struct TlsReply {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
};

TlsReply get(const QString& url, const QList<QSslCertificate>& authorities, const Headers& headers = {}) {
    QNetworkAccessManager nam;
    QNetworkRequest req{QUrl(url)};
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // A given list replaces the default authorities, while an empty one leaves them in force.
    if (!authorities.isEmpty()) config.setCaCertificates(authorities);
    req.setSslConfiguration(config);
    for (const auto& h : headers) req.setRawHeader(h.first, h.second);
    QNetworkReply* r = nam.get(req);
    QEventLoop loop;
    QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    // When the handshake fails there is no status attribute, so the status becomes 0 and only the
    // error tells what happened.
    TlsReply out{r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), r->error(), r->readAll()};
    delete r;
    return out;
}

TEST(GatewayTlsTest, CertificateVerifiesAgainstTheLocalAuthorityOnly) {
    REQUIRE_BACKEND();
    QFile f(qEnvironmentVariable("VELKARO_BACKEND_ENV"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    const QString tlsUrl = o.value("SUPABASE_TLS_URL").toString();
    ASSERT_TRUE(tlsUrl.startsWith("https://127.0.0.1:")) << "env.json names no HTTPS address";
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(o.value("SUPABASE_CA_FILE").toString());
    // An empty list here would make get() fall back to the default authorities.
    ASSERT_EQ(ca.size(), 1);

    const TlsReply health = get(tlsUrl + "/auth/v1/health", ca);
    EXPECT_EQ(health.error, QNetworkReply::NoError);
    EXPECT_EQ(health.status, 200);
    const TlsReply rest =
        get(tlsUrl + "/rest/v1/rpc/username_available?p_username=nobody_here", ca, keyHeaders());
    EXPECT_EQ(rest.status, 200) << rest.body.toStdString();

    // Without the local authority the certificate is refused.
    const TlsReply untrusted = get(tlsUrl + "/auth/v1/health", {});
    EXPECT_EQ(untrusted.error, QNetworkReply::SslHandshakeFailedError);
}

}  // namespace
