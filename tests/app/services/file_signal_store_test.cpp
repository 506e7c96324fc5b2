/*
 * Covers the store that keeps a device's Signal state in one vault-sealed file: how it is created,
 * loaded, saved, refused when damaged and moved over from its older plain form. The later tests
 * let several stores in one process act as separate devices, passing bundles, messages and sender
 * keys between them by hand. Changes to a store live in memory until save is run, so tests that
 * reopen a file save first, and pins are left out of the file altogether.
 */
#include "app/services/file_signal_store.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "platform/async/errors.h"
#include "platform/signal/signal_error.h"
#include "tests/app/services/vault_fixture.h"

using signal_protocol::Address;
using signal_protocol::SignalError;
using signal_protocol::SignalProtocol;
using testing_support::run;

namespace {

class FileSignalStoreTest : public ::testing::Test {
protected:
    QString storeFile() const { return vault.path(QStringLiteral("store.bin")); }
    // Opens the same file on each call, so calling it twice in one test acts as a restart of the
    // device.
    std::unique_ptr<FileSignalStore> openStore() {
        return run(FileSignalStore::open(*vault.vault, storeFile()));
    }
    // Reads the file through the vault and not through the store, so the tests compare the saved
    // text itself. If there is nothing to read, the result is an empty string.
    QString storedText() { return run(vault.vault->readEncrypted(storeFile())).value_or(QString()); }

