#pragma once

#include <exception>

#include "app/widgets/kit/snack_bar.h"

class QWidget;

// Reports a failed operation: a snack bar with the sentence for the user, queued behind the
// ones already shown. Does nothing when the context's window has no snack-bar host.
void showError(const QWidget* context, const std::exception_ptr& error);
void showError(const QWidget* context, const std::exception& error);

// Replaces the shown snack bar with this one and closes it after its own duration, even when it
// is persistent; one already closed (by its action, or a newer one) is left alone.
void showActionSnack(const QWidget* context, SnackBar bar);
