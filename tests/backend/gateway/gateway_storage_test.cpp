// Storage: the round trip with its headers, upload rules, paths that try to leave the store, signed
// addresses, and a second user who must reach none of the first user's private objects.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include "tests/backend/gateway/gateway_fixture.h"
#include "tests/backend/gateway/private_gateway.h"
#include "tests/support/test_support.h"

using namespace gateway_fixture;

namespace {

// Starts from the fixture's key headers and overwrites the Content-Type value in place, so the
// request doesn't carry that header twice. If keyHeaders held no Content-Type, none would be
// added.
Headers as(const Session& s, const QByteArray& contentType = "application/octet-stream") {
    Headers h = keyHeaders(s.accessToken);
    for (auto& p : h)
        if (p.first == "Content-Type") p.second = contentType;
    return h;
}

// The path goes into the address as it stands, so the caller percent-encodes it first. The
// cache-control value sent here is max-age=60, which the download test later expects back
// unchanged.
Reply upload(const Session& s, const QString& bucket, const QString& path, const QByteArray& bytes,
             bool upsert = false, const QByteArray& type = "text/plain;charset=UTF-8") {
    Headers h = as(s, type);
    addHeader(h, "x-upsert", upsert ? "true" : "false");
    addHeader(h, "cache-control", "max-age=60");
    return send("POST", "/storage/v1/object/" + bucket + "/" + path, h, bytes);
}

// Reads the code inside the JSON body, which is a string and often differs from the HTTP status: a
// duplicate upload answers HTTP 400 with "409" in the body. Gives an empty string when the body
// has no such member.
QString storageCode(const Reply& r) {
    return r.object().value("statusCode").toString();
}

// The steps build on each other: the listing expects exactly the two objects uploaded before it,
// and the removal at the end takes the first of them.
TEST(GatewayStorageTest, UploadDownloadAndHeaders) {
    REQUIRE_BACKEND();
    const Session s = signUp();
    // Two spellings of one object. The decoded one is what the reply's Key and the JSON bodies
    // use; the encoded one goes into addresses.
    const QString path = s.userId + "/dir/hello world.txt";
    const QString encoded = s.userId + "/dir/hello%20world.txt";
    const Reply up = upload(s, "stories", encoded, "hello bytes");
    ASSERT_EQ(up.status, 200) << up.body.toStdString();
    EXPECT_EQ(up.object().value("Key").toString(), "stories/" + path);

    const Reply down = send("GET", "/storage/v1/object/stories/" + encoded, as(s));
    EXPECT_EQ(down.status, 200);
    EXPECT_EQ(down.body, "hello bytes");
    EXPECT_EQ(down.header("Content-Type"), "text/plain;charset=UTF-8");
    EXPECT_EQ(down.header("Cache-Control"), "max-age=60");
    EXPECT_FALSE(down.header("ETag").isEmpty());

    Headers ranged = as(s);
    // In "hello bytes" offset 6 is the 'b', so an open-ended range from there yields "bytes". This
    // read also goes through the authenticated/ form of the address, which must find the same
    // object.
    addHeader(ranged, "Range", "bytes=6-");
    const Reply part = send("GET", "/storage/v1/object/authenticated/stories/" + encoded, ranged);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "bytes");

    // Without upsert an existing name is refused; the same request with upsert on then replaces
    // the bytes.
    const Reply dup = upload(s, "stories", encoded, "other");
    EXPECT_EQ(dup.status, 400);
    EXPECT_EQ(storageCode(dup), "409");
    EXPECT_EQ(upload(s, "stories", encoded, "replaced", true).status, 200);
    EXPECT_EQ(send("GET", "/storage/v1/object/stories/" + encoded, as(s)).body, "replaced");

    // Multipart, as the JS client sends a Blob: the file part's own type is the object's type.
    const QByteArray boundary = "----velkaro-test";
    // The cacheControl field holds a bare number, which comes back as max-age=120. The line break
    // before each boundary belongs to the delimiter, so the stored file is exactly the four bytes
    // \x89PNG.
    const QByteArray body =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"cacheControl\"\r\n\r\n120\r\n--" +
        boundary +
        "\r\nContent-Disposition: form-data; name=\"\"; filename=\"blob\"\r\nContent-Type: image/png\r\n\r\n"
        "\x89PNG\r\n--" +
        boundary + "--\r\n";
    const Reply multi = send("POST", "/storage/v1/object/stories/" + s.userId + "/pic.png",
                             as(s, "multipart/form-data; boundary=" + boundary), body);
    ASSERT_EQ(multi.status, 200) << multi.body.toStdString();
    const Reply pic = send("GET", "/storage/v1/object/stories/" + s.userId + "/pic.png", as(s));
    EXPECT_EQ(pic.body, QByteArray("\x89PNG"));
    EXPECT_EQ(pic.header("Content-Type"), "image/png");
    EXPECT_EQ(pic.header("Cache-Control"), "max-age=120");

    // The listing shows one level below the prefix: "dir/hello world.txt" appears as its folder,
    // "dir". The comparison is of whole lists, so the order counts too.
    const Reply listed = send("POST", "/storage/v1/object/list/stories", as(s, "application/json"),
                              QJsonDocument(QJsonObject{{"prefix", s.userId}}).toJson());
    QStringList names;
    for (const auto& v : listed.array()) names.append(v.toObject().value("name").toString());
    EXPECT_EQ(names, (QStringList{"dir", "pic.png"}));

