// Opening a chat from its message file next to reading the file's bytes, the memory of the
// message cache per 10,000 messages, and the search in 10,000 held plain texts next to a plain
// substring scan of the same texts, all in one run.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/models/message.h"
#include "app/services/decrypted_message_cache.h"
#include "app/services/e2ee_service.h"
#include "app/services/local_vault.h"
#include "platform/prefs/secure_store.h"
#include "platform/win32/dpapi.h"
#include "tests/support/test_support.h"

using testing_support::run;

namespace {

// Every call makes a new UUID, so two rows built from the same i still have different ids. The
// other fields follow i: row 27 gets a cipher of 180 'B's after the prefix (27 % 26 is 1) and the
// second "27", while row 61 gets "01" (61 % 60).
QJsonObject row(int i) {
    return {{QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
            {QStringLiteral("chat_id"), QStringLiteral("7d0c8f8e-0000-4000-8000-000000000001")},
            {QStringLiteral("sender_id"), QStringLiteral("7d0c8f8e-0000-4000-8000-000000000002")},
            {QStringLiteral("kind"), QStringLiteral("text")},
            {QStringLiteral("body"), QJsonValue::Null},
            {QStringLiteral("cipher"), QStringLiteral("p1:") + QString(180, QLatin1Char('A' + i % 26))},
            {QStringLiteral("meta"), QJsonObject()},
            {QStringLiteral("created_at"),
             QStringLiteral("2026-06-01T10:00:%1.123456+00:00").arg(i % 60, 2, 10, QLatin1Char('0'))}};
}

// Resident memory of this process, from the VmRSS line of /proc/self/status. std::stol skips the
// blanks before the number and stops at the unit after it. Returns -1 when no such line is found.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The shortest of the rounds, since other load on the machine can only add time to a step. A best
// of -1 means that no round has run yet, and it is what comes back when rounds is 0.
template <typename F>
qint64 bestNs(int rounds, F&& step) {
    qint64 best = -1;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        step();
        const qint64 ns = t.nsecsElapsed();
        if (best < 0 || ns < best) best = ns;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Declared before the store and the vault, so it is destroyed after them, and the folder is
    // removed only once neither is in use.
    QTemporaryDir dir;
    win32::setDpapiKeyFolder(QFile::encodeName(dir.filePath(QStringLiteral("keys"))).toStdString());
    SecureStore secureStore(dir.filePath(QStringLiteral("secure_store.dpapi")));
    LocalVault vault(dir.path(), secureStore);
    run(vault.open());

    // The file of a 10,000-message chat holds its 30 newest rows.
    QJsonArray rows;
    for (int i = 0; i < 30; ++i) rows.append(row(i));
    const QString file = dir.filePath(QStringLiteral("chat.bin"));
    run(vault.writeEncrypted(file, QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact))));
    const qint64 readBytes = bestNs(50, [&] {
        QFile f(file);
        f.open(QIODevice::ReadOnly);
        // The volatile write keeps the compiler from treating the size as an unused result.
        volatile qsizetype n = f.readAll().size();
        (void)n;
    });
    qsizetype shown = 0;
    // Each round repeats the whole path from file to list: the vault's read, the JSON parse and
    // one Message per row. Nothing is carried from one round to the next but the row count for the
    // printout.
    const qint64 firstList = bestNs(50, [&] {
        const auto text = run(vault.readEncrypted(file));
        QList<Message> list;
        for (const QJsonValue& v : QJsonDocument::fromJson(text->toUtf8()).array())
            list.append(Message::fromMap(v.toObject()));
        shown = list.size();
    });
    std::printf("Opening a chat from its file (%lld rows)\n", (long long)shown);
    std::printf("  read the bytes     %10.3f ms\n", readBytes / 1e6);
    std::printf("  first list         %10.3f ms  (%.1fx the read)\n", firstList / 1e6,
                double(firstList) / double(readBytes));

    const long before = residentKiB();
    {
        QList<Message> cache;
        // Reserving up front keeps the list from growing step by step, which would leave outgrown
        // blocks in the memory figure.
        cache.reserve(10000);
        for (int i = 0; i < 10000; ++i) cache.append(Message::fromMap(row(i)));
        // Read while the list is still alive; the braces around this part free its messages before
        // the search begins.
        const long after = residentKiB();
        // KiB to bytes, shared among the messages: a growth of 10,000 KiB gives 1024 bytes each.
        const double each = (after - before) * 1024.0 / 10000;
        const qsizetype rowBytes = QJsonDocument(row(1)).toJson(QJsonDocument::Compact).size();
        std::printf("Message cache: %ld KiB per 10,000 messages\n", after - before);
        std::printf("  row JSON           %10lld bytes\n", (long long)rowBytes);
        std::printf("  one message        %10.0f bytes  (%.1fx the row JSON)\n", each,
                    each / double(rowBytes));
    }

    // 10,000 held plain texts; one in a hundred holds the searched word.
    DecryptedMessageCache cache(vault);
    QStringList texts;
    for (int i = 0; i < 10000; ++i) {
        const QString t = (i % 100 == 0 ? QStringLiteral("Mañana vamos a la PLAYA, ")
                                        : QStringLiteral("Nos vemos luego, ")) +
                          QStringLiteral("mensaje número %1 con un poco más de texto").arg(i);
        // The same text goes to the plain list and to the cache, so both searches work on equal
        // content.
        texts.append(t);
        cache.setPlain(QUuid::createUuid().toString(QUuid::WithoutBraces),
                       QJsonObject{{QStringLiteral("t"), t}});
    }
    // Folded once, outside the timed steps, so the search pays for the texts and not for the
    // query.
    const QString query = E2eeService::fold(QStringLiteral("playa"));
    int plainHits = 0, foldedHits = 0;
    const qint64 scan = bestNs(20, [&] {
        // Reset in every round; otherwise 20 rounds over 100 matching texts would report 2000
        // hits.
        plainHits = 0;
        for (const QString& t : texts)
            if (t.contains(query, Qt::CaseInsensitive)) ++plainHits;
    });
    const qint64 search = bestNs(20, [&] {
        foldedHits =
            int(cache
                    .idsWhereText([&](const QString& t) { return E2eeService::foldedContains(t, query); },
                                  1 << 30)
                    .size());
    });
    // Both counts are printed so that the times can be compared knowing whether the two searches
    // found equally much. The plain scan should show 100, one for every hundredth of the 10,000
    // texts.
    std::printf("Search in 10,000 held texts (%d and %d hits)\n", plainHits, foldedHits);
    std::printf("  substring scan     %10.3f ms\n", scan / 1e6);
    std::printf("  folded search      %10.3f ms  (%.1fx the scan)\n", search / 1e6,
                double(search) / double(scan));
    return 0;
}
