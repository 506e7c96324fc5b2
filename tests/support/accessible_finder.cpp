/*
 * Searches the accessible tree depth first, a parent before its children, and runs actions on what
 * was found. Both searches share one walk and differ in the visitor they pass: returning true ends
 * the walk, false lets it go on. The static helpers accept null, so a search result can be handed
 * to them directly; a missing object gives false or an empty string.
 */
#include "tests/support/accessible_finder.h"

#include <QWidget>
#include <functional>

namespace testing_support {

namespace {

// Ends the recursion even if a tree refers back to itself. The root is depth 0 and nodes at depth
// 64 are still visited.
constexpr int kMaxDepth = 64;

bool walk(QAccessibleInterface* node, int depth, const std::function<bool(QAccessibleInterface*)>& visit) {
    // A missing or invalid node cuts off only its own branch; false lets the caller go on to the
    // siblings.
    if (!node || !node->isValid() || depth > kMaxDepth) return false;
    if (visit(node)) return true;
    const int n = node->childCount();
    for (int i = 0; i < n; ++i)
        if (walk(node->child(i), depth + 1, visit)) return true;
    return false;
}

bool runAction(QAccessibleInterface* object, const QStringList& wanted) {
    if (!object || !object->isValid()) return false;
    auto* actions = object->actionInterface();
    if (!actions) return false;
    const QStringList names = actions->actionNames();
    // The order of wanted is the preference: only the first action the object offers is run. The
    // result says that an action was invoked, not what it changed.
    for (const QString& action : wanted) {
        if (!names.contains(action)) continue;
        actions->doAction(action);
        return true;
    }
    return false;
}

}  // namespace

AccessibleFinder::AccessibleFinder(QWidget* root) : root_(root) {}

QAccessibleInterface* AccessibleFinder::find(QAccessible::Role role, const QString& name) const {
    QAccessibleInterface* found = nullptr;
    walk(QAccessible::queryAccessibleInterface(root_), 0, [&](QAccessibleInterface* node) {
        if (node->role() != role || node->text(QAccessible::Name) != name) return false;
        found = node;
        return true;
    });
    return found;
}

QList<QAccessibleInterface*> AccessibleFinder::findAll(QAccessible::Role role, const QString& name) const {
    QList<QAccessibleInterface*> found;
    walk(QAccessible::queryAccessibleInterface(root_), 0, [&](QAccessibleInterface* node) {
        if (node->role() == role && (name.isEmpty() || node->text(QAccessible::Name) == name)) found << node;
        // Matches return false as well, so the walk goes on to collect the rest.
        return false;
    });
    return found;
}

bool AccessibleFinder::press(QAccessibleInterface* object) {
    return runAction(object,
                     {QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::toggleAction()});
}

bool AccessibleFinder::showMenu(QAccessibleInterface* object) {
    return runAction(object, {QAccessibleActionInterface::showMenuAction()});
}

QString AccessibleFinder::name(QAccessibleInterface* object) {
    return object ? object->text(QAccessible::Name) : QString();
}

QString AccessibleFinder::value(QAccessibleInterface* object) {
    if (!object) return {};
    // Objects with a numeric value, such as sliders, report it through the value interface; the
    // others fall back to their value text.
    if (auto* values = object->valueInterface()) return values->currentValue().toString();
    return object->text(QAccessible::Value);
}

bool AccessibleFinder::checked(QAccessibleInterface* object) {
    return object && object->state().checked;
}

}  // namespace testing_support