    // Names in the JSON body are not percent-encoded, hence path and not encoded. A name that
    // doesn't exist doesn't fail the request; the reply lists just the one object that was
    // removed.
    const Reply removed =
        send("DELETE", "/storage/v1/object/stories", as(s, "application/json"),
             QJsonDocument(QJsonObject{{"prefixes", QJsonArray{path, "missing.txt"}}}).toJson());
    EXPECT_EQ(removed.array().size(), 1);
    EXPECT_EQ(storageCode(send("GET", "/storage/v1/object/stories/" + encoded, as(s))), "404");
}

TEST(GatewayStorageTest, PathsCannotLeaveTheStore) {
    REQUIRE_BACKEND();
    const Session s = signUp();
    // The store is looked for beside the file this variable names, so the test must run on the
    // machine that holds the backend's state directory.
    const QString stateDir = QFileInfo(qEnvironmentVariable("VELKARO_BACKEND_ENV")).absolutePath();
    // The same escape in several spellings: plain dots, encoded dots (%2e), encoded slashes (%2F)
    // and encoded backslashes (%5C). The other two are a lone "." segment and a line break (%0A)
    // inside a name.
    const QStringList hostile = {
        s.userId + "/../../escape_probe",         s.userId + "/%2e%2e/%2e%2e/escape_probe",
        s.userId + "%2F..%2F..%2Fescape_probe",   s.userId + "/./escape_probe",
        s.userId + "/a%5C..%5C..%5Cescape_probe", s.userId + "/line%0Abreak",
    };
    for (const QString& p : hostile) {
        SCOPED_TRACE(p.toStdString());
        Headers h = as(s, "text/plain");
        // With upsert on, a refusal can't be put down to an object already stored under that name.
        addHeader(h, "x-upsert", "true");
        const Reply r = sendRaw("POST", "/storage/v1/object/stories/" + p.toUtf8(), h, "escape");
        EXPECT_EQ(r.status, 400) << r.body.toStdString();
        EXPECT_EQ(r.object().value("error").toString(), "InvalidKey") << r.body.toStdString();
        // Reading such a name gives "400", not the "404" of an absent object: the name itself is
        // refused, whether or not something is stored there.
        EXPECT_EQ(storageCode(sendRaw("GET", "/storage/v1/object/stories/" + p.toUtf8(), as(s))), "400");
    }
    // Unusual but harmless names are stored as they are, under the object's id only.
    const QString odd = s.userId + "/..hidden/name%20with%20%22quotes%22%20%26%20%3B";
    // "..hidden" starts with two dots but is not a ".." segment, so a check that merely searches
    // for ".." would wrongly refuse it. The rest of the name decodes to spaces, quotes, an
    // ampersand and a semicolon.
    ASSERT_EQ(upload(s, "stories", odd, "odd").status, 200);
    EXPECT_EQ(send("GET", "/storage/v1/object/stories/" + odd, as(s)).body, "odd");
    // If names were used as paths directly under storage/, "<user>/../../escape_probe" would land
    // in the state directory, and one level deeper in the climb would reach its parent. A probe
    // that stayed inside storage/ is caught by the file name check below.
    EXPECT_FALSE(QFileInfo::exists(stateDir + "/escape_probe"));
    EXPECT_FALSE(QFileInfo::exists(QDir(stateDir).absoluteFilePath("../escape_probe")));
    static const QRegularExpression uuidFile(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    // Walks the whole store, including what other tests have left there, so each stored file must
    // be named by a lower-case UUID and nothing a user chose.
    QDirIterator it(stateDir + "/storage", QDir::Files, QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) {
        const QFileInfo f(it.next());
        ++files;
        EXPECT_TRUE(uuidFile.match(f.fileName()).hasMatch()) << f.filePath().toStdString();
    }
    // Without this the loop would pass on an empty or wrong directory, having checked nothing.
    EXPECT_GT(files, 0);
}

TEST(GatewayStorageTest, SignedAndPublicAddresses) {
    REQUIRE_BACKEND();
    const Session s = signUp();
    const QString path = s.userId + "/signed.bin";
    ASSERT_EQ(upload(s, "stories", path, "secret bytes").status, 200);
    const Reply signedReply = send("POST", "/storage/v1/object/sign/stories/" + path,
                                   as(s, "application/json"), R"({"expiresIn":60})");
    ASSERT_EQ(signedReply.status, 200) << signedReply.body.toStdString();
    const QString url = signedReply.object().value("signedURL").toString();
    // The address comes back relative, without the /storage/v1 prefix, so each use below has to
    // put that in front.
    ASSERT_TRUE(url.startsWith("/object/sign/stories/" + path + "?token="));

    // A signed address needs no key.
    const Reply plain = send("GET", "/storage/v1" + url);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "secret bytes");

    const QString token = url.section("token=", 1);
    const QString other = s.userId + "/other.bin";
    // The other object is really stored, so the refusal that follows comes from the token being
    // bound to one path and not from a missing file.
    ASSERT_EQ(upload(s, "stories", other, "other").status, 200);
    EXPECT_EQ(send("GET", "/storage/v1/object/sign/stories/" + other + "?token=" + token)
                  .object()
                  .value("error")
                  .toString(),
              "InvalidSignature");
    QString flipped = token;
    // Changes the last character but one, because the final character of unpadded base64url text
    // can carry bits that a decoder drops, leaving the signature the same. The choice between 'A'
    // and 'B' makes sure the character really changes.
    flipped[flipped.size() - 2] = flipped[flipped.size() - 2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(storageCode(send("GET", "/storage/v1/object/sign/stories/" + path + "?token=" + flipped)),
              "400");
    // A session token is no signed-address token.
    EXPECT_EQ(storageCode(send("GET", "/storage/v1/object/sign/stories/" + path + "?token=" + s.accessToken)),
              "400");

    // A lifetime of one second is polled until the address stops answering 200, which avoids a
    // fixed sleep. The last reply stays in expired, so its status and message can be checked after
    // the wait.
    const Reply shortLived = send("POST", "/storage/v1/object/sign/stories/" + path,
                                  as(s, "application/json"), R"({"expiresIn":1})");
    const QString shortUrl = "/storage/v1" + shortLived.object().value("signedURL").toString();
    Reply expired;
    EXPECT_TRUE(testing_support::waitUntil([&] {
        expired = send("GET", shortUrl);
        return expired.status != 200;
    }));
    EXPECT_EQ(expired.status, 400);
    EXPECT_EQ(expired.object().value("message").toString(), "jwt expired");

    // One absent path doesn't fail the batch: the reply keeps an entry for each path, in the order
    // asked.
    const Reply batch =
        send("POST", "/storage/v1/object/sign/stories", as(s, "application/json"),
             QJsonDocument(QJsonObject{{"expiresIn", 60}, {"paths", QJsonArray{path, s.userId + "/none"}}})
                 .toJson());
    ASSERT_EQ(batch.array().size(), 2);
    // isNull is false for a member that isn't there, so the reply has to carry "error": null for
    // the good path and "signedURL": null for the absent one, not leave them out.
    EXPECT_TRUE(batch.array().at(0).toObject().value("error").isNull());
    EXPECT_TRUE(batch.array().at(1).toObject().value("signedURL").isNull());

    // The public form of the address serves the avatars bucket without a key, while the same form
    // refuses an object in stories, even one that exists.
    ASSERT_EQ(upload(s, "avatars", s.userId + "/me.png", "face", true, "image/png").status, 200);
    const Reply pub = send("GET", "/storage/v1/object/public/avatars/" + s.userId + "/me.png");
    EXPECT_EQ(pub.status, 200);
    EXPECT_EQ(pub.body, "face");
    EXPECT_EQ(storageCode(send("GET", "/storage/v1/object/public/stories/" + path)), "400");
}

TEST(GatewayStorageTest, ASecondUserReachesNoneOfTheFirstUsersObjects) {
    REQUIRE_BACKEND();
    // Both are ordinary signed-up users with valid tokens, so the refusals below rest on who owns
    // the object and not on a missing login.
    const Session owner = signUp(), intruder = signUp();
    const QString path = owner.userId + "/private.txt";
    ASSERT_EQ(upload(owner, "stories", path, "mine").status, 200);

    struct Attempt {
        const char* what;
        QByteArray method;
        QString address;
        QByteArray body;
    };
    // Each entry aims at the owner's folder. Copy and move name a destination in the second user's
    // own folder, where writing would be allowed, so the refusal must come from the source.
    const QList<Attempt> attempts = {
        {"download", "GET", "/storage/v1/object/stories/" + path, {}},
        {"info", "GET", "/storage/v1/object/info/stories/" + path, {}},
        {"sign", "POST", "/storage/v1/object/sign/stories/" + path, R"({"expiresIn":60})"},
        {"copy", "POST", "/storage/v1/object/copy",
         QJsonDocument(QJsonObject{{"bucketId", "stories"},
                                   {"sourceKey", path},
                                   {"destinationKey", intruder.userId + "/stolen.txt"}})
             .toJson()},
        {"move", "POST", "/storage/v1/object/move",
         QJsonDocument(QJsonObject{{"bucketId", "stories"},
                                   {"sourceKey", path},
                                   {"destinationKey", intruder.userId + "/moved.txt"}})
             .toJson()},
        {"overwrite", "PUT", "/storage/v1/object/stories/" + path, "theirs"},
        {"upload into the owner's folder", "POST",
         "/storage/v1/object/stories/" + owner.userId + "/planted.txt", "planted"},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.what);
        const Reply r = send(a.method, a.address, as(intruder, "application/json"), a.body);
        EXPECT_EQ(r.status, 400) << r.body.toStdString();
        // Either code is accepted: "404" answers as though the object weren't there, "403" says
        // the action isn't allowed. The HTTP status is 400 in both cases.
        EXPECT_TRUE(storageCode(r) == "404" || storageCode(r) == "403") << r.body.toStdString();
    }
    // Listing and removing don't fail like the attempts above; they answer with an empty array,
    // which doesn't tell the second user that anything is there.
    const Reply listed = send("POST", "/storage/v1/object/list/stories", as(intruder, "application/json"),
                              QJsonDocument(QJsonObject{{"prefix", owner.userId}}).toJson());
    EXPECT_EQ(listed.body, "[]");
    const Reply removed = send("DELETE", "/storage/v1/object/stories", as(intruder, "application/json"),
                               QJsonDocument(QJsonObject{{"prefixes", QJsonArray{path}}}).toJson());
    EXPECT_EQ(removed.body, "[]");
    // Must come after all the attempts and the removal: the owner still reading "mine" shows that
    // the move, the overwrite and the delete changed nothing, whatever they answered.
    const Reply still = send("GET", "/storage/v1/object/stories/" + path, as(owner));
    EXPECT_EQ(still.body, "mine");
}

}  // namespace

