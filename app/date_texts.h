#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

// Spanish relative date texts and the date logic of the reminder and date flows. Every time is
// taken in local time; day counts compare calendar dates, so a daylight-saving change never moves
// a time to another "hoy" or "mañana".

// "hoy a las 9:05", "mañana a las 14:30", else "vie 6 mar, 9:05" (with the year when it differs).
QString formatWhen(const QDateTime& time, const QDateTime& now = QDateTime::currentDateTime());
// "hoy", "mañana", else "vie 6 mar" (with the year when it differs).
QString formatDay(const QDate& date, const QDate& today = QDate::currentDate());

// One date found in a message text.
struct DateMatch {
    QDateTime date;
    bool hasTime = false;
};

struct ReminderOption {
    QString label;
    QDateTime time;
};

// The timed rows of the reminder sheet, in the order shown.
QList<ReminderOption> reminderOptions(const std::optional<QDateTime>& suggested, const QDateTime& now);

// What the date-and-time picker shows: the days it allows, the day preselected (kept inside
// them) and the time of day the time picker starts at.
struct PickerSetup {
    QDate firstDay;
    QDate lastDay;
    QDate preselected;
    QTime time;
};
static constexpr int kPickerDays = 730;
PickerSetup pickerSetup(const std::optional<QDateTime>& initial, const QDateTime& now);

// The web calendar's event-creation page for a date found in a message. A neutral export (a
// message of an encrypted chat) carries a fixed title and none of the message's text.
QUrl calendarUrl(const DateMatch& match, const QString& text, bool neutral);
inline const QString kNeutralCalendarTitle = QStringLiteral("Evento");
