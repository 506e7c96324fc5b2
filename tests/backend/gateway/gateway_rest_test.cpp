// The REST grammar against a small fixture: operators, logic groups, order, paging and counts, single
// rows, writes and their statuses, embeds, procedures and the error statuses the client relies on.

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>

#include "tests/backend/gateway/gateway_fixture.h"

using namespace gateway_fixture;

namespace {

// Checks the REST routes against two small tables, people and their pets, and a set of procedures,
// created once for the suite. Tests send requests over HTTP and compare rows, statuses and error
// codes; where a reply alone proves nothing, they ask the database directly through sql. The rows
// are shared and several tests count on exactly these five people and three pets, so a test that
// writes must remove its rows before it ends.
class GatewayRestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!env().ok) return;
        // The rows are chosen for their edges: a name with a comma that has to be quoted in lists,
        // a person with NULL score, data and time and an empty tag list, and seen_at values that
        // are not in id order. CASCADE matters on a second run, because gw_people_over returns the
        // table's row type and would otherwise keep the table from being dropped.
        sql(R"SQL(
DROP TABLE IF EXISTS public.gw_pets, public.gw_people CASCADE;
CREATE TABLE public.gw_people (id int PRIMARY KEY, name text NOT NULL UNIQUE, score int, tags text[],
  data jsonb, seen_at timestamptz, owner uuid);
CREATE TABLE public.gw_pets (id int PRIMARY KEY, person_id int REFERENCES public.gw_people(id), pet text);
INSERT INTO public.gw_people VALUES
  (1, 'alice', 10, '{red}', '{"kind":"a","n":1}', '2024-01-01T00:00:00Z', NULL),
  (2, 'bo,b', 20, '{blue}', '{"kind":"b","n":2}', NULL, NULL),
  (3, 'carol', 30, '{red,blue}', '{"kind":"a","n":3}', '2024-03-01T00:00:00Z', NULL),
  (4, 'dave', NULL, '{}', NULL, NULL, NULL),
  (5, 'Eve Li', 50, '{green}', '{"kind":"c"}', '2024-02-01T00:00:00Z', NULL);
INSERT INTO public.gw_pets VALUES (1, 1, 'cat'), (2, 1, 'dog'), (3, 3, 'fish');
GRANT SELECT, INSERT, UPDATE, DELETE ON public.gw_people, public.gw_pets TO anon, authenticated;
CREATE OR REPLACE FUNCTION public.gw_add(p_a int, p_b int DEFAULT 1) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT p_a + p_b';
CREATE OR REPLACE FUNCTION public.gw_names(p_min int) RETURNS SETOF text LANGUAGE sql STABLE
  AS 'SELECT name FROM public.gw_people WHERE score >= p_min ORDER BY id';
CREATE OR REPLACE FUNCTION public.gw_people_over(p_min int) RETURNS SETOF public.gw_people LANGUAGE sql STABLE
  AS 'SELECT * FROM public.gw_people WHERE score >= p_min ORDER BY id';
CREATE OR REPLACE FUNCTION public.gw_pair(p_ids int[]) RETURNS TABLE(id int, doubled int) LANGUAGE sql STABLE
  AS 'SELECT x, x * 2 FROM unnest(p_ids) x';
CREATE OR REPLACE FUNCTION public.gw_obj() RETURNS jsonb LANGUAGE sql AS 'SELECT ''{"ok": true}''::jsonb';
CREATE OR REPLACE FUNCTION public.gw_echo(p_n numeric, p_j jsonb) RETURNS text LANGUAGE sql IMMUTABLE
  AS 'SELECT p_n::text || '' '' || p_j::text';
CREATE OR REPLACE FUNCTION public.gw_nothing() RETURNS void LANGUAGE sql AS '';
CREATE OR REPLACE FUNCTION public.gw_touch() RETURNS int LANGUAGE sql VOLATILE
  AS 'UPDATE public.gw_people SET score = score WHERE id = 1 RETURNING 1';
CREATE OR REPLACE FUNCTION public.gw_fail() RETURNS void LANGUAGE plpgsql AS
  $$BEGIN RAISE EXCEPTION 'nope' USING ERRCODE = 'PT418', DETAIL = 'teapot'; END$$;
)SQL");
    }
};

