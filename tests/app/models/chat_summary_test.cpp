/*
 * Checks how a chat row becomes a summary and what the summary derives from it: title, encryption,
 * rights, waiting state and the preview line of the chat list. Rows are written as JSON and go
 * through fromMap, and the answers are compared with tables of cases. Previews of sealed messages
 * also depend on two static hooks that look up decrypted text and files by message id; the preview
 * fixture installs them before its tests and clears them afterwards, since they are shared by all
 * summaries.
 */
#include "app/models/chat_summary.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include "tests/app/models/row_fixture.h"

using namespace row_fixture;

namespace {

// Gives the keys values that differ from the defaults where a default would hide a key that is
// never read, such as role "admin" instead of "member". The status is the exception: "accepted" is
// also what a missing status gives.
const char kComplete[] = R"({
  "id":"c1","kind":"direct","title":"Ana","avatar_url":"https://x/a.png","other_user_id":"u2",
  "last_body":"hola","last_kind":"text","last_at":"2024-07-01T10:00:00+00:00","last_sender":"u2",
  "unread":3,"muted":true,"pinned":true,"role":"admin","member_count":2,"description":"d",
  "invite_code":"inv","archived":true,"ttl_seconds":3600,"secret_keys":{"u1":"k1","u2":"k2"},
  "status":"accepted","other_status":"pending","cleared_at":"2024-01-15T10:00:00Z",
  "muted_until":"2024-07-02T00:00:00Z","unread_mentions":1,"protected":true,"community_id":"co",
  "public_username":"pub","e2ee":true,"last_id":"m9","last_deleted":true,"last_read_by_other":true
})";

TEST(ChatSummaryTest, CompleteRow) {
    const ChatSummary c = ChatSummary::fromMap(row(kComplete));
    EXPECT_EQ(c.id(), QStringLiteral("c1"));
    EXPECT_EQ(c.kind(), ChatKind::direct);
    EXPECT_EQ(c.title(), QStringLiteral("Ana"));
    EXPECT_EQ(c.avatarUrl(), QStringLiteral("https://x/a.png"));
    EXPECT_EQ(c.otherUserId(), QStringLiteral("u2"));
    EXPECT_EQ(c.lastBody(), QStringLiteral("hola"));
    EXPECT_EQ(c.lastKind(), QStringLiteral("text"));
    EXPECT_EQ(c.lastAt(), madrid(2024, 7, 1, 12, 0));
    EXPECT_EQ(c.lastSender(), QStringLiteral("u2"));
    EXPECT_EQ(c.unread(), 3);
    EXPECT_TRUE(c.muted());
    EXPECT_TRUE(c.pinned());
    EXPECT_EQ(c.role(), QStringLiteral("admin"));
    EXPECT_EQ(c.memberCount(), 2);
    EXPECT_EQ(c.description(), QStringLiteral("d"));
    EXPECT_EQ(c.inviteCode(), QStringLiteral("inv"));
    EXPECT_TRUE(c.archived());
    EXPECT_EQ(c.ttlSeconds(), 3600);
    EXPECT_EQ(c.secretKeys().value(QStringLiteral("u2")), QStringLiteral("k2"));
    EXPECT_EQ(c.status(), QStringLiteral("accepted"));
    EXPECT_EQ(c.otherStatus(), QStringLiteral("pending"));
    // A winter date, so 10:00 UTC is 11:00 in Madrid, while the July times in this row move by two
    // hours.
    EXPECT_EQ(c.clearedAt(), madrid(2024, 1, 15, 11, 0));
    EXPECT_EQ(c.mutedUntil(), madrid(2024, 7, 2, 2, 0));
    EXPECT_EQ(c.unreadMentions(), 1);
    EXPECT_TRUE(c.isProtected());
    EXPECT_EQ(c.communityId(), QStringLiteral("co"));
    EXPECT_EQ(c.publicUsername(), QStringLiteral("pub"));
    EXPECT_TRUE(c.e2ee());
    EXPECT_EQ(c.lastId(), QStringLiteral("m9"));
    EXPECT_TRUE(c.lastDeleted());
    EXPECT_TRUE(c.lastReadByOther());
    // Derived, not stored: the chat is direct and the other side's status is "pending".
    EXPECT_TRUE(c.awaitingAcceptance());
}

