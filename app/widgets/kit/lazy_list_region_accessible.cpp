/*
 * Serves one region of one row to assistive tools by looking it up afresh on each question. Only
 * the row id and region key are stored; name, role, state and value start from region(), which
 * asks the view for the row's current regions, so a row that is gone or a key no longer reported
 * yields empty answers. Presses return through the view's pressRow(), while a new value goes
 * straight to the delegate.
 */
#include "app/widgets/kit/lazy_list_region_accessible.h"

#include <QWidget>
#include <QWindow>

#include "app/widgets/kit/lazy_list_accessible.h"
#include "app/widgets/kit/lazy_list_view.h"

LazyListRegionAccessible::LazyListRegionAccessible(LazyListView* view, const QString& rowId,
                                                   const QString& key)
    : view_(view), rowId_(rowId), key_(key) {}

// Returns a copy, since the list it is found in lives only for the loop. The result describes this
// moment and should not be kept across changes to the model.
std::optional<RowRegion> LazyListRegionAccessible::region() const {
    if (!view_) return std::nullopt;
    for (const auto& r : view_->regionsOf(rowId_))
        if (r.key == key_) return r;
    return std::nullopt;
}

bool LazyListRegionAccessible::isValid() const {
    return region().has_value();
}

QWindow* LazyListRegionAccessible::window() const {
    return view_ ? view_->window()->windowHandle() : nullptr;
}

QAccessibleInterface* LazyListRegionAccessible::parent() const {
    auto* list = view_
                     ? dynamic_cast<LazyListAccessible*>(QAccessible::queryAccessibleInterface(view_.data()))
                     : nullptr;
    return list ? list->rowInterface(rowId_) : nullptr;
}

QString LazyListRegionAccessible::text(QAccessible::Text t) const {
    const auto r = region();
    if (!r) return {};
    if (t == QAccessible::Name) return r->name;
    if (t == QAccessible::Value && r->value) return QString::number(*r->value);
    return {};
}

QRect LazyListRegionAccessible::rect() const {
    const auto r = region();
    if (!r) return {};
    // Region rectangles are relative to the row's top left corner. A region at (10, 5) in a row at
    // (0, 120) lies at (10, 125) in the viewport, which is then mapped to the screen.
    const QRect row = view_->rowRect(rowId_);
    const QRect local = r->rect.translated(row.topLeft());
    return QRect(view_->viewport()->mapToGlobal(local.topLeft()), local.size());
}

QAccessible::Role LazyListRegionAccessible::role() const {
    const auto r = region();
    return r ? r->role : QAccessible::NoRole;
}

QAccessible::State LazyListRegionAccessible::state() const {
    QAccessible::State s;
    const auto r = region();
    if (!r) {
        s.invalid = true;
        return s;
    }
    s.focusable = true;
    s.checkable = r->checkable;
    s.checked = r->checkable && r->checked;
    s.focused = view_->hasFocus() && view_->focusedRow() == rowId_ && view_->focusedRegion() == key_;
    const QRect row = view_->rowRect(rowId_);
    const bool onScreen = r->rect.translated(row.topLeft()).intersects(view_->viewport()->rect());
    s.offscreen = !onScreen;
    s.invisible = !onScreen || !view_->isVisible();
    return s;
}

void* LazyListRegionAccessible::interface_cast(QAccessible::InterfaceType type) {
    if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    if (type == QAccessible::ValueInterface) {
        // The value interface is offered only while the region carries a value, so a plain button
        // is not presented as adjustable.
        const auto r = region();
        if (r && r->value) return static_cast<QAccessibleValueInterface*>(this);
    }
    return nullptr;
}

QStringList LazyListRegionAccessible::actionNames() const {
    const auto r = region();
    if (!r) return {};
    QStringList names{pressAction()};
    if (r->checkable) names << toggleAction();
    names << showMenuAction();
    return names;
}

void LazyListRegionAccessible::doAction(const QString& actionName) {
    if (!isValid()) return;
    // Toggling is the same press that a click makes; the delegate decides what it changes.
    if (actionName == pressAction() || actionName == toggleAction())
        view_->pressRow(rowId_, key_, RowPressKind::Press);
    else if (actionName == showMenuAction())
        view_->pressRow(rowId_, key_, RowPressKind::SecondaryPress);
}

QVariant LazyListRegionAccessible::currentValue() const {
    const auto r = region();
    return r && r->value ? QVariant(*r->value) : QVariant();
}

void LazyListRegionAccessible::setCurrentValue(const QVariant& value) {
    const auto r = region();
    if (!r || !r->value || !view_->delegate()) return;
    // Out-of-range requests are pulled to the nearest limit: 130 in a range of 0 to 100 becomes
    // 100. The region's minimum must not exceed its maximum, as std::clamp requires.
    const double v = std::clamp(value.toDouble(), r->minimum, r->maximum);
    view_->delegate()->setRegionValue(view_->indexOf(rowId_), key_, v);
}

QVariant LazyListRegionAccessible::maximumValue() const {
    const auto r = region();
    return r ? QVariant(r->maximum) : QVariant();
}

QVariant LazyListRegionAccessible::minimumValue() const {
    const auto r = region();
    return r ? QVariant(r->minimum) : QVariant();
}
