// The calculator disguise on screen: the gate over a live application, the keys found by their
// accessible names, the hardware keys, and pictures of the face in the light and dark theme
// (set VELKARO_GALLERY_DIR to keep them; run under Xvfb for the real window system).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "app/screens/calc_gate.h"
#include "app/screens/calculator_screen.h"
#include "app/services/disguise.h"
#include "app/services/window_attention.h"
#include "app/theme.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

using testing_support::run;
using testing_support::waitUntil;

namespace {

// Runs several rounds so that events posted while earlier ones are handled get their turn too,
// before a test looks at the result.
void settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// The main window with a stand-in application (one field) under the gate, and an Escape
// shortcut on the window where the root view has its own.
class CalculatorUi : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared here and again in TearDown, so that no test starts with settings another one has
        // left.
        Prefs::instance().clear();
        window = new QWidget;
        window->setObjectName(QString::fromLatin1(WindowAttention::kMainWindowName));
        window->setWindowTitle(QStringLiteral("Velkaro"));
        auto* app = new QWidget;
        field = new QLineEdit(app);
        field->setAccessibleName(QStringLiteral("Campo de la aplicación"));
        (new QVBoxLayout(app))->addWidget(field);
        // Qt does not fire a shortcut while the widget it belongs to is hidden, so appShortcuts
        // shows whether the application can be reached.
        auto* appShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_K), app);
        QObject::connect(appShortcut, &QShortcut::activated, [this] { ++appShortcuts; });
        gate = new CalcGate(app, disguise);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(gate);
        // Stands for a window-wide Escape. Its counter must not move while the calculator is up,
        // which shows that the calculator keeps the key to itself.
        auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
        escape->setContext(Qt::WindowShortcut);
        QObject::connect(escape, &QShortcut::activated, [this] { ++rootEscapes; });
        window->resize(420, 760);
    }
    void TearDown() override {
        // Takes the gate with it, as the layout made the gate a child of the window. The disguise
        // is a member of the fixture and outlives both.
        delete window;
        Prefs::instance().clear();
    }

    // Kept out of SetUp so that a test can change the disguise or the field before the window
    // first appears.
    void start() {
        window->show();
        // Focus and shortcuts work only in the active window, and several tests depend on both.
        QApplication::setActiveWindow(window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        settle();
    }
    // Enabled, then started again: the disguise comes up locked.
    void startDisguised(const QString& code) {
        // Enabling alone leaves the application visible; the load that follows is what brings it
        // up locked.
        run(disguise.enable(code));
        run(disguise.load());
        start();
    }

    // Null while the calculator is not up. The tests ask again each time instead of keeping the
    // pointer, because entering the code takes the calculator away.
    CalculatorScreen* calc() const { return gate->calculator(); }

    // Needs the calculator to be up, as calc() is dereferenced here; tests assert that before they
    // click.
    QAbstractButton* key(const QString& name) const {
        for (auto* b : calc()->findChildren<QAbstractButton*>())
            if (b->accessibleName() == name) return b;
        ADD_FAILURE() << "no key " << name.toStdString();
        return nullptr;
    }
    void click(const QStringList& names) const {
        for (const QString& n : names) QTest::mouseClick(key(n), Qt::LeftButton);
    }
    // What the face shows, as a screen reader reads it.
    QString shown(const char* name) const {
        for (auto* w : calc()->findChildren<QWidget*>())
            if (w->accessibleName() == QString::fromUtf8(name)) return w->accessibleDescription();
        ADD_FAILURE() << "no view " << name;
        return {};
    }

    Disguise disguise;
    QWidget* window = nullptr;
    QLineEdit* field = nullptr;
    CalcGate* gate = nullptr;
    int rootEscapes = 0;
    int appShortcuts = 0;
};

}  // namespace

TEST_F(CalculatorUi, EveryControlHasAnAccessibleName) {
    startDisguised(QStringLiteral("2580"));
    ASSERT_TRUE(calc());
    // The names are compared in the order in which findChildren returns the keys, so moving a key
    // among its siblings changes this list as well.
    const QStringList expected = {"Borrar todo", "Cambiar signo",
                                  "Por ciento",  "Dividir",
                                  "7",           "8",
                                  "9",           "Multiplicar",
                                  "4",           "5",
                                  "6",           "Restar",
                                  "1",           "2",
                                  "3",           "Sumar",
                                  "0",           "Coma decimal",
                                  "Borrar",      "Igual"};
    QStringList names;
    for (auto* b : calc()->findChildren<QAbstractButton*>()) names << b->accessibleName();
    EXPECT_EQ(names, expected);
    // Covers every child widget of the calculator, not only its keys.
    for (auto* w : calc()->findChildren<QWidget*>()) EXPECT_FALSE(w->accessibleName().isEmpty());
    EXPECT_EQ(shown("Título"), QStringLiteral("Calculadora"));
    EXPECT_EQ(shown("Expresión"), QStringLiteral("0"));
}

