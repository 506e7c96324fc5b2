/*
 * Checks services that live as single shared instances, and the shake widget, from the outside.
 * The preference tests write raw keys into the shared Prefs, make the service load them and read
 * the result through its getters. Since that store outlives a test, they clear it before they
 * start and again at the end. The notification test also changes the process environment and puts
 * it back.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QProcess>
#include <QTest>

#include "app/services/call_service.h"
#include "app/services/notification_service.h"
#include "app/services/sound_prefs.h"
#include "app/widgets/common/buzz_shake.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

using testing_support::run;
using testing_support::waitUntil;

// Loads twice: from an empty store, which must give the defaults, and then with all four keys set
// to something other than the default, so a key that is not read would show.
TEST(StartupServicesTest, CallPreferencesReadWithTheirDefaults) {
    Prefs& prefs = Prefs::instance();
    prefs.clear();
    run(CallService::instance().loadPrefs());
    EXPECT_FALSE(CallService::instance().lowData());
    EXPECT_FALSE(CallService::instance().voiceDisguise());
    EXPECT_EQ(CallService::instance().avatarId(), QStringLiteral("zorro"));
    EXPECT_FALSE(CallService::instance().avatarOnStart());

    prefs.setBool(QStringLiteral("calls_low_data"), true);
    prefs.setBool(QStringLiteral("calls_voice_disguise"), true);
    prefs.setString(QStringLiteral("calls_avatar_id"), QStringLiteral("gato"));
    prefs.setBool(QStringLiteral("calls_avatar_on_start"), true);
    run(CallService::instance().loadPrefs());
    EXPECT_TRUE(CallService::instance().lowData());
    EXPECT_TRUE(CallService::instance().voiceDisguise());
    EXPECT_EQ(CallService::instance().avatarId(), QStringLiteral("gato"));
    EXPECT_TRUE(CallService::instance().avatarOnStart());
    prefs.clear();
}

TEST(StartupServicesTest, UnknownTonesFallBackToTheDefaults) {
    struct Case {
        // nullopt leaves the key unset, which is a different case from a stored name that no
        // longer exists.
        std::optional<QString> ring, tone;
        QString wantRing, wantTone;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, QStringLiteral("velkaro"), QStringLiteral("gota")},
        {QStringLiteral("borrado"), QStringLiteral("viejo"), QStringLiteral("velkaro"),
         QStringLiteral("gota")},
        {QStringLiteral("velkaro"), QStringLiteral("gota"), QStringLiteral("velkaro"),
         QStringLiteral("gota")},
    };
    int notified = 0;
    // All three cases end with the same two tones, so the count of 3 shows that load() notifies
    // each time, even when nothing changed.
    QObject::connect(&SoundPrefs::instance(), &Notifier::changed, [&] { ++notified; });
    for (const Case& c : cases) {
        Prefs::instance().clear();
        if (c.ring) Prefs::instance().setString(QStringLiteral("sound_ringtone"), *c.ring);
        if (c.tone) Prefs::instance().setString(QStringLiteral("sound_message"), *c.tone);
        run(SoundPrefs::instance().load());
        EXPECT_EQ(SoundPrefs::instance().ringtone(), c.wantRing);
        EXPECT_EQ(SoundPrefs::instance().messageTone(), c.wantTone);
    }
    EXPECT_EQ(notified, 3);
    Prefs::instance().clear();
}

// Follows a shake from start to end by sampling the child's position while events run.
TEST(StartupServicesTest, ABuzzShakesWithinBoundsAndSettlesBack) {
    auto* child = new QLabel(QStringLiteral("hola"));
    BuzzShake shake(child);
    shake.resize(200, 100);
    shake.show();
    EXPECT_EQ(child->geometry(), QRect(0, 0, 200, 100));
    BuzzShake::buzz().notifyListeners();
    // The shake must already be on when notifyListeners() returns, or the loop below would end
    // before its first sample.
    EXPECT_TRUE(shake.shaking());
    bool moved = false;
    while (shake.shaking()) {
        const QPoint p = child->pos();
        EXPECT_LE(std::abs(p.x()), BuzzShake::kMaxOffset);
        EXPECT_LE(std::abs(p.y()), BuzzShake::kMaxOffset);
        // One sample away from the origin is enough; single samples may well fall on (0, 0).
        moved = moved || !p.isNull();
        // Runs the event loop between samples, so the animation can advance and finally end the
        // loop.
        QTest::qWait(16);
    }
    EXPECT_TRUE(moved);
    EXPECT_EQ(child->geometry(), QRect(0, 0, 200, 100));
}

// Without a notification service the step still succeeds: the program runs without notifications.
TEST(StartupServicesTest, NotificationsStayOffWithoutTheDesktopService) {
    auto& notifications = NotificationService::instance();
    Prefs::instance().clear();
    Prefs::instance().setBool(QStringLiteral("notifications_previews"), false);

    // Kept to be put back at the end; an empty value is restored by unsetting the variable.
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    run(notifications.init());
    EXPECT_FALSE(notifications.ready());
    // The stored preferences are read even though init() found no service: enabled() keeps its
    // default and previews() the value set above.
    EXPECT_TRUE(notifications.enabled());
    EXPECT_FALSE(notifications.previews());

    // A session bus of our own, on which nobody offers notifications.
    QProcess bus;
    // With --nofork the daemon stays the process that bus holds, so kill() ends it. Its printed
    // address is the only way to learn where it listens.
    bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    ASSERT_TRUE(bus.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return bus.canReadLine(); }));
    // The line ends in a newline, which must not become part of the address.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.readLine().trimmed());
    run(notifications.init());
    EXPECT_FALSE(notifications.ready());
    bus.kill();
    bus.waitForFinished();
    if (address.isEmpty())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    Prefs::instance().clear();
}
