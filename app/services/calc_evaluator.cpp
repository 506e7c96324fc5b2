/*
 * Builds an expression from key labels and evaluates it in two passes: the first splits the text
 * into numbers and operators and resolves signs and percents, the second folds "×" and "÷" into
 * terms before adding and subtracting. A key that edits the expression ends in preview(), which
 * recomputes the result line, whereas "C" and "=" settle both texts themselves. readNumber()
 * checks operands on the way in and format() writes the value on the way out. Failure travels as
 * an empty optional and is shown as "Error" only after "=".
 */
#include "app/services/calc_evaluator.h"

#include <QRegularExpression>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr QChar kPlus = u'+';
constexpr QChar kMinus = QChar(0x2212);
constexpr QChar kTimes = QChar(0x00D7);
constexpr QChar kDivide = QChar(0x00F7);
constexpr QChar kPercent = u'%';
constexpr QChar kSign = u'-';
constexpr QChar kComma = u',';

// Leaves out kSign and kPercent on purpose: "-5" must count as one number when the comma key looks
// for its start, and a trailing "%" must survive when evaluate() strips unfinished operators.
bool isOperator(QChar c) {
    return c == kPlus || c == kMinus || c == kTimes || c == kDivide;
}

// Decimal digits and exponent of a finite, non-zero magnitude: value = 0.d1d2… × 10^(exponent+1).
struct Decimal {
    std::string digits;
    int exponent = 0;
};

// `precision` < 0: the shortest digits that read back as the same double; otherwise that many
// significant digits, rounded half up as ECMAScript's toPrecision does (to_chars would round
// an exact tie to even).
Decimal decimalOf(double magnitude, int precision) {
    char buffer[64];
    const auto written =
        precision < 0
            ? std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific)
            : std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific, 40);
    // With a precision the text carries 41 significant digits, so the digit after the cut is there
    // to decide the rounding; the longest such text still fits the 64-byte buffer.
    const std::string text(buffer, written.ptr);
    const auto e = text.find('e');
    Decimal d;
    for (char c : text.substr(0, e))
        if (c != '.') d.digits += c;
    d.exponent = std::stoi(text.substr(e + 1));
    if (precision < 0) {
        while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
        return d;
    }
    const bool up = d.digits[precision] >= '5';
    d.digits.resize(precision);
    if (up) {
        // The carry runs left through nines. 99.9999999999999 at precision 12 is twelve nines
        // followed by a nine: all turn to zeros, a "1" goes in front, the last zero is dropped to
        // keep twelve digits, and the exponent rises from 1 to 2.
        int i = precision - 1;
        while (i >= 0 && d.digits[i] == '9') d.digits[i--] = '0';
        if (i >= 0) {
            ++d.digits[i];
        } else {
            d.digits.insert(d.digits.begin(), '1');
            d.digits.pop_back();
            ++d.exponent;
        }
    }
    return d;
}

std::string exponential(const Decimal& d) {
    std::string out = d.digits.substr(0, 1);
    if (d.digits.size() > 1) out += '.' + d.digits.substr(1);
    out += d.exponent < 0 ? "e-" : "e+";
    return out + std::to_string(std::abs(d.exponent));
}

// Number.prototype.toString.
std::string jsToString(double v) {
    // Zero is answered here because decimalOf() takes only non-zero magnitudes; the sign of a
    // negative zero is lost.
    if (v == 0) return "0";
    if (v < 0) return '-' + jsToString(-v);
    const Decimal d = decimalOf(v, -1);
    const int k = static_cast<int>(d.digits.size());
    // n is the position of the decimal point counted from the first digit. 200 has digits "2" and
    // n = 3, so two zeros follow; 0.05 has digits "5" and n = -1, so one zero stands between the
    // point and the 5.
    const int n = d.exponent + 1;
    if (k <= n && n <= 21) return d.digits + std::string(n - k, '0');
    if (0 < n && n <= 21) return d.digits.substr(0, n) + '.' + d.digits.substr(n);
    if (-6 < n && n <= 0) return "0." + std::string(-n, '0') + d.digits;
    return exponential(d);
}

