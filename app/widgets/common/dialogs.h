#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

class QWidget;

// A yes/no dialog: true only when the action was pressed; Cancelar, Escape, a tap outside or the
// dialog going away give false.
QCoro::Task<bool> confirm(QWidget* context, QString title, QString message, QString action,
                          bool danger = false);

struct PromptOptions {
    QString hint;
    QString initial;
    QString action = QStringLiteral("Guardar");
    int maxLines = 1;
};

// A one-field text dialog: the text exactly as typed, or none when it was closed any other way.
QCoro::Task<std::optional<QString>> promptText(QWidget* context, QString title, PromptOptions options = {});
