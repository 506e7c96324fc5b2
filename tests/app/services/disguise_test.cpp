/*
 * Tests the calculator disguise as a small state machine: off, on and revealed, or on and locked.
 * enable() stores a flag, a salt and a digest in Prefs, onHidden() locks, tryUnlock() reveals and
 * disable() removes the code. A second Disguise over the same Prefs plays a restart, and load()
 * has to run before it knows its state. The tests also count change notifications and check the
 * title of the main window.
 */
#include "app/services/disguise.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QWidget>

#include "app/services/window_attention.h"
#include "platform/async/errors.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

using testing_support::run;
using testing_support::waitUntil;

namespace {

// Written out here, so a changed key name in the store makes these tests fail.
const QString kOn = QStringLiteral("disguise_on");
const QString kSalt = QStringLiteral("disguise_code_salt");
const QString kHash = QStringLiteral("disguise_code_hash");

class DisguiseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Prefs is one instance shared by the whole process, so what a test stores would leak into
        // the next one without clearing on both sides.
        Prefs::instance().clear();
        QObject::connect(&disguise, &Notifier::changed, [this] { ++notified; });
    }
    void TearDown() override { Prefs::instance().clear(); }

    // Enabled with the code, then hidden once: the calculator would cover the application.
    void lockWith(const QString& code) {
        run(disguise.enable(code));
        disguise.onHidden();
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_TRUE(disguise.locked());
    }

    Disguise disguise;
    int notified = 0;
};

}  // namespace

TEST_F(DisguiseTest, EnableStoresASaltedDigestAndStaysRevealed) {
    run(disguise.enable(QStringLiteral("0420")));
    EXPECT_TRUE(disguise.on());
    // Switching on does not lock by itself; the first hide does that.
    EXPECT_FALSE(disguise.locked());
    EXPECT_EQ(notified, 1);

    Prefs& prefs = Prefs::instance();
    const QString salt = prefs.getString(kSalt).value_or(QString());
    // 22 URL-safe base64 characters plus "==" are the encoding of 16 bytes.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{22}==$")).match(salt).hasMatch())
        << salt.toStdString();
    // The digest is the SHA-256, in lower-case hex, of the salt's stored text, a colon and the
    // code. The salt is not decoded first, so another spelling of the same bytes would give
    // another digest.
    const QByteArray expected =
        QCryptographicHash::hash((salt + QStringLiteral(":0420")).toUtf8(), QCryptographicHash::Sha256)
            .toHex();
    EXPECT_EQ(prefs.getString(kHash), QString::fromLatin1(expected));
    EXPECT_EQ(prefs.getBool(kOn), true);
    for (const QString& key : prefs.keys())
        EXPECT_FALSE(prefs.getString(key).value_or(QString()).contains("0420"));

    run(disguise.enable(QStringLiteral("0420")));
    EXPECT_NE(prefs.getString(kSalt), salt) << "every switch-on draws a new salt";

    run(disguise.disable());
    EXPECT_FALSE(disguise.on());
    EXPECT_EQ(prefs.getBool(kOn), false);
    // The flag stays as false, but salt and digest go, so nothing of the old code remains to
    // compare with.
    EXPECT_FALSE(prefs.contains(kSalt));
    EXPECT_FALSE(prefs.contains(kHash));
}

TEST_F(DisguiseTest, ACodeTheCalculatorCannotTypeIsRefusedBeforeAnyWrite) {
    // Too short, too long, a letter, Arabic-Indic digits and nothing at all. The key list must be
    // empty after each, which shows that the check comes before the first write.
    for (const char* code : {"123", "123456789", "12a4", "١٢٣٤", ""}) {
        EXPECT_THROW(run(disguise.enable(QString::fromUtf8(code))), UserError) << code;
        EXPECT_TRUE(Prefs::instance().keys().isEmpty()) << code;
    }
    EXPECT_FALSE(disguise.on());
}

