/*
 * Tests protecting and opening small secrets with a key kept in a file of its own folder. The
 * folder is a process-wide setting, so switching it lets one test act as several users. protect()
 * creates the key when there is none, while unprotect() has to find the right one already there.
 * Both report failure as a UserError with a fixed sentence, which the tests compare through
 * failureOf().
 */
#include "app/services/dpapi.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "platform/async/errors.h"
#include "platform/win32/dpapi.h"

namespace {

// Each fixture is one "Windows user": its own key folder.
class DpapiTest : public ::testing::Test {
protected:
    void SetUp() override { useFolder(home.filePath(QStringLiteral("user-a"))); }
    // The folder setting outlives the fixture, so the value read at construction, before SetUp()
    // changed it, is put back.
    void TearDown() override { win32::setDpapiKeyFolder(previous); }

    void useFolder(const QString& folder) {
        win32::setDpapiKeyFolder(QFile::encodeName(folder).toStdString());
    }
    QString keyFile(const QString& user) const { return home.filePath(user + QStringLiteral("/dpapi.key")); }

    // Answers an empty string when the call succeeds, so a missing failure shows up as a mismatch.
    // Exceptions of other types pass through and fail the test.
    static QString failureOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const UserError& e) {
            return e.sentence();
        }
        return {};
    }

    QTemporaryDir home;
    std::string previous = win32::dpapiKeyFolder();
};

TEST_F(DpapiTest, RoundTripsAndCreatesTheKeyOnFirstUse) {
    EXPECT_FALSE(QFile::exists(keyFile(QStringLiteral("user-a"))));
    // The length is given because the data begins with a zero byte; without it the constructor
    // would stop there and yield an empty array.
    const QByteArray secret("\x00\x01 clave maestra \xff", 18);
    const QByteArray blob = Dpapi::protect(secret);
    EXPECT_NE(blob, secret);
    EXPECT_FALSE(blob.contains("clave maestra"));
    EXPECT_EQ(Dpapi::unprotect(blob), secret);
    // Every call draws a fresh nonce.
    EXPECT_NE(Dpapi::protect(secret), blob);

    const QFileInfo key(keyFile(QStringLiteral("user-a")));
    ASSERT_TRUE(key.exists());
    EXPECT_EQ(key.size(), 32);
    // Masks out the read and write bits of the owner and the current user; anything left would be
    // access for others or an execute bit.
    EXPECT_EQ(
        key.permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser), 0);
    EXPECT_EQ(key.permissions() & (QFile::ReadOwner | QFile::WriteOwner),
              QFile::ReadOwner | QFile::WriteOwner);
}

// A fresh account may have no data folder yet: the key folder and its parents are made.
TEST_F(DpapiTest, MakesTheKeyFolderAndItsMissingParents) {
    const QString folder = home.filePath(QStringLiteral("fresh/.local/share/velkaro-dpapi"));
    useFolder(folder);
    const QByteArray blob = Dpapi::protect(QByteArrayLiteral("clave"));
    EXPECT_EQ(Dpapi::unprotect(blob), QByteArrayLiteral("clave"));
    EXPECT_EQ(QFileInfo(folder + QStringLiteral("/dpapi.key")).size(), 32);
    // A parent made along the way must be closed to others as well, not just the last folder.
    EXPECT_EQ(QFileInfo(home.filePath(QStringLiteral("fresh/.local"))).permissions() &
                  (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              0);
}

TEST_F(DpapiTest, EmptyInputRoundTrips) {
    const QByteArray blob = Dpapi::protect(QByteArray());
    // An empty secret still takes 28 bytes, which is the fixed cost of a blob. The "too short"
    // case below cuts one to 27 for that reason.
    EXPECT_EQ(blob.size(), 28);
    EXPECT_EQ(Dpapi::unprotect(blob), QByteArray());
}

TEST_F(DpapiTest, RefusesAnotherUsersAndDamagedBlobs) {
    const QByteArray blob = Dpapi::protect(QByteArrayLiteral("secreto"));
    QByteArray damaged = blob;
    // Flips a single bit of the last byte; even that must make the blob unreadable instead of
    // giving altered text.
    damaged[damaged.size() - 1] = static_cast<char>(damaged.back() ^ 1);

    struct Case {
        const char* what;
        QString user;
        QByteArray blob;
    } cases[] = {
        {"another user, no key yet", QStringLiteral("user-b"), blob},
        {"damaged tag", QStringLiteral("user-a"), damaged},
        {"too short", QStringLiteral("user-a"), blob.left(27)},
        {"empty", QStringLiteral("user-a"), QByteArray()},
    };
    // Each cause gives the same sentence, so the caller can't tell a missing key from a damaged
    // blob.
    for (const auto& c : cases) {
        useFolder(home.filePath(c.user));
        EXPECT_EQ(failureOf([&] { Dpapi::unprotect(c.blob); }),
                  QStringLiteral("Windows no pudo abrir la clave local"))
            << c.what;
    }
    // Once the other user has a key of their own, the first user's blob still does not open.
    useFolder(home.filePath(QStringLiteral("user-b")));
    // Called only to create user-b's key, so that the next failure comes from a wrong key and no
    // longer from a missing one.
    Dpapi::protect(QByteArrayLiteral("x"));
    EXPECT_TRUE(QFile::exists(keyFile(QStringLiteral("user-b"))));
    EXPECT_EQ(failureOf([&] { Dpapi::unprotect(blob); }),
              QStringLiteral("Windows no pudo abrir la clave local"));
    useFolder(home.filePath(QStringLiteral("user-a")));
    // The failed attempts left the first user's key as it was.
    EXPECT_EQ(Dpapi::unprotect(blob), QByteArrayLiteral("secreto"));
}

TEST_F(DpapiTest, ProtectFailsWithItsSentenceWhenNoKeyCanBeMade) {
    // A plain file where the key folder should be.
    QFile blocker(home.filePath(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    useFolder(blocker.fileName());
    EXPECT_EQ(failureOf([] { Dpapi::protect(QByteArrayLiteral("x")); }),
              QStringLiteral("Windows no pudo proteger la clave local"));
}

// Blobs already stored open only under this value.
TEST(DpapiEntropyTest, IsPinned) {
    EXPECT_EQ(std::string(win32::kDpapiEntropy), "velkaro-dpapi-entropy");
    // The length leaves out the terminating zero; counting it would change the value that goes
    // into the blobs.
    EXPECT_EQ(win32::kDpapiEntropyLength, 21u);
}

}  // namespace
