/*
 * Runs the program's whole start-up in a bare window against a test backend and judges it by the
 * widgets that appear, the files in the data folder and the process-wide log. The tests share
 * singletons and files, so their order matters: the first needs preferences that were not read yet
 * and the second a vault that was not opened yet. Where a start is meant to fail it is launched
 * detached and watched by polling; the normal start is run to its end before anything is checked.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include "app/screens/auth_screen.h"
#include "app/screens/vault_recovery_page.h"
#include "app/services/diag_log.h"
#include "app/services/local_vault.h"
#include "app/startup.h"
#include "app/startup_failure_page.h"
#include "app/theme.h"
#include "app/velkaro_app.h"
#include "platform/async/detached.h"
#include "platform/prefs/prefs.h"
#include "tests/platform/backend/backend_fixture.h"
#include "tests/support/test_support.h"

using testing_support::waitUntil;

namespace {

// The log's lines without their time stamps.
QStringList logLines() {
    // Pending lines have to reach the file before it is read. If the file cannot be opened, the
    // failure is recorded and the helper goes on to return an empty list, which is why callers
    // check for emptiness before using last().
    DiagLog::instance().waitUntilWritten();
    QFile f(DiagLog::instance().path());
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    static const QRegularExpression stamp(QStringLiteral("^\\[[0-9.]+s\\] "));
    QStringList out;
    // The copy is needed because remove() edits its string in place. "[0.4s] arranque: tema (3
    // ms)" becomes "arranque: tema (3 ms)".
    for (const QString& line : QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts))
        out << QString(line).remove(stamp);
    return out;
}

// The start-up's own lines, with the durations taken out.
QStringList startupLines(const QStringList& lines) {
    // Anchored to the end of the line: "arranque: tema (12 ms)" becomes "arranque: tema", while a
    // failure line, which ends in its reason, passes through unchanged.
    static const QRegularExpression duration(QStringLiteral(" \\([0-9]+ ms\\)$"));
    QStringList out;
    for (const QString& line : lines)
        if (line.startsWith(QLatin1String("arranque: "))) out << QString(line).remove(duration);
    return out;
}

// Compares the whole text of labels at any depth below the window. Visibility is not looked at, so
// a label can match while its page is still coming in.
bool shows(QWidget& window, const QString& text) {
    for (QLabel* l : window.findChildren<QLabel*>())
        if (l->text() == text) return true;
    return false;
}

QString vaultFile() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("velkaro_vault.json"));
}

QString dataFile(const QString& name) {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(name);
}

// A file that cannot be opened reads as empty, so comparing with expected bytes also fails when
// the file is gone.
QByteArray contentOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates missing parent folders first, as a nested name such as "velkaro_signal/u1/identity.enc"
// needs. The ASSERT leaves only this helper, not the calling test, and compiles only because the
// function returns void.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Pictures to look at, kept when VELKARO_GALLERY_DIR names a folder (run under Xvfb).
void picture(QWidget& window, const QString& name) {
    const QString dir = qEnvironmentVariable("VELKARO_GALLERY_DIR");
    if (dir.isEmpty()) return;
    // Keeps the event loop turning for 300 ms, so that transitions and pending paints are finished
    // when the window is grabbed.
    QTest::qWait(300);
    EXPECT_TRUE(window.grab().save(QDir(dir).filePath(name)));
}

// Hidden buttons are skipped, so the button of a closed dialog no longer counts. The result is
// null when nothing matches; callers wait for a button before they click it.
QPushButton* buttonIn(QWidget& window, const QString& text) {
    for (QPushButton* b : window.findChildren<QPushButton*>())
        if (b->text() == text && b->isVisible()) return b;
    return nullptr;
}

}  // namespace

// Runs first: the preferences are read for the first time in this process.
TEST(StartupTest, AFailingStepEndsTheStartWithAPageThatNamesIt) {
    REQUIRE_BACKEND();
    // The text breaks off after its opening brace and cannot be parsed. It has to be on disk
    // before the start reads the preferences.
    writeFile(dataFile(QStringLiteral("preferences.json")), "{ no es json");

    QWidget window;
    window.resize(480, 700);
    window.show();
    // As the program starts it: detached, so the failure reaches the uncaught-error hook.
    launchDetached(runMain(&window, backend_fixture::env().url, backend_fixture::env().anonKey));
    // The outcome is stored and asserted only after the reload below, so the shared preferences
    // are usable again for later tests even if the page never came.
    const bool failed = waitUntil([&] { return window.findChild<StartupFailurePage*>() != nullptr; });
    // The damaged file was set aside; the next start reads afresh.
    EXPECT_FALSE(QFileInfo::exists(dataFile(QStringLiteral("preferences.json"))));
    Prefs::instance().reload();
    ASSERT_TRUE(failed);
    EXPECT_EQ(window.findChild<VelkaroApp*>(), nullptr);
    EXPECT_TRUE(shows(window, QStringLiteral("No se pudo arrancar (supabase)")));
    EXPECT_TRUE(shows(window, QStringLiteral("Los detalles están en velkaro_diagnostico.txt")));
    // The sentence ends in a file name that is not known beforehand, so it is found by its
    // beginning and then reused to check that the log holds exactly what the page shows.
    QString sentence;
    for (QLabel* l : window.findChildren<QLabel*>())
        if (l->text().startsWith(QStringLiteral("Las preferencias estaban dañadas; se guardaron aparte en ")))
            sentence = l->text();
    ASSERT_FALSE(sentence.isEmpty());

    // The uncaught-error line is not tied to the page's appearance and may be written later, hence
    // the polling.
    ASSERT_TRUE(
        waitUntil([&] { return logLines().contains(QStringLiteral("ERROR sin capturar: ") + sentence); }));
    const QStringList steps = startupLines(logLines());
    ASSERT_FALSE(steps.isEmpty());
    EXPECT_EQ(steps.last(), QStringLiteral("arranque: supabase FALLÓ: ") + sentence);
    // In a normal start "tema" comes right after "supabase", so its absence shows that nothing ran
    // past the failure.
    EXPECT_FALSE(steps.contains(QStringLiteral("arranque: tema")));
}

// Runs before any start opened the vault in this process.
TEST(StartupTest, AnEnvelopeThatCannotBeOpenedOffersAFreshStartOnlyWithConsent) {
    REQUIRE_BACKEND();
    // One unreadable envelope and two other local files. Their bytes are compared after
    // cancelling, and their replacement or removal is checked after confirming.
    writeFile(vaultFile(), "no es json");
    writeFile(dataFile(QStringLiteral("velkaro_signal/u1/identity.enc")), "sealed");
    writeFile(dataFile(QStringLiteral("session.dpapi")), "session");

    QWidget window;
    window.resize(480, 700);
    window.show();
    launchDetached(runMain(&window, backend_fixture::env().url, backend_fixture::env().anonKey));
    ASSERT_TRUE(waitUntil([&] { return window.findChild<VaultRecoveryPage*>() != nullptr; }));
    EXPECT_EQ(window.findChild<VelkaroApp*>(), nullptr);
    EXPECT_TRUE(shows(window, QStringLiteral("No se pueden abrir los datos de Velkaro en este ordenador")));
    EXPECT_TRUE(shows(window, QStringLiteral("El sobre de la caja fuerte está dañado")));
    EXPECT_TRUE(shows(window, QStringLiteral("Los detalles están en velkaro_diagnostico.txt")));
    {
        // The extra scope lets the name be used again at the end, for the log as it stands after
        // the fresh start.
        const QStringList steps = startupLines(logLines());
        ASSERT_FALSE(steps.isEmpty());
        EXPECT_EQ(steps.last(),
                  QStringLiteral("arranque: caja fuerte FALLÓ: El sobre de la caja fuerte está dañado"));
    }

    picture(window, QStringLiteral("recovery-light.png"));
    if (!qEnvironmentVariableIsEmpty("VELKARO_GALLERY_DIR")) {
        VelkaroTheme::apply(VelkaroTheme::dark());
        picture(window, QStringLiteral("recovery-dark.png"));
        // Light is put back so that the confirmation picture and the rest of the test do not
        // depend on whether pictures were asked for.
        VelkaroTheme::apply(VelkaroTheme::light());
    }

    // Cancelled: everything stays as it was.
    const QString erase = QStringLiteral("Borrar los datos locales y empezar de nuevo");
    // The page comes in with its transition: its button is shown a moment after its texts.
    ASSERT_TRUE(waitUntil([&] { return buttonIn(window, erase) != nullptr; }));
    QTest::mouseClick(buttonIn(window, erase), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return buttonIn(window, QStringLiteral("Cancelar")) != nullptr; }));
    picture(window, QStringLiteral("recovery-confirm.png"));
    QTest::mouseClick(buttonIn(window, QStringLiteral("Cancelar")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return buttonIn(window, QStringLiteral("Cancelar")) == nullptr; }));
    // That nothing happens can only be seen by waiting: an erase started by mistake gets 100 ms of
    // event loop to touch the files before they are compared.
    QTest::qWait(100);
    EXPECT_EQ(contentOf(vaultFile()), QByteArray("no es json"));
    EXPECT_EQ(contentOf(dataFile(QStringLiteral("velkaro_signal/u1/identity.enc"))), QByteArray("sealed"));
    EXPECT_EQ(contentOf(dataFile(QStringLiteral("session.dpapi"))), QByteArray("session"));
    EXPECT_NE(window.findChild<VaultRecoveryPage*>(), nullptr);
    // This step follows the vault's, so its line would show that the start had gone on without
    // consent.
    EXPECT_FALSE(startupLines(logLines()).contains(QStringLiteral("arranque: siempre conectado")));

    // Confirmed: the local data goes and the start goes on as a first start.
    QTest::mouseClick(buttonIn(window, erase), Qt::LeftButton);
    // buttonIn() compares whole texts, so "Borrar" does not match the page's longer button that
    // begins with the same word.
    ASSERT_TRUE(waitUntil([&] { return buttonIn(window, QStringLiteral("Borrar")) != nullptr; }));
    QTest::mouseClick(buttonIn(window, QStringLiteral("Borrar")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window.findChild<VelkaroApp*>() != nullptr; }));
    EXPECT_EQ(window.findChild<VaultRecoveryPage*>(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return window.findChild<AuthScreen*>() != nullptr; }));
    // Bytes that are not JSON give an empty object, so a filled one proves that the damaged
    // envelope was replaced.
    const QJsonObject envelope = QJsonDocument::fromJson(contentOf(vaultFile())).object();
    EXPECT_FALSE(envelope.isEmpty());
    // For a missing key value() gives Undefined, for which isNull() is false. The key must
    // therefore be present and hold null.
    EXPECT_TRUE(envelope.value(QStringLiteral("pin")).isNull());
    EXPECT_TRUE(LocalVault::instance().isOpen());
    EXPECT_FALSE(QFileInfo::exists(dataFile(QStringLiteral("velkaro_signal"))));
    EXPECT_FALSE(QFileInfo::exists(dataFile(QStringLiteral("session.dpapi"))));
    const QStringList steps = startupLines(logLines());
    EXPECT_TRUE(steps.contains(QStringLiteral("arranque: siempre conectado")));
    EXPECT_EQ(steps.last(), QStringLiteral("arranque: listo, abriendo la app"));
}

TEST(StartupTest, ANormalStartLogsEveryStepInOrderAndOpensTheSignInScreen) {
    REQUIRE_BACKEND();
    QWidget window;
    window.resize(480, 700);
    window.show();
    // run() passes a thrown error on to the test, unlike a detached launch. The app widget must
    // exist when it returns; the sign-in screen may follow a little later.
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
    // The entire list is compared, so the log must hold the start-up lines of this start alone.
    EXPECT_EQ(startupLines(lines), expected) << lines.join(u'\n').toStdString();
    // The closing line is no step and carries no duration, so the loop leaves it out.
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
    // Either outcome is accepted, as it depends on the machine. The anchor keeps the step's own
    // "arranque: avisos" line from matching.
    const qsizetype said =
        lines.indexOf(QRegularExpression(QStringLiteral("^avisos(: listos| no disponibles: .+)$")));
    // indexOf() gives -1 when nothing matches, which would satisfy the order check below by
    // itself.
    EXPECT_GE(said, 0);
    EXPECT_LT(said, avisos);
    // The restored (here: absent) session is reported by the sign-in state subscription.
    EXPECT_TRUE(waitUntil([] {
        // The log is read afresh at each poll, because this line can arrive after runMain has
        // finished.
        return logLines().contains(QStringLiteral("sesión: initialSession (sin sesión)"));
    })) << logLines().join(u'\n').toStdString();
}
