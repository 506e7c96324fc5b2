/*
 * Publishes a button's look as the dynamic properties "variant" and "danger", which style sheets
 * can select on, and tints its icon to match. A new icon name, the danger flag and palette or
 * style changes all lead to refreshIcon().
 */
#include "app/widgets/kit/button.h"

#include <QEvent>
#include <QStyle>

#include "app/theme.h"
#include "app/widgets/kit/icons.h"

namespace {
const char* variantName(Button::Variant v) {
    switch (v) {
        case Button::Variant::Outlined:
            return "outlined";
        case Button::Variant::Text:
            return "text";
        case Button::Variant::Filled:
            break;
    }
    return "filled";
}
}  // namespace

Button::Button(const QString& text, Variant variant, QWidget* parent)
    : QPushButton(text, parent), variant_(variant) {
    setProperty("variant", QString::fromLatin1(variantName(variant)));
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(text);
    // Otherwise Enter in a QDialog could press a button that merely has auto-default set.
    setAutoDefault(false);
}

void Button::setIconName(const QString& name) {
    iconName_ = name;
    refreshIcon();
}

void Button::setDanger(bool danger) {
    setProperty("danger", danger);
    // Style sheet selectors on a property are not re-evaluated when it changes; polishing again
    // applies the new value.
    style()->unpolish(this);
    style()->polish(this);
    refreshIcon();
}

void Button::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
        event->type() == QEvent::StyleChange)
        refreshIcon();
}

void Button::refreshIcon() {
    if (iconName_.isEmpty()) return;
    const bool dark = VelkaroTheme::isDark(this);
    const auto c = VelkaroTheme::components(dark);
    QColor color = c.text;
    // Danger changes the icon colour of Text buttons only; Filled stays white and Outlined keeps
    // the text colour.
    if (variant_ == Variant::Filled) color = Qt::white;
    if (variant_ == Variant::Text)
        color = property("danger").toBool() ? VelkaroTheme::danger(dark) : c.textButton;
    setIcon(icons::icon(iconName_, color, 18));
    setIconSize(QSize(18, 18));
}
