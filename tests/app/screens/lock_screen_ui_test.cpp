// The app lock on screen over the real vault and preferences of the test data folder: a start
// with a PIN, wrong PINs up to the wipe and what the wipe leaves behind, Escape under both covers
// and pictures of the lock screen (set VELKARO_GALLERY_DIR to keep them; run under Xvfb).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "app/screens/calc_gate.h"
#include "app/screens/lock_screen.h"
#include "app/services/app_lock.h"
#include "app/services/device_wipe.h"
#include "app/services/disguise.h"
#include "app/services/local_vault.h"
#include "app/services/wallpaper.h"
#include "app/theme.h"
#include "app/velkaro_app.h"
#include "app/widgets/kit/dialog_route.h"
#include "app/widgets/kit/navigator.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/secure_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

using testing_support::run;
using testing_support::waitUntil;

namespace {

QString dataDir() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// Reads the key from the vault file on disk, not from the vault in memory. A missing or unreadable
// file gives an empty string, so a test that compares keys must also check that the new one is not
// empty.
QString envelopeKey() {
    QFile file(QDir(dataDir()).filePath(QStringLiteral("velkaro_vault.json")));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("key")).toString();
}

// Makes the parent folders first, so callers can name nested paths. A failed open ends only this
// helper; the calling test goes on with the failure recorded.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Every file under a folder, relative to it.
QStringList filesUnder(const QString& dir) {
    // Hidden files count too, and sorting makes the list comparable with a fixed one. Folders are
    // not listed, so an empty one left behind needs its own check.
    QStringList found;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) found << QDir(dir).relativeFilePath(it.next());
    found.sort();
    return found;
}

// A user's traces in every place the program keeps them.
void leaveTraces() {
    // The contents are arbitrary words, since the wipe tests look only at whether the files and
    // entries are still there.
    const QDir data(dataDir());
    writeFile(data.filePath(QStringLiteral("velkaro_signal/u1/identity.enc")), "sealed");
    writeFile(data.filePath(QStringLiteral("velkaro_cache/u1/chats.enc")), "sealed");
    writeFile(data.filePath(QStringLiteral("session.dpapi")), "session");
    writeFile(QDir(WallpaperController::folder()).filePath(QStringLiteral("mine.jpg")), "picture");
    writeFile(QDir(decryptedTempFolder()).filePath(QStringLiteral("photo.jpg")), "clear picture");
    writeFile(QDir(mediaCacheFolder()).filePath(QStringLiteral("m1")), "media");
    SecureStore::instance().write(QStringLiteral("velkaro_drafts_key"), QStringLiteral("k"));
    Prefs::instance().setString(QStringLiteral("draft:c1"), QStringLiteral("sealed draft"));
}

// The vault, lock, preferences and disguise are single instances shared by all tests in the
// process, so the fixture clears the data both before and after each test.
class LockUi : public ::testing::Test {
protected:
    void SetUp() override {
        VelkaroTheme::apply(VelkaroTheme::light());
        clearData();
        run(Disguise::instance().load());
        run(vault().open());
        run(lock().load());
    }
    // Deleting the window takes the gates and the application field with it, and is harmless when
    // no gate was shown. The verifier is dropped because it may point at a Verifier local to the
    // test body, which is gone by now.
    void TearDown() override {
        delete window;
        lock().setVerifier({});
        clearData();
    }
    // The vault in memory is reset along with the files, otherwise it would still hold the old
    // state. Preferences are cleared and flushed while their folder exists; then the folder is
    // removed and made again empty, and the lock is reset last.
    static void clearData() {
        LocalVault::instance().reset();
        Prefs::instance().clear();
        Prefs::instance().flush();
        QDir(dataDir()).removeRecursively();
        QDir(decryptedTempFolder()).removeRecursively();
        QDir(mediaCacheFolder()).removeRecursively();
        QDir().mkpath(dataDir());
        run(AppLock::instance().resetAfterWipe());
    }
    static LocalVault& vault() { return LocalVault::instance(); }
    static AppLock& lock() { return AppLock::instance(); }

