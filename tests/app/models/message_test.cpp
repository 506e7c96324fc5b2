/*
 * Exercises Message from row to display: fromMap parses a JSON object, the kind tests and expiry
 * derive answers from the parsed fields, previewText picks a one-line summary, and withPlain makes
 * a copy with decrypted content. Top-level values are checked strictly, while values inside meta
 * fall back to defaults. Most tests are tables whose rows are turned into messages by minimal, or
 * by with when only meta changes. Expected clock times assume that local time is Madrid time.
 */
#include "app/models/message.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include "tests/app/models/row_fixture.h"

using namespace row_fixture;

namespace {

// Values are picked to be awkward: the size does not fit in 32 bits, the extension is upper-case,
// and the generic MIME type leaves the name as the only sign of a video. The timestamps use both Z
// and +00:00 for UTC.
const char kComplete[] = R"({
  "id":"m1","chat_id":"c1","sender_id":"u1","kind":"file","body":"**hola**",
  "attachment_path":"c1/a.mov","attachment_name":"a.MOV","attachment_size":3000000000,
  "attachment_mime":"application/octet-stream","reply_to":"m0","forwarded_from":"Ana",
  "pinned":true,"deleted":false,"edited_at":"2024-07-01T10:05:00Z","created_at":"2024-07-01T10:00:00+00:00",
  "meta":{"duration_ms":1500},"view_once":true,"expires_at":"2024-01-15T10:00:00Z","cipher":"s1:abc","views":4
})";

// The extra text is pasted right after the closing quote of kind, so it must be empty or start
// with a comma. For example, "image" with ,"attachment_path":"p" ends as
// "kind":"image","attachment_path":"p"}. Nothing is escaped, so both arguments must already be
// valid inside JSON.
Message minimal(const char* kind, const char* extra = "") {
    QByteArray json =
        QByteArray(R"({"id":"m","chat_id":"c","sender_id":"u","kind":")") + kind + "\"" + extra + "}";
    return Message::fromMap(row(json.constData()));
}

TEST(MessageTest, CompleteRow) {
    const Message m = Message::fromMap(row(kComplete));
    EXPECT_EQ(m.id(), QStringLiteral("m1"));
    EXPECT_EQ(m.chatId(), QStringLiteral("c1"));
    EXPECT_EQ(m.senderId(), QStringLiteral("u1"));
    EXPECT_EQ(m.kind(), QStringLiteral("file"));
    EXPECT_EQ(m.body(), QStringLiteral("**hola**"));
    EXPECT_EQ(m.attachmentPath(), QStringLiteral("c1/a.mov"));
    EXPECT_EQ(m.attachmentName(), QStringLiteral("a.MOV"));
    // 3000000000 is above 2147483647, so a size that passed through a 32-bit int would fail here.
    EXPECT_EQ(m.attachmentSize(), qint64(3000000000));
    EXPECT_EQ(m.attachmentMime(), QStringLiteral("application/octet-stream"));
    EXPECT_EQ(m.replyTo(), QStringLiteral("m0"));
    EXPECT_EQ(m.forwardedFrom(), QStringLiteral("Ana"));
    EXPECT_TRUE(m.pinned());
    EXPECT_FALSE(m.deleted());
    EXPECT_EQ(m.editedAt(), madrid(2024, 7, 1, 12, 5));
    EXPECT_EQ(m.createdAt(), madrid(2024, 7, 1, 12, 0));
    EXPECT_EQ(m.createdAt().timeSpec(), Qt::LocalTime);
    // The January instant moves by one hour and the July ones above by two, which rules out a
    // fixed offset.
    EXPECT_EQ(m.expiresAt(), madrid(2024, 1, 15, 11, 0));
    EXPECT_EQ(m.meta().value(QStringLiteral("duration_ms")).toInt(), 1500);
    EXPECT_TRUE(m.viewOnce());
    EXPECT_EQ(m.cipher(), QStringLiteral("s1:abc"));
    EXPECT_EQ(m.views(), 4);
    EXPECT_TRUE(m.isVideo());  // upper-case .MOV
    // The duration comes from duration_ms inside meta, not from a column of its own.
    EXPECT_EQ(m.durationMs(), 1500);
}

