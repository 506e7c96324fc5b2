/*
 * Follows a login session through its storage: an encrypted file in the application's data folder,
 * an older copy in the preferences, and a memory-only mode when the file cannot be used.
 * initialize() picks between them, moving an older copy into the file when there is no file yet,
 * so it has to run before the file is used. The fixture gives each test its own temporary folders
 * and key folder, and building a second storage over the same folders plays the part of a restart.
 */
#include "app/services/secure_session_storage.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <memory>

#include "app/services/diag_log.h"
#include "app/services/dpapi.h"
#include "platform/backend/auth_session.h"
#include "platform/backend/backend_client.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/secure_store.h"
#include "platform/win32/dpapi.h"
#include "tests/support/test_support.h"

using testing_support::readFile;
using testing_support::run;

namespace {

const QString kLegacyKey = QStringLiteral("sb-abcd-auth-token");
// The non-ASCII letter makes the round trip depend on UTF-8, and the field name refresh_token is
// what a test looks for in the raw file to prove that it is not plain text.
const QString kSession = QStringLiteral(R"({"access_token":"eyJ.ñ","refresh_token":"r1"})");

class SecureSessionStorageTest : public ::testing::Test {
protected:
    // The key folder is set first, so that nothing in a test is encrypted under the key folder the
    // process had before.
    void SetUp() override {
        useUser(QStringLiteral("user-a"));
        run(log.init());
    }
    void TearDown() override { win32::setDpapiKeyFolder(previousKeyFolder); }