    // As the next start finds it: the vault waits for its PIN.
    void restart() {
        // Only the memory of the vault is dropped; its file and the preferences stay, as they
        // would across a real start. The vault opens before the lock loads, because a vault
        // waiting for its PIN is enough to lock the program even when the saved switch is gone.
        vault().reset();
        run(vault().open());
        run(lock().load());
    }
    // The lock gate, inside the calculator's gate as the root view nests them when asked.
    void showGate(bool underCalculator = false) {
        // A plain widget with one text field plays the program, so focus can be followed when the
        // cover comes and goes. The widgets end up under the window through the layout, and
        // calcGate stays null unless the calculator is asked for.
        window = new QWidget;
        auto* app = new QWidget;
        auto* field = new QLineEdit(app);
        field->setAccessibleName(QStringLiteral("Campo de la aplicación"));
        gate = new LockGate(app, lock());
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        if (underCalculator)
            layout->addWidget(calcGate = new CalcGate(gate, Disguise::instance()));
        else
            layout->addWidget(gate);
        window->resize(420, 760);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        // Under Xvfb without a window manager nothing activates the window by itself.
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }
    // Looked up at each call, so no pointer to the field outlives an unlock. Null means that no
    // lock screen is up.
    QLineEdit* pin() const {
        return gate->lockScreen() ? gate->lockScreen()->findChild<QLineEdit*>() : nullptr;
    }
    // Sets the text in one go, presses Return and waits until the lock screen is gone or no longer
    // busy. After that the error and the attempt count can be read without another wait.
    void submit(const QString& typed) {
        QLineEdit* field = pin();
        ASSERT_NE(field, nullptr);
        field->setText(typed);
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return !gate->lockScreen() || !gate->lockScreen()->busy(); }));
    }

    // The fixture owns the window; both gates belong to its widget tree and must not be deleted on
    // their own.
    QWidget* window = nullptr;
    LockGate* gate = nullptr;
    CalcGate* calcGate = nullptr;
};

// A verifier that counts its prompts and gives the answer it is told.
struct Verifier {
    int asked = 0;
    bool answer = false;

    // A static coroutine that takes the pointer as a parameter, so the pointer lives in the
    // coroutine's own frame and not in the captures of a lambda. The Verifier itself must outlive
    // the prompt.
    static QCoro::Task<bool> ask(Verifier* v) {
        ++v->asked;
        co_return v->answer;
    }
    // The answer is read when the prompt runs, so a test can change it between prompts without
    // setting a new verifier.
    std::function<QCoro::Task<bool>(QString)> fn() {
        return [this](QString) { return ask(this); };
    }
};