// The code is compared digit by digit and not as a number: 258 and 0258 have the same value, but
// only the second opens the application.
TEST_F(CalculatorUi, DisguiseOnAtStartCoversTheAppUntilTheCodeIsTyped) {
    field->setText(QStringLiteral("borrador a medias"));
    startDisguised(QStringLiteral("0258"));
    ASSERT_TRUE(calc());
    EXPECT_TRUE(calc()->isVisible());
    EXPECT_FALSE(field->isVisible()) << "the application is hidden under the calculator";
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Calculadora"));
    EXPECT_TRUE(calc()->hasFocus());

    // Sent to the calculator because it has the focus; the same key sent to the field at the end,
    // with the application visible again, must count.
    QTest::keyClick(calc(), Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(appShortcuts, 0) << "the application's shortcuts are out of reach";

    // Without the leading zero it is only a number.
    click({"2", "5", "8", "Igual"});
    ASSERT_TRUE(calc());
    EXPECT_EQ(shown("Expresión"), QStringLiteral("258"));
    // The result view stays empty, so a wrong code looks like any number that was typed in.
    EXPECT_EQ(shown("Resultado"), QString());

    click({"Borrar todo", "0", "2", "5", "8", "Igual"});
    EXPECT_FALSE(calc());
    EXPECT_FALSE(disguise.locked());
    EXPECT_TRUE(field->isVisible());
    EXPECT_EQ(field->text(), QStringLiteral("borrador a medias")) << "the application kept its state";
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Calculadora")) << "still on, only revealed";
    QTest::keyClick(field, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(appShortcuts, 1);
}

TEST_F(CalculatorUi, EscapeClearsTheCalculatorAndNeverReachesTheWindow) {
    start();
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(rootEscapes, 1) << "without the disguise the window's own Escape works";

    run(disguise.enable(QStringLiteral("1111")));
    // Called directly instead of hiding the window, to lock a disguise that is already enabled.
    disguise.onHidden();
    settle();
    ASSERT_TRUE(calc());
    QTest::keyClicks(calc(), QStringLiteral("12+3"));
    EXPECT_EQ(shown("Expresión"), QStringLiteral("12+3"));
    // The 15 appears without "Igual", since the result is worked out while typing.
    EXPECT_EQ(shown("Resultado"), QStringLiteral("15"));
    QTest::keyClick(calc(), Qt::Key_Escape);
    EXPECT_EQ(shown("Expresión"), QStringLiteral("0"));
    EXPECT_EQ(shown("Resultado"), QString());
    EXPECT_EQ(rootEscapes, 1);
    ASSERT_TRUE(calc()) << "Escape is no way out";

    // A held key enters once.
    QTest::keyClick(calc(), Qt::Key_5);
    // The last argument marks the event as an auto-repeat, as sent by a held key. It must be
    // ignored: the expression stays 5 and does not become 55, and the repeated Escape does not
    // clear it.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_5, Qt::NoModifier, QStringLiteral("5"), true);
    QApplication::sendEvent(calc(), &repeat);
    QKeyEvent repeatEscape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QString(), true);
    QApplication::sendEvent(calc(), &repeatEscape);
    EXPECT_EQ(shown("Expresión"), QStringLiteral("5"));
    EXPECT_EQ(rootEscapes, 1);
}

// Several characters lead to the same key: a dot or a comma gives the decimal comma, and * or x
// multiplies, so 1.5*2+1 and 1,5x2+1 both give 4. The percent sign applies to its own number:
// 50+10% is 50 plus 0,1, hence 50,1 and not 55. Letters without a key are ignored.
TEST_F(CalculatorUi, HardwareKeysMapOntoTheKeypad) {
    startDisguised(QStringLiteral("9999"));
    // The last key is pressed separately after the typed text; Qt::Key_unknown means that there is
    // none.
    const struct {
        const char* typed;
        Qt::Key last;
        const char* expression;
        const char* result;
    } cases[] = {
        {"1.5*2+1", Qt::Key_Return, "4", ""},
        {"1,5x2+1", Qt::Key_Enter, "4", ""},
        {"7/0", Qt::Key_Return, "7÷0", "Error"},
        {"9-12", Qt::Key_unknown, "9−12", "−3"},
        {"50+10%", Qt::Key_unknown, "50+10%", "50,1"},
        {"12+3", Qt::Key_Backspace, "12+", "12"},
        {"12+3", Qt::Key_Delete, "0", ""},
        {"2+2=", Qt::Key_unknown, "4", ""},
        {"2+2ab", Qt::Key_unknown, "2+2", "4"},
    };
    for (const auto& c : cases) {
        // Clears what the case before has left, so each expression starts from 0.
        QTest::keyClick(calc(), Qt::Key_Escape);
        QTest::keyClicks(calc(), QString::fromUtf8(c.typed));
        if (c.last != Qt::Key_unknown) QTest::keyClick(calc(), c.last);
        EXPECT_EQ(shown("Expresión"), QString::fromUtf8(c.expression)) << c.typed;
        EXPECT_EQ(shown("Resultado"), QString::fromUtf8(c.result)) << c.typed;
    }
    QTest::keyClick(calc(), Qt::Key_Escape);
    QTest::keyClicks(calc(), QStringLiteral("9999"));
    QTest::keyClick(calc(), Qt::Key_Return);
    EXPECT_FALSE(calc()) << "the code typed on the keyboard opens it too";
}

// Follows one window through enabling, losing focus, minimising, hiding and disabling. Being
// hidden or minimised locks, losing focus does not, and showing the window again does not unlock.
TEST_F(CalculatorUi, HidingOrMinimisingTheWindowBringsTheCalculatorBack) {
    run(disguise.enable(QStringLiteral("4321")));
    start();
    EXPECT_FALSE(calc()) << "switching on leaves the application visible";
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Calculadora"));

    // Sent by hand, so the test does not need a second window to take the focus.
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(window, &deactivate);
    EXPECT_FALSE(calc()) << "a mere loss of focus does not lock";

    window->setWindowState(Qt::WindowMinimized);
    settle();
    ASSERT_TRUE(calc());
    window->setWindowState(Qt::WindowNoState);
    window->show();
    settle();
    ASSERT_TRUE(calc());
    EXPECT_TRUE(calc()->isVisible());
    // Leaves digits on the face, which have to be cleared before the code; otherwise the
    // expression would be 774321.
    QTest::keyClicks(calc(), QStringLiteral("77"));
    click({"Borrar todo", "4", "3", "2", "1", "Igual"});
    EXPECT_FALSE(calc());

    window->hide();
    settle();
    ASSERT_TRUE(calc());
    window->show();
    settle();
    EXPECT_EQ(shown("Expresión"), QStringLiteral("0")) << "every locking starts a fresh calculator";

    // Switched off while locked: the cover must go without the code, and the window must get its
    // own title back.
    run(disguise.disable());
    settle();
    EXPECT_FALSE(calc());
    EXPECT_TRUE(field->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Velkaro"));
}

TEST_F(CalculatorUi, PicturesInTheLightAndDarkTheme) {
    // Static, so the folder lasts until the program ends and is then removed along with the
    // pictures in it.
    static QTemporaryDir temp;
    const QString chosen = qEnvironmentVariable("VELKARO_GALLERY_DIR");
    const QString dir = chosen.isEmpty() ? temp.path() : chosen;
    QDir().mkpath(dir);
    startDisguised(QStringLiteral("1357"));
    ASSERT_TRUE(calc());
    // Typed on the keyboard: a calculation, the longest expression, and a failed one.
    const struct {
        const char* typed;
        const char* name;
        QList<QSize> sizes;
    } faces[] = {
        {"12,5*3-40", "typing", {QSize(420, 760), QSize(1000, 700), QSize(360, 480)}},
        {"1234567890123456789012345678901234567890", "long", {QSize(420, 760)}},
        {"7/0=", "error", {QSize(420, 760)}},
    };
    // Each theme gives five pictures, three sizes of the first face and one each of the others, so
    // ten in all. The names carry theme, face and size, which keeps them from overwriting each
    // other.
    for (bool dark : {false, true}) {
        VelkaroTheme::apply(dark ? VelkaroTheme::dark() : VelkaroTheme::light());
        for (const auto& face : faces)
            for (const QSize size : face.sizes) {
                QTest::keyClick(calc(), Qt::Key_Escape);
                QTest::keyClicks(calc(), QString::fromUtf8(face.typed));
                window->resize(size);
                settle();
                // Gives the resized window time to be laid out and painted before it is grabbed.
                QTest::qWait(100);
                const QImage image = window->grab().toImage();
                const QString name = QStringLiteral("calculator-%1-%2-%3x%4.png")
                                         .arg(dark ? "dark" : "light", face.name)
                                         .arg(size.width())
                                         .arg(size.height());
                ASSERT_TRUE(image.save(QDir(dir).filePath(name)));
                // The face is its own colour in either theme, the application shows nowhere.
                EXPECT_EQ(image.pixel(2, 2), CalculatorScreen::kFace) << name.toStdString();
                // Samples close to the right edge at half height; in a picture of 420 by 760
                // pixels that is the point (417, 380).
                EXPECT_EQ(image.pixel(image.width() - 3, image.height() / 2), CalculatorScreen::kFace);
            }
    }
}