namespace {

QString rpcText(const Session& s, const QString& name, const QJsonObject& args) {
    const Reply r =
        send("POST", "/rest/v1/rpc/" + name, keyHeaders(s.accessToken), QJsonDocument(args).toJson());
    EXPECT_EQ(r.status, 200) << r.body.toStdString();
    // The function's result is a bare JSON string, quotes included. Wrapping it in brackets makes
    // it an array, which fromJson accepts as a document, and the first element is then the text. A
    // result that isn't a string gives an empty one.
    return QJsonDocument::fromJson("[" + r.body + "]").array().at(0).toString();
}

// Gives an empty string when there is no such chat or the request failed, so the caller has to
// check before building paths from it.
QString savedChat(const Session& s) {
    return send("GET", "/rest/v1/chats?select=id&kind=eq.saved", keyHeaders(s.accessToken))
        .array()
        .at(0)
        .toObject()
        .value("id")
        .toString();
}

QString postMessage(const Session& s, const QJsonObject& row) {
    Headers h = keyHeaders(s.accessToken);
    // This header asks for the new row in the reply, and select=id cuts it down to its id. Without
    // it there would be no row to read the id from.
    addHeader(h, "Prefer", "return=representation");
    const Reply r = send("POST", "/rest/v1/messages?select=id", h, QJsonDocument(row).toJson());
    // Records a failure but doesn't stop the test; the function then returns an empty id.
    EXPECT_EQ(r.status, 201) << r.body.toStdString();
    return r.array().at(0).toObject().value("id").toString();
}

// The gateway drops queued files on its 5-second job timer.
bool goneSoon(const QString& file) {
    // Sixty seconds leaves room for about twelve ticks of that timer, so a busy machine doesn't
    // fail the test. A file that never existed passes as well, so callers that could have the path
    // wrong check for it first.
    return testing_support::waitUntil([&] { return !QFileInfo::exists(file); }, std::chrono::seconds(60));
}

}  // namespace

