#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <optional>

#include "app/date_texts.h"

class QWidget;

// The date and time picker: a day between today and 730 days ahead, then a time of day; none when
// either step is closed without a choice.
QCoro::Task<std::optional<QDateTime>> pickDateTime(QWidget* context, std::optional<QDateTime> initial);

// Asks when to be reminded of a message and stores the reminder; true when one was stored. The
// notice arrives later in the saved notes.
QCoro::Task<bool> reminderFlow(QWidget* context, QString chatId, std::optional<QString> messageId,
                               QString preview, std::optional<QDateTime> suggested = std::nullopt);

// The sheet of a date found in a message: be reminded, export it to the web calendar, copy it.
// A message of an encrypted chat is exported with a neutral title and without its text.
QCoro::Task<> dateActions(QWidget* context, QString chatId, DateMatch match, std::optional<QString> messageId,
                          QString text, bool isSecret);
