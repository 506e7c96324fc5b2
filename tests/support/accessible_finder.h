#pragma once

#include <QAccessible>
#include <QList>
#include <QString>

class QWidget;

namespace testing_support {

// Finds accessible objects under a widget the way assistive tools see them: widgets and the
// parts that views paint themselves alike, in reading order.
class AccessibleFinder {
public:
    explicit AccessibleFinder(QWidget* root);

    // The first object with this role and exact name; null when there is none.
    QAccessibleInterface* find(QAccessible::Role role, const QString& name) const;
    // Every object with this role (and name, unless empty).
    QList<QAccessibleInterface*> findAll(QAccessible::Role role, const QString& name = {}) const;

    // Runs the press action (or toggle for check boxes); false when the object has none.
    static bool press(QAccessibleInterface* object);
    static bool showMenu(QAccessibleInterface* object);
    static QString name(QAccessibleInterface* object);
    static QString value(QAccessibleInterface* object);
    static bool checked(QAccessibleInterface* object);

private:
    QWidget* root_;
};

}  // namespace testing_support
