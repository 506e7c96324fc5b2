/*
 * Tests LocalVault on real files in temporary folders. An envelope file holds the 32-byte master
 * key under DPAPI, with a PIN wrap inside when one is set; whole files and append logs are sealed
 * under that key with their file name as associated data. Each start() is a fresh vault over the
 * same folder: open() reads or creates the envelope, verifyPin() releases the key if there is a
 * PIN, and operations issued earlier wait for it. run() drives one task to its end, while begin()
 * leaves it in flight so that order, waiting and resets can be observed. Many tests also open the
 * boxes themselves, which fixes the format on disk and not just the round trip.
 */
#include "app/services/local_vault.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>

#include "app/services/dpapi.h"
#include "platform/async/errors.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/argon2id.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secure_wipe.h"
#include "platform/prefs/secure_store.h"
#include "platform/win32/dpapi.h"
#include "tests/support/test_support.h"

using testing_support::run;
using testing_support::waitUntil;
using namespace std::chrono_literals;

namespace {

// A started operation whose completion the test can watch.
struct Watch {
    // Set last, after error or value, so a test that sees done can read the other two. An empty
    // error means success.
    bool done = false;
    QString error;
    QVariant value;
};

// Catches whatever the task throws and keeps only its message, so a failing operation leaves its
// result in the Watch instead of throwing into the test. Holding the Watch by shared pointer keeps
// it alive as long as the coroutine needs it.
template <typename T>
QCoro::Task<> watch(QCoro::Task<T> task, std::shared_ptr<Watch> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
        } else {
            T value = co_await task;
            // An optional text is unwrapped so that tests can call value.toString(). A missing
            // file leaves value invalid, which differs from a stored empty text.
            if constexpr (std::is_same_v<T, std::optional<QString>>) {
                if (value) out->value = *value;
            } else {
                out->value = QVariant::fromValue(value);
            }
        }
    } catch (...) {
        out->error = errorMessage(std::current_exception());
    }
    out->done = true;
}

QByteArray bytesOf(const crypto::Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}
// The view borrows the array's bytes. A temporary such as viewOf(name.toUtf8()) lasts until the
// end of the full expression, so it may be passed to a call that finishes there but must not be
// stored. A string literal becomes an array without its closing zero byte.
crypto::ByteView viewOf(const QByteArray& b) {
    return {reinterpret_cast<const std::uint8_t*>(b.constData()), std::size_t(b.size())};
}

class LocalVaultTest : public ::testing::Test {
protected:
    void SetUp() override { useUser(QStringLiteral("user-a")); }
    // The key folder is a process-wide setting, so it goes back to what it was before the fixture,
    // for the tests that follow.
    void TearDown() override { win32::setDpapiKeyFolder(previousKeyFolder); }

    // A separate key folder plays the part of a separate Windows user: what was protected under
    // one folder cannot be unprotected under another. Vaults opened afterwards use the folder set
    // last.
    void useUser(const QString& user) {
        win32::setDpapiKeyFolder(QFile::encodeName(keys.filePath(user)).toStdString());
    }
    // A new start of the program: a fresh vault over the same folder.
    std::unique_ptr<LocalVault> start() { return std::make_unique<LocalVault>(appData.path(), secureStore); }
    QString path(const QString& name) const { return appData.filePath(name); }
    QJsonObject envelope() const {
        return QJsonDocument::fromJson(
                   testing_support::readFile(path(QStringLiteral("velkaro_vault.json"))).toUtf8())
            .object();
    }
    void writeEnvelope(const QJsonObject& object) {
        writeRaw(path(QStringLiteral("velkaro_vault.json")), QJsonDocument(object).toJson());
    }
    static void writeRaw(const QString& file, const QByteArray& bytes) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    static QByteArray raw(const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void appendRaw(const QString& file, const QByteArray& bytes) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(bytes);
    }
    // The wrapped task is kept in running while the test goes on, so several operations can be
    // pending at once. Tests wait for done before they read the result.
    template <typename T>
    std::shared_ptr<Watch> begin(QCoro::Task<T> task) {
        auto w = std::make_shared<Watch>();
        running.push_back(watch(std::move(task), w));
        return w;
    }
    // Returns the failure's message, or an empty string when the task succeeds, so comparing with
    // a sentence also proves that it failed.
    static QString failureOf(QCoro::Task<>&& task) {
        try {
            run(std::move(task));
        } catch (...) {
            return errorMessage(std::current_exception());
        }
        return {};
    }
    // A file sealed under a known master key, as an earlier version would have left it.
    void sealWithKey(const QByteArray& key, const QString& name, const QByteArray& text) {
        writeRaw(path(name), bytesOf(crypto::aead::seal(viewOf(key), viewOf(text), viewOf(name.toUtf8()))));
    }

    QTemporaryDir keys;
    QTemporaryDir appData;
    // The secure store gets a folder of its own, so appData holds just the vault's files. It must
    // be declared before secureStore, whose path is taken from it.
    QTemporaryDir other;
    std::string previousKeyFolder = win32::dpapiKeyFolder();
    SecureStore secureStore{other.filePath(QStringLiteral("secure_store.dpapi"))};
    // Declared last and so destroyed first, before the temporary folders and the store the
    // operations use.
    std::vector<QCoro::Task<>> running;
};

