/*
 * Runs picture, text and reply stories through ChatService against a real backend, then looks at
 * the result from three sides: the service, other signed-up clients, and direct SQL. The SQL
 * helper reaches rows whoever owns them, so it is used to set expiry times and count what was
 * really stored. ChatService is shared by the tests, and its metadataClean hook is replaced in
 * some of them, so it has to be put back afterwards. Request counts tell whether something was
 * refused before or after an upload.
 */
#include <QBuffer>
#include <QImage>
#include <QJsonArray>

#include "app/services/chat_service.h"
#include "app/services/e2ee_service.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_error.h"
#include "tests/app/services/chat_service_fixture.h"
#include "tests/peer/peer_process.h"

using namespace chat_fixture;
using backend_fixture::Client;
using backend_fixture::errorOf;

namespace {

// Runs under the given client's own session with no filter, so the rows that come back are the
// ones the backend lets that user read.
QJsonArray storiesSeenBy(Client& c) {
    return run(c.from(QStringLiteral("stories")).select().execute());
}

// Moves the expiry one second into the past instead of waiting for it, so the next query already
// finds the stories expired.
void expireStoriesOf(const QString& userId) {
    serviceSql(
        QStringLiteral("update stories set expires_at = now() - interval '1 second' where user_id = '%1'")
            .arg(userId));
}

// Puts the scrubber back whatever the test did with the cleaner.
struct CleanerReset {
    // The service outlives the test, so a replaced cleaner would leak into the next one. A
    // destructor also runs when a failed ASSERT returns early.
    ~CleanerReset() { ChatService::instance().metadataClean = MetadataScrubber::clean; }
};

// A cleaner that hands back the file with other bytes.
std::function<QCoro::Task<PickedFile>(PickedFile)> cleanerGiving(QByteArray bytes) {
    // The captured bytes live in the closure, not in the coroutine, so the std::function must stay
    // in place until its task has finished. The file name passes through unchanged.
    return [bytes](PickedFile f) -> QCoro::Task<PickedFile> {
        f.bytes = bytes;
        co_return f;
    };
}

}  // namespace

// A contact sees my story and a stranger does not; once its time is up nobody reads it, me
// included, and nobody can mark it seen any more.
TEST_F(ChatServiceTest, StoryIsSeenByContactsOnlyAndEndsForEveryoneAtItsTime) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    auto stranger = backend_fixture::signedUpClient(QStringLiteral("Sara"));
    const User me = signUp();
    run(service().addContact(ana.id()));
    run(service().postTextStory(QStringLiteral("  hola  "), QStringLiteral("#ff8800")));

    const QList<Story> mine = run(service().stories());
    ASSERT_EQ(mine.size(), 1);
    EXPECT_EQ(mine[0].body(), std::optional<QString>(QStringLiteral("hola")));
    EXPECT_EQ(mine[0].bg(), std::optional<QString>(QStringLiteral("#ff8800")));
    EXPECT_TRUE(service().cachedProfile(me.id).has_value()) << "the authors' profiles are loaded";
    const QString storyId = mine[0].id();

    // A reader without access gets an empty list, not an error, so the stranger's case is checked
    // by size.
    ASSERT_EQ(storiesSeenBy(ana).size(), 1);
    EXPECT_TRUE(storiesSeenBy(stranger).isEmpty());
    // Knowing the story id is not enough: a write to story_views for a story the stranger cannot
    // see must fail with a BackendError.
    EXPECT_TRUE(errorOf<BackendError>(stranger.from(QStringLiteral("story_views"))
                                          .insert(QJsonObject{{QStringLiteral("story_id"), storyId},
                                                              {QStringLiteral("user_id"), stranger.id()}})
                                          .execute()));
    run(ana.from(QStringLiteral("story_views"))
            .insert(QJsonObject{{QStringLiteral("story_id"), storyId}, {QStringLiteral("user_id"), ana.id()}})
            .execute());

    // My own views twice: one row, no error, and the author never lists as a viewer.
    run(service().markStoryViewed(storyId));
    run(service().markStoryViewed(storyId));
    EXPECT_EQ(
        serviceSql(QStringLiteral("select count(*) from story_views where story_id = '%1'").arg(storyId)),
        QStringLiteral("2"));
    EXPECT_EQ(run(service().storyViewers(storyId)), QStringList{ana.id()});
    EXPECT_EQ(run(service().viewedStoryIds()), QSet<QString>{storyId});

    expireStoriesOf(me.id);
    EXPECT_TRUE(run(service().stories()).isEmpty());
    EXPECT_TRUE(storiesSeenBy(ana).isEmpty()) << "the backend hides it, not only the client's filter";
    // Asks the backend directly as the author, past any filtering in stories(), so an expired row
    // that was still readable would show up here.
    EXPECT_TRUE(run(BackendClient::instance().from(QStringLiteral("stories")).select().execute()).isEmpty());
    // An upsert, because Ana already has a view row: a plain insert could fail on the duplicate,
    // and that error would prove nothing about expiry.
    EXPECT_TRUE(errorOf<BackendError>(
        ana.from(QStringLiteral("story_views"))
            .upsert(QJsonObject{{QStringLiteral("story_id"), storyId}, {QStringLiteral("user_id"), ana.id()}})
            .execute()));
    // Marking an expired story swallows the refusal.
    run(service().markStoryViewed(storyId));
}

