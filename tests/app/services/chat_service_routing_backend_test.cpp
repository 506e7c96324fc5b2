/*
 * Checks how the service routes a message before sending: sealed, in plain, or refused with a
 * sentence. A table of cases builds a fresh user and chat for each row, sets what the service
 * knows of the chat's encryption, asks for the route and counts how often the backend was asked to
 * confirm encryption. Set-up order carries meaning, because a change made before or after the
 * chats are loaded decides whether the cached summary is current or stale. The remaining tests
 * cover the name used in a refusal, the minute between two checks, and chats that cannot be
 * resolved or checked.
 */
#include "app/services/chat_service.h"
#include "app/services/e2ee_service.h"
#include "platform/async/errors.h"
#include "platform/prefs/prefs.h"
#include "tests/app/services/chat_service_fixture.h"

using namespace chat_fixture;

namespace {

const QString kEnsureCall = QStringLiteral("POST /rest/v1/rpc/ensure_chat_e2ee");
// The angle brackets keep these two outcomes from being mistaken for a refusal sentence, which
// routeOf returns as the same type.
const QString kSeal = QStringLiteral("<sellar>");
const QString kPlain = QStringLiteral("<en claro>");

enum class Kind { direct, group, channel, saved };
// What is known of the chat's encryption before the send.
enum class Known {
    none,         // not encrypted, and someone lacks published keys
    confirmable,  // not encrypted yet, every member has published keys
    flag,         // the summary carries the flag
    remembered,   // only the preference knows
    rowOnly,      // the summary is stale, the chats row is encrypted
};

// A published identity that is not this device's key store.
void publishForeignIdentity(const QString& userId) {
    // The key texts are filler. That is enough because the tests ask only for a route and send no
    // message to this identity.
    serviceSql(QStringLiteral(
                   "insert into signal_identities (user_id, registration_id, identity_key, signed_prekey_id, "
                   "signed_prekey, signed_prekey_sig) values ('%1', 7, 'otra-clave', 1, 'x', 'y')")
                   .arg(userId));
}

QString rpcText(const QString& name, const QJsonObject& args) {
    return run(BackendClient::instance().rpc(name, args)).toString();
}

// The outcome of the send routing: seal, plain, or the refusal text.
QString routeOf(const QString& chatId) {
    // An empty target means plain, a chat summary means seal, and an exception carries the
    // refusal. The handler takes any exception, so an unexpected error appears as its text in the
    // failed comparison.
    try {
        const auto target = run(ChatService::instance()._encryptedTarget(chatId));
        if (!target) return kPlain;
        EXPECT_EQ(target->id(), chatId);
        return kSeal;
    } catch (...) {
        return errorMessage(std::current_exception());
    }
}

class RoutingTest : public ChatServiceTest {
protected:
    struct Chat {
        QString id;
        User me;
    };

    // A fresh user and chat with one other member (none for saved notes).
    Chat makeChat(Kind kind, bool botMember, bool peerPublished, bool owner, const QString& nickname = {}) {
        auto peer = backend_fixture::signedUpClient(QStringLiteral("Ana"));
        if (botMember)
            serviceSql(QStringLiteral("update profiles set is_bot = true where id = '%1'").arg(peer.id()));
        if (peerPublished) publishForeignIdentity(peer.id());
        Chat c;
        c.me = signUp();
        // This has to come before ensureIdentity: with an identity already published under my id,
        // this device does not become the owner of the keys. The expectation on ownership confirms
        // the set-up before any route is judged.
        if (!owner) publishForeignIdentity(c.me.id);
        run(E2eeService::instance().ensureIdentity());
        EXPECT_EQ(E2eeService::instance().ownership.value(), owner);
        if (!nickname.isEmpty()) run(service().addContact(peer.id(), nickname));
        // Saved notes are a direct chat with oneself, so the same backend call serves with my own
        // id. The peer is still signed up but does not belong to that chat.
        const QString other = kind == Kind::saved ? c.me.id : peer.id();
        switch (kind) {
            case Kind::direct:
            case Kind::saved:
                c.id =
                    rpcText(QStringLiteral("get_or_create_direct_chat"), {{QStringLiteral("other"), other}});
                break;
            case Kind::group:
            case Kind::channel:
                c.id = rpcText(QStringLiteral("create_chat"),
                               {{QStringLiteral("p_kind"), kind == Kind::group ? "group" : "channel"},
                                {QStringLiteral("p_title"), QStringLiteral("Equipo")},
                                {QStringLiteral("p_members"), QJsonArray{peer.id()}}});
                break;
        }
        return c;
    }

