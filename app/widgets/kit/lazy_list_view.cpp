/*
 * Scrolls, paints and handles input for a list whose rows are measured only near the viewport and
 * estimated elsewhere. Positions are logical: offset 0 is the end where row 0 sits, at the top for
 * TopDown and at the bottom otherwise, and rectAt() turns them into pixels. Model and delegate
 * changes mark the layout dirty; relayout() then measures rows, derives the offset from an anchor
 * row and picks a new anchor, so what is on screen holds still as heights change. Pointer,
 * keyboard and accessibility presses all end in dispatchPress().
 */
#include "app/widgets/kit/lazy_list_view.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/theme.h"
#include "app/widgets/kit/lazy_list_accessible.h"

namespace {

constexpr int kLongPressMs = 500;
// A swipe counts only if the row is at least this far from its place on release. It must stay
// below kSwipeMax, where the drag is clamped, or no swipe could ever count.
constexpr int kSwipeTrigger = 64;
constexpr int kSwipeMax = 96;
constexpr qreal kPullTrigger = 80;
// Pixels per wheel line: one notch of 120 units at 3 lines scrolls 1 * 3 * 20 = 60 pixels.
constexpr int kWheelLine = 20;

}  // namespace

LazyListView::LazyListView(QWidget* parent)
    : QAbstractScrollArea(parent),
      animation_(new QVariantAnimation(this)),
      longPress_(new QTimer(this)),
      singlePress_(new QTimer(this)),
      spring_(new QVariantAnimation(this)),
      overscrollReset_(new QTimer(this)) {
    LazyListAccessible::install();
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setMouseTracking(true);
    viewport()->setBackgroundRole(QPalette::Window);

    // The animation yields progress from 0 to 1, not a position, because the goal may move while
    // it runs.
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        if (!animationTarget_) return;
        // The goal is asked for on each frame. From 100 to a goal of 500, progress 0.5 gives 300;
        // if measuring has moved the goal to 540 by then, it gives 320.
        const qreal goal = animationTarget_();
        applyOffset(animationFrom_ + (goal - animationFrom_) * v.toReal());
    });
    connect(animation_, &QVariantAnimation::finished, this, [this] {
        // Rows measured on the way may have moved the goal: land on it exactly.
        if (animationTarget_) applyOffset(animationTarget_());
        animationTarget_ = nullptr;
    });

    longPress_->setSingleShot(true);
    longPress_->setInterval(kLongPressMs);
    connect(longPress_, &QTimer::timeout, this, [this] {
        if (pressRow_.isEmpty() || pressMoved_) return;
        // Marks the press as used, so that releasing the button does not dispatch a normal press
        // as well.
        pressConsumed_ = true;
        dispatchPress(pressRow_, pressRegion_, RowPressKind::LongPress,
                      viewport()->mapTo(window(), pressPos_));
    });
    singlePress_->setSingleShot(true);
    // Fires when no second click came in time, so the press held back in mouseReleaseEvent() goes
    // out now.
    connect(singlePress_, &QTimer::timeout, this, [this] {
        dispatchPress(pendingSingle_.rowId, pendingSingle_.regionKey, RowPressKind::Press,
                      pendingSingle_.windowPos);
    });

    spring_->setDuration(220);
    spring_->setEasingCurve(QEasingCurve::OutBack);
    // Only the end is fixed here; springBack() sets the start to wherever the row was let go. The
    // OutBack curve swings slightly past zero before settling.
    spring_->setEndValue(0);
    connect(spring_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        swipeDx_ = v.toInt();
        repaintRowById(swipeRow_);
    });
    connect(spring_, &QVariantAnimation::finished, this, [this] {
        // Copied because the member is cleared before the repaint, which still needs the id to
        // erase the last shifted frame.
        const QString row = swipeRow_;
        swipeRow_.clear();
        swipeDx_ = 0;
        repaintRowById(row);
    });

    overscrollReset_->setSingleShot(true);
    overscrollReset_->setInterval(400);
    connect(overscrollReset_, &QTimer::timeout, this, [this] {
        // A pause in the wheel events ends the pull, so separate small pulls do not add up and the
        // next pull can be reported again.
        overscroll_ = 0;
        pullReported_ = false;
    });

    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        // syncScrollBar() also changes the bar. Without this check a layout would look like a
        // drag, stop the running animation and feed a rounded offset back in.
        if (syncingBar_) return;
        stopAnimation();
        const qreal bar = value;
        // Unless the list is TopDown, the bar runs against the offset: with a maximum of 1000, a
        // bar at 1000 means offset 0.
        applyOffset(direction_ == Direction::TopDown ? bar : verticalScrollBar()->maximum() - bar);
    });
}

LazyListView::~LazyListView() = default;

// ---- configuration ------------------------------------------------------------------------------

