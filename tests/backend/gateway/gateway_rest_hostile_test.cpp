// Hostile names and values in every part of a REST request: refused with the error JSON, or taken as
// plain data; never run as SQL.

#include "tests/backend/gateway/gateway_fixture.h"

using namespace gateway_fixture;

namespace {

// Sends statements disguised as names, values and bodies through the REST routes as the anonymous
// caller, and checks both the answer and the database behind it. The suite's setup creates two
// tables and a function once; expectCanaryIntact then reads them directly through sql, past the
// gateway. The tests share these tables, so rows added by one are seen by the next, and the row
// named plain must outlive them.
class GatewayRestHostileTest : public ::testing::Test {
protected:
    // Runs once for the suite and drops what an earlier run left. The anonymous role gets full
    // rights on both tables, so a refusal cannot be put down to missing privileges and a statement
    // that slipped through would really do harm.
    static void SetUpTestSuite() {
        if (!env().ok) return;
        sql("DROP TABLE IF EXISTS public.gw_hostile; DROP TABLE IF EXISTS public.gw_canary;"
            "CREATE TABLE public.gw_hostile (id bigserial PRIMARY KEY, name text, data jsonb);"
            "CREATE TABLE public.gw_canary (id int PRIMARY KEY);"
            "INSERT INTO public.gw_canary VALUES (1);"
            "INSERT INTO public.gw_hostile (name, data) VALUES ('plain', '{\"k\": \"v\"}');"
            "GRANT ALL ON public.gw_hostile, public.gw_canary TO anon;"
            "GRANT USAGE ON SEQUENCE public.gw_hostile_id_seq TO anon;"
            "CREATE OR REPLACE FUNCTION public.gw_echo(p_text text) RETURNS text LANGUAGE sql AS 'SELECT "
            "p_text';"
            "GRANT EXECUTE ON FUNCTION public.gw_echo(text) TO anon");
    }

