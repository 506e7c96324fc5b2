/*
 * Checks the preference store against real files in a temporary folder. A setter changes the state
 * in memory at once and leaves the disk to a background writer; flush() waits for that writer and
 * tells whether the write succeeded. To see a saved value reliably, a test therefore lets the
 * first Prefs go out of scope or calls flush() before it opens a second one on the same path.
 * Failures are staged by passing in a write function, by damaging the file, or by killing a forked
 * process.
 */
#include "platform/prefs/prefs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/async/errors.h"
#include "platform/prefs/atomic_file.h"

namespace {

class PrefsTest : public ::testing::Test {
protected:
    // A new fixture is built for each test, so each starts with an empty folder that is removed
    // afterwards.
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("prefs.json")); }
};

TEST_F(PrefsTest, TypedValuesSurviveAReload) {
    {
        Prefs p(path());
        p.setBool(QStringLiteral("b"), true);
        // Too large for 32 bits, so a narrowing anywhere on the way to the file and back would
        // show.
        p.setInt(QStringLiteral("i"), 1700000000123);
        // A double with no fraction must still come back as a double, although its text in JSON
        // could pass for an integer.
        p.setDouble(QStringLiteral("d"), 3.0);
        p.setString(QStringLiteral("s"), QStringLiteral("ñandú + \"x\""));
        // The empty entry in the middle must keep its place in the list.
        p.setStringList(QStringLiteral("l"), {QStringLiteral("a"), QString(), QStringLiteral("c")});
    }
    Prefs p(path());
    EXPECT_EQ(p.getBool(QStringLiteral("b")), true);
    EXPECT_EQ(p.getInt(QStringLiteral("i")), 1700000000123);
    EXPECT_EQ(p.getDouble(QStringLiteral("d")), 3.0);
    EXPECT_EQ(p.getString(QStringLiteral("s")), QStringLiteral("ñandú + \"x\""));
    EXPECT_EQ(p.getStringList(QStringLiteral("l")),
              (QStringList{QStringLiteral("a"), QString(), QStringLiteral("c")}));
}

TEST_F(PrefsTest, WrongTypeReadsAsAbsent) {
    Prefs p(path());
    p.setDouble(QStringLiteral("d"), 2.0);
    p.setInt(QStringLiteral("i"), 2);
    p.setString(QStringLiteral("s"), QStringLiteral("true"));
    // Reads do not convert: 2.0 is not an int, 2 is not a double and the string "true" is not a
    // bool.
    EXPECT_FALSE(p.getInt(QStringLiteral("d")));
    EXPECT_FALSE(p.getDouble(QStringLiteral("i")));
    EXPECT_FALSE(p.getBool(QStringLiteral("s")));
    EXPECT_FALSE(p.getStringList(QStringLiteral("s")));
    EXPECT_FALSE(p.getString(QStringLiteral("missing")));
}

TEST_F(PrefsTest, KeysAreCaseSensitiveAndListedByPrefix) {
    Prefs p(path());
    p.setString(QStringLiteral("draft:1"), QStringLiteral("a"));
    p.setString(QStringLiteral("draft:2"), QStringLiteral("b"));
    p.setString(QStringLiteral("Draft:3"), QStringLiteral("c"));
    p.setString(QStringLiteral("theme"), QStringLiteral("d"));
    auto keys = p.keys(QStringLiteral("draft:"));
    // Sorted here so that the check does not depend on the order keys() returns.
    keys.sort();
    EXPECT_EQ(keys, (QStringList{QStringLiteral("draft:1"), QStringLiteral("draft:2")}));
    EXPECT_FALSE(p.getString(QStringLiteral("THEME")));

    p.remove(QStringLiteral("draft:1"));
    EXPECT_FALSE(p.contains(QStringLiteral("draft:1")));
    p.clear();
    EXPECT_TRUE(p.keys().isEmpty());
    // p is still alive, so the cleared state must be flushed before another Prefs reads the file.
    EXPECT_TRUE(p.flush());
    EXPECT_TRUE(Prefs(path()).keys().isEmpty());
}

// A damaged file is never read as empty and then written over: it is moved aside whole, and
// the store carries on empty with the failure kept for the start-up step.
TEST_F(PrefsTest, ADamagedFileIsKeptAsideAndNeverWrittenOver) {
    // The second content is valid JSON but an array. The third gives its length because it holds a
    // zero byte, where a plain C string would end.
    struct Case {
        const char* what;
        QByteArray content;
    } cases[] = {
        {"cut short", "{\"a\": {\"s\": "},
        {"not an object", "[{\"a\": {\"s\": \"x\"}}]"},
        {"not text", QByteArray("\xff\xfe\x00\x01", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("preferences.json"));
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.content);
        f.close();

        Prefs p(file);
        ASSERT_TRUE(p.loadError().has_value());
        EXPECT_THROW(p.throwIfDamaged(), UserError);
        EXPECT_TRUE(p.keys().isEmpty());
        // The name ends in a varying suffix, hence the wildcard; exactly one match means the file
        // was moved aside once.
        const QStringList aside =
            QDir(folder.path()).entryList({QStringLiteral("preferences.json.damaged-*")}, QDir::Files);
        ASSERT_EQ(aside.size(), 1);
        EXPECT_TRUE(p.loadError()->endsWith(aside.first()));

        EXPECT_TRUE(p.setString(QStringLiteral("b"), QStringLiteral("nuevo")));
        EXPECT_TRUE(p.flush());
        QFile kept(folder.filePath(aside.first()));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        // Compared after the new state was saved, which shows that the save went to a different
        // file.
        EXPECT_EQ(kept.readAll(), c.content);
        Prefs later(file);
        EXPECT_FALSE(later.loadError().has_value());
        EXPECT_EQ(later.getString(QStringLiteral("b")), QStringLiteral("nuevo"));
    }
}

