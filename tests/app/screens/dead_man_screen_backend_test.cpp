/*
 * Drives the dead man screen through its accessible controls against the chat service fixture,
 * from arming it with a letter to switching it off. The helpers find controls by accessible name,
 * press them, and read the unreleased letters straight from the database. The fixture opens the
 * screen in a window and keeps the handle that reports when it has closed, and each accepted save
 * waits on that handle before the database is read. A separate table test pins the Spanish wording
 * of the summary, whose text the long test reuses as its expected value.
 */
#include <gtest/gtest.h>

#include <QAccessible>

#include "app/screens/dead_man_screen.h"
#include "app/screens/user_picker_screen.h"
#include "app/services/e2ee_service.h"
#include "app/widgets/kit/text_field.h"
#include "tests/app/screens/screen_window.h"
#include "tests/app/services/chat_service_fixture.h"
#include "tests/peer/peer_process.h"
#include "tests/support/accessible_finder.h"

using namespace chat_fixture;
using testing_support::AccessibleFinder;
using testing_support::waitUntil;

namespace {

// Controls by what a screen reader calls them: buttons, switches and rows alike.
QAccessibleInterface* control(QWidget* root, const QString& name) {
    // Buttons are tried first, so a name shared by a button and a switch resolves to the button.
    // Null means neither role carries the name.
    const AccessibleFinder finder(root);
    for (const auto role : {QAccessible::Button, QAccessible::CheckBox})
        if (auto* found = finder.find(role, name)) return found;
    return nullptr;
}

// A missing control records a failure with its name and returns false, so an ASSERT_TRUE around
// the call stops the test before anything touches a null pointer.
bool pressed(QWidget* root, const QString& name) {
    QAccessibleInterface* c = control(root, name);
    EXPECT_NE(c, nullptr) << name.toStdString();
    return c && AccessibleFinder::press(c);
}

bool shows(QWidget* root, const QString& text) {
    return AccessibleFinder(root).find(QAccessible::StaticText, text) != nullptr;
}

// Ids come joined by commas in order of creation: one letter gives no comma, two give one.
// Comparing the whole string also notices a letter that was replaced, which a count would miss.
QString lettersOf(const QString& userId) {
    return serviceSql(
        QStringLiteral("select string_agg(id::text, ',' order by created_at) from dead_man_letters "
                       "where user_id = '%1' and not released")
            .arg(userId));
}

class DeadManScreenTest : public ChatServiceTest {
protected:
    void SetUp() override {
        ChatServiceTest::SetUp();
        VelkaroTheme::apply(VelkaroTheme::light());
    }
    // Each call overwrites popped, so the handle follows the latest screen. The wait uses EXPECT
    // because an ASSERT cannot sit in a function that returns a value.
    DeadManScreen* openScreen() {
        auto* screen = new DeadManScreen;
        popped = window.open(screen);
        EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }));
        return screen;
    }
    ScreenWindow window;
    std::shared_ptr<ScreenWindow::Popped> popped;
};

}  // namespace