TEST_F(ChatServiceTest, PictureStoryUploadsOnlyTheCleanedBytes) {
    CleanerReset reset;
    const User me = signUp();
    // The length is given by hand: 2 marker bytes, a space, 8 for exif:gps, a space and 9 for the
    // coordinates make 21.
    const PickedFile picked{QStringLiteral("Foto de casa.jpg"),
                            QByteArray("\xff\xd8 exif:gps 40.4,-3.7", 21)};

    // Without a cleaner nothing is uploaded.
    service().metadataClean = nullptr;
    // A missing cleaner must stop the post with a UserError; falling back to the raw bytes would
    // send the location along with the picture.
    const auto refused = errorOf<UserError>(service().postImageStory(picked, QString()));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->sentence(), ChatService::kNoMetadataCleanerSentence);
    EXPECT_EQ(sentCount(QStringLiteral("POST /storage/v1/object/stories/")), 0);

    // Too big after cleaning: refused before any upload.
    service().metadataClean = cleanerGiving(QByteArray(ChatService::kStoryImageMaxBytes + 1, 'x'));
    // The picked file has only 21 bytes while the cleaner returns one byte over the limit, so a
    // refusal shows that the size is measured on the cleaner's output.
    const auto tooBig = errorOf<UserError>(service().postImageStory(picked, QString()));
    ASSERT_TRUE(tooBig);
    EXPECT_EQ(tooBig->sentence(), QStringLiteral("La imagen supera 20 MB"));
    EXPECT_EQ(sentCount(QStringLiteral("POST /storage/v1/object/stories/")), 0);

    const QByteArray cleanBytes("\xff\xd8 limpia", 9);
    service().metadataClean = cleanerGiving(cleanBytes);
    run(service().postImageStory(picked, QStringLiteral("   ")));
    const QList<Story> list = run(service().stories());
    ASSERT_EQ(list.size(), 1);
    const Story story = list[0];
    EXPECT_TRUE(story.isImage());
    // A caption of blanks is trimmed to an empty string but still present: a missing body would be
    // nullopt and would not compare equal.
    EXPECT_EQ(story.body(), std::optional<QString>(QString()));
    ASSERT_TRUE(story.mediaPath().has_value());
    // The object path begins with the owner's id as its folder, followed by a slash.
    EXPECT_TRUE(story.mediaPath()->startsWith(me.id + QLatin1Char('/')));
    EXPECT_TRUE(story.mediaPath()->endsWith(QStringLiteral(".jpg")));

    // The address is asked for once and reused; it serves the cleaned bytes.
    const qsizetype signs = sentCount(QStringLiteral("POST /storage/v1/object/sign/stories/"));
    const QString url = run(service().storyUrl(*story.mediaPath()));
    EXPECT_EQ(run(service().storyUrl(*story.mediaPath())), url);
    // The count was taken just before the two calls, so earlier signing requests do not matter:
    // two storyUrl calls may add only one.
    EXPECT_EQ(sentCount(QStringLiteral("POST /storage/v1/object/sign/stories/")), signs + 1);
    EXPECT_EQ(run(BackendClient::instance().fetchSigned(QUrl(url))), cleanBytes);

    run(service().deleteStory(story));
    EXPECT_TRUE(run(service().stories()).isEmpty());
    // Looks in the storage table itself, since a file left behind would no longer be visible
    // through stories() once its row is gone.
    EXPECT_EQ(
        serviceSql(QStringLiteral("select count(*) from storage.objects where bucket_id = 'stories' and "
                                  "name = '%1'")
                       .arg(*story.mediaPath())),
        QStringLiteral("0"));
}

