/*
 * Checks a process-wide count of views asking for the screen to be protected, and how that count
 * drives the main window. Protection goes on with the first request and off with the last. The
 * count and the protector are static, so each test must bring the count back to zero and undo a
 * protector it sets.
 */
#include "app/services/secure_screen.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>
#include <utility>
#include <vector>

#include "app/services/window_attention.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

using testing_support::run;

// Runs first: this system's protection has not been asked for yet in this process.
TEST(SecureScreen, ThisSystemHasNoProtectionAndSaysSoOnce) {
    testing_support::LogCapture log;
    // The second round asks again from zero, yet the log must still hold a single line.
    for (int round = 0; round < 2; ++round) {
        run(SecureScreen::enter());
        run(SecureScreen::leave());
    }
    EXPECT_EQ(
        log.lines,
        QStringList{QStringLiteral("pantalla segura: este sistema no protege la ventana de las capturas")});
}

TEST(SecureScreen, CountsMatchedRequestsAndNeverGoesBelowZero) {
    // An unmatched leave must not put the count at -1, or the next enter would bring it to 0
    // rather than 1.
    run(SecureScreen::leave());
    EXPECT_EQ(SecureScreen::count(), 0);
    run(SecureScreen::enter());
    run(SecureScreen::enter());
    run(SecureScreen::leave());
    EXPECT_EQ(SecureScreen::count(), 1) << "one view still asks";
    run(SecureScreen::leave());
    run(SecureScreen::leave());
    EXPECT_EQ(SecureScreen::count(), 0);
}

TEST(SecureScreen, TheMainWindowIsProtectedWhileAskedAndAgainWhenItsHandleIsMadeAgain) {
    QWidget window;
    // Uses the application's own name and title constants so that this widget stands for the main
    // window.
    window.setObjectName(QLatin1String(WindowAttention::kMainWindowName));
    window.setWindowTitle(QLatin1String(WindowAttention::kProductTitle));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    std::vector<std::pair<QWidget*, bool>> calls;
    SecureScreen::setProtector([&calls](QWidget* w, bool on) {
        calls.emplace_back(w, on);
        return true;
    });
    using Calls = std::vector<std::pair<QWidget*, bool>>;
    // Changing the window's flags makes Qt build a new native window.
    auto remake = [&window] {
        // The XOR flips the flag on every call, so the flags really change each time. Qt hides a
        // widget when its flags change, hence the show() after it.
        window.setWindowFlags(window.windowFlags() ^ Qt::WindowStaysOnTopHint);
        window.show();
        QCoreApplication::processEvents();
    };

    run(SecureScreen::enter());
    run(SecureScreen::enter());
    // Two requests give one call, since the second finds protection already on.
    EXPECT_EQ(calls, (Calls{{&window, true}}));
    remake();
    EXPECT_EQ(calls, (Calls{{&window, true}, {&window, true}})) << "the new handle is protected too";
    run(SecureScreen::leave());
    // One view still asks, so the first leave must not reach the protector.
    EXPECT_EQ(calls.size(), 2u);
    run(SecureScreen::leave());
    EXPECT_EQ(calls, (Calls{{&window, true}, {&window, true}, {&window, false}}));
    remake();
    EXPECT_EQ(calls.size(), 3u) << "nothing to re-apply once no view asks";
    // The protector holds a reference to the local calls, so it has to be removed before this test
    // returns.
    SecureScreen::setProtector({});
}
