/*
 * Turns call and call-link rows into objects and checks the fields of a complete row, the defaults
 * for absent keys, and the keys that must be present or have a certain type. The last two go
 * through the helpers of the row fixture, which start from the complete row.
 */
#include "app/models/call_info.h"

#include <gtest/gtest.h>

#include "tests/app/models/row_fixture.h"

using namespace row_fixture;

namespace {

TEST(CallInfoTest, Rows) {
    const char complete[] = R"({"id":"k1","chat_id":"c1","started_by":"u1","video":true,
        "started_at":"2024-07-01T10:00:00Z","ended_at":"2024-07-01T10:30:00.5+00:00"})";
    const CallInfo full = CallInfo::fromMap(row(complete));
    EXPECT_EQ(full.id(), QStringLiteral("k1"));
    EXPECT_EQ(full.chatId(), QStringLiteral("c1"));
    EXPECT_EQ(full.startedBy(), QStringLiteral("u1"));
    EXPECT_TRUE(full.video());
    EXPECT_EQ(full.startedAt(), madrid(2024, 7, 1, 12, 0));
    // The half second in the row must survive as 500 ms, and "+00:00" means the same as the "Z"
    // used for the start.
    EXPECT_EQ(full.endedAt(), madrid(2024, 7, 1, 12, 30).addMSecs(500));

    // A row without started_at takes the current time. Reading the clock before parsing gives a
    // lower bound that the result cannot fall below.
    const QDateTime before = QDateTime::currentDateTime();
    const CallInfo running = CallInfo::fromMap(row(R"({"id":"k1","chat_id":"c1","started_by":"u1"})"));
    EXPECT_FALSE(running.video());
    EXPECT_GE(running.startedAt(), before);
    EXPECT_FALSE(running.endedAt().has_value());

    expectRequired<CallInfo>(row(complete), {"id", "chat_id", "started_by"});
    expectTypeChecked<CallInfo>(row(complete), {{"video", QStringLiteral("true")}, {"ended_at", 1}});
}

TEST(CallLinkTest, Rows) {
    const CallLink full =
        CallLink::fromMap(row(R"({"id":"l1","code":"abc","name":" Equipo ","approval":false})"));
    EXPECT_EQ(full.id(), QStringLiteral("l1"));
    EXPECT_EQ(full.code(), QStringLiteral("abc"));
    // name() keeps the spaces of the row; displayName() trims them.
    EXPECT_EQ(full.name(), QStringLiteral(" Equipo "));
    EXPECT_FALSE(full.approval());
    EXPECT_EQ(full.displayName(), QStringLiteral("Equipo"));

    const CallLink bare = CallLink::fromMap(row(R"({"id":"l1","code":"abc"})"));
    EXPECT_TRUE(bare.approval());  // needs approval unless the row says otherwise
    EXPECT_EQ(bare.displayName(), QStringLiteral("Llamada de Velkaro"));
    // A name made of blanks is empty after trimming, so it gets the same default title as a
    // missing name.
    EXPECT_EQ(CallLink::fromMap(row(R"({"id":"l","code":"c","name":" \t "})")).displayName(),
              QStringLiteral("Llamada de Velkaro"));

    const QJsonObject complete = row(R"({"id":"l1","code":"abc","name":"n","approval":true})");
    expectRequired<CallLink>(complete, {"id", "code"});
    expectTypeChecked<CallLink>(complete, {{"name", 3}, {"approval", 0}});
}

}  // namespace