    // A user is simulated by a key folder of their own: data protected under one folder cannot be
    // opened after switching to another.
    void useUser(const QString& user) {
        win32::setDpapiKeyFolder(QFile::encodeName(keys.filePath(user)).toStdString());
    }
    // Every storage made here shares the same preferences, secure store, log and data folder, so a
    // second one finds what the first left behind.
    std::unique_ptr<SecureSessionStorage> makeStorage() {
        return std::make_unique<SecureSessionStorage>(kLegacyKey, appData.path(), prefs, secureStore, log);
    }
    QString file(const QString& name = QStringLiteral("session.dpapi")) const {
        return appData.filePath(name);
    }
    // The file is closed when f goes out of scope, so the bytes are on disk on return. A failed
    // ASSERT leaves just this helper, not the calling test.
    void writeRaw(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // Gives empty bytes when the file cannot be opened, so a missing file and an empty one look
    // the same here.
    QByteArray raw(const QString& path) const {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString logText() {
        // Log lines are written in the background, so wait for them before reading the file.
        log.waitUntilWritten();
        return readFile(log.path());
    }

    QTemporaryDir keys;
    QTemporaryDir appData;
    QTemporaryDir other;
    // Read while the fixture is being constructed, before SetUp changes the folder, so that
    // TearDown can put back the original.
    std::string previousKeyFolder = win32::dpapiKeyFolder();
    // The folder other is declared above the three stores that live in it, so it exists before
    // them and is deleted after them.
    Prefs prefs{other.filePath(QStringLiteral("prefs.json"))};
    SecureStore secureStore{other.filePath(QStringLiteral("secure_store.dpapi"))};
    DiagLog log{other.filePath(QStringLiteral("log.txt"))};
};

TEST_F(SecureSessionStorageTest, NothingStoredUntilTheFirstSessionThenItSurvivesARestart) {
    auto storage = makeStorage();
    run(storage->initialize());
    EXPECT_FALSE(run(storage->hasAccessToken()));
    // Initializing with nothing to move must not leave an empty file behind.
    EXPECT_FALSE(QFile::exists(file()));

    run(storage->persistSession(kSession));
    EXPECT_TRUE(run(storage->hasAccessToken()));
    ASSERT_TRUE(QFile::exists(file()));
    EXPECT_FALSE(raw(file()).contains("refresh_token"));
    EXPECT_EQ(QString::fromUtf8(Dpapi::unprotect(raw(file()))), kSession);
    // The session goes through a temporary file on its way to the final name, and none may remain
    // after a successful write.
    EXPECT_FALSE(QFile::exists(file(QStringLiteral("session.dpapi.tmp"))));

    // A new storage has nothing in memory, so what it returns must come from the file.
    auto next = makeStorage();
    run(next->initialize());
    EXPECT_EQ(run(next->accessToken()), kSession);
    // Reading does not use the session up.
    EXPECT_EQ(run(next->accessToken()), kSession);
    EXPECT_TRUE(run(next->hasAccessToken()));
    EXPECT_FALSE(next->memoryOnly());
}

TEST_F(SecureSessionStorageTest, MovesALegacySessionIntoTheFile) {
    prefs.setString(kLegacyKey, kSession);
    auto storage = makeStorage();
    run(storage->initialize());
    EXPECT_EQ(run(storage->accessToken()), kSession);
    EXPECT_EQ(QString::fromUtf8(Dpapi::unprotect(raw(file()))), kSession);
    // The old copy goes away once the file holds the session, so the session does not stay behind
    // in the preferences.
    EXPECT_FALSE(prefs.contains(kLegacyKey));
    EXPECT_TRUE(logText().contains(QStringLiteral("sesión: movida al almacén seguro del sistema")));
}

TEST_F(SecureSessionStorageTest, TheFileWinsOverALegacySession) {
    writeRaw(file(), Dpapi::protect(kSession.toUtf8()));
    // A value different from kSession, so the checks can tell which copy was used. The older one
    // is discarded, not merged or moved over the file.
    prefs.setString(kLegacyKey, QStringLiteral("old"));
    auto storage = makeStorage();
    run(storage->initialize());
    EXPECT_EQ(run(storage->accessToken()), kSession);
    EXPECT_FALSE(prefs.contains(kLegacyKey));
    EXPECT_EQ(QString::fromUtf8(Dpapi::unprotect(raw(file()))), kSession);
}

TEST_F(SecureSessionStorageTest, AFileThatCannotBeOpenedSwitchesToMemoryOnly) {
    // Each case leaves a session.dpapi that cannot be turned into a session: broken bytes, another
    // user's key, or contents that decrypt but are not text. Empty content stands for a valid
    // session, so the second case fails purely because it is read as user-b.
    struct Case {
        const char* what;
        QByteArray content;  // written as session.dpapi under user-a's key
        QString readAs;
        bool legacy;
    } cases[] = {
        {"damaged", QByteArrayLiteral("not a protected blob at all"), QStringLiteral("user-a"), false},
        {"another user's", {}, QStringLiteral("user-b"), false},
        {"not UTF-8", Dpapi::protect(QByteArray("\xff\xfe\x80", 3)), QStringLiteral("user-a"), false},
        {"damaged, legacy kept", QByteArrayLiteral("xx"), QStringLiteral("user-a"), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Back to user-a before the file is prepared, because an earlier case may have left user-b
        // selected.
        useUser(QStringLiteral("user-a"));
        const QByteArray content = c.content.isEmpty() ? Dpapi::protect(kSession.toUtf8()) : c.content;
        writeRaw(file(), content);
        prefs.remove(kLegacyKey);
        if (c.legacy) prefs.setString(kLegacyKey, QStringLiteral("legacy"));
        // Switched after writing, so the file is protected under user-a's key and opened under the
        // one this case names.
        useUser(c.readAs);

        const QString line = QStringLiteral("sesión: almacén seguro no disponible (");
        // The log is shared by all the cases, so compare with the count so far: each initialize
        // must add exactly one such line.
        const auto linesBefore = logText().count(line);
        auto storage = makeStorage();
        run(storage->initialize());
        EXPECT_TRUE(storage->memoryOnly());
        EXPECT_EQ(logText().count(line), linesBefore + 1);
        // An older copy in the preferences can still be read in this mode; without one there is no
        // session.
        EXPECT_EQ(run(storage->accessToken()),
                  c.legacy ? std::optional<QString>(QStringLiteral("legacy")) : std::nullopt);

        // Later sessions are held in memory only: neither the file nor the preferences change.
        run(storage->persistSession(kSession));
        EXPECT_EQ(run(storage->accessToken()), kSession);
        // The unreadable file must be left byte for byte as it was, since its owner may still be
        // able to open it. In the second case that is user-a.
        EXPECT_EQ(raw(file()), content);
        EXPECT_EQ(prefs.getString(kLegacyKey),
                  c.legacy ? std::optional<QString>(QStringLiteral("legacy")) : std::nullopt);
        EXPECT_FALSE(QFile::exists(file(QStringLiteral("session.dpapi.tmp"))));
    }
}

TEST_F(SecureSessionStorageTest, AFailedMoveKeepsTheLegacySession) {
    prefs.setString(kLegacyKey, kSession);
    // The temporary file cannot be created where a folder of that name stands.
    ASSERT_TRUE(QDir(appData.path()).mkdir(QStringLiteral("session.dpapi.tmp")));
    auto storage = makeStorage();
    run(storage->initialize());
    // The move failed before the session reached the file, so the storage carries on in memory and
    // the older copy stays as the one that survives a restart.
    EXPECT_TRUE(storage->memoryOnly());
    EXPECT_EQ(run(storage->accessToken()), kSession);
    EXPECT_EQ(prefs.getString(kLegacyKey), kSession);
    EXPECT_FALSE(QFile::exists(file()));
    EXPECT_TRUE(logText().contains(QStringLiteral("sesión: no se pudo mover al almacén seguro (")));
    EXPECT_FALSE(logText().contains(QStringLiteral("sesión: movida")));
}

TEST_F(SecureSessionStorageTest, AWriteFailureReachesTheCaller) {
    auto storage = makeStorage();
    run(storage->initialize());
    // Blocked after initialize(), so the storage is already in file mode. A failed write is then
    // thrown to the caller instead of switching to memory as a failed move does.
    ASSERT_TRUE(QDir(appData.path()).mkdir(QStringLiteral("session.dpapi.tmp")));
    EXPECT_ANY_THROW(run(storage->persistSession(kSession)));
}

TEST_F(SecureSessionStorageTest, RemoveDeletesEveryCopyButAStrayTemporaryFile) {
    auto storage = makeStorage();
    run(storage->initialize());
    run(storage->persistSession(kSession));
    writeRaw(file(QStringLiteral("session.dpapi.tmp")), "stray");
    // Added after initialize(), so it has not been moved into the file; removal has to clear the
    // preferences as well.
    prefs.setString(kLegacyKey, QStringLiteral("legacy"));

    run(storage->removePersistedSession());
    EXPECT_FALSE(run(storage->hasAccessToken()));
    EXPECT_FALSE(QFile::exists(file()));
    // Removal leaves the temporary name alone, and the next storage below must not take that
    // leftover for a session.
    EXPECT_TRUE(QFile::exists(file(QStringLiteral("session.dpapi.tmp"))));
    EXPECT_FALSE(prefs.contains(kLegacyKey));

    // A fresh storage shows that the session is gone from disk too, not just from the first
    // storage's memory.
    auto next = makeStorage();
    run(next->initialize());
    EXPECT_FALSE(run(next->hasAccessToken()));
}

TEST_F(SecureSessionStorageTest, BeforeInitializeTheSecureStoreIsUsed) {
    // initialize() is left out on purpose: until it has run, both writing and removing go to the
    // secure store and no file appears.
    auto storage = makeStorage();
    run(storage->persistSession(kSession));
    EXPECT_EQ(secureStore.read(QStringLiteral("velkaro_session")), kSession);
    EXPECT_FALSE(QFile::exists(file()));
    run(storage->removePersistedSession());
    EXPECT_EQ(secureStore.read(QStringLiteral("velkaro_session")), std::nullopt);
}

// The backend client opens the store before it reads it, so its session comes from the file.
TEST_F(SecureSessionStorageTest, TheBackendClientStartsWithTheSessionOfTheFile) {
    const QJsonObject body{
        {QStringLiteral("access_token"), QStringLiteral("a.b.c")},
        {QStringLiteral("token_type"), QStringLiteral("bearer")},
        {QStringLiteral("expires_in"), 3600},
        {QStringLiteral("expires_at"), qint64(4102444800)},
        {QStringLiteral("refresh_token"), QStringLiteral("r1")},
        {QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), QStringLiteral("u-1")}}}};
    const auto session = AuthSession::fromJson(body, 0);
    // Stops here if the body is not accepted as a session, since session is dereferenced on the
    // next line.
    ASSERT_TRUE(session);
    // Written in the client's own serialized form, so that it can be parsed back when the client
    // starts.
    writeRaw(file(), Dpapi::protect(session->serialize().toUtf8()));

