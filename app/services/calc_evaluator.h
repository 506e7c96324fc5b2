#pragma once

#include <QString>
#include <functional>
#include <optional>

// The calculator's state without its face: the expression, the result line and what each key
// does to them. Keys are their labels: the digits, ",", "+", "−" (U+2212), "×", "÷", "%", "±",
// "C", "⌫" and "=". Only "±" writes the sign "-" (U+002D); results use "−".
class CalcEvaluator {
public:
    static constexpr int kMaxLength = 40;

    // `tryUnlock` sees the expression on every "="; true ends the calculator.
    explicit CalcEvaluator(std::function<bool(const QString&)> tryUnlock = {});

    // True only when "=" unlocked; both texts are then empty.
    bool press(const QString& key);

    const QString& expression() const { return expression_; }
    const QString& resultLine() const { return resultLine_; }

    // The value of an expression, written for the face; none when it does not evaluate.
    static std::optional<QString> evaluate(const QString& expression);

private:
    bool append(QChar c);
    void preview();

    std::function<bool(const QString&)> tryUnlock_;
    QString expression_;
    QString resultLine_;
};
