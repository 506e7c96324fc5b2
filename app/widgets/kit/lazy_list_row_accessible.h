/*
 * Declares the accessible object for a row that is only painted, sitting between the list's
 * interface and the region interfaces. It is tied to a row id and not to a row number, so it stays
 * with its row when others are inserted or moved.
 */
#pragma once

#include <QAccessibleInterface>
#include <QHash>
#include <QPointer>
#include <QString>

class LazyListView;

// One painted row of a LazyListView.
class LazyListRowAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    // Stores only the view and the id; whether the row exists is asked later through isValid().
    LazyListRowAccessible(LazyListView* view, const QString& rowId);
    ~LazyListRowAccessible() override;

    const QString& rowId() const { return rowId_; }
    QAccessibleInterface* regionInterface(const QString& key) const;
    // Region interfaces made so far, by region key.
    QList<QAccessibleInterface*> madeRegions() const;

    bool isValid() const override;
    QObject* object() const override { return nullptr; }
    QWindow* window() const override;
    QAccessibleInterface* focusChild() const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int index) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override;
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    QStringList actionNames() const override;
    void doAction(const QString& actionName) override;
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<LazyListView> view_;
    QString rowId_;
    // Holds ids and not pointers, so an interface deleted elsewhere is noticed on lookup. Mutable
    // because const getters create regions on demand.
    mutable QHash<QString, QAccessible::Id> regions_;
};
