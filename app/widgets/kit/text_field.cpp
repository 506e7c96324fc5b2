/*
 * Builds a labelled input box around either a QLineEdit or a QPlainTextEdit, chosen once by the
 * line count. The other methods reach the input through editor() or by testing line_, so exactly
 * one of line_ and multi_ is set after construction. Focus changes come in through an event filter
 * on the editor, and they and setError() repaint the frame, which reads focus and error afresh
 * from the field when it paints.
 */
#include "app/widgets/kit/text_field.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "app/theme.h"
#include "app/widgets/kit/icon_button.h"
#include "app/widgets/kit/input_hints.h"

// The filled, rounded box; its border shows focus and errors.
class TextFieldFrame : public QWidget {
public:
    explicit TextFieldFrame(TextField* field) : QWidget(field), field_(field) {}

protected:
    void paintEvent(QPaintEvent*) override {
        const bool dark = VelkaroTheme::isDark(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(VelkaroTheme::field(dark));
        const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
        p.drawRoundedRect(r, VelkaroTheme::kFieldRadius, VelkaroTheme::kFieldRadius);
        const bool focused = field_->editor()->hasFocus();
        if (focused || !field_->error().isEmpty()) {
            // An error wins over focus, so a focused field with an error keeps the danger colour.
            const QColor border = !field_->error().isEmpty() ? VelkaroTheme::danger(dark)
                                                             : VelkaroTheme::components(dark).filledButton;
            p.setPen(QPen(border, 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(r, VelkaroTheme::kFieldRadius, VelkaroTheme::kFieldRadius);
        }
    }

private:
    TextField* field_;
};

TextField::TextField(const QString& label, int lines, QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(4);

    // The frame holds one row: prefix, then a column of label and editor, then the trailing button
    // if there is one. The error line sits below the frame in the outer layout.
    frame_ = new TextFieldFrame(this);
    auto* row = new QHBoxLayout(frame_);
    row->setContentsMargins(16, 8, 8, 8);
    row->setSpacing(6);

    prefix_ = new QLabel(frame_);
    prefix_->setTextFormat(Qt::PlainText);
    prefix_->hide();

    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    label_ = new QLabel(label, frame_);
    label_->setTextFormat(Qt::PlainText);
    // An empty label takes no room; setHint() then supplies the accessible name instead.
    label_->setVisible(!label.isEmpty());
    QFont small = VelkaroTheme::textFont(12, QFont::Medium);
    label_->setFont(small);
    column->addWidget(label_);

    QWidget* editor = nullptr;
    if (lines <= 1) {
        line_ = new QLineEdit(frame_);
        line_->setProperty("velkaroBare", true);
        line_->setMinimumHeight(24);
        connect(line_, &QLineEdit::textChanged, this, &TextField::textChanged);
        connect(line_, &QLineEdit::returnPressed, this, [this] { emit submitted(line_->text()); });
        editor = line_;
    } else {
        multi_ = new QPlainTextEdit(frame_);
        multi_->setProperty("velkaroBare", true);
        multi_->setFrameShape(QFrame::NoFrame);
        // Without the document's own margin the text lines up with the label above it.
        multi_->document()->setDocumentMargin(0);
        // Tab moves on to the next widget, as in the single-line variant, instead of typing a tab
        // character.
        multi_->setTabChangesFocus(true);
        const int lineHeight = QFontMetrics(VelkaroTheme::textFont(14)).lineSpacing();
        // The height is fixed from the font: 3 lines at a line spacing of 17 give 57 pixels, and
        // longer text scrolls.
        multi_->setFixedHeight(lineHeight * lines + 6);
        // QPlainTextEdit's signal carries no text, so it is read here to give listeners the same
        // signal as a single-line field.
        connect(multi_, &QPlainTextEdit::textChanged, this,
                [this] { emit textChanged(multi_->toPlainText()); });
        editor = multi_;
    }
    protectInput(editor);
    editor->setAccessibleName(label);
    // Focus events go to the editor and not to this widget; the filter is how the frame and label
    // learn of them.
    editor->installEventFilter(this);
    column->addWidget(editor);

    row->addWidget(prefix_);
    row->addLayout(column, 1);

    errorLine_ = new QLabel(this);
    errorLine_->setTextFormat(Qt::PlainText);
    errorLine_->setWordWrap(true);
    errorLine_->setFont(VelkaroTheme::textFont(12));
    errorLine_->setContentsMargins(16, 0, 16, 0);
    errorLine_->hide();

    outer->addWidget(frame_);
    outer->addWidget(errorLine_);
    // Calling setFocus() on the field puts the cursor in the editor.
    setFocusProxy(editor);
    refreshColors();
}

QWidget* TextField::editor() const {
    return line_ ? static_cast<QWidget*>(line_) : multi_;
}

QString TextField::text() const {
    return line_ ? line_->text() : multi_->toPlainText();
}

void TextField::setText(const QString& text) {
    if (line_)
        line_->setText(text);
    else
        multi_->setPlainText(text);
}

void TextField::setHint(const QString& hint) {
    if (line_)
        line_->setPlaceholderText(hint);
    else
        multi_->setPlaceholderText(hint);
    if (label_->text().isEmpty()) editor()->setAccessibleName(hint);
}

void TextField::setError(const QString& error) {
    error_ = error;
    errorLine_->setText(error);
    errorLine_->setVisible(!error.isEmpty());
    // Screen readers get the error as the description of the input itself, since the error line
    // never has focus.
    editor()->setAccessibleDescription(error);
    frame_->update();
}

void TextField::setPrefix(const QString& prefix) {
    prefix_->setText(prefix);
    prefix_->setVisible(!prefix.isEmpty());
}

void TextField::setTrailingAction(const QString& iconName, const QString& accessibleName,
                                  std::function<void()> action) {
    // There is one trailing slot: a new action replaces the earlier button, and deleting null does
    // nothing on the first call.
    delete trailing_;
    trailing_ = new IconButton(iconName, accessibleName, frame_);
    // Clicking the button leaves the focus, and so the cursor, in the editor.
    trailing_->setFocusPolicy(Qt::NoFocus);
    connect(trailing_, &QPushButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
    // The cast holds because the constructor gives the frame a QHBoxLayout. Being added last puts
    // the button at the right end of the row.
    static_cast<QHBoxLayout*>(frame_->layout())->addWidget(trailing_);
}

void TextField::setPassword(bool password) {
    // QPlainTextEdit has no echo mode, so fields of several lines ignore this call.
    if (!line_) return;
    revealed_ = false;
    line_->setEchoMode(password ? QLineEdit::Password : QLineEdit::Normal);
    // setEchoMode() rewrites some of the widget's input method hints, so protectInput() comes
    // after it here.
    protectInput(line_);
    if (!password) {
        // Turning password mode off empties the trailing slot, whichever action was in it.
        delete trailing_;
        trailing_ = nullptr;
        return;
    }
    setTrailingAction(QStringLiteral("visibility"), QStringLiteral("Mostrar contraseña"), [this] {
        revealed_ = !revealed_;
        line_->setEchoMode(revealed_ ? QLineEdit::Normal : QLineEdit::Password);
        trailing_->setIconName(revealed_ ? QStringLiteral("visibility_off") : QStringLiteral("visibility"));
        trailing_->setAccessibleName(revealed_ ? QStringLiteral("Ocultar contraseña")
                                               : QStringLiteral("Mostrar contraseña"));
    });
}

void TextField::focusEditor() {
    editor()->setFocus(Qt::OtherFocusReason);
}

bool TextField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == editor() && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        frame_->update();
        refreshColors();
    }
    // The base class returns false, so the editor still handles the event itself.
    return QWidget::eventFilter(watched, event);
}

void TextField::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        refreshColors();
}

void TextField::refreshColors() {
    const bool dark = VelkaroTheme::isDark(this);
    // The editor can still be null while the constructor is building the field.
    const bool focused = editor() && editor()->hasFocus();
    const QColor labelColor = focused ? VelkaroTheme::accentText(dark) : VelkaroTheme::muted(dark);
    label_->setStyleSheet(QStringLiteral("color: %1;").arg(labelColor.name()));
    prefix_->setStyleSheet(QStringLiteral("color: %1;").arg(VelkaroTheme::muted(dark).name()));
    errorLine_->setStyleSheet(QStringLiteral("color: %1;").arg(VelkaroTheme::danger(dark).name()));
}