    OpenVault vault;
};

QByteArray keyBytes(const QString& text) {
    return QByteArray::fromBase64(text.toLatin1());
}

TEST_F(FileSignalStoreTest, ANewStoreHoldsAFreshIdentityAndSignedPrekeyOnly) {
    auto store = openStore();
    const QString text = storedText();
    ASSERT_FALSE(text.isEmpty()) << "a new store is saved at once";
    const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
    EXPECT_GE(o.value("registration_id").toInt(), 1);
    EXPECT_LE(o.value("registration_id").toInt(), 16380);
    EXPECT_EQ(o.value("signed_prekey_id").toInt(), 1);
    EXPECT_EQ(o.value("next_prekey_id").toInt(), 1);
    EXPECT_EQ(o.value("signed_prekeys").toObject().keys(), QStringList{"1"});
    // The containers are written even while empty, but the self key is left out entirely until
    // there is one.
    for (const char* empty :
         {"prekeys", "sessions", "identities", "identity_changes", "sender_keys", "group_sent"}) {
        EXPECT_TRUE(o.value(empty).toObject().isEmpty()) << empty;
    }
    EXPECT_TRUE(o.value("shares_done").toArray().isEmpty());
    EXPECT_FALSE(o.contains("self_key"));
    // Checked on the raw text because QJsonObject sorts its keys, so the parsed object cannot show
    // the order in which they were written.
    EXPECT_TRUE(text.startsWith(QStringLiteral("{\"identity\":\""))) << text.left(40).toStdString();
    EXPECT_EQ(keyBytes(store->identityKeyText()).size(), 33);
    EXPECT_EQ(keyBytes(store->identityKeyText()).at(0), char(5));

    // The signed pre-key is signed by the identity: a bundle made from it is accepted.
    const auto signedKey = SignalProtocol::signedPreKeyPublic(*store->loadSignedPreKey(1));
    EXPECT_EQ(signedKey.id, 1u);
    EXPECT_EQ(signedKey.publicKey.size(), 33);

    // The second opening has to load what the first one saved. Making a fresh identity on each
    // start would look like a key change to every contact.
    auto again = openStore();
    EXPECT_EQ(again->identityKeyText(), store->identityKeyText());
    EXPECT_EQ(again->registrationId(), store->registrationId());
}

// Loads a fixture, checks each kind of field through the store's own methods, and saves it again.
// The equal text at the end covers key order and spacing as well as the values.
TEST_F(FileSignalStoreTest, TheStoredFormIsExactlyTheHandWrittenOne) {
    const QString fixture = fixtureText(QStringLiteral("signal_store.json"));
    run(vault.vault->writeEncrypted(storeFile(), fixture));
    auto store = openStore();
    EXPECT_EQ(store->registrationId(), 4242u);
    EXPECT_EQ(store->nextPrekeyId(), 3u);
    EXPECT_EQ(store->identityKeyText(), QStringLiteral("BTtDry1iKWoZxDpyPxTFHB/tCcpUIXMTd4r1JFW8Fshi"));
    EXPECT_EQ(store->identityOf(Address{"ana"}),
              QStringLiteral("Bekvi6b9SEgnajlQ5fT076WoVYnJ78y+DgoiUQu7M3NR"));
    // The stored time keeps its milliseconds and is read as UTC.
    EXPECT_EQ(store->changedAt(Address{"ana"}),
              QDateTime(QDate(2026, 3, 1), QTime(10, 15, 30, 250), Qt::UTC));
    EXPECT_EQ(store->changedAt(Address{"luis"}), std::nullopt) << "a time that does not parse reads as none";
    const auto sent = store->groupSent(QStringLiteral("chat-7"));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->keyId, 99u);
    EXPECT_EQ(sent->recipients, (QSet<QString>{"ana", "luis"}));
    // A share is marked done for one exact combination of chat, user and number. The same chat and
    // user with 6 in place of 5 is still open.
    EXPECT_TRUE(store->shareDone(QStringLiteral("chat-7|luis|5")));
    EXPECT_FALSE(store->shareDone(QStringLiteral("chat-7|luis|6")));
    EXPECT_EQ(store->selfKey(), QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="));

    run(store->save());
    // The time for luis that does not parse must also come back as it was, since saving may not
    // drop what reading could not use.
    EXPECT_EQ(storedText(), fixture);
}

TEST_F(FileSignalStoreTest, OptionalKeysMayBeMissingAndTheSaveRestoresTheKeyOrder) {
    run(vault.vault->writeEncrypted(storeFile(), fixtureText(QStringLiteral("signal_store_minimal.json"))));
    auto store = openStore();
    EXPECT_FALSE(store->groupSent(QStringLiteral("chat-7")));
    EXPECT_EQ(store->changedAt(Address{"ana"}), std::nullopt);
    run(store->save());
    // The saved text gains the empty containers the minimal fixture left out, each in its fixed
    // place, and self_key stays last. The literal is split only in the source; the stored text has
    // no breaks.
    EXPECT_EQ(
        storedText(),
        QStringLiteral(
            "{\"identity\":\"CiEFO0OvLWIpahnEOnI/"
            "FMUcH+0JylQhcxN3ivUkVbwWyGISIAAyQtdAf1+u0YpTpF3Hmy44ehH0pP3bT0j9go0"
            "AeRp5\",\"registration_id\":4242,\"signed_prekey_id\":1,\"next_prekey_id\":3,\"prekeys\":{},"
            "\"signed_prekeys\":{},\"sessions\":{},\"identities\":{},\"identity_changes\":{},\"sender_keys\":"
            "{},"
            "\"group_sent\":{},\"shares_done\":[],\"self_key\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
            "\"}"));
}

// Starts from a store that loads and damages one field at a time, so each failure belongs to its
// row. The rows cover missing fields, wrong JSON types and an identity that decodes but is no key
// pair.
TEST_F(FileSignalStoreTest, ADamagedStoreFailsToOpenAndIsNotOverwritten) {
    const QJsonObject good =
        QJsonDocument::fromJson(fixtureText(QStringLiteral("signal_store.json")).toUtf8()).object();
    struct Case {
        const char* name;
        std::function<void(QJsonObject&)> damage;
    };
    const Case cases[] = {
        {"no identity", [](QJsonObject& o) { o.remove("identity"); }},
        {"identity not a key pair", [](QJsonObject& o) { o["identity"] = "AAAA"; }},
        {"registration id as text", [](QJsonObject& o) { o["registration_id"] = "4242"; }},
        {"no next pre-key id", [](QJsonObject& o) { o.remove("next_prekey_id"); }},
        {"pre-keys as a list", [](QJsonObject& o) { o["prekeys"] = QJsonArray{}; }},
        {"no sessions", [](QJsonObject& o) { o.remove("sessions"); }},
        {"identities holding a number",
         [](QJsonObject& o) {
             o["identities"] = QJsonObject{{"ana.1", 3}};
         }},
    };
    for (const Case& c : cases) {
        QJsonObject o = good;
        c.damage(o);
        const QString text = QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
        run(vault.vault->writeEncrypted(storeFile(), text));
        EXPECT_ANY_THROW(openStore()) << c.name;
        // Replacing an unreadable store with a new one would lose the identity and every session
        // for good, so a failed opening has to leave the stored text as it was.
        EXPECT_EQ(storedText(), text) << c.name;
    }
    // Written without the vault, so this time the unsealing fails before there is any JSON to
    // check.
    vault.writeRaw(storeFile(), "no es un archivo sellado");
    EXPECT_ANY_THROW(openStore());
    EXPECT_TRUE(QFile::exists(storeFile()));
}

TEST_F(FileSignalStoreTest, ALegacyPlainStoreMovesIntoTheSealedFile) {
    const QString legacy = vault.path(QStringLiteral("store.json"));
    const QString fixture = fixtureText(QStringLiteral("signal_store.json"));
    vault.writeRaw(legacy, fixture.toUtf8());
    // Takes the folder and finds the files by name: store.json is the plain form, store.bin the
    // sealed one. The text moves over unchanged, and the plain file is removed so that no readable
    // copy of the keys stays behind.
    run(FileSignalStore::migrateLegacy(*vault.vault, vault.appData.path()));
    EXPECT_FALSE(QFile::exists(legacy));
    EXPECT_EQ(storedText(), fixture);

    // With both present the sealed one stays and the plain one still goes.
    vault.writeRaw(legacy, QByteArray("{\"identity\":\"otra\"}"));
    // The sealed store wins because it may have moved on since the first migration; the older
    // plain state would bring back used keys and stale sessions.
    run(FileSignalStore::migrateLegacy(*vault.vault, vault.appData.path()));
    EXPECT_FALSE(QFile::exists(legacy));
    EXPECT_EQ(storedText(), fixture);

    // Nothing to migrate: nothing happens.
    run(FileSignalStore::migrateLegacy(*vault.vault, vault.appData.path()));
    EXPECT_EQ(storedText(), fixture);
}

// saveIdentity returns true when the stored key was added or replaced. A change time is recorded
// only for a replacement, so meeting a contact for the first time does not count as a change.
TEST_F(FileSignalStoreTest, IdentitiesRecordChangesAndPinsDecideTrust) {
    auto store = openStore();
    const Address ana{"ana"};
    const QByteArray first = SignalProtocol::generateIdentity().publicKey;
    const QByteArray second = SignalProtocol::generateIdentity().publicKey;

    EXPECT_FALSE(store->saveIdentity(ana, QByteArray())) << "no key: nothing changes";
    EXPECT_TRUE(store->saveIdentity(ana, first)) << "first sight";
    EXPECT_EQ(store->changedAt(ana), std::nullopt);
    EXPECT_FALSE(store->saveIdentity(ana, first)) << "same key";
    EXPECT_EQ(store->changedAt(ana), std::nullopt);
    EXPECT_TRUE(store->saveIdentity(ana, second)) << "another key";
    ASSERT_TRUE(store->changedAt(ana));
    EXPECT_LE(store->changedAt(ana)->secsTo(QDateTime::currentDateTimeUtc()), 5);

    struct Case {
        const char* name;
        std::optional<QByteArray> pin;
        QByteArray offered;
        bool trusted;
    };
    // The store holds the second key at this point. Without a pin any key that is not empty is
    // trusted, even one that differs from the saved key; with a pin only the pinned key passes,
    // whatever is saved.
    const Case cases[] = {
        {"no pin, the saved key", std::nullopt, second, true},
        {"no pin, a changed key", std::nullopt, first, true},
        {"no key at all", std::nullopt, QByteArray(), false},
        {"pinned, the pinned key", first, first, true},
        {"pinned, another key", first, second, false},
    };
    for (const Case& c : cases) {
        if (c.pin) store->pin(ana, *c.pin);
        EXPECT_EQ(store->isTrustedIdentity(ana, c.offered), c.trusted) << c.name;
        // Clears the pin so that the next row starts without one. The rows marked "no pin" depend
        // on this.
        store->unpin(ana);
    }

    // The reopened store accepts the second key although the first was pinned before saving. Pins
    // therefore have to be set again after each opening.
    store->pin(ana, first);
    run(store->save());
    EXPECT_TRUE(openStore()->isTrustedIdentity(ana, second)) << "pins are never saved";
}

// Two stores in one process, as two devices: a session from a bundle, both message types, and
// the store's own sentence when a one-time pre-key is gone.
TEST_F(FileSignalStoreTest, SessionsBuiltFromABundleCarryMessagesBothWays) {
    auto alice = FileSignalStore::create(*vault.vault, vault.path("alice.bin"));
    auto bob = FileSignalStore::create(*vault.vault, vault.path("bob.bin"));
    // Starts two below the wrap, so three keys get the ids 16777213, 16777214 and 1. Id 0 is
    // skipped.
    const auto batch = SignalProtocol::generatePreKeys(16777213, 3);
    ASSERT_EQ(batch.size(), 3);
    EXPECT_EQ(batch[0].id, 16777213u);
    EXPECT_EQ(batch[1].id, 16777214u);
    EXPECT_EQ(batch[2].id, 1u) << "ids wrap past 16777214";
    // bob keeps the full records, while bundles carry only the public halves. Without this step he
    // could not answer a message that names one of these keys.
    for (const auto& key : batch) bob->storePreKey(key.id, key.record);

    // Puts together what another device would fetch before writing first: the registration id, the
    // signed pre-key with its signature, the identity key and, if given, a one-time pre-key.
    auto bundleOf = [&](const FileSignalStore& who, std::optional<signal_protocol::PreKey> key) {
        const auto signedKey = SignalProtocol::signedPreKeyPublic(*who.loadSignedPreKey(1));
        signal_protocol::PreKeyBundle b;
        b.registrationId = who.registrationId();
        if (key) {
            b.preKeyId = key->id;
            b.preKey = key->publicKey;
        }
        b.signedPreKeyId = 1;
        b.signedPreKey = signedKey.publicKey;
        b.signedPreKeySignature = signedKey.signature;
        b.identityKey = keyBytes(who.identityKeyText());
        return b;
    };

    // Only the bundle is needed here, so alice has a session before bob has done anything.
    alice->protocol().processBundle(Address{"bob"}, bundleOf(*bob, batch[1]));
    EXPECT_TRUE(alice->containsSession(Address{"bob"}));
    const auto first = alice->protocol().encrypt(Address{"bob"}, "hola");
    // Until bob answers, alice's messages carry the data he needs to build his side of the
    // session, hence the pre-key type. His reply below already uses the ordinary type.
    EXPECT_EQ(first.type, SignalProtocol::kPreKeyType);
    EXPECT_EQ(bob->protocol().decrypt(Address{"alice"}, first), QByteArray("hola"));
    EXPECT_FALSE(bob->containsPreKey(batch[1].id)) << "a used one-time pre-key is removed";
    // bob was never told about alice: her identity key arrived inside the first message and was
    // saved while decrypting it.
    EXPECT_EQ(bob->identityOf(Address{"alice"}), alice->identityKeyText());

    const auto reply = bob->protocol().encrypt(Address{"alice"}, "qué tal");
    EXPECT_EQ(reply.type, SignalProtocol::kSignalType);
    EXPECT_EQ(alice->protocol().decrypt(Address{"bob"}, reply), QByteArray("qué tal"));

    // A pin for another identity refuses the sender.
    auto carol = FileSignalStore::create(*vault.vault, vault.path("carol.bin"));
    // The pin is a freshly generated identity, so the key in bob's bundle cannot match it and no
    // session may be built.
    carol->pin(Address{"bob"}, SignalProtocol::generateIdentity().publicKey);
    EXPECT_THROW(carol->protocol().processBundle(Address{"bob"}, bundleOf(*bob, batch[0])), SignalError);

    // The one-time pre-key named by the message is gone.
    carol->unpin(Address{"bob"});
    carol->protocol().processBundle(Address{"bob"}, bundleOf(*bob, batch[2]));
    // bob drops the key after carol has used it in her session but before her message arrives.
    // This is what a second message for an already used pre-key would meet.
    bob->removePreKey(batch[2].id);
    try {
        bob->protocol().decrypt(Address{"carol"}, carol->protocol().encrypt(Address{"bob"}, "x"));
        ADD_FAILURE() << "opened without its pre-key";
    } catch (const SignalError& e) {
        EXPECT_EQ(e.code(), SignalError::kInvalidKeyId);
        // The number in the sentence is the id of batch[2], which is 1 after the wrap.
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("Clave de un solo uso desconocida: 1"));
    }

