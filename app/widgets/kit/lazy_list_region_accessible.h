/*
 * Declares the accessible leaf for an interactive area that is painted and has no widget of its
 * own. It combines the general, action and value interfaces in one object, and interface_cast()
 * decides which of the latter two a caller may use. Its identity is the pair of row id and region
 * key, so it follows its row when the model reorders.
 */
#pragma once

#include <QAccessibleInterface>
#include <QPointer>
#include <QString>
#include <optional>

#include "app/widgets/kit/list_row_delegate.h"

class LazyListView;

// A button, link, check box or slider painted inside a row.
class LazyListRegionAccessible : public QAccessibleInterface,
                                 public QAccessibleActionInterface,
                                 public QAccessibleValueInterface {
public:
    LazyListRegionAccessible(LazyListView* view, const QString& rowId, const QString& key);

    std::optional<RowRegion> region() const;

    bool isValid() const override;
    // Null because no QObject stands behind a painted region; isValid() therefore has to be
    // answered from the view's data.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override;
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    QStringList actionNames() const override;
    void doAction(const QString& actionName) override;
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    QVariant currentValue() const override;
    void setCurrentValue(const QVariant& value) override;
    QVariant maximumValue() const override;
    QVariant minimumValue() const override;
    QVariant minimumStepSize() const override { return 0; }

private:
    // Becomes null when the view is destroyed, so an interface still held by a tool can answer as
    // invalid and not follow a dangling pointer.
    QPointer<LazyListView> view_;
    QString rowId_;
    QString key_;
};