TEST_F(DisguiseTest, OnlyTheExactCodeUnlocks) {
    lockWith(QStringLiteral("0042"));
    // The code is compared as text, not as a number: "42" and "042" have the same value as "0042"
    // and are still refused. Spaces and line breaks are not trimmed either.
    const char* wrong[] = {"42", "042", "00420", "0043", "", "abcd", "0042\n", " 0042", "00 42", "123456789"};
    for (const char* code : wrong) {
        EXPECT_FALSE(disguise.tryUnlock(QString::fromUtf8(code))) << code;
        EXPECT_TRUE(disguise.locked());
    }
    EXPECT_FALSE(disguise.tryUnlock(QStringLiteral("００４２"))) << "only ASCII digits";
    // Enabling and locking have already notified, so only the difference counts.
    const int before = notified;
    EXPECT_TRUE(disguise.tryUnlock(QStringLiteral("0042")));
    EXPECT_FALSE(disguise.locked());
    EXPECT_EQ(notified, before + 1);
    EXPECT_TRUE(disguise.tryUnlock(QStringLiteral("0042"))) << "the code stays right while revealed";

    Prefs::instance().remove(kSalt);
    // The salt is looked up in the store at each attempt, so removing it shuts out even an
    // instance that accepted the code a moment ago.
    EXPECT_FALSE(disguise.tryUnlock(QStringLiteral("0042"))) << "no salt, no way in";
}

TEST_F(DisguiseTest, NothingUnlocksBeforeTheStoreIsLoaded) {
    run(disguise.enable(QStringLiteral("1234")));
    // Shares the stored values with the first instance but has not read them, so it must refuse
    // even the right code.
    Disguise fresh;
    EXPECT_FALSE(fresh.on());
    EXPECT_FALSE(fresh.tryUnlock(QStringLiteral("1234")));
    run(fresh.load());
    EXPECT_TRUE(fresh.locked()) << "a start with the disguise on comes up locked";
    EXPECT_TRUE(fresh.tryUnlock(QStringLiteral("1234")));
}

TEST_F(DisguiseTest, HidingRelocksOnlyARevealedDisguise) {
    run(disguise.load());
    EXPECT_FALSE(disguise.locked());
    disguise.onHidden();
    EXPECT_FALSE(disguise.locked()) << "off: nothing to cover";

    run(disguise.enable(QStringLiteral("5555")));
    notified = 0;
    disguise.onHidden();
    disguise.onHidden();
    EXPECT_TRUE(disguise.locked());
    // The second hide finds the disguise already locked and stays silent.
    EXPECT_EQ(notified, 1);

    run(disguise.disable());
    EXPECT_FALSE(disguise.locked());
    // With the disguise off, even the former code is refused.
    EXPECT_FALSE(disguise.tryUnlock(QStringLiteral("5555")));
}

TEST_F(DisguiseTest, WindowTitleFollowsTheStateAndIsAppliedAgainLater) {
    QWidget window;
    // The window is not handed to the disguise; this object name is what marks it as the main
    // window.
    window.setObjectName(QString::fromLatin1(WindowAttention::kMainWindowName));
    window.setWindowTitle(QStringLiteral("Velkaro"));

    run(disguise.enable(QStringLiteral("2468")));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Calculadora"));
    run(disguise.disable());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Velkaro"));

    // Both delayed passes read the state when they run, so the first one already writes the
    // title of the last state.
    window.setWindowTitle(QStringLiteral("sin tocar"));
    // Nothing changes the state here, so only a delayed pass from the calls above can replace this
    // title. Waiting lets the event loop run it.
    ASSERT_TRUE(waitUntil([&] { return window.windowTitle() != QStringLiteral("sin tocar"); }));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Velkaro"));

    run(disguise.enable(QStringLiteral("2468")));
    Disguise restarted;
    run(restarted.load());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Calculadora"));
}