// Stored metadata reaches reply headers, and user files are served from the backend's own origin.
TEST(GatewayStorageTest, StoredFilesCannotInjectHeadersOrRunAsPages) {
    REQUIRE_BACKEND();
    const Session s = signUp();
    const QByteArray boundary = "----velkaro-test";
    // Puts the cacheControl value into the form unchanged, so a case can hide line breaks in it.
    // The file is the same small page with a script each time; what varies is the type declared
    // for it.
    auto multipart = [&](const QByteArray& cacheControl, const QByteArray& type) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"cacheControl\"\r\n\r\n" +
               cacheControl + "\r\n--" + boundary +
               "\r\nContent-Disposition: form-data; name=\"\"; filename=\"blob\"\r\nContent-Type: " + type +
               "\r\n\r\n<html><script>alert(1)</script></html>\r\n--" + boundary + "--\r\n";
    };
    const Headers mp = as(s, "multipart/form-data; boundary=" + boundary);
    // The line break sits inside the form field, so the multipart body is still well formed. Kept
    // as it stands, the value would end the Cache-Control line in later replies and begin a
    // Set-Cookie header of its own, so the upload has to be refused.
    const Reply injected = send("POST", "/storage/v1/object/stories/" + s.userId + "/a.txt", mp,
                                multipart("3600\r\nSet-Cookie: session=stolen", "text/plain"));
    EXPECT_EQ(injected.status, 400) << injected.body.toStdString();
    // No line break this time: a semicolon and a stray quote are enough for a refusal.
    EXPECT_EQ(send("POST", "/storage/v1/object/stories/" + s.userId + "/b.txt", mp,
                   multipart("max-age=3600;\"x", "text/plain"))
                  .status,
              400);

    struct Case {
        const char* type;
        bool attachment;
    };
    // Types that a browser could run as a page or script must come back as attachments, while the
    // image and plain text may open in place. As the bytes are the same in each case, the decision
    // has to follow the declared type.
    const Case cases[] = {{"text/html", true}, {"image/svg+xml", true}, {"application/javascript", true},
                          {"text/xml", true},  {"image/png", false},    {"text/plain", false}};
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.type);
        const QString path = s.userId + "/page" + QString::number(n++);
        ASSERT_EQ(send("POST", "/storage/v1/object/stories/" + path, mp, multipart("3600", k.type)).status,
                  200);
        const Reply served = send("GET", "/storage/v1/object/stories/" + path, as(s));
        EXPECT_EQ(served.status, 200);
        // Tells the browser to keep to the declared type. Otherwise the page stored as text/plain,
        // which is not sent as an attachment, might be guessed to be HTML and run.
        EXPECT_EQ(served.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(served.header("Content-Disposition").startsWith("attachment"), k.attachment)
            << served.header("Content-Disposition").toStdString();
        EXPECT_EQ(served.header("Cache-Control"), "max-age=3600");
    }
}

