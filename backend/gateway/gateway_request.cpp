#include "backend/gateway/gateway_request.h"

#include <QFile>
#include <QHttpServerRequest>
#include <QUrl>

namespace {

QByteArray methodName(QHttpServerRequest::Method m) {
    switch (m) {
        case QHttpServerRequest::Method::Get:
            return "GET";
        case QHttpServerRequest::Method::Put:
            return "PUT";
        case QHttpServerRequest::Method::Delete:
            return "DELETE";
        case QHttpServerRequest::Method::Post:
            return "POST";
        case QHttpServerRequest::Method::Head:
            return "HEAD";
        case QHttpServerRequest::Method::Options:
            return "OPTIONS";
        case QHttpServerRequest::Method::Patch:
            return "PATCH";
        case QHttpServerRequest::Method::Connect:
            return "CONNECT";
        case QHttpServerRequest::Method::Trace:
            return "TRACE";
        default:
            return "UNKNOWN";
    }
}

}  // namespace

QList<QPair<QString, QString>> GatewayRequest::decodeForm(const QByteArray& raw) {
    QList<QPair<QString, QString>> out;
    for (const QByteArray& pair : raw.split('&')) {
        if (pair.isEmpty()) continue;
        const int eq = pair.indexOf('=');
        QByteArray k = eq < 0 ? pair : pair.left(eq);
        QByteArray v = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        k.replace('+', ' ');
        v.replace('+', ' ');
        out.append({QString::fromUtf8(QByteArray::fromPercentEncoding(k)),
                    QString::fromUtf8(QByteArray::fromPercentEncoding(v))});
    }
    return out;
}

GatewayRequest GatewayRequest::from(const QHttpServerRequest& request) {
    GatewayRequest r;
    r.method = methodName(request.method());
    const QUrl url = request.url();
    r.rawPath = url.path(QUrl::FullyEncoded).toUtf8();
    r.rawQuery = url.query(QUrl::FullyEncoded).toUtf8();
    r.query = decodeForm(r.rawQuery);
    for (const auto& h : request.headers()) {
        const QByteArray name = h.first.toLower();
        auto it = r.headers.find(name);
        if (it == r.headers.end())
            r.headers.insert(name, h.second.trimmed());
        else
            it.value() += ", " + h.second.trimmed();
    }
    r.body = request.body();
    r.peer = request.remoteAddress().toString().toUtf8();
    return r;
}

std::optional<GatewayRequest> GatewayRequest::fromHead(const QByteArray& head, const QByteArray& peer) {
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    if (start.size() != 3 || !start[2].startsWith("HTTP/1.") || !start[1].startsWith('/'))
        return std::nullopt;
    GatewayRequest r;
    r.method = start[0].toUpper();
    const QUrl url = QUrl::fromEncoded("http://localhost" + start[1]);
    if (!url.isValid()) return std::nullopt;
    r.rawPath = url.path(QUrl::FullyEncoded).toUtf8();
    r.rawQuery = url.query(QUrl::FullyEncoded).toUtf8();
    r.query = decodeForm(r.rawQuery);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty()) continue;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return std::nullopt;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        auto it = r.headers.find(name);
        if (it == r.headers.end())
            r.headers.insert(name, value);
        else
            it.value() += ", " + value;
    }
    r.peer = peer;
    return r;
}

GatewayBodyFile::~GatewayBodyFile() {
    if (!path.isEmpty()) QFile::remove(path);
}

bool GatewayRequest::hasQuery(const QString& key) const {
    for (const auto& p : query)
        if (p.first == key) return true;
    return false;
}

QString GatewayRequest::queryValue(const QString& key) const {
    for (const auto& p : query)
        if (p.first == key) return p.second;
    return {};
}

QByteArray GatewayRequest::contentType() const {
    QByteArray t = header("content-type");
    const int semi = t.indexOf(';');
    if (semi >= 0) t.truncate(semi);
    return t.trimmed().toLower();
}
