/*
 * Tests the confirm and text prompt dialogs, which are coroutines that show a DialogRoute and
 * finish with the user's answer. Each test launches a small wrapper coroutine detached, acts as
 * the user on the dialog on top of the navigator, and polls until the wrapper has stored the
 * answer. The dialog has to be up as soon as the launch returns, because the tests use it without
 * waiting.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include "app/widgets/common/dialogs.h"
#include "app/widgets/kit/button.h"
#include "app/widgets/kit/dialog_route.h"
#include "app/widgets/kit/navigator.h"
#include "app/widgets/kit/text_field.h"
#include "platform/async/detached.h"
#include "tests/support/test_support.h"

using testing_support::waitUntil;

namespace {

// Callers that need no particular texts pass {} to askText() instead and get the default options.
PromptOptions prompt(QString hint, QString initial, QString action, int maxLines) {
    PromptOptions o;
    o.hint = std::move(hint);
    o.initial = std::move(initial);
    o.action = std::move(action);
    o.maxLines = maxLines;
    return o;
}

class DialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        nav.resize(500, 700);
        nav.show();
        home = new Route;
        nav.push(home);
    }
    // Null when the top route is not a dialog, for example once only home is left.
    DialogRoute* dialog() const { return qobject_cast<DialogRoute*>(nav.top()); }
    // Needs an open dialog, since dialog() is used unchecked; null when no button has that exact
    // text.
    Button* button(const QString& text) const {
        for (auto* b : dialog()->findChildren<Button*>())
            if (b->text() == text) return b;
        return nullptr;
    }
    Navigator nav;
    Route* home = nullptr;
};

// The answer is written through out after the dialog has ended, so the variable must still exist
// then; the tests wait for it before moving on.
QCoro::Task<> askConfirm(QWidget* ctx, std::optional<bool>* out) {
    auto asked = confirm(ctx, QStringLiteral("Borrar chat"), QStringLiteral("No se puede deshacer."),
                         QStringLiteral("Borrar"), true);
    *out = co_await asked;
}

// The two optionals mean different things. An empty outer one says the prompt is still open; an
// empty inner one says it was dismissed without a text.
QCoro::Task<> askText(QWidget* ctx, PromptOptions options, std::optional<std::optional<QString>>* out) {
    auto asked = promptText(ctx, QStringLiteral("Nombre"), options);
    *out = co_await asked;
}

TEST_F(DialogsTest, ConfirmIsTrueOnlyForTheAction) {
    struct Case {
        const char* how;
        bool expected;
    };
    for (const Case c : {Case{"action", true}, Case{"cancel", false}, Case{"escape", false},
                         Case{"outside", false}, Case{"destroyed", false}}) {
        // A fresh result for each case, so an earlier answer cannot satisfy the wait below.
        std::optional<bool> result;
        launchDetached(askConfirm(home, &result));
        ASSERT_NE(dialog(), nullptr);
        const std::string how = c.how;
        if (how == "action") {
            // The last argument that askConfirm() passes, true, shows up as this property on the
            // action button.
            ASSERT_TRUE(button(QStringLiteral("Borrar"))->property("danger").toBool());
            button(QStringLiteral("Borrar"))->click();
        } else if (how == "cancel") {
            button(QStringLiteral("Cancelar"))->click();
        } else if (how == "escape") {
            nav.maybePop();  // what the root view's Escape does
        } else if (how == "outside") {
            // A point in the corner of the route, away from the dialog box in it.
            QTest::mouseClick(dialog(), Qt::LeftButton, {}, QPoint(3, 3));
        } else {
            // Deleting the route without an answer must still resume the waiting coroutine, with
            // false; otherwise the wait below would time out.
            delete dialog();
        }
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); })) << how;
        EXPECT_EQ(*result, c.expected) << how;
        EXPECT_EQ(nav.depth(), 1);
    }
}

TEST_F(DialogsTest, PromptReturnsTheTextAsTypedOrNone) {
    std::optional<std::optional<QString>> result;
    launchDetached(
        askText(home, prompt(QStringLiteral("Escribe"), QStringLiteral("ana"), QStringLiteral("Guardar"), 1),
                &result));
    auto* field = dialog()->findChild<TextField*>();
    ASSERT_NE(field, nullptr);
    ASSERT_NE(field->lineEdit(), nullptr);
    EXPECT_EQ(field->text(), QStringLiteral("ana"));
    EXPECT_EQ(field->lineEdit()->placeholderText(), QStringLiteral("Escribe"));
    // These hints ask the input method not to store what is typed and not to suggest words.
    EXPECT_TRUE(field->lineEdit()->inputMethodHints() & Qt::ImhSensitiveData);
    EXPECT_TRUE(field->lineEdit()->inputMethodHints() & Qt::ImhNoPredictiveText);
    // The spaces around the word must come back unchanged: the prompt does not trim.
    field->setText(QStringLiteral("  hola "));
    button(QStringLiteral("Guardar"))->click();
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, std::optional<QString>(QStringLiteral("  hola ")));

    result.reset();
    launchDetached(askText(home, {}, &result));
    button(QStringLiteral("Cancelar"))->click();
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(result->has_value());

    result.reset();
    launchDetached(askText(home, {}, &result));
    // Closing the route gives the same answer as the cancel button: finished, but with no text.
    nav.maybePop();
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(result->has_value());
}

TEST_F(DialogsTest, EnterSubmitsASingleLineButStartsANewLineInSeveral) {
    std::optional<std::optional<QString>> result;
    launchDetached(askText(home, prompt({}, {}, QStringLiteral("Crear"), 1), &result));
    // A limit of one line gives a QLineEdit, while the limit of 3 further down gives a
    // QPlainTextEdit.
    auto* line = dialog()->findChild<QLineEdit*>();
    ASSERT_NE(line, nullptr);
    QTest::keyClicks(line, QStringLiteral("grupo"));
    // Return alone has to finish the prompt; no button is clicked here.
    QTest::keyClick(line, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, std::optional<QString>(QStringLiteral("grupo")));

    result.reset();
    launchDetached(askText(home, prompt({}, {}, QStringLiteral("Guardar"), 3), &result));
    auto* multi = dialog()->findChild<QPlainTextEdit*>();
    ASSERT_NE(multi, nullptr);
    EXPECT_TRUE(multi->inputMethodHints() & Qt::ImhNoPredictiveText);
    QTest::keyClicks(multi, QStringLiteral("a"));
    QTest::keyClick(multi, Qt::Key_Return);
    QTest::keyClicks(multi, QStringLiteral("b"));
    // Still no answer after Return, so the key went into the text and did not submit. The newline
    // then appears in the result "a\nb".
    EXPECT_FALSE(result.has_value());
    button(QStringLiteral("Guardar"))->click();
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, std::optional<QString>(QStringLiteral("a\nb")));
}

}  // namespace