TEST(GatewayStorageTest, SignedAddressesAreShortAndEndWithMembership) {
    REQUIRE_BACKEND();
    const Session a = signUp(), b = signUp();
    // A makes the group and B is a plain member, so B can leave later while the chat and its files
    // stay.
    const QString group = rpcText(
        a, "create_chat", {{"p_kind", "group"}, {"p_title", "Equipo"}, {"p_members", QJsonArray{b.userId}}});
    ASSERT_FALSE(group.isEmpty());
    // The first folder of an attachment's path is the chat's id; that ties the right to the file
    // to membership of the chat.
    const QString path = group + "/1_informe.bin";
    ASSERT_EQ(upload(b, "attachments", path, "bytes").status, 200);

    const Reply signedReply = send("POST", "/storage/v1/object/sign/attachments/" + path,
                                   as(b, "application/json"), R"({"expiresIn":31536000})");
    ASSERT_EQ(signedReply.status, 200) << signedReply.body.toStdString();
    const QString url = signedReply.object().value("signedURL").toString();
    // The token is three parts joined by dots; section('.', 1, 1) takes the middle one, which
    // holds the claims as base64url JSON. They are read here without checking the signature.
    const QJsonObject claims =
        QJsonDocument::fromJson(QByteArray::fromBase64(url.section("token=", 1).section('.', 1, 1).toUtf8(),
                                                       QByteArray::Base64UrlEncoding))
            .object();
    // 31536000 seconds is 365 days, yet the span from issue to expiry may be no more than an hour.
    EXPECT_LE(claims.value("exp").toDouble() - claims.value("iat").toDouble(), 3600)
        << "a year was asked for";
    EXPECT_EQ(send("GET", "/storage/v1" + url).body, "bytes");

    // B leaves the group: the address signed before stops working; A's own still works.
    const Reply left = send("DELETE", "/rest/v1/chat_members?chat_id=eq." + group + "&user_id=eq." + b.userId,
                            keyHeaders(b.accessToken));
    ASSERT_LT(left.status, 300) << left.body.toStdString();
    // The address is well within its lifetime and worked a moment ago, so this refusal shows that
    // membership is checked again at each use and not just when the address is signed.
    EXPECT_EQ(storageCode(send("GET", "/storage/v1" + url)), "404");
    // Signed after B has left, which shows that the file itself is still stored and that B alone
    // lost access to it.
    const Reply mine = send("POST", "/storage/v1/object/sign/attachments/" + path, as(a, "application/json"),
                            R"({"expiresIn":60})");
    EXPECT_EQ(send("GET", "/storage/v1" + mine.object().value("signedURL").toString()).body, "bytes");
}

// A message's file goes with the message (deleted for everybody, expired, its chat deleted),
// unless another message still uses it. A second gateway with a store of its own runs its job timer
// on the same database meanwhile (as other tests' gateways do) and must not take these removals.
TEST(GatewayStorageTest, FilesGoWithTheirLastMessage) {
    REQUIRE_BACKEND();
    PrivateGateway other;
    ASSERT_TRUE(other.start());
    const Session s = signUp();
    const QString chat = savedChat(s);
    ASSERT_FALSE(chat.isEmpty());
    // Returns the object's id, which is also what storedFile needs to find the file on disk. The
    // path starts with the chat's id, as the messages made by withFile expect.
    auto attach = [&](const QString& name) {
        const Reply up = upload(s, "attachments", chat + "/" + name, "file bytes");
        EXPECT_EQ(up.status, 200) << up.body.toStdString();
        return up.object().value("Id").toString();
    };
    // A message refers to its file by path, not by the object's id, so two calls with the same
    // name make two messages that share one object.
    auto withFile = [&](const QString& name) {
        return postMessage(s, {{"chat_id", chat},
                               {"sender_id", s.userId},
                               {"kind", "file"},
                               {"attachment_path", chat + "/" + name},
                               {"attachment_name", name}});
    };
    auto patch = [&](const QString& id, const QJsonObject& row) {
        const Reply r = send("PATCH", "/rest/v1/messages?id=eq." + id, keyHeaders(s.accessToken),
                             QJsonDocument(row).toJson());
        EXPECT_LT(r.status, 300) << r.body.toStdString();
    };

    // Shared by two messages: deleting one keeps the file.
    const QString shared = attach("1_shared.bin");
    const QString first = withFile("1_shared.bin"), second = withFile("1_shared.bin");
    // After this the object's row must still be there, as the second message points to it, while
    // the first message has lost its attachment_path.
    patch(first, {{"deleted", true}});
    EXPECT_EQ(sql("SET ROLE service_role; SELECT count(*) FROM storage.objects WHERE id = '" + shared + "'"),
              "1");
    // coalesce turns a null path into the word 'none', so it can't be mistaken for empty output
    // from a query that found no row.
    EXPECT_EQ(sql("SET ROLE service_role; SELECT coalesce(attachment_path, 'none') FROM public.messages "
                  "WHERE id = '" +
                  first + "'"),
              "none");
    // Deleting the last message removes the object's row at once, so it is counted without
    // waiting. The file on disk goes later, on the job timer, and has to be waited for.
    patch(second, {{"deleted", true}});
    EXPECT_EQ(sql("SET ROLE service_role; SELECT count(*) FROM storage.objects WHERE id = '" + shared + "'"),
              "0");
    EXPECT_TRUE(goneSoon(storedFile(shared)));

    // Disappearing messages take their file when they expire.
    const QString expiring = attach("2_ttl.bin");
    // Without this check a wrong path would let goneSoon pass straight away.
    ASSERT_TRUE(QFileInfo::exists(storedFile(expiring)));
    const QString m = withFile("2_ttl.bin");
    // Moves the expiry into the past directly in the database, so the test doesn't have to wait
    // for a message to run out.
    sql("SET ROLE service_role; UPDATE public.messages SET expires_at = now() - interval '1 second' WHERE id "
        "= '" +
        m + "'");
    EXPECT_TRUE(goneSoon(storedFile(expiring)));
    // Counted after the file is gone and with no wait of its own: by then the object's row must
    // have been removed too.
    EXPECT_EQ(
        sql("SET ROLE service_role; SELECT count(*) FROM storage.objects WHERE id = '" + expiring + "'"),
        "0");

    // The account deleted by its dead-man's switch takes its files.
    const QString kept = attach("3_account.bin");
    sql("SELECT jobs.delete_account('" + s.userId + "')");
    EXPECT_TRUE(goneSoon(storedFile(kept)));
}

