/*
 * Adds input method hints while keeping those the field already has.
 */
#include "app/widgets/kit/input_hints.h"

#include <QWidget>

void protectInput(QWidget* field) {
    field->setInputMethodHints(field->inputMethodHints() | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
}
