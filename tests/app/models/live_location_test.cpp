/*
 * Reads location rows through fromMap and checks the coordinates, the two instants and the isLive
 * decision drawn from live_until. Passing the current time to isLive keeps the boundary checks
 * independent of the clock.
 */
#include "app/models/live_location.h"

#include <gtest/gtest.h>

#include "tests/app/models/row_fixture.h"

using namespace row_fixture;

namespace {

const char kComplete[] = R"({"message_id":"m1","user_id":"u1","lat":40.4168,"lng":-3,"accuracy":12,
  "live_until":"2024-07-01T11:00:00Z","updated_at":"2024-07-01T10:59:00+02:00"})";

TEST(LiveLocationTest, Rows) {
    const LiveLocation full = LiveLocation::fromMap(row(kComplete));
    EXPECT_EQ(full.messageId(), QStringLiteral("m1"));
    EXPECT_EQ(full.userId(), QStringLiteral("u1"));
    EXPECT_DOUBLE_EQ(full.lat(), 40.4168);
    EXPECT_DOUBLE_EQ(full.lng(), -3.0);
    // Madrid is at +02:00 in July, so 11:00 UTC is 13:00 there.
    EXPECT_EQ(full.liveUntil(), madrid(2024, 7, 1, 13, 0));
    EXPECT_EQ(full.updatedAt(), madrid(2024, 7, 1, 10, 59));
    EXPECT_TRUE(full.isLive(madrid(2024, 7, 1, 12, 59)));
    // The end is exclusive: 12:59 is still live, 13:00 is not.
    EXPECT_FALSE(full.isLive(madrid(2024, 7, 1, 13, 0)));

    // Without an end the sharing ends as it is read, so it is not live any more.
    const LiveLocation bare =
        LiveLocation::fromMap(row(R"({"message_id":"m1","user_id":"u1","lat":0,"lng":0})"));
    EXPECT_FALSE(bare.isLive());
    // The default end was taken from the clock before this line runs, so it cannot lie later than
    // now.
    EXPECT_LE(bare.liveUntil(), QDateTime::currentDateTime());

    expectRequired<LiveLocation>(row(kComplete), {"message_id", "user_id"});
    expectRequired<LiveLocation>(row(kComplete), {"lat", "lng"}, QStringLiteral("40.1"));
    expectTypeChecked<LiveLocation>(row(kComplete), {{"live_until", 5}, {"updated_at", QStringLiteral("x")}});
}

}  // namespace
