/*
 * Turns the raw head of an HTTP request into a GatewayRequest and answers lookups on it. The
 * request line is checked first, then its target is split directly when it is plain or normalised
 * by QUrl when it is not, and last come the header lines. Any malformed part makes the whole parse
 * return nothing, so a caller gets either a complete request or none.
 */
#include "backend/gateway/gateway_request.h"

#include <QFile>
#include <QUrl>
#include <array>
#include <string_view>

// Splits on '&' and then on the first '=', skipping empty pairs: "a=1&&b+c=%2B&d" gives ("a",
// "1"), ("b c", "+") and ("d", "").
QList<QPair<QString, QString>> GatewayRequest::decodeForm(const QByteArray& raw) {
    QList<QPair<QString, QString>> out;
    auto decode = [](QByteArrayView part) {
        // Most keys and values hold neither '+' nor '%': read them as they are.
        if (!part.contains('+') && !part.contains('%')) return QString::fromUtf8(part);
        QByteArray b = part.toByteArray();
        // Before the percent-decoding, or a '+' that was sent as %2B would turn into a blank as
        // well.
        b.replace('+', ' ');
        return QString::fromUtf8(QByteArray::fromPercentEncoding(b));
    };
    const QByteArrayView all(raw);
    for (qsizetype start = 0; start <= all.size();) {
        qsizetype end = all.indexOf('&', start);
        if (end < 0) end = all.size();
        const QByteArrayView pair = all.sliced(start, end - start);
        start = end + 1;
        if (pair.isEmpty()) continue;
        const qsizetype eq = pair.indexOf('=');
        out.append({decode(eq < 0 ? pair : pair.first(eq)),
                    decode(eq < 0 ? QByteArrayView() : pair.sliced(eq + 1))});
    }
    return out;
}

namespace {

// A request target that the URL parser would give back unchanged: an absolute path and a query made of
// characters that never need encoding, with no dot segments and no authority, and percent signs only
// in complete escapes. Anything else goes through the parser.
bool plainTarget(QByteArrayView t) {
    if (t.size() < 1 || t[0] != '/' || t.startsWith("//")) return false;
    static const auto allowed = [] {
        std::array<bool, 256> a{};
        for (uchar c = '0'; c <= '9'; ++c) a[c] = true;
        for (uchar c = 'a'; c <= 'z'; ++c) a[c] = true;
        for (uchar c = 'A'; c <= 'Z'; ++c) a[c] = true;
        for (const char c : std::string_view("-._~!$&'()*+,;=:@/?")) a[uchar(c)] = true;
        return a;
    }();
    const qsizetype queryAt = t.indexOf('?');
    const QByteArrayView path = queryAt < 0 ? t : t.first(queryAt);
    // Broader than dot segments: "/.name" is turned away too, which only costs it the slower way
    // through the parser.
    if (path.contains("/.")) return false;
    for (qsizetype i = 0; i < t.size(); ++i) {
        const uchar c = uchar(t[i]);
        if (c == '%') {
            // The parser writes escapes in upper case and decodes those of unreserved characters.
            auto hex = [](char h) {
                // Lower-case digits give -1, so "%2f" goes to the parser.
                return h >= '0' && h <= '9' ? h - '0' : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            };
            if (i + 2 >= t.size() || hex(t[i + 1]) < 0 || hex(t[i + 2]) < 0) return false;
            const uchar decoded = uchar(hex(t[i + 1]) * 16 + hex(t[i + 2]));
            // "%41" is the unreserved 'A', which the parser would decode, so it is not plain.
            // "%2F" is a reserved '/' and stays escaped, as do bytes from 0x80 up.
            if (decoded < 0x80 && allowed[decoded] &&
                !QByteArrayView("!$&'()*+,;=:@/?").contains(char(decoded)))
                return false;
            i += 2;
            continue;
        }
        if (!allowed[c]) return false;
    }
    return true;
}

}  // namespace

std::optional<GatewayRequest> GatewayRequest::fromHead(QByteArrayView head, const QByteArray& peer) {
    const QByteArrayView all = head;
    qsizetype lineEnd = all.indexOf('\n');
    const QByteArrayView first = (lineEnd < 0 ? all : all.first(lineEnd)).trimmed();
    const qsizetype sp1 = first.indexOf(' ');
    const qsizetype sp2 = sp1 < 0 ? -1 : first.indexOf(' ', sp1 + 1);
    // Exactly two blanks: method, target and version, with nothing after them.
    if (sp1 < 0 || sp2 < 0 || first.indexOf(' ', sp2 + 1) >= 0) return std::nullopt;
    const QByteArrayView target = first.sliced(sp1 + 1, sp2 - sp1 - 1);
    if (!first.sliced(sp2 + 1).startsWith("HTTP/1.") || !target.startsWith('/')) return std::nullopt;
    GatewayRequest r;
    r.method = first.first(sp1).toByteArray().toUpper();
    if (plainTarget(target)) {
        const qsizetype q = target.indexOf('?');
        r.rawPath = (q < 0 ? target : target.first(q)).toByteArray();
        r.rawQuery = q < 0 ? QByteArray() : target.sliced(q + 1).toByteArray();
    } else {
        const QUrl url = QUrl::fromEncoded("http://localhost" + target.toByteArray());
        if (!url.isValid()) return std::nullopt;
        r.rawPath = url.path(QUrl::FullyEncoded).toUtf8();
        r.rawQuery = url.query(QUrl::FullyEncoded).toUtf8();
    }
    r.query = decodeForm(r.rawQuery);
    // lineEnd is the line feed that ended the previous line; -1 means that line was the last.
    while (lineEnd >= 0) {
        const qsizetype start = lineEnd + 1;
        lineEnd = all.indexOf('\n', start);
        const QByteArrayView line = all.sliced(start, (lineEnd < 0 ? all.size() : lineEnd) - start).trimmed();
        if (line.isEmpty()) continue;
        const qsizetype colon = line.indexOf(':');
        // No colon, or nothing before it, fails the whole request rather than just this line.
        if (colon <= 0) return std::nullopt;
        const QByteArray name = line.first(colon).trimmed().toByteArray().toLower();
        const QByteArray value = line.sliced(colon + 1).trimmed().toByteArray();
        auto it = r.headers.find(name);
        // Repeated headers are joined in order: "Accept: a" and "Accept: b" are stored as "a, b".
        if (it == r.headers.end())
            r.headers.insert(name, value);
        else
            it.value() += ", " + value;
    }
    r.peer = peer;
    return r;
}

// An empty path means that there is no file to remove.
GatewayBodyFile::~GatewayBodyFile() {
    if (!path.isEmpty()) QFile::remove(path);
}

bool GatewayRequest::hasQuery(const QString& key) const {
    for (const auto& p : query)
        if (p.first == key) return true;
    return false;
}

// A missing key and an empty value look the same here; hasQuery() tells them apart.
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
