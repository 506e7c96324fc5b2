/*
 * Checks what editing, deleting, hiding and pinning do to messages on a live backend. SetUp signs
 * in a user with an encryption identity; the tests then fill chats with rows sent by the service,
 * written by hand or sent by others, and read the row again after a call. Chats with a bot keep
 * the text readable in body, chats with a Peer hold it in cipher, and the payloads cached by
 * E2eeService decide whether a sealed file message can be edited. Hidden messages live in the
 * local preferences instead of the message row.
 */
#include <QJsonDocument>

#include "app/services/chat_service.h"
#include "app/services/decrypted_message_cache.h"
#include "app/services/e2ee_service.h"
#include "app/utils.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_client.h"
#include "platform/prefs/prefs.h"
#include "tests/app/services/chat_service_fixture.h"
#include "tests/app/services/send_peer.h"

using namespace chat_fixture;
using send_peer::Peer;
using send_peer::sha;

namespace {

// The whole row as one JSON object, so that comparing two of them covers the columns all at once.
// A missing row gives an empty object.
QJsonObject rowOf(const QString& id) {
    return QJsonDocument::fromJson(
               serviceSql(QStringLiteral("select row_to_json(m) from messages m where id = '%1'").arg(id))
                   .toUtf8())
        .object();
}

Message messageOf(const QString& id) {
    return Message::fromMap(rowOf(id));
}

// Asks the storage table itself, since a message row can go on naming a path whose object is gone.
bool objectExists(const QString& path) {
    return serviceSql(
               QStringLiteral("select count(*) from storage.objects where bucket_id = 'attachments' and "
                              "name = '%1'")
                   .arg(path)) == QLatin1String("1");
}

// A null pointer means that the call succeeded and gives an empty string. The case tables use an
// empty error for the same thing, so one comparison covers success and failure.
QString failure(std::exception_ptr error) {
    return error ? errorText(error) : QString();
}

const QString kNotSender = QStringLiteral("Solo quien envió el mensaje puede cambiarlo");

class EditTest : public ChatServiceTest {
protected:
    void SetUp() override {
        ChatServiceTest::SetUp();
        me = signUp(QStringLiteral("Yo"));
        run(E2eeService::instance().ensureIdentity());
        // A failed ASSERT in SetUp keeps the test body from running, so nothing is sealed without
        // a usable identity.
        ASSERT_EQ(E2eeService::instance().ownership.value(), true);
    }

    // Marks all members as accepted by SQL, so a test does not have to act out the other side
    // accepting the chat.
    QString openChat(const QString& other) {
        const QString id = run(service().openDirect(other));
        serviceSql(
            QStringLiteral("update chat_members set status = 'accepted' where chat_id = '%1'").arg(id));
        return id;
    }

    // A sealed row this device stored without keeping its payload, as if sent from an older copy.
    QString sealedWithoutPayload(const ChatSummary& chat, const QString& kind, const QJsonObject& payload,
                                 const std::optional<QString>& path = std::nullopt) {
        // Encrypting and inserting by hand, instead of through sendText or sendAttachment, is what
        // leaves the payload out of this device's cache.
        const QString cipher = run(E2eeService::instance().encryptPayload(chat, payload));
        QJsonObject row{{QStringLiteral("chat_id"), chat.id()},
                        {QStringLiteral("sender_id"), me.id},
                        {QStringLiteral("kind"), kind},
                        {QStringLiteral("cipher"), cipher}};
        if (path) {
            row.insert(QStringLiteral("attachment_path"), *path);
            row.insert(QStringLiteral("attachment_name"), QStringLiteral("cifrado.bin"));
            row.insert(QStringLiteral("attachment_mime"), QStringLiteral("application/octet-stream"));
        }
        const QJsonObject stored = run(BackendClient::instance()
                                           .from(QStringLiteral("messages"))
                                           .insert(row)
                                           .select(QStringLiteral("id"))
                                           .single());
        return stored.value(QLatin1String("id")).toString();
    }

