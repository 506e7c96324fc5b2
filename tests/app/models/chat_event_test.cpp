/*
 * Checks how event and reply rows become objects, and the two rules that depend on time: when an
 * event is past and when its call can be joined. The row tests follow the same path as a parsed
 * JSON row, first complete and then with just the required keys. The time tests build small events
 * around one fixed start and pass in now, so they do not depend on the clock.
 */
#include "app/models/chat_event.h"

#include <gtest/gtest.h>

#include "tests/app/models/row_fixture.h"

using namespace row_fixture;

namespace {

const char kComplete[] = R"({"id":"e1","chat_id":"c1","created_by":"u1","title":"Cena","description":"d",
  "location":"Casa","starts_at":"2024-07-01T18:00:00Z","ends_at":"2024-07-01T20:00:00Z",
  "is_call":true,"video":true,"cancelled":true})";

TEST(ChatEventTest, Rows) {
    const ChatEvent full = ChatEvent::fromMap(row(kComplete));
    EXPECT_EQ(full.id(), QStringLiteral("e1"));
    EXPECT_EQ(full.chatId(), QStringLiteral("c1"));
    EXPECT_EQ(full.createdBy(), QStringLiteral("u1"));
    EXPECT_EQ(full.title(), QStringLiteral("Cena"));
    EXPECT_EQ(full.description(), QStringLiteral("d"));
    EXPECT_EQ(full.location(), QStringLiteral("Casa"));
    EXPECT_EQ(full.startsAt(), madrid(2024, 7, 1, 20, 0));
    EXPECT_EQ(full.endsAt(), madrid(2024, 7, 1, 22, 0));
    EXPECT_TRUE(full.isCall());
    EXPECT_TRUE(full.video());
    EXPECT_TRUE(full.cancelled());

    // Taken before parsing, because an event without starts_at begins at the current time and that
    // can only be compared with an earlier reading.
    const QDateTime before = QDateTime::currentDateTime();
    const ChatEvent bare = ChatEvent::fromMap(row(R"({"id":"e1","chat_id":"c1","created_by":"u1"})"));
    EXPECT_EQ(bare.title(), QString());
    EXPECT_EQ(bare.description(), QString());
    EXPECT_EQ(bare.location(), QString());
    EXPECT_GE(bare.startsAt(), before);
    EXPECT_FALSE(bare.endsAt().has_value());
    EXPECT_FALSE(bare.isCall() || bare.video() || bare.cancelled());

    expectRequired<ChatEvent>(row(kComplete), {"id", "chat_id", "created_by"});
    // "pronto" is a text, as starts_at should be, but not a date, so it is listed next to values
    // of the wrong JSON type.
    expectTypeChecked<ChatEvent>(
        row(kComplete),
        {{"title", 1}, {"starts_at", QStringLiteral("pronto")}, {"is_call", QStringLiteral("si")}});
}

// The extra text goes in just before the closing brace, so it must be empty or begin with a comma.
// The start is fixed at 10:00 UTC, which is noon in Madrid.
ChatEvent event(const char* extra) {
    return ChatEvent::fromMap(
        row((QByteArray(R"({"id":"e","chat_id":"c","created_by":"u","starts_at":"2024-07-01T10:00:00Z")") +
             extra + "}")
                .constData()));
}

// The two rules are separate: at 121 minutes an event without an end is already past while its
// call stays open until three hours. With an end at 30 minutes both turn together, between 29 and
// 31. A cancelled event, or one that is not a call, has no open call even at its start, yet it is
// not past.
TEST(ChatEventTest, PastAndOpenCall) {
    const QDateTime start = madrid(2024, 7, 1, 12, 0);
    const struct {
        const char* extra;
        int minutesAfterStart;
        bool past;
        bool open;
    } cases[] = {
        // Without an end: past after two hours, the call open from -10 min until +3 h.
        {R"(,"is_call":true)", -11, false, false},
        {R"(,"is_call":true)", -9, false, true},
        {R"(,"is_call":true)", 119, false, true},
        {R"(,"is_call":true)", 121, true, true},
        {R"(,"is_call":true)", 179, true, true},
        {R"(,"is_call":true)", 181, true, false},
        {R"(,"is_call":true,"cancelled":true)", 0, false, false},
        {"", 0, false, false},
        // With an end both rules use it.
        {R"(,"is_call":true,"ends_at":"2024-07-01T10:30:00Z")", 29, false, true},
        {R"(,"is_call":true,"ends_at":"2024-07-01T10:30:00Z")", 31, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.extra) + " @" + std::to_string(c.minutesAfterStart));
        const ChatEvent e = event(c.extra);
        // Negative minutes give a moment before the start, as needed for the early opening of the
        // call.
        const QDateTime now = start.addSecs(c.minutesAfterStart * 60);
        EXPECT_EQ(e.isPast(now), c.past);
        EXPECT_EQ(e.callOpen(now), c.open);
    }
}

TEST(RsvpTest, Rows) {
    const Rsvp full = Rsvp::fromMap(row(R"({"event_id":"e1","user_id":"u1","status":"maybe"})"));
    EXPECT_EQ(full.eventId(), QStringLiteral("e1"));
    EXPECT_EQ(full.userId(), QStringLiteral("u1"));
    EXPECT_EQ(full.status(), QStringLiteral("maybe"));
    // A reply row without a status counts as "going".
    EXPECT_EQ(Rsvp::fromMap(row(R"({"event_id":"e1","user_id":"u1"})")).status(), QStringLiteral("going"));
    const QJsonObject complete = row(R"({"event_id":"e1","user_id":"u1","status":"no"})");
    expectRequired<Rsvp>(complete, {"event_id", "user_id"});
    expectTypeChecked<Rsvp>(complete, {{"status", true}});
}

}  // namespace
