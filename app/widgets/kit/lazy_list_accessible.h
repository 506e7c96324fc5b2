#pragma once

#include <QAccessibleWidget>
#include <QHash>
#include <QMetaObject>
#include <QString>

class LazyListView;

// The list as assistive tools see it: one child per row in reading order, made when asked for,
// and per row one child per region its delegate reports.
class LazyListAccessible : public QAccessibleWidget {
public:
    explicit LazyListAccessible(LazyListView* view);
    ~LazyListAccessible() override;

    // Registers the factory once; the view calls it.
    static void install();

    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QAccessibleInterface* focusChild() const override;
    QAccessible::State state() const override;

    QAccessibleInterface* rowInterface(const QString& rowId) const;
    QAccessibleInterface* regionInterface(const QString& rowId, const QString& key) const;

private:
    LazyListView* view() const;
    int readingIndex(int row) const;  // model row <-> child index, the same both ways
    void dropRows(const QStringList& ids);
    void announceFocus(const QString& rowId, const QString& key);
    void announceValues(int first, int last);

    mutable QHash<QString, QAccessible::Id> rows_;
    QList<QMetaObject::Connection> connections_;
};