// Keeps the order of the reply, so comparing with a list checks sorting too. A row without an id
// counts as 0.
QList<int> ids(const Reply& r) {
    QList<int> out;
    for (const auto& v : r.array()) out.append(v.toObject().value("id").toInt());
    return out;
}

TEST_F(GatewayRestTest, FiltersOrderAndPaging) {
    REQUIRE_BACKEND();
    struct Case {
        const char* query;
        QList<int> expected;
    };
    // Repeated parameters are joined with AND, so "score=gte.20&score=lte.30" leaves 2 and 3. NULL
    // needs care: "isdistinct.10" keeps row 4, whose score is NULL, where a plain "not equal"
    // would lose it. Row 4 is also why "not.or=(score.lt.15,score.is.null)" gives 2, 3 and 5. With
    // nullslast the dated rows 3, 5, 1 come first, then 2 and 4, told apart by id.
    const QList<Case> cases = {
        {"order=id", {1, 2, 3, 4, 5}},
        {"score=gt.20&order=id.desc", {5, 3}},
        {"score=gte.20&score=lte.30&order=id", {2, 3}},
        {"id=neq.1&id=neq.2&order=id", {3, 4, 5}},
        {"name=ilike.*LI*&order=id", {1, 5}},
        {"name=like.c*", {3}},
        {"name=like(any).%7Ba*,d*%7D&order=id", {1, 4}},
        {"name=in.(alice,%22bo%2Cb%22)&order=id", {1, 2}},
        {"name=not.in.(alice,carol,dave)&order=id", {2, 5}},
        {"score=is.null", {4}},
        {"seen_at=not.is.null&order=seen_at.desc", {3, 5, 1}},
        {"tags=cs.%7Bred%7D&order=id", {1, 3}},
        {"tags=ov.%7Bblue,green%7D&order=id", {2, 3, 5}},
        {"data=cs.%7B%22kind%22:%22a%22%7D&order=id", {1, 3}},
        {"data-%3E%3Ekind=eq.a&order=id", {1, 3}},
        {"data-%3En=gt.1&order=id", {2, 3}},
        {"or=(score.lt.15,name.eq.Eve+Li)&order=id", {1, 5}},
        {"not.or=(score.lt.15,score.is.null)&order=id", {2, 3, 5}},
        {"and=(score.gte.10,or(name.eq.alice,name.eq.carol))&order=id", {1, 3}},
        {"or=(name.eq.%22bo%2Cb%22,and(score.gt.40,tags.not.cs.%7Bred%7D))&order=id", {2, 5}},
        {"order=seen_at.desc.nullslast,id", {3, 5, 1, 2, 4}},
        {"order=seen_at.asc.nullsfirst,id.desc", {4, 2, 1, 5, 3}},
        {"order=id&limit=2&offset=1", {2, 3}},
        {"name=match.%5E%5Bab%5D&order=id", {1, 2}},
        {"name=imatch.%5EE&order=id", {5}},
        {"score=isdistinct.10&order=id", {2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // Cases with more than one expected row name an order, since the database promises none
        // without it.
        const Reply r = send("GET", QStringLiteral("/rest/v1/gw_people?select=id&") + c.query, keyHeaders());
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        EXPECT_EQ(ids(r), c.expected) << r.body.toStdString();
    }
}

TEST_F(GatewayRestTest, SelectShapesAndEmbeds) {
    REQUIRE_BACKEND();
    const Reply renamed =
        send("GET", "/rest/v1/gw_people?select=who:name,kind:data-%3E%3Ekind,n:data-%3En,score::text&id=eq.1",
             keyHeaders());
    // The single arrow keeps the JSON type, so n is the number 1, while the double arrow and the
    // cast give text, "a" and "10".
    EXPECT_EQ(renamed.array().at(0).toObject(),
              (QJsonObject{{"who", "alice"}, {"kind", "a"}, {"n", 1}, {"score", "10"}}));

    // The order with the gw_pets prefix sorts inside the embed, not the people: dog comes before
    // cat. Dave has no pets and gets an empty array instead of being left out.
    const Reply toMany =
        send("GET", "/rest/v1/gw_people?select=name,gw_pets(pet)&id=in.(1,4)&order=id&gw_pets.order=pet.desc",
             keyHeaders());
    // QJsonDocument writes object keys sorted, so gw_pets stands before name here whatever order
    // the reply had.
    EXPECT_EQ(toMany.json().toJson(QJsonDocument::Compact),
              R"([{"gw_pets":[{"pet":"dog"},{"pet":"cat"}],"name":"alice"},{"gw_pets":[],"name":"dave"}])");

    // Seen from the pet there is one owner, so the embed is an object, not an array. The third pet
    // belongs to person 3, carol.
    const Reply toOne =
        send("GET", "/rest/v1/gw_pets?select=pet,owner:gw_people(name)&order=id", keyHeaders());
    EXPECT_EQ(toOne.array().at(2).toObject().value("owner").toObject().value("name").toString(), "carol");

    // Without inner, the filter on the embed would only thin out the pets and leave all five
    // people in the reply.
    const Reply inner =
        send("GET", "/rest/v1/gw_people?select=id,gw_pets!inner(pet)&gw_pets.pet=eq.fish", keyHeaders());
    EXPECT_EQ(ids(inner), QList<int>{3});

    // The three dots lift the embedded columns into the parent object, so name stands beside pet.
    const Reply spread = send("GET", "/rest/v1/gw_pets?select=pet,...gw_people(name)&id=eq.3", keyHeaders());
    EXPECT_EQ(spread.array().at(0).toObject(), (QJsonObject{{"pet", "fish"}, {"name", "carol"}}));
}

TEST_F(GatewayRestTest, CountsAndSingleRows) {
    REQUIRE_BACKEND();
    Headers counted = keyHeaders();
    addHeader(counted, "Prefer", "count=exact");
    // The range counts from zero and includes its end: skipping one row and taking two gives 1-2,
    // out of 5 in total, not out of the page.
    const Reply page = send("GET", "/rest/v1/gw_people?select=id&order=id&offset=1&limit=2", counted);
    EXPECT_EQ(page.header("Content-Range"), "1-2/5");
    // Scores 20, 30 and 50 pass and the NULL one does not, hence 3. A HEAD request gets the same
    // range header but no body.
    const Reply head = send("HEAD", "/rest/v1/gw_people?score=gt.15", counted);
    EXPECT_EQ(head.header("Content-Range"), "0-2/3");
    EXPECT_TRUE(head.body.isEmpty());
    // The offset lies past the five rows. With the exact count known, that is an error and not an
    // empty page.
    const Reply past = send("GET", "/rest/v1/gw_people?offset=10", counted);
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.object().value("code").toString(), "PGRST103");

    Headers single = keyHeaders();
    addHeader(single, "Accept", "application/vnd.pgrst.object+json");
    const Reply one = send("GET", "/rest/v1/gw_people?select=name&id=eq.3", single);
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.object().value("name").toString(), "carol");
    // No row and two rows are refused alike, since neither can be given as one object.
    for (const char* q : {"id=eq.99", "id=lt.3"}) {
        SCOPED_TRACE(q);
        const Reply r = send("GET", QStringLiteral("/rest/v1/gw_people?") + q, single);
        EXPECT_EQ(r.status, 406);
        EXPECT_EQ(r.object().value("code").toString(), "PGRST116");
    }
}