TEST(MessageTest, RowWithOnlyRequiredKeys) {
    // A missing created_at reads as the current time. The clock is sampled on both sides of
    // fromMap, so the test can bound the value without knowing it exactly.
    const QDateTime before = QDateTime::currentDateTime();
    const Message m = Message::fromMap(row(R"({"id":"m","chat_id":"c","sender_id":"u"})"));
    const QDateTime after = QDateTime::currentDateTime();
    EXPECT_EQ(m.kind(), QStringLiteral("text"));
    // These accessors return optionals, so a present but empty or zero value would also fail here.
    EXPECT_FALSE(m.body() || m.attachmentPath() || m.attachmentName() || m.attachmentSize() ||
                 m.attachmentMime() || m.replyTo() || m.forwardedFrom() || m.editedAt() || m.expiresAt() ||
                 m.cipher());
    EXPECT_FALSE(m.pinned() || m.deleted() || m.viewOnce());
    EXPECT_TRUE(m.meta().isEmpty());
    EXPECT_EQ(m.views(), 0);
    EXPECT_GE(m.createdAt(), before);
    EXPECT_LE(m.createdAt(), after);
    // Without expires_at a message does not expire.
    EXPECT_FALSE(m.isExpired());
    // Nulls read like missing keys.
    const Message n = Message::fromMap(row(R"({"id":"m","chat_id":"c","sender_id":"u","body":null,"meta":null,
                                               "views":null,"pinned":null,"edited_at":null})"));
    EXPECT_FALSE(n.body().has_value());
    EXPECT_EQ(n.views(), 0);
    EXPECT_FALSE(n.editedAt().has_value());
}

TEST(MessageTest, RequiredKeysAndTypes) {
    const QJsonObject complete = row(kComplete);
    expectRequired<Message>(complete, {"id", "chat_id", "sender_id"});
    // Being optional does not make a key lenient: kind, created_at and views have defaults when
    // missing, yet a value of the wrong type or an unreadable date is refused. Numbers written as
    // text, such as "12" or "3", are not converted.
    expectTypeChecked<Message>(complete, {{"kind", 5},
                                          {"body", 5},
                                          {"attachment_size", QStringLiteral("12")},
                                          {"pinned", QStringLiteral("yes")},
                                          {"view_once", 1},
                                          {"edited_at", 5},
                                          {"created_at", QStringLiteral("mañana")},
                                          {"views", QStringLiteral("3")},
                                          {"cipher", QJsonArray{}}});
    // A meta that is not a map reads as empty instead of failing.
    EXPECT_TRUE(Message::fromMap(with(complete, "meta", QStringLiteral("x"))).meta().isEmpty());
}

// Unlike the columns, a bad entry in meta must not make the whole message unreadable. Each
// accessor falls back on its own: 0 for the duration, an empty list for the options, false for
// anonymous.
TEST(MessageTest, MetaValuesOfTheWrongTypeReadAsAbsent) {
    const struct {
        const char* meta;
        // Reals lose their fraction, so 2500.9 gives 2500. 1e300 does not fit in a qint64 and
        // reads as 0.
        qint64 duration;
        // Lists are filtered element by element: 3 and false become the texts "3" and "false",
        // while null, maps and nested lists are dropped. Of six elements in the last case, three
        // remain.
        QStringList options;
        bool anonymous;
    } cases[] = {
        {R"({})", 0, {}, false},
        {R"({"duration_ms":2500.9,"options":["a","b"],"anonymous":true})", 2500, {"a", "b"}, true},
        {R"({"duration_ms":"2500","options":"a,b","anonymous":"true"})", 0, {}, false},
        {R"({"duration_ms":null,"options":{"0":"a"},"anonymous":1})", 0, {}, false},
        {R"({"duration_ms":1e300,"options":["a",null,{"x":1},["b"],3,false]})",
         0,
         {"a", "3", "false"},
         false},
    };
    for (const auto& c : cases) {
        // The trace adds the meta text to a failure, which otherwise would not tell which table
        // row broke.
        SCOPED_TRACE(c.meta);
        const Message m = Message::fromMap(
            with(row(R"({"id":"m","chat_id":"c","sender_id":"u","kind":"poll"})"), "meta", row(c.meta)));
        EXPECT_EQ(m.durationMs(), c.duration);
        EXPECT_EQ(m.pollOptions(), c.options);
        EXPECT_EQ(m.pollAnonymous(), c.anonymous);
    }
}