// Number.prototype.toPrecision(12).
std::string jsToPrecision12(double v) {
    constexpr int p = 12;
    if (v == 0) return "0.00000000000";
    if (v < 0) return '-' + jsToPrecision12(-v);
    const Decimal d = decimalOf(v, p);
    const int e = d.exponent;
    if (e < -6 || e >= p) return exponential(d);
    if (e == p - 1) return d.digits;
    if (e >= 0) return d.digits.substr(0, e + 1) + '.' + d.digits.substr(e + 1);
    return "0." + std::string(-(e + 1), '0') + d.digits;
}

// Optional "-", digits with an optional point, an optional exponent; nothing else.
std::optional<double> readNumber(const QString& text) {
    // The pattern shuts out "inf" and "nan", which from_chars would accept, and admits a bare
    // trailing point, so "5," followed by "+3" still evaluates to 8.
    static const QRegularExpression syntax(QRegularExpression::anchoredPattern(
        QStringLiteral("-?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?")));
    if (!syntax.match(text).hasMatch()) return std::nullopt;
    const std::string s = text.toStdString();
    double value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    // A magnitude too large for a double is reported as an error, so it gives none instead of
    // infinity.
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::string format(double v) {
    std::string out;
    // The 1e15 bound also keeps the cast to long long in range.
    if (std::trunc(v) == v && std::fabs(v) < 1e15) {
        out = v == 0 ? "0" : std::to_string(static_cast<long long>(v));
    } else {
        out = jsToPrecision12(v);
        // Trailing zeros go only from plain fractions: 0.1 + 0.2 gives "0.300000000000" and ends
        // as "0.3". Without a point the zeros belong to the whole number, and after an "e" they
        // belong to the exponent.
        if (out.find('.') != std::string::npos && out.find('e') == std::string::npos) {
            while (out.back() == '0') out.pop_back();
            if (out.back() == '.') out.pop_back();
        }
    }
    return out;
}

}  // namespace

CalcEvaluator::CalcEvaluator(std::function<bool(const QString&)> tryUnlock)
    : tryUnlock_(std::move(tryUnlock)) {}

bool CalcEvaluator::append(QChar c) {
    if (expression_.size() >= kMaxLength) return false;
    expression_ += c;
    return true;
}

void CalcEvaluator::preview() {
    // A plain number has nothing to calculate and leaves the result line blank. So does an
    // expression that fails, since it may only be half typed.
    const bool calculates = std::any_of(expression_.begin(), expression_.end(),
                                        [](QChar c) { return isOperator(c) || c == kPercent; });
    resultLine_ = calculates ? evaluate(expression_).value_or(QString()) : QString();
}