void LazyListView::setModel(QAbstractItemModel* model) {
    for (const auto& c : modelConnections_) disconnect(c);
    modelConnections_.clear();
    model_ = model;
    if (model) {
        auto& c = modelConnections_;
        c << connect(
            model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex& parent, int first, int last) {
                // The list shows top-level rows only; changes below another item are ignored.
                if (parent.isValid()) return;
                std::vector<Row> fresh;
                fresh.reserve(last - first + 1);
                // New rows start with an estimated height, or 56 without a delegate, and are
                // measured once they come near the viewport.
                for (int i = first; i <= last; ++i)
                    fresh.push_back(
                        {delegate_ ? delegate_->estimate(model_->index(i, 0), contentWidth()) : 56, false});
                // rows_ must match the model row for row. The anchor needs no shift, since a
                // persistent index moves with the model.
                rows_.insert(rows_.begin() + first, fresh.begin(), fresh.end());
                prefixDirty_ = indexDirty_ = true;
                scheduleLayout();
            });
        c << connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this,
                     [this](const QModelIndex& parent, int first, int last) {
                         if (parent.isValid()) return;
                         // Runs while model and rows_ still agree. A pending layout is settled
                         // first, because the new anchor is computed from offset_ and the current
                         // row starts.
                         ensureLayout();
                         reanchorOutside(first, last);
                         going_.clear();
                         // The ids are read now because the model cannot supply them once the rows
                         // are gone; rowsRemoved uses them.
                         for (int r = first; r <= last; ++r) going_ << rowIdAt(r);
                         const int focus = rowOf(focusedRow_);
                         if (focus >= first && focus <= last) {
                             // Focus passes to the row after the range, or to the one before it.
                             // Removing rows 3 to 5 of six moves it to row 2; removing all rows
                             // gives -1, whose id is empty.
                             const int next = last + 1 < rowCount() ? last + 1 : first - 1;
                             focusedRow_ = rowIdAt(next);
                             focusedRegion_.clear();
                         }
                     });
        c << connect(model, &QAbstractItemModel::rowsRemoved, this,
                     [this](const QModelIndex& parent, int first, int last) {
                         if (parent.isValid()) return;
                         const QStringList gone = std::exchange(going_, {});
                         rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
                         prefixDirty_ = indexDirty_ = true;
                         // Drops hover, press and swipe state that names a removed row, so later
                         // pointer events do not act on it.
                         for (QString* id : {&hoverRow_, &pressRow_, &swipeRow_})
                             if (gone.contains(*id)) id->clear();
                         scheduleLayout();
                         emit rowsGone(gone);
                         notifyFocus();
                     });
        c << connect(model, &QAbstractItemModel::rowsAboutToBeMoved, this,
                     [this](const QModelIndex& parent, int first, int last) {
                         if (parent.isValid()) return;
                         ensureLayout();
                         // Anchors to a neighbour, so that the view stays where it is and does not
                         // follow a moved row to its new place.
                         reanchorOutside(first, last);
                     });
        c << connect(model, &QAbstractItemModel::rowsMoved, this,
                     [this](const QModelIndex&, int first, int last, const QModelIndex&, int to) {
                         std::vector<Row> moving(rows_.begin() + first, rows_.begin() + last + 1);
                         rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
                         // The target counts rows as they were before the move. Moving rows 1 and
                         // 2 to position 5 means inserting at 3 once the two are taken out.
                         const int at = to > last ? to - int(moving.size()) : to;
                         rows_.insert(rows_.begin() + at, moving.begin(), moving.end());
                         prefixDirty_ = indexDirty_ = true;
                         scheduleLayout();
                     });
        c << connect(model, &QAbstractItemModel::dataChanged, this,
                     [this](const QModelIndex& from, const QModelIndex& to) {
                         // The old height stays in use as an estimate until the row is measured
                         // again.
                         for (int i = from.row(); i <= to.row() && i < rowCount(); ++i)
                             rows_[i].measured = false;
                         scheduleLayout();
                         emit contentChanged(from.row(), to.row());
                     });
        // Heights are saved before the change, while row numbers still lead to the old ids.
        c << connect(model, &QAbstractItemModel::modelAboutToBeReset, this,
                     [this] { keepHeightsForRebuild(); });
        c << connect(model, &QAbstractItemModel::layoutAboutToBeChanged, this,
                     [this] { keepHeightsForRebuild(); });
        c << connect(model, &QAbstractItemModel::modelReset, this, [this] { rebuildRows(); });
        c << connect(model, &QAbstractItemModel::layoutChanged, this, [this] { rebuildRows(); });
        c << connect(model, &QObject::destroyed, this, [this] {
            rows_.clear();
            anchor_ = QPersistentModelIndex();
            prefixDirty_ = indexDirty_ = true;
            scheduleLayout();
        });
    }
    // Another model may use the same ids for different rows, so heights kept from the old one must
    // not be matched.
    heightsBeforeReset_.clear();
    anchorBeforeReset_.clear();
    rebuildRows();
}

void LazyListView::setDelegate(ListRowDelegate* delegate) {
    for (const auto& c : delegateConnections_) disconnect(c);
    delegateConnections_.clear();
    delegate_ = delegate;
    if (delegate) {
        delegateConnections_ << connect(delegate, &ListRowDelegate::repaintRow, this,
                                        [this](const QString& id) {
                                            repaintRowById(id);
                                            const int r = rowOf(id);
                                            if (r >= 0) emit contentChanged(r, r);
                                        });
        delegateConnections_ << connect(delegate, &ListRowDelegate::remeasureRow, this,
                                        [this](const QString& id) {
                                            const int r = rowOf(id);
                                            if (r < 0) return;
                                            // Only the flag is cleared; the row is measured again
                                            // if it is near the viewport, or later when it gets
                                            // there.
                                            rows_[r].measured = false;
                                            scheduleLayout();
                                        });
    }
    heightsStale_ = true;
    scheduleLayout();
}

void LazyListView::setRowIdRole(int role) {
    // Heights are saved under ids of the old role and looked up under the new one, so only ids
    // found in both keep their height and anchor.
    keepHeightsForRebuild();
    idRole_ = role;
    rebuildRows();
}

void LazyListView::setDirection(Direction direction) {
    direction_ = direction;
    scheduleLayout();
}

void LazyListView::setPreLayoutDistance(int pixels) {
    preLayout_ = std::max(0, pixels);
    scheduleLayout();
}

void LazyListView::setContentPadding(int start, int end) {
    padStart_ = start;
    padEnd_ = end;
    scheduleLayout();
}

void LazyListView::setWidthCap(int width, int above) {
    capWidth_ = width;
    capAbove_ = above;
    scheduleLayout();
}

// Centres the content when the viewport is wider than the limit. With a cap of 640 above 700, a
// viewport of 1000 gets margins of (1000 - 640) / 2 = 180, while one of 700 gets none.
int LazyListView::sideMargin() const {
    const int w = viewport()->width();
    return capWidth_ > 0 && w > capAbove_ ? (w - capWidth_) / 2 : 0;
}

int LazyListView::contentWidth() const {
    return std::max(1, viewport()->width() - 2 * sideMargin());
}

