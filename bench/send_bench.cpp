// A 20 MB file into a chat through the local backend: sealed (fresh file key, then the upload of
// the sealed bytes) next to a plain upload of the same bytes, in the same process. Needs
// VELKARO_BACKEND_ENV.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/services/e2ee_core.h"
#include "tests/platform/backend/backend_fixture.h"

using testing_support::run;

namespace {

constexpr qsizetype kBytes = 20 * 1024 * 1024;
constexpr int kRounds = 5;

// Needs at least one value. The five rounds give index 2, the third smallest, so one slow round
// cannot move the figure far.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The path starts with the chat's id. Kind and round keep names within a run distinct even in the
// same millisecond, and the time separates one run from the next.
QString objectName(const QString& chat, int round, const char* kind) {
    return QStringLiteral("%1/%2_%3_%4.bin")
        .arg(chat)
        .arg(QDateTime::currentMSecsSinceEpoch())
        .arg(QLatin1String(kind))
        .arg(round);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!backend_fixture::env().ok) {
        std::printf("send_bench: no local backend (VELKARO_BACKEND_ENV)\n");
        return 1;
    }
    backend_fixture::Client client = backend_fixture::signedUpClient();
    // The account names itself as the other party, so a single sign-up is enough to get a chat to
    // upload into.
    const QJsonObject args{{QStringLiteral("other"), client.id()}};
    const QString chat =
        run(client.backend->rpc(QStringLiteral("get_or_create_direct_chat"), args)).toString();
    auto bucket = client.backend->storage(QStringLiteral("attachments"));

    QByteArray bytes(kBytes, Qt::Uninitialized);
    // Fills the uninitialized buffer completely: 20,971,520 bytes are 5,242,880 whole 32-bit
    // values, with no remainder.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), kBytes / 4);
    UploadOptions plainOptions;
    plainOptions.contentType = QStringLiteral("application/pdf");
    UploadOptions sealedOptions;
    // Sealed bytes are no longer a PDF, so they go up under the generic binary type.
    sealedOptions.contentType = QStringLiteral("application/octet-stream");

    std::vector<double> plain, seal, sealedUpload, sealedTotal;
    QElapsedTimer t;
    // Each round does the plain upload and then the sealed one, so a gradual change in the machine
    // or backend reaches both figures.
    for (int round = 0; round < kRounds; ++round) {
        t.start();
        run(bucket.upload(objectName(chat, round, "plano"), bytes, plainOptions));
        plain.push_back(double(t.nsecsElapsed()) / 1e6);

        t.restart();
        const E2eeCore::SealedFile sealed = run(E2eeCore::encryptBytes(bytes));
        const double sealMs = double(t.nsecsElapsed()) / 1e6;
        t.restart();
        run(bucket.upload(objectName(chat, round, "cifrado"), sealed.blob, sealedOptions));
        const double uploadMs = double(t.nsecsElapsed()) / 1e6;
        seal.push_back(sealMs);
        sealedUpload.push_back(uploadMs);
        // Summed per round before the median is taken, so the printed total can differ from the
        // sum of the two separate medians.
        sealedTotal.push_back(sealMs + uploadMs);
    }

    const double base = median(plain);
    std::printf("20 MB file into a chat, median of %d rounds, ms\n", kRounds);
    std::printf("plain upload (baseline)    %9.1f\n", base);
    std::printf("seal only                  %9.1f\n", median(seal));
    std::printf("upload of the sealed bytes %9.1f\n", median(sealedUpload));
    std::printf("seal + upload              %9.1f   %.2fx the baseline\n", median(sealedTotal),
                median(sealedTotal) / base);
    return 0;
}
