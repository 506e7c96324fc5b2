/*
 * Exercises signing in and signing up in two ways: as plain rules, by calling AuthScreen's static
 * validators and translator, and as whole flows through a visible VelkaroApp over the local
 * backend. In the flows, AuthFlowTest finds widgets by accessible name, types and clicks, then
 * polls with waitUntil until the expected screen, dialog or snack bar is there. Outcomes are
 * checked on screen, in the session's user id, in the database and in the number of requests sent.
 * The steps of one flow share one app, so each starts from the screen and field contents the step
 * before has left.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "app/screens/auth_gate.h"
#include "app/screens/auth_screen.h"
#include "app/screens/device_gate.h"
#include "app/screens/home_screen.h"
#include "app/services/device_session.h"
#include "app/velkaro_app.h"
#include "app/widgets/kit/snack_bar_host.h"
#include "tests/app/services/chat_service_fixture.h"

using namespace chat_fixture;
using testing_support::waitUntil;

namespace {

TEST(AuthScreenRules, FieldValidation) {
    // Holds the rule as a plain function pointer, so the different validators share one table and
    // no AuthScreen has to be created.
    struct Case {
        QString (*rule)(const QString&);
        QString text;
        QString message;  // empty: valid
    };
    const QString nameMsg = QStringLiteral("Escribe tu nombre");
    const QString userMsg = QStringLiteral("De 3 a 32 caracteres: letras, números o _");
    const QString mailMsg = QStringLiteral("Correo no válido");
    const QString passMsg = QStringLiteral("Mínimo 6 caracteres");
    // The limits are tried from both sides: three and 32 letters pass as a user name, two and 33
    // do not; six characters pass as a password, five do not. An ñ is no valid letter in a user
    // name.
    const Case cases[] = {
        {AuthScreen::validateName, QStringLiteral("Ana"), {}},
        {AuthScreen::validateName, QStringLiteral("   "), nameMsg},
        {AuthScreen::validateName, {}, nameMsg},
        {AuthScreen::validateUsername, QStringLiteral("  Ana_99  "), {}},  // trimmed and lower-cased
        {AuthScreen::validateUsername, QStringLiteral("abc"), {}},
        {AuthScreen::validateUsername, QString(32, u'a'), {}},
        {AuthScreen::validateUsername, QStringLiteral("ab"), userMsg},
        {AuthScreen::validateUsername, QString(33, u'a'), userMsg},
        {AuthScreen::validateUsername, QStringLiteral("ana-maria"), userMsg},
        {AuthScreen::validateUsername, QStringLiteral("ana maria"), userMsg},
        {AuthScreen::validateUsername, QStringLiteral("añada"), userMsg},
        {AuthScreen::validateEmail, QStringLiteral("a@b"), {}},
        {AuthScreen::validateEmail, QStringLiteral("ana.example.com"), mailMsg},
        {AuthScreen::validatePassword, QStringLiteral("12345"), passMsg},
        {AuthScreen::validatePassword, QStringLiteral("123456"), {}},
        {AuthScreen::validatePassword, QStringLiteral("      "), {}},  // not trimmed
    };
    for (const Case& c : cases) EXPECT_EQ(c.rule(c.text), c.message) << c.text.toStdString();
}

// Matching ignores case and needs only part of the message: "INVALID LOGIN" gives the same
// sentence as "Invalid login credentials". A message that matches nothing is returned unchanged.
TEST(AuthScreenRules, BackendMessagesInSpanish) {
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("Invalid login credentials"), QStringLiteral("Correo o contraseña incorrectos")},
        {QStringLiteral("INVALID LOGIN"), QStringLiteral("Correo o contraseña incorrectos")},
        {QStringLiteral("User already registered"), QStringLiteral("Ese correo ya tiene una cuenta")},
        {QStringLiteral("Email not confirmed"), QStringLiteral("Confirma tu correo antes de entrar")},
        {QStringLiteral("Password should be at least 6 characters."),
         QStringLiteral("La contraseña debe tener al menos 6 caracteres")},
        // The first row that matches decides.
        {QStringLiteral("invalid login; email not confirmed"),
         QStringLiteral("Correo o contraseña incorrectos")},
        {QStringLiteral("Something else broke"), QStringLiteral("Something else broke")},
    };
    for (const auto& [message, sentence] : cases) EXPECT_EQ(AuthScreen::translate(message), sentence);
}

// The root view over the local backend, driven by accessible names as a user would.
class AuthFlowTest : public ChatServiceTest {
protected:
    void SetUp() override {
        ChatServiceTest::SetUp();
        // The notice lives outside the app object, so one left by an earlier test would show its
        // banner in this app. It is cleared before the app is built.
        DeviceSession::notice().set(std::nullopt);
        app = std::make_unique<VelkaroApp>();
        app->resize(480, 820);
        app->show();
        // The lookups below skip widgets that are not visible, so the window has to be on screen
        // before a test begins.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    }
    void TearDown() override {
        ChatServiceTest::TearDown();
        app.reset();
    }

    // Returns the first visible T with this accessible name, or nullptr. The search covers the
    // whole app unless within narrows it, which is needed when a dialog and the screen beneath it
    // use the same name.
    template <typename T = QWidget>
    T* named(const QString& name, QWidget* within = nullptr) {
        for (T* w : (within ? within : app.get())->findChildren<T*>())
            if (w->accessibleName() == name && w->isVisible()) return w;
        return nullptr;
    }
    // A visible text with exactly these words.
    bool shows(const QString& text, QWidget* within = nullptr) {
        for (QLabel* l : (within ? within : app.get())->findChildren<QLabel*>())
            if (l->text() == text && l->isVisible()) return true;
        return false;
    }
    QLineEdit* field(const QString& label) { return named<QLineEdit>(label); }
    // Replaces the field's text instead of adding to it. On a missing field the ASSERT leaves only
    // this helper; the calling test records the failure and goes on.
    void type(const QString& label, const QString& text) {
        QLineEdit* f = field(label);
        ASSERT_NE(f, nullptr) << label.toStdString();
        f->clear();
        for (QChar c : text)  // keyClicks takes only ASCII
            QTest::sendKeyEvent(QTest::Click, f, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    // Waits until the button is both visible and enabled, then looks it up again for the click, so
    // no pointer from an earlier poll is used.
    void click(const QString& name, QWidget* within = nullptr) {
        ASSERT_TRUE(waitUntil([&] {
            auto* b = named<QAbstractButton>(name, within);
            return b && b->isEnabled();
        })) << name.toStdString();
        QTest::mouseClick(named<QAbstractButton>(name, within), Qt::LeftButton);
    }
    AuthScreen* screen() { return app->findChild<AuthScreen*>(); }
    // Comparing the user ids keeps a HomeScreen that belongs to another session from counting as
    // arrival.
    bool atHome() {
        auto* home = app->findChild<HomeScreen*>();
        return home && home->isVisible() && home->userId() == auth().userId();
    }
    bool atSignIn() {
        auto* s = screen();
        return s && s->isVisible();
    }
    QString snack() { return app->findChild<SnackBarHost*>()->currentText(); }
    // Closes the snack bar once seen, so that the next one is not queued behind it.
    bool snackShows(const QString& text) {
        // The bar is closed even when the wait fails, so one wrong message does not hold up the
        // next check.
        const bool seen = waitUntil([&] { return snack() == text; });
        app->findChild<SnackBarHost*>()->hideCurrent();
        return seen;
    }
    // While a dialog is open this is the dialog, which makes it the place to search for the
    // dialog's own buttons.
    QWidget* topRoute() { return VelkaroApp::rootNavigator()->top(); }

    std::unique_ptr<VelkaroApp> app;
};

}  // namespace

// Enters three times in one app: with a new account, with the same account by password, and
// anonymously. The user ids tell the entries apart: the second must equal firstId and the third
// must differ from it.
TEST_F(AuthFlowTest, SignUpSignOutSignInAndAnonymousEntry) {
    ASSERT_TRUE(waitUntil([&] { return atSignIn(); }));
    EXPECT_TRUE(shows(QStringLiteral("Inicia sesión para continuar")));
    click(QStringLiteral("Crear una cuenta nueva"));
    EXPECT_TRUE(screen()->signUpMode());

    const QString email = backend_fixture::freshEmail();
    const QString username = backend_fixture::freshUsername();
    type(QStringLiteral("Nombre"), QStringLiteral("  Ana Pérez "));
    // Typed in capitals and with blanks around it on purpose; the profile read below must hold the
    // trimmed, lower-case form.
    type(QStringLiteral("Nombre de usuario"), QStringLiteral(" ") + username.toUpper() + QStringLiteral(" "));
    type(QStringLiteral("Correo electrónico"), email);
    type(QStringLiteral("Contraseña"), QStringLiteral("secreto-1"));
    click(QStringLiteral("Crear cuenta"));
    ASSERT_TRUE(waitUntil([&] { return atHome(); })) << snack().toStdString();
    const QString firstId = auth().userId();
    // Both columns are joined with "|" into one text, so a single query checks the trimmed name
    // and the user name.
    EXPECT_EQ(
        serviceSql(QStringLiteral("select display_name || '|' || username from profiles where id = '%1'")
                       .arg(firstId)),
        QStringLiteral("Ana Pérez|") + username.toLower());

    run(service().signOut());
    ASSERT_TRUE(waitUntil([&] { return atSignIn(); }));
    // The form was last used for signing up, yet it must come back in sign-in mode; the steps
    // below rely on that.
    EXPECT_FALSE(screen()->signUpMode());
    // The blanks around the address must not keep the account from being found.
    type(QStringLiteral("Correo electrónico"), QStringLiteral(" ") + email + QStringLiteral(" "));
    type(QStringLiteral("Contraseña"), QStringLiteral("secreto-1"));
    QTest::keyClick(field(QStringLiteral("Contraseña")), Qt::Key_Return);  // Enter submits too
    ASSERT_TRUE(waitUntil([&] { return atHome(); })) << snack().toStdString();
    EXPECT_EQ(auth().userId(), firstId);

    run(service().signOut());
    ASSERT_TRUE(waitUntil([&] { return atSignIn(); }));
    click(QStringLiteral("Entrar sin correo (anónimo)"));
    // Typing fails at once on a missing field, so the dialog's field is awaited first.
    ASSERT_TRUE(
        waitUntil([&] { return field(QStringLiteral("Tu nombre (lo verán los demás)")) != nullptr; }));
    type(QStringLiteral("Tu nombre (lo verán los demás)"), QStringLiteral("  Invitada "));
    // The sign-in screen beneath also has a button named "Entrar", so the search is limited to the
    // dialog.
    click(QStringLiteral("Entrar"), topRoute());
    // A second dialog follows the name and is confirmed before home is expected.
    ASSERT_TRUE(waitUntil([&] { return shows(QStringLiteral("Antes de seguir")); }));
    click(QStringLiteral("Entendido"), topRoute());
    ASSERT_TRUE(waitUntil([&] { return atHome(); })) << snack().toStdString();
    EXPECT_NE(auth().userId(), firstId);
    EXPECT_EQ(
        serviceSql(QStringLiteral("select display_name from profiles where id = '%1'").arg(auth().userId())),
        QStringLiteral("Invitada"));
}

// Runs through the refusals one after another on the same form. Where a refusal must be decided
// locally, the number of requests sent is compared before and after; the others are recognised by
// the sentence in the snack bar.
TEST_F(AuthFlowTest, RefusalsAreShownInSpanishAndBadInputNeverReachesTheBackend) {
    ASSERT_TRUE(waitUntil([&] { return atSignIn(); }));
    // This account supplies the address and the user name that later steps collide with. The
    // sign-out below brings the form back.
    const User taken = signUp();
    const QString takenName =
        serviceSql(QStringLiteral("select username from profiles where id = '%1'").arg(taken.id));
    run(service().signOut());
    ASSERT_TRUE(waitUntil([&] { return atSignIn(); }));

    // Five characters: refused under the field, no request.
    const qsizetype before = process().http->sent.size();
    type(QStringLiteral("Correo electrónico"), QStringLiteral("sin-arroba"));
    type(QStringLiteral("Contraseña"), QStringLiteral("12345"));
    click(QStringLiteral("Entrar"));
    // Both messages must stand at once, since one wrong field does not stop the check of the
    // other. There is no wait, so they have to appear as part of the click.
    EXPECT_TRUE(shows(QStringLiteral("Correo no válido")));
    EXPECT_TRUE(shows(QStringLiteral("Mínimo 6 caracteres")));

    // The reset mail needs an address first.
    type(QStringLiteral("Correo electrónico"), QStringLiteral("   "));
    click(QStringLiteral("He olvidado mi contraseña"));
    EXPECT_TRUE(snackShows(QStringLiteral("Escribe primero tu correo")));
    // Still compared with the count from before the first click, so it covers the refused form as
    // well as the reset without an address.
    EXPECT_EQ(process().http->sent.size(), before);

    // Cancelling the name dialog signs nobody in.
    click(QStringLiteral("Entrar sin correo (anónimo)"));
    click(QStringLiteral("Cancelar"), topRoute());
    // A depth of 1 means that only the bottom route is left, so the dialog is gone.
    ASSERT_TRUE(waitUntil([&] { return VelkaroApp::rootNavigator()->depth() == 1; }));
    EXPECT_EQ(process().http->sent.size(), before);

    type(QStringLiteral("Correo electrónico"), taken.email);
    type(QStringLiteral("Contraseña"), QStringLiteral("otra-cosa"));
    click(QStringLiteral("Entrar"));
    EXPECT_TRUE(snackShows(QStringLiteral("Correo o contraseña incorrectos"))) << snack().toStdString();
    // The form must be released after a refusal, as the next steps click its buttons again.
    EXPECT_FALSE(screen()->busy());

    // The address from the failed sign-in is still in the field and is the one the message must
    // name.
    click(QStringLiteral("He olvidado mi contraseña"));
    EXPECT_TRUE(
        snackShows(QStringLiteral("Te hemos enviado un enlace para cambiar la contraseña a ") + taken.email))
        << snack().toStdString();

    // A taken user name never reaches the sign-up call.
    click(QStringLiteral("Crear una cuenta nueva"));
    type(QStringLiteral("Nombre"), QStringLiteral("Otra"));
    // Given in capitals, while the message must show the name as it is stored; the comparison
    // therefore cannot depend on case.
    type(QStringLiteral("Nombre de usuario"), takenName.toUpper());
    type(QStringLiteral("Correo electrónico"), backend_fixture::freshEmail());
    type(QStringLiteral("Contraseña"), QStringLiteral("secreto-1"));
    // Counts sign-up calls alone, not all requests, so a request made to look up the name would
    // not disturb the check.
    const qsizetype signUps = sentCount(QStringLiteral("POST /auth/v1/signup"));
    click(QStringLiteral("Crear cuenta"));
    EXPECT_TRUE(
        snackShows(QStringLiteral("El nombre de usuario @") + takenName + QStringLiteral(" ya está en uso")))
        << snack().toStdString();
    EXPECT_EQ(sentCount(QStringLiteral("POST /auth/v1/signup")), signUps);

    // An address that already has an account.
    type(QStringLiteral("Nombre de usuario"), backend_fixture::freshUsername());
    // The name and password are still filled in from the step before, and the user name is now a
    // free one, which leaves the address as the reason for the refusal.
    type(QStringLiteral("Correo electrónico"), taken.email);
    click(QStringLiteral("Crear cuenta"));
    EXPECT_TRUE(snackShows(QStringLiteral("Ese correo ya tiene una cuenta"))) << snack().toStdString();
    // After all these attempts there must still be no session.
    EXPECT_TRUE(auth().userId().isEmpty());
}

// Notice and banner follow each other both ways: setting the value shows the banner, and closing
// the banner clears the value.
TEST_F(AuthFlowTest, DeviceNoticeBannerUntilClosed) {
    ASSERT_TRUE(waitUntil([&] { return atSignIn(); }));
    EXPECT_EQ(named(QStringLiteral("Aviso del dispositivo")), nullptr);
    const QString text = QStringLiteral("Tu cuenta está abierta en otro dispositivo.");
    DeviceSession::notice().set(text);
    // Looked up without waiting, so the banner has to be there as soon as set returns.
    QWidget* banner = named(QStringLiteral("Aviso del dispositivo"));
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(shows(text, banner));
    click(QStringLiteral("Cerrar"), banner);
    EXPECT_FALSE(DeviceSession::notice().value().has_value());
    EXPECT_EQ(named(QStringLiteral("Aviso del dispositivo")), nullptr);
}
