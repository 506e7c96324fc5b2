// Two devices exchange messages through random sends, deliveries out of order, drops, duplicates,
// restarts and restarts from an older copy of the key store. Every delivered message must open
// exactly once to what was sent, and nothing opens that should not.

#include <gtest/gtest.h>

#include <QDir>
#include <QRandomGenerator>
#include <map>

#include "app/services/decrypted_message_cache.h"
#include "app/services/file_signal_store.h"
#include "platform/signal/signal_error.h"
#include "tests/app/services/vault_fixture.h"

using signal_protocol::Address;
using signal_protocol::CipherMessage;
using signal_protocol::SignalProtocol;
using testing_support::run;

namespace {

// One side of the conversation. The folder holds the store and cache files, which restart() reads
// back, so store and cache stay null until the first restart() in the constructor.
struct Party {
    QString name;
    QString folder;
    std::unique_ptr<FileSignalStore> store;
    std::unique_ptr<DecryptedMessageCache> cache;
    // Filled by step() and never emptied, so the same copy can be put back more than once.
    QStringList olderCopies;    // store texts saved at earlier moments
    // Steps count from 0, so -1 can only mean that no older copy was ever put back; clean() relies
    // on this.
    int lastOlderRestore = -1;  // step of the last restart from an older copy
};

// Keeps the plain text beside the cipher, so deliver() can compare what opens with what was
// written.
struct Sent {
    int id = 0;
    int from = 0;
    CipherMessage cipher;
    QByteArray plain;
    int sentAt = 0;
};

// Plays random actions on both parties and keeps its own record to judge them by. A message goes
// from send() into inFlight_, and from there either through drop() into dropped_ or through
// deliver() into delivered_, where it stays and can be delivered again. The checks in deliver()
// run at once; checkEnd() compares the records after the last step.
class SignalSessionActions {
public:
    // The seed is part of the folder name, so several runs can share one vault without reading
    // each other's files.
    SignalSessionActions(OpenVault& vault, quint32 seed) : vault_(vault), random_(seed) {
        for (int i = 0; i < 2; ++i) {
            Party& p = parties_[i];
            p.name = i == 0 ? QStringLiteral("alicia") : QStringLiteral("bruno");
            p.folder = vault.path(QStringLiteral("%1-%2").arg(seed).arg(p.name));
            QDir().mkpath(p.folder);
            restart(i, std::nullopt);
        }
        // Alicia starts the session from a bundle of Bruno's keys.
        Party& bruno = parties_[1];
        // Bruno's store must hold the private half of the key offered in the bundle, or he could
        // not open Alicia's first message. The bundle offers one of the generated keys, keys[2].
        const auto keys = SignalProtocol::generatePreKeys(1, 5);
        for (const auto& key : keys) bruno.store->storePreKey(key.id, key.record);
        // Signed pre key 1 must already be in the newly opened store, as nothing here creates it.
        const auto signedKey = SignalProtocol::signedPreKeyPublic(*bruno.store->loadSignedPreKey(1));
        signal_protocol::PreKeyBundle bundle;
        bundle.registrationId = bruno.store->registrationId();
        bundle.preKeyId = keys[2].id;
        bundle.preKey = keys[2].publicKey;
        bundle.signedPreKeyId = 1;
        bundle.signedPreKey = signedKey.publicKey;
        bundle.signedPreKeySignature = signedKey.signature;
        bundle.identityKey = QByteArray::fromBase64(bruno.store->identityKeyText().toLatin1());
        parties_[0].store->protocol().processBundle(address(1), bundle);
        // Both sides are saved before the first step, since any step may restart a party from its
        // file.
        run(parties_[0].store->save());
        run(bruno.store->save());
    }

