/*
 * Checks the rule that an account is open on one device at a time, from the stored device id up to
 * the gate shown before the home screen. A DeviceSession keeps its id in Prefs and claims the
 * account at the backend; the answer is granted, refused with details of the holder, or absent
 * when the backend does not reply. DeviceGate turns these into the home screen or a sign-out with
 * a notice. That notice is static, so it carries over from one test to the next unless it is
 * reset.
 */
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "app/screens/device_gate.h"
#include "app/screens/home_screen.h"
#include "app/services/device_session.h"
#include "platform/prefs/prefs.h"
#include "tests/app/services/chat_service_fixture.h"

using namespace chat_fixture;
using testing_support::waitUntil;

namespace {

// Accepts connections and never answers.
class SilentServer {
public:
    // Listening without a port lets the system pick a free one, which url() reads afterwards.
    // Connections succeed and incoming data is drained, so a request hangs until the caller gives
    // up instead of failing at once.
    SilentServer() {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (auto* s = server.nextPendingConnection())
                QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->readAll(); });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())); }
    QTcpServer server;
};

class DeviceSessionTest : public ChatServiceTest {
protected:
    // The order of the members matters: the folder must exist before the prefs take paths inside
    // it, and the prefs before the sessions that use them. Both sessions talk through the same
    // signed-in client, so only their prefs, and with them the device id, tell them apart.
    QTemporaryDir dir;
    Prefs prefs{dir.filePath(QStringLiteral("prefs.json"))};
    Prefs otherPrefs{dir.filePath(QStringLiteral("other.json"))};
    DeviceSession here{[]() -> BackendClient& { return BackendClient::instance(); }, prefs};
    // A second installation of the same account.
    DeviceSession elsewhere{[]() -> BackendClient& { return BackendClient::instance(); }, otherPrefs};

    // Reads the claim with service SQL, past the session under test. The result is an empty string
    // when the account has no claim.
    QString claimedDevice(const QString& userId) {
        return serviceSql(
            QStringLiteral("select device_id from device_claims where user_id = '%1'").arg(userId));
    }
};

const QRegularExpression kSixteenHex(QStringLiteral("^[0-9a-f]{16}$"));

}  // namespace

TEST_F(DeviceSessionTest, DeviceIdIsMadeOnceAndAShortStoredOneIsReplaced) {
    struct Case {
        std::optional<QString> stored;
        bool kept;
    };
    // The limit lies between seven and eight characters: "abc1234" is replaced and "abcd1234" is
    // kept, even though it is shorter than the sixteen hex digits of a new id.
    for (const Case& c :
         {Case{std::nullopt, false}, Case{QStringLiteral("abc1234"), false},
          Case{QStringLiteral("abcd1234"), true}, Case{QStringLiteral("0123456789abcdef"), true}}) {
        Prefs p(dir.filePath(QStringLiteral("id.json")));
        // The cases share one prefs file, so the id of the previous case must be cleared first.
        p.clear();
        if (c.stored) p.setString(DeviceSession::kPrefKey, *c.stored);
        DeviceSession s([]() -> BackendClient& { return BackendClient::instance(); }, p);
        const QString id = run(s.id());
        if (c.kept) {
            EXPECT_EQ(id, *c.stored);
        } else {
            EXPECT_TRUE(kSixteenHex.match(id).hasMatch()) << id.toStdString();
            EXPECT_NE(id, c.stored.value_or(QString()));
        }
        // A new id has to be written back to the prefs; otherwise the next start would make
        // another one and look like a different device.
        EXPECT_EQ(p.getString(DeviceSession::kPrefKey), id);
        EXPECT_EQ(run(s.id()), id);
    }
}

TEST_F(DeviceSessionTest, OneDeviceHoldsTheAccountAndASecondIsToldWhere) {
    const User me = signUp();
    const auto first = run(here.claim());
    // The first half of the check covers the missing answer: an empty optional means the backend
    // gave no reply, which is not the same as a refusal.
    ASSERT_TRUE(first && first->ok);
    EXPECT_EQ(claimedDevice(me.id), run(here.id()));
    // Claiming again with the same device id is granted, so a restart does not lock the user out
    // of their own account.
    const auto again = run(here.claim());
    EXPECT_TRUE(again && again->ok);

    const auto refused = run(elsewhere.claim());
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->ok);
    // The refusal describes the device that holds the claim, not the one asking.
    EXPECT_EQ(refused->platform, QStringLiteral("windows"));
    EXPECT_TRUE(refused->lastSeen.has_value());
    EXPECT_TRUE(DeviceSession::refusedMessage(*refused).startsWith(
        QStringLiteral("Tu cuenta ya está abierta en un ordenador con Windows. Velkaro solo se puede usar")));

    // Once the holder lets go, the other device gets in.
    run(here.release());
    // Releasing removes the claim at the backend at once, so the next device does not have to wait
    // for the holder to count as inactive.
    EXPECT_EQ(claimedDevice(me.id), QString());
    const auto taken = run(elsewhere.claim());
    EXPECT_TRUE(taken && taken->ok);
}