    // Sessions survive a save and a reopen.
    run(alice->save());
    run(bob->save());
    // Both sides are loaded from their files, so the message depends on the saved session state of
    // sender and receiver alike. The first stores still exist but take no part.
    auto alice2 = run(FileSignalStore::open(*vault.vault, vault.path("alice.bin")));
    auto bob2 = run(FileSignalStore::open(*vault.vault, vault.path("bob.bin")));
    EXPECT_EQ(
        bob2->protocol().decrypt(Address{"alice"}, alice2->protocol().encrypt(Address{"bob"}, "otra vez")),
        QByteArray("otra vez"));
}

TEST_F(FileSignalStoreTest, SenderKeysCarryGroupMessagesToEveryHolder) {
    auto alice = FileSignalStore::create(*vault.vault, vault.path("alice.bin"));
    auto bob = FileSignalStore::create(*vault.vault, vault.path("bob.bin"));
    // The name joins the chat with the sender, so each sender has its own key in a chat. Its text
    // form "chat-1::alice::1" ends in the device number.
    const signal_protocol::SenderKeyName name{"chat-1", Address{"alice"}};
    EXPECT_EQ(name.key(), QStringLiteral("chat-1::alice::1"));
    const QByteArray distribution = alice->protocol().distributionMessage(name);
    // The distribution message and every message encrypted with that key carry the same id. A
    // receiver can thus tell from a cipher text whether it already holds the key.
    const std::uint32_t keyId = SignalProtocol::distributionKeyId(distribution);
    const QByteArray message = alice->protocol().groupEncrypt(name, "a todos");
    EXPECT_EQ(SignalProtocol::senderKeyMessageId(message), keyId);

    // bob has no record yet, so an empty byte array goes in. That has to count as not holding the
    // key and must not raise an error.
    EXPECT_FALSE(SignalProtocol::senderKeyRecordHas(bob->loadSenderKey(name).value_or(QByteArray()), keyId));
    EXPECT_THROW(bob->protocol().groupDecrypt(name, message), SignalError) << "no sender key yet";
    bob->protocol().processDistribution(name, distribution);
    EXPECT_TRUE(SignalProtocol::senderKeyRecordHas(*bob->loadSenderKey(name), keyId));
    // This is the message that failed before the distribution arrived. The failed try must leave
    // nothing behind that stops it from opening now.
    EXPECT_EQ(bob->protocol().groupDecrypt(name, message), QByteArray("a todos"));

    // An emptied record makes a new key with another id.
    alice->storeSenderKey(name, SignalProtocol::emptySenderKeyRecord());
    // Storing the empty record drops the old key, which is how a sender stops using a key that a
    // former member still holds.
    EXPECT_FALSE(SignalProtocol::senderKeyRecordHas(*alice->loadSenderKey(name), keyId));
    const QByteArray renewed = alice->protocol().distributionMessage(name);
    EXPECT_NE(SignalProtocol::distributionKeyId(renewed), keyId);
}

}  // namespace
