/*
 * Draws a calculator by hand and feeds it from two sources: clicks on its keys and presses on the
 * keyboard. Both end in press(), which hands a key label to evaluator_ and then copies the
 * expression and the result into the read-outs. The labels in keyDefs() are the shared vocabulary:
 * keyFor() translates hardware keys into them and CalcKey picks its colours by them. The evaluator
 * also holds a callback that offers a code to the disguise, so a key press can end with the
 * calculator being uncovered. Places and sizes come from layoutFace() on each resize, without a Qt
 * layout.
 */
#include "app/screens/calculator_screen.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <optional>

#include "app/services/disguise.h"
#include "app/theme.h"

namespace {

// Both keyFor() and the key list use this string, so a hardware Backspace and a click reach the
// evaluator as the same key.
const QString kBackspace = QString(QChar(0x232B));

constexpr QRgb kText = 0xFFF4F5F7;
constexpr QRgb kGrey = 0xFF8E929C;

// The label is both the drawn text and the string sent to the evaluator. Changing one also means
// changing keyFor() and the comparisons in CalcKey.
struct KeyDef {
    QString label;
    QString accessibleName;
};

// Row by row, as the face shows them.
const QList<KeyDef>& keyDefs() {
    // The order is the layout: layoutFace() puts entry i at row i / 4, column i % 4 and reckons
    // with five rows, so the list has to keep 20 entries. Backspace, entry 18, lands in row 4,
    // column 2.
    static const QList<KeyDef> defs = {
        {QStringLiteral("C"), QStringLiteral("Borrar todo")},
        {QStringLiteral("±"), QStringLiteral("Cambiar signo")},
        {QStringLiteral("%"), QStringLiteral("Por ciento")},
        {QStringLiteral("÷"), QStringLiteral("Dividir")},
        {QStringLiteral("7"), QStringLiteral("7")},
        {QStringLiteral("8"), QStringLiteral("8")},
        {QStringLiteral("9"), QStringLiteral("9")},
        {QStringLiteral("×"), QStringLiteral("Multiplicar")},
        {QStringLiteral("4"), QStringLiteral("4")},
        {QStringLiteral("5"), QStringLiteral("5")},
        {QStringLiteral("6"), QStringLiteral("6")},
        {QStringLiteral("−"), QStringLiteral("Restar")},
        {QStringLiteral("1"), QStringLiteral("1")},
        {QStringLiteral("2"), QStringLiteral("2")},
        {QStringLiteral("3"), QStringLiteral("3")},
        {QStringLiteral("+"), QStringLiteral("Sumar")},
        {QStringLiteral("0"), QStringLiteral("0")},
        {QStringLiteral(","), QStringLiteral("Coma decimal")},
        {kBackspace, QStringLiteral("Borrar")},
        {QStringLiteral("="), QStringLiteral("Igual")},
    };
    return defs;
}

// One line of text on the face, scaled down to fit its width; its text is also its accessible
// description, so that a screen reader reads what the face shows.
class FaceText : public QWidget {
public:
    FaceText(const QString& name, int pixelSize, QRgb color, Qt::Alignment align, QWidget* parent)
        : QWidget(parent), pixelSize_(pixelSize), color_(color), align_(align) {
        setAccessibleName(name);
        // Clicks pass through to the calculator itself, which takes focus on a click.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    void setText(const QString& text) {
        // refresh() sets both read-outs after each key; an unchanged one costs no repaint here.
        if (text == text_) return;
        text_ = text;
        setAccessibleDescription(text);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        // For the expression the loop tries 56, 54 and so on down to 16, and 16 stays in use when
        // nothing fits. The 14 pixel caption skips the loop and keeps the size given here. The fit
        // is worked out at each paint, so it follows a new width by itself.
        QFont font = VelkaroTheme::textFont(pixelSize_);
        // Shrink in steps until the line fits; very long expressions end at a readable minimum.
        for (int size = pixelSize_; size > 14; size -= 2) {
            font.setPixelSize(size);
            if (QFontMetrics(font).horizontalAdvance(text_) <= width()) break;
        }
        p.setFont(font);
        p.setPen(QColor::fromRgba(color_));
        p.drawText(rect(), int(align_ | Qt::AlignVCenter), text_);
    }

private:
    QString text_;
    int pixelSize_;
    QRgb color_;
    Qt::Alignment align_;
};

class CalcKey : public QAbstractButton {
public:
    CalcKey(const KeyDef& key, QWidget* parent) : QAbstractButton(parent), label_(key.label) {
        setText(key.label);
        setAccessibleName(key.accessibleName);
        // The keyboard focus has to stay on the calculator, whose keyPressEvent() reads the
        // hardware keys; a key that took the focus on a click would cut it off.
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::PointingHandCursor);
        // Repaints the key when the pointer enters or leaves, which the underMouse() shade below
        // depends on.
        setAttribute(Qt::WA_Hover);
        const QChar c = key.label.front();
        // True for ±, ÷, ×, −, + and =, which paintEvent() draws a third larger. Backspace gets it
        // too, without effect, because its glyph is a drawn path.
        sign_ = !c.isLetterOrNumber() && c != u',' && c != u'%';
        if (key.label == QStringLiteral("=")) {
            fill_ = CalculatorScreen::kEqualsKey;
            ink_ = 0xFFFFFFFF;
        } else if (key.label == QStringLiteral("+") || c == QChar(0x2212) || c == QChar(0x00D7) ||
                   c == QChar(0x00F7)) {
            // The digits, the comma and Backspace match none of these cases and keep the kDigitKey
            // fill.
            fill_ = CalculatorScreen::kOperatorKey;
            ink_ = CalculatorScreen::kOperatorText;
        } else if (key.label == QStringLiteral("C") || c == QChar(0x00B1) ||
                   key.label == QStringLiteral("%")) {
            fill_ = CalculatorScreen::kFunctionKey;
        }
    }

