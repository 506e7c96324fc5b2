#pragma once

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

#include "app/widgets/kit/list_row_delegate.h"

class QAbstractItemModel;
class QTimer;
class QVariantAnimation;

// A long list over a one-column model that lays out only the rows near the viewport. Rows are
// painted by a ListRowDelegate. The position is a row id plus an offset into it, so changes
// outside the viewport never move what is shown. Bottom-up lists put row 0 at the bottom
// (offset 0 = the newest row shown) the way conversations read.
class LazyListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    enum class Direction { TopDown, BottomUp };

    explicit LazyListView(QWidget* parent = nullptr);
    ~LazyListView() override;

    void setModel(QAbstractItemModel* model);
    QAbstractItemModel* model() const { return model_; }
    // The view does not own the delegate.
    void setDelegate(ListRowDelegate* delegate);
    ListRowDelegate* delegate() const { return delegate_; }
    void setRowIdRole(int role);
    void setDirection(Direction direction);
    Direction direction() const { return direction_; }
    // Rows within this distance beyond the viewport are measured ahead.
    void setPreLayoutDistance(int pixels);
    int preLayoutDistance() const { return preLayout_; }
    // Inner margins at the anchored end and at the far end.
    void setContentPadding(int start, int end);
    // Above `above` pixels of width the rows keep `width` and are centred.
    void setWidthCap(int width, int above);
    int sideMargin() const;
    int contentWidth() const;

    // Distance from the anchored end: 0 shows row 0 at the start edge.
    qreal offset() const;
    qreal maximumExtent() const;
    bool isAtEnd() const;
    void setOffset(qreal offset);
    void scrollToEnd(bool animated = true);
    // Scrolls until the row's top edge sits at `fraction` of the viewport's height from its top.
    // False when the row is not in the model.
    bool scrollToRow(const QString& id, qreal fraction = 0.4, bool animated = true);
    bool isAnimating() const;
    // Called once each time the far end comes within `distance` (loading older pages).
    void setFarEndCallback(qreal distance, std::function<void()> callback);

    int rowCount() const { return int(rows_.size()); }
    QString rowIdAt(int row) const;
    int rowOf(const QString& id) const;
    QModelIndex indexOf(const QString& id) const;
    bool isRowLaidOut(const QString& id) const;
    // Viewport coordinates; empty when the row is unknown.
    QRect rowRect(const QString& id) const;
    QString rowAt(const QPoint& viewportPos) const;
    QList<RowRegion> regionsOf(const QString& id) const;
    // Runs a row's (empty key) or region's action as if it had been pressed there.
    void pressRow(const QString& id, const QString& regionKey, RowPressKind kind);

    QString focusedRow() const { return focusedRow_; }
    QString focusedRegion() const { return focusedRegion_; }
    void setFocusedRow(const QString& id);
    QString hoveredRow() const { return hoverRow_; }

signals:
    void offsetChanged(qreal offset);
    void pressed(const RowPress& press);
    void swiped(const QString& id, int direction);
    // Scrolled on past the anchored end (pull to refresh).
    void pulledPastStart();
    void focusChanged(const QString& rowId, const QString& regionKey);
    void rowsGone(const QStringList& ids);
    // Rows whose content changed: new data, or the delegate repainted them.
    void contentChanged(int first, int last);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool viewportEvent(QEvent* event) override;
    void scrollContentsBy(int, int) override {}

private:
    // Ids stay in the model; a row here is only what layout needs.
    struct Row {
        int height = 0;
        bool measured = false;
    };

    // Layout
    void keepHeightsForRebuild();
    void rebuildRows();
    void ensurePrefix() const;
    void ensureIndex() const;
    qreal rowStart(int row) const;
    qreal contentExtent() const;
    int rowAtLogical(qreal pos) const;
    QRect rectAt(int row) const;
    int measureRow(int row);
    bool measureBetween(qreal from, qreal to);
    void invalidateHeights(bool keepAnchorShare);
    void resolveOffset();
    void pickAnchor();
    void scheduleLayout();
    void ensureLayout() const;
    void relayout();
    void applyOffset(qreal offset);
    void syncScrollBar();
    void checkFarEnd();
    void reanchorOutside(int first, int last);
    qreal offsetFor(int row, qreal fraction) const;
    void animateTo(std::function<qreal()> target, int ms);
    void stopAnimation();

    // Input
    int regionAt(const QList<RowRegion>& regions, const QPoint& rowPos) const;
    void locate(const QPoint& pos, QString* row, QString* region) const;
    void dispatchPress(const QString& row, const QString& region, RowPressKind kind, const QPoint& windowPos);
    void moveFocus(int row);
    void ensureVisible(int row);
    void notifyFocus();
    void updateHover(const QPoint& pos);
    void repaintRowById(const QString& id);
    bool wantsDoublePress(const QString& row, const QString& region) const;
    void springBack();

    QPointer<QAbstractItemModel> model_;
    QPointer<ListRowDelegate> delegate_;
    QList<QMetaObject::Connection> modelConnections_;
    QList<QMetaObject::Connection> delegateConnections_;
    int idRole_ = Qt::UserRole + 1;
    Direction direction_ = Direction::TopDown;
    int preLayout_ = 1200;
    int padStart_ = 0;
    int padEnd_ = 0;
    int capWidth_ = 0;
    int capAbove_ = 0;

    std::vector<Row> rows_;
    mutable std::vector<qint64> prefix_{0};
    mutable bool prefixDirty_ = false;
    // Id to row, built only when something asks by id.
    mutable QHash<QString, int> index_;
    mutable bool indexDirty_ = false;
    QHash<QString, Row> heightsBeforeReset_;
    QString anchorBeforeReset_;
    QStringList going_;
    int measuredWidth_ = -1;
    bool heightsStale_ = false;
    bool layoutDirty_ = false;
    bool layoutQueued_ = false;
    bool syncingBar_ = false;

    qreal offset_ = 0;
    QPersistentModelIndex anchor_;  // follows inserts, moves and removals by itself
    qreal anchorDelta_ = 0;
    bool atEnd_ = true;
    qreal lastEmitted_ = 0;

    qreal farDistance_ = -1;
    std::function<void()> farEnd_;
    bool farArmed_ = true;

    QVariantAnimation* animation_;
    std::function<qreal()> animationTarget_;
    qreal animationFrom_ = 0;

    // Pointer state
    QString hoverRow_, hoverRegion_;
    QString pressRow_, pressRegion_;
    QPoint pressPos_;
    bool pressMoved_ = false;
    bool pressConsumed_ = false;  // a long or double press already answered this press
    bool swiping_ = false;
    int swipeDx_ = 0;
    QString swipeRow_;
    QTimer* longPress_;
    QTimer* singlePress_;
    RowPress pendingSingle_;
    QVariantAnimation* spring_;
    qreal overscroll_ = 0;
    bool pullReported_ = false;
    QTimer* overscrollReset_;
    bool menuKeyHandled_ = false;

    // Keyboard focus
    QString focusedRow_;
    QString focusedRegion_;
};