TEST(GatewayStorageTest, OversizedUploadsAreRefusedAndRangesReadOnlyTheirBytes) {
    REQUIRE_BACKEND();
    const Session s = signUp();
    const qint64 limit = 50LL * 1024 * 1024;
    // Tries one byte over the limit, where a wrong comparison would show, and 128 KiB over, where
    // the excess is more than a trifle. Here the HTTP status is 413 itself, not the 400 that other
    // storage refusals use.
    for (const qint64 size : {limit + 1, limit + 128 * 1024}) {
        SCOPED_TRACE(size);
        const Reply big =
            upload(s, "stories", s.userId + "/big" + QString::number(size) + ".bin", QByteArray(size, 'x'));
        EXPECT_EQ(big.status, 413);
        EXPECT_EQ(storageCode(big), "413");
    }
    // The gateway must still answer other requests after it has turned down two large bodies.
    EXPECT_EQ(send("GET", "/auth/v1/health").status, 200);

    const QString path = s.userId + "/digits.txt";
    ASSERT_EQ(upload(s, "stories", path, "0123456789").status, 200);
    struct Case {
        QByteArray range;
        int status;
        QByteArray body;
        QByteArray contentRange;
    };
    // Ten bytes have offsets 0 to 9. "-2" means the last two bytes, 8-9; an end of 100 is cut back
    // to 9; a start of 10 lies past the last byte, so the answer is 416 with no body and a
    // Content-Range that gives just the size.
    const Case cases[] = {{"bytes=2-4", 206, "234", "bytes 2-4/10"},
                          {"bytes=7-", 206, "789", "bytes 7-9/10"},
                          {"bytes=-2", 206, "89", "bytes 8-9/10"},
                          {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
                          {"bytes=10-", 416, "", "bytes */10"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.range.toStdString());
        Headers h = as(s);
        addHeader(h, "Range", k.range);
        const Reply r = send("GET", "/storage/v1/object/stories/" + path, h);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.body, k.body);
        EXPECT_EQ(r.header("Content-Range"), k.contentRange);
    }
}

// Downloads larger than one piece of the file body, pipelined on one connection: each reply whole, in
// request order, a range across a piece's edge exact, and HEAD without a body.
TEST(GatewayStorageTest, LargeDownloadsStreamInOrderOnOneConnection) {
    REQUIRE_BACKEND();
    const Session s = signUp();
    // The extra 12345 bytes keep the size from being a whole number of mebibytes, so the last
    // piece is a short one.
    QByteArray bytes(3 * 1024 * 1024 + 12345, Qt::Uninitialized);
    // i * 7 alone repeats every 256 bytes, and a piece sent twice or in the wrong place could go
    // unnoticed. The slow i / 4093 term shifts the pattern along the file.
    for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7 + i / 4093) & 0xff);
    const QString big = s.userId + "/big.bin";
    ASSERT_EQ(upload(s, "stories", big, bytes, false, "application/octet-stream").status, 200);
    const QString small = s.userId + "/small.txt";
    ASSERT_EQ(upload(s, "stories", small, "0123456789").status, 200);

    const QUrl base(env().url);
    QByteArray auth;
    // These requests have no body, so Content-Type is left out of the hand-written headers.
    for (const auto& h : as(s))
        if (h.first != "Content-Type") auth += h.first + ": " + h.second + "\r\n";
    // The extra text must be empty or end with its own line break, because the blank line that
    // ends the headers is added right after it.
    auto request = [&](const QByteArray& method, const QString& path, const QByteArray& extra) {
        return method + " /storage/v1/object/stories/" + path.toUtf8() +
               " HTTP/1.1\r\nHost: " + base.host().toUtf8() + "\r\n" + auth + extra + "\r\n";
    };
    const qint64 edge = 1024 * 1024;
    // Both ends of a range are included, so edge - 5 to edge + 10 is 16 bytes: 1048571 to 1048586,
    // five before the 1 MiB mark and eleven from it on.
    const QByteArray range =
        "Range: bytes=" + QByteArray::number(edge - 5) + "-" + QByteArray::number(edge + 10) + "\r\n";
    QTcpSocket socket;
    socket.connectToHost(base.host(), quint16(base.port()));
    ASSERT_TRUE(socket.waitForConnected(5000));
    // All four requests go out before any reply is read. Just the last one asks for the connection
    // to be closed, which is what ends the reading loop below.
    socket.write(request("GET", big, {}) + request("GET", big, range) + request("HEAD", big, {}) +
                 request("GET", small, "Connection: close\r\n"));
    QByteArray all;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        all += socket.readAll();
    // Bytes can still sit in the socket's buffer once it has disconnected and the loop has
    // stopped.
    all += socket.readAll();

    struct Expected {
        int status;
        QByteArray body;
        qint64 length;
    };
    // HEAD announces the full length of the file but sends no body, so its expected length and
    // body differ.
    const Expected expected[] = {{200, bytes, bytes.size()},
                                 {206, bytes.mid(edge - 5, 16), 16},
                                 {200, {}, bytes.size()},
                                 {200, "0123456789", 10}};
    // Marks where the current reply starts. It moves on by the length of the expected body, so a
    // HEAD reply that did send a body, or a download that was cut short, would put the following
    // replies out of step.
    qsizetype at = 0;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.status);
        const qsizetype headEnd = all.indexOf("\r\n\r\n", at);
        ASSERT_GT(headEnd, 0);
        // Header names may come in either case, so the head is lowered before the search. The
        // status is the second word of the first line, as in "http/1.1 206".
        const QByteArray head = all.mid(at, headEnd - at).toLower();
        EXPECT_EQ(head.split(' ').value(1).toInt(), e.status);
        EXPECT_TRUE(head.contains("content-length: " + QByteArray::number(e.length))) << head.toStdString();
        const QByteArray body = all.mid(headEnd + 4, e.body.size());
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary data.
        EXPECT_TRUE(body == e.body) << "body of " << body.size() << " bytes differs";
        at = headEnd + 4 + e.body.size();
    }
    // Nothing may follow the last body.
    EXPECT_EQ(at, all.size());
}

