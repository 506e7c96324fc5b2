#pragma once

#include <QPointer>
#include <QWidget>

class CalculatorScreen;
class Disguise;

// Covers its child with the calculator while the disguise is locked. The child stays alive
// underneath, hidden, so that it is neither painted nor reachable (no focus, no shortcuts, no
// accessibility tree) and keeps all its state. Hiding or minimising the window locks again.
class CalcGate : public QWidget {
    Q_OBJECT
public:
    explicit CalcGate(QWidget* child, QWidget* parent = nullptr);
    CalcGate(QWidget* child, Disguise& disguise, QWidget* parent = nullptr);
    ~CalcGate() override;

    QWidget* child() const { return child_; }
    // The calculator while it is shown, else null.
    CalculatorScreen* calculator() const;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void watchWindow();

    Disguise& disguise_;
    QWidget* child_;
    QPointer<CalculatorScreen> calculator_;
    QPointer<QWidget> watched_;
    QPointer<QWidget> focusBefore_;
};
