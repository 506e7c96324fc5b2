/*
 * Runs the chat service's attachment paths against a live test backend and checks what reaches the
 * server, the disk and the caller. A message is sent through the service, its row is read back by
 * SQL, and the path and key found there drive the signed address, the sealed cache file and the
 * decrypted temporary file. Request counts taken before and after a call show whether a cache
 * answered it. The fixture redirects the temporary folder first, so the caches start empty in each
 * test and can be damaged, aged or removed freely.
 */
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "app/services/chat_service.h"
#include "app/services/e2ee_service.h"
#include "app/utils.h"
#include "platform/backend/backend_client.h"
#include "tests/app/services/chat_service_fixture.h"

using namespace chat_fixture;

namespace {

// These two differ only in the verb: POST asks for a signed address, GET downloads the object
// through one. Counting them apart tells address reuse from byte reuse.
const QString kSign = QStringLiteral("POST /storage/v1/object/sign/attachments/");
const QString kDownload = QStringLiteral("GET /storage/v1/object/sign/attachments/");

// Reads the row straight from the table as JSON, so a test works with what the server holds now
// and not with the service's own copy.
Message messageOf(const QString& id) {
    return Message::fromMap(
        QJsonDocument::fromJson(
            serviceSql(QStringLiteral("select row_to_json(m) from messages m where id = '%1'").arg(id))
                .toUtf8())
            .object());
}

// A file that cannot be opened reads as empty, so a missing cache file shows up as a wrong size or
// content in the caller's check.
QByteArray readAll(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ASSERT_TRUE returns from this helper alone; the calling test goes on after a failed open.
void writeAll(const QString& file, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(file).path());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

class MediaTest : public ChatServiceTest {
protected:
    // The media folders live under the temporary folder: this program gets one of its own, so
    // tests running beside it never see these files.
    void SetUp() override {
        ChatServiceTest::SetUp();
        ASSERT_TRUE(tmp.isValid());
        savedTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp.path().toUtf8());
        // Stops the test when Qt does not resolve its temporary folder to this one, since the drop
        // and prune calls would then work on a shared folder.
        ASSERT_EQ(QDir::tempPath(), QDir(tmp.path()).canonicalPath());
    }
    void TearDown() override {
        // The base class finishes while TMPDIR still names this test's folder; only then does the
        // old value come back.
        ChatServiceTest::TearDown();
        qputenv("TMPDIR", savedTmp);
    }

    User startMe() {
        User me = signUp(QStringLiteral("Yo"));
        run(E2eeService::instance().ensureIdentity());
        EXPECT_EQ(E2eeService::instance().ownership.value(), true);
        return me;
    }
    // Saved notes: sealed with this device's own key, no other member needed.
    QString savedNotes(const User& me) { return run(service().openDirect(me.id)); }
    // The other side has to be marked as a bot before the chat is opened. Attachments sent here
    // are stored as they are, so tests can compare downloaded bytes with the sent ones without a
    // key.
    QString botChat() {
        auto bot = backend_fixture::signedUpClient(QStringLiteral("Robot"));
        serviceSql(QStringLiteral("update profiles set is_bot = true where id = '%1'").arg(bot.id()));
        const QString chat = run(service().openDirect(bot.id()));
        serviceSql(
            QStringLiteral("update chat_members set status = 'accepted' where chat_id = '%1'").arg(chat));
        return chat;
    }
    // The key comes from the content this device holds for the message, so the message must have
    // been sent or opened here first; the optional is dereferenced unchecked.
    static QString keyOf(const QString& id) {
        return E2eeService::instance().cached(id)->value(QLatin1String("k")).toString();
    }

    QTemporaryDir tmp;
    QByteArray savedTmp;
};

}  // namespace

