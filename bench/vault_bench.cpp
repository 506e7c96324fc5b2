// Vault sealing next to raw ChaCha20-Poly1305 on the same bytes, in one run. Sealing is compared
// with sealing: the vault's figures start from the caller's UTF-8 bytes, or from its QString (the
// encoding included), and end with the sealed box; the raw figure seals the UTF-8 bytes into a
// buffer made beforehand.
// The durable write's two flushes (the file's, then the folder's after the rename) are measured
// apart, and the whole writeEncrypted call last.
#include <sodium.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>

#include "app/services/local_vault.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/random.h"
#include "platform/files/durable_file.h"
#include "platform/prefs/secure_store.h"
#include "platform/win32/dpapi.h"
#include "tests/support/test_support.h"

using testing_support::run;

namespace {

double mibPerSecond(qint64 bytes, qint64 nanoseconds) {
    return nanoseconds <= 0 ? 0.0 : (double(bytes) / (1024.0 * 1024.0)) / (double(nanoseconds) / 1e9);
}

double ms(qint64 nanoseconds) {
    return double(nanoseconds) / 1e6;
}

// Best of several rounds of each step, the steps taking turns, so that a slow spell (another
// process on the cores, a stalled flush) weighs on neither figure alone. A round repeats a step
// `repeat` times, so that short steps are not lost in the timer's own cost.
template <std::size_t N>
std::array<qint64, N> bestOf(int rounds, int repeat, const std::array<std::function<void()>, N>& steps) {
    std::array<qint64, N> best;
    best.fill(-1);
    for (int i = 0; i < rounds; ++i)
        for (std::size_t s = 0; s < N; ++s) {
            QElapsedTimer timer;
            timer.start();
            for (int r = 0; r < repeat; ++r) steps[s]();
            const qint64 ns = timer.nsecsElapsed() / repeat;
            if (best[s] < 0 || ns < best[s]) best[s] = ns;
        }
    return best;
}

template <typename F>
qint64 bestOf(int rounds, F&& step) {
    return bestOf<1>(rounds, 1, {std::function<void()>(std::forward<F>(step))})[0];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    win32::setDpapiKeyFolder(QFile::encodeName(dir.filePath(QStringLiteral("keys"))).toStdString());
    SecureStore secureStore(dir.filePath(QStringLiteral("secure_store.dpapi")));
    LocalVault vault(dir.path(), secureStore);
    run(vault.open());

    const crypto::SecretBytes key = crypto::randomSecret(crypto::aead::kKeyBytes);
    const QByteArray associated("store.bin");
    const QString file = dir.filePath(QStringLiteral("store.bin"));

    std::printf("Sealing, MiB/s (best of the rounds)\n");
    std::printf("%-8s %10s %12s %8s %12s %8s\n", "size", "raw", "vault UTF-8", "of raw", "vault text",
                "of raw");
    struct Size {
        const char* label;
        qsizetype bytes;
        int rounds;
        int repeat;
    } sizes[] = {{"1 KiB", 1024, 40, 200},
                 {"64 KiB", 64 * 1024, 40, 10},
                 {"1 MiB", 1024 * 1024, 30, 1},
                 {"16 MiB", 16 * 1024 * 1024, 10, 1},
                 {"64 MiB", 64 * 1024 * 1024, 6, 1}};
    struct Durable {
        const char* label;
        qint64 write = 0, fileSync = 0, folderSync = 0, whole = 0, wholeUtf8 = 0, bytes = 0;
    };
    std::vector<Durable> durable;
    for (const auto& size : sizes) {
        // ASCII text, so the UTF-8 form has exactly this many bytes.
        QString text(size.bytes, QLatin1Char('a'));
        for (qsizetype i = 0; i < text.size(); i += 61) text[i] = QLatin1Char(char('a' + i % 26));
        const QByteArray utf8 = text.toUtf8();

        QByteArray out(utf8.size() + qsizetype(crypto::aead::kTagBytes), Qt::Uninitialized);
        std::uint8_t nonce[crypto::aead::kNonceBytes];
        randombytes_buf(nonce, sizeof nonce);
        auto rawSeal = [&] {
            unsigned long long written = 0;
            crypto_aead_chacha20poly1305_ietf_encrypt(
                reinterpret_cast<unsigned char*>(out.data()), &written,
                reinterpret_cast<const unsigned char*>(utf8.constData()), utf8.size(),
                reinterpret_cast<const unsigned char*>(associated.constData()), associated.size(), nullptr,
                nonce, key.data());
        };
        // What writeEncrypted and appendEncrypted do: pieces handed on as they are sealed (to the
        // file there), here into a ready buffer as the raw figure's output.
        QByteArray streamed(utf8.size() + qsizetype(crypto::aead::kBoxOverhead), Qt::Uninitialized);
        qsizetype at = 0;
        const std::function<bool(QByteArrayView)> sink = [&](QByteArrayView piece) {
            std::memcpy(streamed.data() + at, piece.data(), std::size_t(piece.size()));
            at += piece.size();
            return true;
        };
        auto vaultSealBytes = [&] {
            at = 0;
            if (!LocalVault::sealBytesTo(key, utf8, associated, sink) || at != streamed.size()) std::abort();
        };
        auto vaultSealText = [&] {
            at = 0;
            if (!LocalVault::sealTextTo(key, text, associated, sink) || at != streamed.size()) std::abort();
        };
        const auto [raw, sealedBytes, sealedText] =
            bestOf<3>(size.rounds, size.repeat, {rawSeal, vaultSealBytes, vaultSealText});
        std::printf("%-8s %10.1f %12.1f %6.0f %% %12.1f %6.0f %%\n", size.label,
                    mibPerSecond(size.bytes, raw), mibPerSecond(size.bytes, sealedBytes),
                    100.0 * double(raw) / double(sealedBytes), mibPerSecond(size.bytes, sealedText),
                    100.0 * double(raw) / double(sealedText));

        // The durable write of that box, step by step, then the whole call.
        Durable d{size.label};
        d.bytes = size.bytes;
        const int rounds = std::max(3, std::min(size.rounds, 20));
        const QString temp = file + QStringLiteral(".bench.tmp");
        d.write = d.fileSync = d.folderSync = -1;
        for (int i = 0; i < rounds; ++i) {
            files::DurableFile f;
            QElapsedTimer t;
            t.start();
            if (!f.open(temp, files::DurableFile::Mode::Truncate) || !f.write(streamed)) std::abort();
            const qint64 written = t.nsecsElapsed();
            if (!f.sync()) std::abort();
            const qint64 synced = t.nsecsElapsed();
            f.close();
            if (!files::replaceFile(temp, file, nullptr)) std::abort();
            const qint64 moved = t.nsecsElapsed();
            auto keep = [](qint64& best, qint64 v) { best = best < 0 ? v : std::min(best, v); };
            keep(d.write, written);
            keep(d.fileSync, synced - written);
            keep(d.folderSync, moved - synced);
        }
        d.whole = bestOf(rounds, [&] { run(vault.writeEncrypted(file, text)); });
        if (run(vault.readEncrypted(file))->size() != text.size()) std::abort();
        d.wholeUtf8 = bestOf(rounds, [&] { run(vault.writeEncryptedUtf8(file, utf8)); });
        if (run(vault.readEncryptedUtf8(file)) != utf8) std::abort();
        durable.push_back(d);
    }

    std::printf("\nDurable write of the sealed box, ms (best of the rounds)\n");
    std::printf("%-8s %8s %11s %16s %15s %19s\n", "size", "write", "file fsync", "rename + folder",
                "writeEncrypted", "writeEncryptedUtf8");
    for (const auto& d : durable)
        std::printf("%-8s %8.2f %11.2f %16.2f %15.2f %19.2f\n", d.label, ms(d.write), ms(d.fileSync),
                    ms(d.folderSync), ms(d.whole), ms(d.wholeUtf8));
    return 0;
}
