/*
 * Fixes a frame at one pixel high and lets it stretch sideways.
 */
#include "app/widgets/kit/divider.h"

Divider::Divider(QWidget* parent) : QFrame(parent) {
    setProperty("velkaroDivider", true);
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Separador"));
}