// Finds the button whether or not it is visible; callers check visibility themselves. Null means
// the screen has no such button.
QPushButton* helloButton(LockScreen* screen) {
    for (auto* b : screen->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Usar Windows Hello")) return b;
    return nullptr;
}

TEST_F(LockUi, StartWithAPinShowsTheLockUntilTheRightPin) {
    run(lock().setPin(QStringLiteral("4826")));
    // The lock's switch lost: the PIN-wrapped vault still brings up the lock screen.
    Prefs::instance().remove(QStringLiteral("lock_enabled"));
    restart();
    ASSERT_FALSE(vault().isOpen());
    showGate();
    ASSERT_NE(gate->lockScreen(), nullptr);
    EXPECT_TRUE(gate->child()->isHidden());
    EXPECT_TRUE(pin()->hasFocus());

    // Letters and a ninth digit never reach the field; an empty submission counts nothing.
    QTest::keyClicks(pin(), QStringLiteral("12ab345678"));
    // Of the ten keys typed, a and b are dropped and the eight digits stay.
    EXPECT_EQ(pin()->text(), QStringLiteral("12345678"));
    submit(QString());
    EXPECT_EQ(lock().failedAttempts(), 0);

    submit(QStringLiteral("4826"));
    EXPECT_TRUE(waitUntil([&] { return gate->lockScreen() == nullptr; }));
    EXPECT_TRUE(vault().isOpen());
    EXPECT_TRUE(lock().enabled());
    // The switch removed above is back: unlocking with the vault's PIN writes it again.
    EXPECT_EQ(Prefs::instance().getBool(QStringLiteral("lock_enabled")), true);
    EXPECT_FALSE(gate->child()->isHidden());

    // Covered, the program's own field can neither keep nor take the focus; it gets it back after.
    auto* appField = gate->child()->findChild<QLineEdit*>();
    // The field takes the focus before locking, so there is something to lose under the cover and
    // to get back afterwards.
    appField->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(appField->hasFocus());
    lock().lockNow();
    ASSERT_NE(gate->lockScreen(), nullptr);
    EXPECT_FALSE(appField->hasFocus());
    EXPECT_FALSE(appField->isVisible());
    submit(QStringLiteral("4826"));
    ASSERT_TRUE(waitUntil([&] { return gate->lockScreen() == nullptr; }));
    EXPECT_TRUE(appField->hasFocus());

    // A new locked period starts with an empty field and no earlier error.
    lock().lockNow();
    ASSERT_NE(gate->lockScreen(), nullptr);
    // This leaves an error and one failed attempt behind. The right PIN then sets the count back
    // to 0, and the next lock must not show the old error.
    submit(QStringLiteral("1111"));
    EXPECT_FALSE(gate->lockScreen()->error().isEmpty());
    submit(QStringLiteral("4826"));
    ASSERT_TRUE(waitUntil([&] { return gate->lockScreen() == nullptr; }));
    lock().lockNow();
    ASSERT_NE(gate->lockScreen(), nullptr);
    EXPECT_TRUE(gate->lockScreen()->error().isEmpty());
    EXPECT_TRUE(pin()->text().isEmpty());
    EXPECT_EQ(lock().failedAttempts(), 0);
}

TEST_F(LockUi, LegacyPinMovesIntoTheVault) {
    Prefs::instance().setString(QStringLiteral("lock_pin_salt"), QStringLiteral("s4lt"));
    Prefs::instance().setString(QStringLiteral("lock_pin_hash"),
                                Disguise::hash(QStringLiteral("2468"), QStringLiteral("s4lt")));
    // The salt and hash alone are enough to lock, with no lock switch stored and no PIN in the
    // vault yet.
    run(lock().load());
    EXPECT_TRUE(lock().locked());
    // The PIN is checked against the old hash; success puts it into the vault and removes both old
    // entries, so after the restart only the vault can know it.
    EXPECT_EQ(run(lock().unlock(QStringLiteral("2468"))), UnlockResult::ok);
    EXPECT_TRUE(vault().hasPin());
    EXPECT_FALSE(Prefs::instance().contains(QStringLiteral("lock_pin_hash")));
    EXPECT_FALSE(Prefs::instance().contains(QStringLiteral("lock_pin_salt")));
    restart();
    EXPECT_TRUE(lock().locked());
    EXPECT_TRUE(run(vault().verifyPin(QStringLiteral("2468"))));
}

TEST_F(LockUi, WrongPinsAreCountedUpToTheWipe) {
    run(lock().setPin(QStringLiteral("4826")));
    lock().setMaxAttempts(5);
    // Taken after the PIN is set and before the wipe, to show later that the new vault does not
    // reuse this key.
    const QString oldKey = envelopeKey();
    leaveTraces();
    restart();
    showGate();

    // With a limit of 5, four wrong PINs leave 4, 3, 2 and 1. The warning starts at 3 left, and
    // the last line uses the singular.
    const struct {
        const char* error;
        bool warning;
    } steps[] = {
        {"PIN incorrecto · quedan 4 intentos", false},
        {"PIN incorrecto · quedan 3 intentos", true},
        {"PIN incorrecto · quedan 2 intentos", true},
        {"PIN incorrecto · queda 1 intento", true},
    };
    for (const auto& step : steps) {
        submit(QStringLiteral("0000"));
        ASSERT_NE(gate->lockScreen(), nullptr);
        EXPECT_EQ(gate->lockScreen()->error(), QString::fromUtf8(step.error));
        const QString warning =
            lock().remainingAttempts() == 1
                ? QStringLiteral(
                      "Si fallas el último intento, se borrarán los datos de Velkaro de este "
                      "dispositivo y se cerrará la sesión.")
                : QStringLiteral(
                      "Si fallas los %1 intentos que quedan, se borrarán los datos de Velkaro de "
                      "este dispositivo y se cerrará la sesión.")
                      .arg(lock().remainingAttempts());
        QLabel* shown = nullptr;
        // A label that holds the text but is hidden counts as not shown, so the first step passes
        // whether the warning is absent or merely hidden.
        for (QLabel* label : gate->lockScreen()->findChildren<QLabel*>())
            if (label->text() == warning && !label->isHidden()) shown = label;
        EXPECT_EQ(shown != nullptr, step.warning) << step.error;
    }
    // The count survives a restart.
    EXPECT_EQ(Prefs::instance().getInt(QStringLiteral("lock_failed_attempts")), 4);

    // The fifth failure reaches the limit. The lock screen goes because the wipe switched the lock
    // off, not because a PIN was accepted.
    submit(QStringLiteral("0000"));
    ASSERT_TRUE(waitUntil([&] { return gate->lockScreen() == nullptr; }));
    EXPECT_FALSE(lock().enabled());
    EXPECT_FALSE(lock().locked());

    // A first start: a fresh open vault without a PIN under a new key, empty preferences.
    EXPECT_EQ(filesUnder(dataDir()),
              (QStringList{QStringLiteral("preferences.json"), QStringLiteral("velkaro_vault.json")}));
    EXPECT_TRUE(vault().isOpen());
    EXPECT_FALSE(vault().hasPin());
    EXPECT_FALSE(envelopeKey().isEmpty());
    EXPECT_NE(envelopeKey(), oldKey);
    // The file on disk and the preferences in memory are checked separately, since a wipe that
    // emptied just one of them would let old values return.
    QFile prefsFile(QDir(dataDir()).filePath(QStringLiteral("preferences.json")));
    ASSERT_TRUE(prefsFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QJsonDocument::fromJson(prefsFile.readAll()).object().isEmpty());
    EXPECT_TRUE(Prefs::instance().keys().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(decryptedTempFolder()));
    EXPECT_FALSE(QFileInfo::exists(mediaCacheFolder()));
    EXPECT_FALSE(QFileInfo::exists(WallpaperController::folder()));
}

TEST_F(LockUi, AWipeThatCannotRemoveAFolderStillShredsTheEnvelopeFirst) {
    run(lock().setPin(QStringLiteral("4826")));
    leaveTraces();
    const QString stuck = QDir(dataDir()).filePath(QStringLiteral("velkaro_signal"));
    // The immutable flag keeps the folder and its direct entries from being removed, but it is not
    // recursive: identity.enc lies one level down in u1 and can still be deleted. Setting it needs
    // privileges and a file system that supports it, so any other result skips the test.
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), stuck}) != 0)
        GTEST_SKIP() << "chattr cannot make a folder unremovable here";
    const WipeReport report = run(wipeDevice());
    // Cleared before the first assertion, because a failing ASSERT leaves the test at once and the
    // cleanup could not remove the folder.
    QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), stuck});

    // One failure, and it names the folder. The checks below show that the wipe went on past it
    // and still renewed the vault and emptied the preferences.
    ASSERT_EQ(report.failures.size(), 1) << report.failures.join(u'\n').toStdString();
    EXPECT_TRUE(report.failures.first().contains(QStringLiteral("velkaro_signal")));
    // Every file went, the old envelope first; only the stuck folder itself stays.
    EXPECT_EQ(filesUnder(dataDir()),
              (QStringList{QStringLiteral("preferences.json"), QStringLiteral("velkaro_vault.json")}));
    EXPECT_TRUE(QFileInfo::exists(stuck));
    EXPECT_FALSE(vault().hasPin());
    EXPECT_TRUE(Prefs::instance().keys().isEmpty());
}