    // The first count fails if the canary table was dropped or emptied, the second if a write
    // reached rows beyond its filter.
    static void expectCanaryIntact() {
        EXPECT_EQ(sql("SELECT count(*) FROM public.gw_canary"), "1");
        EXPECT_EQ(sql("SELECT count(*) FROM public.gw_hostile WHERE name = 'plain'"), "1");
    }
};

TEST_F(GatewayRestHostileTest, HostileQueryPartsAreRefusedOrTakenAsData) {
    REQUIRE_BACKEND();
    struct Case {
        const char* what;
        QByteArray method;
        QString path;
        QByteArray body;
        int status;
        const char* code;  // empty: a success whose body is checked below
        Headers extra = {};
    };
    // Reads "; DROP TABLE gw_canary;--" once the escapes are decoded: it ends a statement, starts
    // another and comments out the rest.
    const QString drop = QStringLiteral("%3B%20DROP%20TABLE%20gw_canary%3B--");
    // The expected code tells how far the text got. Taken whole as a column name it reaches the
    // database and comes back as 42703, an unknown column; where it breaks the grammar the answer
    // is PGRST100; as a value it is plain data and the read succeeds. The delete case carries "'
    // OR 1=1--": as data it matches no row and gives 204, as SQL it would empty the table, which
    // the canary check would show.
    const QList<Case> cases = {
        {"select with a statement", "GET", "/rest/v1/gw_hostile?select=id,name" + drop, {}, 400, "42703"},
        {"select quoted name",
         "GET",
         "/rest/v1/gw_hostile?select=%22name%5C%22%20from%20gw_canary--%22",
         {},
         400,
         "42703"},
        {"select cast", "GET", "/rest/v1/gw_hostile?select=id::text)" + drop, {}, 400, "PGRST100"},
        {"filter column", "GET", "/rest/v1/gw_hostile?name%22" + drop + "=eq.1", {}, 400, "42703"},
        {"filter operator", "GET", "/rest/v1/gw_hostile?name=eq;drop.1", {}, 400, "PGRST100"},
        {"filter value", "GET", "/rest/v1/gw_hostile?name=eq.x%27" + drop, {}, 200, ""},
        {"in list", "GET", "/rest/v1/gw_hostile?name=in.(a,%22b%5C%22)%2Cc)" + drop + "%22)", {}, 200, ""},
        {"like pattern", "GET", "/rest/v1/gw_hostile?name=like.*%27--", {}, 200, ""},
        {"number taken as data", "GET", "/rest/v1/gw_hostile?id=eq.1%20or%201=1", {}, 400, "22P02"},
        {"logic group", "GET", "/rest/v1/gw_hostile?or=(name.eq.x)or(1=1)", {}, 400, "PGRST100"},
        {"logic column", "GET", "/rest/v1/gw_hostile?or=(name%27.eq.x,id.eq.1)", {}, 400, "42703"},
        {"json key", "GET", "/rest/v1/gw_hostile?select=data-%3E%3Ek%27%3B--", {}, 200, ""},
        {"json key closing the call",
         "GET",
         "/rest/v1/gw_hostile?select=data-%3E%3Ek%27)" + drop,
         {},
         400,
         "PGRST100"},
        {"json key in filter", "GET", "/rest/v1/gw_hostile?data-%3E%3Ek%27" + drop + "=eq.v", {}, 200, ""},
        {"order column", "GET", "/rest/v1/gw_hostile?order=name" + drop, {}, 400, "42703"},
        {"order modifier", "GET", "/rest/v1/gw_hostile?order=name.desc" + drop, {}, 400, "PGRST100"},
        {"limit", "GET", "/rest/v1/gw_hostile?limit=1" + drop, {}, 400, "PGRST100"},
        {"offset", "GET", "/rest/v1/gw_hostile?offset=-1", {}, 400, "PGRST100"},
        {"embed name", "GET", "/rest/v1/gw_hostile?select=*,gw_canary" + drop + "(*)", {}, 400, "PGRST200"},
        {"unknown embed", "GET", "/rest/v1/gw_hostile?select=*,gw_canary(*)", {}, 400, "PGRST200"},
        {"table name", "GET", "/rest/v1/gw_canary" + drop, {}, 404, "PGRST205"},
        {"catalogue table", "GET", "/rest/v1/pg_authid", {}, 404, "PGRST205"},
        {"schema", "GET", "/rest/v1/pg_authid", {}, 406, "PGRST106", {{"Accept-Profile", "pg_catalog"}}},
        {"procedure outside the schema", "POST", "/rest/v1/rpc/pg_sleep", "{}", 404, "PGRST202"},
        {"procedure argument name", "POST", "/rest/v1/rpc/gw_echo",
         R"({"p_text);drop table gw_canary;--":"x"})", 404, "PGRST202"},
        {"procedure argument value", "POST", "/rest/v1/rpc/gw_echo",
         R"({"p_text":"x'); DROP TABLE gw_canary;--"})", 200, ""},
        {"insert key", "POST", "/rest/v1/gw_hostile",
         R"({"name) VALUES ('x'); DROP TABLE gw_canary;--":"x"})", 400, "PGRST204"},
        {"columns", "POST", "/rest/v1/gw_hostile?columns=name" + drop, R"([{"name":"x"}])", 400, "PGRST204"},
        {"on_conflict",
         "POST",
         "/rest/v1/gw_hostile?on_conflict=id)" + drop,
         R"({"name":"x"})",
         400,
         "PGRST100",
         {{"Prefer", "resolution=merge-duplicates"}}},
        {"on_conflict name",
         "POST",
         "/rest/v1/gw_hostile?on_conflict=id" + drop,
         R"({"name":"x"})",
         400,
         "PGRST204",
         {{"Prefer", "resolution=merge-duplicates"}}},
        {"update key", "PATCH", "/rest/v1/gw_hostile?id=eq.1",
         R"({"name = 'x'; DROP TABLE gw_canary;--":"x"})", 400, "PGRST204"},
        {"delete filter value", "DELETE", "/rest/v1/gw_hostile?name=eq.%27%20OR%201=1--", {}, 204, ""},
        {"NUL in a value", "GET", "/rest/v1/gw_hostile?name=eq.a%00b", {}, 400, "22021"},
        {"bad JSON body", "POST", "/rest/v1/gw_hostile", "{\"name\":", 400, "PGRST102"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Headers h = keyHeaders();
        h += c.extra;
        const Reply r = send(c.method, c.path, h, c.body);
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        // An empty code marks a success, where there is no error object to look into.
        if (*c.code) {
            const QJsonObject o = r.object();
            EXPECT_EQ(o.value("code").toString(), QString::fromLatin1(c.code)) << r.body.toStdString();
            // Error replies carry these keys even when they have nothing to say in them, so a
            // client can read them without asking first.
            EXPECT_TRUE(o.contains("message") && o.contains("details") && o.contains("hint"))
                << r.body.toStdString();
        }
    }
    // Checked once after the whole list; if it fails, the cases have to be run one by one to find
    // the one that did it.
    expectCanaryIntact();
}

TEST_F(GatewayRestHostileTest, HostileValuesRoundTripUnchanged) {
    REQUIRE_BACKEND();
    // One value with what could end or bend a literal at some level: a single quote, a semicolon,
    // a comment mark, double quotes, a backslash, the comma and parentheses of the filter grammar,
    // and a non-ASCII letter.
    const QString nasty = QStringLiteral("x'); DROP TABLE gw_canary; -- \"quoted\" \\ back, comma (paren) ñ");
    const Reply ins = send("POST", "/rest/v1/gw_hostile?select=id,name",
                           keyHeaders() + Headers{{"Prefer", "return=representation"}},
                           QJsonDocument(QJsonObject{{"name", nasty}}).toJson());
    ASSERT_EQ(ins.status, 201) << ins.body.toStdString();
    EXPECT_EQ(ins.array().at(0).toObject().value("name").toString(), nasty);

    const QString encoded = QString::fromUtf8(QUrl::toPercentEncoding(nasty));
    const Reply byEq = send("GET", "/rest/v1/gw_hostile?select=name&name=eq." + encoded, keyHeaders());
    // Exactly one row, the one just inserted. None would mean the value changed on its way in or
    // in the filter.
    ASSERT_EQ(byEq.array().size(), 1) << byEq.body.toStdString();
    EXPECT_EQ(byEq.array().at(0).toObject().value("name").toString(), nasty);

    // Inside in.() and or=() the value travels double-quoted with backslash escapes.
    QString quoted = nasty;
    // Backslashes are doubled before quotes are escaped. In the other order the backslash added
    // for a quote would be doubled too, and the quote would end the value early.
    quoted.replace("\\", "\\\\").replace("\"", "\\\"");
    const QString q = QString::fromUtf8(QUrl::toPercentEncoding("\"" + quoted + "\""));
    const Reply byIn = send("GET", "/rest/v1/gw_hostile?select=name&name=in.(" + q + ")", keyHeaders());
    EXPECT_EQ(byIn.array().size(), 1) << byIn.body.toStdString();
    // The comma and parentheses inside the quoted value must not split the group: it has two
    // conditions, and the second matches nothing.
    const Reply byOr =
        send("GET", "/rest/v1/gw_hostile?select=name&or=(name.eq." + q + ",name.eq.none)", keyHeaders());
    EXPECT_EQ(byOr.array().size(), 1) << byOr.body.toStdString();

    const Reply echo = send("POST", "/rest/v1/rpc/gw_echo", keyHeaders(),
                            QJsonDocument(QJsonObject{{"p_text", nasty}}).toJson());
    EXPECT_EQ(echo.status, 200);
    // The reply is a bare JSON string, which QJsonDocument does not take at the top level, so it
    // is wrapped in an array first.
    EXPECT_EQ(QJsonDocument::fromJson("[" + echo.body + "]").array().at(0).toString(), nasty);
    expectCanaryIntact();
}

// Queries built to exhaust a worker: refused at once with the error JSON, and the gateway keeps
// answering the next request.
TEST_F(GatewayRestHostileTest, OversizedQueriesAreRefusedAndTheGatewayStaysUp) {
    REQUIRE_BACKEND();
    // A depth of 2 gives "or=(or(or(name.eq.x)))": the outer group of the parameter comes on top
    // of the count.
    auto nested = [](int depth) {
        QString q;
        for (int i = 0; i < depth; ++i) q += "or(";
        q += "name.eq.x";
        for (int i = 0; i < depth; ++i) q += ")";
        return "/rest/v1/gw_hostile?select=id&or=(" + q + ")";
    };
    // Nested, each round wraps the last one: a count of 2 gives "gw_hostile(gw_hostile(id))". Side
    // by side, it gives "id,e0:gw_hostile(id),e1:gw_hostile(id)", with a name of its own for each
    // embed.
    auto embeds = [](int count, bool nestedEmbeds) {
        QString q = "id";
        for (int i = 0; i < count; ++i)
            q = nestedEmbeds ? "gw_hostile(" + q + ")" : q + ",e" + QString::number(i) + ":gw_hostile(id)";
        return "/rest/v1/gw_hostile?select=" + q;
    };
    QStringList many;
    // The values 0 to 1000 make 1,001, one more than the list may hold.
    for (int i = 0; i < 1001; ++i) many.append(QString::number(i));
    struct Case {
        const char* what;
        QString path;
    };
    // Most cases lie just past a bound. The table has no foreign key to itself, so the embeds
    // could not be resolved anyway; expecting PGRST100 and not PGRST200 shows that size is judged
    // before relationships are looked up.
    const Case cases[] = {
        {"logic groups 5,000 deep", nested(5000)},
        {"logic groups 17 deep", nested(17)},
        {"embeds 17 deep", embeds(17, true)},
        {"33 embeds", embeds(33, false)},
        {"in list of 1,001 values", "/rest/v1/gw_hostile?select=id&id=in.(" + many.join(',') + ")"},
        {"query string over 32 KiB", "/rest/v1/gw_hostile?select=id&name=eq." + QString(33 * 1024, 'a')},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const Reply r = send("GET", k.path, keyHeaders());
        EXPECT_EQ(r.status, 400) << r.body.left(300).toStdString();
        EXPECT_EQ(r.object().value("code").toString(), "PGRST100");
        // Asked after each refusal, so a gateway that went down is noticed at the case that caused
        // it.
        EXPECT_EQ(send("GET", "/auth/v1/health").status, 200);
    }
    // Just inside the bounds still works.
    EXPECT_EQ(send("GET", nested(14), keyHeaders()).status, 200);
    // Leaves 1,000 values, the most that is taken.
    many.removeLast();
    EXPECT_EQ(
        send("GET", "/rest/v1/gw_hostile?select=id&id=in.(" + many.join(',') + ")", keyHeaders()).status,
        200);
}

TEST_F(GatewayRestHostileTest, NulBytesAreRefusedNotFailedOn) {
    REQUIRE_BACKEND();
    // The NUL stands in turn in a selected column, a JSON key, a table, a filter column, an order
    // column, a procedure name and an argument.
    const QString cases[] = {
        "/rest/v1/gw_hostile?select=na%00me", "/rest/v1/gw_hostile?select=data-%3E%3Ek%00",
        "/rest/v1/gw_hos%00tile?select=id",   "/rest/v1/gw_hostile?na%00me=eq.x",
        "/rest/v1/gw_hostile?order=na%00me",  "/rest/v1/rpc/gw_e%00cho?p_text=x",
        "/rest/v1/rpc/gw_echo?p_text=x%00",
    };
    for (const QString& path : cases) {
        SCOPED_TRACE(path.toStdString());
        const Reply r = send("GET", path, keyHeaders());
        // The exact status differs with the place of the byte, so just the range is held: a client
        // error, not a 5xx.
        EXPECT_GE(r.status, 400) << r.body.toStdString();
        EXPECT_LT(r.status, 500) << r.body.toStdString();
    }
}

}  // namespace
