/*
 * Drives the whole application window through appearance changes and Escape presses, and checks
 * the zoom limits of the image viewer by itself. The settings live in process-wide singletons, so
 * the app tests clear the preferences at both ends and undo the settings they changed before
 * finishing. Asynchronous calls go through run(), and their effects are then read from the
 * application palette, a signal counter or the depth of the root navigator.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "app/app_palette.h"
#include "app/bubble_color.h"
#include "app/screens/calc_gate.h"
#include "app/services/disguise.h"
#include "app/services/wallpaper.h"
#include "app/theme_controller.h"
#include "app/theme_palette.h"
#include "app/velkaro_app.h"
#include "app/widgets/common/image_viewer.h"
#include "app/widgets/kit/dialog_route.h"
#include "app/widgets/kit/navigator.h"
#include "app/widgets/kit/snack_bar_host.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

using testing_support::run;

namespace {

TEST(VelkaroAppTest, AppearanceChangesReapplyTheThemeAndKeepTheRoutes) {
    Prefs::instance().clear();
    VelkaroApp app;
    app.resize(600, 500);
    app.show();
    Navigator* nav = VelkaroApp::rootNavigator();
    ASSERT_NE(nav, nullptr);
    EXPECT_NE(app.findChild<SnackBarHost*>(), nullptr);
    auto* page = new Route;
    nav->push(page);
    int applied = 0;
    QObject::connect(&app, &VelkaroApp::themeApplied, [&] { ++applied; });

    run(ThemeController::instance().set(ThemeMode::Dark));
    EXPECT_EQ(QApplication::palette().color(QPalette::Window).rgba(), paletteById("velkaro").backgroundDark);
    run(ThemePalette::instance().set(QStringLiteral("flor")));
    EXPECT_EQ(QApplication::palette().color(QPalette::Window).rgba(), paletteById("flor").backgroundDark);
    run(BubbleColor::instance().set(2));
    // One signal for each of the three changes above: mode, palette and bubble colour.
    EXPECT_EQ(applied, 3);
    EXPECT_EQ(nav->top(), page);  // the user stays where they were

    run(WallpaperController::instance().load());
    run(WallpaperController::instance().set(std::nullopt, QStringLiteral("preset:aurora")));
    EXPECT_EQ(applied, 3);  // a wallpaper alone does not touch the theme

    // The controllers outlive this app object, so mode, palette and bubble are put back for the
    // tests that follow.
    run(ThemeController::instance().set(ThemeMode::System));
    EXPECT_GT(QApplication::palette().color(QPalette::Window).lightness(), 128);  // light off Windows
    run(ThemePalette::instance().set(QStringLiteral("velkaro")));
    run(BubbleColor::instance().set(0));
    Prefs::instance().clear();
}

TEST(VelkaroAppTest, EscapeClosesTheTopRouteButNothingBehindTheCalculator) {
    Prefs::instance().clear();
    run(Disguise::instance().load());
    VelkaroApp app;
    app.resize(480, 700);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    app.activateWindow();
    Navigator* nav = VelkaroApp::rootNavigator();
    ASSERT_EQ(nav->depth(), 1);
    QTest::keyClick(&app, Qt::Key_Escape);
    EXPECT_EQ(nav->depth(), 1);  // the first route stays

    nav->push(new DialogRoute(QStringLiteral("Uno")));
    ASSERT_EQ(nav->depth(), 2);
    QTest::keyClick(&app, Qt::Key_Escape);
    // The route may close after the key event has returned, so the depth is polled instead of read
    // once.
    EXPECT_TRUE(testing_support::waitUntil([&] { return nav->depth() == 1; }));

    nav->push(new DialogRoute(QStringLiteral("Dos")));
    run(Disguise::instance().enable(QStringLiteral("1234")));
    Disguise::instance().onHidden();
    auto* gate = app.findChild<CalcGate*>();
    // The calculator does not have to exist as soon as onHidden() returns. Pressing Escape before
    // it is up would test the dialog instead.
    ASSERT_TRUE(testing_support::waitUntil([&] { return gate->calculator() != nullptr; }));
    QTest::keyClick(&app, Qt::Key_Escape);
    // There is no condition to poll for when nothing should happen, so a fixed wait gives a wrong
    // pop time to show.
    QTest::qWait(100);
    EXPECT_EQ(nav->depth(), 2);  // the dialog behind the calculator is untouched
    run(Disguise::instance().disable());
    Prefs::instance().clear();
}

TEST(ImageViewerTest, ZoomStaysBetweenFitAndFiveTimes) {
    ImageViewer viewer(QString(), QStringLiteral("Foto"));
    viewer.resize(400, 400);
    QImage picture(200, 100, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    viewer.setImage(picture);
    viewer.show();
    viewer.zoomBy(100);
    EXPECT_DOUBLE_EQ(viewer.zoom(), ImageViewer::kMaxZoom);
    // Factors multiply the current zoom and the result is clamped: 1 times 100 stops at the
    // maximum, a tiny factor stops at 1, and 1 times 2 gives 2.
    viewer.zoomBy(0.001);
    EXPECT_DOUBLE_EQ(viewer.zoom(), 1.0);
    viewer.zoomBy(2);
    EXPECT_DOUBLE_EQ(viewer.zoom(), 2.0);
}

}  // namespace
