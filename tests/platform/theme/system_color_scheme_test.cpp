#include "platform/theme/system_color_scheme.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>

#include "tests/support/test_support.h"

using testing_support::waitUntil;

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");

// The desktop portal's settings object as desktops publish it: Read answers with the value
// wrapped in one variant more than SettingChanged carries.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    uint scheme = 0;

public slots:
    QDBusVariant Read(const QString& space, const QString& key) {
        const QVariant value =
            space == QStringLiteral("org.freedesktop.appearance") && key == QStringLiteral("color-scheme")
                ? QVariant::fromValue(scheme)
                : QVariant();
        return QDBusVariant(QVariant::fromValue(QDBusVariant(value)));
    }
};

// A private bus of its own, so the test never reads or changes the desktop's settings.
class SystemColorSchemeTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                     QStringLiteral("--print-address")});
        ASSERT_TRUE(daemon.waitForStarted()) << "dbus-daemon is needed";
        ASSERT_TRUE(waitUntil([&] { return daemon.canReadLine(); }));
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        ASSERT_FALSE(address.isEmpty());
    }
    void TearDown() override {
        QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
        daemon.kill();
        daemon.waitForFinished();
    }

    QDBusConnection publishPortal() {
        QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("portal"));
        EXPECT_TRUE(bus.registerObject(kPath, &portal, QDBusConnection::ExportAllSlots));
        EXPECT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
        return bus;
    }
    static void announce(QDBusConnection& bus, const QString& key, uint scheme) {
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
        signal << QStringLiteral("org.freedesktop.appearance") << key
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
        ASSERT_TRUE(bus.send(signal));
    }

    QProcess daemon;
    QString address;
    FakePortal portal;
};

TEST_F(SystemColorSchemeTest, FollowsThePortalsColorScheme) {
    portal.scheme = 1;  // prefer dark
    QDBusConnection bus = publishPortal();
    SystemColorScheme scheme(address);
    EXPECT_FALSE(scheme.prefersDark());  // asked without waiting: light until the answer comes
    EXPECT_TRUE(waitUntil([&] { return scheme.prefersDark(); }));

    // Every change as it came: another setting and "no preference" must not read as dark.
    QList<bool> seen;
    QObject::connect(&scheme, &SystemColorScheme::changed, [&] { seen << scheme.prefersDark(); });
    announce(bus, QStringLiteral("color-scheme"), 2);  // prefer light
    announce(bus, QStringLiteral("contrast"), 1);
    announce(bus, QStringLiteral("color-scheme"), 0);  // no preference
    announce(bus, QStringLiteral("color-scheme"), 1);  // prefer dark
    EXPECT_TRUE(waitUntil([&] { return seen.size() >= 2; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, (QList<bool>{false, true}));
    EXPECT_TRUE(scheme.prefersDark());
}

// Without a portal the scheme is light; one that starts later is still followed.
TEST_F(SystemColorSchemeTest, APortalThatStartsLaterIsFollowed) {
    SystemColorScheme scheme(address);
    QSignalSpy changes(&scheme, &SystemColorScheme::changed);
    QDBusConnection bus = publishPortal();
    EXPECT_FALSE(scheme.prefersDark());
    announce(bus, QStringLiteral("color-scheme"), 1);
    EXPECT_TRUE(waitUntil([&] { return scheme.prefersDark(); }));
    EXPECT_EQ(changes.size(), 1);
}

}  // namespace

#include "system_color_scheme_test.moc"