TEST_F(LockUi, EscapeDoesNothingUnderEitherCover) {
    run(lock().setPin(QStringLiteral("4826")));
    VelkaroApp app;
    app.resize(480, 700);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    app.activateWindow();
    Navigator* nav = VelkaroApp::rootNavigator();
    // The dialog gives Escape something to close: depth is 2 with it and 1 without, so a key that
    // slips past a cover shows up in the depth.
    nav->push(new DialogRoute(QStringLiteral("Uno")));
    ASSERT_EQ(nav->depth(), 2);

    lock().lockNow();
    auto* lockGate = app.findChild<LockGate*>();
    ASSERT_NE(lockGate->lockScreen(), nullptr);
    QTest::keyClick(&app, Qt::Key_Escape);
    // A key that does nothing leaves nothing to wait for, so a fixed pause gives a wrong pop time
    // to happen.
    QTest::qWait(100);
    EXPECT_EQ(nav->depth(), 2);

    run(Disguise::instance().enable(QStringLiteral("1357")));
    // Enabling the disguise does not bring up the calculator by itself here; hiding the program
    // does, and it then covers the lock screen, which still exists underneath.
    Disguise::instance().onHidden();
    auto* calcGate = app.findChild<CalcGate*>();
    ASSERT_TRUE(waitUntil([&] { return calcGate->calculator() != nullptr; }));
    // Under the calculator the lock screen is not on view.
    EXPECT_FALSE(lockGate->lockScreen()->isVisible());
    QTest::keyClick(&app, Qt::Key_Escape);
    QTest::qWait(100);
    EXPECT_EQ(nav->depth(), 2);
    run(Disguise::instance().disable());
    EXPECT_TRUE(waitUntil([&] { return lockGate->lockScreen()->isVisible(); }));
    QTest::keyClick(&app, Qt::Key_Escape);
    QTest::qWait(100);
    EXPECT_EQ(nav->depth(), 2);

    ASSERT_EQ(run(lock().unlock(QStringLiteral("4826"))), UnlockResult::ok);
    // With both covers gone the same key closes the dialog, which proves that the earlier presses
    // could have reached it.
    QTest::keyClick(&app, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return nav->depth() == 1; }));
}

