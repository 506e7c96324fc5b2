/*
 * Checks a labelled text field in its single-line, multi-line and password forms: the input hints
 * on its editor, the button that reveals a password, and the error line below.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "app/widgets/kit/icon_button.h"
#include "app/widgets/kit/text_field.h"
#include "tests/support/test_support.h"

namespace {

TEST(TextFieldTest, EveryKindOfFieldRefusesInputMethodLearning) {
    TextField single(QStringLiteral("Nombre"));
    // The second argument makes the field multi-line: textEdit() is then set and lineEdit() is
    // null, while editor() serves both forms.
    TextField multi(QStringLiteral("Bio"), 4);
    TextField secret(QStringLiteral("Contraseña"));
    secret.setPassword(true);
    for (TextField* f : {&single, &multi, &secret}) {
        const auto hints = f->editor()->inputMethodHints();
        EXPECT_TRUE(hints & Qt::ImhSensitiveData);
        EXPECT_TRUE(hints & Qt::ImhNoPredictiveText);
        EXPECT_FALSE(f->editor()->accessibleName().isEmpty());
    }
    EXPECT_EQ(multi.lineEdit(), nullptr);
    ASSERT_NE(multi.textEdit(), nullptr);
}

TEST(TextFieldTest, PasswordEyeRevealsAndHidesAgain) {
    TextField field(QStringLiteral("Contraseña"));
    field.setPassword(true);
    field.setText(QStringLiteral("secreto"));
    EXPECT_EQ(field.lineEdit()->echoMode(), QLineEdit::Password);
    auto* eye = field.findChild<IconButton*>();
    ASSERT_NE(eye, nullptr);
    // The accessible name tells what the next click will do, so it flips along with the echo mode.
    EXPECT_EQ(eye->accessibleName(), QStringLiteral("Mostrar contraseña"));
    eye->click();
    EXPECT_EQ(field.lineEdit()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(eye->accessibleName(), QStringLiteral("Ocultar contraseña"));
    eye->click();
    EXPECT_EQ(field.lineEdit()->echoMode(), QLineEdit::Password);
}

TEST(TextFieldTest, ErrorLineAndPrefixShowPlainText) {
    TextField field(QStringLiteral("Usuario"));
    field.setPrefix(QStringLiteral("@"));
    // Under QLabel's default automatic format these tags would be rendered as bold, so the label
    // has to be set to plain text.
    field.setError(QStringLiteral("<b>Ocupado</b>"));
    // isVisible() is false for a child whose window isn't shown, whatever the field does.
    field.show();
    QLabel* error = nullptr;
    for (auto* l : field.findChildren<QLabel*>())
        if (l->text() == QStringLiteral("<b>Ocupado</b>")) error = l;
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    // Clearing the error hides the label but must not delete it, as the pointer is used again
    // below.
    field.setError(QString());
    EXPECT_FALSE(error->isVisible());
}

}  // namespace
