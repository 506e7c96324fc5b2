#pragma once

#include <QtGlobal>

#if defined(_WIN32)
#define VELKARO_APP_EXPORT __declspec(dllexport)
#else
#define VELKARO_APP_EXPORT __attribute__((visibility("default")))
#endif

#include <QWidget>

// The one entry point the program resolves in the app library. The app fills `window`
// (the program's main window) with its root view; the arguments are not used.
extern "C" VELKARO_APP_EXPORT int velkaro_app_start(QWidget* window, int argc, char** argv);
