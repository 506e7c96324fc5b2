#include "app/services/diag_log.h"
#include "app/startup_step.h"
#include "platform/async/errors.h"
#include "platform/async/task.h"
#include "tests/support/test_support.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using testing_support::readFile;
using testing_support::run;

namespace {

TEST(StartupStepTest, LogsEachStepAndStopsAtTheFirstFailure) {
    QTemporaryDir dir;
    DiagLog log(dir.filePath(QStringLiteral("log.txt")));
    run(log.init());
    QStringList ran;
    auto ok = [&](QString name) {
        return [&ran, name]() -> QCoro::Task<> {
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
    EXPECT_LT(text.indexOf(QStringLiteral("arranque: tema")), text.indexOf(QStringLiteral("arranque: bloqueo")));
}

}  // namespace