bool CalcEvaluator::press(const QString& key) {
    if (key.size() != 1) return false;
    const QChar k = key.front();
    if (key == QStringLiteral("C")) {
        expression_.clear();
        resultLine_.clear();
        return false;
    }
    if (k == QChar(0x232B)) {  // ⌫
        expression_.chop(1);
    } else if (key == QStringLiteral("=")) {
        // The hook sees the raw expression before it is evaluated or replaced. The first test is
        // needed because calling an empty std::function throws.
        if (tryUnlock_ && tryUnlock_(expression_)) {
            expression_.clear();
            resultLine_.clear();
            return true;
        }
        if (const auto result = evaluate(expression_)) {
            // The result becomes the new expression, so the next key continues from it.
            expression_ = *result;
            resultLine_.clear();
        } else if (!expression_.isEmpty()) {
            resultLine_ = QStringLiteral("Error");
        }
        // Returns without preview(), which would blank the "Error" just set; the next key that
        // edits the expression clears it.
        return false;
    } else if (k == QChar(0x00B1)) {  // ±
        // A result carries "−" as its sign, which this key removes as well.
        if (expression_.startsWith(kSign) || expression_.startsWith(kMinus))
            expression_.remove(0, 1);
        else
            expression_.prepend(kSign);
    } else if (isOperator(k) || k == kPercent) {
        if (expression_.isEmpty()) return false;
        // A second operator replaces the first: "5+" then "×" gives "5×". A "%" replaces a
        // trailing operator too, but may follow another "%".
        if (isOperator(expression_.back())) expression_.chop(1);
        append(k);
    } else if (k == kComma) {
        // Only the number after the last operator may not hold a second comma: "1,5+2" accepts
        // one, and "1,5+" becomes "1,5+0,".
        qsizetype start = expression_.size();
        while (start > 0 && !isOperator(expression_[start - 1])) --start;
        const QStringView number = QStringView(expression_).mid(start);
        if (number.contains(kComma)) return false;
        if (number.isEmpty()) append(u'0');
        append(kComma);
    } else if (k >= u'0' && k <= u'9') {
        append(k);
    } else {
        return false;
    }
    preview();
    return false;
}

std::optional<QString> CalcEvaluator::evaluate(const QString& expression) {
    if (expression.isEmpty()) return std::nullopt;
    QString text = expression;
    // Operands are read with a point. Trailing operators are then dropped, so "5+" counts as 5;
    // text made only of operators becomes empty and fails in readNumber().
    text.replace(kComma, u'.');
    while (!text.isEmpty() && isOperator(text.back())) text.chop(1);

    try {
        QStringList numbers;
        QList<QChar> operators;
        QString number;
        for (QChar c : text) {
            // "−" separates only when a number stands before it; otherwise it is that number's
            // sign, so "8×−2" is −16. Another operator without a number before it stores an empty
            // operand, which fails in the second pass.
            if (c == kPlus || c == kTimes || c == kDivide || (c == kMinus && !number.isEmpty())) {
                numbers.append(number);
                operators.append(c);
                number.clear();
            } else if (c == kMinus) {
                number += kSign;
            } else if (c == kPercent) {
                // A percent divides its own number alone: "50+10%" is 50.1, and "50%%" divides
                // twice. A whole quotient keeps a fraction, so "200%" becomes "2.0".
                const auto value = readNumber(number);
                if (!value) return std::nullopt;
                std::string shortest = jsToString(*value / 100);
                if (shortest.find_first_of(".e") == std::string::npos) shortest += ".0";
                number = QString::fromStdString(shortest);
            } else {
                number += c;
            }
        }
        numbers.append(number);

        // Products fold into the last term at once, while "+" and "−" open a new one, so signs
        // holds one entry fewer than terms. "2−3×4" gives the terms 2 and 12 and the sum −10.
        std::vector<double> terms;
        std::vector<QChar> signs;
        for (qsizetype i = 0; i < numbers.size(); ++i) {
            const auto value = readNumber(numbers[i]);
            if (!value) return std::nullopt;
            if (i == 0) {
                terms.push_back(*value);
                continue;
            }
            const QChar op = operators[i - 1];
            if (op == kTimes) {
                terms.back() *= *value;
            } else if (op == kDivide) {
                if (*value == 0) return std::nullopt;
                terms.back() /= *value;
            } else {
                signs.push_back(op);
                terms.push_back(*value);
            }
        }
        double sum = terms.front();
        for (std::size_t i = 1; i < terms.size(); ++i)
            sum = signs[i - 1] == kPlus ? sum + terms[i] : sum - terms[i];
        // Catches products and sums that overflowed although each operand was finite.
        if (!std::isfinite(sum)) return std::nullopt;

        QString out = QString::fromStdString(format(sum));
        out.replace(u'.', kComma);
        // The sign is written as "−", which the first pass reads back as a sign when it opens the
        // text.
        out.replace(kSign, kMinus);
        return out;
    } catch (...) {
        return std::nullopt;
    }
}
