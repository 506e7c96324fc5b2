// Date texts and date rules in Madrid's time zone, across both daylight-saving changes of 2026
// (29 March, 2:00 → 3:00; 25 October, 3:00 → 2:00).
#include "app/date_texts.h"

#include <gtest/gtest.h>
#include <time.h>

#include <QJsonObject>
#include <QUrlQuery>

#include "app/models/chat_summary.h"
#include "app/widgets/flows/chat_flows.h"

namespace {

// Initialised as a namespace constant, so the zone is set before the test bodies in this file
// build local times. The tzset call makes the C library read TZ again after the change.
const bool kInMadrid = [] {
    qputenv("TZ", "Europe/Madrid");
    tzset();
    return true;
}();

// Builds a local time, so the offset from UTC follows from the date: one hour in January, two in
// July.
QDateTime at(int y, int mo, int d, int h, int mi) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::LocalTime);
}

TEST(DateTexts, ZoneIsMadrid) {
    // The constant is true once its initialiser has run; the two offsets below are what show that
    // the zone took effect.
    ASSERT_TRUE(kInMadrid);
    // Winter is one hour ahead of UTC, summer two: the tables below depend on it.
    EXPECT_EQ(at(2026, 1, 10, 12, 0).offsetFromUtc(), 3600);
    EXPECT_EQ(at(2026, 7, 10, 12, 0).offsetFromUtc(), 7200);
}

// The wording depends on calendar days, not on elapsed hours. The same day gives "hoy" and the
// next day "mañana"; other days, yesterday included, get weekday, day and month. The year is added
// when it differs from the year of now. Hours have no leading zero, minutes always have two
// digits.
TEST(DateTexts, FormatWhen) {
    struct Case {
        QDateTime now;
        QDateTime time;
        const char* expected;
    };
    // Dividing elapsed time by 24 hours would fail here: from 28 March 0:10 to 30 March 0:05 only
    // 46 h 55 min pass because of the lost hour, which is less than two full days, yet the answer
    // must be the date and not "mañana".
    const Case cases[] = {
        {at(2026, 3, 6, 8, 0), at(2026, 3, 6, 9, 5), "hoy a las 9:05"},
        {at(2026, 3, 6, 8, 0), at(2026, 3, 7, 14, 30), "mañana a las 14:30"},
        {at(2026, 3, 6, 8, 0), at(2026, 3, 5, 23, 59), "jue 5 mar, 23:59"},
        {at(2026, 3, 6, 8, 0), at(2026, 3, 11, 0, 0), "mié 11 mar, 0:00"},
        {at(2026, 12, 31, 10, 0), at(2027, 1, 4, 18, 0), "lun 4 ene 2027, 18:00"},
        {at(2026, 1, 2, 10, 0), at(2025, 12, 27, 7, 15), "sáb 27 dic 2025, 7:15"},
        {at(2026, 9, 1, 10, 0), at(2026, 9, 7, 10, 0), "lun 7 sep, 10:00"},
        // Spring: tomorrow is only 23 hours away.
        {at(2026, 3, 28, 23, 30), at(2026, 3, 29, 23, 0), "mañana a las 23:00"},
        {at(2026, 3, 29, 0, 30), at(2026, 3, 29, 23, 59), "hoy a las 23:59"},
        {at(2026, 3, 28, 0, 10), at(2026, 3, 30, 0, 5), "lun 30 mar, 0:05"},
        // Autumn: today lasts 25 hours, and the day after tomorrow is only 24 h 45 min away.
        {at(2026, 10, 25, 0, 30), at(2026, 10, 25, 23, 45), "hoy a las 23:45"},
        {at(2026, 10, 24, 23, 30), at(2026, 10, 26, 0, 15), "lun 26 oct, 0:15"},
        {at(2026, 10, 25, 23, 30), at(2026, 10, 24, 23, 45), "sáb 24 oct, 23:45"},
    };
    for (const Case& c : cases) {
        // The rows list now first, but formatWhen takes the time to describe first and now second.
        EXPECT_EQ(formatWhen(c.time, c.now), QString::fromUtf8(c.expected))
            << c.time.toString(Qt::ISODate).toStdString();
    }
    // A time given in UTC is shown in local time.
    EXPECT_EQ(formatWhen(QDateTime(QDate(2026, 7, 1), QTime(7, 0), Qt::UTC), at(2026, 7, 1, 8, 0)),
              QStringLiteral("hoy a las 9:00"));
}

// Follows the same day and year rules as formatWhen, without the time. The arguments are plain
// dates, so a day of 23 or 25 hours cannot shift the result.
TEST(DateTexts, FormatDay) {
    struct Case {
        QDate today;
        QDate day;
        const char* expected;
    };
    const Case cases[] = {
        {QDate(2026, 3, 29), QDate(2026, 3, 29), "hoy"},
        {QDate(2026, 3, 28), QDate(2026, 3, 29), "mañana"},
        {QDate(2026, 10, 24), QDate(2026, 10, 25), "mañana"},
        {QDate(2026, 3, 27), QDate(2026, 3, 30), "lun 30 mar"},
        {QDate(2026, 10, 25), QDate(2026, 10, 24), "sáb 24 oct"},
        {QDate(2026, 12, 30), QDate(2027, 1, 2), "sáb 2 ene 2027"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatDay(c.day, c.today), QString::fromUtf8(c.expected));
    }
}

