/*
 * Reads the gateway's settings from a JSON file, lets two environment variables override it, and
 * mints two long-lived tokens. Loading runs top to bottom on one settings object and throws on an
 * unreadable file, a bad address or a short secret, so a caller gets a complete object or none.
 * The URL and folder helpers derive their results from the loaded fields on demand and create
 * nothing on disk.
 */
#include "backend/gateway/gateway_settings.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <stdexcept>

#include "backend/gateway/jwt.h"

namespace {

// The token depends only on the role, the secret and the issue time, so restarting with the same
// file yields the same keys. Expiry is 315360000 seconds after issue, leap days not counted:
// issued at 1700000000, it ends at 2015360000.
QByteArray mintKey(const GatewaySettings& s, const char* role) {
    QJsonObject claims{{"iss", "supabase"},
                       {"ref", "local"},
                       {"role", role},
                       {"iat", double(s.keysIssuedAt)},
                       {"exp", double(s.keysIssuedAt + 10LL * 365 * 24 * 3600)}};
    return Jwt::sign(claims, s.jwtSecret);
}

}  // namespace

QString GatewaySettings::baseUrl() const {
    return QStringLiteral("http://%1:%2").arg(address.toString()).arg(port);
}

QString GatewaySettings::tlsBaseUrl() const {
    return tlsPort ? QStringLiteral("https://%1:%2").arg(address.toString()).arg(tlsPort) : QString();
}

QString GatewaySettings::tlsDir() const {
    return QDir(dataDir).filePath(QStringLiteral("tls"));
}

QString GatewaySettings::storageDir() const {
    return QDir(dataDir).filePath(QStringLiteral("storage"));
}

QString GatewaySettings::outboxDir() const {
    return QDir(dataDir).filePath(QStringLiteral("outbox"));
}

GatewaySettings GatewaySettings::load(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read settings " + path.toStdString());
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &err);
    // A parse failure leaves a null document, so this one test catches broken JSON as well as a
    // top-level array.
    if (!doc.isObject())
        throw std::runtime_error("settings are not a JSON object: " + err.errorString().toStdString());
    const QJsonObject o = doc.object();

    GatewaySettings s;
    if (o.contains("address")) s.address = QHostAddress(o.value("address").toString());
    if (s.address.isNull()) throw std::runtime_error("bad address in settings");
    s.port = quint16(o.value("port").toInt());
    s.jwtSecret = o.value("jwt_secret").toString().toUtf8();
    // A short secret would make every token guessable.
    if (s.jwtSecret.size() < 32)
        throw std::runtime_error("jwt_secret is missing or shorter than 32 characters");
    s.keysIssuedAt = qint64(o.value("keys_issued_at").toDouble());
    s.dataDir = o.value("data_dir").toString();
    if (s.dataDir.isEmpty()) s.dataDir = QFileInfo(path).absolutePath();
    s.jwtExpirySeconds = o.value("jwt_expiry_seconds").toInt(3600);
    s.dbPoolSize = qBound(1, o.value("db_pool_size").toInt(16), 64);
    // Zero is allowed here, unlike for the pool above, where 0 is raised to 1.
    s.httpThreads = qBound(0, o.value("http_threads").toInt(32), 64);
    s.realtimeThreads = qBound(0, o.value("realtime_threads").toInt(16), 64);
    s.refreshReuseSeconds = o.value("refresh_reuse_seconds").toInt(10);
    s.databaseUrl = qgetenv("VELKARO_DATABASE_URL");
    if (s.databaseUrl.isEmpty()) s.databaseUrl = o.value("database_url").toString().toUtf8();
    // A variable that is set but empty or not a number reads as 0, which overrides the file and
    // turns HTTPS off.
    s.tlsPort = quint16(qEnvironmentVariableIsSet("VELKARO_TLS_PORT")
                            ? qEnvironmentVariableIntValue("VELKARO_TLS_PORT")
                            : o.value("tls_port").toInt());
    // Without this object every lookup below misses and the struct's defaults stand.
    const QJsonObject limits = o.value("connection_limits").toObject();
    auto& l = s.limits;
    l.maxHeaderBytes = qBound(1024, limits.value("max_header_bytes").toInt(l.maxHeaderBytes), 1 << 20);
    // Read as a double because toInt falls back to the default for numbers beyond 32 bits.
    l.maxBodyBytes = qint64(limits.value("max_body_bytes").toDouble(double(l.maxBodyBytes)));
    l.requestSeconds = qBound(1, limits.value("request_seconds").toInt(l.requestSeconds), 600);
    l.idleSeconds = qBound(1, limits.value("idle_seconds").toInt(l.idleSeconds), 3600);
    l.perAddress = qBound(1, limits.value("per_address").toInt(l.perAddress), 100000);
    l.queuedReplies = qBound(1, limits.value("queued_replies").toInt(l.queuedReplies), 10000);
    l.unsentReplyBytes = qint64(limits.value("unsent_reply_bytes").toDouble(double(l.unsentReplyBytes)));
    // Minting reads jwtSecret and keysIssuedAt, so both must be set by now.
    s.anonKey = mintKey(s, "anon");
    s.serviceKey = mintKey(s, "service_role");
    return s;
}
