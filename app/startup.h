#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

// The whole start-up against the given backend; empty values show the configuration help.
// Fills `window` with the root view, or with the failure page when a step fails (and rethrows).
QCoro::Task<> runMain(QPointer<QWidget> window, QString url, QString anonKey);