TEST_F(MediaTest, SignedAddressesAreReusedUntilTheirReuseTimeRunsOut) {
    startMe();
    const QString chat = botChat();
    const QString id =
        run(service().sendAttachment(chat, PickedFile{QStringLiteral("a.pdf"), "%PDF-1"}, {}, {}, false));
    const QString path = *messageOf(id).attachmentPath();
    // Counted after the send, so requests made by sending do not distort the differences below.
    const qsizetype before = sentCount(kSign);
    const QString first = run(service().signedUrl(path));
    EXPECT_EQ(run(service().signedUrl(path)), first);
    EXPECT_EQ(service().cachedSignedUrl(path), first);
    EXPECT_EQ(sentCount(kSign), before + 1);

    *process().clockOffsetMs = (ChatService::kSignedUrlReuseSecs + 1) * 1000LL;
    // One second past the reuse time the cached address no longer counts, and the next request has
    // to sign again.
    EXPECT_FALSE(service().cachedSignedUrl(path).has_value());
    run(service().signedUrl(path));
    EXPECT_EQ(sentCount(kSign), before + 2);
    EXPECT_EQ(run(service().attachmentBytes(messageOf(id))), QByteArray("%PDF-1"));
}

// Sealed bytes are kept once per path; a damaged copy is dropped and fetched again; the players'
// plain files are shared per path and key and made again when removed.
TEST_F(MediaTest, TheMediaCacheAndTheDecryptedFilesServeEachObjectOnce) {
    const User me = startMe();
    const QString chat = savedNotes(me);
    const QByteArray plain = QByteArray("RIFF nota de voz ") + QByteArray(5000, 'v');
    const QString id = run(service().sendVoice(chat, plain, 1200, QStringLiteral("wav")));
    const Message message = messageOf(id);
    const QString path = *message.attachmentPath();
    const QString key = keyOf(id);
    const QString cacheFile = ChatService::mediaCacheFile(path);
    EXPECT_FALSE(QFile::exists(cacheFile));

    const qsizetype downloads = sentCount(kDownload);
    EXPECT_EQ(run(service().secretAttachmentBytes(message, key)), plain);
    // The text is 17 + 5000 = 5017 bytes and the cached file 5045. The extra 28 bytes, and the
    // missing phrase checked next, show that the file holds the sealed form.
    EXPECT_EQ(readAll(cacheFile).size(), plain.size() + 28);
    EXPECT_FALSE(readAll(cacheFile).contains("nota de voz"));
    EXPECT_EQ(run(service().secretAttachmentBytes(message, key)), plain);
    // Two reads but one download: the second one was opened from the cache file.
    EXPECT_EQ(sentCount(kDownload), downloads + 1);

    writeAll(cacheFile, "estropeado");
    EXPECT_EQ(run(service().secretAttachmentBytes(message, key)), plain);
    EXPECT_EQ(sentCount(kDownload), downloads + 2);
    EXPECT_EQ(readAll(cacheFile).size(), plain.size() + 28);

    // Two players asking at once get one file.
    auto a = service().decryptedTempFile(path, key, QStringLiteral("../WAV"));
    auto b = service().decryptedTempFile(path, key, QStringLiteral("../WAV"));
    const QString fileA = run(std::move(a));
    const QString fileB = run(std::move(b));
    EXPECT_EQ(fileA, fileB);
    EXPECT_EQ(QFileInfo(fileA).absolutePath(), QDir(ChatService::decryptedTempFolder()).absolutePath());
    // The extension asked for was "../WAV": it ends up lower-cased and without its path part, so
    // the file cannot land outside the folder.
    EXPECT_TRUE(fileA.endsWith(QLatin1String(".wav")));
    EXPECT_EQ(readAll(fileA), plain);
    // Still two downloads: the plain file was made from the sealed copy already in the cache.
    EXPECT_EQ(sentCount(kDownload), downloads + 2);

    QFile::remove(fileA);
    // "wav" and "../WAV" lead to the same name, and a removed file is made again at that same
    // path.
    EXPECT_EQ(run(service().decryptedTempFile(path, key, QStringLiteral("wav"))), fileA);
    EXPECT_EQ(readAll(fileA), plain);
    // The two drops are independent: the first removes plain files and leaves the sealed cache,
    // which the second then clears.
    run(service().dropDecryptedTempFiles());
    EXPECT_FALSE(QFile::exists(fileA));
    EXPECT_TRUE(QFile::exists(cacheFile));
    run(service().dropMediaCache());
    EXPECT_FALSE(QFile::exists(cacheFile));

    // A cache entry that cannot be read at all (here a folder) never stops the download.
    QDir().mkpath(cacheFile);
    EXPECT_EQ(run(service().secretAttachmentBytes(message, key)), plain);
}

