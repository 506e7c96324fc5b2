/*
 * Runs table reads, writes and stored procedures against a real backend and compares what comes
 * back with what was sent. The tests work on accounts made for the occasion, usually Ana and Beto:
 * Ana creates rows, and Beto shows what the row rules hide from him or refuse. Queries are built
 * by small lambdas, so each use starts from a fresh base, and run() waits for the result. Expected
 * failures are captured as BackendError and checked by status, code and text. The backend check
 * has to come first in each test, because signing up already needs the server.
 */
#include <QJsonArray>

#include "tests/platform/backend/backend_fixture.h"

using namespace backend_fixture;
using testing_support::run;

namespace {

// Reserved characters of the query string, list syntax and quoting, and text beyond ASCII.
const QString kTricky = QStringLiteral("a+b & c, (d) \"q\" \\ 50% ñandú 😀");

// Keeps the order of the rows and any repeats, so a comparison also checks sorting. A missing or
// null nickname becomes an empty string.
QStringList nicknames(const QJsonArray& rows) {
    QStringList out;
    for (const auto& r : rows) out << r.toObject().value(QStringLiteral("nickname")).toString();
    return out;
}

// Signs up both accounts as it is constructed, Ana before Beto. Each test makes its own pair, so
// rows and counts in one test do not depend on another.
struct TwoUsers {
    Client a = signedUpClient(QStringLiteral("Ana"));
    Client b = signedUpClient(QStringLiteral("Beto"));
};

}  // namespace

TEST(TablesBackendTest, WritesAndReadsKeepValuesExactly) {
    REQUIRE_BACKEND();
    TwoUsers u;
    // Asking for the row back in the same request shows the value as the database stored it,
    // before any filter is involved.
    const QJsonObject inserted = run(u.a.from(QStringLiteral("contacts"))
                                         .insert(QJsonObject{{QStringLiteral("owner_id"), u.a.id()},
                                                             {QStringLiteral("contact_id"), u.b.id()},
                                                             {QStringLiteral("nickname"), kTricky}})
                                         .select()
                                         .single());
    EXPECT_EQ(inserted.value(QStringLiteral("nickname")).toString(), kTricky);

    // The value travels in each filter kind unchanged.
    auto contacts = [&] {
        return u.a.from(QStringLiteral("contacts")).select(QStringLiteral("contact_id,nickname"));
    };
    EXPECT_EQ(nicknames(run(contacts().eq(QStringLiteral("nickname"), kTricky).execute())),
              QStringList{kTricky});
    // The value contains a comma, brackets, quotes and a backslash, all of which mean something in
    // list syntax. The second entry has a comma as well and matches no row, so exactly one
    // nickname may come back.
    EXPECT_EQ(nicknames(run(contacts()
                                .in(QStringLiteral("nickname"), QStringList{kTricky, QStringLiteral("x,y")})
                                .execute())),
              QStringList{kTricky});
    // The asterisks are wildcards. The match needs Ñ and Ú to be folded to lower case, which
    // covers letters beyond ASCII.
    EXPECT_EQ(
        nicknames(run(contacts().ilike(QStringLiteral("nickname"), QStringLiteral("*ÑANDÚ*")).execute())),
        QStringList{kTricky});
    // Matches by prefix: the text before the asterisk is how the stored value begins, with its
    // plus, ampersand and comma taken literally.
    EXPECT_EQ(
        nicknames(run(contacts().like(QStringLiteral("nickname"), QStringLiteral("a+b & c,*")).execute())),
        QStringList{kTricky});
    EXPECT_TRUE(run(contacts()
                        .eq(QStringLiteral("nickname"), QStringLiteral("a b & c, (d) \"q\" \\ 50% ñandú 😀"))
                        .execute())
                    .isEmpty())
        << "a plus must not arrive as a blank";
    // Ana has just this one contact, so excluding its nickname leaves nothing.
    EXPECT_TRUE(run(contacts().neq(QStringLiteral("nickname"), kTricky).execute()).isEmpty());

    // Update, then upsert on the conflict columns: ignoring keeps the row, merging replaces it.
    run(u.a.from(QStringLiteral("contacts"))
            .update(QJsonObject{{QStringLiteral("nickname"), QStringLiteral("Beto")}})
            .eq(QStringLiteral("contact_id"), u.b.id())
            .execute());
    // Has the same owner and contact as the stored row, so both upserts below meet a conflict. Its
    // nickname must not show up in any later read.
    const QJsonObject row{{QStringLiteral("owner_id"), u.a.id()},
                          {QStringLiteral("contact_id"), u.b.id()},
                          {QStringLiteral("nickname"), QStringLiteral("ignorado")}};
    // The flag set to true means that conflicting rows are skipped, so the nickname stays "Beto".
    run(u.a.from(QStringLiteral("contacts"))
            .upsert(row, {QStringLiteral("owner_id,contact_id"), true})
            .execute());
    EXPECT_EQ(nicknames(run(contacts().execute())), QStringList{QStringLiteral("Beto")});
    QJsonObject merged = row;
    merged[QStringLiteral("nickname")] = QStringLiteral("Roberto");
    // Leaving the flag out selects merging: the stored row takes the new nickname, and the select
    // returns it from the same request.
    const QJsonArray returned = run(u.a.from(QStringLiteral("contacts"))
                                        .upsert(merged, {QStringLiteral("owner_id,contact_id")})
                                        .select(QStringLiteral("nickname"))
                                        .execute());
    EXPECT_EQ(nicknames(returned), QStringList{QStringLiteral("Roberto")});

    // The other user sees none of it and changes none of it.
    EXPECT_TRUE(run(u.b.from(QStringLiteral("contacts")).select().execute()).isEmpty());
    // Rows that Beto may not see do not match his update, so it touches nothing and succeeds with
    // an empty list. A forbidden insert, by contrast, raises an error.
    EXPECT_TRUE(run(u.b.from(QStringLiteral("contacts"))
                        .update(QJsonObject{{QStringLiteral("nickname"), QStringLiteral("x")}})
                        .eq(QStringLiteral("owner_id"), u.a.id())
                        .select()
                        .execute())
                    .isEmpty());
    // Read again as Ana, because an empty answer to Beto would not by itself show that her row is
    // unchanged.
    EXPECT_EQ(nicknames(run(contacts().execute())), QStringList{QStringLiteral("Roberto")});

    // A delete can return the rows it removed; the read after it confirms that they are gone.
    const QJsonArray removed = run(u.a.from(QStringLiteral("contacts"))
                                       .remove()
                                       .eq(QStringLiteral("contact_id"), u.b.id())
                                       .select(QStringLiteral("nickname"))
                                       .execute());
    EXPECT_EQ(nicknames(removed), QStringList{QStringLiteral("Roberto")});
    EXPECT_TRUE(run(contacts().execute()).isEmpty());
}

