#pragma once

#include <QAccessible>
#include <QList>
#include <QModelIndex>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>
#include <optional>

class QPainter;
class QWidget;

enum class RowPressKind { Press, LongPress, DoublePress, SecondaryPress };

// A part of a painted row that reacts on its own: a button, a link, a check box, a slider.
struct RowRegion {
    QString key;  // stable within its row, e.g. "avatar" or "link:0"
    QRect rect;   // in row coordinates
    QAccessible::Role role = QAccessible::Button;
    QString name;
    Qt::CursorShape cursor = Qt::PointingHandCursor;
    bool checkable = false;
    bool checked = false;
    std::optional<double> value;  // sliders and progress: value within [minimum, maximum]
    double minimum = 0;
    double maximum = 1;
    // A single press then waits for the double-click interval, so only regions that use
    // double presses pay that delay.
    bool doublePress = false;
};

struct RowPress {
    QString rowId;
    QModelIndex index;
    QString regionKey;  // empty: the row itself
    RowPressKind kind = RowPressKind::Press;
    QPoint windowPos;  // where a menu for a secondary press opens, in window coordinates
};

struct RowPaintContext {
    QModelIndex index;
    QString rowId;
    QRect rect;  // the row, in viewport coordinates
    bool dark = false;
    bool hovered = false;
    bool focused = false;  // keyboard focus is on this row (focusedRegion says where inside)
    QString hoveredRegion;
    QString focusedRegion;
    QString pressedRegion;
    const QWidget* widget = nullptr;
};

// Measures, paints and describes the rows of a LazyListView. Rows own no widgets: state that
// outlives a paint (players, pictures, toggles) lives with the delegate's owner, keyed by row id.
class ListRowDelegate : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual int measure(const QModelIndex& index, int width) const = 0;
    // The height counted for a row that has not been measured yet.
    virtual int estimate(const QModelIndex& index, int width) const;
    virtual void paint(QPainter& painter, const RowPaintContext& context) const = 0;
    virtual QList<RowRegion> regions(const QModelIndex& index, const QSize& size) const;
    virtual QString accessibleName(const QModelIndex& index) const;
    virtual bool rowWantsDoublePress(const QModelIndex&) const { return false; }
    virtual bool canSwipe(const QModelIndex&) const { return false; }

    virtual void press(const RowPress&) {}
    // direction: +1 dragged towards the right, -1 towards the left.
    virtual void swiped(const QModelIndex&, int) {}
    // An assistive tool set a slider region's value.
    virtual void setRegionValue(const QModelIndex&, const QString&, double) {}

signals:
    // Animated content asks for a new paint of its row only.
    void repaintRow(const QString& rowId);
    // The row's height may have changed without a model change (a picture arrived).
    void remeasureRow(const QString& rowId);
};
