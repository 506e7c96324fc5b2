/*
 * Runs end-to-end encrypted chats against a real backend, first between separate peer processes
 * and then with devices inside the test process. Peers sign up, create a chat, send, and open; a
 * send returns the message id and its cipher text, so a test can compare what each member reads
 * with what was sent, look at the stored rows through SQL, or hand a cipher text straight to
 * someone who should not open it. The in-process Device calls E2eeCore directly with chat
 * summaries made up on the spot, which reaches damaged cipher texts and refused chats that
 * ordinary peers would not produce.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>

#include "app/models/chat_summary.h"
#include "app/services/e2ee_core.h"
#include "tests/app/services/vault_fixture.h"
#include "tests/peer/peer_process.h"
#include "tests/platform/backend/backend_fixture.h"

using testing_support::run;

namespace {

// The role change and the statement travel in one call, so the statement runs as service_role and
// can read or change rows whichever peers they belong to.
QString serviceSql(const QString& statement) {
    return backend_fixture::sql(QStringLiteral("set role service_role; ") + statement);
}

using Peer = PeerProcess;

// Every member accepted, and in a channel every member may post.
void openUp(const QString& chat) {
    // Changes the rows directly instead of having each peer accept. The owner keeps its role, and
    // everyone else becomes admin so that posting in a channel is allowed.
    serviceSql(
        QStringLiteral("update chat_members set status = 'accepted', role = case when role = 'owner' then "
                       "role else 'admin' end where chat_id = '%1'")
            .arg(chat));
}

class PayloadTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_BACKEND(); }
};

}  // namespace

// Each kind of chat carries messages every way between its members, and the backend keeps only
// cipher texts of the scheme the kind uses.
TEST_F(PayloadTest, EveryChatKindCarriesMessagesBothWaysAndStoresOnlyCipherTexts) {
    struct Case {
        const char* kind;
        int members;
        const char* prefix;
    };
    // The member count includes the creator: a group of 3 is the creator and two others, and saved
    // notes have the creator alone.
    const Case cases[] = {
        {"direct", 2, "s1:"},  {"secret", 2, "s1:"}, {"group", 3, "g1:"},
        {"channel", 3, "g1:"}, {"saved", 1, "l1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < c.members; ++i) {
            peers.push_back(std::make_unique<Peer>());
            peers.back()->signUp(QStringLiteral("P%1").arg(i));
        }
        // Peer 0 creates the chat, so the list starts at index 1. For saved notes it stays empty
        // and the command carries no member ids.
        QStringList others;
        for (int i = 1; i < c.members; ++i) others.append(peers[i]->id);
        const QString chat =
            peers[0]->must(QStringLiteral("chat %1 %2").arg(c.kind, others.join(QLatin1Char(' '))));
        openUp(chat);

        // Each member says something twice, so pre-key and following messages both pass.
        QMap<QString, QString> sent;  // id -> text
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < c.members; ++i) {
                // Kind, member and round make each text unique, so a message opened under the
                // wrong id shows up as a difference. The shared word "mensaje" is what the search
                // in the stored rows looks for.
                const QString text = QStringLiteral("mensaje-%1-%2-%3").arg(c.kind).arg(i).arg(round);
                const auto [id, cipher] = peers[i]->send(chat, text);
                EXPECT_TRUE(cipher.startsWith(QLatin1String(c.prefix))) << cipher.toStdString();
                sent.insert(id, text);
            }
        }
        // The whole map is compared for each member, so a member must also read back its own
        // messages, and an extra or missing message fails too.
        for (int i = 0; i < c.members; ++i) EXPECT_EQ(peers[i]->open(chat), sent) << "member " << i;

        // coalesce turns a null body into an empty string; without it the whole concatenation
        // would be null. A good row then reads "|g1:..." with nothing before the bar, while any
        // text left in the body column would come first and fail the prefix check.
        const QString stored = serviceSql(
            QStringLiteral("select coalesce(body, '') || '|' || cipher from messages where chat_id = '%1'")
                .arg(chat));
        for (const QString& row : stored.split(QLatin1Char('\n'))) {
            EXPECT_TRUE(row.startsWith(QLatin1Char('|') + QLatin1String(c.prefix))) << row.toStdString();
            EXPECT_FALSE(row.contains(QLatin1String("mensaje"))) << row.toStdString();
        }
    }
}

TEST_F(PayloadTest, SomeoneOutsideTheChatOpensNothing) {
    Peer a, b, outsider;
    a.signUp("Ana");
    b.signUp("Beto");
    outsider.signUp("Ciro");
    const QString direct = a.must("chat direct " + b.id);
    const QString group = a.must("chat group " + b.id);
    openUp(direct);
    // Each send returns a pair: first is the message id, used to look up what a member opened, and
    // second is the cipher text, handed to the outsider below.
    const auto pair = a.send(direct, "hola");
    const auto grouped = a.send(group, "equipo");
    EXPECT_EQ(b.open(direct).value(pair.first), "hola");
    EXPECT_EQ(b.open(group).value(grouped.first), "equipo");

    // Opening by chat gives no entries at all here. That alone would only show that the outsider
    // gets no messages, so the cipher texts are tried directly as well.
    EXPECT_TRUE(outsider.open(direct).isEmpty());
    // Even holding the cipher texts it has no session and no key share.
    EXPECT_EQ(outsider.openText("direct", direct, a.id, pair.second), "-");
    // The peer answers "-" for a cipher text it cannot open, which keeps a failed opening apart
    // from an empty list.
    EXPECT_EQ(outsider.openText("group", group, a.id, grouped.second), "-");
}

// After a take-over, messages go to the new device's keys: the old device opens none of them.
TEST_F(PayloadTest, AfterATakeOverOnlyTheNewDeviceOpensTheNextMessages) {
    Peer a, b, c;
    a.signUp("Ana");
    b.signUp("Beto");
    c.signUp("Ciro");
    const QString direct = a.must("chat direct " + b.id);
    const QString group = a.must("chat group " + b.id + " " + c.id);
    openUp(direct);
    const auto before = a.send(direct, "antes");
    const auto groupBefore = a.send(group, "antes-grupo");
    EXPECT_EQ(b.open(direct).value(before.first), "antes");
    EXPECT_EQ(b.open(group).value(groupBefore.first), "antes-grupo");

    // Signs in to b's account from a separate process, so the user id stays the same while the
    // device, and with it the keys, is another.
    Peer newDevice;
    newDevice.must("signin " + b.email);
    EXPECT_EQ(newDevice.must("start"), "0");
    newDevice.must("takeover");
    // Past the sender's cache of published identities.
    a.must("age 31");
    // Both a and c send to the group below, so both have to look up b's keys again. A sender still
    // using its cached copy would encrypt for the old device.
    c.must("age 31");
    const auto after = a.send(direct, "despues");
    const auto groupAfter = a.send(group, "despues-grupo");
    const auto fromC = c.send(group, "de-ciro");

    const auto seenNew = newDevice.open(direct);
    EXPECT_EQ(seenNew.value(after.first), "despues");
    // The earlier message is still listed for the new device but does not open, because it was
    // encrypted for keys that only the old device holds.
    EXPECT_EQ(seenNew.value(before.first), "-");
    const auto seenNewGroup = newDevice.open(group);
    EXPECT_EQ(seenNewGroup.value(groupAfter.first), "despues-grupo");
    EXPECT_EQ(seenNewGroup.value(fromC.first), "de-ciro");

    // The old device gets the cipher texts directly. The refusal therefore comes from its missing
    // keys and not from what the backend lets it fetch.
    EXPECT_EQ(b.openText("direct", direct, a.id, after.second), "-");
    EXPECT_EQ(b.openText("group", group, a.id, groupAfter.second), "-");
    EXPECT_EQ(b.openText("group", group, c.id, fromC.second), "-");
    // And the new device answers back.
    const auto reply = newDevice.send(direct, "respuesta");
    EXPECT_EQ(a.open(direct).value(reply.first), "respuesta");
}

TEST_F(PayloadTest, AMemberWhoLeftCannotOpenLaterMessages) {
    Peer a, b, c;
    a.signUp("Ana");
    b.signUp("Beto");
    c.signUp("Ciro");
    const QString group = a.must("chat group " + b.id + " " + c.id);
    const auto first = a.send(group, "uno");
    EXPECT_EQ(c.open(group).value(first.first), "uno");
    // Remembers which sender key c was given for the first message. The final check compares
    // against it after c has left and a has sent again.
    const auto firstKey =
        serviceSql(QStringLiteral("select key_id from group_key_shares where chat_id = '%1' and "
                                  "recipient_id = '%2'")
                       .arg(group, c.id));
    c.must("leave " + group);

    // The first send after a departure has to use a new sender key. With the old one, c could open
    // this message using the share it already holds.
    const auto later = a.send(group, "dos");
    EXPECT_EQ(b.open(group).value(later.first), "dos");
    EXPECT_EQ(c.openText("group", group, a.id, later.second), "-");
    // The new sender key went to the remaining member only.
    EXPECT_EQ(
        serviceSql(QStringLiteral("select count(distinct key_id) from group_key_shares where chat_id = '%1' "
                                  "and recipient_id = '%2'")
                       .arg(group, b.id)),
        "2");
    // c's shares must read exactly as before it left. Another share would add a row to the result,
    // and a replaced one would change the id.
    EXPECT_EQ(serviceSql(QStringLiteral("select key_id from group_key_shares where chat_id = '%1' and "
                                        "recipient_id = '%2'")
                             .arg(group, c.id)),
              firstKey);
}

namespace {

// One device in this process, for the forms that need no second party.
struct Device {
    // The client is signed up in the initializer because the core, built in the body, needs both
    // it and the vault. ensureIdentity then runs before any test code, which is why tests can
    // dereference myPublicKey without a check.
    Device() : client(backend_fixture::signedUpClient()) {
        core = std::make_shared<E2eeCore>(*vault.vault, *client.backend, vault.appData.path());
        run(core->ensureIdentity());
    }
    // Builds a summary in memory only; no chat row is created in the backend. The id and kind are
    // inserted after the extra fields are copied, so they win over entries of the same name.
    ChatSummary chat(const char* kind,
                     const QString& id = QStringLiteral("00000000-0000-0000-0000-000000000001"),
                     const QJsonObject& extra = {}) {
        QJsonObject map = extra;
        map.insert(QStringLiteral("id"), id);
        map.insert(QStringLiteral("kind"), QString::fromLatin1(kind));
        return ChatSummary::fromMap(map);
    }
    // Passes a fresh random UUID on each call, so nothing kept under an earlier message id can
    // answer in place of real decryption.
    std::optional<QJsonObject> open(const ChatSummary& chat, const QString& sender, const QString& cipher) {
        return run(core->_decrypt(chat, sender, cipher, QUuid::createUuid().toString(), std::nullopt));
    }

    // The order matters: members are destroyed in reverse, so the core goes before the client and
    // the vault it was built from.
    OpenVault vault;
    backend_fixture::Client client;
    std::shared_ptr<E2eeCore> core;
};

// Turns any exception into the text a user would see. Success gives an empty string, so a chat
// that should be refused but seals anyway fails the comparison with its expected refusal.
QString failureText(QCoro::Task<QString>&& task) {
    try {
        run(std::move(task));
    } catch (...) {
        return errorMessage(std::current_exception());
    }
    return {};
}

}  // namespace

TEST_F(PayloadTest, SavedNotesSealUnderTheSelfKeyAndTamperedOrForeignFormsOpenAsNone) {
    Device d;
    const ChatSummary saved = d.chat("saved");
    const QJsonObject payload{{QStringLiteral("t"), QStringLiteral("nota")}};
    const QString cipher = run(d.core->encryptPayload(saved, payload));
    ASSERT_TRUE(cipher.startsWith("l1:"));
    // Here the compact JSON {"t":"nota"} takes 12 bytes, so the box is 12 + 12 + 16 = 40 bytes
    // long.
    const QByteArray box = QByteArray::fromBase64(cipher.mid(3).toLatin1());
    // nonce, then the compact JSON, then the tag
    EXPECT_EQ(box.size(), 12 + QJsonDocument(payload).toJson(QJsonDocument::Compact).size() + 16);
    EXPECT_EQ(d.open(saved, d.client.id(), cipher), payload);

    QByteArray tampered = box;
    // The JSON fills bytes 12 to 23 of the box, so byte 20 is cipher text: the nonce and the tag
    // stay intact and authentication has to catch the change.
    tampered[20] = char(tampered[20] ^ 1);
    const QString me = d.client.id();
    const QString peer = QStringLiteral("00000000-0000-0000-0000-0000000000aa");
    const QString body = QString::fromLatin1(QByteArray("x").toBase64());
    struct Case {
        const char* name;
        QString sender;
        QString cipher;
    };
    // The two rows with the own id as sender cover messages this device would have written itself.
    // The others, apart from the tampered self seal, come from a peer id that no one signed up
    // under.
    const Case cases[] = {
        {"tampered self seal", me, "l1:" + QString::fromLatin1(tampered.toBase64())},
        {"own pair message missing from the cache", me, "s1:2:" + body},
        {"own group message missing from the cache", me, "g1:" + body},
        {"pair text in four parts", peer, "s1:2:" + body + ":x"},
        {"pair text that is not Base64", peer, "s1:3:***"},
        {"unknown prefix", peer, "z9:" + body},
        {"empty", peer, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the own group message row gets a group chat. The choice hangs on the first letter
        // of its name together with the g1 prefix, so renaming rows can change which chat kind
        // they test.
        EXPECT_EQ(d.open(d.chat(c.name[0] == 'o' && c.cipher.startsWith("g1") ? "group" : "direct",
                                QStringLiteral("00000000-0000-0000-0000-000000000002"),
                                {{QStringLiteral("other_user_id"), peer}}),
                         c.sender, c.cipher),
                  std::nullopt);
    }
}

TEST_F(PayloadTest, SealingRefusesChatsWithoutARecipientOrWithChangedKeys) {
    Device d;
    Device other;
    const QString me = d.client.id();
    const QJsonObject payload{{QStringLiteral("t"), QStringLiteral("x")}};
    const QString mine = *d.core->myPublicKey();
    const QString theirs = *other.core->myPublicKey();
    struct Case {
        const char* name;
        ChatSummary chat;
        QString refusal;
    };
    // Each row breaks one condition. In the row made on another device the peer's key is right and
    // only the own entry differs; in the pinned row it is the other way round. The opening check
    // after the loop uses cases[1] by position, so keep the secret chat with a single key in
    // second place.
    const Case cases[] = {
        {"direct chat without other member", d.chat("direct"), E2eeCore::kNoRecipient},
        {"secret chat holding only my key",
         d.chat("secret", {}, {{QStringLiteral("secret_keys"), QJsonObject{{me, mine}}}}),
         E2eeCore::kNoRecipient},
        {"secret chat made on another device",
         d.chat("secret", {},
                {{QStringLiteral("secret_keys"), QJsonObject{{me, theirs}, {other.client.id(), theirs}}}}),
         E2eeCore::kSecretElsewhere},
        {"secret chat pinning a key the peer does not hold",
         d.chat("secret", {},
                {{QStringLiteral("secret_keys"), QJsonObject{{me, mine}, {other.client.id(), mine}}}}),
         E2eeCore::kPinChanged},
        {"peer without published keys",
         d.chat("direct", {},
                {{QStringLiteral("other_user_id"), QStringLiteral("00000000-0000-0000-0000-0000000000bb")}}),
         E2eeCore::kNotEncryptedYet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureText(d.core->encryptPayload(c.chat, payload)), c.refusal);
    }
    // Opening in a secret chat without other member gives none.
    EXPECT_EQ(d.open(cases[1].chat, other.client.id(), "s1:2:eA=="), std::nullopt);
}

// The pin holds for every message: a session built under one identity is not used once the secret
// chat fixes another, and a call seal for an expected key that is no longer published is refused.
TEST_F(PayloadTest, PinsAndExpectedKeysAreCheckedAtEveryMessage) {
    Device d;
    Device other;
    const QString me = d.client.id();
    const QString them = other.client.id();
    const QJsonObject payload{{QStringLiteral("t"), QStringLiteral("x")}};
    const QString theirs = *other.core->myPublicKey();
    // Both entries match what the two devices really hold, so the first seal succeeds and leaves a
    // session behind for the next step.
    const ChatSummary secret =
        d.chat("secret", {},
               {{QStringLiteral("secret_keys"), QJsonObject{{me, *d.core->myPublicKey()}, {them, theirs}}}});
    EXPECT_TRUE(run(d.core->encryptPayload(secret, payload)).startsWith("s1:3:"));
    // The same session, now under a chat that fixed a different key for the peer.
    const ChatSummary repinned =
        d.chat("secret", {},
               {{QStringLiteral("secret_keys"),
                 QJsonObject{{me, *d.core->myPublicKey()}, {them, *d.core->myPublicKey()}}}});
    // The own entry is still correct here, so the refusal can only come from the peer's changed
    // key.
    EXPECT_EQ(failureText(d.core->encryptPayload(repinned, payload)), E2eeCore::kPinChanged);

    const QByteArray callKey("clave de llamada");
    const QString sealed = run(d.core->sealForUser(them, callKey, theirs));
    // Opened on the other device with the sender's id. This success shows that the refusal below
    // is due to the expected key and not to a broken call seal.
    EXPECT_EQ(run(other.core->openFromUser(me, sealed, std::nullopt)), callKey);
    // Expects this device's own key for the other user. That user publishes a different one, so
    // nothing may be sealed.
    EXPECT_EQ(failureText(d.core->sealForUser(them, callKey, *d.core->myPublicKey())), E2eeCore::kKeyChanged);
}