// ---- layout -------------------------------------------------------------------------------------

void LazyListView::keepHeightsForRebuild() {
    // Heights are kept by id, so a reset or relayout of the model measures only new rows.
    heightsBeforeReset_.clear();
    heightsBeforeReset_.reserve(int(rows_.size()));
    for (int i = 0; i < rowCount(); ++i) heightsBeforeReset_.insert(rowIdAt(i), rows_[i]);
    // The anchor is saved by id as well, since a persistent index does not survive a model reset.
    anchorBeforeReset_ = anchor_.isValid() ? rowIdAt(anchor_.row()) : QString();
}

void LazyListView::rebuildRows() {
    rows_.clear();
    anchor_ = QPersistentModelIndex();
    const int n = model_ ? model_->rowCount() : 0;
    rows_.reserve(n);
    for (int i = 0; i < n; ++i) {
        const QModelIndex index = model_->index(i, 0);
        const QString id = index.data(idRole_).toString();
        // Finding the anchor's id again puts the view back on the same row, even if its number has
        // changed.
        if (!anchorBeforeReset_.isEmpty() && id == anchorBeforeReset_) anchor_ = index;
        const auto it = heightsBeforeReset_.constFind(id);
        if (it != heightsBeforeReset_.constEnd()) {
            // The measured flag comes back with the height, so known rows are not measured again.
            rows_.push_back(*it);
        } else {
            rows_.push_back({delegate_ ? delegate_->estimate(index, contentWidth()) : 56, false});
        }
    }
    heightsBeforeReset_.clear();
    anchorBeforeReset_.clear();
    prefixDirty_ = indexDirty_ = true;
    // Focus is held by id, so it survives a reset as long as the row still exists.
    if (rowOf(focusedRow_) < 0) focusedRow_.clear();
    scheduleLayout();
}

// Builds running sums on demand: heights 50, 70 and 30 give 0, 50, 120, 150. The extra last entry
// is the total height, so even an empty list has one entry for contentExtent() to read.
void LazyListView::ensurePrefix() const {
    if (!prefixDirty_) return;
    prefix_.resize(rows_.size() + 1);
    prefix_[0] = 0;
    for (size_t i = 0; i < rows_.size(); ++i) prefix_[i + 1] = prefix_[i] + rows_[i].height;
    prefixDirty_ = false;
}

void LazyListView::ensureIndex() const {
    if (!indexDirty_) return;
    index_.clear();
    index_.reserve(int(rows_.size()));
    // If two rows share an id, the later one wins the lookup.
    for (int i = 0; i < rowCount(); ++i) index_.insert(rowIdAt(i), i);
    indexDirty_ = false;
}

int LazyListView::rowOf(const QString& id) const {
    if (id.isEmpty()) return -1;
    ensureIndex();
    return index_.value(id, -1);
}

QString LazyListView::rowIdAt(int row) const {
    return row >= 0 && row < rowCount() && model_ ? model_->index(row, 0).data(idRole_).toString()
                                                  : QString();
}

QModelIndex LazyListView::indexOf(const QString& id) const {
    const int r = rowOf(id);
    return r >= 0 && model_ ? model_->index(r, 0) : QModelIndex();
}

// Distance from the start of the content, padding included. The row must be in range, as nothing
// is checked here.
qreal LazyListView::rowStart(int row) const {
    ensurePrefix();
    return padStart_ + prefix_[row];
}

qreal LazyListView::contentExtent() const {
    ensurePrefix();
    return padStart_ + prefix_.back() + padEnd_;
}

qreal LazyListView::maximumExtent() const {
    ensureLayout();
    return std::max<qreal>(0, contentExtent() - viewport()->height());
}

// Binary search over the running sums. With heights 50, 70 and 30 and no padding, position 50
// finds 120 as the first larger sum and so gives row 1. Positions outside the rows are clamped to
// the first or last row, so callers that need a true hit must check the rectangle.
int LazyListView::rowAtLogical(qreal pos) const {
    if (rows_.empty()) return -1;
    ensurePrefix();
    const qint64 y = qint64(std::floor(pos - padStart_));
    const auto it = std::upper_bound(prefix_.begin() + 1, prefix_.end(), y);
    return std::clamp(int(it - prefix_.begin()) - 1, 0, rowCount() - 1);
}

QRect LazyListView::rectAt(int row) const {
    const int s = qRound(offset_);
    const int start = qRound(rowStart(row));
    const int h = rows_[row].height;
    // When the list is not TopDown, positions count up from the bottom: in a viewport of 600, a
    // first row of 50 pixels at offset 0 has its top at 550.
    const int top = direction_ == Direction::TopDown ? start - s : viewport()->height() - (start - s) - h;
    return {sideMargin(), top, contentWidth(), h};
}

int LazyListView::measureRow(int row) {
    Row& r = rows_[row];
    // A height of at least 1 keeps each measured row findable in the running sums; two equal sums
    // would hide a row from the search.
    const int h = delegate_ && model_ ? std::max(1, delegate_->measure(model_->index(row, 0), contentWidth()))
                                      : r.height;
    // The sums are rebuilt only if the height really changed, which spares the work when an
    // estimate was right.
    if (h != r.height) prefixDirty_ = true;
    r.height = h;
    r.measured = true;
    return h;
}

// Returns whether any height changed. The range is worked out from the heights before measuring,
// so shrinking rows can let others in; callers repeat the call while it returns true.
bool LazyListView::measureBetween(qreal from, qreal to) {
    if (rows_.empty() || !delegate_) return false;
    const int first = rowAtLogical(std::max<qreal>(0, from));
    const int last = rowAtLogical(to);
    bool changed = false;
    for (int i = first; i <= last; ++i) {
        if (rows_[i].measured) continue;
        // Read first, because measureRow() overwrites it.
        const int before = rows_[i].height;
        changed |= measureRow(i) != before;
    }
    return changed;
}

