/*
 * Checks, without any network traffic, how table queries turn into HTTP requests. A client with
 * fixed options creates the queries, requests() translates them for a wanted result shape, and the
 * tests compare method, address, headers and body. The first test pins the exact encoding of one
 * request per case; the second checks that a long list of values is spread over several requests,
 * each within the address limit, without losing or repeating a value.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUrlQuery>

#include "platform/backend/backend_client.h"

namespace {

// Header names are compared without regard to case, as HTTP defines them, and the first match
// wins. An absent header and one with an empty value both give an empty result; hasHeader() tells
// them apart.
QByteArray headerOf(const HttpRequest& r, const QByteArray& name) {
    for (const auto& [k, v] : r.headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

bool hasHeader(const HttpRequest& r, const QByteArray& name) {
    for (const auto& [k, v] : r.headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// The base address has a path and a trailing slash on purpose: both must be joined properly with
// the REST path. Automatic refresh is off, so no session work starts in the background. The
// default length limit is far above the addresses in the case table.
BackendOptions options(int maxUrlLength = 7000) {
    BackendOptions o;
    o.url = QUrl(QStringLiteral("http://backend.test/base/"));
    o.anonKey = QStringLiteral("anon-key");
    o.autoRefresh = false;
    o.maxUrlLength = maxUrlLength;
    return o;
}

// The path of the base address is kept, and exactly one slash separates it from the REST part.
const QByteArray kRoot = "http://backend.test/base/rest/v1/";

}  // namespace

TEST(TableQueryTest, RequestsAreBuiltAsTheRestLayerExpects) {
    BackendClient client(options());
    using Shape = TableQuery::Shape;
    // The shape is part of each case because it decides the Accept header: a single row asks for
    // the object format, while an at-most-one read asks for ordinary JSON.
    struct Case {
        const char* name;
        // Values are escaped in two steps, first for the list syntax and then for the URL. In the
        // first case "b,c" gets quotes because a bare comma would separate two entries, and the
        // plus in "a+b" becomes %2B because a bare plus stands for a blank. range(10, 19) includes
        // both ends, so it becomes offset 10 and limit 19 - 10 + 1 = 10.
        TableQuery query;
        Shape shape;
        QByteArray method;
        QByteArray url;
        QByteArray accept;
        QByteArray prefer;  // empty: no Prefer header
        // QJsonObject keeps its keys sorted, so the row given as b, a is written as {"a":3,"b":2}.
        // When rows differ in their keys, the address also carries a columns parameter naming the
        // union of them.
        QByteArray body;
    } cases[] = {
        {"read with every filter kind",
         client.from(QStringLiteral("messages"))
             .select(QStringLiteral("id, body,\n \"odd name\""))
             .eq(QStringLiteral("chat_id"), QStringLiteral("x y"))
             .neq(QStringLiteral("kind"), QStringLiteral("system"))
             .in(QStringLiteral("kind"), QStringList{QStringLiteral("a"), QStringLiteral("b,c")})
             .is(QStringLiteral("deleted_at"), QJsonValue::Null)
             .lt(QStringLiteral("created_at"), QStringLiteral("2024-01-01T00:00:00.000Z"))
             .gte(QStringLiteral("views"), 3)
             .ilike(QStringLiteral("body"), QStringLiteral("*a+b & c*"))
             .order(QStringLiteral("created_at"), Order::descending, Nulls::last)
             .order(QStringLiteral("id"), Order::ascending)
             .offset(0)
             .limit(50),
         Shape::many, "GET",
         kRoot +
             "messages?select=id%2Cbody%2C%22odd+name%22&chat_id=eq.x+y&kind=neq.system"
             "&kind=in.%28a%2C%22b%2Cc%22%29&deleted_at=is.null&created_at=lt.2024-01-01T00%3A00%3A00.000Z"
             "&views=gte.3&body=ilike.*a%2Bb+%26+c*&order=created_at.desc.nullslast%2Cid.asc&offset=0&limit="
             "50",
         "*/*", "", ""},
        {"single row",
         client.from(QStringLiteral("chats")).select(QStringLiteral("e2ee")).eq(QStringLiteral("id"), 7),
         Shape::single, "GET", kRoot + "chats?select=e2ee&id=eq.7", "application/vnd.pgrst.object+json", "",
         ""},
        {"at most one row, read",
         client.from(QStringLiteral("chats")).select().eq(QStringLiteral("id"), true), Shape::maybeSingle,
         "GET", kRoot + "chats?select=*&id=eq.true", "application/json", "", ""},
        {"range", client.from(QStringLiteral("t")).select().range(10, 19), Shape::many, "GET",
         kRoot + "t?select=*&offset=10&limit=10", "*/*", "", ""},
        {"insert returning the id",
         client.from(QStringLiteral("messages"))
             .insert(QJsonObject{{QStringLiteral("body"), QStringLiteral("hola")}})
             .select(QStringLiteral("id")),
         Shape::single, "POST", kRoot + "messages?select=id", "application/vnd.pgrst.object+json",
         "return=representation", R"({"body":"hola"})"},
        {"insert of rows with different keys",
         client.from(QStringLiteral("t"))
             .insert(QJsonArray{QJsonObject{{QStringLiteral("a"), 1}},
                                QJsonObject{{QStringLiteral("b"), 2}, {QStringLiteral("a"), 3}}}),
         Shape::many, "POST", kRoot + "t?columns=%22a%22%2C%22b%22", "*/*", "", R"([{"a":1},{"a":3,"b":2}])"},
        {"upsert ignoring duplicates",
         client.from(QStringLiteral("contacts"))
             .upsert(QJsonObject{{QStringLiteral("owner_id"), QStringLiteral("o")}},
                     {QStringLiteral("owner_id,contact_id"), true}),
         Shape::many, "POST", kRoot + "contacts?on_conflict=owner_id%2Ccontact_id", "*/*",
         "resolution=ignore-duplicates", R"({"owner_id":"o"})"},
        {"upsert merging, returning rows",
         client.from(QStringLiteral("blocks"))
             .upsert(QJsonObject{{QStringLiteral("blocked"), QStringLiteral("b")}})
             .select(),
         Shape::many, "POST", kRoot + "blocks?select=*", "*/*",
         "resolution=merge-duplicates,return=representation", R"({"blocked":"b"})"},
        {"update",
         client.from(QStringLiteral("messages"))
             .update(QJsonObject{{QStringLiteral("pinned"), true}})
             .eq(QStringLiteral("id"), QStringLiteral("m1")),
         Shape::many, "PATCH", kRoot + "messages?id=eq.m1", "*/*", "", R"({"pinned":true})"},
        {"delete",
         client.from(QStringLiteral("blocks")).remove().eq(QStringLiteral("blocked"), QStringLiteral("b")),
         Shape::many, "DELETE", kRoot + "blocks?blocked=eq.b", "*/*", "", ""},
    };
    for (const auto& c : cases) {
        const auto requests = c.query.requests(c.shape);
        ASSERT_EQ(requests.size(), 1) << c.name;
        const HttpRequest& r = requests.first();
        EXPECT_EQ(r.method, c.method) << c.name;
        // The encoded form is compared byte for byte; a decoded comparison would hide a missing or
        // doubled escape.
        EXPECT_EQ(r.url.toEncoded(), c.url) << c.name;
        EXPECT_EQ(headerOf(r, "Accept"), c.accept) << c.name;
        EXPECT_EQ(headerOf(r, "Prefer"), c.prefer) << c.name;
        // An empty Prefer header would pass the check above, so its absence is tested separately.
        EXPECT_EQ(hasHeader(r, "Prefer"), !c.prefer.isEmpty()) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
        // The schema is named in a different header for reads and for writes. Writes carry a
        // content type even when the body is empty, as with the delete.
        const bool read = c.method == "GET";
        EXPECT_EQ(headerOf(r, read ? "Accept-Profile" : "Content-Profile"), QByteArray("public")) << c.name;
        EXPECT_EQ(headerOf(r, "Content-Type"), read ? QByteArray() : QByteArray("application/json"))
            << c.name;
    }
}

