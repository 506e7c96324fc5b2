#include <gtest/gtest.h>

#include <QAccessible>

#include "app/screens/verify_screen.h"
#include "app/services/e2ee_service.h"
#include "app/widgets/common/qr_code_view.h"
#include "app/widgets/common/safety_number_view.h"
#include "app/widgets/common/trust_dots.h"
#include "tests/app/screens/screen_window.h"
#include "tests/app/services/chat_service_fixture.h"
#include "tests/peer/peer_process.h"
#include "tests/support/accessible_finder.h"

using namespace chat_fixture;
using testing_support::AccessibleFinder;
using testing_support::waitUntil;

namespace {

const QString kMark = QStringLiteral("Hemos comparado el número: marcar como verificado");
const QString kUnmark = QStringLiteral("Quitar verificación");

class VerifyScreenTest : public ChatServiceTest {
protected:
    void SetUp() override {
        ChatServiceTest::SetUp();
        VelkaroTheme::apply(VelkaroTheme::light());
    }

    // Opens the screen and waits for its first load.
    VerifyScreen* openFor(const QString& userId, const QString& name) {
        auto* screen = new VerifyScreen(userId, name);
        window.open(screen);
        EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }));
        return screen;
    }
    static bool shows(QWidget* screen, QAccessible::Role role, const QString& name) {
        return AccessibleFinder(screen).find(role, name) != nullptr;
    }
    // Presses the button and waits until the reload after it is done.
    static void press(VerifyScreen* screen, const QString& name) {
        QAccessibleInterface* button = AccessibleFinder(screen).find(QAccessible::Button, name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        bool done = false;
        const auto c = QObject::connect(screen, &VerifyScreen::refreshed, [&] { done = true; });
        AccessibleFinder::press(button);
        EXPECT_TRUE(waitUntil([&] { return done && !screen->busy(); }));
        QObject::disconnect(c);
    }
    static int filledDots(VerifyScreen* screen) {
        const auto* dots = screen->findChild<TrustDots*>();
        return dots ? TrustDots::filledDots(dots->level()) : -1;
    }

    ScreenWindow window;
};

}  // namespace

// Both sides see one number; each verifies the other; after a takeover the old verification
// reads as a changed key until it is made again.
TEST_F(VerifyScreenTest, BothSidesAgreeVerifyEachOtherAndSeeAChangedKey) {
    PeerProcess bea;
    bea.signUp(QStringLiteral("Bea"));
    const User ana = signUp(QStringLiteral("Ana"));
    run(E2eeService::instance().ensureIdentity());
    const QString anaKey = run(E2eeService::instance().myIdentityKey());

    VerifyScreen* screen = openFor(bea.id, QStringLiteral("Bea"));
    ASSERT_TRUE(screen->safetyNumber().has_value());
    EXPECT_EQ(*screen->safetyNumber(), bea.must(QStringLiteral("safety ") + ana.id));
    EXPECT_EQ(SafetyNumberView::rows(*screen->safetyNumber()).size(), 3);
    EXPECT_EQ(screen->verificationCode(),
              QStringLiteral("velkaro-verify:v1:") + ana.id + QLatin1Char(':') + anaKey);
    const auto* qr = screen->findChild<QrCodeView*>();
    ASSERT_NE(qr, nullptr);
    EXPECT_EQ(qr->text(), screen->verificationCode());
    EXPECT_EQ(screen->trust(), TrustLevel::unknown);
    EXPECT_TRUE(shows(screen, QAccessible::StaticText, QStringLiteral("No está en tus contactos")));
    EXPECT_EQ(filledDots(screen), 1);
    window.shoot(QStringLiteral("verify-unknown"));

    // Marking a stranger makes a verified contact at once.
    press(screen, kMark);
    EXPECT_EQ(screen->trust(), TrustLevel::verified);
    EXPECT_EQ(filledDots(screen), 3);
    EXPECT_TRUE(service().isContact(bea.id));
    EXPECT_EQ(window.host->currentText(), QStringLiteral("Bea verificado"));
    window.shoot(QStringLiteral("verify-verified"));

    press(screen, kUnmark);
    EXPECT_EQ(screen->trust(), TrustLevel::contact);
    EXPECT_EQ(filledDots(screen), 2);
    EXPECT_TRUE(shows(screen, QAccessible::Button, kMark));
    press(screen, kMark);
    EXPECT_EQ(screen->trust(), TrustLevel::verified);
    screen->close();

    // Bea verifies Ana's key the same way on her side.
    run(service().signOut());
    signIn(User{bea.id, bea.email});
    run(service().loadContacts());
    EXPECT_EQ(run(service().identityOf(ana.id, true)), std::optional<QString>(anaKey));
    run(service().markVerified(ana.id, anaKey));
    EXPECT_EQ(service().trustOf(ana.id), TrustLevel::verified);
    run(service().signOut());

    // Bea moves to a new device: her published key is another one now.
    PeerProcess beaLaptop;
    beaLaptop.takeOver(bea.email);
    signIn(ana);
    run(E2eeService::instance().ensureIdentity());
    run(service().loadContacts());
    screen = openFor(bea.id, QStringLiteral("Bea"));
    EXPECT_EQ(screen->trust(), TrustLevel::changed);
    EXPECT_EQ(filledDots(screen), 1);
    EXPECT_TRUE(
        shows(screen, QAccessible::StaticText, QStringLiteral("¡Su clave de seguridad ha cambiado!")));
    EXPECT_EQ(*screen->safetyNumber(), beaLaptop.must(QStringLiteral("safety ") + ana.id));
    window.shoot(QStringLiteral("verify-changed"));
    press(screen, kMark);
    EXPECT_EQ(screen->trust(), TrustLevel::verified);
}

// Where this device no longer holds the account's keys, its number would not be the one the other
// side sees: the screen says so instead of showing number, code and button.
TEST_F(VerifyScreenTest, ADeviceWithoutTheActiveKeysShowsNoNumber) {
    PeerProcess bea;
    bea.signUp(QStringLiteral("Bea"));
    const User ana = signUp(QStringLiteral("Ana"));
    run(E2eeService::instance().ensureIdentity());
    PeerProcess anaLaptop;
    anaLaptop.takeOver(ana.email);
    EXPECT_FALSE(run(E2eeService::instance().refreshOwnership()));

    VerifyScreen* screen = openFor(bea.id, QStringLiteral("Bea"));
    EXPECT_TRUE(shows(screen, QAccessible::StaticText, VerifyScreen::kElsewhereSentence));
    EXPECT_EQ(screen->findChild<QrCodeView*>(), nullptr);
    EXPECT_EQ(screen->findChild<SafetyNumberView*>(), nullptr);
    EXPECT_FALSE(shows(screen, QAccessible::Button, kMark));
    window.shoot(QStringLiteral("verify-elsewhere"));
}

// Someone who never opened the program has no keys to compare.
TEST_F(VerifyScreenTest, AUserWithoutKeysGetsTheSentenceAndNothingToMark) {
    backend_fixture::Client carla = backend_fixture::signedUpClient(QStringLiteral("Carla"));
    signUp(QStringLiteral("Ana"));
    run(E2eeService::instance().ensureIdentity());
    VerifyScreen* screen = openFor(carla.id(), QStringLiteral("Carla"));
    EXPECT_TRUE(
        shows(screen, QAccessible::StaticText,
              QStringLiteral("Carla todavía no tiene claves de cifrado. Pídele que abra Velkaro en su "
                             "dispositivo.")));
    EXPECT_FALSE(screen->safetyNumber().has_value());
    EXPECT_FALSE(shows(screen, QAccessible::Button, kMark));
}