    // One roll picks the action: 35 in 100 send, 30 deliver, 7 deliver again, 8 drop, 8 restart, 8
    // keep a copy and 4 put a copy back. A roll of 70, for example, repeats a delivery. Actions
    // with nothing to work on do nothing.
    void step(int n) {
        step_ = n;
        const int roll = int(random_.bounded(100));
        // Drawn before the branch even where the action ignores it, so the order of draws depends
        // on the seed and the state alone.
        const int who = int(random_.bounded(2));
        if (roll < 35) {
            send(who);
        } else if (roll < 65) {
            deliver(false);
        } else if (roll < 72) {
            deliver(true);
        } else if (roll < 80) {
            drop();
        } else if (roll < 88) {
            restart(who, std::nullopt);
        } else if (roll < 96) {
            parties_[who].olderCopies.append(parties_[who].store->toJson());
        } else if (!parties_[who].olderCopies.isEmpty()) {
            const auto& copies = parties_[who].olderCopies;
            restart(who, copies.at(int(random_.bounded(qsizetype(copies.size())))));
        }
    }

    // Every delivered message that no older copy could have spoiled opened.
    void checkEnd() const {
        // Only messages first delivered before any older copy was put back are listed here; later
        // ones may rightly fail to open.
        for (const auto& [id, delivered] : deliveredClean_) {
            EXPECT_TRUE(opened_.count(id)) << "message " << id << " was delivered but never opened";
        }
        for (int id : dropped_) EXPECT_FALSE(opened_.count(id)) << "dropped message " << id << " opened";
    }

    int openedCount() const { return int(opened_.size()); }

private:
    static Address address(int party) { return Address{party == 0 ? "alicia" : "bruno"}; }

    // Replaces store and cache with new ones read from the files. An older copy overwrites the
    // store file alone: the cache stays current, so messages opened after that copy was made can
    // still be read from it.
    void restart(int who, std::optional<QString> olderCopy) {
        Party& p = parties_[who];
        const QString file = QDir(p.folder).filePath(QStringLiteral("store.bin"));
        if (olderCopy) {
            run(vault_.vault->writeEncrypted(file, *olderCopy));
            p.lastOlderRestore = step_;
        }
        // Whatever the previous store had not saved is lost here, which is why send() and
        // deliver() save after they change it.
        p.store = run(FileSignalStore::open(*vault_.vault, file));
        p.cache = std::make_unique<DecryptedMessageCache>(*vault_.vault);
        run(p.cache->load(p.folder));
    }

    void send(int from) {
        Party& p = parties_[from];
        if (!p.store->containsSession(address(1 - from))) return;  // Bruno answers only once reached
        Sent m;
        m.id = nextId_++;
        m.from = from;
        m.plain = QStringLiteral("mensaje %1 de %2").arg(m.id).arg(p.name).toUtf8();
        m.cipher = p.store->protocol().encrypt(address(1 - from), m.plain);
        m.sentAt = step_;
        // Encrypting moves the session forward. Without this save, a restart would go back and use
        // the same message key for the next message.
        run(p.store->save());
        inFlight_.push_back(m);
    }

    // A restart from an older copy on either side, since the message was sent, may lose it.
    bool clean() const { return parties_[0].lastOlderRestore < 0 && parties_[1].lastOlderRestore < 0; }

