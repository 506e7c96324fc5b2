// One-to-one session cipher: sealing and opening a 1 KiB payload through SignalProtocol over the
// key store, next to the library's own cipher calls over bare in-memory maps, on the same bytes.
// The last column adds what a seal costs the service on top: the store's whole JSON text, which
// is written after every seal.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

#include "app/services/file_signal_store.h"
#include "app/services/local_vault.h"
#include "platform/crypto/random.h"
#include "platform/prefs/secure_store.h"
#include "platform/signal/bare_session_pair.h"
#include "platform/win32/dpapi.h"
#include "tests/support/test_support.h"

using signal_protocol::Address;
using signal_protocol::SignalProtocol;
using testing_support::run;

namespace {

constexpr int kMessages = 2000;
constexpr int kRounds = 5;

// Turns the time of a whole batch into microseconds per message: 4,000,000 ns are 4,000 µs, or 2
// µs for each of 2000 messages.
double microsEach(qint64 ns) {
    return double(ns) / 1000.0 / kMessages;
}

// Two stores with an answered session, so that the measured messages are ordinary ones.
struct StorePair {
    std::unique_ptr<FileSignalStore> alice;
    std::unique_ptr<FileSignalStore> bob;

    // Plays the whole handshake in memory: bob's public keys go straight into a bundle for alice,
    // then one message travels each way. Callers start their timer only after construction, so
    // none of this is measured.
    explicit StorePair(LocalVault& vault, const QString& dir) {
        alice = FileSignalStore::create(vault, dir + QStringLiteral("/a.bin"));
        bob = FileSignalStore::create(vault, dir + QStringLiteral("/b.bin"));
        const auto keys = SignalProtocol::generatePreKeys(1, 1);
        // bob has to hold the private record before alice's first message arrives, because the
        // bundle offers her this key's public half under the same id.
        bob->storePreKey(keys[0].id, keys[0].record);
        // Relies on a newly created store already holding a signed prekey with id 1; the result is
        // dereferenced without a check.
        const auto signedKey = SignalProtocol::signedPreKeyPublic(*bob->loadSignedPreKey(1));
        signal_protocol::PreKeyBundle b;
        b.registrationId = bob->registrationId();
        b.preKeyId = keys[0].id;
        b.preKey = keys[0].publicKey;
        b.signedPreKeyId = 1;
        b.signedPreKey = signedKey.publicKey;
        b.signedPreKeySignature = signedKey.signature;
        // The store gives its identity key as Base64 text, while the bundle takes the raw bytes.
        b.identityKey = QByteArray::fromBase64(bob->identityKeyText().toLatin1());
        alice->protocol().processBundle(Address{"bruno"}, b);
        // alice's first message carries the prekey data from which bob builds his side of the
        // session. She goes on sending such messages until she has decrypted an answer, so the
        // reply below is what makes the measured ones ordinary.
        bob->protocol().decrypt(Address{"alicia"}, alice->protocol().encrypt(Address{"bruno"}, "hola"));
        alice->protocol().decrypt(Address{"bruno"}, bob->protocol().encrypt(Address{"alicia"}, "hola"));
    }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // Comes before the store and vault are set up, so that their key files land in the temporary
    // folder. That folder is declared first and therefore removed last, after both objects are
    // gone.
    win32::setDpapiKeyFolder(QFile::encodeName(dir.filePath(QStringLiteral("keys"))).toStdString());
    SecureStore secureStore(dir.filePath(QStringLiteral("secure_store.dpapi")));
    LocalVault vault(dir.path(), secureStore);
    run(vault.open());

    const crypto::Bytes random = crypto::randomBytes(1024);
    const QByteArray payload(reinterpret_cast<const char*>(random.data()), qsizetype(random.size()));

    // A negative value means that nothing has been measured yet.
    qint64 bareSeal = -1, bareOpen = -1, oursSeal = -1, oursOpen = -1, oursSealText = -1;
    std::size_t textBytes = 0;
    // Keeps the smallest time: from -1, rounds of 900, 950 and 870 leave 900, 900 and then 870.
    auto best = [](qint64& slot, qint64 ns) { slot = slot < 0 ? ns : std::min(slot, ns); };
    for (int round = 0; round < kRounds; ++round) {
        // Baseline and ours alternate within each round, so drift in the machine hits both.
        {
            signal_protocol::BareSessionPair bare;
            std::vector<QByteArray> sealed;
            // Reserving beforehand keeps the vector's regrowth out of the measured time.
            sealed.reserve(kMessages);
            QElapsedTimer t;
            t.start();
            for (int i = 0; i < kMessages; ++i) sealed.push_back(bare.seal(payload));
            best(bareSeal, t.nsecsElapsed());
            t.restart();
            for (const QByteArray& m : sealed) {
                // The comma expression prints the message and then yields 1, which becomes main's
                // exit code. The comparison is timed here and in the other open loop alike, so it
                // weighs on both sides.
                if (bare.open(m) != payload) return std::fprintf(stderr, "bare open differs\n"), 1;
            }
            best(bareOpen, t.nsecsElapsed());
        }
        {
            StorePair pair(vault, dir.path());
            std::vector<signal_protocol::CipherMessage> sealed;
            sealed.reserve(kMessages);
            QElapsedTimer t;
            t.start();
            for (int i = 0; i < kMessages; ++i)
                sealed.push_back(pair.alice->protocol().encrypt(Address{"bruno"}, payload));
            best(oursSeal, t.nsecsElapsed());
            t.restart();
            // Messages are opened in the order they were sealed, as in the baseline, so neither
            // side has to deal with gaps in the sequence.
            for (const auto& m : sealed) {
                if (pair.bob->protocol().decrypt(Address{"alicia"}, m) != payload) {
                    return std::fprintf(stderr, "open differs\n"), 1;
                }
            }
            best(oursOpen, t.nsecsElapsed());
            t.restart();
            // Seals again in the same session and discards the results, so bob never opens these.
            // The span covers the seal and the text together, which makes the last column a total
            // and not the cost of the text alone.
            for (int i = 0; i < kMessages; ++i) {
                pair.alice->protocol().encrypt(Address{"bruno"}, payload);
                textBytes = std::size_t(pair.alice->toJson().size());
            }
            best(oursSealText, t.nsecsElapsed());
        }
    }

    std::printf("1 KiB payload, %d ordinary messages, best of %d rounds (microseconds per message)\n",
                kMessages, kRounds);
    std::printf("%-8s %12s %12s %8s %22s\n", "", "library", "ours", "ratio", "ours + store text");
    // The ratio divides the two best times, which may come from different rounds: 12 µs against 8
    // µs prints 1.50.
    std::printf("%-8s %12.2f %12.2f %8.2f %22.2f\n", "seal", microsEach(bareSeal), microsEach(oursSeal),
                double(oursSeal) / double(bareSeal), microsEach(oursSealText));
    std::printf("%-8s %12.2f %12.2f %8.2f\n", "open", microsEach(bareOpen), microsEach(oursOpen),
                double(oursOpen) / double(bareOpen));
    std::printf("store text with one session: %zu characters\n", textBytes);
    return 0;
}