void LazyListView::invalidateHeights(bool keepAnchorShare) {
    // The anchor row keeps the same share of itself past the start edge.
    const int a = anchor_.isValid() ? anchor_.row() : -1;
    qreal share = -1;
    // A row of 80 pixels with 20 past the edge has a share of 0.25; measured anew at 120, it keeps
    // 30 past the edge. A negative delta, where the offset lies in the padding before the row, is
    // left alone.
    if (keepAnchorShare && a >= 0 && rows_[a].height > 0 && anchorDelta_ >= 0)
        share = anchorDelta_ / rows_[a].height;
    // The heights themselves remain as estimates, so the total extent does not collapse while rows
    // wait to be measured.
    for (Row& r : rows_) r.measured = false;
    if (share >= 0) anchorDelta_ = share * measureRow(a);
}

// Derives the offset from the anchor, the reverse of pickAnchor(). At offset 0 the view sticks
// there, so rows added at that end come into sight and do not push it away.
void LazyListView::resolveOffset() {
    if (rows_.empty() || atEnd_) {
        offset_ = 0;
        return;
    }
    const int a = anchor_.isValid() ? anchor_.row() : -1;
    // If the anchor started at 400 with a delta of 10 and rows before it grow by 30, the offset
    // goes from 410 to 440 and the anchor stays still on screen.
    if (a >= 0) offset_ = rowStart(a) + anchorDelta_;
    offset_ = std::clamp<qreal>(offset_, 0, std::max<qreal>(0, contentExtent() - viewport()->height()));
}

void LazyListView::pickAnchor() {
    // Half a pixel still counts as being at the end, so fractional offsets do not break the
    // sticking.
    atEnd_ = offset_ <= 0.5;
    const int a = rowAtLogical(offset_);
    if (a < 0 || !model_) {
        anchor_ = QPersistentModelIndex();
        anchorDelta_ = 0;
        return;
    }
    anchor_ = model_->index(a, 0);
    // Can be negative: with a start padding of 12 and an offset of 5, row 0 is the anchor and the
    // delta is -7.
    anchorDelta_ = offset_ - rowStart(a);
}

// Moves the anchor off rows about to be removed or moved; it must run before they change. At
// offset 500, with the next row starting at 620, the new delta is -120, so that row stays 120
// pixels inside the viewport wherever it starts afterwards, unless clamping forbids it.
void LazyListView::reanchorOutside(int first, int last) {
    const int a = anchor_.isValid() ? anchor_.row() : -1;
    if (a < first || a > last) return;
    // What lies beyond the range stays where it is; with nothing beyond, what lies before.
    const int r = last + 1 < rowCount() ? last + 1 : first - 1;
    if (r < 0) {
        anchor_ = QPersistentModelIndex();
        return;
    }
    anchor_ = model_->index(r, 0);
    anchorDelta_ = offset_ - rowStart(r);
}

// Collects many changes into one layout on the next turn of the event loop. A getter that needs
// positions sooner runs the layout at once through ensureLayout(), and the queued call then finds
// nothing to do.
void LazyListView::scheduleLayout() {
    layoutDirty_ = true;
    viewport()->update();
    if (layoutQueued_) return;
    layoutQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            layoutQueued_ = false;
            ensureLayout();
        },
        Qt::QueuedConnection);
}

void LazyListView::ensureLayout() const {
    // Lets const getters bring the layout up to date before they answer, so any of them may
    // measure rows and emit offsetChanged.
    if (layoutDirty_) const_cast<LazyListView*>(this)->relayout();
}

void LazyListView::relayout() {
    // Cleared first, so that getters called during the pass or from an offsetChanged slot do not
    // start another layout.
    layoutDirty_ = false;
    const int width = contentWidth();
    if (width != measuredWidth_ || heightsStale_) {
        // A negative measuredWidth_ means no width has been recorded yet, so there is no anchor
        // share worth keeping.
        invalidateHeights(measuredWidth_ >= 0);
        measuredWidth_ = width;
        heightsStale_ = false;
    }
    const int h = viewport()->height();
    // Measuring can shift the offset and bring unmeasured rows into range, so both steps repeat
    // until no height changes. The limit of 8 ensures that the layout ends even if heights keep
    // changing.
    for (int pass = 0; pass < 8; ++pass) {
        resolveOffset();
        if (!measureBetween(offset_ - preLayout_, offset_ + h + preLayout_)) break;
    }
    // Needed when the passes ran out after a change: the offset must match the newest heights
    // before an anchor is picked from it.
    resolveOffset();
    pickAnchor();
    syncScrollBar();
    viewport()->update();
    checkFarEnd();
    if (offset_ != lastEmitted_) {
        // Stored before emitting, so a nested layout started by a slot does not report the same
        // offset again.
        lastEmitted_ = offset_;
        emit offsetChanged(offset_);
    }
}

void LazyListView::applyOffset(qreal offset) {
    ensureLayout();
    offset_ = std::clamp<qreal>(offset, 0, std::max<qreal>(0, contentExtent() - viewport()->height()));
    // The anchor must be renewed before relayout(), which derives the offset from it and would
    // otherwise return to the old position.
    pickAnchor();
    relayout();
}

void LazyListView::syncScrollBar() {
    // Raised around all bar changes, since setRange() as well as setValue() can emit valueChanged.
    syncingBar_ = true;
    QScrollBar* bar = verticalScrollBar();
    const int max = qRound(std::max<qreal>(0, contentExtent() - viewport()->height()));
    bar->setRange(0, max);
    bar->setPageStep(viewport()->height());
    bar->setSingleStep(48);
    bar->setValue(direction_ == Direction::TopDown ? qRound(offset_) : max - qRound(offset_));
    syncingBar_ = false;
}