    // A first delivery moves the message from inFlight_ to delivered_; a repeat picks one from
    // delivered_ and leaves it there.
    void deliver(bool again) {
        std::vector<Sent>& pool = again ? delivered_ : inFlight_;
        if (pool.empty()) return;
        const std::size_t index = random_.bounded(quint32(pool.size()));  // any order
        // A copy, because the erase and push_back below would invalidate a reference into the
        // pool.
        const Sent m = pool[index];
        if (!again) {
            pool.erase(pool.begin() + std::ptrdiff_t(index));
            delivered_.push_back(m);
            if (clean()) deliveredClean_[m.id] = true;
        }
        Party& to = parties_[1 - m.from];
        const QString key = QString::number(m.id);
        // The cache is asked first, as the session gives up a message key once it is used; a
        // repeat must therefore be answered from here.
        if (const auto hit = to.cache->cached(key)) {
            EXPECT_EQ(hit->value("p").toString().toUtf8(), m.plain) << "cached message " << m.id;
            // The library itself must refuse a second opening while the state it used stands.
            if (to.lastOlderRestore < openedAt_[m.id]) {
                // With the opening at step 40 and the last older copy at step 25, the used key
                // must be gone and decrypting must throw. With that copy at step 60, the store may
                // again be in a state from before the opening, so nothing is demanded.
                EXPECT_ANY_THROW(to.store->protocol().decrypt(address(m.from), m.cipher))
                    << "message " << m.id << " opened twice";
            }
            return;
        }
        QByteArray plain;
        try {
            plain = to.store->protocol().decrypt(address(m.from), m.cipher);
        } catch (const signal_protocol::SignalError&) {
            // The message is neither cached nor marked as opened, so a repeat will try to decrypt
            // it again.
            EXPECT_FALSE(clean()) << "message " << m.id << " did not open";
            return;
        }
        // Fatal, so it leaves deliver() before anything is recorded, and the loop in the test
        // stops.
        ASSERT_EQ(plain, m.plain) << "message " << m.id << " opened to other bytes";
        // Holds even after an older copy: the cache is never put back, so a message opened before
        // should have returned above.
        EXPECT_FALSE(opened_.count(m.id)) << "message " << m.id << " decrypted a second time";
        opened_[m.id] = true;
        openedAt_[m.id] = step_;
        run(to.store->save());
        to.cache->setPlain(key, QJsonObject{{"p", QString::fromUtf8(plain)}});
        run(to.cache->save());
    }

    // Takes from inFlight_ alone, so a message that was delivered once can no longer count as
    // dropped.
    void drop() {
        if (inFlight_.empty()) return;
        const std::size_t index = random_.bounded(quint32(inFlight_.size()));
        dropped_.push_back(inFlight_[index].id);
        inFlight_.erase(inFlight_.begin() + std::ptrdiff_t(index));
    }

    OpenVault& vault_;
    QRandomGenerator random_;
    Party parties_[2];
    std::vector<Sent> inFlight_;
    std::vector<Sent> delivered_;
    std::vector<int> dropped_;
    std::map<int, bool> deliveredClean_;
    std::map<int, bool> opened_;
    // Step at which each message opened, compared with lastOlderRestore to tell whether the key
    // state that opened it still stands.
    std::map<int, int> openedAt_;
    int nextId_ = 1;
    int step_ = 0;
};

TEST(SignalSessionActionsTest, RandomDeliveriesOpenEachMessageExactlyOnce) {
    const QString fixed = qEnvironmentVariable("VELKARO_SEED");
    const quint32 first = fixed.isEmpty() ? QRandomGenerator::global()->generate() : fixed.toUInt();
    // A fixed seed names a single run. Otherwise twelve runs use consecutive seeds, so the one
    // that fails can be repeated alone.
    const int runs = fixed.isEmpty() ? 12 : 1;
    OpenVault vault;
    int opened = 0;
    for (int r = 0; r < runs; ++r) {
        const quint32 seed = first + quint32(r);
        SCOPED_TRACE(QStringLiteral("seed %1 (VELKARO_SEED=%1 repeats it)").arg(seed).toStdString());
        SignalSessionActions actions(vault, seed);
        // A fatal failure inside step() only returns from the helper, so the loop has to ask for
        // it.
        for (int n = 0; n < 160 && !::testing::Test::HasFatalFailure(); ++n) actions.step(n);
        actions.checkEnd();
        opened += actions.openedCount();
    }
    // Guards against passing for nothing: if no message ever opened, most checks above would never
    // have run.
    EXPECT_GT(opened, 0) << "the runs opened nothing at all";
}

}  // namespace
