#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <functional>

class DiagLog;

struct StartupStep {
    QString label;
    std::function<QCoro::Task<>()> action;
};

// Runs one timed start-up step: "arranque: <label> (<ms> ms)" on success,
// "arranque: <label> FALLÓ: <error>" on failure, which is then rethrown.
QCoro::Task<> runStep(DiagLog& log, QString label, std::function<QCoro::Task<>()> action);

// Runs the steps strictly one after the other; the first failure ends the run.
QCoro::Task<> runSteps(DiagLog& log, QList<StartupStep> steps);
