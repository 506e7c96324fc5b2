#include "app/screens/calc_gate.h"

#include "app/screens/calculator_screen.h"
#include "app/services/disguise.h"
#include "app/widgets/kit/covering.h"

CalcGate::CalcGate(QWidget* child, QWidget* parent) : CalcGate(child, Disguise::instance(), parent) {}

CalcGate::CalcGate(QWidget* child, Disguise& disguise, QWidget* parent)
    : QWidget(parent), disguise_(disguise), covering_(new Covering(this, child)) {
    setAccessibleName(QStringLiteral("Contenido"));
    connect(&disguise_, &Notifier::changed, this, &CalcGate::rebuild);
    // Queued: a window also hides while it is being destroyed, when no calculator may be built
    // in it; the call is dropped with the gate.
    connect(
        covering_, &Covering::windowHidden, this, [this] { disguise_.onHidden(); }, Qt::QueuedConnection);
    rebuild();
}

QWidget* CalcGate::child() const {
    return covering_->child();
}

CalculatorScreen* CalcGate::calculator() const {
    return calculator_.data();
}

void CalcGate::rebuild() {
    if (disguise_.locked() && !calculator_) {
        calculator_ = new CalculatorScreen(disguise_);
        covering_->coverWith(calculator_);
    } else if (!disguise_.locked() && calculator_) {
        // Usually reached from inside one of the calculator's own key handlers.
        calculator_ = nullptr;
        covering_->uncover();
    }
}
