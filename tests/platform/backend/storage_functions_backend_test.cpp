/*
 * Checks file storage and server functions against a running backend, through the same client the
 * app uses. The storage tests upload as one user and read or interfere as another, which shows
 * what a public address, a signed address and the access rules each allow. Failures are captured
 * as BackendError values, whose status, body and text are then examined, including that no token
 * leaks into the text. Each test signs up its own accounts, and files go into a folder named after
 * the user's id.
 */
#include <QJsonArray>

#include "tests/platform/backend/backend_fixture.h"

using namespace backend_fixture;
using testing_support::run;

namespace {

// Turns a failed fetch into a value that can be examined; the result is empty if no BackendError
// was raised.
std::optional<BackendError> fetchError(Client& c, const QUrl& url) {
    return errorOf<BackendError>(c.backend->fetchSigned(url));
}

}  // namespace

TEST(StorageBackendTest, UploadOverwriteAndPublicAddress) {
    REQUIRE_BACKEND();
    Client a = signedUpClient(QStringLiteral("Ana"));
    Client b = signedUpClient(QStringLiteral("Beto"));
    // The name holds a blank, a non-ASCII letter, a plus, a question mark and a hash. Left
    // unescaped, the question mark would start the query and the hash the fragment, and the server
    // would see a shorter path.
    const QString path = a.id() + QStringLiteral("/foto de perfil ñ+1?#.png");
    const StorageBucket avatars = a.backend->storage(QStringLiteral("avatars"));
    UploadOptions png;
    png.contentType = QStringLiteral("image/png");
    // The result is the bucket name plus the path as given, without URL escapes.
    EXPECT_EQ(run(avatars.upload(path, QByteArray("primera"), png)), QStringLiteral("avatars/") + path);

    // Without upsert an existing object is not replaced: the second upload to the same path ends
    // in a conflict, 409.
    const auto duplicate = errorOf<BackendError>(avatars.upload(path, QByteArray("otra"), png));
    ASSERT_TRUE(duplicate);
    EXPECT_EQ(duplicate->status(), 409) << duplicate->text().toStdString();

    // From here on png allows overwriting. The later upload into the other user's folder uses it
    // too, so its refusal cannot come from a name conflict.
    png.upsert = true;
    run(avatars.upload(path, QByteArray("segunda"), png));
    // A public bucket's address needs no credentials at all.
    EXPECT_EQ(run(b.backend->fetchSigned(avatars.publicUrl(path))), QByteArray("segunda"));

    // Someone else's folder is refused by the access rules.
    const auto refused =
        errorOf<BackendError>(b.backend->storage(QStringLiteral("avatars"))
                                  .upload(a.id() + QStringLiteral("/intruso.png"), QByteArray("x"), png));
    // The wording of the database policy has to survive into the text, since status 403 alone does
    // not say which rule refused.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), 403);
    EXPECT_TRUE(refused->text().contains(QStringLiteral("row-level security")))
        << refused->text().toStdString();
}

TEST(StorageBackendTest, SignedAddressesCopyAndRemove) {
    REQUIRE_BACKEND();
    Client a = signedUpClient(QStringLiteral("Ana"));
    Client b = signedUpClient(QStringLiteral("Beto"));
    const StorageBucket stories = a.backend->storage(QStringLiteral("stories"));
    const QString path = a.id() + QStringLiteral("/historia & co (1).txt");
    UploadOptions text;
    text.contentType = QStringLiteral("text/plain");
    run(stories.upload(path, QByteArray("hola mundo"), text));

    const QUrl signedUrl = run(stories.createSignedUrl(path, 60));
    EXPECT_TRUE(signedUrl.toString().contains(QStringLiteral("/storage/v1/object/sign/stories/")));
    // Beto has no right to sign this object, as the next check shows, yet he can read it here: the
    // permission travels in the address and not in his session.
    EXPECT_EQ(run(b.backend->fetchSigned(signedUrl)), QByteArray("hola mundo"));
    EXPECT_TRUE(
        errorOf<BackendError>(b.backend->storage(QStringLiteral("stories")).createSignedUrl(path, 60)))
        << "another user may not sign a private object";

    const QString copy = a.id() + QStringLiteral("/copia.txt");
    run(stories.copy(path, copy));
    EXPECT_EQ(run(a.backend->fetchSigned(run(stories.createSignedUrl(copy, 60)))), QByteArray("hola mundo"));

    // Three names are asked for but just two exist. The answer lists what was really removed, so
    // its size is 2, and the missing name causes no failure.
    const QJsonArray removed = run(stories.remove({path, copy, a.id() + QStringLiteral("/no-existe.txt")}));
    EXPECT_EQ(removed.size(), 2);
    // The address was readable a moment ago, so 404 here means that the object is gone.
    const auto gone = fetchError(a, signedUrl);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status(), 404) << gone->text().toStdString();
    EXPECT_FALSE(gone->text().contains(signedUrl.query())) << "the signed token stays out of errors";
    // Removing the same path again succeeds with an empty list.
    EXPECT_TRUE(run(stories.remove({path})).isEmpty());
}

TEST(FunctionsBackendTest, ResultsAndFailures) {
    REQUIRE_BACKEND();
    Client a = signedUpClient();
    // single() fails unless exactly one row matches, so this step also relies on a new account
    // having exactly one chat of kind "saved".
    const QString saved = run(a.from(QStringLiteral("chats"))
                                  .select(QStringLiteral("id"))
                                  .eq(QStringLiteral("kind"), QStringLiteral("saved"))
                                  .single())
                              .value(QStringLiteral("id"))
                              .toString();
    const QJsonValue token = run(a.backend->functions().invoke(
        QStringLiteral("livekit-token"), QJsonObject{{QStringLiteral("chat_id"), saved}}));
    ASSERT_TRUE(token.isObject());
    // A missing field or one that is not a string would also turn into an empty string here, so
    // this one check covers those cases too.
    EXPECT_FALSE(token.toObject().value(QStringLiteral("token")).toString().isEmpty());

    // Three ways to fail, told apart by status: the function runs and declines (422), it rejects
    // its input (400), or there is no function of that name (404). All of them must arrive as the
    // same error type.
    struct Case {
        const char* name;
        QString function;
        QJsonValue body;
        int status;
    } cases[] = {
        {"refused by the function", QStringLiteral("translate"),
         QJsonObject{{QStringLiteral("text"), QStringLiteral("hola a todos mis amigos")},
                     {QStringLiteral("target"), QStringLiteral("de")}},
         422},
        {"bad input", QStringLiteral("translate"), QJsonObject{}, 400},
        {"unknown function", QStringLiteral("no-such-function"), QJsonObject{}, 404},
    };
    for (const auto& c : cases) {
        const auto e = errorOf<BackendError>(a.backend->functions().invoke(c.function, c.body));
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->status(), c.status) << c.name;
        // Anything but a JSON object parses to an empty one, so the next check also fails on a
        // plain-text body.
        const auto body = QJsonDocument::fromJson(e->body()).object();
        EXPECT_FALSE(body.isEmpty()) << c.name << ": the error body reaches the caller";
        EXPECT_TRUE(e->text().contains(QStringLiteral("message: "))) << c.name;
        EXPECT_FALSE(e->text().contains(a.auth().accessToken())) << c.name;
    }
}
