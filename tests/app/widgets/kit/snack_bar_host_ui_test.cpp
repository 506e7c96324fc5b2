/*
 * Checks a message bar that is a child of a window and shows one entry at a time while the others
 * wait in order. Showing an entry on the host yields an id, the closed signal reports that id, and
 * a current id of 0 means nothing is shown. The free helpers start from a widget instead of a
 * host: showActionSnack displaces the entry on screen, showError waits its turn. Durations run on
 * real timers, so the tests spin the event loop until entries expire.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QTimer>

#include "app/widgets/kit/snack_bar_host.h"
#include "app/widgets/kit/snacks.h"
#include "platform/async/errors.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using testing_support::waitUntil;

namespace {

TEST(SnackBarHostTest, QueuesAndClosesAfterTheDuration) {
    QWidget window;
    window.resize(400, 300);
    auto* host = new SnackBarHost(&window);
    window.show();
    QList<int> closed;
    QObject::connect(host, &SnackBarHost::closed, [&](int id) { closed << id; });
    const int a = host->show({QStringLiteral("uno"), {}, {}, 50ms, false});
    const int b = host->show({QStringLiteral("dos"), {}, {}, 50ms, false});
    EXPECT_EQ(host->currentText(), QStringLiteral("uno"));
    EXPECT_EQ(host->geometry().left(), 12);
    // QRect::bottom() is top + height - 1, so a 12 px margin in a 300 px window gives 287.
    EXPECT_EQ(host->geometry().bottom(), 300 - 12 - 1);
    ASSERT_TRUE(waitUntil([&] { return closed.size() == 2; }));
    EXPECT_EQ(closed, (QList<int>{a, b}));
    EXPECT_EQ(host->currentId(), 0);
    EXPECT_FALSE(host->isVisible());
}

TEST(SnackBarHostTest, TheActionRunsAndCloses) {
    QWidget window;
    auto* host = new SnackBarHost(&window);
    window.show();
    bool ran = false;
    // At 4000 ms the entry can't expire before the click, so its closing is down to the action.
    host->show({QStringLiteral("Borrado"), QStringLiteral("Deshacer"), [&] { ran = true; }, 4000ms, true});
    QAbstractButton* action = nullptr;
    // Matched by label, so the test doesn't depend on how many buttons the bar has or on their
    // order.
    for (auto* b : host->findChildren<QAbstractButton*>())
        if (b->text() == QStringLiteral("Deshacer")) action = b;
    ASSERT_NE(action, nullptr);
    // click() emits synchronously, which is why the results are checked without waiting.
    action->click();
    EXPECT_TRUE(ran);
    EXPECT_EQ(host->currentId(), 0);
}

TEST(SnackBarHostTest, ActionSnackReplacesTheShownOneAndClosesEvenWhenPersistent) {
    QWidget window;
    auto* host = new SnackBarHost(&window);
    window.show();
    QList<int> closed;
    QObject::connect(host, &SnackBarHost::closed, [&](int id) { closed << id; });
    // Ten seconds keeps this entry from expiring during the test; its id can reach the closed list
    // early only by being replaced.
    const int old = host->show({QStringLiteral("viejo"), {}, {}, 10s, false});
    // A marker due well before the snack's own time: timers fire in the order they are due, so
    // however slow the machine, the marker must still find the snack shown.
    QStringList events;
    QTimer::singleShot(100ms, Qt::PreciseTimer, host,
                       [&] { events << QStringLiteral("marca: ") + host->currentText(); });
    showActionSnack(&window, {QStringLiteral("Enviado"), QStringLiteral("Ver"), {}, 150ms, true});
    EXPECT_EQ(host->currentText(), QStringLiteral("Enviado"));
    // Read from the host while the snack is up, since the id is needed below to tell its closing
    // from that of other entries.
    const int shown = host->currentId();
    EXPECT_EQ(closed, QList<int>{old});
    QObject::connect(host, &SnackBarHost::closed, [&](int id) {
        if (id == shown) events << QStringLiteral("cerrado");
    });
    ASSERT_TRUE(waitUntil([&] { return host->currentId() == 0; }));
    // The order is the point: the marker at 100 ms finds the snack still up, then the 150 ms
    // duration closes it although its last flag is true.
    EXPECT_EQ(events, (QStringList{QStringLiteral("marca: Enviado"), QStringLiteral("cerrado")}));
    EXPECT_EQ(closed, (QList<int>{old, shown}));
}

TEST(SnackBarHostTest, ActionSnackGoesAheadOfTheQueue) {
    QWidget window;
    auto* host = new SnackBarHost(&window);
    window.show();
    host->show({QStringLiteral("viejo"), {}, {}, 10s, false});
    host->show({QStringLiteral("en cola"), {}, {}, 10s, false});
    showActionSnack(&window,
                    {QStringLiteral("Mensaje eliminado"), QStringLiteral("Deshacer"), {}, 10s, true});
    EXPECT_EQ(host->currentText(), QStringLiteral("Mensaje eliminado"));
    auto* action = host->findChild<QAbstractButton*>();
    ASSERT_NE(action, nullptr);
    EXPECT_TRUE(action->isVisible());
    EXPECT_EQ(action->text(), QStringLiteral("Deshacer"));
    // Hiding the action snack brings up "en cola": the waiting entry survived the jump ahead, and
    // the displaced "viejo" does not return.
    host->hideCurrent();
    EXPECT_EQ(host->currentText(), QStringLiteral("en cola"));
}

TEST(SnackBarHostTest, ActionSnackLeavesAReplacementAlone) {
    QWidget window;
    auto* host = new SnackBarHost(&window);
    window.show();
    showActionSnack(&window, {QStringLiteral("primero"), QStringLiteral("Ir"), {}, 100ms, true});
    showActionSnack(&window, {QStringLiteral("segundo"), QStringLiteral("Ir"), {}, 10s, true});
    // The first one's timer fires at 100 ms and must not close the second.
    QEventLoop loop;
    // 250 ms is well past the first snack's 100 ms and far short of the second's 10 s, so if
    // "segundo" were gone here, the first one's timer would have closed it.
    QTimer::singleShot(250, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(host->currentText(), QStringLiteral("segundo"));
}

TEST(SnackBarHostTest, NoHostMeansNothingHappens) {
    QWidget lonely;
    EXPECT_EQ(SnackBarHost::of(&lonely), nullptr);
    // These two calls have no expectation of their own; the test passes if they return normally
    // without a host and with a null widget.
    showActionSnack(&lonely, {QStringLiteral("x"), {}, {}, 10ms, true});
    showActionSnack(nullptr, {QStringLiteral("x"), {}, {}, 10ms, true});
}

}  // namespace

namespace {

TEST(ShowErrorTest, QueuesTheSentenceBehindTheShownSnack) {
    QWidget window;
    auto* host = new SnackBarHost(&window);
    window.show();
    host->show({QStringLiteral("antes"), {}, {}, 10s, false});
    // The error arrives as an exception_ptr, and the UserError's own sentence becomes the snack
    // text, unchanged.
    showError(&window, std::make_exception_ptr(UserError(QStringLiteral("No se pudo guardar."))));
    EXPECT_EQ(host->currentText(), QStringLiteral("antes"));
    host->hideCurrent();
    EXPECT_EQ(host->currentText(), QStringLiteral("No se pudo guardar."));
    showError(nullptr, std::make_exception_ptr(UserError(QStringLiteral("x"))));  // no host: nothing
}

}  // namespace
