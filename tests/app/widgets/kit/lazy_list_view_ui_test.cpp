/*
 * Drives LazyListView in real windows and checks what stays still when content changes, how
 * scrolling lands, what gestures and keys trigger, when heights are measured again, and what
 * assistive tools see. All tests but the one on font and style changes build a ListFixture, act on
 * its view through calls or synthesized events, and read back the view's geometry or the presses
 * and swipes recorded by the delegate. Offsets count from the anchored end, the top or the bottom
 * depending on direction, so offset 0 shows row 0 either way. Model changes are followed by event
 * processing before anything is checked.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QStringListModel>
#include <QTest>
#include <QWheelEvent>
#include <memory>

#include "app/widgets/kit/keyed_list_model.h"
#include "app/widgets/kit/lazy_list_view.h"
#include "tests/support/accessible_finder.h"
#include "tests/support/demo_row_delegate.h"
#include "tests/support/test_support.h"

using testing_support::AccessibleFinder;
using testing_support::waitUntil;
using Direction = LazyListView::Direction;

namespace {

constexpr int kWidth = 420;
constexpr int kHeight = 600;

const QString kLong = QStringLiteral(
    "Este mensaje es bastante más largo que el resto, porque tiene que ocupar varias líneas del "
    "globo para que la fila crezca de verdad cuando cambia su contenido, como pasa con una foto.");

// A list in a window of its own, over a keyed model of demo rows.
struct ListFixture {
    explicit ListFixture(Direction direction, int rows,
                         DemoRowDelegate::Look look = DemoRowDelegate::Look::Bubbles)
        : delegate(look) {
        items = look == DemoRowDelegate::Look::Bubbles ? DemoRowDelegate::conversation(rows)
                                                       : DemoRowDelegate::contacts(rows);
        model.setItems(items);
        // The view belongs to the window and is freed with it. There is no layout between them, so
        // resizing the window leaves the view as it is and both need their size set.
        view = new LazyListView(&window);
        view->setDirection(direction);
        view->setContentPadding(8, 8);
        view->setDelegate(&delegate);
        view->setModel(&model);
        window.resize(kWidth, kHeight);
        view->resize(kWidth, kHeight);
        window.show();
        window.activateWindow();
        (void)QTest::qWaitForWindowActive(&window);
        QApplication::processEvents();
    }

    // Keeps items equal to what the model was last given, so a test can copy it, edit the copy and
    // apply that as the next state.
    void apply(const QList<KeyedItem>& next) {
        items = next;
        model.setItems(items);
        QApplication::processEvents();
    }
    QString rowAtY(int y) const { return view->rowAt(QPoint(kWidth / 2, y)); }
    // The row touching the anchored edge of the viewport and the one at the far edge.
    QString startEdgeRow() const {
        // Steps over the 8 pixels of content padding: in a top-down list at its end, row 0 starts
        // at y = 8. From the bottom of 600 pixels the point is 591, the last line of row 0.
        return rowAtY(view->direction() == Direction::TopDown ? 9 : view->viewport()->height() - 9);
    }
    QString farEdgeRow() const {
        return rowAtY(view->direction() == Direction::TopDown ? view->viewport()->height() - 1 : 0);
    }
    // Region rectangles are relative to their row, hence the shift by the row's top left corner. A
    // key that matches no region, such as the usual empty one, gives the centre of the whole row.
    QPoint centerOf(const QString& row, const QString& region = {}) const {
        const QRect rect = view->rowRect(row);
        for (const auto& r : view->regionsOf(row))
            if (r.key == region) return r.rect.translated(rect.topLeft()).center();
        return rect.center();
    }
    // Sends the event straight to the viewport and returns once it is handled. As in real Qt
    // events, a release must pass no held buttons, and a move passes no button but keeps the left
    // one held.
    void mouse(QEvent::Type type, const QPoint& at, Qt::MouseButton button = Qt::LeftButton,
               Qt::MouseButtons held = Qt::LeftButton) {
        QMouseEvent event(type, at, view->viewport()->mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &event);
    }

    QWidget window;
    KeyedListModel model;
    DemoRowDelegate delegate;
    LazyListView* view = nullptr;
    QList<KeyedItem> items;
};

// ---- what stays on screen --------------------------------------------------------------------

enum class Change {
    // "End" is the anchored end, where row 0 lies, and "far end" is behind the last row. The near
    // side is what has been scrolled past at the anchored edge, the far side what lies beyond the
    // opposite edge.
    AddedAtEnd,
    HundredAtFarEnd,
    FarSideHeight,
    NearSideHeight,
    AnchorRemoved,
    Width,
    Reload
};

struct AnchorCase {
    const char* name;
    Direction direction;
    // True leaves the list at offset 0, false scrolls it away first.
    bool atEnd;
    Change change;
};

class AnchoringTest : public ::testing::TestWithParam<AnchorCase> {};

// Notes the rows at both edges and a witness in the middle, applies one change, and compares. A
// view at the anchored end has to follow new content; a view scrolled away has to keep the witness
// on the same pixel.
TEST_P(AnchoringTest, WhatIsShownStaysUnlessTheViewWasAtTheAnchoredEnd) {
    const AnchorCase c = GetParam();
    ListFixture f(c.direction, 400);
    // Far enough in that rows lie beyond both edges of the viewport, which the changes on the near
    // and far side rely on.
    if (!c.atEnd) f.view->setOffset(4000);
    ASSERT_EQ(f.view->isAtEnd(), c.atEnd);

    const QString start = f.startEdgeRow();
    // Taken at the very edge, without stepping over the padding. It is used only for the width
    // change away from the end, where rows and not padding reach the edge.
    const QString startExact = f.rowAtY(c.direction == Direction::TopDown ? 0 : kHeight - 1);
    const QString far = f.farEdgeRow();
    const int startRow = f.view->rowOf(start);
    const int farRow = f.view->rowOf(far);
    // Ensures there are enough rows between the edges for the middle one to differ from the row at
    // the start edge, which some cases remove.
    ASSERT_GE(farRow, startRow + 4);
    // A row in the middle of the viewport that no change touches.
    const QString witness = f.rowAtY(kHeight / 2);
    const int witnessTop = f.view->rowRect(witness).top();

    QList<KeyedItem> next = f.items;
    // Changes the value and keeps the id, so the model sees the same row with new content. The
    // voice entry is removed so that the long text is what decides the height.
    auto grow = [&](int row) {
        QVariantMap v = next[row].value.toMap();
        v[QStringLiteral("text")] = kLong;
        v.remove(QStringLiteral("voice"));
        next[row].value = v;
    };
    switch (c.change) {
        case Change::AddedAtEnd:
            // Index 0 is the newest row, so adding at the anchored end means prepending in both
            // directions.
            next.prepend({QStringLiteral("nuevo"),
                          QVariantMap{{QStringLiteral("text"), QStringLiteral("Acaba de llegar")},
                                      {QStringLiteral("author"), QStringLiteral("Marta")}}});
            break;
        case Change::HundredAtFarEnd:
            next += DemoRowDelegate::conversation(100, QStringLiteral("viejo"));
            break;
        case Change::FarSideHeight:
            grow(farRow + 2);
            break;
        case Change::NearSideHeight:
            grow(c.atEnd ? 0 : startRow - 2);  // at the end nothing lies beyond: the end row itself grows
            break;
        case Change::AnchorRemoved:
            next.removeAt(startRow);
            break;
        case Change::Reload:
            // Two rows from beyond the far edge move to the anchored end, one row beyond the near edge goes.
            next.move(farRow + 3, 0);
            // The same index again: the first move pushed every row before it up by one, so farRow
            // + 3 now holds what used to be farRow + 2. Both rows come from beyond the far edge.
            next.move(farRow + 3, 0);
            next.removeAt(c.atEnd ? farRow + 6 : startRow);  // the old startRow - 2
            break;
        case Change::Width:
            break;
    }
    if (c.change == Change::Width) {
        // A viewport 140 pixels narrower wraps texts anew and alters heights throughout, so no row
        // in the middle can keep its pixel. Only the row at the anchored edge is expected to stay.
        f.view->resize(kWidth - 140, kHeight);
        QApplication::processEvents();
    } else {
        f.apply(next);
    }

    // Sticking to the end means the offset remains 0 and the row now first in the model is at the
    // edge, for instance the one just added, or m1 after m0 was removed.
    if (c.atEnd) {
        EXPECT_EQ(f.view->offset(), 0);
        EXPECT_EQ(f.startEdgeRow(), f.model.items().first().id);
    } else if (c.change == Change::Width) {
        EXPECT_EQ(f.rowAtY(c.direction == Direction::TopDown ? 0 : kHeight - 1), startExact);
    } else {
        EXPECT_EQ(f.view->rowRect(witness).top(), witnessTop);
        EXPECT_FALSE(f.view->isAtEnd());
    }
}

// Two directions, at the end or away from it, and seven changes make 28 cases.
std::vector<AnchorCase> anchorCases() {
    const std::pair<const char*, Change> changes[] = {{"AddedAtEnd", Change::AddedAtEnd},
                                                      {"HundredAtFarEnd", Change::HundredAtFarEnd},
                                                      {"FarSideHeight", Change::FarSideHeight},
                                                      {"NearSideHeight", Change::NearSideHeight},
                                                      {"AnchorRemoved", Change::AnchorRemoved},
                                                      {"Width", Change::Width},
                                                      {"Reload", Change::Reload}};
    std::vector<AnchorCase> cases;
    for (Direction d : {Direction::BottomUp, Direction::TopDown})
        for (bool atEnd : {true, false})
            for (const auto& [name, change] : changes) cases.push_back({name, d, atEnd, change});
    return cases;
}

// Joins the three parts into names such as BottomUpAwayReload, unique because each combination
// occurs once.
INSTANTIATE_TEST_SUITE_P(Changes, AnchoringTest, ::testing::ValuesIn(anchorCases()), [](const auto& info) {
    return std::string(info.param.direction == Direction::BottomUp ? "BottomUp" : "TopDown") +
           (info.param.atEnd ? "AtEnd" : "Away") + info.param.name;
});

// ---- position --------------------------------------------------------------------------------

TEST(LazyListViewTest, BottomUpStartsWithTheNewestRowAtTheBottomAndLaysOutOnlyNearRows) {
    ListFixture f(Direction::BottomUp, 10000);
    EXPECT_EQ(f.view->offset(), 0);
    EXPECT_EQ(f.startEdgeRow(), QStringLiteral("m0"));
    // QRect::bottom() is the last line inside the rectangle, so 8 pixels of padding in a height of
    // 600 put it at 591.
    EXPECT_EQ(f.view->rowRect(QStringLiteral("m0")).bottom(), kHeight - 1 - 8);
    EXPECT_TRUE(f.view->isRowLaidOut(QStringLiteral("m10")));
    EXPECT_FALSE(f.view->isRowLaidOut(QStringLiteral("m500")));
    // The extent covers all rows although few are laid out; it has to exceed 400,000 pixels, or 40
    // for each row.
    EXPECT_GT(f.view->maximumExtent(), 10000 * 40);
}

TEST(LazyListViewTest, AJumpLandsTheRowAtTheAskedFractionOfTheViewport) {
    for (Direction d : {Direction::BottomUp, Direction::TopDown}) {
        ListFixture f(d, 10000);
        // Jumps are animated unless the third argument is false, so the position may be read only
        // after the animation has ended. The fraction counts from the top in both directions: 0.4
        // x 600 puts the row's top at 240, give or take a pixel. An unknown id is refused with
        // false.
        ASSERT_TRUE(f.view->scrollToRow(QStringLiteral("m5000"), 0.4));
        EXPECT_TRUE(f.view->isAnimating());
        ASSERT_TRUE(waitUntil([&] { return !f.view->isAnimating(); }));
        EXPECT_TRUE(f.view->isRowLaidOut(QStringLiteral("m5000")));
        EXPECT_NEAR(f.view->rowRect(QStringLiteral("m5000")).top(), 0.4 * kHeight, 1.0);
        EXPECT_FALSE(f.view->scrollToRow(QStringLiteral("nadie")));

        f.view->scrollToEnd();
        ASSERT_TRUE(waitUntil([&] { return !f.view->isAnimating(); }));
        EXPECT_TRUE(f.view->isAtEnd());
        EXPECT_EQ(f.startEdgeRow(), QStringLiteral("m0"));
    }
}

TEST(LazyListViewTest, TheFarEndCallbackRunsOncePerApproach) {
    ListFixture f(Direction::BottomUp, 300);
    int calls = 0;
    // Asks for a call once less than about 800 pixels remain to the far end.
    f.view->setFarEndCallback(800, [&] { ++calls; });
    // Steps towards a goal read afresh each step: measuring rows on the way moves the far end.
    auto scrollUntil = [&](const std::function<qreal()>& goal) {
        // The limit on steps keeps the test from running forever should the goal keep moving away.
        for (int i = 0; i < 2000; ++i) {
            const qreal at = f.view->offset();
            const qreal to = std::max<qreal>(0, goal());
            if (std::abs(to - at) < 1) return;
            // At most 150 pixels at a time, with events handled in between, so the rows passed are
            // measured as in ordinary scrolling.
            f.view->setOffset(at + std::clamp(to - at, -150.0, 150.0));
            QApplication::processEvents();
        }
        FAIL() << "did not get there";
    };
    auto remaining = [&](qreal distance) {
        return [&f, distance] { return f.view->maximumExtent() - distance; };
    };
    // With 900 pixels left nothing is called, with 700 the first call comes, and going on to the
    // very end adds none. Returning to the start arms the callback again, so the second approach
    // makes it two.
    scrollUntil(remaining(900));
    EXPECT_EQ(calls, 0);
    scrollUntil(remaining(700));
    EXPECT_EQ(calls, 1);
    scrollUntil(remaining(0));
    EXPECT_EQ(calls, 1);
    scrollUntil([] { return 0.0; });
    scrollUntil(remaining(0));
    EXPECT_EQ(calls, 2);
}

TEST(LazyListViewTest, WideViewsKeepRowsAtTheCapAndCentred) {
    ListFixture f(Direction::BottomUp, 50);
    f.view->setWidthCap(900, 940);
    // At 940 the rows still fill the viewport. One pixel more brings in the cap of 900: (941 -
    // 900) / 2 is rounded down to 20, leaving rows 901 wide, and at 1300 the margin is 200.
    struct Width {
        int viewport;
        int margin;
    } widths[] = {{940, 0}, {941, 20}, {1300, 200}};
    for (const auto& w : widths) {
        // The scroll bar may take part of the width, so its share is added to give the viewport
        // itself exactly the width of the case.
        const int bar = f.view->width() - f.view->viewport()->width();
        f.window.resize(w.viewport + bar, kHeight);
        f.view->resize(w.viewport + bar, kHeight);
        QApplication::processEvents();
        EXPECT_EQ(f.view->sideMargin(), w.margin) << w.viewport;
        EXPECT_EQ(f.view->rowRect(QStringLiteral("m0")).left(), w.margin) << w.viewport;
        EXPECT_EQ(f.view->rowRect(QStringLiteral("m0")).width(), w.viewport - 2 * w.margin) << w.viewport;
    }
}

TEST(LazyListViewTest, WheelingOnPastTheStartIsReportedOnce) {
    ListFixture f(Direction::BottomUp, 50);
    int pulls = 0;
    QObject::connect(f.view, &LazyListView::pulledPastStart, [&] { ++pulls; });
    // The distance goes into the pixel delta and the angle delta is zero, as a touchpad may report
    // it, so dy is in pixels.
    auto wheel = [&](int dy) {
        const QPoint at(kWidth / 2, kHeight / 2);
        QWheelEvent event(at, f.view->viewport()->mapToGlobal(at), QPoint(0, dy), QPoint(0, 0), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(f.view->viewport(), &event);
    };
    wheel(120);  // towards older rows
    EXPECT_GT(f.view->offset(), 0);
    f.view->setOffset(0);
    // Six events of 40 pixels against the start belong to one pull and must give one signal, with
    // the offset held at 0.
    for (int i = 0; i < 6; ++i) wheel(-40);  // on past the newest row
    EXPECT_EQ(f.view->offset(), 0);
    EXPECT_EQ(pulls, 1);
}

// ---- input -----------------------------------------------------------------------------------

TEST(LazyListViewTest, KeysMoveTheFocusedRowAndRunItsActions) {
    ListFixture f(Direction::BottomUp, 300);
    f.view->setFocus();
    f.view->setFocusedRow(QStringLiteral("m5"));
    ASSERT_TRUE(f.view->hasFocus());
    // The steps run in sequence, each starting from the focus the previous one left, so inserting
    // or removing one affects those after it.
    struct Step {
        int key;
        Qt::KeyboardModifiers modifiers;
        const char* row;     // focused row afterwards
        const char* region;  // focused region afterwards
        int presses;         // presses recorded so far
    } steps[] = {
        {Qt::Key_Up, Qt::NoModifier, "m6", "", 0},  // up is towards older rows in a bottom-up list
        {Qt::Key_Down, Qt::NoModifier, "m5", "", 0},
        {Qt::Key_End, Qt::NoModifier, "m0", "", 0},
        {Qt::Key_Home, Qt::NoModifier, "m299", "", 0},
        {Qt::Key_Down, Qt::NoModifier, "m298", "", 0},
        {Qt::Key_Tab, Qt::NoModifier, "m298", "avatar", 0},
        {Qt::Key_Return, Qt::NoModifier, "m298", "avatar", 1},
        {Qt::Key_Backtab, Qt::ShiftModifier, "m298", "", 1},
        {Qt::Key_Return, Qt::NoModifier, "m298", "", 2},
        {Qt::Key_Menu, Qt::NoModifier, "m298", "", 3},
        {Qt::Key_F10, Qt::ShiftModifier, "m298", "", 4},
    };
    for (const auto& s : steps) {
        QTest::keyClick(f.view, Qt::Key(s.key), s.modifiers);
        QApplication::processEvents();
        EXPECT_EQ(f.view->focusedRow(), QString::fromLatin1(s.row)) << s.key;
        EXPECT_EQ(f.view->focusedRegion(), QString::fromLatin1(s.region)) << s.key;
        // An ASSERT, because the loop further down reads the recorded presses by index.
        ASSERT_EQ(f.delegate.presses.size(), s.presses) << s.key;
        // Moving the focus must scroll as well: Home goes from m0 to m299, which was far outside
        // the viewport.
        EXPECT_TRUE(f.view->viewport()->rect().contains(f.view->rowRect(f.view->focusedRow()).center()))
            << s.key;
    }
    using K = RowPressKind;
    // In order: Return on the avatar, Return on the row itself, the menu key, and Shift+F10, which
    // counts as a secondary press just like the menu key.
    const std::pair<K, const char*> expected[] = {
        {K::Press, "avatar"}, {K::Press, ""}, {K::SecondaryPress, ""}, {K::SecondaryPress, ""}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(f.delegate.presses[i].kind, expected[i].first) << i;
        EXPECT_EQ(f.delegate.presses[i].regionKey, QString::fromLatin1(expected[i].second)) << i;
        EXPECT_EQ(f.delegate.presses[i].rowId, QStringLiteral("m298"));
    }

    // A page has to skip more than three rows, and upwards in a bottom-up list means towards
    // higher row numbers.
    f.view->setFocusedRow(QStringLiteral("m150"));
    const int before = f.view->rowOf(f.view->focusedRow());
    QTest::keyClick(f.view, Qt::Key_PageUp);
    EXPECT_GT(f.view->rowOf(f.view->focusedRow()), before + 3);
}

enum class Gesture { Click, LongPress, DoubleClick, RightClick, SwipeRight, SwipeTooShort };

struct PointerCase {
    const char* name;
    Gesture gesture;
    const char* row;
    const char* region;
    std::optional<RowPressKind> kind;  // none: nothing is pressed
    int swipe;                         // direction reported, 0 for none
};

class PointerTest : public ::testing::TestWithParam<PointerCase> {};

// Performs one gesture on a row or one of its regions and checks that it leads to a single press,
// a single swipe or nothing, and that the row ends where it began.
TEST_P(PointerTest, SynthesizedGesturesReachTheirRegion) {
    const PointerCase c = GetParam();
    ListFixture f(Direction::BottomUp, 60);
    const QString row = QString::fromLatin1(c.row);
    const QString region = QString::fromLatin1(c.region);
    // Jumps without animation so that the row's rectangle is valid at once, and places the row
    // well inside the viewport, with room for the gesture.
    ASSERT_TRUE(f.view->scrollToRow(row, 0.4, false));
    ASSERT_TRUE(region.isEmpty() || !f.centerOf(row, region).isNull());
    const QPoint at = f.centerOf(row, region);
    const QRect before = f.view->rowRect(row);
    switch (c.gesture) {
        case Gesture::Click:
            f.mouse(QEvent::MouseButtonPress, at);
            f.mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
            break;
        case Gesture::LongPress:
            f.mouse(QEvent::MouseButtonPress, at);
            // Held longer than the view's long-press delay, so the press has been reported by the
            // time the button goes up, and the release must not add a click.
            QTest::qWait(650);
            f.mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
            break;
        case Gesture::DoubleClick:
            // Qt delivers the second press of a double click as a double-click event of its own,
            // between two releases. One double press is expected, with no single press before it.
            f.mouse(QEvent::MouseButtonPress, at);
            f.mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
            f.mouse(QEvent::MouseButtonDblClick, at);
            f.mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
            break;
        case Gesture::RightClick:
            f.mouse(QEvent::MouseButtonPress, at, Qt::RightButton, Qt::RightButton);
            f.mouse(QEvent::MouseButtonRelease, at, Qt::RightButton, Qt::NoButton);
            break;
        case Gesture::SwipeRight:
        case Gesture::SwipeTooShort: {
            // Moves in steps of 10 pixels, like a real drag: nine steps to 90 trigger the swipe,
            // three steps to 30 don't.
            const int reach = c.gesture == Gesture::SwipeRight ? 90 : 30;
            f.mouse(QEvent::MouseButtonPress, at);
            for (int dx = 10; dx <= reach; dx += 10)
                f.mouse(QEvent::MouseMove, at + QPoint(dx, 2), Qt::NoButton);
            f.mouse(QEvent::MouseButtonRelease, at + QPoint(reach, 2), Qt::LeftButton, Qt::NoButton);
            break;
        }
    }
    QTest::qWait(QApplication::doubleClickInterval() +
                 300);  // a pending single press and the spring-back end

    if (c.kind) {
        ASSERT_EQ(f.delegate.presses.size(), 1);
        const RowPress& p = f.delegate.presses.first();
        EXPECT_EQ(p.rowId, row);
        EXPECT_EQ(p.regionKey, region);
        EXPECT_EQ(p.kind, *c.kind);
        // Presses report their place in window coordinates, so the viewport point has to be mapped
        // before comparing.
        EXPECT_EQ(p.windowPos, f.view->viewport()->mapTo(&f.window, at));
    } else {
        EXPECT_TRUE(f.delegate.presses.isEmpty());
    }
    EXPECT_EQ(f.delegate.swipes.size(), c.swipe ? 1 : 0);
    if (c.swipe) {
        EXPECT_EQ(f.delegate.swipes.first(), qMakePair(row, c.swipe));
    }
    // Swiping shifts a row only for a while; by now it must be back exactly where it was.
    EXPECT_EQ(f.view->rowRect(row), before);
}

// m2 is another's message (avatar), m5 has a link, m8 is a voice note; bubbles take double presses.
INSTANTIATE_TEST_SUITE_P(
    Gestures, PointerTest,
    ::testing::Values(
        PointerCase{"ClickAvatar", Gesture::Click, "m2", "avatar", RowPressKind::Press, 0},
        PointerCase{"ClickBubble", Gesture::Click, "m2", "", RowPressKind::Press, 0},
        PointerCase{"ClickLink", Gesture::Click, "m5", "link", RowPressKind::Press, 0},
        PointerCase{"ClickPlay", Gesture::Click, "m8", "play", RowPressKind::Press, 0},
        PointerCase{"LongPressBubble", Gesture::LongPress, "m2", "", RowPressKind::LongPress, 0},
        PointerCase{"DoubleClickBubble", Gesture::DoubleClick, "m2", "", RowPressKind::DoublePress, 0},
        PointerCase{"RightClickLink", Gesture::RightClick, "m5", "link", RowPressKind::SecondaryPress, 0},
        PointerCase{"SwipeToReply", Gesture::SwipeRight, "m2", "", std::nullopt, 1},
        PointerCase{"ShortSwipeSpringsBack", Gesture::SwipeTooShort, "m2", "", std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows as tall as the delegate says right now, so a stale cached height shows.
class FixedHeightDelegate : public ListRowDelegate {
public:
    int measure(const QModelIndex&, int) const override { return height; }
    void paint(QPainter&, const RowPaintContext&) const override {}
    int height = 40;
};

TEST(LazyListViewTest, FontPaletteAndStyleChangesMeasureRowsAgain) {
    // Three ways in which a widget learns that its looks changed. Each gets a new view, so that
    // one change can't hide whether the next works.
    const std::function<void(QWidget*)> changes[] = {
        [](QWidget* w) { w->setFont(QFont(QStringLiteral("Sans"), 23)); },
        [](QWidget* w) {
            QPalette pal = w->palette();
            pal.setColor(QPalette::Window, Qt::black);
            w->setPalette(pal);
        },
        [](QWidget* w) { w->setStyleSheet(QStringLiteral("QWidget { color: white; }")); },
    };
    int i = 0;
    for (const auto& change : changes) {
        // Model and delegate are declared before the view, so the view is destroyed first and
        // never outlives what it points to.
        KeyedListModel model;
        model.setItems(DemoRowDelegate::contacts(100));
        FixedHeightDelegate delegate;
        LazyListView view;
        view.setDelegate(&delegate);
        view.setModel(&model);
        view.resize(300, 400);
        view.show();
        QApplication::processEvents();
        ASSERT_EQ(view.rowRect(QStringLiteral("c3")).height(), 40);
        // The view isn't told about the new height. A repaint alone must keep the cached 40, which
        // proves that the 64 seen later comes from the change being tested.
        delegate.height = 64;
        view.viewport()->update();
        QApplication::processEvents();
        EXPECT_EQ(view.rowRect(QStringLiteral("c3")).height(), 40) << i;  // cached until something changes
        change(&view);
        QApplication::processEvents();
        EXPECT_EQ(view.rowRect(QStringLiteral("c3")).height(), 64) << i;
        // Three rows lie above c3 and no padding is set, so a top of 3 x 64 = 192 shows that those
        // rows were measured again too.
        EXPECT_EQ(view.rowRect(QStringLiteral("c3")).top(), 3 * 64) << i;
        ++i;
    }
}

// ---- accessibility ---------------------------------------------------------------------------

TEST(LazyListAccessibilityTest, RowsAndRegionsAreFoundByNameAndRoleAndPressable) {
    ListFixture f(Direction::TopDown, 200, DemoRowDelegate::Look::Contacts);
    AccessibleFinder finder(&f.window);

    // value(0) gives a null pointer when no list is found, and the check below turns that into a
    // plain failure.
    QAccessibleInterface* list = finder.findAll(QAccessible::List).value(0);
    ASSERT_NE(list, nullptr);
    // All rows count as children, not just those laid out near the viewport.
    EXPECT_EQ(list->childCount(), 200);
    EXPECT_EQ(AccessibleFinder::name(list->child(0)), QStringLiteral("Marta Ruiz 0"));

    // Rows far outside the viewport are reachable too, made on demand.
    QAccessibleInterface* far = finder.find(QAccessible::ListItem, QStringLiteral("Jorge 152"));
    ASSERT_NE(far, nullptr);
    EXPECT_TRUE(far->state().offscreen);
    EXPECT_EQ(list->indexOfChild(far), 152);

    QAccessibleInterface* check = finder.find(QAccessible::CheckBox, QStringLiteral("Seleccionar Jorge 152"));
    ASSERT_NE(check, nullptr);
    EXPECT_FALSE(AccessibleFinder::checked(check));
    ASSERT_TRUE(AccessibleFinder::press(check));
    EXPECT_TRUE(f.delegate.isChecked(QStringLiteral("c152")));
    EXPECT_TRUE(AccessibleFinder::checked(check));
    // Compares pointers: the checkbox must lead back to the same row interface that the search
    // returned, not to a second one for the same row.
    EXPECT_EQ(check->parent(), far);

    QAccessibleInterface* row = finder.find(QAccessible::ListItem, QStringLiteral("Pablo 4"));
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->state().offscreen);
    // Accessible rectangles are in screen coordinates, while rowRect() is relative to the
    // viewport.
    EXPECT_EQ(row->rect().topLeft(),
              f.view->viewport()->mapToGlobal(f.view->rowRect(QStringLiteral("c4")).topLeft()));
    ASSERT_TRUE(AccessibleFinder::press(row));
    ASSERT_TRUE(AccessibleFinder::showMenu(row));
    // The first press came from the checkbox above, so the row's press and its menu are entries 1
    // and 2.
    ASSERT_EQ(f.delegate.presses.size(), 3);
    EXPECT_EQ(f.delegate.presses[1].rowId, QStringLiteral("c4"));
    EXPECT_EQ(f.delegate.presses[1].kind, RowPressKind::Press);
    EXPECT_EQ(f.delegate.presses[2].kind, RowPressKind::SecondaryPress);

    EXPECT_EQ(finder.find(QAccessible::ListItem, QStringLiteral("Nadie")), nullptr);

    // Plain widgets are found and pressed the same way.
    auto* send = new QPushButton(QStringLiteral("Enviar"), &f.window);
    send->show();
    int sent = 0;
    QObject::connect(send, &QPushButton::clicked, [&] { ++sent; });
    ASSERT_TRUE(AccessibleFinder::press(finder.find(QAccessible::Button, QStringLiteral("Enviar"))));
    EXPECT_TRUE(waitUntil([&] { return sent == 1; }));  // buttons animate the click
    // A search without a match returns null, and pressing that has to report failure instead of
    // crashing.
    EXPECT_FALSE(AccessibleFinder::press(nullptr));

    // A removed row's interface goes away with it.
    QList<KeyedItem> next = f.items;
    // Row numbers match the ids in this list, so index 152 is c152. Neither a stale interface nor
    // a gap may remain in the tree.
    next.removeAt(152);
    f.apply(next);
    EXPECT_EQ(finder.find(QAccessible::ListItem, QStringLiteral("Jorge 152")), nullptr);
    EXPECT_EQ(list->childCount(), 199);
}

TEST(LazyListAccessibilityTest, BottomUpListsReadFromTheTopAndReportFocusAndValues) {
    ListFixture f(Direction::BottomUp, 30);
    AccessibleFinder finder(&f.window);
    QAccessibleInterface* list = finder.findAll(QAccessible::List).value(0);
    ASSERT_NE(list, nullptr);
    // Children follow the screen from top to bottom, so in a bottom-up list of 30 child 0 is row
    // 29 and child 29 is row 0.
    EXPECT_TRUE(AccessibleFinder::name(list->child(0)).endsWith(QStringLiteral("#29")));
    EXPECT_TRUE(AccessibleFinder::name(list->child(29)).endsWith(QStringLiteral("#0")));

    // The first voice note in reading order is the oldest one, m21.
    QAccessibleInterface* slider = finder.find(QAccessible::Slider, QStringLiteral("Posición"));
    ASSERT_NE(slider, nullptr);
    ASSERT_NE(slider->valueInterface(), nullptr);
    slider->valueInterface()->setCurrentValue(0.25);
    // The value set through the accessibility interface must reach the delegate's own state and
    // not only the slider's.
    EXPECT_EQ(f.delegate.position(QStringLiteral("m21")), 0.25);
    EXPECT_EQ(AccessibleFinder::value(slider), QStringLiteral("0.25"));
    slider->valueInterface()->setCurrentValue(7.0);  // clamped to the slider's range
    EXPECT_EQ(AccessibleFinder::value(slider), QStringLiteral("1"));

    // Keyboard focus is what the list reports as its focused child, down to the region.
    f.view->setFocus();
    f.view->setFocusedRow(QStringLiteral("m21"));
    // The name is taken from the delegate, so the check doesn't depend on the wording of the demo
    // message.
    const QString rowName = f.delegate.accessibleName(f.view->indexOf(QStringLiteral("m21")));
    const QString walk[] = {rowName, QStringLiteral("Perfil de Ana María López"),
                            QStringLiteral("Reproducir")};
    for (const QString& name : walk) {
        QAccessibleInterface* focused = list->focusChild();
        // The list may name the row while the focus is on a region inside it, so this goes one
        // level further down when the row has a focused child.
        if (focused && focused->focusChild()) focused = focused->focusChild();
        ASSERT_NE(focused, nullptr) << name.toStdString();
        EXPECT_EQ(AccessibleFinder::name(focused), name);
        EXPECT_TRUE(focused->state().focused) << name.toStdString();
        // Tab leads from the row to its avatar and then to the play button, the order of the names
        // in walk.
        QTest::keyClick(f.view, Qt::Key_Tab);
    }
}

}  // namespace