namespace {

// Writes `bytes` in 256 KiB pieces, so that a body arrives over many reads, and reads until the
// server closes the connection.
QByteArray exchange(quint16 port, const QByteArray& bytes, bool waitForClose = true) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000)) return {};
    constexpr qsizetype kPiece = 256 * 1024;
    for (qsizetype at = 0; at < bytes.size(); at += kPiece) {
        socket.write(bytes.mid(at, kPiece));
        // Waits until this piece has left the socket's own buffer before writing the next one; a
        // stall of ten seconds gives up with an empty result.
        while (socket.bytesToWrite() > 0)
            if (!socket.waitForBytesWritten(10000)) return {};
    }
    // Returning here destroys the socket and so drops the connection without reading a reply. The
    // test of an upload cut short relies on this.
    if (!waitForClose) return {};
    QByteArray all;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(20000))
        all += socket.readAll();
    return all + socket.readAll();
}

struct RawReply {
    int status = 0;
    QByteArray body;
};

// Replies one after another, each by its Content-Length.
QList<RawReply> splitReplies(const QByteArray& all) {
    QList<RawReply> out;
    qsizetype at = 0;
    while (at < all.size()) {
        const qsizetype headEnd = all.indexOf("\r\n\r\n", at);
        // A head that was cut off ends the loop, so the list comes out shorter and the callers'
        // check of its size fails.
        if (headEnd < 0) break;
        const QByteArray head = all.mid(at, headEnd - at);
        RawReply r;
        r.status = head.split(' ').value(1).toInt();
        qint64 length = 0;
        // Splitting at '\n' leaves a '\r' on each line, which trimmed() removes. "content-length:"
        // is 15 characters, so the value starts at offset 15. A reply without the header counts as
        // having no body.
        for (const QByteArray& line : head.split('\n'))
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
        r.body = all.mid(headEnd + 4, length);
        at = headEnd + 4 + length;
        out << r;
    }
    return out;
}

// Reads the peak resident memory of a process from Linux's /proc. From "VmHWM:  12345 kB" it takes
// 12345, already in KiB; -1 means that the file or the line wasn't there. The peak doesn't drop
// when memory is freed, so comparing two readings shows the highest use in between.
qint64 peakKiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

}  // namespace