TEST(ChatSummaryTest, RowWithOnlyTheId) {
    // A row without last_at takes the current time, so the clock is read first to give a lower
    // bound.
    const QDateTime before = QDateTime::currentDateTime();
    const ChatSummary c = ChatSummary::fromMap(row(R"({"id":"c"})"));
    EXPECT_EQ(c.kind(), ChatKind::group);
    EXPECT_EQ(c.title(), QStringLiteral("Chat"));
    // These getters return optionals, so one condition can show that they are all empty. A default
    // slipped into one of them, even an empty text, would make the condition true.
    EXPECT_FALSE(c.avatarUrl() || c.otherUserId() || c.lastBody() || c.lastKind() || c.lastSender() ||
                 c.inviteCode() || c.ttlSeconds() || c.otherStatus() || c.clearedAt() || c.mutedUntil() ||
                 c.communityId() || c.publicUsername() || c.lastId());
    EXPECT_GE(c.lastAt(), before);
    EXPECT_EQ(c.unread(), 0);
    EXPECT_EQ(c.role(), QStringLiteral("member"));
    EXPECT_EQ(c.memberCount(), 1);
    EXPECT_EQ(c.description(), QString());
    EXPECT_TRUE(c.secretKeys().isEmpty());
    EXPECT_EQ(c.status(), QStringLiteral("accepted"));
    EXPECT_EQ(c.unreadMentions(), 0);
    EXPECT_FALSE(c.muted() || c.pinned() || c.archived() || c.isProtected() || c.e2ee() || c.lastDeleted() ||
                 c.lastReadByOther());
    // Without a last_kind there is no last message, and the preview says so instead of showing an
    // empty line.
    EXPECT_EQ(c.preview(QStringLiteral("me")), QStringLiteral("Sin mensajes todavía"));
}

TEST(ChatSummaryTest, RequiredKeysAndTypes) {
    const QJsonObject complete = row(kComplete);
    expectRequired<ChatSummary>(complete, {"id"});
    // Several of these are near misses: the text "3" for a number, the text "false" and the number
    // 1 for booleans, and a text that is not a date.
    expectTypeChecked<ChatSummary>(complete, {{"kind", 3},
                                              {"title", false},
                                              {"unread", QStringLiteral("3")},
                                              {"muted", QStringLiteral("false")},
                                              {"last_at", QStringLiteral("nunca")},
                                              {"ttl_seconds", QJsonArray{}},
                                              {"e2ee", 1}});
    // A secret_keys value that is not a map reads as no pinned keys; values become texts.
    EXPECT_TRUE(ChatSummary::fromMap(with(complete, "secret_keys", QJsonArray{1})).secretKeys().isEmpty());
    // The number 12 in the map is read as the text "12" and not dropped.
    EXPECT_EQ(ChatSummary::fromMap(with(complete, "secret_keys", row(R"({"u1":12})")))
                  .secretKeys()
                  .value(QStringLiteral("u1")),
              QStringLiteral("12"));
}