TEST(TablesBackendTest, RefusedWriteCarriesTheRowLevelSecurityText) {
    REQUIRE_BACKEND();
    TwoUsers u;
    const QString chat =
        run(u.a.backend->rpc(QStringLiteral("create_chat"),
                             QJsonObject{{QStringLiteral("p_kind"), QStringLiteral("group")},
                                         {QStringLiteral("p_title"), QStringLiteral("Solo Ana")}}))
            .toString();
    // With an empty chat id the insert below could fail for another reason than the row policy.
    ASSERT_FALSE(chat.isEmpty());
    // Beto is no member of Ana's chat, so the database refuses his message.
    const auto e =
        errorOf<BackendError>(u.b.from(QStringLiteral("messages"))
                                  .insert(QJsonObject{{QStringLiteral("chat_id"), chat},
                                                      {QStringLiteral("sender_id"), u.b.id()},
                                                      {QStringLiteral("body"), QStringLiteral("hola")}})
                                  .execute());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status(), 403);
    // 42501 is the PostgreSQL code for insufficient privilege. It reaches the caller next to the
    // HTTP status, so code can test for it without parsing the text.
    EXPECT_EQ(e->code(), QStringLiteral("42501"));
    EXPECT_TRUE(e->text().contains(QStringLiteral("row-level security"))) << e->text().toStdString();
    EXPECT_TRUE(e->text().contains(QStringLiteral("message: "))) << e->text().toStdString();
    // Error texts may end up in logs or on screen, so neither the user's token nor the public key
    // may appear in them.
    EXPECT_FALSE(e->text().contains(u.b.auth().accessToken()));
    EXPECT_FALSE(e->text().contains(env().anonKey));
    // Ana may.
    const QJsonObject sent = run(u.a.from(QStringLiteral("messages"))
                                     .insert(QJsonObject{{QStringLiteral("chat_id"), chat},
                                                         {QStringLiteral("sender_id"), u.a.id()},
                                                         {QStringLiteral("body"), QStringLiteral("hola")}})
                                     .select(QStringLiteral("id"))
                                     .single());
    EXPECT_FALSE(sent.value(QStringLiteral("id")).toString().isEmpty());
    // Reading is restricted silently: the rows Beto may not see are left out, so he gets an empty
    // list and no error.
    EXPECT_TRUE(
        run(u.b.from(QStringLiteral("messages")).select().eq(QStringLiteral("chat_id"), chat).execute())
            .isEmpty());
}

