/*
 * Renders a named icon in one colour on a fixed 40 by 40 button. The tint is baked into the
 * pixmap, so changes of name, colour or palette go through refresh() to draw it again.
 */
#include "app/widgets/kit/icon_button.h"

#include <QEvent>

#include "app/theme.h"
#include "app/widgets/kit/icons.h"

IconButton::IconButton(const QString& iconName, const QString& accessibleName, QWidget* parent)
    : QPushButton(parent), iconName_(iconName) {
    setProperty("variant", QStringLiteral("icon"));
    setAccessibleName(accessibleName);
    setToolTip(accessibleName);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(40, 40);
    setIconSize(QSize(24, 24));
    setAutoDefault(false);
    refresh();
}

void IconButton::setColor(const QColor& color) {
    color_ = color;
    refresh();
}

void IconButton::setIconName(const QString& name) {
    iconName_ = name;
    refresh();
}

void IconButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        refresh();
}

void IconButton::refresh() {
    // An invalid QColor, the initial state, means the theme's text colour; passing one to
    // setColor() returns to it.
    const QColor c = color_.isValid() ? color_ : VelkaroTheme::text(VelkaroTheme::isDark(this));
    setIcon(icons::icon(iconName_, c, 24));
}
