/*
 * Exercises the account side of the chat service: username checks, profile updates, user search,
 * account deletion, turning an anonymous account into a lasting one, and avatar upload. Tests sign
 * up their own accounts on the backend, drive the service through run(), and where a write matters
 * read the stored row back by SQL, so the client's own answer is not the only evidence. Where it
 * matters whether a request went out at all, sentCount is taken before and after the call and the
 * two are compared. The helpers build small pictures, one with a place hidden in it, for the
 * avatar tests.
 */
#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QRegularExpression>

#include "app/utils.h"
#include "platform/async/errors.h"
#include "platform/backend/backend_error.h"
#include "tests/app/services/chat_service_fixture.h"

using namespace chat_fixture;
using backend_fixture::failureOf;

namespace {

// The buffer writes straight into `out`, so the array holds the whole encoded file once write()
// returns. The format is passed explicitly because a buffer has no file name to derive it from.
QByteArray encodedPicture(const char* format) {
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(qRgb(200, 40, 40));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    EXPECT_TRUE(writer.write(image));
    return out;
}

// A JPEG carrying an EXIF block with a place in it, right after its start marker.
QByteArray jpegWithPlace() {
    const QByteArray plain = encodedPicture("jpeg");
    // The text contains NUL bytes, so its size comes from sizeof and not from a string length,
    // which would stop after "Exif"; the 1 taken off is the terminating NUL, leaving 23 bytes.
    static const char kExif[] = "Exif\0\0GPSLatitude 40.4N";
    const QByteArray exif(kExif, sizeof kExif - 1);
    const int length = int(exif.size()) + 2;
    // A JPEG segment's length counts its own two bytes but not the marker: 23 + 2 = 25, written
    // high byte first as 0x00 0x19. A wrong length would make a reader lose its place in the rest
    // of the file.
    QByteArray segment("\xff\xe1", 2);
    segment.append(char(length >> 8)).append(char(length & 0xFF)).append(exif);
    // The first two bytes are the start marker, which has to stay in front of the inserted
    // segment.
    return plain.left(2) + segment + plain.mid(2);
}

// Reads the stored name past the service. A null column comes back as the text <null>, so it can
// be told from an empty string.
QString usernameOf(const QString& id) {
    return serviceSql(
        QStringLiteral("select coalesce(username, '<null>') from profiles where id = '%1'").arg(id));
}

// Keeps order and duplicates, so comparing the result also checks the ranking and that nobody is
// listed twice.
QStringList idsOf(const QList<Profile>& profiles) {
    QStringList out;
    for (const Profile& p : profiles) out << p.id();
    return out;
}

}  // namespace

TEST_F(ChatServiceTest, UsernameCheckRefusesATakenName) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana"));
    const QString taken = usernameOf(ana.id());
    const User me = signUp();
    EXPECT_FALSE(run(service().usernameAvailable(taken)));
    EXPECT_TRUE(run(service().usernameAvailable(backend_fixture::freshUsername())));
    EXPECT_TRUE(run(service().usernameAvailable(usernameOf(me.id))));  // my own is mine to keep
}

TEST_F(ChatServiceTest, ProfileUpdateSendsOnlyWhatWasGiven) {
    const User me = signUp(QStringLiteral("Yo"));
    const QString before = usernameOf(me.id);
    // Counted before the empty update, which must not send a PATCH at all.
    const qsizetype writes = sentCount(QStringLiteral("PATCH /rest/v1/profiles"));
    run(service().updateProfile({}));
    EXPECT_EQ(sentCount(QStringLiteral("PATCH /rest/v1/profiles")), writes);

    // Only the bio is given: it is stored without its outer blanks, while the display name and
    // username in the joined row must read as they did before.
    run(service().updateProfile({.bio = QStringLiteral("  hola  ")}));
    EXPECT_EQ(serviceSql(QStringLiteral("select display_name || '|' || username || '|' || bio from profiles "
                                        "where id = '%1'")
                             .arg(me.id)),
              QStringLiteral("Yo|") + before + QStringLiteral("|hola"));
    EXPECT_EQ(run(service().myProfile()).bio(), QStringLiteral("hola"));  // reloaded

    const QString fresh = backend_fixture::freshUsername();
    run(service().updateProfile({.displayName = QStringLiteral(" Otra "),
                                 .username = QStringLiteral(" ") + fresh.toUpper(),
                                 .showLastSeen = false}));
    // The name went in as upper case with a leading blank; equality with `fresh` shows that it is
    // trimmed and lowered before it is stored.
    EXPECT_EQ(usernameOf(me.id), fresh);
    EXPECT_EQ(run(service().myProfile()).displayName(), QStringLiteral("Otra"));
    EXPECT_FALSE(run(service().myProfile()).showLastSeen());
}