// Reports once on each approach to the far end. With a distance of 400, a remainder of 350 fires
// and disarms; when added rows raise the remainder to 2350, it is armed again. A negative distance
// turns the check off.
void LazyListView::checkFarEnd() {
    if (!farEnd_ || farDistance_ < 0 || rows_.empty()) return;
    const qreal remaining = std::max<qreal>(0, contentExtent() - viewport()->height()) - offset_;
    if (remaining > farDistance_) {
        farArmed_ = true;
        return;
    }
    if (!farArmed_) return;
    farArmed_ = false;
    // Queued: the callback may change the model, which must not happen inside a layout pass.
    QTimer::singleShot(0, this, [this] {
        if (farEnd_) farEnd_();
    });
}

void LazyListView::setFarEndCallback(qreal distance, std::function<void()> callback) {
    farDistance_ = distance;
    farEnd_ = std::move(callback);
    // A new callback starts armed, so a list already close to its far end reports on the next
    // layout.
    farArmed_ = true;
    scheduleLayout();
}

// ---- position -----------------------------------------------------------------------------------

qreal LazyListView::offset() const {
    ensureLayout();
    return offset_;
}

bool LazyListView::isAtEnd() const {
    ensureLayout();
    return atEnd_;
}

void LazyListView::setOffset(qreal offset) {
    stopAnimation();
    applyOffset(offset);
}

// Gives the offset that puts the row's top edge at a fraction of the viewport height from its top.
// For TopDown, a row starting at 1000 in a viewport of 600 with fraction 0.25 needs 1000 - 150 =
// 850. Otherwise the top edge is start plus height: a row of 50 needs 1050 - 450 = 600. Near
// either end the clamp wins over the fraction.
qreal LazyListView::offsetFor(int row, qreal fraction) const {
    const qreal h = viewport()->height();
    const qreal start = rowStart(row);
    const qreal s = direction_ == Direction::TopDown ? start - fraction * h
                                                     : start + rows_[row].height - (1 - fraction) * h;
    return std::clamp<qreal>(s, 0, std::max<qreal>(0, contentExtent() - h));
}

bool LazyListView::scrollToRow(const QString& id, qreal fraction, bool animated) {
    ensureLayout();
    if (rowOf(id) < 0) return false;
    // Measure around the goal first so that the landing does not move at the last frame.
    const qreal h = viewport()->height();
    for (int pass = 0; pass < 8; ++pass) {
        const qreal goal = offsetFor(rowOf(id), fraction);
        if (!measureBetween(goal - preLayout_, goal + h + preLayout_)) break;
        // Heights changed by measuring move the offset too; this keeps it tied to the anchor
        // before the scroll begins.
        resolveOffset();
    }
    auto target = [this, id, fraction] {
        // Looked up by id each time, since rows may come and go during the animation. If the row
        // itself is removed, the view stays where it is.
        const int r = rowOf(id);
        return r < 0 ? offset_ : offsetFor(r, fraction);
    };
    if (animated) {
        animateTo(target, 300);
    } else {
        stopAnimation();
        // The first call measures the rows around the landing place, which can move the goal; the
        // second lands on the corrected goal.
        applyOffset(target());
        applyOffset(target());
    }
    return true;
}

// The end meant here is offset 0, where row 0 sits.
void LazyListView::scrollToEnd(bool animated) {
    if (animated) {
        animateTo([] { return 0.0; }, 250);
    } else {
        stopAnimation();
        applyOffset(0);
    }
}

void LazyListView::animateTo(std::function<qreal()> target, int ms) {
    // Must come before the new target is stored, because stopping clears the target.
    stopAnimation();
    ensureLayout();
    animationFrom_ = offset_;
    animationTarget_ = std::move(target);
    animation_->setDuration(ms);
    animation_->start();
}

void LazyListView::stopAnimation() {
    // Cleared first, so a value or finish signal sent while stopping moves nothing.
    animationTarget_ = nullptr;
    animation_->stop();
}

bool LazyListView::isAnimating() const {
    return animation_->state() == QAbstractAnimation::Running;
}

// ---- rows ---------------------------------------------------------------------------------------

bool LazyListView::isRowLaidOut(const QString& id) const {
    // True for a measured row that overlaps the viewport widened by preLayout_ at both ends, so a
    // row slightly off screen can count too.
    ensureLayout();
    const int r = rowOf(id);
    if (r < 0 || !rows_[r].measured) return false;
    const qreal start = rowStart(r);
    return start + rows_[r].height > offset_ - preLayout_ &&
           start < offset_ + viewport()->height() + preLayout_;
}

QRect LazyListView::rowRect(const QString& id) const {
    ensureLayout();
    const int r = rowOf(id);
    return r < 0 ? QRect() : rectAt(r);
}

QString LazyListView::rowAt(const QPoint& pos) const {
    ensureLayout();
    if (rows_.empty() || !viewport()->rect().contains(pos)) return {};
    // Outside TopDown, y is turned round: at offset 0 in a viewport of 600, y = 590 is logical
    // position 10. The rectangle check below rejects padding and side margins, since
    // rowAtLogical() returns its nearest row even there.
    const qreal logical =
        direction_ == Direction::TopDown ? offset_ + pos.y() : offset_ + viewport()->height() - pos.y();
    const int r = rowAtLogical(logical);
    return r >= 0 && rectAt(r).contains(pos) ? rowIdAt(r) : QString();
}

QList<RowRegion> LazyListView::regionsOf(const QString& id) const {
    ensureLayout();
    const int r = rowOf(id);
    if (r < 0 || !delegate_ || !model_) return {};
    const QModelIndex index = model_->index(r, 0);
    // A row not yet measured is measured for this answer only; the height is not stored, as that
    // would change the layout from inside a getter.
    const int h = rows_[r].measured ? rows_[r].height : delegate_->measure(index, contentWidth());
    return delegate_->regions(index, QSize(contentWidth(), h));
}

// Makes a press without a pointer, for keys and assistive tools. It is placed at the centre of the
// region, or of the row if the key is empty or unknown, so that receivers still get a usable
// window position.
void LazyListView::pressRow(const QString& id, const QString& regionKey, RowPressKind kind) {
    const QRect rect = rowRect(id);
    QPoint at = rect.center();
    for (const auto& region : regionsOf(id))
        if (region.key == regionKey) at = region.rect.translated(rect.topLeft()).center();
    dispatchPress(id, regionKey, kind, viewport()->mapTo(window(), at));
}

