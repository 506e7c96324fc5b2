#pragma once

#include <QCoroTask>
#include <QString>
#include <exception>
#include <functional>

// Starts a coroutine nobody awaits; a failure goes to the uncaught-error handler instead of vanishing.
void launchDetached(QCoro::Task<> task);

// Installed once at start; before that, failures are printed to stderr.
void setUncaughtErrorHandler(std::function<void(std::exception_ptr)> handler);
void reportUncaught(std::exception_ptr error);