    User me;
};

}  // namespace

// Own or someone else's, sealed or plain, with or without the payload on this device.
TEST_F(EditTest, EditsChangeOnlyTheTextAndNeverLoseWhatTheyCannotReseal) {
    auto bot = backend_fixture::signedUpClient(QStringLiteral("Robot"));
    serviceSql(QStringLiteral("update profiles set is_bot = true where id = '%1'").arg(bot.id()));
    const QString plainChat = openChat(bot.id());
    Peer ana;
    ana.signUp(QStringLiteral("Ana"));
    const QString sealedChat = openChat(ana.id);
    const ChatSummary sealed = *run(service().chat(sealedChat));

    const QString plainOwn = run(service().sendText(plainChat, QStringLiteral("antes")));
    serviceSql(
        QStringLiteral("insert into messages (chat_id, sender_id, body) values ('%1', '%2', 'del robot')")
            .arg(plainChat, bot.id()));
    const QString plainOther =
        serviceSql(QStringLiteral("select id from messages where sender_id = '%1'").arg(bot.id()));
    // The 8-byte PNG signature and 500 more bytes make 508, the size the edited payload must still
    // report under "s".
    const QByteArray photo = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(500, 'p');
    const QString heldPicture = run(service().sendAttachment(
        sealedChat, PickedFile{QStringLiteral("a.pdf"), photo}, QStringLiteral("pie"), {}, false));
    // The text is all this payload holds, so an edit can build a complete new one without the old.
    const QString bareText =
        sealedWithoutPayload(sealed, QStringLiteral("text"), {{QStringLiteral("t"), "viejo"}});
    // The file's real name, type, size and key are kept in this cipher; the row just says
    // cifrado.bin. Resealing from the new text alone would lose the key and with it the file, so
    // the edit must be refused.
    const QJsonObject lostFile{{QStringLiteral("t"), "pie"},
                               {QStringLiteral("n"), "b.pdf"},
                               {QStringLiteral("m"), "application/pdf"},
                               {QStringLiteral("s"), 3},
                               {QStringLiteral("k"), run(E2eeService::instance().newKey())}};
    const QString barePicture = sealedWithoutPayload(sealed, QStringLiteral("file"), lostFile,
                                                     sealedChat + QStringLiteral("/1_cifrado.bin"));
    const QString sealedOther = ana.must(QStringLiteral("send %1 de Ana").arg(sealedChat)).section(' ', 0, 0);
    // Opening it here leaves its payload in this device's cache.
    ASSERT_TRUE(run(E2eeService::instance().decryptPayload(sealed, messageOf(sealedOther))).has_value());

    // passSealed tells whether the message itself goes to editMessage along with its id; without
    // it the call is an edit of plain text.
    struct Case {
        const char* name;
        QString id;
        bool passSealed;
        QString error;  // empty: the edit goes through
    };
    // heldPicture appears twice, and the order matters little but is visible: the third case edits
    // it for good, the last tries the same sealed row without its message. That must be refused,
    // since a plain edit writes readable text into body.
    const Case cases[] = {
        {"plain, own", plainOwn, false, {}},
        {"plain, someone else's", plainOther, false, kNotSender},
        {"sealed, own, payload held", heldPicture, true, {}},
        {"sealed, own, text, payload not held", bareText, true, {}},
        {"sealed, own, file, payload not held", barePicture, true,
         ChatService::kSealedEditUnavailableSentence},
        {"sealed, someone else's, payload held", sealedOther, true, kNotSender},
        {"sealed row edited as plain", heldPicture, false, ChatService::kSealedNeedsContentSentence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read inside the loop, because heldPicture's row has already changed once when its second
        // case starts.
        const QJsonObject before = rowOf(c.id);
        const std::optional<Message> message =
            c.passSealed ? std::optional<Message>(messageOf(c.id)) : std::nullopt;
        const QString text = QStringLiteral("nuevo ") + QString::fromUtf8(c.name);
        EXPECT_EQ(failure(backend_fixture::failureOf(service().editMessage(c.id, text, message))), c.error);
        const QJsonObject after = rowOf(c.id);
        if (!c.error.isEmpty()) {
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_FALSE(after.value(QLatin1String("edited_at")).isNull());
        if (!c.passSealed) {
            EXPECT_EQ(after.value(QLatin1String("body")).toString(), text);
            continue;
        }
        // The new text must not end up readable in the row; it belongs in a new cipher.
        EXPECT_TRUE(after.value(QLatin1String("body")).isNull());
        EXPECT_NE(after.value(QLatin1String("cipher")), before.value(QLatin1String("cipher")));
        const Message edited = Message::fromMap(after);
        // The payload is cached under the bare id and under a key built from the id and the edit
        // time. Both must hold the new text, or a lookup by one of them would show the old message
        // or none.
        const auto bare = E2eeService::instance().cached(c.id);
        ASSERT_TRUE(bare.has_value());
        EXPECT_EQ(E2eeService::instance().cached(DecryptedMessageCache::cacheKey(c.id, edited.editedAt())),
                  bare);
        EXPECT_EQ(bare->value(QLatin1String("t")).toString(), text);
        // The checks above read this device's cache. Here the peer opens the stored cipher, which
        // shows that the text was sealed for her as well.
        const QJsonObject opened = ana.openAll(sealedChat).value(c.id);
        EXPECT_EQ(opened.value(QLatin1String("t")).toString(), text);
        if (c.id == heldPicture) {
            // Only the text changed: the file still opens under the key the payload kept.
            EXPECT_EQ(opened.value(QLatin1String("n")).toString(), QStringLiteral("a.pdf"));
            EXPECT_EQ(opened.value(QLatin1String("s")).toInteger(), photo.size());
            EXPECT_EQ(opened.value(QLatin1String("file")).toString(), sha(photo));
        } else {
            EXPECT_EQ(bare->keys(), QStringList{QStringLiteral("t")});
        }
    }
    // The id has the right form but no row, so the error comes from the missing message and not
    // from a malformed id.
    EXPECT_EQ(failure(backend_fixture::failureOf(
                  service().editMessage(QStringLiteral("00000000-0000-4000-8000-000000000009"), "x"))),
              ChatService::kMessageNotFoundSentence);
}

// Deleting marks the row and removes one's own object only; a forwarded copy keeps its own.
TEST_F(EditTest, DeletingRemovesOnlyTheOwnObjectAndKeepsForwardedCopies) {
    auto bot = backend_fixture::signedUpClient(QStringLiteral("Robot"));
    serviceSql(QStringLiteral("update profiles set is_bot = true where id = '%1'").arg(bot.id()));
    const QString chat = openChat(bot.id());
    const QByteArray bytes = QByteArray("%PDF-1.4 ") + QByteArray(300, 'x');
    const QString own =
        run(service().sendAttachment(chat, PickedFile{QStringLiteral("a.pdf"), bytes}, {}, {}, false));
    // Forwarded into the same chat while the original still exists. The copy must point at an
    // object of its own, because deleting the original below removes the first one.
    const QString copy = run(service().forward(messageOf(own), chat));
    const QString gone =
        run(service().sendAttachment(chat, PickedFile{QStringLiteral("b.pdf"), bytes}, {}, {}, false));
    const QString gonePath = *messageOf(gone).attachmentPath();
    // With the object removed behind the service's back, deleteMessage still has to mark the row
    // although there is no file left to remove.
    serviceSql(QStringLiteral("delete from storage.objects where bucket_id = 'attachments' and name = '%1'")
                   .arg(gonePath));
    const QString botPath = chat + QStringLiteral("/9_robot.pdf");
    UploadOptions options;
    run(bot.backend->storage(QStringLiteral("attachments")).upload(botPath, bytes, options));
    const QJsonObject botRow{{QStringLiteral("chat_id"), chat},
                             {QStringLiteral("sender_id"), bot.id()},
                             {QStringLiteral("kind"), "file"},
                             {QStringLiteral("attachment_path"), botPath},
                             {QStringLiteral("attachment_name"), "robot.pdf"}};
    const QString other = run(bot.backend->from(QStringLiteral("messages"))
                                  .insert(botRow)
                                  .select(QStringLiteral("id"))
                                  .single())
                              .value(QLatin1String("id"))
                              .toString();

    // objectLeft is what storage should hold after the call. For "gone" it is false from the
    // start, for "own" the call has to make it so.
    struct Case {
        const char* name;
        QString id;
        QString error;
        bool objectLeft;
    };
    const Case cases[] = {
        {"own, with its object", own, {}, false},
        {"own, object already gone", gone, {}, false},
        {"someone else's", other, kNotSender, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the delete, so the path for the storage check does not depend on what the
        // call leaves in the row.
        const Message m = messageOf(c.id);
        EXPECT_EQ(failure(backend_fixture::failureOf(service().deleteMessage(m))), c.error);
        // The row stays in the table and is just flagged, so "deleted" must be true exactly when
        // no error is expected.
        EXPECT_EQ(rowOf(c.id).value(QLatin1String("deleted")).toBool(), c.error.isEmpty());
        EXPECT_EQ(objectExists(*m.attachmentPath()), c.objectLeft);
    }
    const Message kept = messageOf(copy);
    EXPECT_TRUE(objectExists(*kept.attachmentPath()));
    EXPECT_EQ(run(service().attachmentBytes(kept)), bytes);
}

TEST_F(EditTest, HiddenMessagesArePerUserAndStoredOnce) {
    // The user id is part of the key, so accounts on the same device keep separate lists.
    const QString key = ChatService::kHiddenMessagesPrefPrefix + me.id;
    EXPECT_FALSE(service().isHiddenForMe(QStringLiteral("m1")));
    // Hiding works on the id alone: "m1" is no stored message, and no row is needed. Hiding m1
    // twice and m2 once gives the list m1, m2.
    run(service().hideMessageForMe(QStringLiteral("m1")));
    run(service().hideMessageForMe(QStringLiteral("m1")));
    run(service().hideMessageForMe(QStringLiteral("m2")));
    EXPECT_EQ(Prefs::instance().getStringList(key),
              QStringList({QStringLiteral("m1"), QStringLiteral("m2")}));
    EXPECT_TRUE(service().isHiddenForMe(QStringLiteral("m1")));

    // After a restart nothing is hidden until the set is loaded again.
    service().hiddenIds.reset();
    EXPECT_FALSE(service().isHiddenForMe(QStringLiteral("m1")));
    run(service().loadHiddenMessages());
    EXPECT_TRUE(service().isHiddenForMe(QStringLiteral("m2")));

    run(service().signOut());
    signUp(QStringLiteral("Otra"));
    run(service().loadHiddenMessages());
    // The new account loads the list under its own key, where m1 was never written.
    EXPECT_FALSE(service().isHiddenForMe(QStringLiteral("m1")));
}

TEST_F(EditTest, PinningSetsAndClearsTheFlag) {
    auto bot = backend_fixture::signedUpClient(QStringLiteral("Robot"));
    serviceSql(QStringLiteral("update profiles set is_bot = true where id = '%1'").arg(bot.id()));
    const QString chat = openChat(bot.id());
    const QString id = run(service().sendText(chat, QStringLiteral("fijado")));
    // Both states are read back from the table, so the check does not rest on what the service
    // remembers.
    run(service().setMessagePinned(id, true));
    EXPECT_TRUE(rowOf(id).value(QLatin1String("pinned")).toBool());
    run(service().setMessagePinned(id, false));
    EXPECT_FALSE(rowOf(id).value(QLatin1String("pinned")).toBool());
}