    BackendOptions options;
    options.url = QUrl(QStringLiteral("http://127.0.0.1:9"));
    options.anonKey = QStringLiteral("anon");
    // Without automatic refresh the client keeps the stored tokens, which the checks below
    // compare.
    options.autoRefresh = false;
    // The storage is handed over uninitialized. If the client read it without opening it first, it
    // would look in the empty secure store and start with no session.
    options.sessionStore = makeStorage();
    BackendClient client(std::move(options));
    run(client.start());
    ASSERT_TRUE(client.auth().currentSession());
    EXPECT_EQ(client.auth().currentSession()->accessToken, QStringLiteral("a.b.c"));
    EXPECT_EQ(client.auth().currentSession()->userId(), QStringLiteral("u-1"));
}

TEST(SecureSessionStorageKeyTest, LegacyKeyFromTheBackendHost) {
    struct Case {
        const char* url;
        const char* key;
    } cases[] = {
        {"https://abcdefgh.supabase.co", "sb-abcdefgh-auth-token"},
        {"http://127.0.0.1:54321", "sb-127-auth-token"},
        {"http://localhost:8080/", "sb-localhost-auth-token"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SecureSessionStorage::legacyKeyFor(QString::fromLatin1(c.url)), QString::fromLatin1(c.key))
            << c.url;
}

}  // namespace
