// Storage: the round trip with its headers, upload rules, paths that try to leave the store, signed
// addresses, and a second user who must reach none of the first user's private objects.

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include "tests/backend/gateway/gateway_fixture.h"
#include "tests/support/test_support.h"

using namespace gateway_fixture;

namespace {

Headers as(const Session& s, const QByteArray& contentType = "application/octet-stream") {
    Headers h = keyHeaders(s.accessToken);
    for (auto& p : h)
        if (p.first == "Content-Type") p.second = contentType;
    return h;
}

Reply upload(const Session& s, const QString& bucket, const QString& path, const QByteArray& bytes,
             bool upsert = false, const QByteArray& type = "text/plain;charset=UTF-8") {
    Headers h = as(s, type);
    addHeader(h, "x-upsert", upsert ? "true" : "false");
    addHeader(h, "cache-control", "max-age=60");
    return send("POST", "/storage/v1/object/" + bucket + "/" + path, h, bytes);
}

QString storageCode(const Reply& r) {
    return r.object().value("statusCode").toString();
}

TEST(GatewayStorageTest, UploadDownloadAndHeaders) {
    REQUIRE_BACKEND();
    const Session s = signUp();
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
    addHeader(ranged, "Range", "bytes=6-");
    const Reply part = send("GET", "/storage/v1/object/authenticated/stories/" + encoded, ranged);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "bytes");

    const Reply dup = upload(s, "stories", encoded, "other");
    EXPECT_EQ(dup.status, 400);
    EXPECT_EQ(storageCode(dup), "409");
    EXPECT_EQ(upload(s, "stories", encoded, "replaced", true).status, 200);
    EXPECT_EQ(send("GET", "/storage/v1/object/stories/" + encoded, as(s)).body, "replaced");

    // Multipart, as the JS client sends a Blob: the file part's own type is the object's type.
    const QByteArray boundary = "----velkaro-test";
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

    const Reply listed = send("POST", "/storage/v1/object/list/stories", as(s, "application/json"),
                              QJsonDocument(QJsonObject{{"prefix", s.userId}}).toJson());
    QStringList names;
    for (const auto& v : listed.array()) names.append(v.toObject().value("name").toString());
    EXPECT_EQ(names, (QStringList{"dir", "pic.png"}));

    const Reply removed =
        send("DELETE", "/storage/v1/object/stories", as(s, "application/json"),
             QJsonDocument(QJsonObject{{"prefixes", QJsonArray{path, "missing.txt"}}}).toJson());
    EXPECT_EQ(removed.array().size(), 1);
    EXPECT_EQ(storageCode(send("GET", "/storage/v1/object/stories/" + encoded, as(s))), "404");
}

