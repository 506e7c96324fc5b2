/*
 * Exercises the runner that awaits named start-up steps one after another, logs a timed line or a
 * failure for each, and passes the error on to its caller. One test feeds it small coroutines that
 * record their own execution, the other the real opening of the preferences. Each log lives in a
 * temporary folder, but the preferences test works on the process-wide store and the application's
 * data folder.
 */
#include "app/startup_step.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "app/services/diag_log.h"
#include "platform/async/errors.h"
#include "platform/async/task.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

using testing_support::readFile;
using testing_support::run;

namespace {

TEST(StartupStepTest, LogsEachStepAndStopsAtTheFirstFailure) {
    QTemporaryDir dir;
    DiagLog log(dir.filePath(QStringLiteral("log.txt")));
    run(log.init());
    QStringList ran;
    // The returned lambda outlives this call, so it keeps its own copy of the name. A lambda
    // coroutine reads its captures through the lambda object, which must therefore stay alive
    // until the step has finished.
    auto ok = [&](QString name) {
        return [&ran, name]() -> QCoro::Task<> {
            // Gives the step a known minimum length, checked against the logged milliseconds
            // below.
            co_await async::delay(std::chrono::milliseconds(20));
            ran << name;
        };
    };
    QList<StartupStep> steps{
        {QStringLiteral("tema"), ok(QStringLiteral("tema"))},
        {QStringLiteral("bloqueo"),
         [&]() -> QCoro::Task<> {
             ran << QStringLiteral("bloqueo");
             throw UserError(QStringLiteral("almacén roto"));
             // Never reached, but its presence makes the lambda a coroutine: the error then
             // surfaces when the task is awaited and not when the step is called.
             co_return;
         }},
        {QStringLiteral("caja fuerte"), ok(QStringLiteral("caja fuerte"))},
    };
    EXPECT_THROW(run(runSteps(log, steps)), UserError);
    EXPECT_EQ(ran, (QStringList{QStringLiteral("tema"), QStringLiteral("bloqueo")}));

    log.waitUntilWritten();
    const QString text = readFile(log.path());
    const auto tema = QRegularExpression(QStringLiteral(R"(\] arranque: tema \((\d+) ms\)\n)")).match(text);
    ASSERT_TRUE(tema.hasMatch()) << text.toStdString();
    EXPECT_GE(tema.captured(1).toInt(), 20);
    EXPECT_TRUE(text.contains(QStringLiteral("] arranque: bloqueo FALLÓ: almacén roto\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("caja fuerte")));
    EXPECT_LT(text.indexOf(QStringLiteral("arranque: tema")),
              text.indexOf(QStringLiteral("arranque: bloqueo")));
}

// The step that first loads the process-wide preferences fails on a damaged file, and the file's
// bytes are still there afterwards, beside the fresh store.
TEST(StartupStepTest, ADamagedPreferencesFileFailsItsStepAndIsKept) {
    QTemporaryDir dir;
    DiagLog log(dir.filePath(QStringLiteral("log.txt")));
    run(log.init());
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = QDir(folder).filePath(QStringLiteral("preferences.json"));
    // Breaks off inside a string value, so it cannot be parsed.
    const QByteArray damaged("{\"theme_mode\": {\"s\": \"da");
    {
        // The inner scope closes the file, so the bytes are on disk before the preferences are
        // opened.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(damaged);
    }

    EXPECT_THROW(run(runStep(log, QStringLiteral("supabase"), [] { return Prefs::open(); })), UserError);
    log.waitUntilWritten();
    EXPECT_TRUE(
        readFile(log.path())
            .contains(QStringLiteral(
                "] arranque: supabase FALLÓ: Las preferencias estaban dañadas; se guardaron aparte en "
                "preferences.json.damaged-")));

    // A later change writes a fresh file and leaves the damaged one as it was.
    Prefs::instance().setString(QStringLiteral("theme_mode"), QStringLiteral("dark"));
    ASSERT_TRUE(Prefs::instance().flush());
    const QStringList aside =
        QDir(folder).entryList({QStringLiteral("preferences.json.damaged-*")}, QDir::Files);
    // Exactly one match makes first() unambiguous. The removal at the end keeps this count right
    // for the next run in the same folder.
    ASSERT_EQ(aside.size(), 1);
    QFile kept(QDir(folder).filePath(aside.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), damaged);
    // A second store reads the file itself, which shows the value on disk and not only in the
    // shared instance's memory.
    EXPECT_EQ(Prefs(file).getString(QStringLiteral("theme_mode")), QStringLiteral("dark"));
    QFile::remove(kept.fileName());
}

}  // namespace