void LazyListView::repaintRowById(const QString& id) {
    const int r = rowOf(id);
    if (r < 0) return;
    ensureLayout();
    // Wider than the row by the longest swipe, so the shifted drawing and the space it leaves are
    // both refreshed; the 8 pixels above and below match the margin in paintEvent().
    const QRect rect = rectAt(r).adjusted(-kSwipeMax, -8, kSwipeMax, 8);
    if (rect.intersects(viewport()->rect())) viewport()->update(rect);
}

// ---- painting -----------------------------------------------------------------------------------

void LazyListView::paintEvent(QPaintEvent* event) {
    ensureLayout();
    if (rows_.empty() || !delegate_ || !model_) return;
    QPainter painter(viewport());
    const int h = viewport()->height();
    const int first = rowAtLogical(offset_);
    const int last = rowAtLogical(offset_ + h);
    const bool dark = VelkaroTheme::isDark(this);
    const bool focused = hasFocus();
    for (int i = first; i <= last; ++i) {
        const QRect rect = rectAt(i);
        const QString id = rowIdAt(i);
        const bool swiped = !swipeRow_.isEmpty() && id == swipeRow_;
        // A swiped row is always painted, because it is drawn away from its rectangle and the test
        // would misjudge it.
        if (!swiped && !rect.adjusted(-8, -8, 8, 8).intersects(event->rect())) continue;
        RowPaintContext context;
        context.index = model_->index(i, 0);
        context.rowId = id;
        context.rect = rect;
        context.dark = dark;
        context.hovered = hoverRow_ == id;
        context.hoveredRegion = context.hovered ? hoverRegion_ : QString();
        context.focused = focused && focusedRow_ == id;
        context.focusedRegion = context.focused ? focusedRegion_ : QString();
        // Once the pointer has moved too far the press can no longer succeed, so the region stops
        // looking pressed.
        context.pressedRegion = pressRow_ == id && !pressMoved_ ? pressRegion_ : QString();
        context.widget = this;
        // Saved for each row, so neither the swipe shift nor what the delegate sets on the painter
        // reaches the next row.
        painter.save();
        if (swiped) painter.translate(swipeDx_, 0);
        delegate_->paint(painter, context);
        painter.restore();
    }
}

void LazyListView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    layoutDirty_ = true;
    // Laid out at once and not queued, so the first paint at the new size already has the right
    // heights.
    relayout();
}

void LazyListView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    switch (event->type()) {
        case QEvent::FontChange:
        case QEvent::PaletteChange:
        case QEvent::StyleChange:
            // Any of these may change what the delegate measures, so all heights are taken again
            // even though the width is the same.
            heightsStale_ = true;
            scheduleLayout();
            break;
        default:
            break;
    }
}

// ---- pointer ------------------------------------------------------------------------------------

int LazyListView::regionAt(const QList<RowRegion>& regions, const QPoint& rowPos) const {
    for (int i = 0; i < regions.size(); ++i)
        if (regions[i].rect.contains(rowPos)) return i;
    return -1;
}

// Finds what lies under a viewport position. An empty region with a row set means the row itself;
// both are empty outside the rows.
void LazyListView::locate(const QPoint& pos, QString* row, QString* region) const {
    *row = rowAt(pos);
    region->clear();
    if (row->isEmpty()) return;
    const QList<RowRegion> regions = regionsOf(*row);
    const int i = regionAt(regions, pos - rowRect(*row).topLeft());
    if (i >= 0) *region = regions[i].key;
}

void LazyListView::updateHover(const QPoint& pos) {
    QString row, region;
    locate(pos, &row, &region);
    Qt::CursorShape cursor = Qt::ArrowCursor;
    if (!row.isEmpty() && !region.isEmpty())
        for (const auto& r : regionsOf(row))
            if (r.key == region) cursor = r.cursor;
    viewport()->setCursor(cursor);
    // The cursor is set on each move, but rows are repainted only when the hovered row or region
    // changes.
    if (row == hoverRow_ && region == hoverRegion_) return;
    const QString old = hoverRow_;
    hoverRow_ = row;
    hoverRegion_ = region;
    repaintRowById(old);
    repaintRowById(row);
}

bool LazyListView::wantsDoublePress(const QString& row, const QString& region) const {
    if (!delegate_) return false;
    if (region.isEmpty()) return delegate_->rowWantsDoublePress(indexOf(row));
    for (const auto& r : regionsOf(row))
        if (r.key == region) return r.doublePress;
    return false;
}

void LazyListView::dispatchPress(const QString& row, const QString& region, RowPressKind kind,
                                 const QPoint& windowPos) {
    // The row is looked up at this moment, because a long or delayed press may arrive after its
    // row was removed; it is then dropped.
    const QModelIndex index = indexOf(row);
    if (!index.isValid()) return;
    const RowPress press{row, index, region, kind, windowPos};
    // The delegate's handler may delete this view, for example by closing its window; the signal
    // must not be emitted after that.
    QPointer<LazyListView> alive(this);
    if (delegate_) delegate_->press(press);
    if (alive) emit pressed(press);
}

