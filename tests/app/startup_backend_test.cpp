#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QStandardPaths>

#include "app/screens/auth_screen.h"
#include "app/services/diag_log.h"
#include "app/startup.h"
#include "app/startup_failure_page.h"
#include "app/velkaro_app.h"
#include "platform/async/detached.h"
#include "tests/platform/backend/backend_fixture.h"
#include "tests/support/test_support.h"

using testing_support::waitUntil;

namespace {

// The log's lines without their time stamps.
QStringList logLines() {
    DiagLog::instance().waitUntilWritten();
    QFile f(DiagLog::instance().path());
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    static const QRegularExpression stamp(QStringLiteral("^\\[[0-9.]+s\\] "));
    QStringList out;
    for (const QString& line : QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts))
        out << QString(line).remove(stamp);
    return out;
}

// The start-up's own lines, with the durations taken out.
QStringList startupLines(const QStringList& lines) {
    static const QRegularExpression duration(QStringLiteral(" \\([0-9]+ ms\\)$"));
    QStringList out;
    for (const QString& line : lines)
        if (line.startsWith(QLatin1String("arranque: "))) out << QString(line).remove(duration);
    return out;
}

bool shows(QWidget& window, const QString& text) {
    for (QLabel* l : window.findChildren<QLabel*>())
        if (l->text() == text) return true;
    return false;
}

QString vaultFile() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("velkaro_vault.json"));
}

}  // namespace

// Runs first: the vault is still closed in this process.
TEST(StartupTest, AFailingStepEndsTheStartWithAPageThatNamesIt) {
    REQUIRE_BACKEND();
    QDir().mkpath(QFileInfo(vaultFile()).path());
    QFile damaged(vaultFile());
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("no es json");
    damaged.close();

    QWidget window;
    window.resize(480, 700);
    window.show();
    // As the program starts it: detached, so the failure reaches the uncaught-error hook.
    launchDetached(runMain(&window, backend_fixture::env().url, backend_fixture::env().anonKey));
    ASSERT_TRUE(waitUntil([&] { return window.findChild<StartupFailurePage*>() != nullptr; }));
    EXPECT_EQ(window.findChild<VelkaroApp*>(), nullptr);
    EXPECT_TRUE(shows(window, QStringLiteral("No se pudo arrancar (caja fuerte)")));
    EXPECT_TRUE(shows(window, QStringLiteral("El sobre de la caja fuerte está dañado")));
    EXPECT_TRUE(shows(window, QStringLiteral("Los detalles están en velkaro_diagnostico.txt")));

    ASSERT_TRUE(waitUntil([] {
        return logLines().contains(
            QStringLiteral("ERROR sin capturar: El sobre de la caja fuerte está dañado"));
    }));
    const QStringList steps = startupLines(logLines());
    ASSERT_FALSE(steps.isEmpty());
    EXPECT_EQ(steps.last(),
              QStringLiteral("arranque: caja fuerte FALLÓ: El sobre de la caja fuerte está dañado"));
    EXPECT_FALSE(steps.contains(QStringLiteral("arranque: siempre conectado")));
    EXPECT_FALSE(steps.contains(QStringLiteral("arranque: listo, abriendo la app")));
    QFile::remove(vaultFile());
}

TEST(StartupTest, ANormalStartLogsEveryStepInOrderAndOpensTheSignInScreen) {
    REQUIRE_BACKEND();
    QWidget window;
    window.resize(480, 700);
    window.show();
    testing_support::run(runMain(&window, backend_fixture::env().url, backend_fixture::env().anonKey));
    ASSERT_NE(window.findChild<VelkaroApp*>(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return window.findChild<AuthScreen*>() != nullptr; }));

    const QStringList lines = logLines();
    // Every step of the start-up, in order.
    const QStringList expected{
        QStringLiteral("arranque: supabase"),
        QStringLiteral("arranque: tema"),
        QStringLiteral("arranque: color"),
        QStringLiteral("arranque: tema de color"),
        QStringLiteral("arranque: letra"),
        QStringLiteral("arranque: traductor"),
        QStringLiteral("arranque: fondos"),
        QStringLiteral("arranque: llamadas"),
        QStringLiteral("arranque: sonidos"),
        QStringLiteral("arranque: avisos"),
        QStringLiteral("arranque: borradores"),
        QStringLiteral("arranque: disfraz"),
        QStringLiteral("arranque: bloqueo"),
        QStringLiteral("arranque: caja fuerte"),
        QStringLiteral("arranque: siempre conectado"),
        QStringLiteral("arranque: listo, abriendo la app"),
    };
    EXPECT_EQ(startupLines(lines), expected) << lines.join(u'\n').toStdString();
    static const QRegularExpression timed(QStringLiteral("^arranque: [a-z ]+ \\([0-9]+ ms\\)$"));
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("arranque: ")) &&
            !line.endsWith(QLatin1String("abriendo la app"))) {
            EXPECT_TRUE(timed.match(line).hasMatch()) << line.toStdString();
        }
    }

    // The notification service says what became of it before its step's line.
    const qsizetype avisos =
        lines.indexOf(QRegularExpression(QStringLiteral("^arranque: avisos \\([0-9]+ ms\\)$")));
    const qsizetype said =
        lines.indexOf(QRegularExpression(QStringLiteral("^avisos(: listos| no disponibles: .+)$")));
    EXPECT_GE(said, 0);
    EXPECT_LT(said, avisos);
    // The restored (here: absent) session is reported by the sign-in state subscription.
    EXPECT_TRUE(waitUntil([] {
        return logLines().contains(QStringLiteral("sesión: initialSession (sin sesión)"));
    })) << logLines().join(u'\n').toStdString();
}
