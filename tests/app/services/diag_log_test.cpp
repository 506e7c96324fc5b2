/*
 * Checks the diagnostic log by reading its file back from a temporary folder. A DiagLog accepts
 * lines only after init(), which starts the file afresh with a start line; log() then queues
 * lines, and waitUntilWritten() has to come before any look at the file. The remaining tests cover
 * order under load, the size cap and a path that can't be written.
 */
#include "app/services/diag_log.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "tests/support/test_support.h"

using testing_support::readFile;
using testing_support::run;

namespace {

class DiagLogTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("velkaro_diagnostico.txt")); }
    QStringList lines() const {
        auto all = readFile(path()).split(QLatin1Char('\n'));
        // Every line ends in a line break, so "a\nb\n" splits into "a", "b" and an empty last
        // piece, which is not a line.
        if (!all.isEmpty() && all.last().isEmpty()) all.removeLast();
        return all;
    }
};

TEST_F(DiagLogTest, FirstLineAndLineFormat) {
    QFile old(path());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // Content from an earlier run, to show that init() truncates the file instead of appending.
    old.write("left over from the last run\n");
    old.close();

    DiagLog log(path());
    log.log(QStringLiteral("dropped: before init"));
    run(log.init());
    log.log(QStringLiteral("arranque: uno"));
    log.log(QStringLiteral("sesión: dos ñ"));
    log.waitUntilWritten();

    const auto all = lines();
    // The start line and the two lines logged after init(); the one logged before it is missing.
    ASSERT_EQ(all.size(), 3) << readFile(path()).toStdString();
    EXPECT_TRUE(
        QRegularExpression(
            QStringLiteral(
                R"(^\[\d+\.\d\ds\] --- Velkaro arrancando \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} \(linux\)$)"))
            .match(all[0])
            .hasMatch())
        << all[0].toStdString();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral(R"(^\[\d+\.\d\ds\] arranque: uno$)")).match(all[1]).hasMatch());
    EXPECT_TRUE(all[2].endsWith(QStringLiteral("s] sesión: dos ñ")));
    EXPECT_FALSE(readFile(path()).contains(QStringLiteral("left over")));
}

TEST_F(DiagLogTest, LinesKeepTheirOrderUnderLoad) {
    DiagLog log(path());
    run(log.init());
    for (int i = 0; i < 500; ++i) log.log(QStringLiteral("n %1").arg(i));
    log.waitUntilWritten();
    const auto all = lines();
    // 500 numbered lines plus the start line, which is why line i sits at index i + 1 below.
    ASSERT_EQ(all.size(), 501);
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(all[i + 1].endsWith(QStringLiteral("] n %1").arg(i)));
}

TEST_F(DiagLogTest, StopsGrowingPastOneMebibyte) {
    DiagLog log(path());
    run(log.init());
    const QString chunk(1000, QLatin1Char('a'));
    // 1100 lines of 1000 characters make 1,100,000 bytes even without their prefixes, more than
    // the 1,048,576 of one mebibyte.
    for (int i = 0; i < 1100; ++i) {
        log.log(chunk);
        if (i % 50 == 0) log.waitUntilWritten();  // several passes, so the cap is checked more than once
    }
    log.waitUntilWritten();
    const qint64 size = QFileInfo(path()).size();
    EXPECT_GT(size, DiagLog::kMaxBytes);
    // At most 50 lines are queued between two waits, about 50,000 characters plus prefixes; 60 *
    // 1100 = 66,000 leaves room for that.
    EXPECT_LT(size, DiagLog::kMaxBytes + 60 * 1100);  // at most one batch past the mark

    log.log(QStringLiteral("after the cap"));
    log.waitUntilWritten();
    // Once past the cap, even a short line is dropped, so the size stays exactly the same.
    EXPECT_EQ(QFileInfo(path()).size(), size);

    // The next start truncates it again.
    DiagLog next(path());
    run(next.init());
    next.waitUntilWritten();
    EXPECT_LT(QFileInfo(path()).size(), 200);
}

TEST_F(DiagLogTest, UnwritableFolderSwitchesLoggingOff) {
    DiagLog log(dir.filePath(QStringLiteral("missing/folder/log.txt")));
    // The parent folders don't exist and are not created. init() must still finish without
    // throwing, and later calls to log() have no effect.
    run(log.init());
    log.log(QStringLiteral("nothing"));
    log.waitUntilWritten();
    EXPECT_FALSE(QFile::exists(log.path()));
}

}  // namespace
