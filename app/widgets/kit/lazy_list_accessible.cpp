/*
 * Presents a LazyListView to assistive tools as a list whose children are created only when asked
 * for. rowInterface() creates and registers them and keeps their ids in rows_, so a row answers
 * with the same interface until it is dropped. The view's signals drive the rest: rowsGone deletes
 * interfaces, while focusChanged and contentChanged become accessibility events. install() should
 * run before the view's interface is first requested, so that the factory is there to be asked.
 */
#include "app/widgets/kit/lazy_list_accessible.h"

#include "app/widgets/kit/lazy_list_region_accessible.h"
#include "app/widgets/kit/lazy_list_row_accessible.h"
#include "app/widgets/kit/lazy_list_view.h"

namespace {

QAccessibleInterface* factory(const QString& className, QObject* object) {
    // Qt tries the class names up the inheritance chain, so subclasses of the view are matched
    // here as well.
    if (className == QLatin1String("LazyListView") && object && object->isWidgetType())
        return new LazyListAccessible(static_cast<LazyListView*>(object));
    return nullptr;
}

}  // namespace

void LazyListAccessible::install() {
    // The initialiser of a local static runs once, however often install() is called.
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
}

LazyListAccessible::LazyListAccessible(LazyListView* view) : QAccessibleWidget(view, QAccessible::List) {
    connections_ << QObject::connect(view, &LazyListView::rowsGone, view,
                                     [this](const QStringList& ids) { dropRows(ids); });
    connections_ << QObject::connect(
        view, &LazyListView::focusChanged, view,
        [this](const QString& row, const QString& key) { announceFocus(row, key); });
    connections_ << QObject::connect(view, &LazyListView::contentChanged, view,
                                     [this](int first, int last) { announceValues(first, last); });
}

LazyListAccessible::~LazyListAccessible() {
    // The view is the context of these connections and may outlive this object, whose pointer the
    // lambdas hold.
    for (const auto& c : connections_) QObject::disconnect(c);
    // Registered interfaces belong to QAccessible's cache and are deleted through their ids.
    for (QAccessible::Id id : std::as_const(rows_)) QAccessible::deleteAccessibleInterface(id);
}

LazyListView* LazyListAccessible::view() const {
    return static_cast<LazyListView*>(widget());
}

int LazyListAccessible::childCount() const {
    return view()->rowCount();
}

// Reading order is screen order: a bottom-up list reads from its oldest row down.
int LazyListAccessible::readingIndex(int row) const {
    // Keeps "not found" intact: in a bottom-up list of 10 rows, -1 would otherwise become 10.
    if (row < 0) return -1;
    // The mapping is its own inverse, so child() and indexOfChild() can share it: of 10 bottom-up
    // rows, row 0 is index 9 and index 9 is row 0.
    return view()->direction() == LazyListView::Direction::TopDown ? row : view()->rowCount() - 1 - row;
}

QAccessibleInterface* LazyListAccessible::child(int index) const {
    return rowInterface(view()->rowIdAt(readingIndex(index)));
}

int LazyListAccessible::indexOfChild(const QAccessibleInterface* child) const {
    // The cast turns null or an interface of another type into -1.
    const auto* row = dynamic_cast<const LazyListRowAccessible*>(child);
    return row ? readingIndex(view()->rowOf(row->rowId())) : -1;
}

QAccessibleInterface* LazyListAccessible::childAt(int x, int y) const {
    // Assistive tools pass screen coordinates, while rows are looked up in those of the viewport.
    const QString id = view()->rowAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
    return id.isEmpty() ? nullptr : rowInterface(id);
}

QAccessibleInterface* LazyListAccessible::focusChild() const {
    if (!view()->hasFocus() || view()->focusedRow().isEmpty()) return nullptr;
    if (!view()->focusedRegion().isEmpty())
        return regionInterface(view()->focusedRow(), view()->focusedRegion());
    return rowInterface(view()->focusedRow());
}

QAccessible::State LazyListAccessible::state() const {
    QAccessible::State s = QAccessibleWidget::state();
    s.focusable = true;
    return s;
}

QAccessibleInterface* LazyListAccessible::rowInterface(const QString& rowId) const {
    // An id the view no longer knows gets no interface, so a late request cannot bring back a
    // removed row.
    if (rowId.isEmpty() || view()->rowOf(rowId) < 0) return nullptr;
    const auto it = rows_.constFind(rowId);
    if (it != rows_.constEnd()) {
        // If the stored id no longer resolves, a new interface is made below and replaces the
        // entry.
        if (auto* iface = QAccessible::accessibleInterface(*it)) return iface;
    }
    auto* iface = new LazyListRowAccessible(view(), rowId);
    rows_.insert(rowId, QAccessible::registerAccessibleInterface(iface));
    return iface;
}

QAccessibleInterface* LazyListAccessible::regionInterface(const QString& rowId, const QString& key) const {
    // The cast relies on rowInterface() returning nothing but LazyListRowAccessible or null.
    auto* row = static_cast<LazyListRowAccessible*>(rowInterface(rowId));
    return row ? row->regionInterface(key) : nullptr;
}

void LazyListAccessible::dropRows(const QStringList& ids) {
    for (const QString& id : ids) {
        const auto it = rows_.find(id);
        if (it == rows_.end()) continue;
        QAccessible::deleteAccessibleInterface(*it);
        rows_.erase(it);
    }
}

void LazyListAccessible::announceFocus(const QString& rowId, const QString& key) {
    // A change of the current row is announced only while the view has the keyboard focus.
    if (!view()->hasFocus()) return;
    QAccessibleInterface* target = key.isEmpty() ? rowInterface(rowId) : regionInterface(rowId, key);
    if (!target) return;
    QAccessibleEvent event(target, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
}

void LazyListAccessible::announceValues(int first, int last) {
    // Only rows an assistive tool has already looked at can have listeners.
    for (int i = first; i <= last; ++i) {
        // Looks in rows_ directly, because rowInterface() would create an interface for each
        // changed row.
        const auto it = rows_.constFind(view()->rowIdAt(i));
        if (it == rows_.constEnd()) continue;
        auto* row = static_cast<LazyListRowAccessible*>(QAccessible::accessibleInterface(*it));
        if (!row) continue;
        for (QAccessibleInterface* region : row->madeRegions()) {
            auto* values = region->valueInterface();
            // Regions without a value have nothing to announce.
            if (!values || !region->isValid()) continue;
            QAccessibleValueChangeEvent event(region, values->currentValue());
            QAccessible::updateAccessibility(&event);
        }
    }
}