// The steps build on each other: rows 10 to 12 are created, collided with, merged, patched and at
// last deleted. Moving a step changes what the later ones find.
TEST_F(GatewayRestTest, WritesAndTheirStatuses) {
    REQUIRE_BACKEND();
    Headers rep = keyHeaders();
    addHeader(rep, "Prefer", "return=representation");
    const Reply minimal =
        send("POST", "/rest/v1/gw_pets", keyHeaders(), R"({"id":10,"person_id":2,"pet":"owl"})");
    EXPECT_EQ(minimal.status, 201);
    EXPECT_TRUE(minimal.body.isEmpty());
    // The columns parameter decides what is written: the extra key is dropped without an error,
    // and the second object, which has no pet, gets NULL.
    const Reply many = send("POST", "/rest/v1/gw_pets?columns=%22id%22,%22pet%22&select=id,pet", rep,
                            R"([{"id":11,"pet":"ant","ignored":1},{"id":12}])");
    EXPECT_EQ(many.status, 201) << many.body.toStdString();
    EXPECT_EQ(many.json().toJson(QJsonDocument::Compact), R"([{"id":11,"pet":"ant"},{"id":12,"pet":null}])");

    // Both kinds of broken constraint answer 409; the database's own code tells the duplicate key,
    // 23505, from the unknown person, 23503.
    const Reply dup = send("POST", "/rest/v1/gw_pets", keyHeaders(), R"({"id":10,"pet":"again"})");
    EXPECT_EQ(dup.status, 409);
    EXPECT_EQ(dup.object().value("code").toString(), "23505");
    const Reply fk = send("POST", "/rest/v1/gw_pets", keyHeaders(), R"({"id":13,"person_id":999})");
    EXPECT_EQ(fk.status, 409);
    EXPECT_EQ(fk.object().value("code").toString(), "23503");

    Headers merge = keyHeaders();
    addHeader(merge, "Prefer", "return=representation, resolution=merge-duplicates");
    const Reply upsert = send("POST", "/rest/v1/gw_pets?on_conflict=id", merge, R"({"id":10,"pet":"eagle"})");
    EXPECT_EQ(upsert.status, 201);
    EXPECT_EQ(upsert.array().at(0).toObject().value("pet").toString(), "eagle");
    Headers ignore = keyHeaders();
    addHeader(ignore, "Prefer", "return=representation, resolution=ignore-duplicates");
    // The skipped row is not in the reply, so the array is empty. The database is asked as well,
    // to show that the eagle was left alone.
    const Reply ignored = send("POST", "/rest/v1/gw_pets", ignore, R"({"id":10,"pet":"ignored"})");
    EXPECT_EQ(ignored.array().size(), 0);
    EXPECT_EQ(sql("SELECT pet FROM public.gw_pets WHERE id = 10"), "eagle");

    // Without a representation asked for there is nothing to send, hence 204; the next request
    // asks for one and gets 200 with the changed rows.
    EXPECT_EQ(send("PATCH", "/rest/v1/gw_pets?id=eq.11", keyHeaders(), R"({"pet":"bee"})").status, 204);
    const Reply patched = send("PATCH", "/rest/v1/gw_pets?id=gte.11&select=id", rep, R"({"person_id":1})");
    EXPECT_EQ(patched.status, 200);
    EXPECT_EQ(ids(patched), (QList<int>{11, 12}));
    // Matching no row is not an error for a PATCH: the reply is an empty list.
    EXPECT_EQ(send("PATCH", "/rest/v1/gw_pets?id=eq.999", rep, R"({"pet":"x"})").body, "[]");

    Headers strict = keyHeaders();
    addHeader(strict, "Prefer", "handling=strict, max-affected=1");
    // Three rows match and one is allowed. The count is known only after the delete has run, so
    // the check below makes sure that it was undone.
    const Reply tooMany = send("DELETE", "/rest/v1/gw_pets?id=gte.10", strict);
    EXPECT_EQ(tooMany.object().value("code").toString(), "PGRST124");
    EXPECT_EQ(sql("SELECT count(*) FROM public.gw_pets WHERE id >= 10"), "3");
    const Reply removed = send("DELETE", "/rest/v1/gw_pets?id=gte.10&select=id", rep);
    EXPECT_EQ(ids(removed), (QList<int>{10, 11, 12}));
    // Deleting again finds nothing and still gives 204. The table is back to its three pets for
    // the other tests.
    EXPECT_EQ(send("DELETE", "/rest/v1/gw_pets?id=gte.10", keyHeaders()).status, 204);
}

