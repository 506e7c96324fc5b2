// Names that exist in the catalogue but can never be served (system columns, indexes, sequences) must
// not reload the schema cache; new tables and columns still do. Whether a reload happened shows in how
// a table dropped behind the gateway's back is refused: a stale cache sends the query and the database
// answers 42P01, a fresh one knows the table is gone (PGRST205).

#include "tests/backend/gateway/private_gateway.h"

namespace {

using namespace gateway_fixture;

QString codeOf(const Reply& r) {
    return r.object().value("code").toString();
}

TEST(GatewaySchemaCache, ReloadsForNewNamesOnlyNotForUnservableOnes) {
    REQUIRE_BACKEND();
    const QString suffix = QUuid::createUuid().toString(QUuid::Id128).left(8);
    const QString gone = "gw_cache_gone_" + suffix, fresh = "gw_cache_new_" + suffix;
    sql(QStringLiteral("CREATE TABLE public.%1 (id bigserial PRIMARY KEY, name text);"
                       "GRANT SELECT ON public.%1 TO anon;")
            .arg(gone));
    PrivateGateway gateway;
    ASSERT_TRUE(gateway.start());
    auto get = [&](const QString& path) {
        const QUrl base(gateway.url());
        QTcpSocket s;
        Reply out;
        s.connectToHost(base.host(), quint16(base.port()));
        if (!s.waitForConnected(5000)) return out;
        s.write("GET " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\napikey: " +
                env().anonKey.toUtf8() + "\r\nAuthorization: Bearer " + env().anonKey.toUtf8() + "\r\n\r\n");
        QByteArray all;
        while (s.waitForReadyRead(5000)) all += s.readAll();
        out.status = all.mid(9, 3).toInt();
        out.body = all.mid(all.indexOf("\r\n\r\n") + 4);
        return out;
    };
    ASSERT_EQ(get("/rest/v1/" + gone + "?select=id").status, 200);
    sql("DROP TABLE public." + gone);
    // Past the interval, so that only what follows could cause a reload.
    testing_support::waitUntil([] { return false; }, std::chrono::milliseconds(1200));

    const std::vector<std::pair<const char*, QString>> unservable = {
        {"a system column", "/rest/v1/messages?select=ctid"},
        {"another system column", "/rest/v1/messages?select=xmin"},
        {"a system column in a filter", "/rest/v1/messages?select=id&tableoid=eq.1"},
        {"an index as the table", "/rest/v1/messages_pkey"},
        {"a sequence as the table", "/rest/v1/" + gone + "_id_seq"},
        {"a made-up table", "/rest/v1/no_such_table_" + suffix},
    };
    for (int round = 0; round < 3; ++round)
        for (const auto& [name, path] : unservable) EXPECT_GE(get(path).status, 400) << name;
    const Reply stale = get("/rest/v1/" + gone + "?select=id");
    EXPECT_EQ(codeOf(stale), "42P01") << "the cache was reloaded: " << stale.body.toStdString();

    // A table made after the cache was loaded is found, and that reload also forgets the dropped one.
    sql(QStringLiteral("CREATE TABLE public.%1 (id int PRIMARY KEY); GRANT SELECT ON public.%1 TO anon;")
            .arg(fresh));
    EXPECT_EQ(get("/rest/v1/" + fresh + "?select=id").status, 200);
    EXPECT_EQ(codeOf(get("/rest/v1/" + gone + "?select=id")), "PGRST205");
    sql("DROP TABLE public." + fresh);
}

}  // namespace
