#pragma once

#include "app/widgets/kit/snack_bar.h"

#include <exception>

class QWidget;

// Replaces the shown snack bar with this one and closes it after its own duration, even when it
// is persistent; one already closed (by its action, or a newer one) is left alone.
void showActionSnack(const QWidget* context, SnackBar bar);