// Upload bodies go to disk as they arrive: the gateway's peak memory hardly grows with a 24 MiB body,
// raw or multipart; uploads pipelined with other requests keep their order; a body cut short leaves
// no file behind.
TEST(GatewayStorageTest, UploadsGoToDiskAsTheyArrive) {
    REQUIRE_BACKEND();
    // A gateway of its own, so that requests from other tests can't raise its memory peak and its
    // store can be read straight from its directory.
    PrivateGateway own;
    ASSERT_TRUE(own.start());
    const Session s = signUp();
    QByteArray auth;
    for (const auto& h : keyHeaders(s.accessToken))
        if (h.first != "Content-Type") auth += h.first + ": " + h.second + "\r\n";
    // Content-Length is always that of the whole body, even if the caller later sends just a part
    // of the request. As with get, extra header lines must end with their own line break.
    auto post = [&](const QString& path, const QByteArray& type, const QByteArray& body,
                    const QByteArray& extra = {}) {
        return "POST /storage/v1/object/stories/" + s.userId.toUtf8() + "/" + path.toUtf8() +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Content-Type: " + type +
               "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + extra + "\r\n" + body;
    };
    auto get = [&](const QString& path, const QByteArray& extra = {}) {
        return "GET /storage/v1/object/stories/" + s.userId.toUtf8() + "/" + path.toUtf8() +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + extra + "\r\n";
    };
    // Finds the file by the Id in the upload's reply: it lies in a folder named after the id's
    // first two characters. A file that can't be opened gives an empty array, which matches no
    // MD5.
    auto stored = [&](const QByteArray& replyBody) {
        const QString id = QJsonDocument::fromJson(replyBody).object().value("Id").toString();
        QFile f(own.dir.path() + "/storage/" + id.left(2) + "/" + id);
        return f.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Md5)
                                           : QByteArray();
    };

    QByteArray bytes(24 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 31 + i / 65521) & 0xff);
    const QByteArray md5 = QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
    const QByteArray boundary = "----velkaro-big";
    const QByteArray multipart = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"cacheControl\"\r\n\r\n60\r\n--" +
                                 boundary +
                                 "\r\nContent-Disposition: form-data; name=\"\"; filename=\"blob\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n" +
                                 bytes + "\r\n--" + boundary + "--\r\n";
    // Taken from the gateway's process before the first large upload; the test's own process holds
    // all these bodies in memory and must not be measured. The check below rules out the -1 of a
    // failed reading, which would spoil the comparison.
    const qint64 before = peakKiB(own.process.processId());
    ASSERT_GT(before, 0);
    // The same bytes in chunks of 64 KiB, a size line of a chunk split from its data.
    QByteArray chunked;
    // Sizes are written in hexadecimal, so a full chunk starts with "10000". With its size line
    // and line breaks it takes 7 + 65536 + 2 = 65545 bytes, so the 256 KiB writes of exchange cut
    // the chunks at shifting places.
    for (qsizetype at = 0; at < bytes.size(); at += 0x10000)
        chunked += QByteArray::number(std::min<qsizetype>(0x10000, bytes.size() - at), 16) + "\r\n" +
                   bytes.mid(at, 0x10000) + "\r\n";
    // A chunk of size zero ends the body.
    chunked += "0\r\n\r\n";
    const QByteArray chunkedUpload = "POST /storage/v1/object/stories/" + s.userId.toUtf8() +
                                     "/big-chunked.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                                     "Content-Type: application/octet-stream\r\nTransfer-Encoding: "
                                     "chunked\r\nConnection: close\r\n\r\n" +
                                     chunked;
    struct Case {
        const char* name;
        QByteArray request;
    };
    // Each request closes its connection, which lets exchange return, and carries the same 24 MiB
    // in a different wrapping.
    const Case cases[] = {
        {"raw", post("big-raw.bin", "application/octet-stream", bytes, "Connection: close\r\n")},
        {"multipart", post("big-multipart.bin", "multipart/form-data; boundary=" + boundary, multipart,
                           "Connection: close\r\n")},
        {"chunked", chunkedUpload}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<RawReply> r = splitReplies(exchange(own.port, c.request));
        ASSERT_EQ(r.size(), 1);
        ASSERT_EQ(r[0].status, 200) << r[0].body.toStdString();
        // One MD5 fits all three cases: the multipart boundaries and the chunk size lines must be
        // gone from what is stored.
        EXPECT_EQ(stored(r[0].body), md5);
    }
#ifndef __SANITIZE_ADDRESS__
    // (Under AddressSanitizer freed memory stays in quarantine, so the peak says nothing there.)
    EXPECT_LT(peakKiB(own.process.processId()) - before, 16 * 1024) << "the bodies were held in memory";
#endif

    // In one write: an upload with a request after it, and one behind another request. Requests on
    // one connection run side by side, so what they wrote is read afterwards.
    const QList<RawReply> piped = splitReplies(
        exchange(own.port, post("a.txt", "text/plain", "alpha") + get("big-raw.bin", "Range: bytes=0-3\r\n") +
                               post("b.txt", "text/plain", "beta") +
                               get("big-raw.bin", "Range: bytes=4-7\r\nConnection: close\r\n")));
    // The two downloads read big-raw.bin, stored by the loop above, and ask for different bytes,
    // 0-3 and 4-7, so replies in the wrong order would show.
    ASSERT_EQ(piped.size(), 4);
    EXPECT_EQ(piped[0].status, 200) << piped[0].body.toStdString();
    EXPECT_EQ(piped[1].body, bytes.left(4));
    EXPECT_EQ(piped[2].status, 200) << piped[2].body.toStdString();
    EXPECT_EQ(piped[3].body, bytes.mid(4, 4));
    // Uses a new connection, opened after both uploads have been answered, so the files are sure
    // to be in place.
    const QList<RawReply> read =
        splitReplies(exchange(own.port, get("a.txt") + get("b.txt", "Connection: close\r\n")));
    ASSERT_EQ(read.size(), 2);
    EXPECT_EQ(read[0].body, "alpha");
    EXPECT_EQ(read[1].body, "beta");

    // A client gone halfway through its body.
    const QByteArray cut = post("cut.bin", "application/octet-stream", QByteArray(8 * 1024 * 1024, 'c'));
    exchange(own.port, cut.left(cut.size() / 2), false);
    const QDir incoming(own.dir.path() + "/storage/incoming");
    // The gateway notices the lost connection in its own time, so the test polls until the folder
    // for unfinished bodies is empty. If that doesn't happen, the names of the files left behind
    // are printed.
    EXPECT_TRUE(testing_support::waitUntil([&] { return incoming.entryList(QDir::Files).isEmpty(); },
                                           std::chrono::seconds(20)))
        << incoming.entryList(QDir::Files).join(' ').toStdString();
}
