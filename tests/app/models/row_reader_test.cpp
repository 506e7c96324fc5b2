/*
 * Checks how one JSON row is read field by field, and how an array of rows becomes a list of
 * records. The reader tests build a small QJsonObject, wrap it in a RowReader and compare its
 * typed getters with an expected value or an expected RowError. The last test goes one level up:
 * it feeds good and bad rows to readRows and then reads the captured log. The expected wall-clock
 * times hold because row_fixture.h, included here, sets TZ to Europe/Madrid during static
 * initialisation, before a test body runs.
 */
#include "app/models/row_reader.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include "app/models/message.h"
#include "app/models/row_list.h"
#include "tests/app/models/row_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

using row_fixture::madrid;
using row_fixture::row;

namespace {

// The wall time alone would not be enough to check: on 27 October 2024 Madrid shows 02:30 twice,
// at 00:30 UTC with offset 7200 and at 01:30 UTC with offset 3600.
struct TimeCase {
    const char* text;
    qint64 utcMs;    // the instant the text names
    QTime wall;      // Madrid wall-clock time of that instant
    int offsetSecs;  // Madrid's offset from UTC at that instant
};

// Builds the expected instant straight from UTC fields, so it does not depend on the Madrid zone
// that the reader has to apply.
qint64 utc(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC).toMSecsSinceEpoch();
}

// A given offset is removed first and the zone applied second: 12:30 at +05:30 is 07:00 UTC, which
// Madrid shows in winter as 08:00. Fractions are kept to the millisecond, so .123456 reads as 123.
TEST(RowReaderTest, TimestampsBecomeLocalTime) {
    const TimeCase cases[] = {
        {"2024-07-01T10:00:00+00:00", utc(2024, 7, 1, 10, 0), QTime(12, 0), 7200},
        {"2024-01-15T10:00:00Z", utc(2024, 1, 15, 10, 0), QTime(11, 0), 3600},
        {"2024-01-15T10:00:00.123456+00:00", utc(2024, 1, 15, 10, 0, 0, 123), QTime(11, 0, 0, 123), 3600},
        {"2024-01-15T12:30:00+05:30", utc(2024, 1, 15, 7, 0), QTime(8, 0), 3600},
        // The realtime feed's form: a blank instead of "T" and a short offset.
        {"2024-07-01 10:00:00+00", utc(2024, 7, 1, 10, 0), QTime(12, 0), 7200},
        // Without an offset the text already is local time.
        {"2024-07-01T10:00:00", utc(2024, 7, 1, 8, 0), QTime(10, 0), 7200},
        // Around the spring change (02:00 CET -> 03:00 CEST) and the autumn one (03:00 -> 02:00).
        {"2024-03-31T00:59:00Z", utc(2024, 3, 31, 0, 59), QTime(1, 59), 3600},
        {"2024-03-31T01:00:00Z", utc(2024, 3, 31, 1, 0), QTime(3, 0), 7200},
        {"2024-10-27T00:30:00Z", utc(2024, 10, 27, 0, 30), QTime(2, 30), 7200},
        {"2024-10-27T01:30:00Z", utc(2024, 10, 27, 1, 30), QTime(2, 30), 3600},
        // A wall-clock time without offset in the hour the spring change skips still reads,
        // with the offset of before the change, as the clock shows it after.
        {"2024-03-31T02:30:00", utc(2024, 3, 31, 1, 30), QTime(3, 30), 7200},
        {"2024-03-31 02:59:59.5", utc(2024, 3, 31, 1, 59, 59, 500), QTime(3, 59, 59, 500), 7200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const QJsonObject r{{QStringLiteral("t"), QString::fromLatin1(c.text)}};
        const auto t = RowReader(r).optTime("t");
        // An ASSERT, because the lines below dereference the optional; on failure it leaves the
        // whole test, so later cases do not run.
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->timeSpec(), Qt::LocalTime);
        EXPECT_EQ(t->toMSecsSinceEpoch(), c.utcMs);
        EXPECT_EQ(t->time(), c.wall);
        EXPECT_EQ(t->offsetFromUtc(), c.offsetSecs);
    }
}