// By default a picture story goes through the metadata scrubber like any picture that leaves.
TEST_F(ChatServiceTest, PictureStoryLosesItsMetadataByDefault) {
    CleanerReset reset;
    signUp();
    // The real scrubber runs here, so it needs a JPEG that truly decodes, unlike the made-up bytes
    // of the previous test.
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "JPEG"));
    // A JPEG comment segment: marker FF FE, then the length 0x000F = 15, which is 2 length bytes
    // plus the 13 characters of the text. The sizes are explicit because a zero byte would end a
    // plain C string.
    const QByteArray comment = QByteArray("\xff\xfe", 2) + QByteArray("\x00\x0f", 2) + "camara de Ana";
    // The XMP header is 28 characters plus its closing zero byte, hence 29; without the explicit
    // size the zero would be lost.
    const QByteArray xmp =
        QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + "<exif:GPSLatitude>40,25N</exif:GPSLatitude>";
    // The APP1 length is big-endian and counts its own two bytes: the payload is 29 + 43 = 72
    // bytes, so 74 is written as 00 4A.
    const QByteArray app1 = QByteArray("\xff\xe1", 2) + QByteArray(1, char((xmp.size() + 2) >> 8)) +
                            QByteArray(1, char((xmp.size() + 2) & 0xFF)) + xmp;
    // Both segments go right after the two-byte start-of-image marker, ahead of the rest of the
    // encoded picture, so the file stays a well-formed JPEG.
    const QByteArray dirty = jpeg.left(2) + app1 + comment + jpeg.mid(2);

    run(service().postImageStory(PickedFile{QStringLiteral("IMG_2041.jpg"), dirty}, QString()));
    const QList<Story> list = run(service().stories());
    ASSERT_EQ(list.size(), 1);
    ASSERT_TRUE(list[0].mediaPath().has_value());
    EXPECT_FALSE(list[0].mediaPath()->contains(QStringLiteral("IMG_2041")))
        << "the file's own name stays here";
    const QByteArray stored =
        run(BackendClient::instance().fetchSigned(QUrl(run(service().storyUrl(*list[0].mediaPath())))));
    EXPECT_FALSE(stored.contains("GPSLatitude"));
    EXPECT_FALSE(stored.contains("camara de Ana"));
    // Dropping the metadata must not break the picture: what was stored still has to decode.
    EXPECT_FALSE(QImage::fromData(stored).isNull());
}

// Story replies.
TEST(StoryReply, TheReplyQuotesTheStory) {
    struct Case {
        const char* story;
        QJsonObject row;
        QString text;
    };
    // The kind decides the quote: a picture is always named as a photo, so its caption "pie" does
    // not appear, and a text story without a body gives empty quotes. The spaces around the reply
    // are trimmed in each case.
    const Case cases[] = {
        {"text",
         {{"id", "s"}, {"user_id", "u"}, {"kind", "text"}, {"body", "En la playa"}},
         QStringLiteral("Respuesta a la historia (“En la playa”): ¡Qué bonita!")},
        {"text without body",
         {{"id", "s"}, {"user_id", "u"}, {"kind", "text"}},
         QStringLiteral("Respuesta a la historia (“”): ¡Qué bonita!")},
        {"picture",
         {{"id", "s"}, {"user_id", "u"}, {"kind", "image"}, {"body", "pie"}, {"media_path", "u/1_a.jpg"}},
         QStringLiteral("Respuesta a la historia (tu foto): ¡Qué bonita!")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.story);
        EXPECT_EQ(ChatService::storyReplyText(Story::fromMap(c.row), QStringLiteral("  ¡Qué bonita!  ")),
                  c.text);
    }
}

// A reply lands, sealed, in the one-to-one chat with the author, who reads it there.
TEST_F(ChatServiceTest, AStoryReplyReachesTheAuthorSealed) {
    PeerProcess ana;
    ana.signUp(QStringLiteral("Ana"));
    const User me = signUp();
    run(E2eeService::instance().ensureIdentity());
    // The contact row has Ana as owner and me as contact, the direction that lets me see her
    // stories.
    serviceSql(
        QStringLiteral("insert into contacts (owner_id, contact_id) values ('%1', '%2')").arg(ana.id, me.id));
    serviceSql(
        QStringLiteral("insert into stories (user_id, kind, body) values ('%1', 'text', 'En la playa')")
            .arg(ana.id));
    const QList<Story> seen = run(service().stories());
    ASSERT_EQ(seen.size(), 1);

    // A reply of blanks returns no chat id, and the count below confirms that no message row was
    // written.
    EXPECT_EQ(run(service().replyToStory(seen[0], QStringLiteral("   "))), std::nullopt);
    EXPECT_EQ(serviceSql(QStringLiteral("select count(*) from messages where sender_id = '%1'").arg(me.id)),
              QStringLiteral("0"))
        << "a blank reply sends nothing";

    const auto chat = run(service().replyToStory(seen[0], QStringLiteral(" ¡Qué bonita! ")));
    ASSERT_TRUE(chat.has_value());
    // openDirect must return the same id, which shows that the reply did not open a second chat
    // with Ana.
    EXPECT_EQ(*chat, run(service().openDirect(ana.id)));
    // The columns come back joined by bars: kind text, no plain body, and a cipher starting with
    // s1:. The % in the LIKE pattern has no digit after it, so arg() replaces only %1.
    EXPECT_EQ(serviceSql(QStringLiteral("select kind, body is null, cipher like 's1:%' from messages where "
                                        "sender_id = '%1'")
                             .arg(me.id)),
              QStringLiteral("text|t|t"));
    const QJsonArray received = ana.mustList(QStringLiteral("payloads ") + *chat);
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received.first()[QLatin1String("t")].toString(),
              QStringLiteral("Respuesta a la historia (“En la playa”): ¡Qué bonita!"));
}