void LazyListView::mousePressEvent(QMouseEvent* event) {
    stopAnimation();
    const QPoint pos = event->position().toPoint();
    QString row, region;
    locate(pos, &row, &region);
    if (event->button() == Qt::RightButton) {
        // The secondary press goes out when the button goes down, without waiting for the release.
        if (!row.isEmpty())
            dispatchPress(row, region, RowPressKind::SecondaryPress, viewport()->mapTo(window(), pos));
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    // Kept for mouseReleaseEvent(), which dispatches a press only if the button comes up over the
    // same row and region.
    pressRow_ = row;
    pressRegion_ = region;
    pressPos_ = pos;
    pressMoved_ = false;
    pressConsumed_ = false;
    if (row.isEmpty()) return;
    // A click focuses the row itself without scrolling, unlike moveFocus(), so the row does not
    // slip away under the pointer.
    if (focusedRow_ != row || !focusedRegion_.isEmpty()) {
        const QString old = focusedRow_;
        focusedRow_ = row;
        focusedRegion_.clear();
        repaintRowById(old);
        notifyFocus();
    }
    longPress_->start();
    repaintRowById(row);
}

void LazyListView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    if (!(event->buttons() & Qt::LeftButton) || pressRow_.isEmpty()) {
        updateHover(pos);
        return;
    }
    const QPoint d = pos - pressPos_;
    // Past the drag distance the press is given up for good, even if the pointer comes back.
    if (!pressMoved_ && d.manhattanLength() >= QApplication::startDragDistance()) {
        pressMoved_ = true;
        longPress_->stop();
        // The direction is judged once, as the threshold is crossed: a move of (12, 3) may start a
        // swipe, while (5, 9) does not.
        if (std::abs(d.x()) > std::abs(d.y()) && delegate_ && delegate_->canSwipe(indexOf(pressRow_))) {
            // A spring still running from an earlier swipe would go on writing swipeDx_ against
            // the drag.
            spring_->stop();
            swiping_ = true;
            swipeRow_ = pressRow_;
        }
        repaintRowById(pressRow_);
    }
    if (swiping_) {
        swipeDx_ = std::clamp(d.x(), -kSwipeMax, kSwipeMax);
        repaintRowById(swipeRow_);
    }
}

void LazyListView::springBack() {
    spring_->stop();
    spring_->setStartValue(swipeDx_);
    spring_->start();
}

void LazyListView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    longPress_->stop();
    const QPoint pos = event->position().toPoint();
    const QString pressed = pressRow_;
    const QString pressedRegion = pressRegion_;
    // Cleared before anything is dispatched, so handlers find no press in progress; the copies
    // above carry on.
    pressRow_.clear();
    pressRegion_.clear();
    if (swiping_) {
        swiping_ = false;
        // At 70 pixels the swipe counts as 1, at -70 as -1, and at 50 not at all. It is decided
        // before springBack(), after which the spring drives swipeDx_.
        const int direction = swipeDx_ >= kSwipeTrigger ? 1 : swipeDx_ <= -kSwipeTrigger ? -1 : 0;
        springBack();
        if (direction != 0) {
            QPointer<LazyListView> alive(this);
            if (delegate_) delegate_->swiped(indexOf(swipeRow_), direction);
            if (alive) emit swiped(swipeRow_, direction);
        }
        return;
    }
    repaintRowById(pressed);
    // A press that became a drag or already went out as a long press ends here.
    if (pressed.isEmpty() || pressMoved_ || pressConsumed_) return;
    QString row, region;
    locate(pos, &row, &region);
    if (row != pressed || region != pressedRegion) return;
    const QPoint windowPos = viewport()->mapTo(window(), pos);
    if (wantsDoublePress(row, region)) {
        // Where a double press has a meaning, the single one waits for the double-click interval,
        // so that only one of the two is dispatched.
        pendingSingle_ = {row, indexOf(row), region, RowPressKind::Press, windowPos};
        singlePress_->start(QApplication::doubleClickInterval());
    } else {
        dispatchPress(row, region, RowPressKind::Press, windowPos);
    }
}

void LazyListView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPoint pos = event->position().toPoint();
    QString row, region;
    locate(pos, &row, &region);
    // Counts as a double press only while the first click is still held back and both hit the same
    // target.
    if (singlePress_->isActive() && pendingSingle_.rowId == row && pendingSingle_.regionKey == region) {
        singlePress_->stop();
        pressRow_ = row;
        pressRegion_ = region;
        pressPos_ = pos;
        pressMoved_ = false;
        // The release that follows the second click must not add a single press.
        pressConsumed_ = true;
        dispatchPress(row, region, RowPressKind::DoublePress, viewport()->mapTo(window(), pos));
        return;
    }
    // Where double presses mean nothing, the second click is just another press.
    mousePressEvent(event);
}

void LazyListView::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    // Only the keyboard is answered here, since a right click was already dispatched in
    // mousePressEvent().
    if (event->reason() != QContextMenuEvent::Keyboard || menuKeyHandled_ || focusedRow_.isEmpty()) return;
    pressRow(focusedRow_, focusedRegion_, RowPressKind::SecondaryPress);
}