// Text that is no valid date is a Format error, while a value that is not text is a Type error,
// even a number such as 1700000000. A missing key is neither: it reads as nullopt or as the
// caller's fallback.
TEST(RowReaderTest, BadTimestampsFail) {
    const struct {
        QJsonValue value;
        RowError::Kind kind;
    } cases[] = {
        {QStringLiteral("ayer"), RowError::Kind::Format},
        {QStringLiteral("2024-13-01T00:00:00Z"), RowError::Kind::Format},
        {QStringLiteral(""), RowError::Kind::Format},
        {QJsonValue(1700000000), RowError::Kind::Type},
        {QJsonValue(true), RowError::Kind::Type},
    };
    for (const auto& c : cases) {
        const QJsonObject r{{QStringLiteral("t"), c.value}};
        // Uses try and catch instead of EXPECT_THROW because the kind and the key carried by the
        // exception are checked too.
        try {
            (void)RowReader(r).optTime("t");
            ADD_FAILURE() << "no error for " << valueText(c.value).toStdString();
        } catch (const RowError& e) {
            EXPECT_EQ(e.kind(), c.kind) << valueText(c.value).toStdString();
            EXPECT_EQ(e.key(), QStringLiteral("t"));
        }
    }
    const QJsonObject missing;
    EXPECT_FALSE(RowReader(missing).optTime("t").has_value());
    const QDateTime fallback = madrid(2020, 1, 1, 0, 0);
    EXPECT_EQ(RowReader(missing).time("t", fallback), fallback);
}

