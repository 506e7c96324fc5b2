/*
 * Sends messages through the chat service and then inspects what was stored, using direct SQL for
 * the rows and separate peer clients for what other members can open. The first test covers sealed
 * chats: the payload opened by a member must match what was sent, while the row and the stored
 * object show only placeholders and cipher text. The second covers chats with a bot, where columns
 * and object names are compared in plain. The third covers size limits, refused forwards and
 * repeated inserts, counting upload requests to show that a refusal comes before any upload. Tests
 * start by signing up this process's user, because later sends, SQL and forwards act for that
 * session.
 */
#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUuid>

#include "app/services/chat_service.h"
#include "app/services/e2ee_service.h"
#include "app/services/metadata_scrubber.h"
#include "app/utils.h"
#include "platform/async/errors.h"
#include "tests/app/services/chat_service_fixture.h"
#include "tests/app/services/send_peer.h"

using namespace chat_fixture;
using send_peer::Peer;
using send_peer::sha;

namespace {

// Prefix of an upload request, ending at the bucket root so that uploads for whichever chat are
// counted. Tests compare the count before and after a send.
const QString kUploads = QStringLiteral("POST /storage/v1/object/attachments/");

// Builds a tiny valid picture with an address in its text metadata, so that a test can tell
// whether cleaning removed it. The bytes are complete once save returns, since the buffer writes
// straight into out.
QByteArray pngWithText() {
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    image.setText(QStringLiteral("Comment"), QStringLiteral("casa de Ana, calle Mayor 3"));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

// Callers must pass a multiple of 4: the array starts uninitialised and is filled in whole 32-bit
// words, so 4000 bytes take 1000 words, while 4002 would leave the last two bytes unset.
QByteArray randomBytes(qsizetype n) {
    QByteArray out(n, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(out.data()), n / 4);
    return out;
}

// Reads the row by SQL rather than through the service, so the checks see the stored columns
// themselves. If the answer does not parse as a JSON object the result is an empty object, whose
// values are undefined rather than null.
QJsonObject rowOf(const QString& id) {
    return QJsonDocument::fromJson(
               serviceSql(QStringLiteral("select row_to_json(m) from messages m where id = '%1'").arg(id))
                   .toUtf8())
        .object();
}

Message messageOf(const QString& id) {
    return Message::fromMap(rowOf(id));
}

// Every member accepted, and in a channel every member may post.
void openUp(const QString& chat) {
    serviceSql(QStringLiteral("update chat_members set status = 'accepted' where chat_id = '%1'").arg(chat));
}

// A missing error becomes a visible marker instead of an empty string, so a refusal that did not
// happen shows up clearly in a failed comparison.
QString failure(std::exception_ptr error) {
    return error ? errorText(error) : QStringLiteral("<sin error>");
}

// What a member must open of one message; an empty text means the key is absent.
struct Expected {
    // The tests fill this struct with designated initialisers, which must follow the order of
    // declaration; moving a field means reordering those initialisers too.
    QString id{};
    QString kind{};
    QString t{};
    // Compared with the payload's metadata object. Left empty, it matches both an absent key and
    // an empty object.
    QJsonObject x{};
    // Name of the author a forward is credited to; empty for a message that was not forwarded.
    QString f{};
    // Attachment name, which also decides whether a file is expected at all: while it is empty,
    // expectOpened demands that the payload has no file.
    QString n{};
    QString m{};
    // The clear bytes a reader should end up with. For a picture these are the cleaned bytes, not
    // the ones that were picked.
    QByteArray file{};
};

// Compares one payload as a peer opened it with what was sent. A message the peer did not get
// arrives here as an empty object and fails on its kind.
void expectOpened(const QJsonObject& got, const Expected& e) {
    SCOPED_TRACE(e.kind.toStdString() + " " + e.t.toStdString());
    EXPECT_EQ(got.value(QLatin1String("kind")).toString(), e.kind);
    EXPECT_TRUE(got.value(QLatin1String("sealed")).toBool());
    EXPECT_EQ(got.value(QLatin1String("t")).toString(), e.t);
    // Reading an absent key also gives an empty string, so the line above cannot tell a missing
    // text from an empty one. This check can: a blank caption must leave the key out altogether.
    EXPECT_EQ(got.contains(QLatin1String("t")), !e.t.isEmpty());
    EXPECT_EQ(got.value(QLatin1String("x")).toObject(), e.x);
    EXPECT_EQ(got.value(QLatin1String("f")).toString(), e.f);
    EXPECT_EQ(got.value(QLatin1String("n")).toString(), e.n);
    EXPECT_EQ(got.value(QLatin1String("m")).toString(), e.m);
    if (e.n.isEmpty()) {
        EXPECT_FALSE(got.contains(QLatin1String("file")));
        return;
    }
    // Size and digest are both taken from the clear file, so they match only if the reader
    // decrypted the object completely.
    EXPECT_EQ(got.value(QLatin1String("s")).toInteger(), e.file.size());
    EXPECT_EQ(got.value(QLatin1String("file")).toString(), sha(e.file));
}

// Fixture for the send tests: it sets up this process's user and the chats, and turns stored rows
// back into the messages a member would see, which forwards need as input.
class SendTest : public ChatServiceTest {
protected:
    // This process's user, holding the account's keys.
    User startMe() {
        User me = signUp(QStringLiteral("Yo"));
        // Must follow the sign-up, as the identity belongs to the account just created. The check
        // after it confirms that this device owns the account's keys before anything is sealed.
        run(E2eeService::instance().ensureIdentity());
        EXPECT_EQ(E2eeService::instance().ownership.value(), true);
        return me;
    }

    QString makeChat(ChatKind kind, const QStringList& members) {
        // A direct chat uses just the first member and no title; the other kinds take the whole
        // list. Membership is accepted afterwards because the update needs the new chat's id.
        const QString id = kind == ChatKind::direct
                               ? run(service().openDirect(members.value(0)))
                               : run(service().createChat(kind, QStringLiteral("Equipo"), {}, members));
        openUp(id);
        return id;
    }

    // A chat with a bot: the only kind that takes plain sends.
    QString botChat() {
        // Each call signs up a new bot, so two calls give two separate chats. The bot flag is set
        // before the chat is opened, so the chat has a bot in it from its first moment.
        auto bot = backend_fixture::signedUpClient(QStringLiteral("Robot"));
        serviceSql(QStringLiteral("update profiles set is_bot = true where id = '%1'").arg(bot.id()));
        return makeChat(ChatKind::direct, {bot.id()});
    }

    // The message as a member shows it: the payload this device holds applied.
    static Message shown(const QString& id) {
        // In a sealed chat the row has no body, metadata or real file name, so forwarding it as
        // read would lose the content. With no payload held for the id, as for a plain message,
        // the row is returned unchanged.
        const Message row = messageOf(id);
        const auto payload = E2eeService::instance().cached(id);
        if (!payload) return row;
        Message::Plain plain;
        // The body is set to nothing, not to an empty string, when the payload has no text, which
        // keeps a file without caption apart from one with an empty caption.
        plain.body = payload->contains(QLatin1String("t"))
                         ? std::optional<QString>(payload->value(QLatin1String("t")).toString())
                         : std::nullopt;
        if (payload->contains(QLatin1String("x"))) plain.meta = payload->value(QLatin1String("x")).toObject();
        if (payload->contains(QLatin1String("f")))
            plain.forwardedFrom = payload->value(QLatin1String("f")).toString();
        // Name, type and size travel together, so the name's presence stands for all three. The
        // object's key is not copied here; keyOf hands it out separately.
        if (payload->contains(QLatin1String("n"))) {
            plain.name = payload->value(QLatin1String("n")).toString();
            plain.mime = payload->value(QLatin1String("m")).toString();
            plain.size = payload->value(QLatin1String("s")).toInteger();
        }
        return row.withPlain(plain);
    }
    // Gives the key that forward needs to open a sealed attachment. The result is empty both when
    // no payload is held and when the message has no attachment key.
    static std::optional<QString> keyOf(const QString& id) {
        const auto payload = E2eeService::instance().cached(id);
        if (!payload || !payload->contains(QLatin1String("k"))) return std::nullopt;
        return payload->value(QLatin1String("k")).toString();
    }
};

}  // namespace

// Every kind of message reaches the other members whole, in one-to-one, group and secret chats;
// the backend holds only cipher texts and sealed objects, which a stranger cannot even fetch.
TEST_F(SendTest, EveryKindOpensForTheMembersAndTheBucketHoldsOnlySealedObjects) {
    const QByteArray png = pngWithText();
    // The service cleans pictures before sending, so the expected bytes and name come from the
    // same cleaner. The comparison relies on cleaning giving identical output for identical input.
    const PickedFile cleanedPng = run(MetadataScrubber::clean(PickedFile{QStringLiteral("casa.png"), png}));
    // Without this check the test could pass with a cleaner that does nothing, since both sides of
    // the later comparison would still hold the address.
    ASSERT_FALSE(cleanedPng.bytes.contains("calle Mayor"));
    const QByteArray pdf = QByteArray("%PDF-1.4 informe trimestral ") + randomBytes(4000);
    const QByteArray big = randomBytes(20 * 1024 * 1024);
    const QByteArray wav = QByteArray("RIFF....WAVEfmt ") + randomBytes(2000);
    const QByteArray mp4 = QByteArray("....ftypisom") + randomBytes(3000);
    const Sticker sticker(
        Sticker::Fields{QStringLiteral("s-1"), QStringLiteral("p-1"), QStringLiteral("p-1/gato.webp"), true});

    // Each round signs up new accounts and ends with a sign-out, so no keys, chats or cached
    // payloads from one kind of chat can help the next one pass.
    for (const ChatKind kind : {ChatKind::direct, ChatKind::group, ChatKind::secret}) {
        SCOPED_TRACE(chatKindName(kind).toStdString());
        Peer ana;
        Peer luis;
        Peer stranger;
        ana.signUp(QStringLiteral("Ana"));
        luis.signUp(QStringLiteral("Luis"));
        stranger.signUp(QStringLiteral("Extraño"));
        startMe();
        // Luis has an account in every round but joins only the group, which is why he is among
        // the readers only there.
        const QStringList members =
            kind == ChatKind::group ? QStringList{ana.id, luis.id} : QStringList{ana.id};
        const QString chat = makeChat(kind, members);
        const std::optional<ChatSummary> summary = run(service().chat(chat));
        // The secret sends below dereference the summary, so the test has to stop here if the chat
        // was not found.
        ASSERT_TRUE(summary.has_value());

        std::vector<Expected> sent;
        const Profile anaProfile = *run(service().profile(ana.id));
        if (kind == ChatKind::secret) {
            // Spaces around a text must survive, unlike those around a caption: below, " el
            // informe " arrives as "el informe" and a caption of three spaces arrives as no text
            // at all.
            const QString text = run(service().sendSecretText(*summary, QStringLiteral("  solo nosotros  ")));
            sent.push_back(
                {.id = text, .kind = QStringLiteral("text"), .t = QStringLiteral("  solo nosotros  ")});
            const QString picture = run(service().sendSecretAttachment(
                *summary, PickedFile{QStringLiteral("casa.png"), png}, QStringLiteral("   "), text));
            sent.push_back({.id = picture,
                            .kind = QStringLiteral("image"),
                            .n = cleanedPng.name,
                            .m = QStringLiteral("image/png"),
                            .file = cleanedPng.bytes});
            // The reply link is an ordinary column of the row even in a secret chat, so it is
            // checked there and not in the opened payload.
            EXPECT_EQ(rowOf(picture).value(QLatin1String("reply_to")).toString(), text);
            const QString file =
                run(service().sendSecretAttachment(*summary, PickedFile{QStringLiteral("informe.pdf"), pdf},
                                                   QStringLiteral(" el informe "), {}));
            sent.push_back({.id = file,
                            .kind = QStringLiteral("file"),
                            .t = QStringLiteral("el informe"),
                            .n = QStringLiteral("informe.pdf"),
                            .m = QStringLiteral("application/pdf"),
                            .file = pdf});
        } else {
            const QString text = run(service().sendText(chat, QStringLiteral("  hola a todos ")));
            sent.push_back(
                {.id = text, .kind = QStringLiteral("text"), .t = QStringLiteral("  hola a todos ")});
            // View-once is requested for the picture and again for the PDF below. The picture
            // keeps it and the PDF is stored without it, with no error raised.
            const QString picture = run(service().sendAttachment(
                chat, PickedFile{QStringLiteral("casa.png"), png}, QStringLiteral(" mi casa "), text, true));
            sent.push_back({.id = picture,
                            .kind = QStringLiteral("image"),
                            .t = QStringLiteral("mi casa"),
                            .n = cleanedPng.name,
                            .m = QStringLiteral("image/png"),
                            .file = cleanedPng.bytes});
            EXPECT_TRUE(rowOf(picture).value(QLatin1String("view_once")).toBool());
            const QString file = run(service().sendAttachment(
                chat, PickedFile{QStringLiteral("informe.pdf"), pdf}, QStringLiteral("  "), {}, true));
            sent.push_back({.id = file,
                            .kind = QStringLiteral("file"),
                            .n = QStringLiteral("informe.pdf"),
                            .m = QStringLiteral("application/pdf"),
                            .file = pdf});
            EXPECT_FALSE(rowOf(file).value(QLatin1String("view_once")).toBool());
            // The duration goes into the sealed metadata, not into a column. The expected name
            // stays empty for now because the send makes it up.
            const QString voice = run(service().sendVoice(chat, wav, 4200, QStringLiteral("wav")));
            const QJsonObject voiceMeta{{QStringLiteral("duration_ms"), 4200}};
            sent.push_back({.id = voice,
                            .kind = QStringLiteral("voice"),
                            .x = voiceMeta,
                            .m = QStringLiteral("audio/wav"),
                            .file = wav});
            const QString video = run(service().sendVideoNote(chat, mp4, 9000, QStringLiteral("mp4")));
            const QJsonObject videoMeta{{QStringLiteral("duration_ms"), 9000}};
            sent.push_back({.id = video,
                            .kind = QStringLiteral("video_note"),
                            .x = videoMeta,
                            .m = QStringLiteral("video/mp4"),
                            .file = mp4});
            const QString stick = run(service().sendSticker(chat, sticker));
            const QJsonObject stickerMeta{{QStringLiteral("sticker_id"), QStringLiteral("s-1")},
                                          {QStringLiteral("pack_id"), QStringLiteral("p-1")},
                                          {QStringLiteral("path"), QStringLiteral("p-1/gato.webp")},
                                          {QStringLiteral("animated"), true}};
            sent.push_back({.id = stick, .kind = QStringLiteral("sticker"), .x = stickerMeta});
            // A contact travels as a text with a readable line plus a structured object, and both
            // are sealed.
            const QString contact = run(service().sendContact(chat, anaProfile));
            const QJsonObject contactMeta{
                {QStringLiteral("contact"),
                 QJsonObject{{QStringLiteral("id"), ana.id},
                             {QStringLiteral("name"), QStringLiteral("Ana")},
                             {QStringLiteral("username"), *anaProfile.username()}}}};
            sent.push_back({.id = contact,
                            .kind = QStringLiteral("text"),
                            .t = QStringLiteral("👤 Ana (@") + *anaProfile.username() + QLatin1Char(')'),
                            .x = contactMeta});
            const QString buzz = run(service().sendBuzz(chat));
            sent.push_back({.id = buzz,
                            .kind = QStringLiteral("text"),
                            .t = QStringLiteral("🔔 ¡ZUMBIDO!"),
                            .x = QJsonObject{{QStringLiteral("buzz"), true}}});
            // The message is passed in its opened form because the raw row's body is null.
            const QString textCopy = run(service().forward(shown(text), chat));
            sent.push_back({.id = textCopy,
                            .kind = QStringLiteral("text"),
                            .t = QStringLiteral("  hola a todos "),
                            .f = QStringLiteral("Yo")});
            // The key is passed beside the message since shown leaves it out. The forward then
            // stores an object of its own, so the two rows must not share a path.
            const QString fileCopy = run(service().forward(shown(file), chat, keyOf(file)));
            sent.push_back({.id = fileCopy,
                            .kind = QStringLiteral("file"),
                            .f = QStringLiteral("Yo"),
                            .n = QStringLiteral("informe.pdf"),
                            .m = QStringLiteral("application/pdf"),
                            .file = pdf});
            EXPECT_NE(rowOf(fileCopy).value(QLatin1String("attachment_path")),
                      rowOf(file).value(QLatin1String("attachment_path")));
        }
        // The 20 MiB file is sent in one kind of chat only; it is there to exercise progress
        // reports on a large upload.
        if (kind == ChatKind::direct) {
            std::vector<std::pair<qint64, qint64>> progress;
            auto onProgress = [&progress](qint64 done, qint64 total) { progress.emplace_back(done, total); };
            const QString bigId = run(service().sendAttachment(
                chat, PickedFile{QStringLiteral("datos.bin"), big}, {}, {}, false, onProgress));
            sent.push_back({.id = bigId,
                            .kind = QStringLiteral("file"),
                            .n = QStringLiteral("datos.bin"),
                            .m = QStringLiteral("application/octet-stream"),
                            .file = big});
            ASSERT_FALSE(progress.empty());
            // Progress counts the sealed bytes, not the clear ones: 20971520 bytes of file end at
            // 20971548 of 20971548.
            EXPECT_EQ(progress.back(), std::make_pair(big.size() + 28, big.size() + 28));
            // Pairs compare by bytes done first, so this holds only if progress never steps back.
            EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        }

        // Voice and video notes are named by the send; the payload carries that name.
        for (Expected& e : sent) {
            // The name is read from the sender's cache, so the readers below prove that they
            // received the same one. This must run before expectOpened, which would otherwise take
            // the empty name to mean no file.
            if (e.kind == QLatin1String("voice") || e.kind == QLatin1String("video_note"))
                e.n = E2eeService::instance().cached(e.id)->value(QLatin1String("n")).toString();
        }
        // The object path may show the chat, a number and a fixed name, so neither the real file
        // name nor its type can be read from it.
        const QRegularExpression sealedObject(QStringLiteral("^") + chat +
                                              QStringLiteral("/\\d+_cifrado\\.bin$"));
        std::vector<Peer*> readers{&ana};
        if (kind == ChatKind::group) readers.push_back(&luis);
        for (Peer* reader : readers) {
            const QMap<QString, QJsonObject> opened = reader->openAll(chat);
            // Equal counts rule out both lost and extra messages; the loop then matches them by
            // id, so the order of arrival does not matter.
            ASSERT_EQ(opened.size(), qsizetype(sent.size()));
            for (const Expected& e : sent) expectOpened(opened.value(e.id), e);
        }
        for (const Expected& e : sent) {
            SCOPED_TRACE(e.kind.toStdString());
            const QJsonObject row = rowOf(e.id);
            // Only a JSON null passes, not an undefined value, so a row that could not be read
            // fails here instead of looking properly empty.
            EXPECT_TRUE(row.value(QLatin1String("body")).isNull());
            EXPECT_TRUE(row.value(QLatin1String("forwarded_from")).isNull());
            EXPECT_EQ(row.value(QLatin1String("meta")).toObject(), QJsonObject());
            EXPECT_FALSE(row.value(QLatin1String("cipher")).toString().isEmpty());
            // Texts, stickers, contacts and buzzes have no attachment, so the column and bucket
            // checks below do not apply to them.
            if (e.n.isEmpty()) continue;
            const QString path = row.value(QLatin1String("attachment_path")).toString();
            EXPECT_TRUE(sealedObject.match(path).hasMatch()) << path.toStdString();
            EXPECT_EQ(row.value(QLatin1String("attachment_name")).toString(), QStringLiteral("cifrado.bin"));
            EXPECT_EQ(row.value(QLatin1String("attachment_mime")).toString(),
                      QStringLiteral("application/octet-stream"));
            EXPECT_EQ(row.value(QLatin1String("attachment_size")).toInteger(), e.file.size() + 28);
            // The stored bytes are the cipher text, for members and strangers alike.
            const QString stored = ana.fetch(path);
            EXPECT_TRUE(stored.startsWith(QLatin1String("ok "))) << stored.toStdString();
            EXPECT_FALSE(stored.contains(sha(e.file)));
            // The PDF has 28 + 4000 = 4028 bytes, so its stored size must be 4056. The space
            // before the number stops a longer number with the same ending from matching.
            EXPECT_TRUE(stored.endsWith(QLatin1Char(' ') + QString::number(e.file.size() + 28)));
            EXPECT_TRUE(stranger.fetch(path).startsWith(QLatin1String("error")))
                << "stranger read " << path.toStdString();
        }
        // Being signed in is not enough: an account outside the chat must get no messages from it.
        EXPECT_EQ(stranger.openAll(chat).size(), 0);
        run(service().signOut());
    }
}

// In a chat with a bot everything goes in plain, under the object names and columns the other
// clients read.
TEST_F(SendTest, PlainSendsStoreTheirColumnsAndObjectNames) {
    startMe();
    const QString chat = botChat();
    // A second bot chat serves as the target for the forwards at the end.
    const QString other = botChat();
    const QByteArray png = pngWithText();
    const QByteArray pdf = QByteArray("%PDF-1.4 ") + randomBytes(1000);
    const QString digits = QStringLiteral("\\d+");

    struct Case {
        const char* name;
        // Called later, inside the loop, and the lambdas capture by reference, so whatever they
        // use must be declared before the table and outlive it.
        std::function<QString()> send;
        // Only the columns listed here are compared, so a case can leave out values it has no
        // interest in.
        QJsonObject columns;  // expected values; null means the column is null
        QString pathPattern;  // empty: no attachment
    };
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    // Built by hand to have no user name; the contact must then read "👤 Ana" with no handle, and
    // its metadata must omit the username key.
    const Profile anaNoName(Profile::Fields{ana.id(), std::nullopt, QStringLiteral("Ana")});
    const Sticker sticker(
        Sticker::Fields{QStringLiteral("s-9"), QStringLiteral("p-9"), QStringLiteral("p-9/a.png"), false});
    // Plain attachments keep their exact size: the four bytes of "RIFF" are stored as size 4, with
    // nothing added as in sealed chats. A voice extension is reduced to lower-case letters and
    // digits for the object name, so "../M4A" ends as ".m4a" and cannot alter the path.
    const std::vector<Case> cases = {
        {"text, not trimmed",
         [&] { return run(service().sendText(chat, QStringLiteral("  hola  "))); },
         {{"kind", "text"}, {"body", "  hola  "}, {"cipher", QJsonValue()}, {"view_once", false}},
         {}},
        {"pdf, blank caption, view-once asked",
         [&] {
             // The column keeps the name as picked, while the object name replaces the space and
             // the question mark: "in forme?.pdf" is stored under a path ending in
             // "_in_forme_.pdf".
             return run(service().sendAttachment(chat, PickedFile{QStringLiteral("in forme?.pdf"), pdf},
                                                 QStringLiteral("   "), {}, true));
         },
         {{"kind", "file"},
          {"body", QJsonValue()},
          {"attachment_name", "in forme?.pdf"},
          {"attachment_mime", "application/pdf"},
          {"attachment_size", pdf.size()},
          {"view_once", false}},
         chat + "/" + digits + "_in_forme_\\.pdf"},
        {"picture, view-once, caption trimmed",
         [&] {
             // Cleaning also renames the picture, so casa.png is stored as foto.png in both the
             // column and the path.
             return run(service().sendAttachment(chat, PickedFile{QStringLiteral("casa.png"), png},
                                                 QStringLiteral(" casa "), {}, true));
         },
         {{"kind", "image"},
          {"body", "casa"},
          {"attachment_name", "foto.png"},
          {"attachment_mime", "image/png"},
          {"view_once", true}},
         chat + "/" + digits + "_foto\\.png"},
        {"voice wav",
         [&] { return run(service().sendVoice(chat, "RIFF", 1500, QStringLiteral("wav"))); },
         {{"kind", "voice"},
          {"attachment_mime", "audio/wav"},
          {"attachment_size", 4},
          {"meta", QJsonObject{{"duration_ms", 1500}}}},
         chat + "/nota_" + digits + "\\.wav"},
        {"voice m4a, extension cleaned",
         [&] { return run(service().sendVoice(chat, "m4a!", 10, QStringLiteral("../M4A"))); },
         {{"kind", "voice"}, {"attachment_mime", "audio/mp4"}},
         chat + "/nota_" + digits + "\\.m4a"},
        {"video note mov",
         [&] { return run(service().sendVideoNote(chat, "moov", 20, QStringLiteral("mov"))); },
         {{"kind", "video_note"},
          {"attachment_mime", "video/quicktime"},
          {"meta", QJsonObject{{"duration_ms", 20}}}},
         chat + "/video_" + digits + "\\.mov"},
        {"sticker",
         [&] { return run(service().sendSticker(chat, sticker)); },
         {{"kind", "sticker"},
          {"body", QJsonValue()},
          {"meta",
           QJsonObject{
               {"sticker_id", "s-9"}, {"pack_id", "p-9"}, {"path", "p-9/a.png"}, {"animated", false}}}},
         {}},
        {"contact without user name",
         [&] { return run(service().sendContact(chat, anaNoName)); },
         {{"kind", "text"},
          {"body", "👤 Ana"},
          {"meta", QJsonObject{{"contact", QJsonObject{{"id", ana.id()}, {"name", "Ana"}}}}}},
         {}},
        {"buzz",
         [&] { return run(service().sendBuzz(chat)); },
         {{"kind", "text"}, {"body", "🔔 ¡ZUMBIDO!"}, {"meta", QJsonObject{{"buzz", true}}}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject row = rowOf(c.send());
        // An expected null must be a real null in the row; a missing column reads as undefined and
        // does not compare equal.
        for (auto it = c.columns.constBegin(); it != c.columns.constEnd(); ++it)
            EXPECT_EQ(row.value(it.key()), it.value()) << it.key().toStdString();
        const QString path = row.value(QLatin1String("attachment_path")).toString();
        if (c.pathPattern.isEmpty()) {
            EXPECT_TRUE(row.value(QLatin1String("attachment_path")).isNull());
        } else {
            EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + c.pathPattern + QStringLiteral("$"))
                            .match(path)
                            .hasMatch())
                << path.toStdString();
            // Downloads the object through the service and compares its length with the column.
            // For the picture this is the only size check, as its cleaned size is not listed in
            // the table.
            const Message m = messageOf(row.value(QLatin1String("id")).toString());
            EXPECT_EQ(run(service().attachmentBytes(m)).size(),
                      row.value(QLatin1String("attachment_size")).toInteger());
        }
    }

    // Forwards: copied objects, the first author's name, system messages as text.
    const QString picture =
        run(service().sendAttachment(chat, PickedFile{QStringLiteral("casa.png"), png}, {}, {}, false));
    const Message original = messageOf(picture);
    const QJsonObject elsewhere = rowOf(run(service().forward(original, other)));
    // The copy's name puts a new number before the old object name, so "17_foto.png" could become
    // "18_17_foto.png". The old name is escaped because its dot would otherwise match any
    // character.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + other + "/" + digits + QStringLiteral("_") +
                                   QRegularExpression::escape(original.attachmentPath()->section('/', -1)) +
                                   "$")
                    .match(elsewhere.value(QLatin1String("attachment_path")).toString())
                    .hasMatch());
    EXPECT_EQ(elsewhere.value(QLatin1String("forwarded_from")).toString(), QStringLiteral("Yo"));
    EXPECT_EQ(elsewhere.value(QLatin1String("attachment_name")), QJsonValue("foto.png"));
    const QJsonObject sameChat = rowOf(run(service().forward(original, chat)));
    // Forwarding within one chat must still copy the object, so that the two messages do not
    // depend on the same file.
    EXPECT_NE(sameChat.value(QLatin1String("attachment_path")), QJsonValue(*original.attachmentPath()));
    const QJsonObject twice = rowOf(run(service().forward(Message::fromMap(elsewhere), chat)));
    EXPECT_EQ(twice.value(QLatin1String("forwarded_from")).toString(), QStringLiteral("Yo"));

    serviceSql(
        QStringLiteral("insert into messages (chat_id, sender_id, kind, body) values ('%1', '%2', 'system', "
                       "'Ana se unió')")
            .arg(chat, auth().userId()));
    const QString systemId = serviceSql(
        QStringLiteral("select id from messages where chat_id = '%1' and kind = 'system'").arg(chat));
    // The sender is replaced in memory only; the stored row keeps its real one. With an author
    // that cannot be looked up, the forward is credited to "Usuario", and a system message goes
    // out as an ordinary text.
    Message::Fields unknownAuthor = messageOf(systemId).fields();
    unknownAuthor.senderId = QStringLiteral("00000000-0000-4000-8000-000000000001");
    const QJsonObject fromSystem = rowOf(run(service().forward(Message(unknownAuthor), other)));
    EXPECT_EQ(fromSystem.value(QLatin1String("kind")).toString(), QStringLiteral("text"));
    EXPECT_EQ(fromSystem.value(QLatin1String("body")).toString(), QStringLiteral("Ana se unió"));
    EXPECT_EQ(fromSystem.value(QLatin1String("forwarded_from")).toString(), QStringLiteral("Usuario"));
}