// Built reads are reused: the same query asked for as an array and as one object must each get its own
// answer, whichever comes first.
TEST_F(GatewayRestTest, SameReadAsArrayAndAsObject) {
    REQUIRE_BACKEND();
    Headers single = keyHeaders();
    addHeader(single, "Accept", "application/vnd.pgrst.object+json");
    // Two different queries, so that in one case the array form is asked first and in the other
    // the object form.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"/rest/v1/gw_people?select=name&id=eq.3", false},
        {"/rest/v1/gw_people?select=id,name&id=eq.1", true},
    };
    for (const auto& [path, objectFirst] : cases) {
        Reply one, many;
        // The second round repeats both forms once each has been built, when mixing them up would
        // show.
        for (int round = 0; round < 2; ++round) {
            if (objectFirst) one = send("GET", path, single);
            many = send("GET", path, keyHeaders());
            if (!objectFirst) one = send("GET", path, single);
            ASSERT_EQ(many.array().size(), 1) << path;
            EXPECT_EQ(one.status, 200) << path;
            // Both sides go through the same serializer, so differences in spacing or key order do
            // not count, just the content.
            EXPECT_EQ(one.json().toJson(QJsonDocument::Compact),
                      QJsonDocument(many.array().at(0).toObject()).toJson(QJsonDocument::Compact))
                << path << " round " << round;
        }
    }
}