TEST(TableQueryTest, LongInListIsSplitBelowTheAddressLimit) {
    // Each generated id has 36 characters and its escaped comma takes 3 more, so 120 of them need
    // about 4680 characters, far beyond 400.
    const int limit = 400;
    BackendClient client(options(limit));
    QStringList ids;
    // The number is padded with zeros to 12 digits, so i = 7 ends in 000000000007 and all ids have
    // equal length.
    for (int i = 0; i < 120; ++i)
        ids << QStringLiteral("00000000-0000-0000-0000-%1").arg(i, 12, 10, QLatin1Char('0'));
    // Adds a repeat of the first id and a value that needs quoting: 122 entries, of which 121 are
    // distinct.
    ids << ids.first() << QStringLiteral("with,comma");
    const auto query = client.from(QStringLiteral("profiles"))
                           .select(QStringLiteral("id"))
                           .eq(QStringLiteral("kind"), QStringLiteral("a"))
                           .in(QStringLiteral("id"), ids)
                           .order(QStringLiteral("id"), Order::ascending)
                           .offset(5)
                           .limit(10);
    const auto requests = query.requests(TableQuery::Shape::many);
    ASSERT_GT(requests.size(), 1);
    QStringList seen;
    for (const auto& r : requests) {
        EXPECT_LE(r.url.toEncoded().size(), limit);
        const QUrlQuery q(r.url);
        EXPECT_EQ(q.queryItemValue(QStringLiteral("kind"), QUrl::FullyDecoded), QStringLiteral("eq.a"));
        // Each part reads the whole window; the offset is applied once the parts are joined.
        EXPECT_EQ(q.queryItemValue(QStringLiteral("limit")), QStringLiteral("15"));
        // 5 + 10 gives the limit of 15 above. A part that skipped 5 rows by itself could drop rows
        // that belong to the final window, because its first rows need not be the first ones of
        // the joined result.
        EXPECT_FALSE(q.hasQueryItem(QStringLiteral("offset")));
        // Blanks travel as plus signs, which QUrlQuery leaves alone even when fully decoding, so
        // they are turned back here.
        QString list = q.queryItemValue(QStringLiteral("id"), QUrl::FullyDecoded)
                           .replace(QLatin1Char('+'), QLatin1Char(' '));
        ASSERT_TRUE(list.startsWith(QStringLiteral("in.(")) && list.endsWith(QLatin1Char(')')))
            << list.toStdString();
        // Cuts the four characters "in.(" and the closing bracket: "in.(a,b)" has 8 characters,
        // and mid(4, 3) leaves "a,b".
        list = list.mid(4, list.size() - 5);
        // The quoted value is taken out before the split, which would otherwise cut it at its own
        // comma. The gap it leaves in the list is dropped by SkipEmptyParts.
        if (list.contains(QStringLiteral("\"with,comma\""))) {
            seen << QStringLiteral("with,comma");
            list.remove(QStringLiteral("\"with,comma\""));
        }
        for (const auto& id : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) seen << id;
    }
    QStringList expected = ids;
    expected.removeDuplicates();
    // The sets below would be equal even if an id were sent in two parts; the equal counts rule
    // that out. Both are 121, so the repeated id was sent once.
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_EQ(QSet<QString>(seen.begin(), seen.end()), QSet<QString>(expected.begin(), expected.end()));

    // A short list, and writes, stay one request.
    EXPECT_EQ(client.from(QStringLiteral("profiles"))
                  .select()
                  .in(QStringLiteral("id"), ids.mid(0, 2))
                  .requests(TableQuery::Shape::many)
                  .size(),
              1);
    // The same ids that split the read above go into a single delete, although its address then
    // exceeds the limit of 400.
    EXPECT_EQ(client.from(QStringLiteral("profiles"))
                  .remove()
                  .in(QStringLiteral("id"), ids)
                  .requests(TableQuery::Shape::many)
                  .size(),
              1);
}
