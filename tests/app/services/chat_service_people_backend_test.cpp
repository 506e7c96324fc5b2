/*
 * Runs the chat service against a backend to check how it caches profiles, chooses a display name
 * and shows or hides last-seen times. The signed-in user acts through service(), while the other
 * people are separate clients that write their own rows, so a rule can be tried from both sides.
 * Order matters in the set-up: a last-seen time has to be touched and a chat shared before the
 * service loads the profile, or there is no time to show. Request counts taken before and after a
 * call tell an answer from the cache from a new read.
 */
#include "app/services/chat_service.h"
#include "platform/async/errors.h"
#include "tests/app/services/chat_service_fixture.h"

using namespace chat_fixture;
using backend_fixture::Client;
using backend_fixture::errorOf;
using backend_fixture::sql;

namespace {

// Request lines handed to sentCount, kept apart so that a test can tell a profile read from a
// presence call.
const QString kProfilesRead = QStringLiteral("GET /rest/v1/profiles");
const QString kPresenceCall = QStringLiteral("POST /rest/v1/rpc/presence");

// Goes through the client's own connection, so the time belongs to that client and not to the user
// signed in to the service.
void touch(Client& c) {
    run(c.backend->rpc(QStringLiteral("touch_last_seen")));
}

// Last-seen times are served only between people who share a chat (or keep each other as contacts).
void shareChat(Client& c, const QString& otherId) {
    run(c.backend->rpc(QStringLiteral("get_or_create_direct_chat"), {{QStringLiteral("other"), otherId}}));
}

}  // namespace

TEST_F(ChatServiceTest, ProfilesAreLoadedOnceAndRefreshKeepsLastSeenUntilPresenceAnswers) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    touch(ana);
    const User me = signUp();
    shareChat(ana, me.id);
    // The repeated id checks that a duplicate in the list still ends in one usable cached profile.
    run(service().ensureProfiles({ana.id(), ana.id()}));
    ASSERT_TRUE(service().cachedProfile(ana.id()));
    EXPECT_EQ(service().cachedProfile(ana.id())->displayName(), QStringLiteral("Ana"));
    // Kept for the comparison after the forced refresh. The assertion that it holds a time
    // matters, because two empty values would also compare equal there.
    const auto seen = service().cachedProfile(ana.id())->lastSeen();
    ASSERT_TRUE(seen.has_value());

    // Everything cached: no request at all, presence included.
    const qsizetype reads = sentCount(kProfilesRead), presence = sentCount(kPresenceCall);
    run(service().ensureProfiles({ana.id()}));
    EXPECT_EQ(sentCount(kProfilesRead), reads);
    EXPECT_EQ(sentCount(kPresenceCall), presence);

    // Ana renames herself through her own connection, so the service still holds the old name and
    // only a new read can show the other one.
    run(ana.backend->from(QStringLiteral("profiles"))
            .update({{QStringLiteral("display_name"), QStringLiteral("Ana María")}})
            .eq(QStringLiteral("id"), ana.id())
            .execute());
    // The second argument forces a reload of an id that is already cached. It must cost exactly
    // one more profile read, bring the new name and leave the last-seen time as it was.
    run(service().ensureProfiles({ana.id()}, true));
    EXPECT_EQ(sentCount(kProfilesRead), reads + 1);
    EXPECT_EQ(service().cachedProfile(ana.id())->displayName(), QStringLiteral("Ana María"));
    EXPECT_EQ(service().cachedProfile(ana.id())->lastSeen(), seen);
}

TEST_F(ChatServiceTest, UnknownIdStaysUncachedAndMyProfileIsFound) {
    const User me = signUp(QStringLiteral("Yo mismo"));
    const QString nobody = QStringLiteral("00000000-0000-4000-8000-000000000001");
    // An id without a profile gives an empty result and must leave no cache entry behind. nameOf
    // then uses "Usuario", or the caller's own fallback when one is passed.
    EXPECT_FALSE(run(service().profile(nobody)).has_value());
    EXPECT_FALSE(service().profileCache.contains(nobody));
    EXPECT_EQ(service().nameOf(nobody), QStringLiteral("Usuario"));
    EXPECT_EQ(service().nameOf(nobody, QStringLiteral("Alguien")), QStringLiteral("Alguien"));
    EXPECT_EQ(run(service().myProfile()).displayName(), QStringLiteral("Yo mismo"));
}