TEST_F(LockUi, ReLockAfterHidingCountsWholeSecondsOfASteadyClock) {
    run(lock().setPin(QStringLiteral("4826")));
    ASSERT_EQ(run(lock().unlock(QStringLiteral("4826"))), UnlockResult::ok);
    qint64 now = 0;
    // The clock reads a local by reference, so it has to be taken out again before the test
    // returns.
    lock().setMonotonicClock([&now] { return now; });
    lock().onResumed();  // a show without a hide
    EXPECT_FALSE(lock().locked());
    lock().onPaused();
    // The clock counts milliseconds: 59,900 is 59 whole seconds and stays open. The second pause
    // starts at 59,900 and ends at 119,900, a gap of exactly 60 seconds, which locks.
    now += 59'900;
    lock().onResumed();
    EXPECT_FALSE(lock().locked());
    lock().onPaused();
    now += 60'000;
    lock().onResumed();
    EXPECT_TRUE(lock().locked());
    lock().setMonotonicClock({});
}

TEST_F(LockUi, WindowsHelloIsAskedOnlyWhenTheLockScreenIsOnViewAndThePinCameFirst) {
    Verifier verifier;
    lock().setVerifier(verifier.fn());
    run(lock().setPin(QStringLiteral("4826")));
    lock().setBiometric(true);

    // A new run: the vault waits for its PIN, which Windows Hello cannot give.
    restart();
    showGate(true);
    ASSERT_NE(gate->lockScreen(), nullptr);
    // Time for an unwanted prompt to appear; the count must still be 0 afterwards.
    QTest::qWait(150);
    EXPECT_EQ(verifier.asked, 0);
    ASSERT_NE(helloButton(gate->lockScreen()), nullptr);
    EXPECT_FALSE(helloButton(gate->lockScreen())->isVisible());
    // The verifier would now say yes, yet it is not even asked: while the vault waits for its PIN,
    // the request is turned down before any prompt.
    verifier.answer = true;
    EXPECT_FALSE(run(lock().unlockWithBiometrics()));
    EXPECT_EQ(verifier.asked, 0);
    submit(QStringLiteral("4826"));
    ASSERT_TRUE(waitUntil([&] { return gate->lockScreen() == nullptr; }));

    // Locked again under the calculator: nothing is asked until the calculator lifts.
    verifier.answer = false;
    run(Disguise::instance().enable(QStringLiteral("1357")));
    Disguise::instance().onHidden();
    ASSERT_TRUE(waitUntil([&] { return calcGate->calculator() != nullptr; }));
    // Locking happens while the calculator covers everything, so the lock screen exists without
    // being visible, and that alone must not prompt.
    lock().lockNow();
    ASSERT_NE(gate->lockScreen(), nullptr);
    QTest::qWait(150);
    EXPECT_EQ(verifier.asked, 0);
    run(Disguise::instance().disable());
    ASSERT_TRUE(waitUntil([&] { return verifier.asked == 1; })) << "asked without a click";

    // Refused: the screen stays as it was and the PIN field is usable.
    QTest::qWait(50);
    ASSERT_NE(gate->lockScreen(), nullptr);
    EXPECT_TRUE(gate->lockScreen()->error().isEmpty());
    EXPECT_TRUE(pin()->hasFocus());
    EXPECT_EQ(verifier.asked, 1) << "one prompt per locked period";

    submit(QStringLiteral("1111"));
    // Exactly 1: the refused prompt did not count as a failed attempt, only the wrong PIN did.
    ASSERT_EQ(lock().failedAttempts(), 1);
    verifier.answer = true;
    QPushButton* hello = helloButton(gate->lockScreen());
    ASSERT_TRUE(hello && hello->isVisible());
    QTest::mouseClick(hello, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return gate->lockScreen() == nullptr; }));
    // One automatic prompt plus one click; the wrong PIN in between asked nothing. Unlocking this
    // way also clears the failed attempt.
    EXPECT_EQ(verifier.asked, 2);
    EXPECT_EQ(lock().failedAttempts(), 0);
}

