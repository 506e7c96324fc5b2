#pragma once

#include <QPointer>
#include <QWidget>

class CalculatorScreen;
class Covering;
class Disguise;

// Covers its child with the calculator while the disguise is locked. The child stays alive
// underneath, hidden, so that it is neither painted nor reachable (no focus, no shortcuts, no
// accessibility tree) and keeps all its state. Hiding or minimising the window locks again.
class CalcGate : public QWidget {
    Q_OBJECT
public:
    explicit CalcGate(QWidget* child, QWidget* parent = nullptr);
    CalcGate(QWidget* child, Disguise& disguise, QWidget* parent = nullptr);

    QWidget* child() const;
    // The calculator while it is shown, else null.
    CalculatorScreen* calculator() const;

private:
    void rebuild();

    Disguise& disguise_;
    Covering* covering_;
    QPointer<CalculatorScreen> calculator_;
};
