// Sealed-file throughput of the local vault next to raw ChaCha20-Poly1305 on the same bytes.
// The vault figures include what a caller pays: UTF-8 conversion, the worker hop, the file write
// with its flush and rename, and on reading the strict UTF-8 check.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

#include "app/services/local_vault.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/random.h"
#include "platform/prefs/secure_store.h"
#include "platform/win32/dpapi.h"
#include "tests/support/test_support.h"

using testing_support::run;

namespace {

double mibPerSecond(qint64 bytes, qint64 nanoseconds) {
    return nanoseconds <= 0 ? 0.0 : (double(bytes) / (1024.0 * 1024.0)) / (double(nanoseconds) / 1e9);
}

// Best of several rounds, so that one slow round (a flush stalled by another process) does not
// decide the figure.
template <typename F>
qint64 bestOf(int rounds, F&& step) {
    qint64 best = -1;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        step();
        const qint64 ns = timer.nsecsElapsed();
        if (best < 0 || ns < best) best = ns;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    win32::setDpapiKeyFolder(QFile::encodeName(dir.filePath(QStringLiteral("keys"))).toStdString());
    SecureStore secureStore(dir.filePath(QStringLiteral("secure_store.dpapi")));
    LocalVault vault(dir.path(), secureStore);
    run(vault.open());

    const crypto::Bytes key = crypto::randomBytes(crypto::aead::kKeyBytes);
    const crypto::ByteView associated = crypto::view("store.bin");
    const QString file = dir.filePath(QStringLiteral("store.bin"));

    std::printf("%-8s %14s %14s %14s %14s\n", "size", "raw seal", "vault write", "raw open", "vault read");
    std::printf("%-8s %14s %14s %14s %14s\n", "", "MiB/s", "MiB/s", "MiB/s", "MiB/s");
    struct Size {
        const char* label;
        qsizetype bytes;
        int rounds;
    } sizes[] = {{"1 KiB", 1024, 200}, {"1 MiB", 1024 * 1024, 20}, {"64 MiB", 64 * 1024 * 1024, 3}};
    for (const auto& size : sizes) {
        // ASCII text, so the UTF-8 form has exactly this many bytes.
        QString text(size.bytes, QLatin1Char('a'));
        for (qsizetype i = 0; i < text.size(); i += 61) text[i] = QLatin1Char(char('a' + i % 26));
        const QByteArray utf8 = text.toUtf8();
        const crypto::ByteView plain(reinterpret_cast<const std::uint8_t*>(utf8.constData()),
                                     std::size_t(utf8.size()));

        crypto::Bytes box;
        const qint64 rawSeal = bestOf(size.rounds, [&] { box = crypto::aead::seal(key, plain, associated); });
        const qint64 rawOpen = bestOf(size.rounds, [&] {
            if (!crypto::aead::open(key, box, associated)) std::abort();
        });
        const qint64 vaultWrite = bestOf(size.rounds, [&] { run(vault.writeEncrypted(file, text)); });
        const qint64 vaultRead = bestOf(size.rounds, [&] {
            if (run(vault.readEncrypted(file))->size() != text.size()) std::abort();
        });
        std::printf("%-8s %14.1f %14.1f %14.1f %14.1f\n", size.label, mibPerSecond(size.bytes, rawSeal),
                    mibPerSecond(size.bytes, vaultWrite), mibPerSecond(size.bytes, rawOpen),
                    mibPerSecond(size.bytes, vaultRead));
    }
    return 0;
}
