/*
 * Runs ChatService against a test backend and checks its session, cache and sign-out handling.
 * Tests sign a user up through the fixture, change rows or the clock to set up a condition, and
 * block on the service's coroutines with run(). The outcome is then read from the requests
 * recorded in process().http->sent, from SQL queries, and from the service's own caches and
 * timers. Disk writes wait on timers, so tests that expect no file run the event loop past the
 * delay before they look.
 */
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include "app/services/chat_service.h"
#include "app/services/device_session.h"
#include "app/services/e2ee_service.h"
#include "app/services/sticker_service.h"
#include "platform/async/errors.h"
#include "tests/app/services/chat_service_fixture.h"

using namespace chat_fixture;
using backend_fixture::sql;
using testing_support::waitUntil;

namespace {

// The failure text of a task, or empty.
QCoro::Task<QString> failureText(QCoro::Task<> task) {
    // The exception becomes a value, so a test can compare its text and twoAtOnce() can still
    // await the second task after the first has failed.
    try {
        co_await task;
    } catch (...) {
        co_return errorMessage(std::current_exception());
    }
    co_return QString();
}

// Two calls in flight at once; both outcomes.
QCoro::Task<std::pair<QString, QString>> twoAtOnce(ChatService& s) {
    // QCoro tasks start at once and run to their first suspension, so both calls are under way
    // before either is awaited. Awaiting a before creating b would turn this into two calls in
    // sequence, and nothing would be shared.
    auto a = failureText(s.ensureSession());
    auto b = failureText(s.ensureSession());
    const QString first = co_await a;
    const QString second = co_await b;
    co_return std::pair{first, second};
}

// Runs the event loop for the full time, so that timers and coroutines get their turn. It serves
// the checks that something does not happen, for which waitUntil() has no condition to wait for.
void spin(std::chrono::milliseconds ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

const QString kRefresh = backend_fixture::kRefreshCall;

}  // namespace

TEST_F(ChatServiceTest, MyIdFailsWithNobodySignedIn) {
    EXPECT_THROW(service().myId(), UserError);
    const User me = signUp();
    EXPECT_EQ(service().myId(), me.id);
}

TEST_F(ChatServiceTest, SessionIsRenewedOnlyWithinTheMargin) {
    struct Case {
        qint64 secondsLeft;
        qsizetype refreshes;
    };
    // The limit lies between 59 and 60 seconds: exactly 60 s left still counts as enough, 59 s
    // causes a refresh, and a token that ran out 30 s ago is refreshed too instead of being
    // treated as a missing session.
    for (const Case& c : {Case{3600, 0}, Case{60, 0}, Case{59, 1}, Case{-30, 1}}) {
        signUp();
        expireIn(c.secondsLeft);
        // The test compares counts before and after, because the log may already hold refreshes
        // from earlier cases.
        const qsizetype before = sentCount(kRefresh);
        run(service().ensureSession());
        EXPECT_EQ(sentCount(kRefresh) - before, c.refreshes) << c.secondsLeft << " s left";
        *process().clockOffsetMs = 0;
        run(service().signOut());
    }
}

TEST_F(ChatServiceTest, ConcurrentCallersShareOneRefresh) {
    signUp();
    expireIn(30);
    const qsizetype before = sentCount(kRefresh);
    const auto [a, b] = run(twoAtOnce(service()));
    EXPECT_TRUE(a.isEmpty()) << a.toStdString();
    EXPECT_TRUE(b.isEmpty()) << b.toStdString();
    EXPECT_EQ(sentCount(kRefresh) - before, 1);
    EXPECT_FALSE(service().sessionRefresh.has_value());
}

TEST_F(ChatServiceTest, FailedRefreshFailsEveryWaiterWithTheSentenceAndIsTriedAgain) {
    const User me = signUp();
    // Without its row in auth.sessions the backend refuses the refresh, while the client still
    // believes it is signed in and therefore tries.
    sql(QStringLiteral("delete from auth.sessions where user_id = '%1'").arg(me.id));
    expireIn(30);
    const qsizetype before = sentCount(kRefresh);
    const auto [a, b] = run(twoAtOnce(service()));
    EXPECT_EQ(a, ChatService::kNoSessionSentence);
    EXPECT_EQ(b, ChatService::kNoSessionSentence);
    // Both sentences come from one request: the second caller waits for the first refresh and gets
    // its failure too.
    EXPECT_EQ(sentCount(kRefresh) - before, 1);
    // The flight is over: the next call tries again instead of reusing the failure.
    EXPECT_EQ(run(failureText(service().ensureSession())), ChatService::kNoSessionSentence);
    EXPECT_FALSE(service().sessionRefresh.has_value());
}

TEST_F(ChatServiceTest, WithNobodySignedInEnsureSessionFails) {
    EXPECT_EQ(run(failureText(service().ensureSession())), ChatService::kNoSessionSentence);
}

TEST_F(ChatServiceTest, ResetCachesForgetsTheUsersCachesAndKeepsTheRest) {
    auto peer = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    signUp();
    run(service().contacts());
    run(service().addContact(peer.id()));
    run(service().ensureProfiles({peer.id()}));
    run(service().identityOf(peer.id()));
    service().seenPosts.insert(QStringLiteral("post"));
    service().e2eeChatIds = QSet<QString>{QStringLiteral("c1")};
    // Without these two checks, the expectations after the reset could pass on caches that were
    // never filled.
    ASSERT_TRUE(service().profileCache.contains(peer.id()));
    ASSERT_TRUE(service().contactsLoaded);

    service().resetCaches();
    EXPECT_TRUE(service().profileCache.isEmpty());
    EXPECT_TRUE(service().contactCache.isEmpty());
    EXPECT_FALSE(service().contactsLoaded);
    EXPECT_TRUE(service().identityCache.isEmpty());
    EXPECT_TRUE(service().seenPosts.isEmpty());
    EXPECT_EQ(service().e2eeChatIds, QSet<QString>{QStringLiteral("c1")});
    // The reset keeps this set, so the test has to remove the invented id itself before other
    // tests use the service.
    service().e2eeChatIds.reset();
}

TEST_F(ChatServiceTest, SignOutReleasesTheDeviceFirstClearsEverythingAndSignsOutLast) {
    auto peer = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    const User me = signUp();
    const auto claim = run(DeviceSession::instance().claim());
    ASSERT_TRUE(claim && claim->ok);
    ASSERT_EQ(
        serviceSql(QStringLiteral("select count(*) from device_claims where user_id = '%1'").arg(me.id)),
        QStringLiteral("1"));
    run(service().addContact(peer.id()));
    run(service().identityOf(peer.id()));
    service().seenPosts.insert(QStringLiteral("post"));
    service().signedUrls.insert(QStringLiteral("a/b"),
                                {QStringLiteral("https://x"), QDateTime::currentDateTime()});
    service().messageCache.insert(QStringLiteral("c1"), {});
    service().hiddenIds = QSet<QString>{QStringLiteral("m1")};
    E2eeService::instance().ownership.set(true);

    // Cache files on disk, one of them still pending.
    QDir().mkpath(ChatService::messagesDiskFolder(me.id));
    run(LocalVault::instance().writeEncrypted(ChatService::chatsCacheFile(me.id), QStringLiteral("[]")));
    run(LocalVault::instance().writeEncrypted(ChatService::messagesDiskFile(me.id, QStringLiteral("c1")),
                                              QStringLiteral("[]")));
    run(LocalVault::instance().writeEncrypted(ChatService::messagesDiskFile(me.id, QStringLiteral("c2")),
                                              QStringLiteral("[]")));
    // This write and the chat list below are only queued when sign-out begins. Sign-out therefore
    // has to cancel timers as well as delete the files of c1 and c2.
    service().keepOnDisk(QStringLiteral("c3"),
                         QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("m")}}});
    service().saveChatsCache(QJsonArray{});

    // Empties the log, so that the positions found below belong to requests made by the sign-out.
    process().http->sent.clear();
    run(service().signOut());

    const QStringList sent = process().http->sent;
    // Gives the position of the first request with this prefix, or -1. Both positions must be
    // checked against -1 before they are compared: a missing release would give -1, which is less
    // than any logout position, and the order check would pass.
    const auto at = [&](const QString& prefix) {
        for (int i = 0; i < sent.size(); ++i)
            if (sent[i].startsWith(prefix)) return i;
        return -1;
    };
    ASSERT_GE(at(QStringLiteral("POST /rest/v1/rpc/release_device")), 0) << sent.join(u'\n').toStdString();
    ASSERT_GE(at(QStringLiteral("POST /auth/v1/logout")), 0) << sent.join(u'\n').toStdString();
    EXPECT_LT(at(QStringLiteral("POST /rest/v1/rpc/release_device")),
              at(QStringLiteral("POST /auth/v1/logout")));
    EXPECT_EQ(
        serviceSql(QStringLiteral("select count(*) from device_claims where user_id = '%1'").arg(me.id)),
        QStringLiteral("0"));

    EXPECT_TRUE(auth().userId().isEmpty());
    // The value is optional: sign-out must return it to "not known", which differs from a stored
    // false.
    EXPECT_FALSE(E2eeService::instance().ownership.value().has_value());
    EXPECT_FALSE(StickerService::instance().loaded());
    EXPECT_TRUE(service().profileCache.isEmpty());
    EXPECT_TRUE(service().contactCache.isEmpty());
    EXPECT_FALSE(service().contactsLoaded);
    EXPECT_TRUE(service().identityCache.isEmpty());
    EXPECT_TRUE(service().seenPosts.isEmpty());
    EXPECT_TRUE(service().signedUrls.isEmpty());
    EXPECT_TRUE(service().messageCache.isEmpty());
    EXPECT_FALSE(service().hiddenIds.has_value());
    // A write left in either queue could recreate a file after sign-out has deleted it.
    EXPECT_EQ(service().diskSaveTimers.pendingCount(), 0);
    EXPECT_EQ(service().chatListSaveTimer.pendingCount(), 0);
    EXPECT_FALSE(QFile::exists(ChatService::chatsCacheFile(me.id)));
    EXPECT_FALSE(QDir(ChatService::messagesDiskFolder(me.id)).exists());

    // The cancelled writes never come back.
    spin(ChatService::kChatListSaveDelay + std::chrono::milliseconds(700));
    EXPECT_FALSE(QFile::exists(ChatService::chatsCacheFile(me.id)));
    EXPECT_FALSE(QDir(ChatService::messagesDiskFolder(me.id)).exists());
}

