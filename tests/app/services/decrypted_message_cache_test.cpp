/*
 * Checks how decrypted messages survive between runs in two encrypted files: a snapshot holding
 * the whole map and a log that each save appends to. Loading reads the snapshot, replays the log
 * over it, and folds the log into the snapshot once it is long enough. Entries set on the cache
 * wait in memory until save() writes them together as one record. The tests write, damage or block
 * these files through the vault, then load a new cache to see what is left.
 */
#include "app/services/decrypted_message_cache.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTimeZone>

#include "tests/app/services/vault_fixture.h"

using testing_support::run;

namespace {

// All caches of a test share one open vault and its folder, so loading a second one stands for a
// restart. A cache must be loaded before it writes anything.
class DecryptedMessageCacheTest : public ::testing::Test {
protected:
    QString folder() const { return vault.appData.path(); }
    QString snapshot() const { return vault.path(QStringLiteral("messages.bin")); }
    QString log() const { return vault.path(QStringLiteral("messages.log")); }
    // A new run of the program over the same files.
    std::unique_ptr<DecryptedMessageCache> loaded() {
        auto cache = std::make_unique<DecryptedMessageCache>(*vault.vault);
        run(cache->load(folder()));
        return cache;
    }
    // Writes straight through the vault, one record per entry: m0 holds "0", m1 holds "1" and so
    // on. The log can thus reach any length without going through the cache.
    void appendRecords(int count) {
        for (int i = 0; i < count; ++i) {
            const QJsonObject entry{{QStringLiteral("m%1").arg(i), QJsonObject{{"t", QString::number(i)}}}};
            run(vault.vault->appendEncrypted(log(), QString::fromUtf8(QJsonDocument(entry).toJson())));
        }
    }
    static QJsonObject text(const QString& t) { return QJsonObject{{"t", t}}; }