TEST(DateTexts, ReminderOptions) {
    // Ten in the evening before the clocks go forward, so the option for nine the next morning has
    // to cross the change.
    const QDateTime now = at(2026, 3, 28, 22, 0);
    struct Case {
        std::optional<QDateTime> suggested;
        QStringList labels;
    };
    const QStringList fixed{QStringLiteral("En 20 minutos"), QStringLiteral("En 1 hora"),
                            QStringLiteral("En 3 horas"), QStringLiteral("Mañana a las 9:00")};
    // A missing or past suggestion adds nothing to the four fixed options. A future one adds
    // itself at the front. The option for one hour earlier needs that moment to be still ahead:
    // with a suggestion at 23:00 it would fall exactly on now (22:00) and is left out, while with
    // one at 1:00 it falls at midnight and is offered.
    const Case cases[] = {
        {std::nullopt, fixed},
        {now.addSecs(-60), fixed},
        {now.addSecs(1800), QStringList{QStringLiteral("A esa hora (hoy a las 22:30)")} + fixed},
        {now.addSecs(3600), QStringList{QStringLiteral("A esa hora (hoy a las 23:00)")} + fixed},
        {now.addSecs(3 * 3600),
         QStringList{QStringLiteral("A esa hora (mañana a las 1:00)"), QStringLiteral("1 hora antes")} +
             fixed},
    };
    for (const Case& c : cases) {
        QStringList labels;
        for (const ReminderOption& o : reminderOptions(c.suggested, now)) labels.append(o.label);
        EXPECT_EQ(labels, c.labels);
    }

    const QDateTime suggested = now.addSecs(3 * 3600);
    const QList<ReminderOption> all = reminderOptions(suggested, now);
    // Two options from the suggestion plus the four fixed ones. The assertion stops the test here
    // on another size, because the lines below index up to 5.
    ASSERT_EQ(all.size(), 6);
    EXPECT_EQ(all[0].time, suggested);
    EXPECT_EQ(all[1].time, suggested.addSecs(-3600));
    EXPECT_EQ(all[2].time, now.addSecs(1200));
    EXPECT_EQ(all[3].time, now.addSecs(3600));
    EXPECT_EQ(all[4].time, now.addSecs(3 * 3600));
    // Nine in the morning of the next calendar day, after the clocks went forward in the night.
    EXPECT_EQ(all[5].time, at(2026, 3, 29, 9, 0));
    // Nine o'clock in summer time is 7:00 UTC. Now is 21:00 UTC, so the reminder is 10 real hours
    // away although the clock shows a difference of 11.
    EXPECT_EQ(all[5].time.toUTC().time(), QTime(7, 0));
}

TEST(DateTexts, PickerKeepsItsDayInRangeAndTheTimeOfDay) {
    // Late enough in the evening that adding an hour lands on the next day.
    const QDateTime now = at(2026, 10, 24, 23, 30);
    struct Case {
        std::optional<QDateTime> initial;
        QDate preselected;
        QTime time;
    };
    // Without an initial time the picker proposes one hour from now: 23:30 becomes 0:30 on the
    // 25th. A day outside the range moves to the nearest end while its time of day is kept, so 20
    // October 7:10 becomes 24 October 7:10, which is already past at 23:30. Seconds are dropped:
    // 18:45:59 gives 18:45.
    const Case cases[] = {
        {std::nullopt, QDate(2026, 10, 25), QTime(0, 30)},
        {at(2026, 11, 2, 18, 45), QDate(2026, 11, 2), QTime(18, 45)},
        {at(2026, 10, 20, 7, 10), QDate(2026, 10, 24), QTime(7, 10)},
        {at(2030, 5, 1, 12, 5), QDate(2028, 10, 23), QTime(12, 5)},
        {QDateTime(QDate(2026, 11, 2), QTime(18, 45, 59), Qt::LocalTime), QDate(2026, 11, 2), QTime(18, 45)},
    };
    for (const Case& c : cases) {
        const PickerSetup s = pickerSetup(c.initial, now);
        EXPECT_EQ(s.firstDay, QDate(2026, 10, 24));
        // The last day is 730 days after the first. That is one day short of two calendar years,
        // since the range contains 29 February 2028.
        EXPECT_EQ(s.lastDay, QDate(2028, 10, 23));
        EXPECT_EQ(s.preselected, c.preselected);
        EXPECT_EQ(s.time, c.time);
    }
}

