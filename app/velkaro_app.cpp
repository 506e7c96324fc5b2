#include "app/velkaro_app.h"

#include "app/widgets/kit/navigator.h"

#include <QPointer>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

QPointer<Navigator>& navKey() {
    static QPointer<Navigator> nav;
    return nav;
}

// Wraps one child so that a gate can later sit at this point of the nesting.
QWidget* wrap(QWidget* parent, const QString& name) {
    auto* box = new QWidget(parent);
    box->setObjectName(name);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    parent->layout()->addWidget(box);
    return box;
}

}  // namespace

Navigator* VelkaroApp::rootNavigator() { return navKey().data(); }

VelkaroApp::VelkaroApp(QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("Velkaro"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    escape->setAutoRepeat(true);
    connect(escape, &QShortcut::activated, this, [] {
        if (auto* nav = rootNavigator()) nav->maybePop();
    });

    buildShell();
}

void VelkaroApp::buildShell() {
    delete shell_;
    shell_ = new QWidget(this);
    shell_->setObjectName(QStringLiteral("shell"));
    auto* shellLayout = new QVBoxLayout(shell_);
    shellLayout->setContentsMargins(0, 0, 0, 0);
    layout()->addWidget(shell_);

    QWidget* buzz = wrap(shell_, QStringLiteral("buzzShake"));
    QWidget* calc = wrap(buzz, QStringLiteral("calcGate"));
    QWidget* lock = wrap(calc, QStringLiteral("lockGate"));
    auto* nav = new Navigator(lock);
    lock->layout()->addWidget(nav);
    navKey() = nav;
    nav->push(new Route(nav));
}