TEST_F(LocalVaultTest, FirstStartCreatesTheEnvelopeAndALaterStartOpensIt) {
    auto vault = start();
    run(vault->open());
    const QJsonObject env = envelope();
    EXPECT_EQ(env.value(QStringLiteral("v")).toInt(), 2);
    EXPECT_EQ(env.value(QStringLiteral("os")).toString(), QStringLiteral("dpapi"));
    // The field has to be there and hold null; a missing field would also read as null through
    // value(), so both conditions are checked.
    EXPECT_TRUE(env.contains(QStringLiteral("pin")) && env.value(QStringLiteral("pin")).isNull());
    const QByteArray key =
        Dpapi::unprotect(QByteArray::fromBase64(env.value(QStringLiteral("key")).toString().toLatin1()));
    EXPECT_EQ(key.size(), 32);
    EXPECT_FALSE(vault->hasPin());
    EXPECT_EQ(vault->osProtection(), QStringLiteral("dpapi"));

    const QString store = path(QStringLiteral("store.bin"));
    run(vault->writeEncrypted(store, QStringLiteral("claves ñ \u2603")));
    EXPECT_FALSE(raw(store).contains("claves"));
    // A box is a 12-byte nonce, the ciphertext and a 16-byte tag, and the ciphertext is as long as
    // the text. This text takes 13 bytes in UTF-8, two for ñ and three for the snowman, so the
    // file has 12 + 13 + 16 = 41.
    EXPECT_EQ(raw(store).size(), 12 + QStringLiteral("claves ñ \u2603").toUtf8().size() + 16);

    auto later = start();
    run(later->open());
    EXPECT_TRUE(later->isOpen());
    EXPECT_EQ(run(later->readEncrypted(store)), QStringLiteral("claves ñ \u2603"));
    // The sealed file is a box under the master key with its name as associated data.
    auto opened = crypto::aead::open(viewOf(key), viewOf(raw(store)), viewOf("store.bin"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(bytesOf(*opened), QStringLiteral("claves ñ \u2603").toUtf8());
}

TEST_F(LocalVaultTest, WithAPinEverythingWaitsForTheRightPin) {
    const QString store = path(QStringLiteral("store.bin"));
    const QString log = path(QStringLiteral("messages.log"));
    {
        auto vault = start();
        run(vault->open());
        run(vault->writeEncrypted(store, QStringLiteral("antes")));
        run(vault->setPin(QStringLiteral("1234")));
        const QString salt =
            envelope().value(QStringLiteral("pin")).toObject().value(QStringLiteral("salt")).toString();
        EXPECT_EQ(salt.size(), 24);
        EXPECT_EQ(QByteArray::fromBase64(salt.toLatin1()).size(), 16);
        // Setting the same PIN again has to draw a new salt, so the wrap key changes even though
        // the PIN does not.
        run(vault->setPin(QStringLiteral("1234")));
        EXPECT_NE(envelope().value(QStringLiteral("pin")).toObject().value(QStringLiteral("salt")).toString(),
                  salt);
        // With a PIN, DPAPI covers a box and not the bare key: 32 bytes of key plus the 28 bytes a
        // box adds make 60.
        EXPECT_EQ(Dpapi::unprotect(
                      QByteArray::fromBase64(envelope().value(QStringLiteral("key")).toString().toLatin1()))
                      .size(),
                  60);
    }

    auto vault = start();
    run(vault->open());
    EXPECT_TRUE(vault->hasPin());
    EXPECT_FALSE(vault->isOpen());
    // The vault is open but locked, so these four operations are accepted and suspended. The
    // replay is issued after the append on the same log, so once the PIN is right it has to see
    // the new record.
    auto read = begin(vault->readEncrypted(store));
    auto write = begin(vault->writeEncrypted(path(QStringLiteral("other.bin")), QStringLiteral("x")));
    auto append = begin(vault->appendEncrypted(log, QStringLiteral("uno")));
    auto replay = begin(vault->readAppended(log));
    const auto anyDone = [&] { return read->done || write->done || append->done || replay->done; };
    EXPECT_FALSE(waitUntil(anyDone, 200ms));

    // A wrong PIN answers false and leaves the waiting operations as they were; it neither fails
    // nor releases them.
    EXPECT_FALSE(run(vault->verifyPin(QStringLiteral("0000"))));
    EXPECT_FALSE(waitUntil(anyDone, 200ms));

    EXPECT_TRUE(run(vault->verifyPin(QStringLiteral("1234"))));
    EXPECT_TRUE(waitUntil([&] { return read->done && write->done && append->done && replay->done; }));
    EXPECT_EQ(read->value.toString(), QStringLiteral("antes"));
    EXPECT_EQ(replay->value.toStringList(), QStringList{QStringLiteral("uno")});
    for (const auto& w : {read, write, append, replay}) EXPECT_EQ(w->error, QString());

    // Right again on an open vault: true, and the key stays what it was.
    EXPECT_TRUE(run(vault->verifyPin(QStringLiteral("1234"))));
    EXPECT_EQ(run(vault->readEncrypted(store)), QStringLiteral("antes"));

    // Removing the PIN needs the key, which this vault already has. From then on verifyPin answers
    // false for any PIN, as there is nothing to compare with, and the next start opens without
    // one.
    run(vault->setPin(std::nullopt));
    EXPECT_TRUE(envelope().value(QStringLiteral("pin")).isNull());
    EXPECT_FALSE(vault->hasPin());
    EXPECT_FALSE(run(vault->verifyPin(QStringLiteral("1234"))));
    auto later = start();
    run(later->open());
    EXPECT_EQ(run(later->readEncrypted(store)), QStringLiteral("antes"));
}

TEST_F(LocalVaultTest, LegacyEnvelopesOpenWithTheSameKeyAndAreRewritten) {
    const QByteArray key = bytesOf(crypto::randomBytes(32));
    const QByteArray osKey = bytesOf(crypto::randomBytes(32));
    // The keystore form: the master key sealed under a second key that lives in the secure store,
    // with the keystore label as associated data.
    const auto keystoreBox =
        bytesOf(crypto::aead::seal(viewOf(osKey), viewOf(key), viewOf("velkaro-keystore")));
    // An envelope is rewritten when its key is not under DPAPI yet. The protectionBefore value is
    // compared just for the case that is left alone, because the rewritten ones report dpapi after
    // open().
    struct Case {
        const char* what;
        QJsonObject envelope;
        bool storeOsKey;
        QString protectionBefore;
        bool rewritten;
    } cases[] = {
        {"dpapi flag",
         {{"dpapi", true}, {"key", QString::fromLatin1(Dpapi::protect(key).toBase64())}},
         false,
         QStringLiteral("dpapi"),
         false},
        {"plain key", {{"key", QString::fromLatin1(key.toBase64())}}, false, QStringLiteral("none"), true},
        {"plain key, dpapi false",
         {{"dpapi", false}, {"key", QString::fromLatin1(key.toBase64())}},
         false,
         QStringLiteral("none"),
         true},
        {"keystore",
         {{"v", 1},
          {"os", "keystore"},
          {"pin", QJsonValue::Null},
          {"key", QString::fromLatin1(keystoreBox.toBase64())}},
         true,
         QStringLiteral("keystore"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeEnvelope(c.envelope);
        sealWithKey(key, QStringLiteral("store.bin"), "del llavero");
        // The entry is removed for the other cases, so those envelopes have to open without any
        // help from the secure store.
        if (c.storeOsKey)
            secureStore.write(QStringLiteral("velkaro_vault_os_key"), QString::fromLatin1(osKey.toBase64()));
        else
            secureStore.remove(QStringLiteral("velkaro_vault_os_key"));

        auto vault = start();
        run(vault->open());
        EXPECT_EQ(run(vault->readEncrypted(path(QStringLiteral("store.bin")))),
                  QStringLiteral("del llavero"));
        const QJsonObject env = envelope();
        if (c.rewritten) {
            EXPECT_EQ(env.value(QStringLiteral("os")).toString(), QStringLiteral("dpapi"));
            EXPECT_EQ(env.value(QStringLiteral("v")).toInt(), 2);
            EXPECT_TRUE(env.value(QStringLiteral("pin")).isNull());
            EXPECT_EQ(Dpapi::unprotect(
                          QByteArray::fromBase64(env.value(QStringLiteral("key")).toString().toLatin1())),
                      key);
            EXPECT_EQ(vault->osProtection(), QStringLiteral("dpapi"));
        } else {
            // The flag form is already under DPAPI, so the file must stay exactly as it was,
            // without gaining the newer fields.
            EXPECT_EQ(env, c.envelope);
            EXPECT_EQ(vault->osProtection(), c.protectionBefore);
        }
        // A second start reads whatever envelope the first one left, which proves that the
        // rewritten form still yields the same key.
        auto later = start();
        run(later->open());
        EXPECT_EQ(run(later->readEncrypted(path(QStringLiteral("store.bin")))),
                  QStringLiteral("del llavero"));
    }
}

TEST_F(LocalVaultTest, ALegacyPinEnvelopeKeepsItsPinWhenRewritten) {
    const QByteArray key = bytesOf(crypto::randomBytes(32));
    {
        // Make a real PIN box through the vault, then strip its DPAPI layer as an old version kept it.
        writeEnvelope({{"key", QString::fromLatin1(key.toBase64())}});
        auto vault = start();
        run(vault->open());
        run(vault->setPin(QStringLiteral("2468")));
    }
    // Taking off the DPAPI layer leaves the 60-byte PIN box itself in the key field. Without the
    // os and v fields the envelope looks like the older form, while the pin object with its salt
    // stays.
    QJsonObject old = envelope();
    const QByteArray box =
        Dpapi::unprotect(QByteArray::fromBase64(old.value(QStringLiteral("key")).toString().toLatin1()));
    old.remove(QStringLiteral("os"));
    old.remove(QStringLiteral("v"));
    old.insert(QStringLiteral("key"), QString::fromLatin1(box.toBase64()));
    writeEnvelope(old);
    sealWithKey(key, QStringLiteral("store.bin"), "con pin");

    auto vault = start();
    run(vault->open());
    // The rewrite happens at open(), before any PIN is entered. That works because DPAPI goes
    // around the PIN box, and the box does not have to be opened for it.
    EXPECT_EQ(envelope().value(QStringLiteral("os")).toString(), QStringLiteral("dpapi"));
    // The PIN object must survive unchanged: the wrap key is derived from its salt, so a new salt
    // would shut out the right PIN.
    EXPECT_EQ(envelope().value(QStringLiteral("pin")), old.value(QStringLiteral("pin")));
    EXPECT_TRUE(vault->hasPin());
    EXPECT_TRUE(run(vault->verifyPin(QStringLiteral("2468"))));
    EXPECT_EQ(run(vault->readEncrypted(path(QStringLiteral("store.bin")))), QStringLiteral("con pin"));
}

TEST_F(LocalVaultTest, AnEnvelopeThatCannotBeOpenedFailsOpenAndEveryWaitingOperation) {
    {
        auto vault = start();
        run(vault->open());
    }
    // Saved because the loop overwrites the envelope in each case; the first case needs this valid
    // one, opened as a different user.
    const QByteArray good = raw(path(QStringLiteral("velkaro_vault.json")));
    struct Case {
        const char* what;
        QString user;
        QByteArray envelope;
        // Runs after the envelope is written and before the vault starts; null when the case needs
        // no further setup.
        std::function<void()> prepare;
        QString sentence;
    } cases[] = {
        {"another Windows user", QStringLiteral("user-b"), good, nullptr,
         QStringLiteral("Windows no pudo abrir la clave local")},
        {"keystore key gone", QStringLiteral("user-a"),
         QJsonDocument(QJsonObject{{"os", "keystore"}, {"pin", QJsonValue::Null}, {"key", "AAAA"}}).toJson(),
         [this] { secureStore.remove(QStringLiteral("velkaro_vault_os_key")); },
         QStringLiteral("La clave del llavero del sistema ha desaparecido")},
        {"not JSON", QStringLiteral("user-a"), QByteArrayLiteral("{\"v\": 2, "), nullptr,
         QStringLiteral("El sobre de la caja fuerte está dañado")},
        {"not an object", QStringLiteral("user-a"), QByteArrayLiteral("[1, 2]"), nullptr,
         QStringLiteral("El sobre de la caja fuerte está dañado")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeRaw(path(QStringLiteral("velkaro_vault.json")), c.envelope);
        if (c.prepare) c.prepare();
        useUser(c.user);
        auto vault = start();
        // Issued before open(), so it is already waiting when the opening fails. It must end with
        // the same sentence instead of waiting forever for a key that will not come.
        auto pending = begin(vault->readEncrypted(path(QStringLiteral("store.bin"))));
        EXPECT_EQ(failureOf(vault->open()), c.sentence);
        EXPECT_TRUE(waitUntil([&] { return pending->done; }));
        EXPECT_EQ(pending->error, c.sentence);
        // An operation issued after the failure gets the same sentence at once, and the check
        // below shows that it left no file behind.
        EXPECT_EQ(failureOf(vault->writeEncrypted(path(QStringLiteral("x.bin")), QStringLiteral("x"))),
                  c.sentence);
        EXPECT_FALSE(QFile::exists(path(QStringLiteral("x.bin"))));
        useUser(QStringLiteral("user-a"));
    }
}

TEST_F(LocalVaultTest, SealedFilesRefuseAnotherNameAndDamage) {
    auto vault = start();
    run(vault->open());
    const QString store = path(QStringLiteral("store.bin"));
    run(vault->writeEncrypted(store, QStringLiteral("secreto")));
    const QByteArray box = raw(store);

    // A missing file is an ordinary answer, nullopt or an empty list. An existing but empty file
    // is an error, as the table below shows.
    EXPECT_EQ(run(vault->readEncrypted(path(QStringLiteral("missing.bin")))), std::nullopt);
    EXPECT_EQ(run(vault->readAppended(path(QStringLiteral("missing.log")))), QStringList());

    QByteArray damaged = box;
    // Byte 15 lies past the 12-byte nonce, within the seven bytes of ciphertext, so the tag no
    // longer matches.
    damaged[15] = char(damaged[15] ^ 1);
    // The renamed case holds an intact box, but the name is part of what the tag covers, so it
    // opens only as store.bin. The short case has 27 bytes, one less than the nonce and tag of an
    // empty text.
    struct Case {
        const char* what;
        QString name;
        QByteArray content;
    } cases[] = {
        {"renamed", QStringLiteral("messages.bin"), box},
        {"damaged", QStringLiteral("store.bin"), damaged},
        {"too short", QStringLiteral("store.bin"), box.left(27)},
        {"empty", QStringLiteral("store.bin"), QByteArray()},
    };
    for (const auto& c : cases) {
        writeRaw(path(c.name), c.content);
        EXPECT_ANY_THROW(run(vault->readEncrypted(path(c.name)))) << c.what;
        EXPECT_ANY_THROW(run(vault->readEncryptedUtf8(path(c.name)))) << c.what;
    }
    // Sealed under the right key and name but not UTF-8 inside.
    const QByteArray key = Dpapi::unprotect(
        QByteArray::fromBase64(envelope().value(QStringLiteral("key")).toString().toLatin1()));
    // The byte C3 announces a two-byte character and 28 cannot continue it. The box opens
    // correctly, so the failure comes from the check of the text; the form that returns raw bytes
    // makes that check too.
    sealWithKey(key, QStringLiteral("bad.bin"), QByteArray("\xc3\x28", 2));
    EXPECT_ANY_THROW(run(vault->readEncrypted(path(QStringLiteral("bad.bin")))));
    EXPECT_ANY_THROW(run(vault->readEncryptedUtf8(path(QStringLiteral("bad.bin")))));
    EXPECT_EQ(run(vault->readEncryptedUtf8(path(QStringLiteral("missing.bin")))), std::nullopt);
}

// Texts are encoded and sealed a piece at a time; whatever the text, the box holds exactly its
// UTF-8 form, for files and for log records alike.
TEST_F(LocalVaultTest, SealedTextsHoldExactlyTheirUtf8Form) {
    auto vault = start();
    run(vault->open());
    const crypto::SecretBytes key = Dpapi::unprotectSecret(
        QByteArray::fromBase64(envelope().value(QStringLiteral("key")).toString().toLatin1()));
    // One character short of 64 Ki, so in the first case the high half of the emoji is the last
    // unit of the first piece and its low half opens the second. Encoding the pieces separately
    // would turn both halves into replacement characters.
    const QString piece(64 * 1024 - 1, QLatin1Char('a'));
    // A lone surrogate becomes U+FFFD, the standard replacement.
    const QByteArray replacement("\xEF\xBF\xBD");
    struct Case {
        const char* what;
        QString text;
        QByteArray utf8;  // its toUtf8() when empty
    } cases[] = {
        {"empty", QString(), {}},
        {"a surrogate pair across a piece border", piece + QStringLiteral("\U0001F600b"), {}},
        {"exactly two pieces", QString(128 * 1024, QLatin1Char('x')), {}},
        {"two-byte characters over several pieces", QString(20000, QChar(0x00F1)), {}},
        {"a lone high surrogate at the end", QStringLiteral("abc") + QChar(0xD800), "abc" + replacement},
        {"a lone low surrogate", QStringLiteral("a") + QChar(0xDC00) + QStringLiteral("ñ"),
         "a" + replacement + "\xC3\xB1"},
    };
    const QString store = path(QStringLiteral("store.bin"));
    const QString log = path(QStringLiteral("messages.log"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows with lone surrogates spell out the expected bytes. For the empty text the fallback
        // gives an empty array again, which is what is wanted.
        const QByteArray utf8 = c.utf8.isEmpty() ? c.text.toUtf8() : c.utf8;
        run(vault->writeEncrypted(store, c.text));
        EXPECT_EQ(crypto::aead::open(key.view(), viewOf(raw(store)), viewOf("store.bin")),
                  std::optional<crypto::Bytes>(crypto::Bytes(utf8.begin(), utf8.end())));
        EXPECT_EQ(run(vault->readEncrypted(store)), QString::fromUtf8(utf8));

        // Removing the log makes the next record start at offset 0, so its header can be read from
        // the first four bytes. The same vault has appended here in earlier rounds, so it must
        // also cope with the file having gone.
        QFile::remove(log);
        run(vault->appendEncrypted(log, c.text));
        const QByteArray record = raw(log);
        ASSERT_GE(record.size(), 4);
        // The header is the box length in big-endian order. For 131072 letters the box has 131100
        // bytes, 0x2001C, so bytes 1 to 3 are 02, 00 and 1C. Byte 0 is left out because these
        // texts stay far below 16 MiB.
        EXPECT_EQ(
            qsizetype((quint8(record[2]) << 8) | quint8(record[3])) + (qsizetype(quint8(record[1])) << 16),
            record.size() - 4);
        EXPECT_EQ(crypto::aead::open(key.view(), viewOf(record.mid(4)), viewOf("messages.log")),
                  std::optional<crypto::Bytes>(crypto::Bytes(utf8.begin(), utf8.end())));

        // The UTF-8 forms seal the same bytes, and each form reads what the other wrote.
        run(vault->writeEncryptedUtf8(store, utf8));
        EXPECT_EQ(crypto::aead::open(key.view(), viewOf(raw(store)), viewOf("store.bin")),
                  std::optional<crypto::Bytes>(crypto::Bytes(utf8.begin(), utf8.end())));
        EXPECT_EQ(run(vault->readEncrypted(store)), QString::fromUtf8(utf8));
        EXPECT_EQ(run(vault->readEncryptedUtf8(store)), utf8);
        run(vault->appendEncryptedUtf8(log, utf8));
        // The log now holds two records, one from each form of append, and both ways of reading
        // return the same pair.
        EXPECT_EQ(run(vault->readAppended(log)), QStringList(2, QString::fromUtf8(utf8)));
        EXPECT_EQ(run(vault->readAppendedUtf8(log)), QList<QByteArray>(2, utf8));
    }
}

TEST_F(LocalVaultTest, AppendLogKeepsEveryRecordBeforeTheDamage) {
    auto vault = start();
    run(vault->open());
    const QString log = path(QStringLiteral("messages.log"));
    run(vault->appendEncrypted(log, QStringLiteral("uno")));
    run(vault->appendEncrypted(log, QString()));
    run(vault->appendEncrypted(log, QStringLiteral("tres")));
    const QByteArray good = raw(log);
    // Records are back to back: length, then a box of 28 + text bytes.
    ASSERT_EQ(good.size(), (4 + 28 + 3) + (4 + 28) + (4 + 28 + 4));
    // The first record takes 35 bytes, so the second header starts at offset 35. Its text is empty
    // and the box is just nonce and tag: 28 bytes, 0x1C.
    EXPECT_EQ(good.mid(35, 4), QByteArray("\x00\x00\x00\x1c", 4));

    const QByteArray secondDamaged = [&] {
        QByteArray b = good;
        // Offset 66 is the last byte of the second record, which runs from 35 to 66.
        b[35 + 4 + 27] = char(b[35 + 4 + 27] ^ 1);  // the tag of the empty record
        return b;
    }();
    // Reading stops at the first record that does not hold together. That is why the damaged
    // second tag also hides the intact third record, and why a length of 27, below the smallest
    // box, ends the reading although good records follow. The huge length reaches past the end of
    // the file and must be turned down as well.
    struct Case {
        const char* what;
        QByteArray content;
        QStringList texts;
    } cases[] = {
        {"intact", good, {QStringLiteral("uno"), QString(), QStringLiteral("tres")}},
        {"two stray bytes",
         good + QByteArray("\x01\x02", 2),
         {QStringLiteral("uno"), QString(), QStringLiteral("tres")}},
        {"cut short", good.left(good.size() - 5), {QStringLiteral("uno"), QString()}},
        {"second tag damaged", secondDamaged, {QStringLiteral("uno")}},
        {"length below 28",
         good.left(35) + QByteArray("\x00\x00\x00\x1b", 4) + QByteArray(27, 'x') + good.mid(35),
         {QStringLiteral("uno")}},
        {"huge length", good.left(35) + QByteArray("\xff\xff\xff\xff", 4), {QStringLiteral("uno")}},
    };
    for (const auto& c : cases) {
        writeRaw(log, c.content);
        EXPECT_EQ(run(vault->readAppended(log)), c.texts) << c.what;
        QList<QByteArray> utf8;
        for (const QString& t : c.texts) utf8 << t.toUtf8();
        EXPECT_EQ(run(vault->readAppendedUtf8(log)), utf8) << c.what;
    }
}

TEST_F(LocalVaultTest, AnAppendAfterADamagedTailIsNotLostBehindIt) {
    const QString log = path(QStringLiteral("messages.log"));
    {
        auto vault = start();
        run(vault->open());
        run(vault->appendEncrypted(log, QStringLiteral("uno")));
        run(vault->appendEncrypted(log, QStringLiteral("dos")));
    }
    // An append cut off by a crash, then a new start that appends before reading.
    const QByteArray before = raw(log);
    // Both records take 35 bytes, so the file has 70 and the last record starts at 35.
    const qsizetype lastRecord = before.size() - (4 + 28 + 3);  // "dos"
    // Both cases leave "uno" whole and "dos" unusable: one lacks its last 6 bytes, the other has
    // its whole body but a zero length in front.
    struct Case {
        const char* what;
        QByteArray left;
    } cases[] = {
        {"cut short", before.left(before.size() - 6)},
        // The body is sealed into the file behind a zero length that is written last.
        {"length not yet written",
         before.left(lastRecord) + QByteArray(4, '\0') + before.mid(lastRecord + 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeRaw(log, c.left);
        // This vault has not read the log, so the append itself has to find where the good records
        // end and cut off the rest. Otherwise "tres" would land behind the damage, where reading
        // never arrives.
        auto vault = start();
        run(vault->open());
        run(vault->appendEncrypted(log, QStringLiteral("tres")));
        EXPECT_EQ(run(vault->readAppended(log)),
                  (QStringList{QStringLiteral("uno"), QStringLiteral("tres")}));
    }
    writeRaw(log, before.left(lastRecord));
    auto vault = start();
    run(vault->open());
    run(vault->appendEncrypted(log, QStringLiteral("tres")));

    // Garbage after a read in the same run.
    appendRaw(log, QByteArray("\x00\x00\x00\x40garbage", 11));
    EXPECT_EQ(run(vault->readAppended(log)), (QStringList{QStringLiteral("uno"), QStringLiteral("tres")}));
    run(vault->appendEncrypted(log, QStringLiteral("cuatro")));
    EXPECT_EQ(run(vault->readAppended(log)),
              (QStringList{QStringLiteral("uno"), QStringLiteral("tres"), QStringLiteral("cuatro")}));
}

TEST_F(LocalVaultTest, AnInterruptedWriteLeavesTheOldContentReadable) {
    auto vault = start();
    run(vault->open());
    const QString store = path(QStringLiteral("store.bin"));
    run(vault->writeEncrypted(store, QStringLiteral("viejo")));
    const QByteArray old = raw(store);

    // A write killed mid-way: its temporary file holds half a box and was never renamed.
    QByteArray half = old;
    half.truncate(old.size() / 2);
    // Writes go to a temporary file numbered by the run's count of writes and are then renamed
    // over the target. These leftovers have the names that the first three writes of a new run
    // would use.
    for (int n = 1; n <= 3; ++n) writeRaw(store + QStringLiteral(".%1.tmp").arg(n), half);
    // Or killed after a partial overwrite of a plain write's temporary file of the same size.
    writeRaw(store + QStringLiteral(".tmp"), QByteArray(old.size(), '\0'));

    auto later = start();
    run(later->open());
    EXPECT_EQ(run(later->readEncrypted(store)), QStringLiteral("viejo"));
    // This write needs the name .1.tmp, which already exists with half a box in it, and must
    // replace that content instead of failing or mixing with it.
    run(later->writeEncrypted(store, QStringLiteral("nuevo")));
    EXPECT_EQ(run(later->readEncrypted(store)), QStringLiteral("nuevo"));
    EXPECT_FALSE(QFile::exists(store + QStringLiteral(".1.tmp")));  // the first write of this run used it
}

TEST_F(LocalVaultTest, OperationsOnOnePathRunInTheOrderIssued) {
    auto vault = start();
    run(vault->open());
    const QString store = path(QStringLiteral("store.bin"));
    const QString log = path(QStringLiteral("messages.log"));

    // A big text first, so that an unordered run would let the small ones overtake it.
    const QString big(4 * 1024 * 1024, QLatin1Char('a'));
    // Collects the watches of everything issued below. The operations start without being awaited,
    // so the order of the calls alone decides the order of their turns on a path.
    std::vector<std::shared_ptr<Watch>> all;
    all.push_back(begin(vault->writeEncrypted(store, big)));
    for (int i = 1; i <= 5; ++i) all.push_back(begin(vault->writeEncrypted(store, QString::number(i))));
    all.push_back(begin(vault->appendEncrypted(log, big)));
    for (int i = 1; i <= 20; ++i) all.push_back(begin(vault->appendEncrypted(log, QString::number(i))));
    // Issued behind 21 appends, so it must return all of them: the big text and then 1 to 20.
    auto replay = begin(vault->readAppended(log));
    all.push_back(replay);
    // Takes its turn after six writes and before the last one. If the deletion ran late, the file
    // would be missing at the end; if a small write ran late, "final" would be overwritten.
    all.push_back(begin(vault->deleteFile(store)));
    auto last = begin(vault->writeEncrypted(store, QStringLiteral("final")));
    all.push_back(last);
    EXPECT_TRUE(
        waitUntil([&] { return std::all_of(all.begin(), all.end(), [](auto& w) { return w->done; }); }, 60s));
    for (const auto& w : all) EXPECT_EQ(w->error, QString());

    QStringList expected{big};
    for (int i = 1; i <= 20; ++i) expected << QString::number(i);
    EXPECT_EQ(replay->value.toStringList(), expected);
    EXPECT_EQ(run(vault->readEncrypted(store)), QStringLiteral("final"));
    // No temporary file is left behind by the seven writes.
    EXPECT_EQ(QDir(appData.path()).entryList({QStringLiteral("*.tmp")}, QDir::Files), QStringList());
}

TEST_F(LocalVaultTest, AFailureDoesNotStopLaterOperationsOnThePath) {
    auto vault = start();
    run(vault->open());
    const QString store = path(QStringLiteral("store.bin"));
    // A folder where the temporary file of the first write goes makes only that write fail.
    ASSERT_TRUE(QDir(appData.path()).mkdir(QStringLiteral("store.bin.1.tmp")));
    auto failing = begin(vault->writeEncrypted(store, QStringLiteral("uno")));
    auto next = begin(vault->writeEncrypted(store, QStringLiteral("dos")));
    EXPECT_TRUE(waitUntil([&] { return failing->done && next->done; }));
    EXPECT_NE(failing->error, QString());
    EXPECT_EQ(next->error, QString());
    // The second write was queued behind the failed one. It takes the next temporary name, which
    // no folder blocks, so the failure stays with the operation that had it.
    EXPECT_EQ(run(vault->readEncrypted(store)), QStringLiteral("dos"));
}

TEST_F(LocalVaultTest, ShredZeroesThenDeletes) {
    const QString file = path(QStringLiteral("chats.bin"));
    // The odd 5 bytes beyond 3 MiB make sure that a last, partly filled block is zeroed too and
    // that the length does not change.
    writeRaw(file, QByteArray(3 * 1024 * 1024 + 5, 'k'));
    // A second name for the same bytes shows what the shred left on disk.
    const QString witness = path(QStringLiteral("witness"));
    // A hard link refers to the same data, so the bytes stay readable after the first name is
    // deleted. Zeroes in the witness show an overwrite in place; writing a new file would have
    // left the old bytes here.
    ASSERT_EQ(::link(QFile::encodeName(file).constData(), QFile::encodeName(witness).constData()), 0);
    run(LocalVault::shred(file));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(raw(witness), QByteArray(3 * 1024 * 1024 + 5, '\0'));
    // Shredding a file that does not exist must finish without an error, so a wipe can be
    // repeated.
    run(LocalVault::shred(path(QStringLiteral("missing"))));
}

TEST_F(LocalVaultTest, ResetAndOpenMakeAFreshVault) {
    auto vault = start();
    run(vault->open());
    const QString store = path(QStringLiteral("store.bin"));
    run(vault->writeEncrypted(store, QStringLiteral("antes del borrado")));
    run(vault->setPin(QStringLiteral("1111")));
    auto waiting = start();
    run(waiting->open());
    // The new vault sees the PIN and stays locked, so this read is suspended when the reset comes.
    auto pending = begin(waiting->readEncrypted(store));

    // The wipe: the envelope goes, then reset and open.
    run(LocalVault::shred(waiting->envelopeFile()));
    // The envelope has to be gone before the vault opens again, or open() would find the old one
    // and ask for the old PIN. The reset also fails the operations still waiting for the old key.
    waiting->reset();
    EXPECT_TRUE(waitUntil([&] { return pending->done; }));
    EXPECT_EQ(pending->error, QStringLiteral("La caja fuerte se ha reiniciado"));
    run(waiting->open());
    EXPECT_TRUE(waiting->isOpen());
    EXPECT_FALSE(waiting->hasPin());
    // The file is still there, but the fresh vault has a new random key that does not open it.
    EXPECT_ANY_THROW(run(waiting->readEncrypted(store)));
}

// Records sealed under the key before a reset are damage to the fresh vault: the first append
// cuts them off instead of landing behind them.
TEST_F(LocalVaultTest, AfterAResetAppendsDoNotLandBehindRecordsOfTheOldKey) {
    auto vault = start();
    run(vault->open());
    const QString log = path(QStringLiteral("messages.log"));
    run(vault->appendEncrypted(log, QStringLiteral("viejo")));
    // After this read the vault knows where the log's good records end. The reset has to drop that
    // position, since under the next key none of those records count.
    EXPECT_EQ(run(vault->readAppended(log)), QStringList{QStringLiteral("viejo")});

    run(LocalVault::shred(vault->envelopeFile()));
    vault->reset();
    run(vault->open());
    run(vault->appendEncrypted(log, QStringLiteral("nuevo")));
    // Just the new record comes back, so the old one was cut off and not merely skipped.
    EXPECT_EQ(run(vault->readAppended(log)), QStringList{QStringLiteral("nuevo")});
}

// Queued turns and a running append see the reset: none of them lands under the erased key or
// writes its log position back, so the records appended under the next key all read back.
TEST_F(LocalVaultTest, AResetFailsQueuedAndRunningWritesSoLaterRecordsReadUnderTheNewKey) {
    struct Case {
        const char* name;
        bool waitForTheRecordOnDisk;  // else the reset comes while the append is still sealing
    } cases[] = {{"while sealing", false}, {"after the record reached the disk", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto vault = start();
        run(vault->open());
        const QString log = path(QStringLiteral("messages.log"));
        const QString store = path(QStringLiteral("store.bin"));
        // The folder is shared by both cases, so the log of the first one must not count towards
        // the size the second one waits for.
        QFile::remove(log);
        // Large enough that sealing takes a while, so the reset can arrive while the work is under
        // way.
        const QString big(16 * 1024 * 1024, QLatin1Char('v'));

        auto running = begin(vault->appendEncrypted(log, big));
        auto runningWrite = begin(vault->writeEncrypted(store, big));
        // These wait behind the big operations on the same two paths and have not had their turn
        // when the reset comes.
        std::vector<std::shared_ptr<Watch>> queued{
            begin(vault->appendEncrypted(log, QStringLiteral("cola"))),
            begin(vault->writeEncrypted(store, QStringLiteral("cola"))), begin(vault->readAppended(log))};
        if (c.waitForTheRecordOnDisk) {
            // The record is the text plus 32 bytes, a 4-byte header and 28 for the box, so the
            // file outgrows the text only when nearly all of the record has been written.
            EXPECT_TRUE(waitUntil([&] { return QFileInfo(log).size() > big.size(); }));
        }

        run(LocalVault::shred(vault->envelopeFile()));
        vault->reset();
        // The envelope was shredded first, so this creates a new key while turns issued under the
        // old one may still be unfinished.
        run(vault->open());
        // Issued at once, so they queue behind the turns of the old key on the same paths.
        auto first = begin(vault->appendEncrypted(log, QStringLiteral("uno")));
        auto second = begin(vault->appendEncrypted(log, QStringLiteral("dos")));
        auto write = begin(vault->writeEncrypted(store, QStringLiteral("nuevo")));
        // The test waits for the old operations as well, because one that finished later could
        // still write to the paths checked below. The outcome of runningWrite is not checked: it
        // may have finished before the reset.
        std::vector<std::shared_ptr<Watch>> all = queued;
        all.insert(all.end(), {running, runningWrite, first, second, write});
        ASSERT_TRUE(waitUntil(
            [&] { return std::all_of(all.begin(), all.end(), [](auto& w) { return w->done; }); }, 60s));

        // While the test waited for the disk, the turns behind the append may have run already.
        if (!c.waitForTheRecordOnDisk) {
            for (const auto& w : queued)
                EXPECT_EQ(w->error, QStringLiteral("La caja fuerte se ha reiniciado"));
            EXPECT_EQ(running->error, QStringLiteral("La caja fuerte se ha reiniciado"));
        }
        for (const auto& w : {first, second, write}) EXPECT_EQ(w->error, QString());
        // Neither the big record nor "cola" may show up, and both new records must be readable; a
        // stale log position would have put them behind bytes that the new key cannot open.
        EXPECT_EQ(run(vault->readAppended(log)), (QStringList{QStringLiteral("uno"), QStringLiteral("dos")}));
        EXPECT_EQ(run(vault->readEncrypted(store)), QStringLiteral("nuevo"));
        // And from a fresh start, which knows no log positions.
        auto later = start();
        // This vault has to walk the file from its beginning, so the result depends on the bytes
        // on disk and not on anything the other vault remembers.
        run(later->open());
        EXPECT_EQ(run(later->readAppended(log)), (QStringList{QStringLiteral("uno"), QStringLiteral("dos")}));
    }
}

namespace {

// How often `needle` occurs in this process's writable memory, read through /proc/self/mem so
// that a page unmapped meanwhile is skipped instead of faulting. The needle's own copy is left out.
int occurrencesInMemory(std::span<const std::uint8_t> needle) {
    QFile maps(QStringLiteral("/proc/self/maps"));
    // A failure to open either file returns -1, which matches neither count the test expects, so a
    // scan that did not happen cannot pass for one that found nothing.
    if (!maps.open(QIODevice::ReadOnly)) return -1;
    const QList<QByteArray> lines = maps.readAll().split('\n');
    QFile mem(QStringLiteral("/proc/self/mem"));
    // Unbuffered, so that QFile keeps no block of its own with a copy of the key, which the scan
    // could then count.
    if (!mem.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return -1;
    int found = 0;
    std::vector<char> chunk(4 << 20);
    for (const QByteArray& line : lines) {
        // A line of maps has the address range, permissions, offset, device, inode and, for some
        // mappings, a name. The name is therefore field 5 and may be missing, hence the size check
        // before it is read.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2 || !fields[1].startsWith("rw")) continue;
        if (fields.size() > 5 && (fields[5] == "[vvar]" || fields[5] == "[vsyscall]")) continue;
        const QList<QByteArray> range = fields[0].split('-');
        const quint64 begin = range[0].toULongLong(nullptr, 16);
        const quint64 end = range[1].toULongLong(nullptr, 16);
        // Terabyte-sized reservations are a sanitizer's shadow memory, not anything the vault allocated.
        if (end - begin > (quint64(1) << 32)) continue;
        // Chunks overlap by the needle's length so that a match across their border is seen.
        for (quint64 at = begin; at < end;) {
            const qint64 want = qint64(std::min<quint64>(chunk.size(), end - at));
            // A mapping can vanish between the listing and this read. The scan then gives up on
            // this range and goes on with the next.
            if (!mem.seek(qint64(at))) break;
            const qint64 got = mem.read(chunk.data(), want);
            if (got < qint64(needle.size())) break;
            // After a match the search resumes one byte further on. The offset in the chunk plus
            // at gives the address where the match really lies, and that is how the needle's own
            // copy is told apart.
            for (const char* p = chunk.data();
                 (p = static_cast<const char*>(
                      memmem(p, std::size_t(chunk.data() + got - p), needle.data(), needle.size())));
                 ++p)
                if (at + quint64(p - chunk.data()) != reinterpret_cast<quint64>(needle.data())) ++found;
            if (got < want) break;
            // Steps back by the needle's length less one. For a 32-byte key and a full chunk of
            // 4194304 bytes the next read starts at 4194273, so a key cut by the border is seen
            // whole and none is counted twice. At the end of the range nothing is taken back, so
            // the loop finishes.
            at += quint64(got) - (at + quint64(got) < end ? needle.size() - 1 : 0);
        }
    }
    // What it read holds the key whenever the key was found: no copy may outlive the scan.
    crypto::secureWipe(chunk.data(), chunk.size());
    return found;
}

}  // namespace

// The key is held in one place: once the vault is reset and its operations are done, no copy of
// it is left anywhere in the process, nor in memory that was freed.
TEST_F(LocalVaultTest, NoCopyOfTheMasterKeyOutlivesAReset) {
    auto vault = start();
    run(vault->open());
    const QString store = path(QStringLiteral("store.bin"));
    const QString log = path(QStringLiteral("messages.log"));
    // Every path that touches the key: sealing, opening, the log, the PIN wrap and its check.
    run(vault->writeEncrypted(store, QStringLiteral("uno")));
    EXPECT_EQ(run(vault->readEncrypted(store)), QStringLiteral("uno"));
    run(vault->appendEncrypted(log, QStringLiteral("dos")));
    EXPECT_EQ(run(vault->readAppended(log)), QStringList{QStringLiteral("dos")});
    run(vault->setPin(QStringLiteral("2468")));
    // A second vault unlocked by PIN, so its key comes out of the PIN wrap while the first vault
    // still holds its own. Together they make the two copies expected below.
    auto relocked = start();
    run(relocked->open());
    EXPECT_TRUE(run(relocked->verifyPin(QStringLiteral("2468"))));
    EXPECT_EQ(run(relocked->readEncrypted(store)), QStringLiteral("uno"));

    // The key as the envelope holds it; the test keeps it only in locked memory and on its stack.
    std::array<std::uint8_t, 32> key{};
    {
        // The block ends before the scan, so the opened box and the derived wrap key are gone by
        // then.
        const QJsonObject env = envelope();
        auto box = Dpapi::unprotectSecret(
            QByteArray::fromBase64(env.value(QStringLiteral("key")).toString().toLatin1()));
        ASSERT_EQ(box.size(), 60u);
        // The PIN wrap: derive as the vault does and open the box here.
        const QByteArray salt = QByteArray::fromBase64(
            env.value(QStringLiteral("pin")).toObject().value(QStringLiteral("salt")).toString().toLatin1());
        auto wrap = crypto::argon2id::deriveSecretKey(crypto::view("2468"), viewOf(salt));
        auto plain = crypto::aead::openInPlace(wrap.view(), box.span(), crypto::view(LocalVault::kPinLabel));
        // Checks the size before copying, since key has room for exactly 32 bytes.
        ASSERT_TRUE(plain && plain->size() == key.size());
        std::copy(plain->begin(), plain->end(), key.begin());
        // The copy in key is left out of the scan by its address, but this one would be counted,
        // so it is wiped as soon as it has been copied.
        crypto::secureWipe(plain->data(), plain->size());
    }
    // The check can fail: while the vaults are open their keys are found.
    EXPECT_EQ(occurrencesInMemory(key), 2);

    // Operations running and queued while the reset comes hold the key longest.
    const QString big(8 * 1024 * 1024, QLatin1Char('k'));
    auto running = begin(relocked->writeEncrypted(store, big));
    // On the same path as the big write, so it waits for its turn there, while the append below
    // works on another path.
    auto reading = begin(relocked->readEncrypted(store));
    auto queued = begin(relocked->appendEncrypted(log, big));
    // Both vaults hold the key, so both have to be reset before the count can fall from two to
    // zero.
    vault->reset();
    relocked->reset();
    EXPECT_FALSE(relocked->isOpen());
    // A reset does not end an operation on the spot, and one under way may still be using the key.
    // The count means something only once all three have finished.
    EXPECT_TRUE(waitUntil([&] { return running->done && reading->done && queued->done; }));
    EXPECT_EQ(occurrencesInMemory(key), 0);
    crypto::secureWipe(key.data(), key.size());
}

// Stored envelopes open only under these values.
TEST(LocalVaultLabelsTest, ArePinned) {
    // The first two are associated data of the boxes around the master key, and the third names
    // the secure store entry that holds the keystore key. Changing one would leave the envelopes
    // that depend on it unreadable, even with the right PIN or key.
    EXPECT_STREQ(LocalVault::kPinLabel, "velkaro-vault-pin");
    EXPECT_STREQ(LocalVault::kKeystoreLabel, "velkaro-keystore");
    EXPECT_STREQ(LocalVault::kKeystoreKeyName, "velkaro_vault_os_key");
}

}  // namespace