    const QString& label() const { return label_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = QColor::fromRgba(fill_);
        // A pressed key is normally under the pointer as well, so the pressed look is tested
        // first.
        if (isDown())
            fill = fill.lighter(135);
        else if (underMouse())
            fill = fill.lighter(112);
        // Half a pixel on each side keeps the smoothed edge inside the widget.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const qreal radius = std::min(box.height(), box.width()) * 0.3;
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(box, radius, radius);

        const QColor ink = QColor::fromRgba(ink_);
        if (label_ == kBackspace) {
            paintBackspace(p, box, ink);
            return;
        }
        // The text face draws the signs small beside its digits.
        const int size = std::clamp(height() * 2 / 5, 16, 30);
        p.setFont(VelkaroTheme::textFont(sign_ ? size * 4 / 3 : size, QFont::Medium));
        p.setPen(ink);
        p.drawText(box, Qt::AlignCenter, label_);
    }

private:
    // A key-shaped outline pointing left with a cross in it.
    static void paintBackspace(QPainter& p, const QRectF& box, const QColor& ink) {
        // For a box 79 high, h is 26.86 cut to 26, so the glyph is 35.1 wide and its tip takes
        // 11.7 of that.
        const qreal h = std::clamp(box.height() * 0.34, 14.0, 26.0);
        const qreal w = h * 1.35;
        const QRectF glyph(box.center().x() - w / 2, box.center().y() - h / 2, w, h);
        QPainterPath outline;
        const qreal tip = h * 0.45;
        outline.moveTo(glyph.left(), glyph.center().y());
        outline.lineTo(glyph.left() + tip, glyph.top());
        outline.lineTo(glyph.right(), glyph.top());
        outline.lineTo(glyph.right(), glyph.bottom());
        outline.lineTo(glyph.left() + tip, glyph.bottom());
        outline.closeSubpath();
        QPen pen(ink, std::max(1.6, h / 11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(outline);
        // The centre of the part to the right of the tip, not of the whole glyph, so that the
        // cross sits in the middle of the body.
        const QPointF c(glyph.left() + tip + (glyph.width() - tip) / 2, glyph.center().y());
        const qreal x = h * 0.2;
        p.drawLine(c + QPointF(-x, -x), c + QPointF(x, x));
        p.drawLine(c + QPointF(-x, x), c + QPointF(x, -x));
    }

    QString label_;
    QRgb fill_ = CalculatorScreen::kDigitKey;
    QRgb ink_ = 0xFFFFFFFF;
    bool sign_ = false;
};

// The calculator key a hardware key stands for.
std::optional<QString> keyFor(const QKeyEvent* event) {
    // Shortcuts with Ctrl or Alt stay the window's.
    if (event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) return std::nullopt;
    // These keys are matched by code because their text is empty or a control character. Escape
    // and Delete both clear everything, while Backspace takes the erase key.
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return QStringLiteral("=");
        case Qt::Key_Backspace:
            return kBackspace;
        case Qt::Key_Escape:
        case Qt::Key_Delete:
            return QStringLiteral("C");
        default:
            break;
    }
    const QString typed = event->text();
    // Keys that type nothing, such as the arrows or Shift alone, end here.
    if (typed.size() != 1) return std::nullopt;
    const QChar c = typed.front();
    if (c >= u'0' && c <= u'9') return typed;
    switch (c.unicode()) {
        case u'=':
            return QStringLiteral("=");
        case u'+':
            return QStringLiteral("+");
        case u'-':
            // The calculator's minus is U+2212, not the hyphen that the keyboard types; times and
            // divide are translated in the same way.
            return QStringLiteral("−");
        case u'*':
        case u'x':
            return QStringLiteral("×");
        case u'/':
            return QStringLiteral("÷");
        case u',':
        case u'.':
            // The point and the comma both give the decimal comma, so either keypad layout works.
            return QStringLiteral(",");
        case u'%':
            return QStringLiteral("%");
        default:
            return std::nullopt;
    }
}

}  // namespace

