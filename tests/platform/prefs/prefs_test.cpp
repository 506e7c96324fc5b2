#include "platform/prefs/atomic_file.h"
#include "platform/prefs/prefs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class PrefsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("prefs.json")); }
};

TEST_F(PrefsTest, TypedValuesSurviveAReload) {
    {
        Prefs p(path());
        p.setBool(QStringLiteral("b"), true);
        p.setInt(QStringLiteral("i"), 1700000000123);
        p.setDouble(QStringLiteral("d"), 3.0);
        p.setString(QStringLiteral("s"), QStringLiteral("ñandú + \"x\""));
        p.setStringList(QStringLiteral("l"), {QStringLiteral("a"), QString(), QStringLiteral("c")});
    }
    Prefs p(path());
    EXPECT_EQ(p.getBool(QStringLiteral("b")), true);
    EXPECT_EQ(p.getInt(QStringLiteral("i")), 1700000000123);
    EXPECT_EQ(p.getDouble(QStringLiteral("d")), 3.0);
    EXPECT_EQ(p.getString(QStringLiteral("s")), QStringLiteral("ñandú + \"x\""));
    EXPECT_EQ(p.getStringList(QStringLiteral("l")), (QStringList{QStringLiteral("a"), QString(), QStringLiteral("c")}));
}

TEST_F(PrefsTest, WrongTypeReadsAsAbsent) {
    Prefs p(path());
    p.setDouble(QStringLiteral("d"), 2.0);
    p.setInt(QStringLiteral("i"), 2);
    p.setString(QStringLiteral("s"), QStringLiteral("true"));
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
    keys.sort();
    EXPECT_EQ(keys, (QStringList{QStringLiteral("draft:1"), QStringLiteral("draft:2")}));
    EXPECT_FALSE(p.getString(QStringLiteral("THEME")));

    p.remove(QStringLiteral("draft:1"));
    EXPECT_FALSE(p.contains(QStringLiteral("draft:1")));
    p.clear();
    EXPECT_TRUE(p.keys().isEmpty());
    EXPECT_TRUE(Prefs(path()).keys().isEmpty());
}

TEST_F(PrefsTest, DamagedFileStartsEmpty) {
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\"a\": {\"s\": ");
    f.close();
    Prefs p(path());
    EXPECT_TRUE(p.keys().isEmpty());
    EXPECT_TRUE(p.setString(QStringLiteral("a"), QStringLiteral("x")));
    EXPECT_EQ(Prefs(path()).getString(QStringLiteral("a")), QStringLiteral("x"));
}

// A writer killed at any moment leaves a readable file with either the old or a new value.
TEST_F(PrefsTest, CrashMidWriteKeepsTheOldValue) {
    {
        Prefs p(path());
        p.setString(QStringLiteral("key"), QStringLiteral("old"));
    }
    for (int round = 0; round < 5; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Prefs p(path());
            const QString big(200000, QLatin1Char('x'));
            for (int i = 0;; ++i) p.setString(QStringLiteral("key"), big + QString::number(i));
        }
        usleep(20000 + round * 7000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        Prefs p(path());
        const auto value = p.getString(QStringLiteral("key"));
        ASSERT_TRUE(value.has_value()) << "round " << round;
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
    EXPECT_EQ(Prefs(path()).getString(QStringLiteral("key")), QStringLiteral("old"));
    EXPECT_TRUE(writeFileAtomically(path(), "{}"));
    EXPECT_TRUE(Prefs(path()).keys().isEmpty());
}

}  // namespace