TEST(TablesBackendTest, SingleAndAtMostOneRow) {
    REQUIRE_BACKEND();
    TwoUsers u;
    auto folders = [&] { return u.a.from(QStringLiteral("chat_folders")).select(); };
    // A new account has no folders yet. For single() no row is an error, with the code PostgREST
    // gives when the result is not exactly one row; maybeSingle() turns the same situation into an
    // empty result.
    const auto none = errorOf<BackendError>(folders().single());
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status(), 406);
    EXPECT_EQ(none->code(), QStringLiteral("PGRST116"));
    EXPECT_FALSE(run(folders().maybeSingle()));

    const QJsonObject made = run(u.a.from(QStringLiteral("chat_folders"))
                                     .insert(QJsonObject{{QStringLiteral("user_id"), u.a.id()},
                                                         {QStringLiteral("name"), QStringLiteral("Uno")}})
                                     .select(QStringLiteral("id"))
                                     .single());
    EXPECT_FALSE(made.value(QStringLiteral("id")).toString().isEmpty());
    // With exactly one folder, both calls return it.
    EXPECT_EQ(run(folders().single()).value(QStringLiteral("id")), made.value(QStringLiteral("id")));
    EXPECT_EQ(run(folders().maybeSingle())->value(QStringLiteral("name")).toString(), QStringLiteral("Uno"));

    // A second folder makes the result ambiguous for both calls.
    run(u.a.from(QStringLiteral("chat_folders"))
            .insert(QJsonObject{{QStringLiteral("user_id"), u.a.id()},
                                {QStringLiteral("name"), QStringLiteral("Dos")}})
            .execute());
    // At most one row allows none but not two. A read through maybeSingle() asks for ordinary
    // JSON, which the server does not refuse for holding two rows, so the client has to report the
    // same code and status that single() gets.
    for (const auto& e :
         {errorOf<BackendError>(folders().maybeSingle()), errorOf<BackendError>(folders().single())}) {
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), QStringLiteral("PGRST116"));
        EXPECT_EQ(e->status(), 406);
    }
    // A write that affects no row is no failure; at most one of none is none.
    EXPECT_FALSE(run(u.a.from(QStringLiteral("chat_folders"))
                         .update(QJsonObject{{QStringLiteral("name"), QStringLiteral("x")}})
                         .eq(QStringLiteral("name"), QStringLiteral("no existe"))
                         .select()
                         .maybeSingle()));
}