TEST(GatewayStorageTest, PathsCannotLeaveTheStore) {
    REQUIRE_BACKEND();
    const Session s = signUp();
    const QString stateDir = QFileInfo(qEnvironmentVariable("VELKARO_BACKEND_ENV")).absolutePath();
    const QStringList hostile = {
        s.userId + "/../../escape_probe",         s.userId + "/%2e%2e/%2e%2e/escape_probe",
        s.userId + "%2F..%2F..%2Fescape_probe",   s.userId + "/./escape_probe",
        s.userId + "/a%5C..%5C..%5Cescape_probe", s.userId + "/line%0Abreak",
    };
    for (const QString& p : hostile) {
        SCOPED_TRACE(p.toStdString());
        Headers h = as(s, "text/plain");
        addHeader(h, "x-upsert", "true");
        const Reply r = sendRaw("POST", "/storage/v1/object/stories/" + p.toUtf8(), h, "escape");
        EXPECT_EQ(r.status, 400) << r.body.toStdString();
        EXPECT_EQ(r.object().value("error").toString(), "InvalidKey") << r.body.toStdString();
        EXPECT_EQ(storageCode(sendRaw("GET", "/storage/v1/object/stories/" + p.toUtf8(), as(s))), "400");
    }
    // Unusual but harmless names are stored as they are, under the object's id only.
    const QString odd = s.userId + "/..hidden/name%20with%20%22quotes%22%20%26%20%3B";
    ASSERT_EQ(upload(s, "stories", odd, "odd").status, 200);
    EXPECT_EQ(send("GET", "/storage/v1/object/stories/" + odd, as(s)).body, "odd");
    EXPECT_FALSE(QFileInfo::exists(stateDir + "/escape_probe"));
    EXPECT_FALSE(QFileInfo::exists(QDir(stateDir).absoluteFilePath("../escape_probe")));
    static const QRegularExpression uuidFile(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    QDirIterator it(stateDir + "/storage", QDir::Files, QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) {
        const QFileInfo f(it.next());
        ++files;
        EXPECT_TRUE(uuidFile.match(f.fileName()).hasMatch()) << f.filePath().toStdString();
    }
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
    ASSERT_TRUE(url.startsWith("/object/sign/stories/" + path + "?token="));

    // A signed address needs no key.
    const Reply plain = send("GET", "/storage/v1" + url);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "secret bytes");

    const QString token = url.section("token=", 1);
    const QString other = s.userId + "/other.bin";
    ASSERT_EQ(upload(s, "stories", other, "other").status, 200);
    EXPECT_EQ(send("GET", "/storage/v1/object/sign/stories/" + other + "?token=" + token)
                  .object()
                  .value("error")
                  .toString(),
              "InvalidSignature");
    QString flipped = token;
    flipped[flipped.size() - 2] = flipped[flipped.size() - 2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(storageCode(send("GET", "/storage/v1/object/sign/stories/" + path + "?token=" + flipped)),
              "400");
    // A session token is no signed-address token.
    EXPECT_EQ(storageCode(send("GET", "/storage/v1/object/sign/stories/" + path + "?token=" + s.accessToken)),
              "400");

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

    const Reply batch =
        send("POST", "/storage/v1/object/sign/stories", as(s, "application/json"),
             QJsonDocument(QJsonObject{{"expiresIn", 60}, {"paths", QJsonArray{path, s.userId + "/none"}}})
                 .toJson());
    ASSERT_EQ(batch.array().size(), 2);
    EXPECT_TRUE(batch.array().at(0).toObject().value("error").isNull());
    EXPECT_TRUE(batch.array().at(1).toObject().value("signedURL").isNull());

    ASSERT_EQ(upload(s, "avatars", s.userId + "/me.png", "face", true, "image/png").status, 200);
    const Reply pub = send("GET", "/storage/v1/object/public/avatars/" + s.userId + "/me.png");
    EXPECT_EQ(pub.status, 200);
    EXPECT_EQ(pub.body, "face");
    EXPECT_EQ(storageCode(send("GET", "/storage/v1/object/public/stories/" + path)), "400");
}

TEST(GatewayStorageTest, ASecondUserReachesNoneOfTheFirstUsersObjects) {
    REQUIRE_BACKEND();
    const Session owner = signUp(), intruder = signUp();
    const QString path = owner.userId + "/private.txt";
    ASSERT_EQ(upload(owner, "stories", path, "mine").status, 200);

    struct Attempt {
        const char* what;
        QByteArray method;
        QString address;
        QByteArray body;
    };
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
        EXPECT_TRUE(storageCode(r) == "404" || storageCode(r) == "403") << r.body.toStdString();
    }
    const Reply listed = send("POST", "/storage/v1/object/list/stories", as(intruder, "application/json"),
                              QJsonDocument(QJsonObject{{"prefix", owner.userId}}).toJson());
    EXPECT_EQ(listed.body, "[]");
    const Reply removed = send("DELETE", "/storage/v1/object/stories", as(intruder, "application/json"),
                               QJsonDocument(QJsonObject{{"prefixes", QJsonArray{path}}}).toJson());
    EXPECT_EQ(removed.body, "[]");
    const Reply still = send("GET", "/storage/v1/object/stories/" + path, as(owner));
    EXPECT_EQ(still.body, "mine");
}

}  // namespace
