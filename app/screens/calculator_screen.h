#pragma once

#include <QList>
#include <QWidget>

#include "app/services/calc_evaluator.h"

class Disguise;
class QAbstractButton;
class QKeyEvent;

// The working calculator shown by the disguise: a dark face that shows nothing of the
// application. Its only way out is the entry code followed by "=".
class CalculatorScreen : public QWidget {
    Q_OBJECT
public:
    explicit CalculatorScreen(Disguise& disguise, QWidget* parent = nullptr);

    const QString& expression() const { return evaluator_.expression(); }
    const QString& resultLine() const { return evaluator_.resultLine(); }

    // The face's colours.
    static constexpr QRgb kFace = 0xFF17181B;
    static constexpr QRgb kEqualsKey = 0xFFFF9500;
    static constexpr QRgb kOperatorKey = 0xFF3A3D45;
    static constexpr QRgb kOperatorText = 0xFFFFB24D;
    static constexpr QRgb kFunctionKey = 0xFF5A5E68;
    static constexpr QRgb kDigitKey = 0xFF26282D;
    static constexpr int kMaxContentWidth = 440;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void press(const QString& key);
    void refresh();
    void layoutFace();

    CalcEvaluator evaluator_;
    QWidget* caption_ = nullptr;
    QWidget* expressionView_ = nullptr;
    QWidget* resultView_ = nullptr;
    QList<QAbstractButton*> keys_;
    bool focusedOnce_ = false;
};
