#include "app/screens/calc_gate.h"

#include <QApplication>
#include <QEvent>

#include "app/screens/calculator_screen.h"
#include "app/services/disguise.h"

CalcGate::CalcGate(QWidget* child, QWidget* parent) : CalcGate(child, Disguise::instance(), parent) {}

CalcGate::CalcGate(QWidget* child, Disguise& disguise, QWidget* parent)
    : QWidget(parent), disguise_(disguise), child_(child) {
    setAccessibleName(QStringLiteral("Contenido"));
    child_->setParent(this);
    connect(&disguise_, &Notifier::changed, this, &CalcGate::rebuild);
    rebuild();
}

CalcGate::~CalcGate() {
    if (watched_) watched_->removeEventFilter(this);
}

CalculatorScreen* CalcGate::calculator() const {
    return calculator_.data();
}

void CalcGate::rebuild() {
    if (disguise_.locked() && !calculator_) {
        QWidget* focus = QApplication::focusWidget();
        focusBefore_ = focus && child_->isAncestorOf(focus) ? focus : nullptr;
        calculator_ = new CalculatorScreen(disguise_, this);
        calculator_->setGeometry(rect());
        child_->hide();
        calculator_->show();
        calculator_->raise();
        calculator_->setFocus(Qt::OtherFocusReason);
    } else if (!disguise_.locked() && calculator_) {
        // Usually reached from inside one of the calculator's own key handlers.
        calculator_->hide();
        calculator_->deleteLater();
        calculator_ = nullptr;
        child_->setGeometry(rect());
        child_->show();
        if (focusBefore_) focusBefore_->setFocus(Qt::OtherFocusReason);
    } else if (!calculator_ && child_->isHidden()) {
        child_->setGeometry(rect());
        child_->show();
    }
}

void CalcGate::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!child_->isHidden()) child_->setGeometry(rect());
    if (calculator_) calculator_->setGeometry(rect());
}

bool CalcGate::event(QEvent* event) {
    // The gate may be built before it has a window; the one to watch is known once it shows.
    if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) watchWindow();
    return QWidget::event(event);
}

void CalcGate::watchWindow() {
    QWidget* top = window();
    if (top == watched_) return;
    if (watched_) watched_->removeEventFilter(this);
    watched_ = top;
    top->installEventFilter(this);
}

bool CalcGate::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watched_) {
        // Hidden or minimised, not a mere loss of focus.
        const bool minimised = event->type() == QEvent::WindowStateChange && watched_->isMinimized();
        // Queued: a window also hides while it is being destroyed, when no calculator may be
        // built in it; the call is dropped with the gate.
        if (event->type() == QEvent::Hide || minimised)
            QMetaObject::invokeMethod(
                this, [this] { disguise_.onHidden(); }, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}
