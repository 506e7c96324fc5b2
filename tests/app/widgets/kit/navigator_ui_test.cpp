/*
 * Exercises a stack of routes where each push is a coroutine that finishes when its route leaves
 * the stack. The tests that look at results start the push through a helper that parks the outcome
 * in a shared slot, then act on the navigator, the route or the window and poll until the slot
 * fills. The others watch only visibility or focus. The last test drives the navigator that a
 * running VelkaroApp provides instead of building its own.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <optional>

#include "app/velkaro_app.h"
#include "app/widgets/kit/bottom_sheet_route.h"
#include "app/widgets/kit/dialog_route.h"
#include "app/widgets/kit/navigator.h"
#include "platform/async/detached.h"
#include "tests/support/test_support.h"

using testing_support::waitUntil;

namespace {

// Vetoes maybePop() through canPop(), while close() called on the route itself still ends it.
class StubbornRoute : public Route {
public:
    bool canPop() const override { return false; }
};

// The value a push completes with. Shared with the awaiting coroutine, which may resume after the
// test's frame is gone (the navigator completes its routes when it is destroyed).
struct Awaited {
    // Two levels of empty: nullopt means the push is still pending, an engaged but invalid
    // QVariant means it finished without a result.
    std::optional<QVariant> value;
};

// Both parameters are taken by value so that they live in the coroutine frame; a reference could
// dangle once the caller returns while the push is suspended.
QCoro::Task<> awaitInto(QCoro::Task<QVariant> pushed, std::shared_ptr<Awaited> out) {
    out->value = co_await pushed;
}

std::shared_ptr<Awaited> awaitPush(Navigator* nav, Route* route) {
    auto out = std::make_shared<Awaited>();
    // Callers read depth() straight after this, so the push has to reach the stack before the
    // coroutine first suspends.
    launchDetached(awaitInto(nav->push(route), out));
    return out;
}

TEST(NavigatorTest, PushCompletesWithThePopResultAndNeverPopsTheFirstRoute) {
    Navigator nav;
    nav.resize(400, 600);
    nav.show();
    const auto first = awaitPush(&nav, new Route);
    // With one route on the stack the pop is refused, so "no" is delivered to nobody and the depth
    // stays 1.
    EXPECT_FALSE(nav.maybePop(QStringLiteral("no")));
    EXPECT_EQ(nav.depth(), 1);

    auto* page = new Route;
    const auto second = awaitPush(&nav, page);
    EXPECT_EQ(nav.depth(), 2);
    EXPECT_TRUE(nav.maybePop(QStringLiteral("hecho")));
    // An ASSERT, because the next line dereferences the optional, which is undefined while it is
    // empty.
    ASSERT_TRUE(waitUntil([&] { return second->value.has_value(); }));
    EXPECT_EQ(second->value->toString(), QStringLiteral("hecho"));
    EXPECT_EQ(nav.depth(), 1);
    // Popping the second route must complete that push alone; the first is still on the stack and
    // stays pending.
    EXPECT_FALSE(first->value.has_value());
}

TEST(NavigatorTest, ARouteMayRefuseToBePopped) {
    Navigator nav;
    nav.resize(400, 600);
    const auto a = awaitPush(&nav, new Route);
    auto* stubborn = new StubbornRoute;
    const auto b = awaitPush(&nav, stubborn);
    EXPECT_FALSE(nav.maybePop());
    EXPECT_EQ(nav.top(), stubborn);
    stubborn->close(7);  // its own action still may
    ASSERT_TRUE(waitUntil([&] { return b->value.has_value(); }));
    EXPECT_EQ(b->value->toInt(), 7);
}

TEST(NavigatorTest, DestroyingAnAwaitedOverlayResumesTheAwaiter) {
    Navigator nav;
    nav.resize(400, 600);
    nav.show();
    const auto base = awaitPush(&nav, new Route);
    auto* route = new DialogRoute(QStringLiteral("¿Seguro?"));
    const auto dialog = awaitPush(&nav, route);
    EXPECT_EQ(nav.depth(), 2);
    // Deleting the route bypasses both pop and close. The awaiter must still resume, with an
    // invalid QVariant, and the stack must drop the dead pointer, taking the depth from 2 to 1.
    delete route;
    ASSERT_TRUE(waitUntil([&] { return dialog->value.has_value(); }));
    EXPECT_FALSE(dialog->value->isValid());
    EXPECT_EQ(nav.depth(), 1);
}

TEST(NavigatorTest, SeeThroughRoutesKeepThePageBelowVisibleOpaqueOnesHideIt) {
    Navigator nav;
    nav.resize(400, 600);
    nav.show();
    auto* home = new Route;
    const auto a = awaitPush(&nav, home);
    auto* sheet = new BottomSheetRoute(QStringLiteral("Opciones"));
    const auto b = awaitPush(&nav, sheet);
    EXPECT_TRUE(home->isVisible());
    EXPECT_TRUE(sheet->isVisible());
    auto* page = new Route;
    const auto c = awaitPush(&nav, page);
    // Visibility is checked once the transition has ended, as routes may still be shown while it
    // runs.
    ASSERT_TRUE(waitUntil([&] { return !nav.animating(); }));
    EXPECT_TRUE(page->isVisible());
    // The stack is home, sheet, page: the opaque page hides both routes beneath it, not just its
    // neighbour. After the pop the sheet is on top again and lets home show through.
    EXPECT_FALSE(home->isVisible());
    EXPECT_FALSE(sheet->isVisible());
    nav.pop();
    ASSERT_TRUE(waitUntil([&] { return !nav.animating(); }));
    EXPECT_TRUE(home->isVisible());
    EXPECT_TRUE(sheet->isVisible());
}

TEST(NavigatorTest, ATapOnTheBarrierDismissesWithNoResult) {
    Navigator nav;
    nav.resize(400, 600);
    nav.show();
    const auto a = awaitPush(&nav, new Route);
    auto* dialog = new DialogRoute(QStringLiteral("Título"));
    dialog->setMessage(QStringLiteral("Texto"));
    dialog->addAction(QStringLiteral("Aceptar"), true);
    const auto b = awaitPush(&nav, dialog);
    QApplication::processEvents();
    // The tap only proves something if (5, 5) lies outside the card, so the geometry is checked
    // first, after pending layout events have run.
    ASSERT_FALSE(dialog->card()->geometry().contains(QPoint(5, 5)));
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(waitUntil([&] { return b->value.has_value(); }));
    EXPECT_FALSE(b->value->isValid());
}

TEST(NavigatorTest, FocusCannotWanderBelowAnOpenDialog) {
    Navigator nav;
    nav.resize(400, 600);
    nav.show();
    QApplication::setActiveWindow(&nav);
    // hasFocus() is true only in the active window; without this wait the check on the line edit
    // would pass for the wrong reason.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&nav));
    auto* home = new Route;
    auto* below = new QLineEdit(home);
    nav.push(home);
    auto* dialog = new DialogRoute(QStringLiteral("Hola"));
    dialog->addAction(QStringLiteral("Aceptar"), true);
    nav.push(dialog);
    below->setFocus();
    EXPECT_FALSE(below->hasFocus());
    // isAncestorOf() is false for the widget itself, hence the separate comparison for focus on
    // the dialog.
    EXPECT_TRUE(dialog->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == dialog);
}

TEST(NavigatorTest, DestroyingTheNavigatorCompletesEveryAwaitedRoute) {
    // Declared outside the block so the slots can be read after the navigator is destroyed at its
    // closing brace.
    std::shared_ptr<Awaited> a, b;
    {
        Navigator nav;
        a = awaitPush(&nav, new Route);
        b = awaitPush(&nav, new DialogRoute(QStringLiteral("x")));
    }
    ASSERT_TRUE(waitUntil([&] { return a->value.has_value() && b->value.has_value(); }));
}

TEST(NavigatorTest, EscapeClosesTheTopDialogAndDoesNothingOnTheFirstRoute) {
    VelkaroApp app;
    app.resize(500, 700);
    app.show();
    QApplication::setActiveWindow(&app);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app));
    Navigator* nav = VelkaroApp::rootNavigator();
    ASSERT_NE(nav, nullptr);
    EXPECT_EQ(nav->depth(), 1);
    QTest::keyClick(&app, Qt::Key_Escape);
    EXPECT_EQ(nav->depth(), 1);
    auto* dialog = new DialogRoute(QStringLiteral("Hola"));
    dialog->addAction(QStringLiteral("Aceptar"), true);
    const auto result = awaitPush(nav, dialog);
    EXPECT_EQ(nav->depth(), 2);
    // Sent to the focused widget, as a real key press would be, with the window as fallback
    // because keyClick needs a target.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &app, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return result->value.has_value(); }));
    EXPECT_FALSE(result->value->isValid());
    EXPECT_EQ(nav->depth(), 1);
}

}  // namespace