TEST_F(ChatServiceTest, BlankUsernamesAreRemovedForEveryone) {
    // Stored as null, so a second blank one does not run into the unique index.
    const User first = signUp();
    run(service().updateProfile({.username = QStringLiteral("   ")}));
    EXPECT_EQ(usernameOf(first.id), QStringLiteral("<null>"));
    run(service().signOut());
    const User second = signUp();
    // A null string still counts as a given value and clears the name, unlike a field left out,
    // which stays as it was.
    run(service().updateProfile({.username = QString()}));
    EXPECT_EQ(usernameOf(second.id), QStringLiteral("<null>"));
}

TEST_F(ChatServiceTest, UserSearchByContactsAndByServer) {
    auto ana = backend_fixture::signedUpClient(QStringLiteral("Ana Pérez"));
    auto bob = backend_fixture::signedUpClient(QStringLiteral("Bob"));
    const QString anaName = usernameOf(ana.id());
    const QString bobName = usernameOf(bob.id());
    signUp();
    // Ana alone becomes a contact, so she can be found without a request, while Bob can only come
    // from the server.
    run(service().addContact(ana.id()));

    struct Case {
        QString query;
        QStringList found;
        bool asksServer;
    };
    const Case cases[] = {
        {QStringLiteral("   "), {}, false},
        {QStringLiteral("@") + bobName.toUpper(), {bob.id()}, true},
        {bobName.left(4) + QStringLiteral("@") + bobName.mid(4), {bob.id()}, true},  // the at sign anywhere
        {QStringLiteral("pé"), {ana.id()}, false},         // too short for the server
        {QStringLiteral("ana pérez"), {ana.id()}, false},  // a blank inside
        {anaName, {ana.id()}, true},                       // once, at the contact's place
        {QStringLiteral("nadie_aqui_xyz"), {}, true},
    };
    for (const Case& c : cases) {
        // The counter runs on over all cases, so each case compares the difference: one find_user
        // request when the server is asked, none otherwise.
        const qsizetype asked = sentCount(QStringLiteral("POST /rest/v1/rpc/find_user"));
        EXPECT_EQ(idsOf(run(service().searchUsers(c.query))), c.found) << c.query.toStdString();
        EXPECT_EQ(sentCount(QStringLiteral("POST /rest/v1/rpc/find_user")) - asked, c.asksServer ? 1 : 0)
            << c.query.toStdString();
    }
    // Bob is no contact; his profile got into the cache through the server's answers above.
    EXPECT_TRUE(service().profileCache.contains(bob.id()));
}

TEST_F(ChatServiceTest, AccountDeletionNeedsTheConfirmationAndLeavesNoRow) {
    const User me = signUp();
    const QString name = usernameOf(me.id);
    // The confirmation expected is the account's own username, so any other text is refused, and
    // the same account can still be deleted below.
    const auto refused = failureOf(service().deleteAccount(QStringLiteral("otra cosa")));
    ASSERT_TRUE(refused);
    EXPECT_EQ(errorText(refused), QStringLiteral("La confirmación no coincide"));

    run(service().deleteAccount(name));
    EXPECT_EQ(
        backend_fixture::sql(QStringLiteral("select count(*) from auth.users where id = '%1'").arg(me.id)),
        QStringLiteral("0"));
    EXPECT_EQ(serviceSql(QStringLiteral("select count(*) from profiles where id = '%1'").arg(me.id)),
              QStringLiteral("0"));
    EXPECT_EQ(
        serviceSql(QStringLiteral("select count(*) from device_claims where user_id = '%1'").arg(me.id)),
        QStringLiteral("0"));
    // The old session is worth nothing now.
    EXPECT_TRUE(failureOf(service().myProfile(true)));
    // Signing out has to cope with a session whose account is already gone.
    run(service().signOut());
}

