#include "app/services/calc_evaluator.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

// Every key label is one UTF-16 unit, so a sequence of keys is written as one text.
CalcEvaluator pressed(const QString& keys, std::function<bool(const QString&)> unlock = {}) {
    CalcEvaluator calc(std::move(unlock));
    for (QChar k : keys) calc.press(QString(k));
    return calc;
}

struct Case {
    const char* keys;
    const char* expression;
    const char* resultLine;
};

}  // namespace

TEST(CalcEvaluator, KeySequences) {
    const Case cases[] = {
        // Results replace the expression; the preview shows while an operator is in it.
        {"1,5×2+1=", "4", ""},
        {"2+3×4=", "14", ""},
        {"2+3×4", "2+3×4", "14"},
        {"2÷3=", "0,666666666667", ""},
        {"0,1+0,2=", "0,3", ""},
        {"50+10%=", "50,1", ""},
        {"50+10%", "50+10%", "50,1"},
        {"3−5=", "−2", ""},
        {"8÷2÷2=", "2", ""},
        {"10−2−3=", "5", ""},
        {"1234", "1234", ""},
        {"1234=", "1234", ""},
        {"0012=", "12", ""},
        // Trailing operators are dropped; operators replace each other; none on an empty line.
        {"5+=", "5", ""},
        {"5+×", "5×", "5"},
        {"5+%", "5%", "0,05"},
        {"=", "", ""},
        {"+", "", ""},
        {"%", "", ""},
        // Division by zero, of either sign, never evaluates.
        {"7÷0", "7÷0", ""},
        {"7÷0=", "7÷0", "Error"},
        {"7÷0,0=", "7÷0,0", "Error"},
        {"5÷0%=", "5÷0%", "Error"},
        {"7÷0=1", "7÷01", "7"},
        // The sign key, and the sign of a negative result.
        {"±", "-", ""},
        {"±±", "", ""},
        {"±5", "-5", ""},
        {"±5=", "−5", ""},
        {"±5−3=", "−8", ""},
        {"3−5=±", "2", ""},
        {"3−5=±±", "-2", ""},
        {"3−5=±+1=", "3", ""},
        {"3−5=+1=", "−1", ""},
        {"±−", "-−", ""},
        {"±−=", "-−", "Error"},
        // The decimal comma.
        {"1,,5", "1,5", ""},
        {",5", "0,5", ""},
        {"5+,", "5+0,", "5"},
        {"1,5+2,", "1,5+2,", "3,5"},
        {"5,=", "5", ""},
        // Percent gives a number that later digits continue.
        {"500%=", "5", ""},
        {"5%=", "0,05", ""},
        {"5%3=", "0,053", ""},
        {"0,0000001%=", "1,00000000000e−9", ""},
        // Large, small and rounded results.
        {"1000000×1000000000=", "1,00000000000e+15", ""},
        {"999999999×999999=", "999998999000001", ""},
        {"9999999×9999999×99=", "9,89999802000e+15", ""},
        {"1÷3000000=", "3,33333333333e−7", ""},
        {"0,0001÷3=", "0,0000333333333333", ""},
        {"123456789012,5=", "123456789013", ""},
        {"0,5−0,5=", "0", ""},
        // Editing.
        {"12+3C", "", ""},
        {"12+3⌫", "12+", "12"},
        {"⌫", "", ""},
        {"7÷0=C", "", ""},
    };
    for (const Case& c : cases) {
        const CalcEvaluator calc = pressed(QString::fromUtf8(c.keys));
        EXPECT_EQ(calc.expression(), QString::fromUtf8(c.expression)) << c.keys;
        EXPECT_EQ(calc.resultLine(), QString::fromUtf8(c.resultLine)) << c.keys;
    }
}

TEST(CalcEvaluator, ExpressionStopsAtFortyExceptForTheSign) {
    const QString forty(40, u'7');
    CalcEvaluator calc = pressed(forty + QStringLiteral("8+,"));
    EXPECT_EQ(calc.expression(), forty);
    calc.press(QStringLiteral("±"));
    EXPECT_EQ(calc.expression(), QStringLiteral("-") + forty);
    calc.press(QStringLiteral("±"));
    calc.press(QStringLiteral("⌫"));
    calc.press(QStringLiteral("+"));
    EXPECT_EQ(calc.expression(), QString(39, u'7') + QStringLiteral("+"));
}

TEST(CalcEvaluator, EqualsOffersTheTypedTextBeforeEvaluating) {
    QStringList offered;
    auto unlock = [&](const QString& code) {
        offered << code;
        return code == QStringLiteral("0042");
    };
    CalcEvaluator calc = pressed(QStringLiteral("42="), unlock);
    EXPECT_EQ(calc.expression(), QStringLiteral("42"));
    calc.press(QStringLiteral("C"));
    for (QChar k : QStringLiteral("0042")) calc.press(QString(k));
    EXPECT_TRUE(calc.press(QStringLiteral("=")));
    EXPECT_EQ(calc.expression(), QString());
    EXPECT_EQ(calc.resultLine(), QString());
    EXPECT_EQ(offered, (QStringList{QStringLiteral("42"), QStringLiteral("0042")}));
}

TEST(CalcEvaluator, MalformedOrOverflowingExpressionsFail) {
    const QString malformed[] = {
        QString(),
        QStringLiteral("−"),
        QStringLiteral("-"),
        QStringLiteral("×5"),
        QStringLiteral("5××5"),
        QStringLiteral("1,2,3+1"),
        QStringLiteral("%"),
        QStringLiteral("abc"),
        QStringLiteral("--5"),
        QString(400, u'9'),                                            // does not read as a double
        QString(40, u'9') + QStringLiteral("×") + QString(300, u'9'),  // the product is infinite
    };
    for (const QString& text : malformed) EXPECT_FALSE(CalcEvaluator::evaluate(text)) << text.toStdString();
    EXPECT_EQ(CalcEvaluator::evaluate(QStringLiteral("1e5")), QStringLiteral("100000"));  // an exponent reads
}