// The callback keeps a reference to the disguise, which therefore has to outlive this widget.
CalculatorScreen::CalculatorScreen(Disguise& disguise, QWidget* parent)
    : QWidget(parent), evaluator_([&disguise](const QString& code) { return disguise.tryUnlock(code); }) {
    setAccessibleName(QStringLiteral("Calculadora"));
    setFocusPolicy(Qt::StrongFocus);
    // A promise to Qt that paintEvent() fills the whole area, so nothing is erased beforehand.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Not themed: the face is the same in the light and the dark theme.
    setProperty(VelkaroTheme::kFixedDarkProperty, true);

    auto* caption = new FaceText(QStringLiteral("Título"), 14, kGrey, Qt::AlignLeft, this);
    caption->setText(QStringLiteral("Calculadora"));
    caption_ = caption;
    expressionView_ = new FaceText(QStringLiteral("Expresión"), 56, kText, Qt::AlignRight, this);
    resultView_ = new FaceText(QStringLiteral("Resultado"), 26, kGrey, Qt::AlignRight, this);
    // keys_ takes over the order of keyDefs(), which layoutFace() relies on to place them.
    for (const KeyDef& def : keyDefs()) {
        auto* key = new CalcKey(def, this);
        connect(key, &QAbstractButton::clicked, this, [this, key] { press(key->label()); });
        keys_.append(key);
    }
    refresh();
}

void CalculatorScreen::press(const QString& key) {
    // A click on a key does not move the focus, so it is fetched here and the keyboard works from
    // then on.
    if (!hasFocus()) setFocus(Qt::OtherFocusReason);
    // No selection-click feedback exists on the desktop; the key's own press look stands for it.
    evaluator_.press(key);
    // The entry code may have unlocked the disguise inside the evaluator's press(), with the gate
    // already uncovering. This widget must still exist at this point, so it may not be deleted
    // directly from that path.
    refresh();
}

void CalculatorScreen::refresh() {
    const QString& e = evaluator_.expression();
    // The casts hold because the constructor creates both views as FaceText and nothing replaces
    // them.
    static_cast<FaceText*>(expressionView_)->setText(e.isEmpty() ? QStringLiteral("0") : e);
    static_cast<FaceText*>(resultView_)->setText(evaluator_.resultLine());
}

bool CalculatorScreen::event(QEvent* event) {
    // The calculator's keys win over every shortcut of the window while it is shown: Escape
    // clears here instead of reaching the hidden application.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Accepting the override makes Qt deliver the key as an ordinary press, which then arrives
        // in keyPressEvent().
        if (keyFor(key)) {
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void CalculatorScreen::keyPressEvent(QKeyEvent* event) {
    const auto key = keyFor(event);
    if (!key) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    // A held key counts once, so holding Backspace erases a single time. The repeats are still
    // accepted and do not travel on to the parent.
    if (!event->isAutoRepeat()) press(*key);
}

void CalculatorScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (focusedOnce_) return;
    focusedOnce_ = true;
    // Deferred until the event loop runs again, when the show has been dealt with; the call is
    // dropped if the calculator is gone by then.
    QTimer::singleShot(0, this, [this] { setFocus(Qt::OtherFocusReason); });
}

void CalculatorScreen::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), QColor::fromRgba(kFace));
}

void CalculatorScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutFace();
}

void CalculatorScreen::layoutFace() {
    constexpr int kMargin = 20;
    constexpr int kGap = 12;
    constexpr int kCaption = 20;
    constexpr int kExpression = 72;
    constexpr int kResult = 34;
    // A window 480 wide gives a content width of 440, a left edge of 20 and keys (440 - 36) / 4 =
    // 101 wide. Wider windows keep 440 and centre it.
    const int contentWidth = std::min(kMaxContentWidth, width() - 2 * kMargin);
    const int left = (width() - contentWidth) / 2;

    // Keys slightly wider than tall, flatter when the window is short.
    const int keyWidth = (contentWidth - 3 * kGap) / 4;
    const int room = height() - 2 * kMargin - kCaption - kExpression - kResult - 2 * kGap - 4 * kGap;
    // At 800 high, room is 562 and a fifth of it 112, limited to 80 by the width of 101. The inner
    // max() keeps the upper bound from falling below 32 on narrow windows, where std::clamp would
    // be undefined.
    const int keyHeight = std::clamp(room / 5, 32, std::max(32, keyWidth * 4 / 5));
    // The pad is anchored to the bottom margin and the read-outs are stacked upwards from it. At
    // 800 high it starts at 332, the result at 286 and the expression at 214; spare height
    // collects below the caption.
    const int padTop = height() - kMargin - (5 * keyHeight + 4 * kGap);

    caption_->setGeometry(left + 4, kMargin, contentWidth - 8, kCaption);
    resultView_->setGeometry(left + 4, padTop - kGap - kResult, contentWidth - 8, kResult);
    expressionView_->setGeometry(left + 4, padTop - kGap - kResult - kExpression, contentWidth - 8,
                                 kExpression);
    for (int i = 0; i < keys_.size(); ++i) {
        const int row = i / 4;
        const int column = i % 4;
        keys_[i]->setGeometry(left + column * (keyWidth + kGap), padTop + row * (keyHeight + kGap), keyWidth,
                              keyHeight);
    }
}