// Setters only hand the new state to the writer: a thousand of them return while the writer is
// held inside its first write, readers see every value at once, and the burst reaches the disk
// in at most two writes, none of them on this thread.
TEST_F(PrefsTest, AThousandSettersReturnWithoutTouchingTheDisk) {
    {
        Prefs p(path());
        p.setInt(QStringLiteral("n"), -1);
    }
    const QByteArray before = [&] {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<std::thread::id> writers;
    // Records the calling thread, then holds the write until released. It captures the locals by
    // reference, so p must be declared after them: it is then destroyed first, while they still
    // exist.
    auto write = [&](const QString& file, QByteArrayView bytes, QString* error) {
        std::unique_lock lock(mutex);
        writers.push_back(std::this_thread::get_id());
        changed.notify_all();
        // Bounded, so that a setter writing on its own thread fails the test instead of hanging it.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
        // Released before the real write, so the test thread never waits on this mutex for the
        // disk.
        lock.unlock();
        return writeFileAtomically(file, bytes, error);
    };
    Prefs p(path(), write);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(p.setInt(QStringLiteral("n"), i));
        EXPECT_EQ(p.getInt(QStringLiteral("n")), i);
    }
    {
        std::unique_lock lock(mutex);
        for (const auto& id : writers) EXPECT_NE(id, std::this_thread::get_id());
        // One at most, as the writer is stuck in its first write; none if its thread has not got
        // that far yet.
        EXPECT_LE(writers.size(), 1u);
    }
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The file still holds -1, although the setters have already reached 999 in memory.
    EXPECT_EQ(f.readAll(), before);
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the change cannot fall between the writer's check of the flag
        // and its going to sleep.
        released = true;
    }
    changed.notify_all();
    EXPECT_TRUE(p.flush());
    {
        std::lock_guard lock(mutex);
        EXPECT_GE(writers.size(), 1u);
        // The first write may carry an early value such as 0, and the second then carries the
        // latest, 999. A writer that starts late needs only one.
        EXPECT_LE(writers.size(), 2u);
    }
    EXPECT_EQ(Prefs(path()).getInt(QStringLiteral("n")), 999);
}

// A failed write is reported by the next setter and by flush().
TEST_F(PrefsTest, AFailedWriteIsReportedByTheNextChange) {
    bool fail = true;
    Prefs p(path(), [&](const QString& file, QByteArrayView bytes, QString* error) {
        if (fail) {
            if (error) *error = QStringLiteral("disco lleno");
            return false;
        }
        return writeFileAtomically(file, bytes, error);
    });
    p.setString(QStringLiteral("a"), QStringLiteral("x"));
    EXPECT_FALSE(p.flush());
    // The false stands for the earlier write of "x". The new value is taken in memory all the
    // same, as the next line shows.
    EXPECT_FALSE(p.setString(QStringLiteral("a"), QStringLiteral("y")));
    EXPECT_EQ(p.getString(QStringLiteral("a")), QStringLiteral("y"));
    // Waits for the failing write of "y" to end. The writer thread reads fail, a plain bool, so it
    // must be idle before the flag changes.
    p.flush();
    fail = false;
    p.setString(QStringLiteral("a"), QStringLiteral("z"));
    EXPECT_TRUE(p.flush());
    EXPECT_EQ(Prefs(path()).getString(QStringLiteral("a")), QStringLiteral("z"));
}

// A writer killed at any moment leaves a readable file with either the old or a new value.
TEST_F(PrefsTest, CrashMidWriteKeepsTheOldValue) {
    {
        Prefs p(path());
        p.setString(QStringLiteral("key"), QStringLiteral("old"));
    }
    for (int round = 0; round < 5; ++round) {
        // No Prefs is alive in this test at the fork: a child gets only the calling thread, so it
        // has to build its own store with its own writer.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Prefs p(path());
            // 200,000 characters make each write long enough for the kill to have a fair chance of
            // landing inside one.
            const QString big(200000, QLatin1Char('x'));
            // Never ends, so the child cannot fall through into the rest of the test; only the
            // signal stops it.
            for (int i = 0;; ++i) p.setString(QStringLiteral("key"), big + QString::number(i));
        }
        // The kill comes after 20 ms in the first round and 48 ms in the last, to hit different
        // moments of a write.
        usleep(20000 + round * 7000);
        kill(child, SIGKILL);
        int status = 0;
        // Reaps the child, so it is certainly gone before the file is read.
        waitpid(child, &status, 0);
        Prefs p(path());
        const auto value = p.getString(QStringLiteral("key"));
        ASSERT_TRUE(value.has_value()) << "round " << round;
        // The file carries over between rounds, so once a long value has been saved, later rounds
        // start from that instead of "old".
        EXPECT_TRUE(*value == QStringLiteral("old") || value->startsWith(QStringLiteral("xxxx")));
    }
}

TEST_F(PrefsTest, LeftoverPartialTemporaryFileIsIgnored) {
    {
        Prefs p(path());
        p.setString(QStringLiteral("key"), QStringLiteral("old"));
    }
    QFile tmp(path() + QStringLiteral(".tmp"));
    ASSERT_TRUE(tmp.open(QIODevice::WriteOnly));
    tmp.write("{\"key\": {\"s\": \"ne");
    tmp.close();
    // Loading must take the real file and not the newer partial one beside it.
    EXPECT_EQ(Prefs(path()).getString(QStringLiteral("key")), QStringLiteral("old"));
    // The leftover must not block the next atomic write either; "{}" then replaces the old
    // content, so no keys remain.
    EXPECT_TRUE(writeFileAtomically(path(), "{}"));
    EXPECT_TRUE(Prefs(path()).keys().isEmpty());
}

}  // namespace