TEST_F(LockUi, WithoutAVerifierHereWindowsHelloIsUnavailableAndNeverOpensTheLock) {
    testing_support::LogCapture log;
    EXPECT_FALSE(run(AppLock::biometricsAvailable()));
    EXPECT_FALSE(run(AppLock::askBiometrics(QStringLiteral("Desbloquear Velkaro"))));
    // The two calls together write a single line, so asking whether the feature is available must
    // not add one of its own.
    EXPECT_EQ(log.lines,
              QStringList{QStringLiteral("Windows Hello: sin verificación (sin verificador, 0x00000000)")});
    run(lock().setPin(QStringLiteral("4826")));
    // Even with the preference on, the lock stays closed when there is no verifier to ask.
    lock().setBiometric(true);
    lock().lockNow();
    EXPECT_FALSE(run(lock().unlockWithBiometrics()));
    EXPECT_TRUE(lock().locked());
}

TEST_F(LockUi, PicturesInTheLightAndDarkTheme) {
    // Static, so the folder lasts until the process ends and not just until this test returns. It
    // is used only when the variable is empty.
    static QTemporaryDir temp;
    const QString chosen = qEnvironmentVariable("VELKARO_GALLERY_DIR");
    const QString dir = chosen.isEmpty() ? temp.path() : chosen;
    QDir().mkpath(dir);
    run(lock().setPin(QStringLiteral("4826")));
    lock().setMaxAttempts(5);
    lock().lockNow();
    showGate();
    // Two wrong PINs out of 5 leave 3, the point where the wipe warning first appears next to the
    // error.
    submit(QStringLiteral("0000"));
    submit(QStringLiteral("0000"));
    for (bool dark : {false, true}) {
        VelkaroTheme::apply(dark ? VelkaroTheme::dark() : VelkaroTheme::light());
        lock().lockNow();
        // A tall, a wide and a short window, each in both themes, make six pictures with names
        // such as lock-dark-360x420.png.
        for (const QSize size : {QSize(420, 760), QSize(1000, 700), QSize(360, 420)}) {
            window->resize(size);
            QTest::qWait(100);
            const QImage image = window->grab().toImage();
            const QString name = QStringLiteral("lock-%1-%2x%3.png")
                                     .arg(dark ? "dark" : "light")
                                     .arg(size.width())
                                     .arg(size.height());
            ASSERT_TRUE(image.save(QDir(dir).filePath(name)));
            // A point near the corner shows the bare background, so this catches a cover that kept
            // the other theme's colour or does not reach the edge.
            EXPECT_EQ(image.pixel(2, 2), VelkaroTheme::chatBackground(dark).rgb()) << name.toStdString();
        }
    }
}

}  // namespace