    static void setKnown(const QString& chatId, Known known) {
        // The moment of the flip relative to myChats() makes the case. Done before, the loaded
        // summary carries the flag; done after, only the row does and the summary is stale. `none`
        // and `confirmable` need nothing here, as they differ in whether the peer has published
        // keys.
        const QString flip = QStringLiteral("update chats set e2ee = true where id = '%1'").arg(chatId);
        if (known == Known::flag) serviceSql(flip);
        run(service().myChats());
        if (known == Known::rowOnly) serviceSql(flip);
        if (known == Known::remembered) {
            // As after a restart: the preference holds the id, the summary is stale.
            QStringList stored =
                Prefs::instance().getStringList(ChatService::kE2eeChatsPref).value_or(QStringList());
            stored.append(chatId);
            Prefs::instance().setStringList(ChatService::kE2eeChatsPref, stored);
            // Drops the ids held in memory, so the service has to go back to the preference, where
            // the new id has just been stored.
            service().e2eeChatIds.reset();
        }
    }
};

const QString kGroupRefusal = ChatService::kSomeoneNotYetEncryptedSentence;
const QString kElsewhere = ChatService::kKeysElsewhereSentence;

}  // namespace

TEST_F(RoutingTest, TheRouteFollowsKindEncryptionBotMemberAndOwnership) {
    struct Case {
        const char* name;
        Kind kind;
        Known known;
        bool bot;
        bool owner;
        QString route;
        qsizetype ensureCalls;
    };
    // The refusal in a direct chat names the other person, while groups and channels share one
    // fixed sentence.
    const QString directRefusal = QStringLiteral("Ana") + ChatService::kNotYetEncryptedTail;
    // No confirmation is asked for when the flag or the remembered id already settles the matter,
    // or when another device owns the keys; the other cases ask once. The last case differs from
    // "channel, bot, other device" only in the chats row, and neither asks. One is refused and the
    // other goes in plain, so a stale summary with a bot in it is not enough to choose plain.
    const Case cases[] = {
        {"direct, plain, no bot", Kind::direct, Known::none, false, true, directRefusal, 1},
        {"group, plain, no bot", Kind::group, Known::none, false, true, kGroupRefusal, 1},
        {"channel, plain, no bot", Kind::channel, Known::none, false, true, kGroupRefusal, 1},
        {"group, plain, bot", Kind::group, Known::none, true, true, kPlain, 1},
        {"direct with a bot", Kind::direct, Known::none, true, true, kPlain, 1},
        {"channel, bot, other device", Kind::channel, Known::none, true, false, kPlain, 0},
        {"group, no bot, other device", Kind::group, Known::none, false, false, kElsewhere, 0},
        {"direct, confirmable", Kind::direct, Known::confirmable, false, true, kSeal, 1},
        {"group, confirmable", Kind::group, Known::confirmable, false, true, kSeal, 1},
        {"saved notes, confirmable", Kind::saved, Known::confirmable, false, true, kSeal, 1},
        {"direct, confirmable, other device", Kind::direct, Known::confirmable, false, false, kElsewhere, 0},
        {"group, flag, bot", Kind::group, Known::flag, true, true, kSeal, 0},
        {"group, flag, other device", Kind::group, Known::flag, false, false, kSeal, 0},
        {"direct, remembered", Kind::direct, Known::remembered, false, true, kSeal, 0},
        {"channel, remembered, bot, other device", Kind::channel, Known::remembered, true, false, kSeal, 0},
        {"group, row only, bot", Kind::group, Known::rowOnly, true, true, kSeal, 1},
        {"group, row only, other device", Kind::group, Known::rowOnly, false, false, kElsewhere, 0},
        {"channel, row only, bot, other device", Kind::channel, Known::rowOnly, true, false, kElsewhere, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool peerPublished = c.known == Known::confirmable;
        const Chat chat = makeChat(c.kind, c.bot, peerPublished, c.owner);
        setKnown(chat.id, c.known);
        // Counted after the set-up, so the difference holds only the calls made while choosing the
        // route.
        const qsizetype before = sentCount(kEnsureCall);
        EXPECT_EQ(routeOf(chat.id), c.route);
        EXPECT_EQ(sentCount(kEnsureCall) - before, c.ensureCalls);
        if (c.route == kSeal && c.owner) {
            // Known from now on, across restarts.
            Prefs::instance().reload();
            EXPECT_TRUE(Prefs::instance()
                            .getStringList(ChatService::kE2eeChatsPref)
                            .value_or(QStringList())
                            .contains(chat.id));
        }
        // The service is shared by all cases and the next one signs up a new user, so this one has
        // to leave first.
        run(service().signOut());
    }
}

TEST_F(RoutingTest, ADirectChatIsRefusedInTheNameOfTheContactsNickname) {
    // The peer's profile name is "Ana", so finding "Anita" in the refusal shows that the contact's
    // nickname takes precedence.
    const Chat chat = makeChat(Kind::direct, false, false, true, QStringLiteral("Anita"));
    run(service().myChats());
    EXPECT_EQ(routeOf(chat.id), QStringLiteral("Anita") + ChatService::kNotYetEncryptedTail);
}

TEST_F(RoutingTest, AnUnconfirmedChatIsAskedAboutAgainOnlyAfterSixtySeconds) {
    const Chat chat = makeChat(Kind::group, false, false, true);
    // The service's clock stands still between the steps, so the limits are exact.
    ManualClock clock(Clock::system().now());
    // Puts the service's clock back on every way out, a failed assertion included, because the
    // service outlives this test's clock and must not keep a pointer to it. `restore` saves the
    // old pointer before the line below replaces it, and being declared after `clock` it is
    // destroyed first.
    struct Restore {
        Clock* clock = service().clock;
        ~Restore() { service().clock = clock; }
    } restore;
    service().clock = &clock;
    qint64 at = 0;
    // Takes a time counted from the first refusal and jumps only the difference: going from 0 to
    // 59 jumps 59 seconds, then going to 60 jumps 1.
    const auto moveTo = [&](qint64 secondsLater) {
        clock.jump(std::chrono::seconds(secondsLater - at));
        at = secondsLater;
    };
    // `calls` is what each step itself may send. The check at 0 still covers 59, the one at 60 is
    // sent anew, and 119 falls 59 seconds after that, so it stays silent.
    struct Step {
        qint64 secondsLater;
        qsizetype calls;
    };
    // Seconds after the first refusal; a call at 60 starts the next minute.
    for (const Step& s : {Step{0, 1}, Step{59, 0}, Step{60, 1}, Step{119, 0}}) {
        SCOPED_TRACE(s.secondsLater);
        moveTo(s.secondsLater);
        const qsizetype before = sentCount(kEnsureCall);
        EXPECT_EQ(routeOf(chat.id), kGroupRefusal);
        EXPECT_EQ(sentCount(kEnsureCall) - before, s.calls);
    }
    // Once every member has keys, the next allowed check confirms it and seals.
    const QString peer =
        serviceSql(QStringLiteral("select user_id from chat_members where chat_id = '%1' and user_id <> '%2'")
                       .arg(chat.id, chat.me.id));
    publishForeignIdentity(peer);
    // Sixty seconds after the check at 60, so the backend may be asked again and can notice the
    // peer's new keys.
    moveTo(120);
    EXPECT_EQ(routeOf(chat.id), kSeal);
    // A confirmation updates the cached summary and removes the check time, which is needed only
    // while a chat is unconfirmed.
    EXPECT_TRUE(service().chatCache.find(chat.id)->e2ee());
    EXPECT_FALSE(service().e2eeCheckTimes.contains(chat.id));
}

TEST_F(RoutingTest, AChatThatCannotBeResolvedIsRefused) {
    signUp();
    run(E2eeService::instance().ensureIdentity());
    // A random UUID is well formed but belongs to no chat, so it is the lookup that fails and not
    // the format of the id.
    EXPECT_EQ(routeOf(QUuid::createUuid().toString(QUuid::WithoutBraces)),
              ChatService::kChatNotLoadedSentence);
}

TEST_F(RoutingTest, AFailedCheckCountsAsNotEncryptedForItsMinute) {
    signUp();
    run(E2eeService::instance().ensureIdentity());
    // The backend refuses an id that is not a chat id.
    const ChatSummary broken = ChatSummary::fromMap({{"id", "no-es-un-chat"}, {"kind", "group"}});
    const qsizetype before = sentCount(kEnsureCall);
    // The first call sends the request, which fails, and answers false instead of throwing. The
    // second falls within the same minute and answers false without asking, so two calls cost one
    // request.
    EXPECT_FALSE(run(service().ensureEncryption(broken)));
    EXPECT_FALSE(run(service().ensureEncryption(broken)));
    EXPECT_EQ(sentCount(kEnsureCall) - before, 1);
    // The time is recorded for a failed check too; otherwise each send would repeat a request that
    // has just failed.
    EXPECT_TRUE(service().e2eeCheckTimes.contains(broken.id()));
    EXPECT_FALSE(service().isEncrypted(broken));
}