TEST_F(ChatServiceTest, SignOutWithoutCacheFilesCompletes) {
    const User me = signUp();
    // Confirms the starting point: sign-out has to cope with a folder that was never created.
    ASSERT_FALSE(QDir(ChatService::messagesDiskFolder(me.id)).exists());
    run(service().signOut());
    EXPECT_TRUE(auth().userId().isEmpty());
}

TEST_F(ChatServiceTest, PendingWriteLandsForItsOwnUser) {
    const User me = signUp();
    service().keepOnDisk(QStringLiteral("c1"),
                         QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("m1")}}});
    const QString file = ChatService::messagesDiskFile(me.id, QStringLiteral("c1"));
    // The file may already exist while its write is still running, so the test also waits for the
    // running count to reach zero before reading.
    ASSERT_TRUE(
        waitUntil([&] { return QFile::exists(file) && service().diskSaveTimers.runningCount() == 0; }));
    EXPECT_TRUE(
        run(LocalVault::instance().readEncrypted(file)).value_or(QString()).contains(QStringLiteral("m1")));
}

TEST_F(ChatServiceTest, TwoUsersOneAfterTheOtherNeverShareCachesOrWrites) {
    auto peer = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    const User first = signUp(QStringLiteral("Primero"));
    run(service().addContact(peer.id(), QStringLiteral("Anita")));
    service().hiddenIds = QSet<QString>{QStringLiteral("m-first")};
    service().keepOnDisk(QStringLiteral("c1"),
                         QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("m1")}}});
    service().saveChatsCache(QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("c1")}}});
    run(service().signOut());

    const User second = signUp(QStringLiteral("Segundo"));
    // With neither a contact nor a profile held, the name falls back to the generic "Usuario".
    // Seeing "Anita" here would mean that the first user's contact had survived.
    EXPECT_EQ(service().nameOf(peer.id()), QStringLiteral("Usuario"));
    EXPECT_EQ(service().trustOf(peer.id()), TrustLevel::unknown);
    EXPECT_FALSE(service().hiddenIds.has_value());
    run(service().loadContacts());
    EXPECT_TRUE(service().contactCache.isEmpty());

    spin(ChatService::kChatListSaveDelay + std::chrono::milliseconds(700));
    // Both users are checked, since a late write could land under the old user's path or, if the
    // path were chosen when the timer fires, under the new one's.
    for (const QString& id : {first.id, second.id}) {
        EXPECT_FALSE(QFile::exists(ChatService::chatsCacheFile(id)));
        EXPECT_FALSE(QDir(ChatService::messagesDiskFolder(id)).exists());
    }
}

// Another sign-in without this service's sign-out (the device check signs out locally).
TEST_F(ChatServiceTest, PendingWriteOfAUserWhoLeftIsDropped) {
    const User first = signUp(QStringLiteral("Primero"));
    service().keepOnDisk(QStringLiteral("c1"),
                         QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("m1")}}});
    service().saveChatsCache(QJsonArray{});
    // This goes past ChatService::signOut(), which would have cancelled the writes. They stay
    // queued while the second user signs in, so the write itself has to notice that its user has
    // gone.
    run(auth().signOut());
    const User second = signUp(QStringLiteral("Segundo"));

    spin(ChatService::kChatListSaveDelay + std::chrono::milliseconds(700));
    // With nothing left in the queue, the missing files below mean that the writes were dropped,
    // not that they are late.
    EXPECT_EQ(service().diskSaveTimers.pendingCount(), 0);
    for (const QString& id : {first.id, second.id}) {
        EXPECT_FALSE(QFile::exists(ChatService::chatsCacheFile(id)));
        EXPECT_FALSE(QDir(ChatService::messagesDiskFolder(id)).exists());
    }
}
