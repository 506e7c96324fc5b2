/*
 * Runs the real list of settings steps against a log in a temporary folder, then reads the step
 * names back from that log and compares them with a fixed list. The comparison covers order as
 * well as presence, so adding, renaming or moving a step means changing the list here too.
 */
#include "app/settings_steps.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/services/diag_log.h"
#include "tests/support/test_support.h"

using testing_support::readFile;
using testing_support::run;

// The settings steps run in their fixed order, each leaving its timed line.
TEST(SettingsStepsTest, EveryStepLogsItsLineInTheFixedOrder) {
    QTemporaryDir dir;
    DiagLog log(dir.filePath(QStringLiteral("log.txt")));
    run(log.init());
    run(runSteps(log, settingsSteps()));
    log.waitUntilWritten();

    const QStringList expected{QStringLiteral("tema"),          QStringLiteral("color"),
                               QStringLiteral("tema de color"), QStringLiteral("letra"),
                               QStringLiteral("traductor"),     QStringLiteral("fondos"),
                               QStringLiteral("llamadas"),      QStringLiteral("sonidos"),
                               QStringLiteral("avisos"),        QStringLiteral("borradores"),
                               QStringLiteral("disfraz"),       QStringLiteral("bloqueo"),
                               QStringLiteral("caja fuerte"),   QStringLiteral("siempre conectado")};
    QStringList logged;
    // "[0.12s] arranque: tema (3 ms)" yields "tema". A failure line does not end in a duration, so
    // a failed step would show up as a missing name.
    const QRegularExpression line(QStringLiteral(R"(^\[[0-9.]+s\] arranque: (.+) \(\d+ ms\)$)"));
    for (const QString& l : readFile(log.path()).split(u'\n')) {
        const auto m = line.match(l);
        if (m.hasMatch()) logged << m.captured(1);
    }
    EXPECT_EQ(logged, expected) << readFile(log.path()).toStdString();
}