// The fraction is dropped, not rounded: 3.9 gives 3 and -3.9 gives -3. A number beyond the int
// range throws instead of wrapping, and the text "3" is not converted.
TEST(RowReaderTest, IntegersAreTruncatedTowardZero) {
    const struct {
        QJsonValue value;
        std::optional<int> expected;  // nullopt: a type error
    } cases[] = {
        {QJsonValue(3), 3},
        {QJsonValue(3.9), 3},
        {QJsonValue(-3.9), -3},
        {QJsonValue(0.2), 0},
        {QJsonValue(2147483647), 2147483647},
        {QJsonValue(1e12), std::nullopt},  // does not fit
        {QStringLiteral("3"), std::nullopt},
        {QJsonValue(true), std::nullopt},
        {QJsonArray{1}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(valueText(c.value).toStdString());
        const QJsonObject r{{QStringLiteral("n"), c.value}};
        if (c.expected) {
            EXPECT_EQ(RowReader(r).optInt("n"), c.expected);
        } else {
            EXPECT_THROW((void)RowReader(r).optInt("n"), RowError);
        }
    }
    // 5000000000 is above the int limit of 2147483647 but fits in 64 bits, so optInt64 returns it
    // whole.
    const QJsonObject big{{QStringLiteral("n"), 5e9}};
    EXPECT_EQ(RowReader(big).optInt64("n"), qint64(5000000000));
    // The key is present but null, which counts as absent, so the default 4 comes back.
    const QJsonObject absent{{QStringLiteral("n"), QJsonValue::Null}};
    EXPECT_EQ(RowReader(absent).integer("n", 4), 4);
}

// The null under "n" separates the getters: text without a default throws, optText gives nullopt,
// and the forms with a default return it. Neither "true" nor 1 passes for a boolean.
TEST(RowReaderTest, TextsAndBooleansAreTypeChecked) {
    const QJsonObject r = row(R"({"s":"x","e":"","n":null,"num":5,"b":true,"bs":"true","bn":1})");
    const RowReader reader(r);
    EXPECT_EQ(reader.text("s"), QStringLiteral("x"));
    EXPECT_EQ(reader.text("e"), QString());  // an empty text is still a text
    EXPECT_THROW((void)reader.text("n"), RowError);
    EXPECT_THROW((void)reader.text("missing"), RowError);
    EXPECT_THROW((void)reader.optText("num"), RowError);
    EXPECT_EQ(reader.optText("n"), std::nullopt);
    EXPECT_EQ(reader.text("n", QStringLiteral("d")), QStringLiteral("d"));
    EXPECT_TRUE(reader.boolean("b", false));
    EXPECT_TRUE(reader.boolean("n", true));
    EXPECT_THROW((void)reader.boolean("bs", false), RowError);
    EXPECT_THROW((void)reader.boolean("bn", false), RowError);
    EXPECT_THROW((void)reader.real("s"), RowError);
    EXPECT_DOUBLE_EQ(reader.real("num"), 5.0);
}

// Elements inside a list or map are turned into text, so 2.5 gives "2.5" and null gives "null".
// The value as a whole is treated differently by each getter: textList throws when it is not a
// list, whereas the OrEmpty getters return an empty result for a wrong type.
TEST(RowReaderTest, ListsAndMapsOfTexts) {
    const QJsonObject r =
        row(R"({"l":["a",1,2.5,true,null],"notList":"a","m":{"u1":"k1","u2":7},"notMap":[1]})");
    const RowReader reader(r);
    EXPECT_EQ(reader.textList("l"),
              (QStringList{QStringLiteral("a"), QStringLiteral("1"), QStringLiteral("2.5"),
                           QStringLiteral("true"), QStringLiteral("null")}));
    EXPECT_TRUE(reader.textList("missing").isEmpty());
    EXPECT_THROW((void)reader.textList("notList"), RowError);
    const QMap<QString, QString> expected{{QStringLiteral("u1"), QStringLiteral("k1")},
                                          {QStringLiteral("u2"), QStringLiteral("7")}};
    EXPECT_EQ(reader.textMapOrEmpty("m"), expected);
    EXPECT_TRUE(reader.textMapOrEmpty("notMap").isEmpty());
    EXPECT_TRUE(reader.objectOrEmpty("notMap").isEmpty());
}

// Unlike the RowReader getters, these functions answer a wrong type or an out-of-range number with
// nullopt and do not throw. A 0 is not taken for false.
TEST(RowReaderTest, LooseValuesReadWrongTypesAsAbsent) {
    EXPECT_EQ(looseInteger(QJsonValue(12.7)), 12);
    EXPECT_EQ(looseInteger(QJsonValue(-12.7)), -12);
    EXPECT_EQ(looseInteger(QStringLiteral("12")), std::nullopt);
    EXPECT_EQ(looseInteger(QJsonValue(1e300)), std::nullopt);
    EXPECT_EQ(looseInteger(QJsonValue()), std::nullopt);
    EXPECT_EQ(looseBool(QJsonValue(false)), false);
    EXPECT_EQ(looseBool(QJsonValue(0)), std::nullopt);
}

// Five entries give two messages: the row without an id, the bare string and the row with an
// unreadable created_at are dropped one by one, without stopping the rows after them.
TEST(RowListTest, BadRowsAreLoggedAndSkipped) {
    // Has to exist before the rows are read, as the checks at the end look at the lines it has
    // collected by then.
    testing_support::LogCapture capture;
    const QJsonArray rows{
        row(R"({"id":"m1","chat_id":"c","sender_id":"u","body":"uno"})"),
        row(R"({"chat_id":"c","sender_id":"u","body":"secreto-sin-id"})"),
        QStringLiteral("not a row"),
        row(R"({"id":"m3","chat_id":"c","sender_id":"u","created_at":"ayer"})"),
        row(R"({"id":"m4","chat_id":"c","sender_id":"u","body":"cuatro"})"),
    };
    const QList<Message> read = readRows<Message>(rows);
    // An ASSERT, since read[0] and read[1] would be out of range if fewer rows came back.
    ASSERT_EQ(read.size(), 2);
    EXPECT_EQ(read[0].id(), QStringLiteral("m1"));
    EXPECT_EQ(read[1].id(), QStringLiteral("m4"));

    EXPECT_FALSE(readRow<Message>(QJsonValue(3)).has_value());
    // The optional is dereferenced unchecked, which is fine because this same row was accepted by
    // readRows above.
    EXPECT_EQ(readRow<Message>(rows[0])->body(), QStringLiteral("uno"));

    // Joined into one text, so the checks do not depend on the order of the messages or on other
    // lines between them.
    const QString log = capture.lines.join(QLatin1Char('\n'));
    EXPECT_TRUE(log.contains(QStringLiteral("datos: fila de Message descartada: «id» falta")));
    EXPECT_TRUE(log.contains(QStringLiteral("datos: fila de Message descartada: no es un mapa")));
    EXPECT_TRUE(log.contains(QStringLiteral("«created_at» no es una fecha")));
    EXPECT_FALSE(log.contains(QStringLiteral("secreto-sin-id")));  // values never reach the log
}

}  // namespace