TEST(TablesBackendTest, OrderPagingAndComparisons) {
    REQUIRE_BACKEND();
    TwoUsers u;
    QJsonArray rows;
    // Gives f0 to f5 the positions 0 to 5, so name and position sort alike and each expected list
    // can be read off the numbers.
    for (int i = 0; i < 6; ++i)
        rows.append(QJsonObject{{QStringLiteral("user_id"), u.a.id()},
                                {QStringLiteral("name"), QStringLiteral("f%1").arg(i)},
                                {QStringLiteral("position"), i}});
    // An extra row that the base query excludes by name. If that filter were lost when others are
    // added, this row would turn up first in the descending case.
    rows.append(QJsonObject{{QStringLiteral("user_id"), u.a.id()},
                            {QStringLiteral("name"), QStringLiteral("otra")},
                            {QStringLiteral("position"), 99}});
    run(u.a.from(QStringLiteral("chat_folders")).insert(rows).execute());
    auto names = [](const QJsonArray& result) {
        QStringList out;
        for (const auto& r : result) out << r.toObject().value(QStringLiteral("name")).toString();
        return out;
    };
    // Each case adds to this query, and the filters combine: a row has to satisfy all of them.
    auto folders = [&] {
        return u.a.from(QStringLiteral("chat_folders"))
            .select(QStringLiteral("name,position"))
            .neq(QStringLiteral("name"), QStringLiteral("otra"));
    };
    // In the range case the descending order is f5, f4, f3, f2, f1, f0; positions 1 to 3, counted
    // from zero and including both ends, are f4, f3, f2. In the list case 9 matches no folder, so
    // two names remain.
    struct Case {
        const char* name;
        TableQuery query;
        QStringList expected;
    } cases[] = {
        {"descending",
         folders().order(QStringLiteral("position"), Order::descending),
         {"f5", "f4", "f3", "f2", "f1", "f0"}},
        {"limit and offset",
         folders().order(QStringLiteral("position"), Order::ascending).offset(2).limit(2),
         {"f2", "f3"}},
        {"range",
         folders().order(QStringLiteral("position"), Order::descending).range(1, 3),
         {"f4", "f3", "f2"}},
        {"lt and gte",
         folders()
             .lt(QStringLiteral("position"), 3)
             .gte(QStringLiteral("position"), 1)
             .order(QStringLiteral("position"), Order::ascending),
         {"f1", "f2"}},
        {"gt and lte",
         folders()
             .gt(QStringLiteral("position"), 3)
             .lte(QStringLiteral("position"), 4)
             .order(QStringLiteral("name"), Order::ascending),
         {"f4"}},
        {"in",
         folders()
             .in(QStringLiteral("position"), QList<QJsonValue>{0, 5, 9})
             .order(QStringLiteral("position"), Order::ascending),
         {"f0", "f5"}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(run(c.query.execute())), c.expected) << c.name;

    // Nulls: a contact without a verified key sorts where asked, and "is" finds it.
    run(u.a.from(QStringLiteral("contacts"))
            .insert(QJsonArray{QJsonObject{{QStringLiteral("owner_id"), u.a.id()},
                                           {QStringLiteral("contact_id"), u.b.id()},
                                           {QStringLiteral("nickname"), QStringLiteral("sin clave")}},
                               QJsonObject{{QStringLiteral("owner_id"), u.a.id()},
                                           {QStringLiteral("contact_id"), u.a.id()},
                                           {QStringLiteral("nickname"), QStringLiteral("con clave")},
                                           {QStringLiteral("verified_key"), QStringLiteral("k")}}})
            .execute());
    // Ana is also entered as her own contact, which gives two rows, one with a key and one
    // without, from just two accounts.
    auto contacts = [&] { return u.a.from(QStringLiteral("contacts")).select(QStringLiteral("nickname")); };
    // PostgreSQL puts nulls last when ascending and first when descending. Both checks ask for the
    // opposite, so they fail if the null placement is not sent.
    EXPECT_EQ(
        nicknames(
            run(contacts().order(QStringLiteral("verified_key"), Order::ascending, Nulls::first).execute())),
        (QStringList{QStringLiteral("sin clave"), QStringLiteral("con clave")}));
    EXPECT_EQ(
        nicknames(
            run(contacts().order(QStringLiteral("verified_key"), Order::descending, Nulls::last).execute())),
        (QStringList{QStringLiteral("con clave"), QStringLiteral("sin clave")}));
    EXPECT_EQ(nicknames(run(contacts().is(QStringLiteral("verified_key"), QJsonValue::Null).execute())),
              QStringList{QStringLiteral("sin clave")});
}

TEST(TablesBackendTest, SplitReadGivesWhatOneReadGives) {
    REQUIRE_BACKEND();
    TwoUsers u;
    Client c = signedUpClient(QStringLiteral("Carla"));
    QStringList ids{u.a.id(), u.b.id(), c.id()};
    // Random ids that belong to no profile; they are there to make the list long. At 36 characters
    // plus an escaped comma each, they add about 4680 characters to the address.
    for (int i = 0; i < 120; ++i) ids << QUuid::createUuid().toString(QUuid::WithoutBraces);
    ids << u.b.id();  // a duplicate must not come back twice

    // The low limit of 1500 forces this client to split. It signs in to Ana's account, so both
    // clients read under the same access rules and any difference comes from the splitting.
    Client splitting = makeClient(QString(), 1500);
    run(splitting.auth().signInWithPassword(u.a.email, u.a.password));
    auto query = [&](Client& who) {
        return who.from(QStringLiteral("profiles"))
            .select(QStringLiteral("id,display_name"))
            .in(QStringLiteral("id"), ids);
    };
    auto idsOf = [](const QJsonArray& rows) {
        QStringList out;
        for (const auto& r : rows) out << r.toObject().value(QStringLiteral("id")).toString();
        return out;
    };
    // Both fields hold the same query, built once on the ordinary client and once on the splitting
    // one.
    struct Case {
        const char* name;
        TableQuery one;
        TableQuery split;
    } cases[] = {
        {"all", query(u.a).order(QStringLiteral("id"), Order::ascending),
         query(splitting).order(QStringLiteral("id"), Order::ascending)},
        {"window", query(u.a).order(QStringLiteral("display_name"), Order::descending).offset(1).limit(1),
         query(splitting).order(QStringLiteral("display_name"), Order::descending).offset(1).limit(1)},
    };
    for (const auto& k : cases) {
        // Guards the comparison: if both sides were split, or neither, equal results would prove
        // nothing about joining the parts.
        ASSERT_GT(k.split.requests(TableQuery::Shape::many).size(), 1) << k.name;
        ASSERT_EQ(k.one.requests(TableQuery::Shape::many).size(), 1) << k.name;
        const QStringList expected = idsOf(run(k.one.execute()));
        EXPECT_EQ(idsOf(run(k.split.execute())), expected) << k.name;
    }
    // Three profiles exist for 124 listed ids, and Beto's id is listed twice, at the start and at
    // the end. A count of 3 shows that he is returned once.
    EXPECT_EQ(idsOf(run(cases[0].split.execute())).size(), 3);
    // After the join, skipping one row and taking one leaves Beto. Skipping a row within each part
    // could lose him.
    EXPECT_EQ(idsOf(run(cases[1].split.execute())), QStringList{u.b.id()});  // Ana, Beto, Carla descending
    // The extra filter is combined with the list, so Carla's row is the one match. Parts that find
    // nothing must not turn this into an empty result or an error.
    const auto one = run(query(splitting).eq(QStringLiteral("id"), c.id()).maybeSingle());
    ASSERT_TRUE(one);
    EXPECT_EQ(one->value(QStringLiteral("display_name")).toString(), QStringLiteral("Carla"));
}

TEST(TablesBackendTest, Procedures) {
    REQUIRE_BACKEND();
    TwoUsers u;
    // Before sign-in too: the publishable key may ask whether a name is free.
    Client anonymous = makeClient();
    // A procedure may answer with a bare JSON value instead of rows, here the boolean true.
    EXPECT_EQ(run(anonymous.backend->rpc(QStringLiteral("username_available"),
                                         QJsonObject{{QStringLiteral("p_username"), freshUsername()}})),
              QJsonValue(true));
    // Beto is added as a member at creation, which is why the chat shows up in his own list below.
    // The title carries a comma, brackets, an ampersand and a plus, to show that arguments arrive
    // unchanged.
    const QJsonValue chat =
        run(u.a.backend->rpc(QStringLiteral("create_chat"),
                             QJsonObject{{QStringLiteral("p_kind"), QStringLiteral("group")},
                                         {QStringLiteral("p_title"), QStringLiteral("Grupo, (uno) & +")},
                                         {QStringLiteral("p_members"), QJsonArray{u.b.id()}}}));
    ASSERT_TRUE(chat.isString());
    const QJsonValue mine = run(u.b.backend->rpc(QStringLiteral("my_chats")));
    ASSERT_TRUE(mine.isArray());
    // Other chats in the list are passed over by id. Collecting the titles, instead of stopping at
    // the first match, also catches a chat that is listed twice.
    QStringList titles;
    for (const auto& row : mine.toArray())
        if (row.toObject().value(QStringLiteral("id")) == chat)
            titles << row.toObject().value(QStringLiteral("title")).toString();
    EXPECT_EQ(titles, QStringList{QStringLiteral("Grupo, (uno) & +")});
    // A procedure without a result gives JSON null and is no failure.
    EXPECT_EQ(run(u.a.backend->rpc(QStringLiteral("touch_last_seen"))), QJsonValue(QJsonValue::Null));

    // A title of one blank counts as no name. The procedure refuses it with a message of its own,
    // which has to reach the caller word for word.
    const auto refused = errorOf<BackendError>(u.a.backend->rpc(
        QStringLiteral("create_chat"), QJsonObject{{QStringLiteral("p_kind"), QStringLiteral("group")},
                                                   {QStringLiteral("p_title"), QStringLiteral(" ")}}));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->text().contains(QStringLiteral("message: Ponle un nombre al chat")))
        << refused->text().toStdString();
    // PGRST202 is PostgREST's code for a function it cannot find, so a wrong name can be told from
    // a procedure that ran and refused.
    const auto unknown = errorOf<BackendError>(u.a.backend->rpc(QStringLiteral("no_such_procedure")));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status(), 404);
    EXPECT_EQ(unknown->code(), QStringLiteral("PGRST202"));
}