// One day gives the singular "día" and a 12-hour notice, while 2 and 7 days give 24 hours. With a
// message the account goes 7 days after it; without one it goes when the days run out.
TEST(DeadManSummary, SaysWhatHappensAfterTheDays) {
    struct Case {
        int days;
        bool send;
        int recipients;
        bool remove;
        const char* expected;
    } cases[] = {
        {1, true, 1, false,
         "Si no abres Velkaro en 1 día, se enviará tu mensaje a 1 persona. Te avisaremos en Notas 12 horas "
         "antes."},
        {7, true, 3, true,
         "Si no abres Velkaro en 7 días, se enviará tu mensaje a 3 personas y tu cuenta se borrará 7 días "
         "después. Te "
         "avisaremos en Notas 24 horas antes."},
        {2, false, 0, true,
         "Si no abres Velkaro en 2 días, tu cuenta se borrará. Te avisaremos en Notas 24 horas antes."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeadManScreen::summary(c.days, c.send, c.recipients, c.remove),
                  QString::fromUtf8(c.expected));
    // The confirmation is the summary, a blank line and the warning that deletion cannot be
    // undone.
    EXPECT_EQ(
        DeadManScreen::confirmation(3, false, 0, true),
        QStringLiteral("Si no abres Velkaro en 3 días, tu cuenta se borrará. Te avisaremos en Notas 24 horas "
                       "antes.\n\nBorrar la cuenta no se puede deshacer: perderás tus chats, contactos y "
                       "archivos. Basta con abrir la app para reiniciar la cuenta atrás."));
}

// Arming by hand: the checks, the picker, the confirmation; then the saved switch reads back and
// saving it again unchanged leaves its one letter alone.
TEST_F(DeadManScreenTest, ArmsWithALetterChosenInThePickerAndSavesOnce) {
    PeerProcess bea;
    bea.signUp(QStringLiteral("Bea"));
    backend_fixture::Client carla = backend_fixture::signedUpClient(QStringLiteral("Carla"));
    const User ana = signUp(QStringLiteral("Ana"));
    run(E2eeService::instance().ensureIdentity());
    // Only Bea becomes a contact. Carla stays a stranger, so the picker has to find her by user
    // name.
    run(service().addContact(bea.id));

    DeadManScreen* screen = openScreen();
    EXPECT_TRUE(control(screen, QStringLiteral("Enviar un mensaje"))->state().disabled)
        << "the settings stay out of reach while the switch is off";
    ASSERT_TRUE(pressed(screen, QStringLiteral("Activar interruptor")));
    // The first save has the switch on but no action; the second has an action but neither text
    // nor recipient. Each is refused with its own message, so the waits cannot mistake one for the
    // other.
    ASSERT_TRUE(pressed(screen, QStringLiteral("Guardar")));
    EXPECT_TRUE(waitUntil([&] {
        return window.host->currentText() ==
               QStringLiteral("Elige al menos una acción: enviar un mensaje o borrar la cuenta.");
    }));
    ASSERT_TRUE(pressed(screen, QStringLiteral("Enviar un mensaje")));
    ASSERT_TRUE(pressed(screen, QStringLiteral("Guardar")));
    EXPECT_TRUE(waitUntil([&] {
        return window.host->currentText() ==
               QStringLiteral("Escribe el mensaje y elige al menos un destinatario.");
    }));
    screen->findChild<TextField*>()->setText(QStringLiteral("Las llaves están en la maceta."));

    // The picker: contacts first; a full user name finds someone who is not a contact yet.
    ASSERT_TRUE(pressed(screen, QStringLiteral("Elegir destinatarios")));
    UserPickerScreen* picker = nullptr;
    // The cast stays null until the picker is on top, so the wait also fills the pointer.
    ASSERT_TRUE(waitUntil([&] { return (picker = qobject_cast<UserPickerScreen*>(window.nav->top())); }));
    EXPECT_TRUE(waitUntil([&] { return picker->listed() == QStringList{bea.id}; }));
    ASSERT_TRUE(pressed(picker, QStringLiteral("Bea")));
    // A pressed button clicks a moment later, as it does for a person.
    EXPECT_TRUE(waitUntil([&] { return control(picker, QStringLiteral("Listo (1)")) != nullptr; }));
    const QString carlaName =
        serviceSql(QStringLiteral("select username from profiles where id = '%1'").arg(carla.id()));
    picker->findChild<TextField*>()->setText(carlaName);
    EXPECT_TRUE(waitUntil([&] { return picker->listed() == QStringList{carla.id()}; }));
    ASSERT_TRUE(pressed(picker, QStringLiteral("Carla")));
    // The choice keeps the order of picking, and Bea stays chosen although the search now lists
    // Carla alone.
    ASSERT_TRUE(waitUntil([&] { return picker->selected() == QStringList({bea.id, carla.id()}); }));
    window.shoot(QStringLiteral("user-picker-chosen"));
    // The user's own account is never offered.
    picker->findChild<TextField*>()->setText(
        serviceSql(QStringLiteral("select username from profiles where id = '%1'").arg(ana.id)));
    EXPECT_TRUE(waitUntil([&] { return picker->listed().isEmpty(); }));
    // Carla can be removed while the result list is empty, since the chosen people do not depend
    // on the search.
    ASSERT_TRUE(pressed(picker, QStringLiteral("Quitar a Carla")));
    EXPECT_TRUE(waitUntil([&] { return picker->selected() == QStringList{bea.id}; }));
    ASSERT_TRUE(pressed(picker, QStringLiteral("Listo (1)")));
    ASSERT_TRUE(waitUntil(
        [&] { return window.nav->top() == screen && screen->recipients() == QStringList{bea.id}; }));
    EXPECT_TRUE(control(screen, QStringLiteral("Destinatarios (1)")));
    EXPECT_TRUE(control(screen, QStringLiteral("Quitar a Bea")));
    window.shoot(QStringLiteral("dead-man-armed"));

    ASSERT_TRUE(pressed(screen, QStringLiteral("Guardar")));
    ASSERT_TRUE(waitUntil([&] { return control(window.nav->top(), QStringLiteral("Activar")) != nullptr; }));
    // The test never touches the number of days, so 7 is what the screen starts with.
    EXPECT_TRUE(shows(window.nav->top(), DeadManScreen::confirmation(7, true, 1, false)));
    ASSERT_TRUE(pressed(window.nav->top(), QStringLiteral("Activar")));
    ASSERT_TRUE(waitUntil([&] { return popped->done; }));
    EXPECT_EQ(window.host->currentText(), QStringLiteral("Interruptor activado"));
    const QString letters = lettersOf(ana.id);
    // No comma allows one letter or none, and the next check rules out none: together they mean
    // exactly one.
    EXPECT_EQ(letters.count(QLatin1Char(',')), 0);
    EXPECT_FALSE(letters.isEmpty());

    // Back again: all of it reads back, and saving without changes writes no second letter.
    screen = openScreen();
    EXPECT_EQ(screen->findChild<TextField*>()->text(), QStringLiteral("Las llaves están en la maceta."));
    EXPECT_EQ(screen->recipients(), QStringList{bea.id});
    EXPECT_TRUE(shows(screen, DeadManScreen::summary(7, true, 1, false)));
    ASSERT_TRUE(pressed(screen, QStringLiteral("Guardar")));
    ASSERT_TRUE(waitUntil([&] { return control(window.nav->top(), QStringLiteral("Activar")) != nullptr; }));
    ASSERT_TRUE(pressed(window.nav->top(), QStringLiteral("Activar")));
    ASSERT_TRUE(waitUntil([&] { return popped->done; }));
    // Equal ids, not just an equal count: deleting the letter and writing it again would fail
    // here.
    EXPECT_EQ(lettersOf(ana.id), letters);

    // Switched off without a message, it is saved without asking, and its letters go.
    screen = openScreen();
    // The message goes off first because its control is disabled once the main switch is off.
    ASSERT_TRUE(pressed(screen, QStringLiteral("Enviar un mensaje")));
    ASSERT_TRUE(pressed(screen, QStringLiteral("Activar interruptor")));
    ASSERT_TRUE(pressed(screen, QStringLiteral("Guardar")));
    // The screen closes with no press on "Activar" in between, which shows that no confirmation
    // was asked.
    ASSERT_TRUE(waitUntil([&] { return popped->done; }));
    EXPECT_EQ(window.host->currentText(), QStringLiteral("Interruptor desactivado"));
    EXPECT_TRUE(lettersOf(ana.id).isEmpty());
}