// A write goes out with its transaction in one round trip, or two when the answer depends on the count:
// whatever fails or is refused part-way leaves no row behind.
TEST_F(GatewayRestTest, WritesCommitWholeOrNotAtAll) {
    REQUIRE_BACKEND();
    // Takes the headers by value, so each case gets its own copy and nothing carries over to the
    // next.
    auto with = [](const char* name, const QByteArray& value, Headers h = keyHeaders()) {
        addHeader(h, name, value);
        return h;
    };
    struct Case {
        const char* name;
        QByteArray method, path;
        Headers headers;
        QByteArray body;
        int status;
        const char* remaining;  // rows with id 20..29 afterwards
    };
    // The last number is the running count after the case, not what the case added. Refused and
    // rolled back writes leave 0, the accepted single row makes it 1, the two-row insert 3, and
    // the refused update keeps it at 3. In the third case the first row 23 goes in and the second
    // collides with it, so a half-done write would show as 1. Reordering the cases means working
    // these numbers out again.
    const std::vector<Case> cases = {
        {"rolled back on request", "POST", "/rest/v1/gw_pets",
         with("Prefer", "return=representation, tx=rollback"), R"({"id":20,"pet":"gnu"})", 201, "0"},
        {"one object asked for, two rows", "POST", "/rest/v1/gw_pets",
         with("Accept", "application/vnd.pgrst.object+json"), R"([{"id":21},{"id":22}])", 406, "0"},
        {"second row of a per-row insert fails", "POST", "/rest/v1/gw_pets",
         with("Prefer", "missing=default, return=representation"), R"([{"id":23},{"id":23,"pet":"dup"}])",
         409, "0"},
        {"one object asked for, one row", "POST", "/rest/v1/gw_pets",
         with("Accept", "application/vnd.pgrst.object+json"), R"({"id":24,"pet":"yak"})", 201, "1"},
        {"per-row insert", "POST", "/rest/v1/gw_pets", with("Prefer", "missing=default"),
         R"([{"id":25},{"id":26,"pet":"emu"}])", 201, "3"},
        {"update over the limit", "PATCH", "/rest/v1/gw_pets?id=gte.20",
         with("Prefer", "handling=strict, max-affected=2"), R"({"pet":"same"})", 400, "3"},
    };
    for (const Case& c : cases) {
        const Reply r = send(c.method, QString::fromUtf8(c.path), c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.toStdString();
        EXPECT_EQ(sql("SELECT count(*) FROM public.gw_pets WHERE id BETWEEN 20 AND 29"), c.remaining)
            << c.name;
    }
    // A count would not show a half-done update, so the names are read too: had the refused PATCH
    // stuck, they would all say "same". Row 25 was sent without a pet, and its NULL is written as
    // a dash.
    EXPECT_EQ(
        sql("SELECT string_agg(coalesce(pet, '-'), ',' ORDER BY id) FROM public.gw_pets WHERE id >= 20"),
        "yak,-,emu");
    // These rows belong to no person but would still turn up in other tests' reads of the table.
    sql("DELETE FROM public.gw_pets WHERE id BETWEEN 20 AND 29");
}

// Numbers in a body reach SQL exactly as written: not as doubles, not with their scale changed.
TEST_F(GatewayRestTest, WriteBodiesKeepTheirNumbersExact) {
    REQUIRE_BACKEND();
    // Written as jsonb writes it back, so that what is read is compared with what was sent.
    const QByteArray data =
        R"({"p": 0.1234567890123456789, "s": 1.10, "big": 123456789012345678901234567890})";
    struct Case {
        const char* name;
        QByteArray method, path, body;
        int status;
    };
    const std::vector<Case> cases = {
        {"insert one object", "POST", "/rest/v1/gw_people", R"({"id":30,"name":"n30","data":)" + data + "}",
         201},
        {"insert an array", "POST", "/rest/v1/gw_people", R"([{"id":31,"name":"n31","data":)" + data + "}]",
         201},
        {"update", "PATCH", "/rest/v1/gw_people?id=eq.32", R"({"data":)" + data + "}", 204},
    };
    // The update case needs a row to change; the two inserts bring their own, 30 and 31.
    sql("INSERT INTO public.gw_people (id, name) VALUES (32, 'n32')");
    for (const Case& c : cases) {
        const Reply r = send(c.method, QString::fromUtf8(c.path), keyHeaders(), c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.toStdString();
    }
    // The text is built inside the database, so no JSON parser of the test can round the numbers
    // before they are compared.
    EXPECT_EQ(sql("SELECT string_agg(data::text, '|' ORDER BY id) FROM public.gw_people WHERE id BETWEEN 30 "
                  "AND 32")
                  .toStdString(),
              (data + "|" + data + "|" + data).toStdString());
    // The same for procedure arguments, which take another way into SQL than rows do: once as a
    // numeric and once inside a jsonb.
    const Reply echo =
        send("POST", "/rest/v1/rpc/gw_echo", keyHeaders(), R"({"p_n": 1.10, "p_j": )" + data + "}");
    EXPECT_EQ(echo.status, 200) << echo.body.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson("[" + echo.body + "]").array().at(0).toString().toStdString(),
              ("1.10 " + data).toStdString());
    // The filter tests expect exactly five people.
    sql("DELETE FROM public.gw_people WHERE id BETWEEN 30 AND 32");
}

// Statements are kept prepared on the gateway's connections; a table whose columns change behind them
// must be read with its new columns on every connection.
TEST_F(GatewayRestTest, ReadsFollowColumnChangesOfATable) {
    REQUIRE_BACKEND();
    sql("DROP TABLE IF EXISTS public.gw_shape; CREATE TABLE public.gw_shape (id int PRIMARY KEY, n int);"
        "INSERT INTO public.gw_shape VALUES (1, 7); GRANT SELECT ON public.gw_shape TO anon;");
    // An assertion inside this lambda leaves just the lambda. The test goes on to the next change,
    // so one failure here can bring others after it.
    auto readAll = [](const char* path, const QByteArray& expected) {
        // More than the gateway has connections, so that each of them has the statement prepared.
        for (int i = 0; i < 24; ++i) {
            const Reply r = send("GET", path, keyHeaders());
            ASSERT_EQ(r.body, expected) << path << " read " << i << ": status " << r.status;
        }
    };
    readAll("/rest/v1/gw_shape?select=*", R"([{"id":1,"n":7}])");
    // Changes the result of "select=*" without changing the request's text. A statement prepared
    // before that and run again would be refused by PostgreSQL, as its result type may not change.
    sql("ALTER TABLE public.gw_shape ADD COLUMN label text DEFAULT 'x'");
    readAll("/rest/v1/gw_shape?select=*", R"([{"id":1,"n":7,"label":"x"}])");
    // The column keeps its name and changes its type, so the value has to turn from the number 7
    // into the string "7".
    sql("ALTER TABLE public.gw_shape ALTER COLUMN n TYPE text");
    readAll("/rest/v1/gw_shape?select=*", R"([{"id":1,"n":"7","label":"x"}])");
    // Dropping a column is the opposite case: a stale column list would ask for one that no longer
    // exists.
    sql("ALTER TABLE public.gw_shape DROP COLUMN label");
    readAll("/rest/v1/gw_shape?select=*", R"([{"id":1,"n":"7"}])");
    sql("DROP TABLE public.gw_shape");
}

TEST_F(GatewayRestTest, Procedures) {
    REQUIRE_BACKEND();
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        QByteArray expected;  // compact JSON
    };
    // A left-out argument falls back to its default, so 2 alone gives 2 + 1 = 3. On a GET the
    // arguments come from the query string, arrays in the database's brace form. Rows returned by
    // a procedure can be filtered, selected and ordered like a table's: of the three people
    // scoring 20 or more, the filter takes carol out.
    const QList<Case> cases = {
        {"POST", "/rest/v1/rpc/gw_add", R"({"p_a":2,"p_b":3})", 200, "5"},
        {"POST", "/rest/v1/rpc/gw_add", R"({"p_a":2})", 200, "3"},
        {"GET", "/rest/v1/rpc/gw_add?p_a=4", nullptr, 200, "5"},
        {"POST", "/rest/v1/rpc/gw_names", R"({"p_min":30})", 200, R"(["carol","Eve Li"])"},
        {"POST", "/rest/v1/rpc/gw_people_over?select=name&name=neq.carol", R"({"p_min":20})", 200,
         R"([{"name":"bo,b"},{"name":"Eve Li"}])"},
        {"POST", "/rest/v1/rpc/gw_pair?order=id.desc", R"({"p_ids":[1,2]})", 200,
         R"([{"doubled":4,"id":2},{"doubled":2,"id":1}])"},
        {"GET", "/rest/v1/rpc/gw_pair?p_ids=%7B3%7D", nullptr, 200, R"([{"doubled":6,"id":3}])"},
        {"POST", "/rest/v1/rpc/gw_obj", "{}", 200, R"({"ok":true})"},
        {"POST", "/rest/v1/rpc/gw_nothing", "", 204, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Reply r = send(c.method, c.path, keyHeaders(), c.body ? QByteArray(c.body) : QByteArray());
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        // Replies may be a bare number, which QJsonDocument does not parse alone. "5" is wrapped
        // to "[5]", written compactly, and stripped of its brackets again. Object keys come out
        // sorted, so doubled stands before id in the expected text.
        const QJsonDocument d = QJsonDocument::fromJson("[" + r.body + "]");
        const QByteArray got =
            r.body.isEmpty() ? QByteArray() : d.toJson(QJsonDocument::Compact).mid(1).chopped(1);
        EXPECT_EQ(got, c.expected) << r.body.toStdString();
    }
    struct Failure {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* code;
    };
    // Arguments are part of what a procedure is found by, so an unknown name gives the same 404 as
    // an unknown procedure. A GET runs read-only, which makes the update inside gw_touch fail with
    // 25006 and answer 405. The PT418 raised by gw_fail picks its own HTTP status from the digits.
    const QList<Failure> failures = {
        {"POST", "/rest/v1/rpc/gw_add", R"({"p_c":1})", 404, "PGRST202"},
        {"POST", "/rest/v1/rpc/gw_missing", "{}", 404, "PGRST202"},
        {"GET", "/rest/v1/rpc/gw_touch", nullptr, 405, "25006"},
        {"POST", "/rest/v1/rpc/gw_fail", "{}", 418, "PT418"},
        {"POST", "/rest/v1/rpc/gw_add", R"({"p_a":"x"})", 400, "22P02"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.path);
        const Reply r = send(f.method, f.path, keyHeaders(), f.body ? QByteArray(f.body) : QByteArray());
        EXPECT_EQ(r.status, f.status) << r.body.toStdString();
        EXPECT_EQ(r.object().value("code").toString(), QString::fromLatin1(f.code)) << r.body.toStdString();
    }
}

TEST_F(GatewayRestTest, PrivilegeErrorsDependOnTheCaller) {
    REQUIRE_BACKEND();
    // The table stays between runs, so the revoke is repeated each time to make sure of the rights
    // the test relies on.
    sql("CREATE TABLE IF NOT EXISTS public.gw_locked (id int); REVOKE ALL ON public.gw_locked FROM anon, "
        "authenticated;"
        "GRANT ALL ON public.gw_locked TO service_role");
    // The database reports the same 42501 for both callers. The status differs: 401 for one who
    // has not signed in, 403 for one who has and still may not.
    const Reply anon = send("GET", "/rest/v1/gw_locked", keyHeaders());
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(anon.object().value("code").toString(), "42501");
    const Reply user = send("GET", "/rest/v1/gw_locked", keyHeaders(signUp().accessToken));
    EXPECT_EQ(user.status, 403);
    // Shows that the table can be read with the right role, so the refusals above are about
    // privileges.
    EXPECT_EQ(send("GET", "/rest/v1/gw_locked", serviceHeaders()).status, 200);
}

}  // namespace

