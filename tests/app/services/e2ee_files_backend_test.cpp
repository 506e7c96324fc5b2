/*
 * Checks the sealing that needs no second user: whole files under a key made for each, JSON
 * objects under a given key, and objects a device seals for itself. The first two call E2eeCore
 * without an instance, while the last builds one from a vault, a signed-up client and a data
 * folder, and so needs the backend. Opening a file reports trouble by throwing a UserError, which
 * failureOf turns into text; opening a value returns an empty optional instead.
 */
#include <gtest/gtest.h>

#include <QJsonArray>

#include "app/services/e2ee_core.h"
#include "platform/async/errors.h"
#include "platform/crypto/aead.h"
#include "tests/app/services/vault_fixture.h"
#include "tests/platform/backend/backend_fixture.h"

using backend_fixture::Client;
using testing_support::run;

namespace {

// An empty result means the task finished without a UserError, so comparing with the failure text
// also catches input that opened by mistake. Exceptions of other types pass through and fail the
// test.
QString failureOf(QCoro::Task<QByteArray>&& task) {
    try {
        run(std::move(task));
    } catch (const UserError& e) {
        return e.sentence();
    }
    return QString();
}

const QJsonObject kValue{{QStringLiteral("lat"), 40.4168},
                         {QStringLiteral("texto"), QStringLiteral("Llegué, ñandú")},
                         {QStringLiteral("lista"), QJsonArray{1, 2}}};

}  // namespace

TEST(E2eeFilesTest, SealedFilesOpenOnlyUntouchedUnderTheirKey) {
    const QByteArray plain = QByteArray(100'000, 'v') + QByteArray("fin");
    const E2eeCore::SealedFile a = run(E2eeCore::encryptBytes(plain));
    const E2eeCore::SealedFile b = run(E2eeCore::encryptBytes(plain));
    // Sealing adds a fixed 28 bytes: these 100,003 bytes of plain text give a blob of 100,031.
    EXPECT_EQ(a.blob.size(), plain.size() + 28);
    EXPECT_NE(a.blob, b.blob);
    EXPECT_NE(a.key, b.key);
    EXPECT_FALSE(a.blob.contains("fin"));
    EXPECT_EQ(run(E2eeCore::decryptBytes(a.blob, a.key)), plain);
    const E2eeCore::SealedFile empty = run(E2eeCore::encryptBytes({}));
    EXPECT_EQ(run(E2eeCore::decryptBytes(empty.blob, empty.key)).size(), 0);

    QByteArray flipped = a.blob;
    // Offset 40 lies past the 28 added bytes even if all of them came first, and far from the end,
    // so the flipped bit is in the sealed content.
    flipped[40] = char(flipped[40] ^ 1);
    const QString failed = E2eeCore::fileDecryptFailedText();
    EXPECT_EQ(failureOf(E2eeCore::decryptBytes(flipped, a.key)), failed);
    EXPECT_EQ(failureOf(E2eeCore::decryptBytes(a.blob, b.key)), failed);
    EXPECT_EQ(failureOf(E2eeCore::decryptBytes(a.blob.left(27), a.key)), failed);
    EXPECT_EQ(failureOf(E2eeCore::decryptBytes(a.blob, QStringLiteral("no es base64!"))), failed);
    // Valid Base64, but it decodes to three bytes, so the key length has to be checked as well as
    // the encoding.
    EXPECT_EQ(failureOf(E2eeCore::decryptBytes(a.blob, QStringLiteral("AAAA"))), failed);
}

TEST(E2eeFilesTest, SealedValuesOpenUnderTheirKeyAndGiveNoneOtherwise) {
    const QString key = run(E2eeCore::newKey());
    EXPECT_EQ(QByteArray::fromBase64(key.toLatin1()).size(), 32);
    const QString sealed = run(E2eeCore::sealWithKey(kValue, key));
    EXPECT_NE(sealed, run(E2eeCore::sealWithKey(kValue, key)));
    EXPECT_EQ(run(E2eeCore::openWithKey(sealed, key)), kValue);

    const QString other = run(E2eeCore::newKey());
    const QByteArray rawKey = QByteArray::fromBase64(key.toLatin1());
    // Seals a JSON array under the right key, bypassing sealWithKey. Decryption and parsing both
    // succeed, which leaves the check for an object as the only reason to give none.
    const crypto::Bytes array = crypto::aead::seal(
        {reinterpret_cast<const std::uint8_t*>(rawKey.constData()), 32}, crypto::view("[1,2]"));
    const QString notAnObject = QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(array.data()), qsizetype(array.size())).toBase64());
    struct Case {
        const char* what;
        QString sealed;
        QString key;
    } cases[] = {
        {"wrong key", sealed, other},
        {"bad base64", QStringLiteral("***"), key},
        {"bad key", sealed, QStringLiteral("@@")},
        {"empty", QString(), key},
        {"cut", sealed.left(20), key},
        {"not an object", notAnObject, key},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(E2eeCore::openWithKey(c.sealed, c.key)), std::nullopt) << c.what;
}

class E2eeSelfSealTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_BACKEND(); }
};

TEST_F(E2eeSelfSealTest, TheSelfKeyIsMadeSavedAndOpensOnlyHere) {
    OpenVault vault;
    Client client = backend_fixture::signedUpClient();
    auto core = std::make_shared<E2eeCore>(*vault.vault, *client.backend, vault.appData.path());
    EXPECT_EQ(run(core->decryptForMe(std::nullopt)), std::nullopt);
    const QString sealed = run(core->encryptForMe(kValue));
    EXPECT_TRUE(sealed.startsWith(QStringLiteral("l1:")));
    EXPECT_TRUE(core->store()->selfKey());
    EXPECT_EQ(run(core->decryptForMe(sealed)), kValue);
    EXPECT_NE(run(core->encryptForMe(kValue)), sealed);

    // Drops the three characters of "l1:". The list then puts an intact body behind a wrong or
    // absent prefix, and a broken body behind the right one.
    const QString body = sealed.mid(3);
    const QString foreign[] = {QStringLiteral("s1:") + body, QStringLiteral("g1:") + body, body,
                               QStringLiteral("l1:") + body.left(30), QStringLiteral("l1:%%%")};
    for (const QString& text : foreign)
        EXPECT_EQ(run(core->decryptForMe(text)), std::nullopt) << text.toStdString();

    // The key was saved with the store: the same device opens it after a restart.
    core.reset();
    auto again = std::make_shared<E2eeCore>(*vault.vault, *client.backend, vault.appData.path());
    EXPECT_EQ(run(again->decryptForMe(sealed)), kValue);

    // Another device of the account has no self key for it.
    OpenVault otherVault;
    // Same account but a fresh vault and data folder, which shows that the self key belongs to the
    // device and does not come from the backend.
    auto elsewhere =
        std::make_shared<E2eeCore>(*otherVault.vault, *client.backend, otherVault.appData.path());
    EXPECT_EQ(run(elsewhere->decryptForMe(sealed)), std::nullopt);
}
