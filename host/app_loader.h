#pragma once

#include <QString>

class QWidget;

// Loads the app library from the data folder and starts it in `window`.
// Returns an error text, or an empty one on success.
QString startAppLibrary(QWidget* window, int argc, char** argv);
