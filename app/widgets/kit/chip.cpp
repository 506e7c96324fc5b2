/*
 * Sets up a checkable push button that style sheets can select by "variant".
 */
#include "app/widgets/kit/chip.h"

Chip::Chip(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setProperty("variant", QStringLiteral("chip"));
    setCheckable(true);
    setAccessibleName(text);
    setCursor(Qt::PointingHandCursor);
    setAutoDefault(false);
}