    OpenVault vault;
};

TEST(DecryptedMessageCacheKeys, KeysNameTheEditedVersion) {
    const QDateTime epochPlusOne = QDateTime::fromMSecsSinceEpoch(1, Qt::UTC);
    // The key uses milliseconds since the epoch, so the zone does not matter: 12:00:00.999 at one
    // hour ahead is 11:00:00.999 UTC. Dropping the 999 would give another key.
    const QDateTime local = QDateTime(QDate(2026, 5, 2), QTime(12, 0, 0, 999), QTimeZone(3600));
    EXPECT_EQ(DecryptedMessageCache::cacheKey("m1"), QStringLiteral("m1"));
    EXPECT_EQ(DecryptedMessageCache::cacheKey("m1", epochPlusOne), QStringLiteral("m1@1"));
    EXPECT_EQ(DecryptedMessageCache::cacheKey("m1", local),
              QStringLiteral("m1@") + QString::number(local.toMSecsSinceEpoch()));
}

TEST_F(DecryptedMessageCacheTest, EntriesSurviveARestartThroughTheLog) {
    auto cache = loaded();
    cache->setPlain("m1", text("hola"));
    cache->setPlain("m1@5", text("hola editado"));
    cache->setPlain("n", QJsonValue(7));
    run(cache->save());
    run(cache->save());  // nothing pending: no record
    // Three entries set before one save make a single record, and the second save adds none.
    EXPECT_EQ(run(vault.vault->readAppended(log())).size(), 1);

    auto again = loaded();
    EXPECT_EQ(again->cached("m1"), text("hola"));
    EXPECT_EQ(again->cached("m1@5"), text("hola editado"));
    EXPECT_EQ(again->cached("n"), std::nullopt) << "a value that is not an object reads as none";
    EXPECT_EQ(again->cached("otro"), std::nullopt);
}

TEST_F(DecryptedMessageCacheTest, TheLogFoldsIntoTheSnapshotFromThreeHundredRecords) {
    struct Case {
        int records;
        bool merged;
    };
    for (const Case c : {Case{299, false}, Case{300, true}}) {
        // Both cases use the same folder, so the files of the first must go before the second
        // starts.
        QFile::remove(snapshot());
        QFile::remove(log());
        // "viejo" exists only in the snapshot, while m0 is also in the log, so the two show what
        // is kept and what is replaced.
        run(vault.vault->writeEncrypted(
            snapshot(), QStringLiteral("{\"viejo\":{\"t\":\"v\"},\"m0\":{\"t\":\"antes\"}}")));
        appendRecords(c.records);
        auto cache = loaded();
        // With 300 records the log gives m0 to m299, and "viejo" makes 301; m0 is in both files
        // but counts once.
        EXPECT_EQ(cache->size(), c.records + 1) << c.records;
        EXPECT_EQ(cache->cached("m0"), text("0")) << "the log replaces older values";
        EXPECT_EQ(QFile::exists(log()), !c.merged) << c.records;
        const QString snap = run(vault.vault->readEncrypted(snapshot())).value();
        // m298 is the last key of the shorter log and is present in both cases, so finding it in
        // the snapshot depends only on whether the merge ran.
        EXPECT_EQ(snap.contains(QStringLiteral("\"m298\"")), c.merged) << c.records;
        if (c.merged) {
            const QJsonObject merged = QJsonDocument::fromJson(snap.toUtf8()).object();
            EXPECT_EQ(merged.value("viejo").toObject(), text("v"));
            EXPECT_EQ(merged.value("m0").toObject(), text("0"));
            // The log is gone by now, so this load has only the merged snapshot to read from and
            // must still find every entry.
            EXPECT_EQ(loaded()->size(), c.records + 1);
        }
    }
}

TEST_F(DecryptedMessageCacheTest, ADamagedTailEndsTheReplayAndLaterAppendsStillCount) {
    auto cache = loaded();
    cache->setPlain("a", text("1"));
    run(cache->save());
    cache->setPlain("b", text("2"));
    run(cache->save());
    QFile f(log());
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Cutting three bytes damages only the last record, the one with "b"; the record of "a" before
    // it stays whole.
    f.resize(f.size() - 3);
    f.close();

    auto again = loaded();
    EXPECT_EQ(again->cached("a"), text("1"));
    EXPECT_EQ(again->cached("b"), std::nullopt);
    again->setPlain("c", text("3"));
    run(again->save());
    // Replay stops at the first damaged record, so "c" can be read only if the broken tail no
    // longer stands before it.
    auto third = loaded();
    EXPECT_EQ(third->cached("a"), text("1"));
    EXPECT_EQ(third->cached("c"), text("3"));
}

TEST_F(DecryptedMessageCacheTest, AnUnreadableSnapshotIsNeverReplacedByTheMerge) {
    const QByteArray damaged("esto no es un archivo sellado");
    vault.writeRaw(snapshot(), damaged);
    // 300 records are enough to trigger the merge, so what holds it back here is the unreadable
    // snapshot. Merging would overwrite data that might still be recovered.
    appendRecords(300);
    auto cache = loaded();
    EXPECT_TRUE(cache->snapshotUnreadable());
    EXPECT_EQ(cache->cached("m10"), text("10")) << "the log is still read";
    cache->setPlain("nuevo", text("x"));
    run(cache->save());
    EXPECT_EQ(testing_support::readFile(snapshot()).toUtf8(), damaged);
    // The 300 records plus the new one: the log was neither folded nor cut.
    EXPECT_EQ(run(vault.vault->readAppended(log())).size(), 301) << "appends go on";

    // Valid JSON that is not an object is just as unreadable.
    run(vault.vault->writeEncrypted(snapshot(), QStringLiteral("[1,2]")));
    // The log still holds 301 records, so a merge would be due again; the array must nevertheless
    // stay as it was written.
    EXPECT_TRUE(loaded()->snapshotUnreadable());
    EXPECT_EQ(run(vault.vault->readEncrypted(snapshot())), QStringLiteral("[1,2]"));
}

TEST_F(DecryptedMessageCacheTest, AFailedAppendKeepsItsEntriesForTheNextSave) {
    auto cache = loaded();
    cache->setPlain("a", text("1"));
    ASSERT_TRUE(QDir().mkpath(log()));  // a folder where the log should be: the append fails
    EXPECT_ANY_THROW(run(cache->save()));
    cache->setPlain("b", text("2"));
    ASSERT_TRUE(QDir(log()).removeRecursively());
    run(cache->save());

    const QStringList records = run(vault.vault->readAppended(log()));
    // One record carries both entries: "a" went back to the pending ones when its append threw,
    // and left together with "b".
    ASSERT_EQ(records.size(), 1);
    const QJsonObject written = QJsonDocument::fromJson(records[0].toUtf8()).object();
    EXPECT_EQ(written.value("a").toObject(), text("1")) << "the entry of the failed append";
    EXPECT_EQ(written.value("b").toObject(), text("2"));
}

TEST_F(DecryptedMessageCacheTest, ForgettingDropsTheMapAndStopsWriting) {
    auto cache = loaded();
    cache->setPlain("a", text("1"));
    run(cache->save());
    cache->forget();
    EXPECT_EQ(cache->cached("a"), std::nullopt);
    // After forget() the cache still accepts calls, but neither the entry nor the save may reach
    // the log, which stays at one record.
    cache->setPlain("b", text("2"));
    run(cache->save());
    EXPECT_EQ(run(vault.vault->readAppended(log())).size(), 1) << "nothing written after forgetting";

    DecryptedMessageCache unloaded(*vault.vault);
    unloaded.setPlain("c", text("3"));
    run(unloaded.save());
    EXPECT_EQ(run(vault.vault->readAppended(log())).size(), 1) << "nothing written before loading";
}

TEST_F(DecryptedMessageCacheTest, ALegacyPlainCacheMovesIntoTheSnapshot) {
    const QString legacy = vault.path(QStringLiteral("messages.json"));
    vault.writeRaw(legacy, "{\"m1\":{\"t\":\"de antes\"}}");
    run(DecryptedMessageCache::migrateLegacy(*vault.vault, folder()));
    EXPECT_FALSE(QFile::exists(legacy));
    EXPECT_EQ(loaded()->cached("m1"), text("de antes"));

    // The second plain file is deleted without being read into the snapshot: m1 keeps "de antes",
    // so an old leftover cannot overwrite newer data.
    vault.writeRaw(legacy, "{\"m1\":{\"t\":\"otra\"}}");
    run(DecryptedMessageCache::migrateLegacy(*vault.vault, folder()));
    EXPECT_FALSE(QFile::exists(legacy));
    EXPECT_EQ(loaded()->cached("m1"), text("de antes")) << "an existing snapshot stays";
}

}  // namespace
