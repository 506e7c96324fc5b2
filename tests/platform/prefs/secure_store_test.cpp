/*
 * Checks that stored values outlive the store object, are not readable in the file, and cannot be
 * read under another user's key. A user is played by a key folder, which the fixture switches.
 */
#include "platform/prefs/secure_store.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "platform/async/errors.h"
#include "platform/win32/dpapi.h"

namespace {

class SecureStoreTest : public ::testing::Test {
protected:
    void SetUp() override { useUser("a"); }
    // The key folder is a setting outside the fixture, so it is put back for whatever runs next.
    void TearDown() override { win32::setDpapiKeyFolder(previous); }
    void useUser(const char* user) {
        win32::setDpapiKeyFolder(QFile::encodeName(keys.filePath(QString::fromLatin1(user))).toStdString());
    }
    QTemporaryDir keys;
    QTemporaryDir dir;
    // Initialised during construction, before SetUp() changes the folder.
    std::string previous = win32::dpapiKeyFolder();
    QString path() const { return dir.filePath(QStringLiteral("secure_store.dpapi")); }
};

TEST_F(SecureStoreTest, ValuesSurviveAndStayProtected) {
    {
        SecureStore store(path());
        EXPECT_EQ(store.read(QStringLiteral("k")), std::nullopt);
        store.write(QStringLiteral("k"), QStringLiteral("valor secreto"));
        store.write(QStringLiteral("j"), QStringLiteral("otro"));
        store.remove(QStringLiteral("j"));
    }
    SecureStore store(path());
    EXPECT_EQ(store.read(QStringLiteral("k")), QStringLiteral("valor secreto"));
    EXPECT_EQ(store.read(QStringLiteral("j")), std::nullopt);
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_FALSE(f.readAll().contains("secreto"));

    useUser("b");
    // Throws instead of returning nullopt, so a value that cannot be decrypted is not mistaken for
    // a missing one.
    EXPECT_THROW(store.read(QStringLiteral("k")), UserError);
}

}  // namespace
