// Reading a request's head: plain targets are taken as they are, everything else goes through the URL
// parser, and both must give what the parser alone gives. No backend needed.

#include "backend/gateway/gateway_request.h"

#include <gtest/gtest.h>

#include <QUrl>

namespace {

// What the URL parser makes of a target, as the head reader gave it before it took plain ones directly.
std::pair<QByteArray, QByteArray> parsed(const QByteArray& target) {
    // The parser wants a whole URL, so a host is put in front. FullyEncoded leaves the escapes in
    // place and the fragment is left out: "/x?a=1#frag" gives "/x" and "a=1".
    const QUrl url = QUrl::fromEncoded("http://localhost" + target);
    return {url.path(QUrl::FullyEncoded).toUtf8(), url.query(QUrl::FullyEncoded).toUtf8()};
}

// A plain reference decoder to hold decodeForm against. Empty pairs are skipped, a pair without
// "=" gets an empty value, and the split is at the first "=", so "a=b=c" gives "a" and "b=c".
QList<QPair<QString, QString>> formDecodedOneByOne(const QByteArray& raw) {
    QList<QPair<QString, QString>> out;
    for (const QByteArray& pair : raw.split('&')) {
        if (pair.isEmpty()) continue;
        const int eq = pair.indexOf('=');
        QByteArray k = eq < 0 ? pair : pair.left(eq);
        QByteArray v = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        // Plus signs turn into spaces before the escapes are decoded. The other way round, "%2B"
        // would become "+" and then a space; as it is, "1+2" gives "1 2" and "%2B" gives "+".
        k.replace('+', ' ');
        v.replace('+', ' ');
        out.append({QString::fromUtf8(QByteArray::fromPercentEncoding(k)),
                    QString::fromUtf8(QByteArray::fromPercentEncoding(v))});
    }
    return out;
}

TEST(GatewayRequestHead, TargetsReadAsTheUrlParserReadsThem) {
    // Mixes plain targets with ones that need the parser: broken escapes, escapes of reserved
    // characters in path and query, raw non-ASCII bytes, fragments, dot segments and a backslash.
    // A new shortcut in the head reader should get its targets added here.
    const QList<QByteArray> targets = {
        "/rest/v1/chat_folders?select=*&order=position.asc&limit=50",
        "/rest/v1/messages?select=id,author:profiles!sender(name)&chat_id=eq.1&or=(a.eq.1,b.lt.2)",
        "/rest/v1/t",
        "/rest/v1/t?",
        "/rest/v1/t??a=1",
        "/x?a=%22q%22&b=%2a&c=%41%7E&d=%2F",
        "/x%20y/%41?q=%e9",
        "/x?a=%zz",
        "/x?a=%2C%28%29%3D%26%2B%3F%23%5B%5D%40%3A%24%21%27%2A%3B%25%20%7B%7C%7D%5C%5E%60%3C%3E",
        "/p%2C%28%3D%26%2B%3F%23%5B%5D%40%3A%24%25%20%2F?q",
        "/x?u=%E2%82%AC&l=%e2%82%ac",
        "/x?a=%2",
        "/x?a=%",
        "/x?a=\"q\"&b={1}&c=[2]&d=a|b&e=^&f=`",
        "/x?name=Jos\xc3\xa9&bad=\xff",
        "/x#frag",
        "/x?a=1#frag",
        "/a/../b",
        "/a/./b?x=1",
        "/.hidden",
        "/x;y=1@z:w?$=!&'=()*+,;",
        "/x?a=1+2&b=%2B",
        "/x\\y",
    };
    for (const QByteArray& target : targets) {
        const auto r = GatewayRequest::fromHead("GET " + target + " HTTP/1.1\r\nHost: h", "peer");
        const QUrl url = QUrl::fromEncoded("http://localhost" + target);
        // Where the parser refuses a target, the head reader must refuse it too, not pass it on
        // raw.
        if (!url.isValid()) {
            EXPECT_FALSE(r.has_value()) << target.toStdString();
            continue;
        }
        ASSERT_TRUE(r.has_value()) << target.toStdString();
        const auto [path, query] = parsed(target);
        EXPECT_EQ(r->rawPath, path) << target.toStdString();
        EXPECT_EQ(r->rawQuery, query) << target.toStdString();
        // The decoded list is checked against the parser's query, so a slip in the raw query shows
        // up in the line above as well.
        EXPECT_EQ(r->query, formDecodedOneByOne(query)) << target.toStdString();
    }
}

TEST(GatewayRequestHead, QueryStringsDecodeAsForms) {
    // The edges of form decoding: an empty string gives an empty list, "&&a=1&&" one pair, "=v" an
    // empty name, and "a=b=c&a=d" keeps both values of a in order.
    const QList<QByteArray> raws = {"",        "a=1+2",     "a=%2B&b=%2b", "a",          "=v",
                                    "a=&b=",   "a=%zz",     "&&a=1&&",     "a=%C3%A9",   "a=%FF",
                                    "k+1=v+1", "a=b=c&a=d", "x=%00y",      "%3D=%26&b=1"};
    for (const QByteArray& raw : raws)
        EXPECT_EQ(GatewayRequest::decodeForm(raw), formDecodedOneByOne(raw)) << raw.toStdString();
}

TEST(GatewayRequestHead, HeadersAndStartLines) {
    // The method comes in lower case, one header is repeated in another case with stray spaces,
    // and a blank line stands before the last header. The reader is expected to raise the method,
    // join the repeats as "one, two" and still read what follows the blank line.
    const auto r = GatewayRequest::fromHead(
        "post /rest/v1/t?a=1 HTTP/1.1\r\nHost: h\r\nX-Thing:  one \r\nx-thing: "
        "two\r\n\r\nPrefer:return=minimal",
        "10.0.0.1");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->header("x-thing"), "one, two");
    EXPECT_EQ(r->header("prefer"), "return=minimal");
    EXPECT_EQ(r->header("host"), "h");
    EXPECT_EQ(r->peer, "10.0.0.1");

    // Each head breaks one rule, such as the version, the leading slash, the single spaces or the
    // header's colon, and must give no request at all.
    const QList<QByteArray> refused = {
        "GET /x HTTP/2\r\nHost: h",
        "GET x HTTP/1.1\r\nHost: h",
        "GET  /x HTTP/1.1\r\nHost: h",
        "GET /x HTTP/1.1 extra\r\nHost: h",
        "GET /x HTTP/1.1\r\nno colon",
        "GET /x HTTP/1.1\r\n: empty name",
        "GET /x",
        "",
    };
    for (const QByteArray& head : refused)
        EXPECT_FALSE(GatewayRequest::fromHead(head, "p").has_value()) << head.toStdString();
}

}  // namespace
