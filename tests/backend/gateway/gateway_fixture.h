/*
 * Sends HTTP requests to the backend, runs SQL against its database, and makes the accounts and
 * tokens that tests need. The settings are read once by env(), and the request, header and SQL
 * helpers all draw on them, so a test has to call REQUIRE_BACKEND() before anything else. Requests
 * go through send(), or through sendRaw() when the exact bytes or the client address matter, and
 * both return a Reply. A failed connection shows up as status 0 and missing data as empty values,
 * so callers must check what they get.
 */
#pragma once

// Talks to the running local backend named by VELKARO_BACKEND_ENV (written by scripts/backend-start).

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <QByteArray>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpSocket>
#include <QUuid>

namespace gateway_fixture {

// `ok` stays false until a base address has been read; `secret` holds JWT_SECRET as UTF-8 bytes.
struct Env {
    QString url, anonKey, serviceKey, databaseUrl;
    QByteArray secret;
    bool ok = false;
};

// Read on first use and kept for the life of the process, so later changes to the variable or the
// file go unnoticed. An unreadable file or broken JSON leaves `ok` false.
inline const Env& env() {
    static const Env e = [] {
        Env out;
        QFile f(qEnvironmentVariable("VELKARO_BACKEND_ENV"));
        if (!f.open(QIODevice::ReadOnly)) return out;
        const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
        out.url = o.value("SUPABASE_URL").toString();
        out.anonKey = o.value("SUPABASE_ANON_KEY").toString();
        out.serviceKey = o.value("SUPABASE_SERVICE_ROLE_KEY").toString();
        out.databaseUrl = o.value("DATABASE_URL").toString();
        out.secret = o.value("JWT_SECRET").toString().toUtf8();
        // Only the address is checked; the other values can be empty even when `ok` is true.
        out.ok = !out.url.isEmpty();
        return out;
    }();
    return e;
}

// ASSERT_TRUE returns from the function it stands in, so this works only in functions returning
// void, such as a test body.
#define REQUIRE_BACKEND()                  \
    ASSERT_TRUE(gateway_fixture::env().ok) \
        << "VELKARO_BACKEND_ENV must name the env.json of a running backend"

// A status of 0 means that no HTTP answer arrived. json(), object() and array() parse the body
// anew on each call and give empty results if it is not JSON of that kind.
struct Reply {
    int status = 0;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
    QJsonObject object() const { return json().object(); }
    QJsonArray array() const { return json().array(); }
    // Returns the first header of that name, in any case, or an empty value.
    QByteArray header(const QByteArray& name) const {
        for (const auto& h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
        return {};
    }
};

using Headers = QList<QPair<QByteArray, QByteArray>>;

inline void addHeader(Headers& h, const char* name, const QByteArray& value) {
    h.append(qMakePair(QByteArray(name), value));
}

// `path` is appended to the base address as it stands (already encoded).
inline Reply send(const QByteArray& method, const QString& path, const Headers& headers = {},
                  const QByteArray& body = {}) {
    // Shared by all calls and never deleted, so it is not torn down after the application object
    // at exit.
    static QNetworkAccessManager* nam = new QNetworkAccessManager();
    QNetworkRequest req(QUrl::fromEncoded((env().url + path).toUtf8(), QUrl::StrictMode));
    // Redirects are handed back as they come, so that tests can read the 3xx status and the
    // Location header.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& h : headers) req.setRawHeader(h.first, h.second);
    QNetworkReply* r = method == "HEAD" ? nam->head(req) : nam->sendCustomRequest(req, method, body);
    // The local event loop makes the call blocking: it runs until the reply has finished, whether
    // with success or an error.
    QEventLoop loop;
    QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    Reply out;
    out.status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = r->readAll();
    for (const auto& h : r->rawHeaderPairs()) out.headers.append(h);
    r->deleteLater();
    return out;
}

// The request exactly as written, over a plain socket: no client-side path clean-up.
// `from` picks the client address (any of 127.0.0.0/8), so that per-client limits can be tried
// without touching the other tests' address.
inline Reply sendRaw(const QByteArray& method, const QByteArray& target, const Headers& headers = {},
                     const QByteArray& body = {}, const QHostAddress& from = {}) {
    const QUrl base(env().url);
    QTcpSocket socket;
    // Binding has to come before connecting, since the source address is fixed once the connection
    // exists.
    if (!from.isNull()) socket.bind(from);
    socket.connectToHost(base.host(), quint16(base.port()));
    Reply out;
    if (!socket.waitForConnected(5000)) return out;
    // "Connection: close" is needed because the loop below reads until the server hangs up; with a
    // kept-alive connection each call would wait for the timeout.
    QByteArray request =
        method + ' ' + target + " HTTP/1.1\r\nHost: " + base.host().toUtf8() + "\r\nConnection: close\r\n";
    for (const auto& h : headers) request += h.first + ": " + h.second + "\r\n";
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    socket.write(request);
    QByteArray all;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
        all += socket.readAll();
    // Picks up bytes that arrived together with the disconnect, after which the loop no longer
    // runs.
    all += socket.readAll();
    const qsizetype headEnd = all.indexOf("\r\n\r\n");
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes
    // further down. From "HTTP/1.1 404 Not Found" the second word gives status 404.
    const QList<QByteArray> lines = all.left(headEnd).split('\n');
    out.status = lines.value(0).split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            out.headers.append(qMakePair(lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()));
    }
    out.body = all.mid(headEnd + 4);
    return out;
}

// Without a bearer the anonymous key fills both headers, so the request counts as coming from no
// particular user.
inline Headers keyHeaders(const QString& bearer = {}) {
    return {{"apikey", env().anonKey.toUtf8()},
            {"Authorization", "Bearer " + (bearer.isEmpty() ? env().anonKey : bearer).toUtf8()},
            {"Content-Type", "application/json"}};
}

inline Headers serviceHeaders() {
    return {{"apikey", env().serviceKey.toUtf8()},
            {"Authorization", "Bearer " + env().serviceKey.toUtf8()},
            {"Content-Type", "application/json"}};
}

inline QByteArray b64url(const QByteArray& d) {
    return d.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// The MAC is HMAC-SHA256 whatever `headerJson` claims, so a test can sign a token whose header
// names another algorithm.
inline QByteArray signJwt(const QJsonObject& claims, const QByteArray& key,
                          const QByteArray& headerJson = R"({"alg":"HS256","typ":"JWT"})") {
    const QByteArray body =
        b64url(headerJson) + '.' + b64url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    // 32 bytes is exactly the size of a SHA-256 MAC.
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.constData(), key.size(), reinterpret_cast<const unsigned char*>(body.constData()),
         size_t(body.size()), mac, &len);
    return body + '.' + b64url(QByteArray(reinterpret_cast<const char*>(mac), int(len)));
}

// Runs SQL as the gateway's login role; returns psql's standard output (tuples only, unaligned).
inline QString sql(const QString& statement) {
    QProcess p;
    // -X ignores the user's psqlrc. -q drops command tags, so "SET ROLE x; SELECT 1" prints just
    // 1.
    p.start(QStringLiteral("/usr/lib/postgresql/15/bin/psql"),
            {env().databaseUrl, "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-c", statement});
    p.waitForFinished(30000);
    // This records a failure but does not stop the test; the caller still gets whatever was
    // printed.
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Where the running gateway keeps the bytes of a stored object.
inline QString storedFile(const QString& objectId) {
    const QString dir = QFileInfo(qEnvironmentVariable("VELKARO_BACKEND_ENV")).absolutePath();
    // The first two characters of the id name a subfolder: "ab12" lies in storage/ab/ab12.
    return dir + "/storage/" + objectId.left(2) + "/" + objectId;
}

struct Session {
    QString userId, accessToken, refreshToken, email;
};

// Every call makes a new account with a random address, so tests and repeated runs do not collide.
// If the sign-up fails, the failure is recorded and the ids and tokens stay empty.
inline Session signUp(const QString& password = QStringLiteral("secret-pass-1")) {
    Session s;
    s.email = QStringLiteral("u%1@example.com").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
    const Reply r =
        send("POST", "/auth/v1/signup", keyHeaders(),
             QJsonDocument(QJsonObject{{"email", s.email}, {"password", password}, {"data", QJsonObject()}})
                 .toJson());
    EXPECT_EQ(r.status, 200) << r.body.toStdString();
    s.accessToken = r.object().value("access_token").toString();
    s.refreshToken = r.object().value("refresh_token").toString();
    s.userId = r.object().value("user").toObject().value("id").toString();
    return s;
}

}  // namespace gateway_fixture