bool LazyListView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Leave) {
        const QString old = hoverRow_;
        hoverRow_.clear();
        hoverRegion_.clear();
        repaintRowById(old);
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void LazyListView::wheelEvent(QWheelEvent* event) {
    const QPoint pixels = event->pixelDelta();
    // Exact pixel deltas are preferred when the device gives them; otherwise wheel steps are
    // converted to lines.
    const qreal dy = !pixels.isNull()
                         ? pixels.y()
                         : event->angleDelta().y() / 120.0 * QApplication::wheelScrollLines() * kWheelLine;
    if (dy == 0) {
        event->ignore();
        return;
    }
    stopAnimation();
    event->accept();
    const qreal step = direction_ == Direction::TopDown ? -dy : dy;  // > 0: away from the anchored end
    ensureLayout();
    // Wheel movement against the start is added up, not scrolled. Two notches of 60 pixels make
    // 120 and pass kPullTrigger on the second; pullReported_ keeps one pull from being reported
    // twice. The scroll that first reaches the start does not count towards it.
    if (offset_ <= 0.5 && step < 0) {
        overscroll_ -= step;
        overscrollReset_->start();
        if (!pullReported_ && overscroll_ >= kPullTrigger) {
            pullReported_ = true;
            emit pulledPastStart();
        }
        return;
    }
    overscroll_ = 0;
    pullReported_ = false;
    applyOffset(offset_ + step);
}

// ---- keyboard -----------------------------------------------------------------------------------

void LazyListView::setFocusedRow(const QString& id) {
    const int r = rowOf(id);
    if (r >= 0) moveFocus(r);
}

void LazyListView::notifyFocus() {
    emit focusChanged(focusedRow_, focusedRegion_);
}

void LazyListView::ensureVisible(int row) {
    const int h = viewport()->height();
    const qreal sign = direction_ == Direction::TopDown ? 1 : -1;
    // Rows measured on arrival can move the row again; a few rounds settle it.
    for (int pass = 0; pass < 4; ++pass) {
        const QRect rect = rectAt(row);
        if (rect.top() < 0) {
            applyOffset(offset_ + sign * rect.top());
        } else if (rect.bottom() >= h) {
            // QRect::bottom() is the last pixel inside, hence the + 1. In a viewport of 600, a row
            // from 580 to 629 moves by 629 + 1 - 600 = 30 and ends at 599.
            applyOffset(offset_ + sign * (rect.bottom() + 1 - h));
        } else {
            return;
        }
    }
}

void LazyListView::moveFocus(int row) {
    ensureLayout();
    if (rows_.empty()) return;
    // Clamped so that moving past the first or last row stays on it.
    row = std::clamp(row, 0, rowCount() - 1);
    const QString old = focusedRow_;
    focusedRow_ = rowIdAt(row);
    focusedRegion_.clear();
    // The row gets its real height before it is scrolled into view. The layout is then marked
    // dirty by hand, since measureRow() does not do so and other positions depend on that height.
    measureRow(row);
    layoutDirty_ = true;
    relayout();
    ensureVisible(rowOf(focusedRow_));
    repaintRowById(old);
    repaintRowById(focusedRow_);
    notifyFocus();
}

void LazyListView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    // A mouse click is left out because mousePressEvent() chooses the row under the pointer.
    if (rowOf(focusedRow_) < 0 && !rows_.empty() && event->reason() != Qt::MouseFocusReason) {
        ensureLayout();
        // Start from the row nearest the anchored end that is on screen.
        const int r = rowAtLogical(offset_ + (padStart_ > 0 ? padStart_ : 0));
        focusedRow_ = rowIdAt(r);
        focusedRegion_.clear();
    }
    repaintRowById(focusedRow_);
    notifyFocus();
}

void LazyListView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    repaintRowById(focusedRow_);
}

bool LazyListView::focusNextPrevChild(bool next) {
    if (hasFocus() && rowOf(focusedRow_) >= 0) {
        const QList<RowRegion> regions = regionsOf(focusedRow_);
        // Stays -1 if the focused region is no longer reported, so Tab then goes to the first
        // region and Shift+Tab leaves the list.
        int at = -1;
        for (int i = 0; i < regions.size(); ++i)
            if (regions[i].key == focusedRegion_) at = i;
        // -1 is the row itself: Tab walks row, region 1, region 2… and then leaves the list.
        const int to = focusedRegion_.isEmpty() ? (next ? 0 : -2) : at + (next ? 1 : -1);
        // From the first region Shift+Tab gives -1, the row itself; from the row it gives -2,
        // which leaves the list, as does stepping past the last region.
        if (to >= -1 && to < regions.size()) {
            focusedRegion_ = to >= 0 ? regions[to].key : QString();
            repaintRowById(focusedRow_);
            notifyFocus();
            return true;
        }
        // Cleared on the way out, so that focus coming back starts at the row and not at its last
        // region.
        focusedRegion_.clear();
        repaintRowById(focusedRow_);
    }
    return QAbstractScrollArea::focusNextPrevChild(next);
}

void LazyListView::keyPressEvent(QKeyEvent* event) {
    ensureLayout();
    if (rows_.empty()) {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    const int current = rowOf(focusedRow_);
    // Rows in screen order: "down" is towards the bottom of the window.
    const int down = direction_ == Direction::TopDown ? 1 : -1;
    const int top = direction_ == Direction::TopDown ? 0 : rowCount() - 1;
    // Mirrors top: with 10 rows, 0 and 9 for TopDown, 9 and 0 otherwise.
    const int bottom = rowCount() - 1 - top;
    auto pageFrom = [&](int row, int towards) {
        // Pages from the middle of the row by 0.9 of the viewport, 540 pixels of 600, so some
        // content stays in sight. Beyond the ends, rowAtLogical() clamps to the outermost row.
        const qreal here = rowStart(row) + rows_[row].height / 2.0;
        return rowAtLogical(here + towards * down * viewport()->height() * 0.9);
    };
    switch (event->key()) {
        case Qt::Key_Up:
            // With no focused row, moving up enters the list at the bottom and moving down enters
            // it at the top.
            moveFocus(current < 0 ? bottom : current - down);
            break;
        case Qt::Key_Down:
            moveFocus(current < 0 ? top : current + down);
            break;
        case Qt::Key_PageUp:
            moveFocus(current < 0 ? bottom : pageFrom(current, -1));
            break;
        case Qt::Key_PageDown:
            moveFocus(current < 0 ? top : pageFrom(current, 1));
            break;
        case Qt::Key_Home:
            moveFocus(top);
            break;
        case Qt::Key_End:
            moveFocus(bottom);
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            if (current >= 0) pressRow(focusedRow_, focusedRegion_, RowPressKind::Press);
            break;
        case Qt::Key_Menu:
        case Qt::Key_F10:
            // F10 opens the menu only together with Shift; alone it is left to the base class.
            if (event->key() == Qt::Key_F10 && !(event->modifiers() & Qt::ShiftModifier)) {
                QAbstractScrollArea::keyPressEvent(event);
                return;
            }
            if (current >= 0) pressRow(focusedRow_, focusedRegion_, RowPressKind::SecondaryPress);
            // The platform may still turn the key into a context-menu event; answer only once.
            menuKeyHandled_ = true;
            // Lowered on a later turn of the event loop, so the next menu request from the
            // keyboard is answered again.
            QTimer::singleShot(0, this, [this] { menuKeyHandled_ = false; });
            break;
        default:
            QAbstractScrollArea::keyPressEvent(event);
            return;
    }
    event->accept();
}
