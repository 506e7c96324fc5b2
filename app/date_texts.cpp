/*
 * Builds Spanish date labels, the reminder choices, the picker's starting state and the calendar
 * link. The current time comes in as a parameter, so one call works against a single moment.
 * Instants are turned into local time before their calendar day is read, and into UTC only for the
 * timed calendar link. formatWhen() and formatDay() share longDay() for dates other than today and
 * tomorrow, and reminderOptions() uses formatWhen() for its first label.
 */
#include "app/date_texts.h"

#include <algorithm>
#include <array>

namespace {

// Fixed tables: the locale's own short names differ ("sept") and carry dots.
constexpr std::array<const char*, 7> kWeekdays{"lun", "mar", "mié", "jue", "vie", "sáb", "dom"};
constexpr std::array<const char*, 12> kMonths{"ene", "feb", "mar", "abr", "may", "jun",
                                              "jul", "ago", "sep", "oct", "nov", "dic"};

QString clockText(const QTime& t) {
    // The hour has no leading zero but the minute has two digits, so five past nine reads "9:05".
    return QString::number(t.hour()) + QLatin1Char(':') +
           QStringLiteral("%1").arg(t.minute(), 2, 10, QLatin1Char('0'));
}

// "vie 6 mar", and the year when it is not the current one.
QString longDay(const QDate& date, const QDate& today) {
    // Qt counts weekdays from 1 (Monday) to 7 and months from 1 to 12, hence the -1. The date must
    // be valid, since an invalid one gives 0 and would index before the table.
    QString out = QString::fromUtf8(kWeekdays[date.dayOfWeek() - 1]) + QLatin1Char(' ') +
                  QString::number(date.day()) + QLatin1Char(' ') +
                  QString::fromUtf8(kMonths[date.month() - 1]);
    if (date.year() != today.year()) out += QLatin1Char(' ') + QString::number(date.year());
    return out;
}

QDateTime atLocal(const QDate& day, const QTime& time) {
    return QDateTime(day, time, Qt::LocalTime);
}

}  // namespace

QString formatWhen(const QDateTime& time, const QDateTime& now) {
    const QDateTime t = time.toLocalTime();
    const QDate today = now.toLocalTime().date();
    // Counts midnights, not hours: from 23:50 to 00:10 is 1. Past days are negative and take the
    // long form.
    const qint64 days = today.daysTo(t.date());
    if (days == 0) return QStringLiteral("hoy a las ") + clockText(t.time());
    if (days == 1) return QStringLiteral("mañana a las ") + clockText(t.time());
    return longDay(t.date(), today) + QStringLiteral(", ") + clockText(t.time());
}

QString formatDay(const QDate& date, const QDate& today) {
    const qint64 days = today.daysTo(date);
    if (days == 0) return QStringLiteral("hoy");
    if (days == 1) return QStringLiteral("mañana");
    return longDay(date, today);
}

QList<ReminderOption> reminderOptions(const std::optional<QDateTime>& suggested, const QDateTime& now) {
    QList<ReminderOption> out;
    if (suggested && *suggested > now)
        out.append(
            {QStringLiteral("A esa hora (") + formatWhen(*suggested, now) + QLatin1Char(')'), *suggested});
    // Offered only if the earlier time is still ahead. At 10:00, a suggestion for 11:00 is left
    // out because its reminder would be due now; 11:01 gives 10:01.
    if (suggested && *suggested > now.addSecs(3600))
        out.append({QStringLiteral("1 hora antes"), suggested->addSecs(-3600)});
    out.append({QStringLiteral("En 20 minutos"), now.addSecs(20 * 60)});
    out.append({QStringLiteral("En 1 hora"), now.addSecs(3600)});
    out.append({QStringLiteral("En 3 horas"), now.addSecs(3 * 3600)});
    const QDate tomorrow = now.toLocalTime().date().addDays(1);
    // Tomorrow is the next calendar day, so at 00:30 on the 6th this means the 7th.
    out.append({QStringLiteral("Mañana a las 9:00"), atLocal(tomorrow, QTime(9, 0))});
    return out;
}

PickerSetup pickerSetup(const std::optional<QDateTime>& initial, const QDateTime& now) {
    const QDateTime local = now.toLocalTime();
    // Without an initial time the picker starts an hour from now, which late in the evening is
    // already tomorrow.
    const QDateTime start = initial ? initial->toLocalTime() : local.addSecs(3600);
    PickerSetup s;
    s.firstDay = local.date();
    s.lastDay = local.addDays(kPickerDays).date();
    // A day outside the range is brought to its nearest end; the time of day stays as given.
    s.preselected = std::clamp(start.date(), s.firstDay, s.lastDay);
    // Seconds are dropped: 14:30:45 starts the picker at 14:30.
    s.time = QTime(start.time().hour(), start.time().minute());
    return s;
}

QUrl calendarUrl(const DateMatch& match, const QString& text, bool neutral) {
    QString dates;
    if (match.hasTime) {
        const auto fmt = [](const QDateTime& t) {
            // The seconds are written as a literal 00, and the quoted Z marks the time as UTC, so
            // toUTC() must come first.
            return t.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmm'00Z'"));
        };
        // A match has no end of its own, so a timed event lasts one hour.
        dates = fmt(match.date) + QLatin1Char('/') + fmt(match.date.addSecs(3600));
    } else {
        const QDate day = match.date.toLocalTime().date();
        const auto fmt = [](const QDate& d) { return d.toString(QStringLiteral("yyyyMMdd")); };
        // The end day of an all-day event is exclusive: 6 March 2026 becomes 20260306/20260307.
        dates = fmt(day) + QLatin1Char('/') + fmt(day.addDays(1));
    }
    // Long titles are cut to 80 UTF-16 units plus an ellipsis; the details below still carry the
    // whole text.
    const QString title =
        neutral ? kNeutralCalendarTitle : (text.size() > 80 ? text.left(80) + QStringLiteral("…") : text);
    // Each value percent-encoded by hand: a "+" or "&" in the message must not change the query.
    QByteArray query = "action=TEMPLATE&text=" + QUrl::toPercentEncoding(title);
    if (!neutral) query += "&details=" + QUrl::toPercentEncoding(text);
    query += "&dates=" + QUrl::toPercentEncoding(dates);
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QStringLiteral("calendar.google.com"));
    url.setPath(QStringLiteral("/calendar/render"));
    // Percent-encoding has left only ASCII, so Latin-1 loses nothing.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}