// The attachment path matters as much as the kind: an image or file without one is neither, and a
// text with one stays a text.
TEST(MessageTest, KindTests) {
    const struct {
        const char* kind;
        const char* extra;
        // file and video may both be true, since a video is a file whose name or MIME type says
        // so. "clip.MOV" counts through its extension and "video/x-foo" through its type, but the
        // bare name "mov" has no extension. A video_note sets only its own flag.
        bool image, voice, file, video, videoNote;
    } cases[] = {
        {"image", R"(,"attachment_path":"p")", true, false, false, false, false},
        {"image", "", false, false, false, false, false},
        {"voice", R"(,"attachment_path":"p")", false, true, false, false, false},
        {"file", R"(,"attachment_path":"p","attachment_name":"clip.MOV")", false, false, true, true, false},
        {"file", R"(,"attachment_name":"clip.mov")", false, false, false, false, false},
        {"file", R"(,"attachment_path":"p","attachment_mime":"video/x-foo")", false, false, true, true,
         false},
        {"file", R"(,"attachment_path":"p","attachment_name":"doc.pdf")", false, false, true, false, false},
        {"file", R"(,"attachment_path":"p","attachment_name":"mov")", false, false, true, false, false},
        {"video_note", R"(,"attachment_path":"p")", false, false, false, false, true},
        {"text", R"(,"attachment_path":"p")", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        // One side has to be a std::string, because two char pointers cannot be added.
        SCOPED_TRACE(std::string(c.kind) + c.extra);
        const Message m = minimal(c.kind, c.extra);
        EXPECT_EQ(m.isImage(), c.image);
        EXPECT_EQ(m.isVoice(), c.voice);
        EXPECT_EQ(m.isFile(), c.file);
        EXPECT_EQ(m.isVideo(), c.video);
        EXPECT_EQ(m.isVideoNote(), c.videoNote);
    }
    // These kinds are recognised without an attachment path.
    EXPECT_TRUE(minimal("sticker").isSticker());
    EXPECT_TRUE(minimal("poll").isPoll());
    EXPECT_TRUE(minimal("event").isEvent());
    EXPECT_TRUE(minimal("location").isLocation());
    EXPECT_TRUE(minimal("system").isSystem());
    EXPECT_FALSE(minimal("text").isSystem());
    // A body of blanks and line breaks counts as no text; the next case shows that blanks around a
    // letter do no harm.
    EXPECT_FALSE(minimal("text", R"(,"body":"  \n ")").hasText());
    EXPECT_TRUE(minimal("text", R"(,"body":" a ")").hasText());
}

TEST(MessageTest, Expiry) {
    const Message m = minimal("text", R"(,"expires_at":"2024-07-01T10:00:00Z")");
    // 10:00 UTC is 12:00 in Madrid in July. Expiry is strict: the message is still valid at that
    // instant and expired one second later.
    EXPECT_FALSE(m.isExpired(madrid(2024, 7, 1, 12, 0)));  // at the instant itself
    EXPECT_TRUE(m.isExpired(madrid(2024, 7, 1, 12, 0, 1)));
    EXPECT_FALSE(m.isExpired(madrid(2024, 7, 1, 11, 59)));
}

TEST(MessageTest, PreviewText) {
    // The cases fix which rule wins. Deletion hides the body, and a view-once photo hides its
    // caption. Otherwise a caption follows the label after " · ", with markup and line breaks
    // removed, so "**mira**\n esto" gives "Foto · mira esto". A blank caption leaves just the
    // label. A file shows its name, then "Archivo" if it has none, but without a path it is shown
    // by its body.
    const struct {
        const char* kind;
        const char* extra;
        const char* expected;
    } cases[] = {
        {"text", R"(,"deleted":true,"body":"x")", "Mensaje eliminado"},
        {"image", R"(,"attachment_path":"p","view_once":true,"body":"x")", "Foto de ver una vez"},
        {"image", R"(,"attachment_path":"p","body":"**mira**\n esto")", "Foto · mira esto"},
        {"image", R"(,"attachment_path":"p","body":"   ")", "Foto"},
        {"voice", R"(,"attachment_path":"p")", "Nota de voz"},
        {"poll", R"(,"body":"¿Cena?")", "Encuesta: ¿Cena?"},
        {"poll", "", "Encuesta: "},
        {"event", R"(,"body":"Cumple")", "📅 Cumple"},
        {"event", "", "📅 Evento"},
        {"location", R"(,"body":"x")", "📍 Ubicación"},
        {"sticker", "", "Sticker"},
        {"video_note", R"(,"attachment_path":"p")", "Nota de vídeo"},
        {"file", R"(,"attachment_path":"p","attachment_name":"v.mp4","body":"ver")", "Vídeo · ver"},
        {"file", R"(,"attachment_path":"p","attachment_name":"v.mp4")", "Vídeo"},
        {"file", R"(,"attachment_path":"p","attachment_name":"informe.pdf")", "informe.pdf"},
        {"file", R"(,"attachment_path":"p")", "Archivo"},
        {"file", R"(,"body":"sin adjunto")", "sin adjunto"},
        {"text", R"(,"body":"||oculto|| y ~~no~~")", "••• y no"},
        {"text", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + c.extra);
        // The table holds UTF-8 bytes with accents and emoji, so the expected text is decoded
        // explicitly before comparing.
        EXPECT_EQ(minimal(c.kind, c.extra).previewText(), QString::fromUtf8(c.expected));
    }
}

// withPlain returns a new message and leaves the sealed one unchanged. Fields left out of the
// payload keep the row's values, except the body, which is always taken from the payload.
TEST(MessageTest, WithPlainAppliesADecryptedPayload) {
    const Message sealed = Message::fromMap(row(kComplete));

    const Message bodyOnly = sealed.withPlain({.body = QStringLiteral("nuevo")});
    EXPECT_EQ(bodyOnly.body(), QStringLiteral("nuevo"));
    EXPECT_EQ(bodyOnly.attachmentPath(), sealed.attachmentPath());
    EXPECT_EQ(bodyOnly.attachmentName(), sealed.attachmentName());
    EXPECT_EQ(bodyOnly.attachmentSize(), sealed.attachmentSize());
    EXPECT_EQ(bodyOnly.attachmentMime(), sealed.attachmentMime());
    EXPECT_EQ(bodyOnly.forwardedFrom(), sealed.forwardedFrom());
    EXPECT_EQ(bodyOnly.meta(), sealed.meta());
    // The cipher text survives decryption, so a message with a cipher may already carry its plain
    // body.
    EXPECT_EQ(bodyOnly.cipher(), QStringLiteral("s1:abc"));
    EXPECT_EQ(bodyOnly.id(), sealed.id());
    EXPECT_EQ(bodyOnly.createdAt(), sealed.createdAt());

    // An empty payload clears the body: the row's "**hola**" must not show through as if it had
    // been decrypted.
    const Message noBody = sealed.withPlain({});
    EXPECT_FALSE(noBody.body().has_value());

    const QJsonObject meta = row(R"({"options":["x"]})");
    const Message full = sealed.withPlain({.body = QStringLiteral("t"),
                                           .forwardedFrom = QStringLiteral("Bea"),
                                           .meta = meta,
                                           .mime = QStringLiteral("image/png"),
                                           .name = QStringLiteral("foto.png"),
                                           .size = 42});
    EXPECT_EQ(full.forwardedFrom(), QStringLiteral("Bea"));
    // The new meta replaces the old one whole; duration_ms is not merged in.
    EXPECT_EQ(full.meta(), meta);
    EXPECT_EQ(full.attachmentMime(), QStringLiteral("image/png"));
    EXPECT_EQ(full.attachmentName(), QStringLiteral("foto.png"));
    EXPECT_EQ(full.attachmentSize(), 42);
    // The sealed message was a video because of "a.MOV". The answer follows the replaced name and
    // type, so it must change with them.
    EXPECT_FALSE(full.isVideo());
    EXPECT_EQ(sealed.attachmentName(), QStringLiteral("a.MOV"));  // the original stays as it was
}

}  // namespace
