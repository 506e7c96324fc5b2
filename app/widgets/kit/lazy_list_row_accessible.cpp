/*
 * Presents one list row to assistive tools and hands out interfaces for the regions inside it.
 * Geometry, focus and regions are read from the view on each call, with the row found by its id.
 * Region interfaces are made on first request, registered with QAccessible and remembered by key,
 * so repeated questions get the same object until its registration ends. They are deleted along
 * with the row interface.
 */
#include "app/widgets/kit/lazy_list_row_accessible.h"

#include <QWidget>
#include <QWindow>

#include "app/widgets/kit/lazy_list_region_accessible.h"
#include "app/widgets/kit/lazy_list_view.h"

LazyListRowAccessible::LazyListRowAccessible(LazyListView* view, const QString& rowId)
    : view_(view), rowId_(rowId) {}

// The region interfaces were registered under ids by this object, so it also removes them;
// otherwise they would outlive their row in the accessibility cache.
LazyListRowAccessible::~LazyListRowAccessible() {
    for (QAccessible::Id id : std::as_const(regions_)) QAccessible::deleteAccessibleInterface(id);
}

bool LazyListRowAccessible::isValid() const {
    return view_ && view_->rowOf(rowId_) >= 0;
}

QWindow* LazyListRowAccessible::window() const {
    return view_ ? view_->window()->windowHandle() : nullptr;
}

// Only a new interface is checked against the regions the view reports. One made earlier is
// returned even if its region has gone, and then says so through its own isValid().
QAccessibleInterface* LazyListRowAccessible::regionInterface(const QString& key) const {
    if (!view_) return nullptr;
    const auto it = regions_.constFind(key);
    if (it != regions_.constEnd()) {
        // An id may no longer lead to an interface; a new one is then made below and replaces the
        // old entry.
        if (auto* iface = QAccessible::accessibleInterface(*it)) return iface;
    }
    bool exists = false;
    for (const auto& region : view_->regionsOf(rowId_)) exists |= region.key == key;
    if (!exists) return nullptr;
    auto* iface = new LazyListRegionAccessible(view_, rowId_, key);
    regions_.insert(key, QAccessible::registerAccessibleInterface(iface));
    return iface;
}

QList<QAccessibleInterface*> LazyListRowAccessible::madeRegions() const {
    QList<QAccessibleInterface*> made;
    for (QAccessible::Id id : std::as_const(regions_))
        if (auto* iface = QAccessible::accessibleInterface(id)) made << iface;
    return made;
}

QAccessibleInterface* LazyListRowAccessible::focusChild() const {
    // With an empty region key the focus is on the row itself, so there is no focused child.
    if (!view_ || !view_->hasFocus() || view_->focusedRow() != rowId_ || view_->focusedRegion().isEmpty())
        return nullptr;
    return regionInterface(view_->focusedRegion());
}

QAccessibleInterface* LazyListRowAccessible::childAt(int x, int y) const {
    if (!view_) return nullptr;
    // Takes the point from screen to viewport to row coordinates, the system region rectangles
    // use. Where regions overlap, the first one reported wins.
    const QPoint local = view_->viewport()->mapFromGlobal(QPoint(x, y)) - view_->rowRect(rowId_).topLeft();
    for (const auto& region : view_->regionsOf(rowId_))
        if (region.rect.contains(local)) return regionInterface(region.key);
    return nullptr;
}

QAccessibleInterface* LazyListRowAccessible::parent() const {
    return view_ ? QAccessible::queryAccessibleInterface(view_.data()) : nullptr;
}

QAccessibleInterface* LazyListRowAccessible::child(int index) const {
    if (!view_) return nullptr;
    const auto regions = view_->regionsOf(rowId_);
    return index >= 0 && index < regions.size() ? regionInterface(regions[index].key) : nullptr;
}

int LazyListRowAccessible::childCount() const {
    return view_ ? int(view_->regionsOf(rowId_).size()) : 0;
}

int LazyListRowAccessible::indexOfChild(const QAccessibleInterface* child) const {
    const auto* region = dynamic_cast<const LazyListRegionAccessible*>(child);
    if (!view_ || !region) return -1;
    const auto mine = region->region();
    if (!mine) return -1;
    const auto regions = view_->regionsOf(rowId_);
    // The key alone is not enough, since another row may have a region with the same key; the
    // pointer must also be the one this row handed out.
    for (int i = 0; i < regions.size(); ++i)
        if (regions[i].key == mine->key && child == regionInterface(mine->key)) return i;
    return -1;
}

QString LazyListRowAccessible::text(QAccessible::Text t) const {
    if (!view_ || t != QAccessible::Name || !view_->delegate()) return {};
    return view_->delegate()->accessibleName(view_->indexOf(rowId_));
}

QRect LazyListRowAccessible::rect() const {
    if (!view_) return {};
    const QRect r = view_->rowRect(rowId_);
    return QRect(view_->viewport()->mapToGlobal(r.topLeft()), r.size());
}

QAccessible::State LazyListRowAccessible::state() const {
    QAccessible::State s;
    if (!view_) {
        s.invalid = true;
        return s;
    }
    s.focusable = true;
    s.selectable = false;
    // The row claims focus only while no region has it, so a row and its region never both report
    // focus.
    s.focused = view_->hasFocus() && view_->focusedRow() == rowId_ && view_->focusedRegion().isEmpty();
    const bool onScreen = view_->rowRect(rowId_).intersects(view_->viewport()->rect());
    s.offscreen = !onScreen;
    s.invisible = !onScreen || !view_->isVisible();
    return s;
}

void* LazyListRowAccessible::interface_cast(QAccessible::InterfaceType type) {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
}

QStringList LazyListRowAccessible::actionNames() const {
    return {pressAction(), showMenuAction()};
}

void LazyListRowAccessible::doAction(const QString& actionName) {
    if (!isValid()) return;
    // An empty region key stands for the row as a whole.
    if (actionName == pressAction()) view_->pressRow(rowId_, {}, RowPressKind::Press);
    if (actionName == showMenuAction()) view_->pressRow(rowId_, {}, RowPressKind::SecondaryPress);
}