// Saved chats are titled "Notas" whatever the row says. Secret chats are encrypted even if the row
// says e2ee false; other kinds follow the row. An unknown, null or differently cased kind becomes
// a group, so a new kind name in the data still gives a usable chat.
TEST(ChatSummaryTest, KindTitleAndEncryptionRules) {
    const struct {
        const char* json;
        ChatKind kind;
        const char* title;
        bool e2ee;
    } cases[] = {
        {R"({"id":"c"})", ChatKind::group, "Chat", false},
        {R"({"id":"c","title":"Amigos"})", ChatKind::group, "Amigos", false},
        {R"({"id":"c","kind":"saved","title":"Otra cosa"})", ChatKind::saved, "Notas", false},
        {R"({"id":"c","kind":"secret","e2ee":false})", ChatKind::secret, "Chat", true},
        {R"({"id":"c","kind":"secret"})", ChatKind::secret, "Chat", true},
        {R"({"id":"c","kind":"channel","e2ee":true})", ChatKind::channel, "Chat", true},
        {R"({"id":"c","kind":"Direct"})", ChatKind::group, "Chat", false},  // names are case-sensitive
        {R"({"id":"c","kind":"nuevo"})", ChatKind::group, "Chat", false},
        {R"({"id":"c","kind":null})", ChatKind::group, "Chat", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const ChatSummary s = ChatSummary::fromMap(row(c.json));
        EXPECT_EQ(s.kind(), c.kind);
        EXPECT_EQ(s.title(), QString::fromUtf8(c.title));
        EXPECT_EQ(s.e2ee(), c.e2ee);
    }
    // The same rules hold for summaries that services build themselves.
    const ChatSummary built(
        {.id = QStringLiteral("c"), .kind = ChatKind::secret, .title = QStringLiteral("x")});
    // Nothing here sets e2ee, so the true comes from the kind. The rule therefore has to apply in
    // the constructor too and not just while a row is parsed.
    EXPECT_TRUE(built.e2ee());
    EXPECT_EQ(ChatSummary({.id = QStringLiteral("c"), .kind = ChatKind::saved}).title(),
              QStringLiteral("Notas"));
}

// An owner also counts as admin, and a pending status makes the chat a request. Posting is blocked
// in a request, and in a channel it needs an admin. Pinning and setting the lifetime need an
// admin, a one-to-one chat or the saved chat. Protecting follows the same rule except that the
// saved chat never allows it, not even to its owner.
TEST(ChatSummaryTest, Rights) {
    const struct {
        const char* kind;
        const char* role;
        const char* status;
        // The values in the rows are positional, so a new right must be added at the same place in
        // this list and in all rows. A request blocks posting alone: the pending channel owner
        // cannot post but can still pin, set the lifetime and protect.
        bool oneToOne, owner, admin, request, canPost, canPin, canSetTtl, canProtect;
    } cases[] = {
        {"channel", "member", "accepted", false, false, false, false, false, false, false, false},
        {"channel", "admin", "accepted", false, false, true, false, true, true, true, true},
        {"channel", "owner", "accepted", false, true, true, false, true, true, true, true},
        {"channel", "owner", "pending", false, true, true, true, false, true, true, true},
        {"group", "member", "accepted", false, false, false, false, true, false, false, false},
        {"group", "admin", "accepted", false, false, true, false, true, true, true, true},
        {"group", "member", "pending", false, false, false, true, false, false, false, false},
        {"direct", "member", "accepted", true, false, false, false, true, true, true, true},
        {"direct", "member", "pending", true, false, false, true, false, true, true, true},
        {"secret", "member", "accepted", true, false, false, false, true, true, true, true},
        {"saved", "owner", "accepted", false, true, true, false, true, true, true, false},
        {"saved", "member", "accepted", false, false, false, false, true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + "/" + c.role + "/" + c.status);
        // Builds the row by joining text, so kind, role and status must not contain quotes or
        // backslashes.
        const ChatSummary s =
            ChatSummary::fromMap(row((QByteArray(R"({"id":"c","kind":")") + c.kind + R"(","role":")" +
                                      c.role + R"(","status":")" + c.status + "\"}")
                                         .constData()));
        EXPECT_EQ(s.isOneToOne(), c.oneToOne);
        EXPECT_EQ(s.isOwner(), c.owner);
        EXPECT_EQ(s.isAdmin(), c.admin);
        EXPECT_EQ(s.isRequest(), c.request);
        EXPECT_EQ(s.canPost(), c.canPost);
        EXPECT_EQ(s.canPin(), c.canPin);
        EXPECT_EQ(s.canSetTtl(), c.canSetTtl);
        EXPECT_EQ(s.canProtect(), c.canProtect);
    }
}

// The state exists just for one-to-one chats whose other side has a status other than "accepted".
// A rejection therefore counts as waiting too, while a missing status or a group does not.
TEST(ChatSummaryTest, AwaitingAcceptance) {
    const struct {
        const char* json;
        bool awaiting;
    } cases[] = {
        {R"({"id":"c","kind":"direct","other_status":"pending"})", true},
        {R"({"id":"c","kind":"secret","other_status":"rejected"})", true},
        {R"({"id":"c","kind":"direct","other_status":"accepted"})", false},
        {R"({"id":"c","kind":"direct"})", false},
        {R"({"id":"c","kind":"group","other_status":"pending"})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChatSummary::fromMap(row(c.json)).awaitingAcceptance(), c.awaiting) << c.json;
    }
}

// Stands in for the encryption service's map of decrypted payloads.
class ChatPreviewTest : public ::testing::Test {
protected:
    // The hooks are static members, so this changes previews for the whole process until TearDown
    // runs.
    void SetUp() override {
        ChatSummary::sealedTextOf = [](const QString& id) -> std::optional<QString> {
            // Contains bold marks and a line break so that the tests can see both disappear: the
            // preview reads "secreto abierto".
            if (id == QLatin1String("t1")) return QStringLiteral("**secreto**\nabierto");
            // Both files have a caption, but it shows up just for the video. The document f1 is
            // previewed by its file name.
            if (id == QLatin1String("v1") || id == QLatin1String("f1")) return QStringLiteral("pie");
            return std::nullopt;
        };
        ChatSummary::sealedFileOf = [](const QString& id) -> std::optional<ChatSummary::SealedFile> {
            // No MIME type here, so the file is recognised as a video from its extension, and the
            // upper case must not matter.
            if (id == QLatin1String("v1"))
                return ChatSummary::SealedFile{QStringLiteral("peli.MP4"), std::nullopt};
            // The opposite case: the name says nothing about the content, so the MIME type has to
            // decide. There is no text for this id, so the preview has no caption.
            if (id == QLatin1String("w1")) {
                return ChatSummary::SealedFile{QStringLiteral("x.bin"), QStringLiteral("video/webm")};
            }
            if (id == QLatin1String("f1")) {
                return ChatSummary::SealedFile{QStringLiteral("informe.pdf"),
                                               QStringLiteral("application/pdf")};
            }
            return std::nullopt;
        };
    }
    void TearDown() override {
        // Left in place, the hooks would answer for the same ids in later tests.
        ChatSummary::sealedTextOf = nullptr;
        ChatSummary::sealedFileOf = nullptr;
    }
};

// The checks follow an order. A system message shows its body, without a sender and even if marked
// deleted. Then comes deletion, with its own wording for the viewer's messages. The rest depends
// on the kind of message, with "Tú: " in front when the viewer sent it, except in the saved chat,
// where there is no one else.
TEST_F(ChatPreviewTest, Preview) {
    // In plain chats the row's body is used and the hooks are ignored, so a file with id v1 is
    // just "Archivo". Bold marks are removed from texts but stay in event titles. An empty caption
    // leaves no trailing separator. In sealed chats the row's body is ignored except for system
    // messages: a text without a decrypted payload shows the lock line, and a file without one
    // falls back to "Archivo".
    const struct {
        const char* json;
        const char* expected;
    } cases[] = {
        {R"({"id":"c","kind":"channel"})", "Canal creado"},
        {R"({"id":"c","kind":"group"})", "Sin mensajes todavía"},
        // Deleted messages
        {R"({"id":"c","last_kind":"text","last_sender":"me","last_deleted":true})",
         "🚫 Eliminaste este mensaje"},
        {R"({"id":"c","last_kind":"text","last_sender":"u2","last_deleted":true})", "🚫 Mensaje eliminado"},
        {R"({"id":"c","last_kind":"system","last_body":"Ana se unió","last_deleted":true,"last_sender":"me"})",
         "Ana se unió"},
        // Plain chats
        {R"({"id":"c","last_kind":"text","last_body":"hola **tú**","last_sender":"me"})", "Tú: hola tú"},
        {R"({"id":"c","kind":"saved","last_kind":"text","last_body":"nota","last_sender":"me"})", "nota"},
        {R"({"id":"c","last_kind":"text","last_sender":"u2"})", "Mensaje eliminado"},
        {R"({"id":"c","last_kind":"image","last_body":"playa","last_sender":"u2"})", "Foto · playa"},
        {R"({"id":"c","last_kind":"image","last_body":"","last_sender":"me"})", "Tú: Foto"},
        {R"({"id":"c","last_kind":"file","last_body":"x","last_id":"v1"})", "Archivo"},
        {R"({"id":"c","last_kind":"voice","last_sender":"me"})", "Tú: Nota de voz"},
        {R"({"id":"c","last_kind":"poll","last_body":"¿Cine?"})", "Encuesta: ¿Cine?"},
        {R"({"id":"c","last_kind":"poll"})", "Encuesta"},
        {R"({"id":"c","last_kind":"event","last_body":"**Cena**"})", "📅 **Cena**"},
        {R"({"id":"c","last_kind":"event"})", "📅 Evento"},
        {R"({"id":"c","last_kind":"location"})", "📍 Ubicación"},
        {R"({"id":"c","last_kind":"sticker","last_sender":"me"})", "Tú: Sticker"},
        {R"({"id":"c","last_kind":"video_note"})", "Nota de vídeo"},
        {R"({"id":"c","last_kind":"system","last_sender":"me"})", ""},
        // Sealed chats read the text from the decrypted payloads
        {R"({"id":"c","e2ee":true,"last_kind":"text","last_id":"t1","last_body":"cifrado"})",
         "secreto abierto"},
        {R"({"id":"c","e2ee":true,"last_kind":"text","last_id":"nope","last_sender":"me"})",
         "Tú: 🔒 Mensaje cifrado"},
        {R"({"id":"c","kind":"secret","last_kind":"text","last_body":"cifrado"})", "🔒 Mensaje cifrado"},
        {R"({"id":"c","e2ee":true,"last_kind":"file","last_id":"v1"})", "Vídeo · pie"},
        {R"({"id":"c","e2ee":true,"last_kind":"file","last_id":"w1"})", "Vídeo"},
        {R"({"id":"c","e2ee":true,"last_kind":"file","last_id":"f1","last_sender":"me"})",
         "Tú: 📎 informe.pdf"},
        {R"({"id":"c","e2ee":true,"last_kind":"file","last_id":"nope"})", "Archivo"},
        {R"({"id":"c","e2ee":true,"last_kind":"image","last_id":"t1"})", "Foto · secreto abierto"},
        {R"({"id":"c","e2ee":true,"last_kind":"system","last_body":"Aviso","last_id":"t1"})", "Aviso"},
    };
    for (const auto& c : cases) {
        // The argument is the viewer's user id. Rows whose last_sender is "me" count as the
        // viewer's own; "u2" or no sender gives no prefix.
        EXPECT_EQ(ChatSummary::fromMap(row(c.json)).preview(QStringLiteral("me")),
                  QString::fromUtf8(c.expected))
            << c.json;
    }
}

TEST_F(ChatPreviewTest, WithoutHooksSealedMessagesStayClosed) {
    // Called by hand to drop the hooks that SetUp has just installed. The framework calls it again
    // after the test, which merely assigns null twice.
    TearDown();
    // The ids t1 and v1 have payloads when the hooks are set, so the closed previews below come
    // from the missing hooks and not from unknown ids. An unset hook must be treated like one that
    // finds nothing, not called.
    const ChatSummary text =
        ChatSummary::fromMap(row(R"({"id":"c","e2ee":true,"last_kind":"text","last_id":"t1"})"));
    EXPECT_EQ(text.preview(QStringLiteral("me")), QStringLiteral("🔒 Mensaje cifrado"));
    const ChatSummary file =
        ChatSummary::fromMap(row(R"({"id":"c","e2ee":true,"last_kind":"file","last_id":"v1"})"));
    EXPECT_EQ(file.preview(QStringLiteral("me")), QStringLiteral("Archivo"));
}

}  // namespace