TEST_F(ChatServiceTest, AnAnonymousAccountKeepsItsIdOnceAnAddressIsAttached) {
    QJsonObject data;
    data.insert(QStringLiteral("display_name"), QStringLiteral("Invitada"));
    run(auth().signInAnonymously(data));
    const QString id = auth().userId();
    // Without this, two empty ids would compare equal at the end and prove nothing.
    ASSERT_FALSE(id.isEmpty());
    const QString email = backend_fixture::freshEmail();
    run(service().attachEmail(QStringLiteral(" ") + email + QStringLiteral(" "),
                              QStringLiteral("secreto-1")));
    EXPECT_EQ(
        backend_fixture::sql(QStringLiteral("select is_anonymous from auth.users where id = '%1'").arg(id)),
        QStringLiteral("f"));
    run(service().signOut());
    // Signing in with the address without blanks shows that attachEmail trimmed it, and the equal
    // id that the account was converted and not replaced by a new one.
    run(auth().signInWithPassword(email, QStringLiteral("secreto-1")));
    EXPECT_EQ(auth().userId(), id);
}

TEST_F(ChatServiceTest, AvatarIsStoredCleanUnderANameOfItsOwn) {
    const User me = signUp();
    struct Case {
        QString picked;
        QByteArray bytes;
        QString extension;
        QString contentType;
    };
    // The object's extension follows the cleaned picture, never the name the user picked.
    const Case cases[] = {
        {QStringLiteral("Vacaciones en Soria.JPEG"), jpegWithPlace(), QStringLiteral("jpg"),
         QStringLiteral("image/jpeg")},
        {QStringLiteral("captura.png"), encodedPicture("png"), QStringLiteral("png"),
         QStringLiteral("image/png")},
        {QStringLiteral("retrato.exe"), jpegWithPlace(), QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("sin extension"), encodedPicture("png"), QStringLiteral("png"),
         QStringLiteral("image/png")},
        {QStringLiteral("casa.png"), jpegWithPlace(), QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picked.toStdString());
        run(service().uploadAvatar(PickedFile{c.picked, c.bytes}));
        const std::optional<QString> url = run(service().myProfile()).avatarUrl();
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(serviceSql(QStringLiteral("select avatar_url from profiles where id = '%1'").arg(me.id)),
                  *url);
        const QString prefix = QStringLiteral("/avatars/%1/avatar_").arg(me.id);
        ASSERT_TRUE(url->contains(prefix)) << url->toStdString();
        // What follows the prefix: a URL ending in avatar_123.jpg gives "123.jpg". The check above
        // guarantees that indexOf finds the prefix. The pattern is anchored at both ends, so
        // neither the picked name nor a query string may slip in.
        const QString name = url->mid(url->indexOf(prefix) + prefix.size());
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]+\\.") + c.extension + QLatin1Char('$'))
                        .match(name)
                        .hasMatch())
            << name.toStdString();
        EXPECT_EQ(serviceSql(QStringLiteral("select metadata->>'mimetype' from storage.objects where "
                                            "bucket_id = 'avatars' and name = '%1/avatar_%2'")
                                 .arg(me.id, name)),
                  c.contentType);
        // Public: fetched without credentials, and without the place the camera wrote.
        const QByteArray stored = run(BackendClient::instance().fetchSigned(QUrl(*url)));
        // An empty download would also pass the check for the missing place, so it is ruled out
        // first.
        EXPECT_FALSE(stored.isEmpty());
        EXPECT_FALSE(stored.contains("GPSLatitude"));
        EXPECT_FALSE(QImage::fromData(stored).isNull());
    }
}

TEST_F(ChatServiceTest, AvatarOfExactlyFiveMebibytesIsTakenOneByteMoreIsNot) {
    const User me = signUp();
    // A format the scrubber passes through unchanged, so the cleaned size is the picked one.
    const QByteArray limit(ChatService::kAvatarMaxBytes, 'G');
    // The refusal has to come before any upload: the count stays the same and the profile gets no
    // avatar.
    const qsizetype uploads = sentCount(QStringLiteral("POST /storage/v1/object/avatars/"));
    const auto refused = backend_fixture::errorOf<UserError>(
        service().uploadAvatar(PickedFile{QStringLiteral("a.gif"), limit + 'G'}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->sentence(), QStringLiteral("La imagen supera 5 MB"));
    EXPECT_EQ(sentCount(QStringLiteral("POST /storage/v1/object/avatars/")), uploads);
    EXPECT_FALSE(run(service().myProfile()).avatarUrl().has_value());

    run(service().uploadAvatar(PickedFile{QStringLiteral("a.gif"), limit}));
    // QString::arg leaves the doubled percent sign alone, and in `like` two wildcards match the
    // same as one. A count of 1 means that only the accepted picture left an object.
    EXPECT_EQ(
        serviceSql(QStringLiteral("select count(*) from storage.objects where bucket_id = 'avatars' and "
                                  "name like '%1/avatar_%%.gif'")
                       .arg(me.id)),
        QStringLiteral("1"));
}