TEST(DateTexts, CalendarExport) {
    // The text holds spaces, "+", "&", "#" and accented letters, which would break or change the
    // query if they were not encoded, and it is long enough to be cut in the title.
    const QString hundred =
        QStringLiteral("Cena en casa de Ana + Luis & compañía #viernes ") + QString(53, QLatin1Char('x'));
    ASSERT_EQ(hundred.size(), 100);
    struct Case {
        DateMatch match;
        QString text;
        bool neutral;
        // A null title means that the loop builds the expected one by cutting the text. An empty
        // details means that the parameter must be absent, not blank.
        const char* title;
        std::optional<QString> details;
        const char* dates;
    };
    // With the flag true the event lasts one hour and is written in UTC, so 9:05 becomes 08:05Z in
    // March and 07:05Z in July. With the flag false it is a whole day, written as local dates with
    // an exclusive end: 31 December ends on 20270101. Converting local midnight of 28 March to UTC
    // first would wrongly give the 27th.
    const Case cases[] = {
        {{at(2026, 3, 6, 9, 5), true},
         QStringLiteral("Nos vemos"),
         false,
         "Nos vemos",
         QStringLiteral("Nos vemos"),
         "20260306T080500Z/20260306T090500Z"},
        {{at(2026, 7, 6, 9, 5), true},
         QStringLiteral("Nos vemos"),
         false,
         "Nos vemos",
         QStringLiteral("Nos vemos"),
         "20260706T070500Z/20260706T080500Z"},
        {{at(2026, 3, 28, 0, 0), false},
         QStringLiteral("Sábado"),
         false,
         "Sábado",
         QStringLiteral("Sábado"),
         "20260328/20260329"},
        {{at(2026, 12, 31, 0, 0), false},
         QStringLiteral("Fin"),
         false,
         "Fin",
         QStringLiteral("Fin"),
         "20261231/20270101"},
        {{at(2026, 3, 6, 9, 5), true}, hundred, false, nullptr, hundred, "20260306T080500Z/20260306T090500Z"},
        {{at(2026, 3, 6, 9, 5), true},
         hundred,
         true,
         "Evento",
         std::nullopt,
         "20260306T080500Z/20260306T090500Z"},
    };
    for (const Case& c : cases) {
        const QUrl url = calendarUrl(c.match, c.text, c.neutral);
        EXPECT_EQ(url.scheme(), QStringLiteral("https"));
        EXPECT_EQ(url.host(), QStringLiteral("calendar.google.com"));
        EXPECT_EQ(url.path(), QStringLiteral("/calendar/render"));
        const QUrlQuery q(url);
        EXPECT_EQ(q.queryItemValue(QStringLiteral("action")), QStringLiteral("TEMPLATE"));
        // A long text is cut to its first 80 characters plus an ellipsis, 81 in total, while
        // details still carries the full 100.
        const QString title = c.title ? QString::fromUtf8(c.title) : c.text.left(80) + QStringLiteral("…");
        EXPECT_EQ(q.queryItemValue(QStringLiteral("text"), QUrl::FullyDecoded), title);
        EXPECT_EQ(q.hasQueryItem(QStringLiteral("details")), c.details.has_value());
        if (c.details) {
            EXPECT_EQ(q.queryItemValue(QStringLiteral("details"), QUrl::FullyDecoded), *c.details);
        }
        EXPECT_EQ(q.queryItemValue(QStringLiteral("dates"), QUrl::FullyDecoded),
                  QString::fromLatin1(c.dates));
        // The parameters are action, text and dates, plus details when present. Counting them
        // catches an extra one that the checks above would not notice.
        EXPECT_EQ(q.queryItems().size(), c.details ? 4 : 3);
        if (c.neutral) {
            // The whole address is decoded first so that encoding cannot hide the message. "Cena"
            // is the first word of the long text, so a leaked start of it would be found in
            // whichever parameter held it.
            EXPECT_FALSE(QUrl::fromPercentEncoding(url.toEncoded()).contains(QStringLiteral("Cena")));
        }
    }
}

TEST(DateTexts, MutedLabel) {
    const QDateTime now = at(2026, 10, 24, 12, 0);
    const auto chat = [](bool muted, std::optional<QDateTime> until) {
        QJsonObject row{{QStringLiteral("id"), QStringLiteral("c1")}, {QStringLiteral("muted"), muted}};
        // The time is written in UTC so that the text carries a "Z". Qt's ISO text for a local
        // time has no offset, which would leave the instant to the reader's zone.
        if (until) row.insert(QStringLiteral("muted_until"), until->toUTC().toString(Qt::ISODate));
        return ChatSummary::fromMap(row);
    };
    struct Case {
        bool muted;
        std::optional<QDateTime> until;
        const char* expected;
    };
    // An end time in the future counts as muted even when the muted flag is false, and one in the
    // past does not. The flag without an end means muted with no limit. Adding 604800 seconds is
    // seven days of real time, so noon on the 24th becomes 11:00 on the 31st, after the clocks
    // went back.
    const Case cases[] = {
        {false, std::nullopt, "Notificaciones activadas"},
        {true, std::nullopt, "Silenciado"},
        {false, now.addSecs(3600), "Silenciado hasta hoy a las 13:00"},
        {false, now.addSecs(604800), "Silenciado hasta sáb 31 oct, 11:00"},
        {false, now.addSecs(-60), "Notificaciones activadas"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mutedLabel(chat(c.muted, c.until), now), QString::fromUtf8(c.expected));
    }
}

}  // namespace