TEST(DeviceSessionTexts, PlatformNamesAndTheRefusalSentence) {
    const std::pair<std::optional<QString>, QString> names[] = {
        {QStringLiteral("android"), QStringLiteral("un Android")},
        {QStringLiteral("ios"), QStringLiteral("un iPhone")},
        {QStringLiteral("windows"), QStringLiteral("un ordenador con Windows")},
        {QStringLiteral("macos"), QStringLiteral("un Mac")},
        {QStringLiteral("linux"), QStringLiteral("un ordenador con Linux")},
        {QStringLiteral("tostadora"), QStringLiteral("otro dispositivo")},
        {std::nullopt, QStringLiteral("otro dispositivo")},
    };
    // A platform code that is not known and a missing one both fall back to the same general
    // phrase.
    for (const auto& [code, phrase] : names) EXPECT_EQ(DeviceSession::platformName(code), phrase);

    DeviceClaim ios;
    ios.platform = QStringLiteral("ios");
    EXPECT_EQ(DeviceSession::refusedMessage(ios),
              QStringLiteral(
                  "Tu cuenta ya está abierta en un iPhone. Velkaro solo se puede usar en un dispositivo a "
                  "la vez: cierra sesión allí (Ajustes › Cerrar sesión) y vuelve a entrar aquí.\n\nSi ya no "
                  "tienes ese dispositivo, podrás entrar aquí cuando lleve 7 días sin conectarse."));
}

TEST(DeviceSessionReplies, OnlyABooleanTrueGrants) {
    EXPECT_TRUE(DeviceSession::claimFrom(QJsonObject{{QStringLiteral("ok"), true}}).ok);
    // The text "true" does not count as a grant, and a missing platform stays empty instead of
    // becoming an empty string.
    const DeviceClaim text =
        DeviceSession::claimFrom(QJsonObject{{QStringLiteral("ok"), QStringLiteral("true")}});
    EXPECT_FALSE(text.ok);
    EXPECT_FALSE(text.platform.has_value());
    // A last_seen that is not a date is dropped, and the rest of the reply is still used.
    const DeviceClaim bad = DeviceSession::claimFrom(
        QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("last_seen"), QStringLiteral("ayer")}});
    EXPECT_FALSE(bad.lastSeen.has_value());
    // A reply that is not an object throws, so it cannot be mistaken for a refusal.
    EXPECT_THROW(DeviceSession::claimFrom(QJsonArray{}), std::exception);
}

TEST_F(DeviceSessionTest, ABackendThatDoesNotAnswerLetsTheUserIn) {
    const User me = signUp();
    SilentServer silent;
    BackendOptions o;
    o.url = silent.url();
    o.anonKey = backend_fixture::env().anonKey;
    o.autoRefresh = false;
    BackendClient unreachable(std::move(o));
    run(unreachable.start());
    // The lambda holds a reference to the unreachable client, which is declared first and
    // therefore outlives the session.
    DeviceSession cut([&]() -> BackendClient& { return unreachable; }, prefs);
    // No value means nobody answered. The gate treats that as permission to enter, so a backend
    // outage does not shut users out.
    EXPECT_FALSE(run(cut.claim()).has_value());
    run(cut.release());  // never throws either

    // Sets an old notice on purpose, so that the last check shows the gate clearing it.
    DeviceSession::notice().set(QStringLiteral("antes"));
    DeviceGate gate(me.id, cut);
    EXPECT_FALSE(gate.ready());
    // The gate becomes ready only after the claim has given up on the silent server, hence a
    // longer limit than in the other tests.
    ASSERT_TRUE(waitUntil([&] { return gate.ready(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(gate.home());
    EXPECT_EQ(gate.home()->userId(), me.id);
    EXPECT_FALSE(DeviceSession::notice().value().has_value());
}

TEST_F(DeviceSessionTest, GateOpensTheHomeScreenForTheHolder) {
    const User me = signUp();
    DeviceGate gate(me.id, here);
    ASSERT_TRUE(waitUntil([&] { return gate.ready(); }));
    ASSERT_TRUE(gate.home());
    EXPECT_EQ(gate.home()->userId(), me.id);
    EXPECT_EQ(claimedDevice(me.id), run(here.id()));
}

TEST_F(DeviceSessionTest, GateSignsOutWithTheReasonWhenAnotherDeviceHoldsTheAccount) {
    const User me = signUp();
    // The other installation claims first, so the gate's own claim is certain to be refused.
    ASSERT_TRUE(run(elsewhere.claim())->ok);
    DeviceGate gate(me.id, here);
    // An empty user id shows that the gate has signed the user out; the home screen must not have
    // been built by then.
    ASSERT_TRUE(waitUntil([&] { return auth().userId().isEmpty(); }));
    EXPECT_FALSE(gate.ready());
    EXPECT_FALSE(gate.home());
    ASSERT_TRUE(DeviceSession::notice().value().has_value());
    EXPECT_TRUE(DeviceSession::notice().value()->startsWith(QStringLiteral("Tu cuenta ya está abierta en ")));
    // The claim stays with the other device.
    EXPECT_EQ(claimedDevice(me.id), run(elsewhere.id()));
    // Clears the shared notice so that later tests do not start with this one.
    DeviceSession::notice().set(std::nullopt);
}

TEST_F(DeviceSessionTest, SigningInAgainAfterSignOutIsGranted) {
    const User me = signUp();
    // Uses the app-wide session rather than the fixture's, and signOut() must remove the claim
    // made through it.
    ASSERT_TRUE(run(DeviceSession::instance().claim())->ok);
    run(service().signOut());
    EXPECT_EQ(claimedDevice(me.id), QString());
    signIn(me);
    const auto again = run(DeviceSession::instance().claim());
    EXPECT_TRUE(again && again->ok);
}
