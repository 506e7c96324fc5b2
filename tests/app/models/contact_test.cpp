/*
 * Reads contact and member rows through fromMap and compares the accessors with known values,
 * first for full rows and then for rows with only the required key. The fixture's checks close
 * each test with missing required keys and values of the wrong type. The hours expected for
 * last_read_at depend on local time being Madrid time.
 */
#include "app/models/contact.h"

#include <gtest/gtest.h>

#include "tests/app/models/row_fixture.h"

using namespace row_fixture;

namespace {

TEST(ContactTest, Rows) {
    const Contact full =
        Contact::fromMap(row(R"({"contact_id":"u2","nickname":"Mamá","verified_key":"BQx"})"));
    EXPECT_EQ(full.contactId(), QStringLiteral("u2"));
    EXPECT_EQ(full.nickname(), QStringLiteral("Mamá"));
    EXPECT_EQ(full.verifiedKey(), QStringLiteral("BQx"));

    const Contact bare = Contact::fromMap(row(R"({"contact_id":"u2"})"));
    EXPECT_EQ(bare.nickname(), QString());
    EXPECT_FALSE(bare.verifiedKey().has_value());
    // An empty key reads the same as a missing one, so callers only have to test has_value().
    EXPECT_FALSE(Contact::fromMap(row(R"({"contact_id":"u2","verified_key":""})")).verifiedKey().has_value());

    const QJsonObject complete = row(R"({"contact_id":"u2","nickname":"n","verified_key":"k"})");
    expectRequired<Contact>(complete, {"contact_id"});
    expectTypeChecked<Contact>(complete, {{"nickname", 1}, {"verified_key", false}});
}

TEST(MemberTest, Rows) {
    const Member full = Member::fromMap(
        row(R"({"user_id":"u1","role":"admin","last_read_at":"2024-01-15T10:00:00+01:00","tag":"jefa"})"));
    EXPECT_EQ(full.userId(), QStringLiteral("u1"));
    EXPECT_EQ(full.role(), QStringLiteral("admin"));
    // Madrid is at +01:00 in January, so 10:00+01:00 keeps its clock time.
    EXPECT_EQ(full.lastReadAt(), madrid(2024, 1, 15, 10, 0));
    EXPECT_EQ(full.tag(), QStringLiteral("jefa"));

    // Never read: the epoch, in local time.
    const Member bare = Member::fromMap(row(R"({"user_id":"u1"})"));
    EXPECT_EQ(bare.role(), QStringLiteral("member"));
    EXPECT_EQ(bare.lastReadAt().toMSecsSinceEpoch(), 0);
    // QDateTime compares instants, so the local time spec needs a check of its own.
    EXPECT_EQ(bare.lastReadAt().timeSpec(), Qt::LocalTime);
    EXPECT_EQ(bare.lastReadAt().time(), QTime(1, 0));  // Madrid was at +01:00 in 1970
    EXPECT_FALSE(bare.tag().has_value());

    const QJsonObject complete =
        row(R"({"user_id":"u1","role":"admin","last_read_at":"2024-01-15T10:00:00Z"})");
    expectRequired<Member>(complete, {"user_id"});
    // Text that is no date is refused; only a missing last_read_at falls back to the epoch.
    expectTypeChecked<Member>(complete, {{"role", 1}, {"last_read_at", QStringLiteral("x")}, {"tag", 2}});
}

}  // namespace