namespace {

// Replies larger than the kernel takes at once, to a client that reads late and sends its next request
// before the first reply is out: each must arrive whole, and in the order asked.
TEST_F(GatewayRestTest, LargeRepliesArriveWholeAndInOrderToASlowReader) {
    REQUIRE_BACKEND();
    // 2,500 rows of 4,000 characters make 10,000,000 bytes before any JSON around them. The letter
    // changes from row to row, so a piece lost or put in the wrong place alters the body.
    sql("DROP TABLE IF EXISTS public.gw_wide; CREATE TABLE public.gw_wide (id int PRIMARY KEY, filler text);"
        "INSERT INTO public.gw_wide SELECT i, repeat(chr(97 + i % 26), 4000) FROM generate_series(1, 2500) i;"
        "GRANT SELECT ON public.gw_wide TO anon");
    const QByteArray big = "/rest/v1/gw_wide?select=*&order=id.asc";
    const QByteArray small = "/rest/v1/gw_wide?select=id&id=eq.7";
    // Fetched one at a time through the usual helper, to serve as the measure for the replies read
    // from the raw socket.
    const Reply wholeBig = send("GET", QString::fromUtf8(big), keyHeaders());
    const Reply wholeSmall = send("GET", QString::fromUtf8(small), keyHeaders());
    ASSERT_EQ(wholeBig.status, 200);
    // Over what the kernel buffers on a loopback connection, under the unsent-reply limit.
    ASSERT_GT(wholeBig.body.size(), 10 * 1000 * 1000);
    ASSERT_EQ(wholeSmall.body, R"([{"id":7}])");

    QTcpSocket client;
    client.connectToHost(QUrl(env().url).host(), quint16(QUrl(env().url).port()));
    ASSERT_TRUE(client.waitForConnected(5000));
    QByteArray asked;
    // A small reply between two big ones: if it overtook the first while that was still being
    // sent, the order below would be wrong.
    for (const QByteArray& target : {big, small, big}) {
        asked += "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + env().anonKey.toUtf8() +
                 "\r\nAuthorization: Bearer " + env().anonKey.toUtf8() + "\r\n\r\n";
    }
    client.write(asked);
    ASSERT_TRUE(client.waitForBytesWritten(5000));
    QThread::msleep(500);  // the first reply fills the kernel's buffers meanwhile

    QByteArray in;
    QList<QByteArray> bodies;
    QElapsedTimer t;
    t.start();
    // Takes whole replies off the front of the buffer and reads more only when the next one is
    // incomplete, since one read may bring parts of two replies.
    while (bodies.size() < 3 && t.elapsed() < 30000) {
        const qsizetype end = in.indexOf("\r\n\r\n");
        if (end >= 0) {
            // Header names may come in any case, so the head is lowered before it is searched.
            // Only this copy changes; the body is cut from the untouched buffer.
            const QByteArray head = in.left(end).toLower();
            const qsizetype at = head.indexOf("content-length:");
            ASSERT_GE(at, 0) << head.toStdString();
            // The name with its colon is 15 characters long; the number runs from there to the end
            // of the line.
            const qint64 length =
                head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
            // Four bytes for the blank line plus the body have to be there before the reply is
            // taken. Until then nothing is removed and the head is simply parsed again.
            if (in.size() >= end + 4 + length) {
                EXPECT_TRUE(head.startsWith("http/1.1 200")) << head.toStdString();
                bodies.append(in.mid(end + 4, length));
                in.remove(0, end + 4 + length);
                continue;
            }
        }
        // Five seconds without a byte, or a closed connection, end the wait; the count below then
        // tells how many replies were whole.
        if (client.bytesAvailable() == 0 && !client.waitForReadyRead(5000)) break;
        in += client.readAll();
    }
    ASSERT_EQ(bodies.size(), 3) << "replies cut short or lost";
    // Compared inside a boolean check, so a mismatch prints a short line and not two bodies of 10
    // MB.
    EXPECT_TRUE(bodies[0] == wholeBig.body) << "first reply differs";
    EXPECT_EQ(bodies[1], wholeSmall.body);
    EXPECT_TRUE(bodies[2] == wholeBig.body) << "third reply differs";
    // Bytes left over would mean that a reply was longer than its stated length.
    EXPECT_TRUE(in.isEmpty());
    sql("DROP TABLE public.gw_wide");
}

}  // namespace