TEST_F(ChatServiceTest, NameOfPrefersATrimmedNickname) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    signUp();
    run(service().ensureProfiles({ana.id()}));
    struct Case {
        QString nickname;
        QString shown;
    };
    // A nickname wins only if something is left of it after trimming: the empty one and the three
    // blanks both give way to the profile name "Ana", while "  Anita " is shown as "Anita".
    for (const Case& c :
         {Case{QString(), QStringLiteral("Ana")}, Case{QStringLiteral("   "), QStringLiteral("Ana")},
          Case{QStringLiteral("  Anita "), QStringLiteral("Anita")}}) {
        // Written straight into the contact cache, so no contact row is needed in the backend and
        // each round replaces the entry of the round before.
        service().contactCache.insert(ana.id(), Contact({.contactId = ana.id(), .nickname = c.nickname}));
        EXPECT_EQ(service().nameOf(ana.id()), c.shown) << c.nickname.toStdString();
    }
}

TEST_F(ChatServiceTest, PresenceIsShownAndHiddenByEveryRule) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    touch(ana);
    const User me = signUp();
    auto stranger = backend_fixture::signedUpClient(QStringLiteral("Eva"));
    touch(stranger);
    // Eva has a last-seen time but shares no chat with me, so her profile loads and only the time
    // is withheld.
    run(service().ensureProfiles({stranger.id()}));
    EXPECT_FALSE(service().cachedProfile(stranger.id())->lastSeen().has_value());
    shareChat(ana, me.id);
    run(service().ensureProfiles({ana.id()}));
    ASSERT_TRUE(service().cachedProfile(ana.id())->lastSeen().has_value());

    // Ana hides her presence from me: the time goes away on the next refresh.
    run(ana.from(QStringLiteral("presence_hidden"))
            .upsert(
                QJsonObject{{QStringLiteral("owner_id"), ana.id()}, {QStringLiteral("hidden_from"), me.id}})
            .execute());
    // The refresh has to overwrite a cached time with an absent one. If it merely skipped people
    // without a time, the old value would stay on show after Ana hid it.
    run(service().refreshPresence({ana.id()}));
    EXPECT_FALSE(service().cachedProfile(ana.id())->lastSeen().has_value());

    // No other path reads it either.
    EXPECT_TRUE(errorOf<BackendError>(BackendClient::instance()
                                          .from(QStringLiteral("profiles"))
                                          .select(QStringLiteral("id,last_seen"))
                                          .eq(QStringLiteral("id"), ana.id())
                                          .execute()));
    // Without a column list the query asks for last_seen too, so it is refused like the one that
    // names the column. A direct read of profiles has to list the columns it wants.
    EXPECT_TRUE(errorOf<BackendError>(BackendClient::instance()
                                          .from(QStringLiteral("profiles"))
                                          .select()
                                          .eq(QStringLiteral("id"), ana.id())
                                          .execute()));

    // Nobody touches the time between hiding and this removal, so its return on the next refresh
    // shows that hiding withholds the stored time and does not erase it.
    run(ana.from(QStringLiteral("presence_hidden"))
            .remove()
            .eq(QStringLiteral("hidden_from"), me.id)
            .execute());
    run(service().refreshPresence({ana.id()}));
    EXPECT_TRUE(service().cachedProfile(ana.id())->lastSeen().has_value());
}

TEST_F(ChatServiceTest, MyHidingReachesTheOtherSideAndIsReadBack) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    const User me = signUp();
    shareChat(ana, me.id);
    run(service().touchLastSeen());
    // Asks as Ana would, through her own connection, so the result does not rest on what the
    // service says about itself. A hidden time is expected as a JSON null in the row.
    const auto anaSees = [&] {
        const QJsonValue rows =
            run(ana.backend->rpc(QStringLiteral("presence"), {{QStringLiteral("p_ids"), QJsonArray{me.id}}}));
        return !rows.toArray().first().toObject().value(QStringLiteral("last_seen")).isNull();
    };
    EXPECT_TRUE(anaSees());
    EXPECT_FALSE(run(service().isPresenceHiddenFrom(ana.id())));

    run(service().setPresenceHidden(ana.id(), true));
    EXPECT_TRUE(run(service().isPresenceHiddenFrom(ana.id())));
    EXPECT_FALSE(anaSees());

    // Ana hiding from me is her row, not mine.
    run(ana.from(QStringLiteral("presence_hidden"))
            .upsert(
                QJsonObject{{QStringLiteral("owner_id"), ana.id()}, {QStringLiteral("hidden_from"), me.id}})
            .execute());
    // Both directions are hidden at this point. Lifting mine must be enough: my state reads false
    // although Ana's row names me, and she sees my time again, so a row hides only its owner.
    run(service().setPresenceHidden(ana.id(), false));
    EXPECT_FALSE(run(service().isPresenceHiddenFrom(ana.id())));
    EXPECT_TRUE(anaSees());
}

TEST_F(ChatServiceTest, TouchAndPresenceSwallowFailures) {
    // Nobody signed in: both calls are refused by the backend and neither throws.
    run(service().touchLastSeen());
    // There is nothing to assert: an exception leaving run() would fail the test by itself, so
    // reaching the end is the check.
    run(service().refreshPresence({QStringLiteral("00000000-0000-4000-8000-000000000001")}));
}