// The size limits, the refusals of forwards, and sends that meet their own stored row.
TEST_F(SendTest, LimitsRefusalsAndRetriesAreSettledBeforeAnythingIsStoredTwice) {
    startMe();
    const QString plain = botChat();
    Peer ana;
    ana.signUp(QStringLiteral("Ana"));
    const QString sealed = makeChat(ChatKind::direct, {ana.id});
    // One buffer serves all four sizes. Taking more than it holds would silently give a shorter
    // file, so the sealed limit must not exceed the plain one or the last case would test the
    // wrong size.
    const QByteArray fill(ChatService::kPlainFileMaxBytes + 1, 'a');

    struct Case {
        const char* name;
        QString chat;
        qsizetype size;
        bool accepted;
    };
    const Case cases[] = {
        {"plain at the limit", plain, ChatService::kPlainFileMaxBytes, true},
        {"plain over it", plain, ChatService::kPlainFileMaxBytes + 1, false},
        {"sealed at the limit", sealed, ChatService::kSealedFileMaxBytes, true},
        {"sealed over it", sealed, ChatService::kSealedFileMaxBytes + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted afresh for each case: an accepted file must add exactly one upload and a refused
        // one none, which shows that the size is checked before any bytes leave.
        const qsizetype uploads = sentCount(kUploads);
        const auto error = backend_fixture::failureOf(service().sendAttachment(
            c.chat, PickedFile{QStringLiteral("datos.bin"), fill.left(c.size)}, {}, {}, false));
        if (c.accepted) {
            EXPECT_FALSE(error) << failure(error).toStdString();
            EXPECT_EQ(sentCount(kUploads), uploads + 1);
        } else {
            EXPECT_EQ(failure(error), QStringLiteral("datos.bin supera el límite de 50 MB"));
            EXPECT_EQ(sentCount(kUploads), uploads);
        }
    }

    // A picture that cannot be cleaned never leaves, in plain or sealed.
    QByteArray cut = pngWithText();
    // Half the file still begins like a PNG, so it is treated as a picture, but it can no longer
    // be decoded. The send must then fail instead of falling back to the uncleaned bytes.
    cut.truncate(cut.size() / 2);
    for (const QString& chat : {plain, sealed}) {
        const qsizetype uploads = sentCount(kUploads);
        const auto error = backend_fixture::failureOf(
            service().sendAttachment(chat, PickedFile{QStringLiteral("casa.png"), cut}, {}, {}, false));
        EXPECT_EQ(failure(error), MetadataScrubber::uncleanableText());
        EXPECT_EQ(sentCount(kUploads), uploads);
    }

    // Forwards the service refuses whatever the menu offered.
    const QString once = run(
        service().sendAttachment(plain, PickedFile{QStringLiteral("casa.png"), pngWithText()}, {}, {}, true));
    EXPECT_EQ(failure(backend_fixture::failureOf(service().forward(messageOf(once), plain))),
              ChatService::kNoForwardViewOnceSentence);
    // A chat of its own, so that protecting it does not affect the plain chat used as the target.
    // It is the source chat's protection that blocks a forward.
    const QString guarded = botChat();
    const QString text = run(service().sendText(guarded, QStringLiteral("no lo reenvíes")));
    serviceSql(QStringLiteral("update chats set protected = true where id = '%1'").arg(guarded));
    // The flag was set by SQL, behind the service's back, so the chats are loaded again before the
    // forward is tried.
    run(service().myChats());
    EXPECT_EQ(failure(backend_fixture::failureOf(service().forward(messageOf(text), plain))),
              ChatService::kNoForwardProtectedSentence);
    const QString sealedFile =
        run(service().sendAttachment(sealed, PickedFile{QStringLiteral("a.pdf"), "%PDF"}, {}, {}, false));
    // A sealed object forwarded without its key would leave as unreadable bytes.
    EXPECT_EQ(failure(backend_fixture::failureOf(service().forward(shown(sealedFile), plain))),
              ChatService::kDownloadFailedSentence);
    // With the key the file can be opened and stored again in plain, so the bot's chat receives
    // the real name and the original four bytes.
    const QString plainCopy = run(service().forward(shown(sealedFile), plain, keyOf(sealedFile)));
    const Message copy = messageOf(plainCopy);
    EXPECT_EQ(copy.attachmentName(), QStringLiteral("a.pdf"));
    EXPECT_EQ(run(service().attachmentBytes(copy)), QByteArray("%PDF"));

    // An insert retried after its answer was lost meets its own row and stores nothing more; an
    // id someone else's row holds is no success.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QJsonObject row{{"id", id},
                          {"chat_id", plain},
                          {"sender_id", auth().userId()},
                          {"kind", "text"},
                          {"body", "una vez"}};
    // The caller picks the id, so a retry carries the same one as the first attempt. The second
    // call must finish without error and leave a single row.
    run(service()._insertMessage(row));
    run(service()._insertMessage(row));
    EXPECT_EQ(serviceSql(QStringLiteral("select count(*) from messages where id = '%1'").arg(id)),
              QStringLiteral("1"));
    QJsonObject elsewhere = row;
    // This id already belongs to the text in the guarded chat, whose chat and body differ from
    // this row. The insert must report a failure, or a message that was never stored would pass
    // for sent.
    elsewhere.insert(QStringLiteral("id"), text);
    EXPECT_TRUE(backend_fixture::failureOf(service()._insertMessage(elsewhere)));
}