TEST_F(MediaTest, PruningKeepsTheNewestWithinTheAgeAndSizeLimits) {
    startMe();
    const QDir folder(ChatService::mediaCacheFolder());
    folder.mkpath(QStringLiteral("."));
    const QDateTime now = QDateTime::currentDateTime();
    struct Entry {
        const char* name;
        qint64 size;
        QDateTime modified;
        bool kept;
    };
    // Sparse files: the sizes count without filling the disk. The age rule first, on its own.
    const qint64 mib = 1024 * 1024;
    // In the second round the first two files add up to 300 MiB and the third would make 450, over
    // the limit of 400. The last one has only 10 bytes and would still fit, yet it goes too:
    // everything older than the first file over the limit is dropped.
    const std::vector<std::vector<Entry>> rounds = {
        {{"31 days old", 10, now.addDays(-31), false}, {"29 days old", 10, now.addDays(-29), true}},
        {{"newest", 150 * mib, now.addSecs(-3600), true},
         {"second", 150 * mib, now.addSecs(-7200), true},
         {"past 400 MiB", 150 * mib, now.addSecs(-10800), false},
         {"older than that", 10, now.addSecs(-14400), false}},
    };
    for (const std::vector<Entry>& round : rounds) {
        for (const Entry& e : round) {
            QFile f(folder.filePath(QString::fromLatin1(e.name)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_TRUE(f.resize(e.size));
            // Set last, because writing or resizing the file would move its modification time to
            // now.
            ASSERT_TRUE(f.setFileTime(e.modified, QFileDevice::FileModificationTime));
        }
        run(service().pruneMediaCache());
        for (const Entry& e : round) {
            SCOPED_TRACE(e.name);
            EXPECT_EQ(QFile::exists(folder.filePath(QString::fromLatin1(e.name))), e.kept);
            // Clears the survivors so that their sizes do not count in the next round.
            QFile::remove(folder.filePath(QString::fromLatin1(e.name)));
        }
    }
}

TEST_F(MediaTest, ViewOncePhotosRecordTheViewOfTheRecipientOnly) {
    // The bot is a full account signed up in this process, not a separate client, because the test
    // later signs in as it to open the photo as its recipient.
    const User bot = signUp(QStringLiteral("Robot"));
    serviceSql(QStringLiteral("update profiles set is_bot = true where id = '%1'").arg(bot.id));
    run(service().signOut());
    startMe();
    const QString chat = run(service().openDirect(bot.id));
    serviceSql(QStringLiteral("update chat_members set status = 'accepted' where chat_id = '%1'").arg(chat));
    const QByteArray gif = QByteArray("GIF89a") + QByteArray(100, 'g');
    const QString id =
        run(service().sendAttachment(chat, PickedFile{QStringLiteral("a.gif"), gif}, {}, {}, true));
    const QString views =
        QStringLiteral("select count(*) from message_views where message_id = '%1'").arg(id);

    // The sender can open the photo without using it up: the address works and no view is stored.
    const QString ownUrl = run(service().openViewOnce(messageOf(id)));
    EXPECT_EQ(run(BackendClient::instance().fetchSigned(QUrl(ownUrl))), gif);
    EXPECT_EQ(serviceSql(views), QStringLiteral("0"));

    run(service().signOut());
    signIn(bot);
    const QString url = run(service().openViewOnce(messageOf(id)));
    EXPECT_EQ(run(BackendClient::instance().fetchSigned(QUrl(url))), gif);
    EXPECT_EQ(serviceSql(views + QStringLiteral(" and user_id = '%1'").arg(bot.id)), QStringLiteral("1"));
    // Seen once: a second opening is refused with the photo's own sentence, not a storage error.
    EXPECT_EQ(errorText(backend_fixture::failureOf(service().openViewOnce(messageOf(id)))),
              ChatService::kViewOnceGoneSentence);
    // The refused opening added no second view.
    EXPECT_EQ(serviceSql(views), QStringLiteral("1"));

    Message::Fields noFile = messageOf(id).fields();
    noFile.attachmentPath.reset();
    // A message whose file path is already gone gives the same sentence as one that was seen.
    const auto gone = backend_fixture::failureOf(service().openViewOnce(Message(noFile)));
    EXPECT_EQ(errorText(gone), ChatService::kViewOnceGoneSentence);
}
