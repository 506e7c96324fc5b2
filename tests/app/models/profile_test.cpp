/*
 * Builds profiles from rows and checks the defaults, the choice of displayed name and the online
 * state derived from lastSeen. Most cases go through fromMap; the online test fills the
 * constructor directly, so it can place lastSeen relative to a fixed time.
 */
#include "app/models/profile.h"

#include <gtest/gtest.h>

#include "tests/app/models/row_fixture.h"

using namespace row_fixture;

namespace {

// show_last_seen and read_receipts are false here because they default to true; a true value would
// not prove that they were read.
const char kComplete[] =
    R"({"id":"u1","username":"ana","display_name":"Ana López","avatar_url":"https://x/a.png",
  "bio":"hola","last_seen":"2024-07-01T10:00:00+00:00","show_last_seen":false,"read_receipts":false,"is_bot":true})";

TEST(ProfileTest, CompleteRow) {
    const Profile p = Profile::fromMap(row(kComplete));
    EXPECT_EQ(p.id(), QStringLiteral("u1"));
    EXPECT_EQ(p.username(), QStringLiteral("ana"));
    EXPECT_EQ(p.displayName(), QStringLiteral("Ana López"));
    EXPECT_EQ(p.avatarUrl(), QStringLiteral("https://x/a.png"));
    EXPECT_EQ(p.bio(), QStringLiteral("hola"));
    EXPECT_EQ(p.lastSeen(), madrid(2024, 7, 1, 12, 0));
    EXPECT_FALSE(p.showLastSeen());
    EXPECT_FALSE(p.readReceipts());
    EXPECT_TRUE(p.isBot());
}

TEST(ProfileTest, RowWithOnlyTheId) {
    const Profile p = Profile::fromMap(row(R"({"id":"u1"})"));
    EXPECT_FALSE(p.username() || p.avatarUrl() || p.lastSeen());
    EXPECT_EQ(p.displayName(), QStringLiteral("Usuario"));
    EXPECT_EQ(p.bio(), QString());
    EXPECT_TRUE(p.showLastSeen());
    EXPECT_TRUE(p.readReceipts());
    EXPECT_FALSE(p.isBot());
    // Without a last_seen there is nothing to measure from, so the profile counts as offline.
    EXPECT_FALSE(p.isOnline());
}

TEST(ProfileTest, RequiredKeysAndTypes) {
    const QJsonObject complete = row(kComplete);
    expectRequired<Profile>(complete, {"id"});
    expectTypeChecked<Profile>(complete, {{"username", 1},
                                          {"display_name", true},
                                          {"bio", 1},
                                          {"last_seen", QStringLiteral("hace un rato")},
                                          {"is_bot", QStringLiteral("no")}});
}

TEST(ProfileTest, DisplayName) {
    // A display name that is not blank wins, then the username, then "Usuario". Trimming only
    // decides whether the name is blank, so " Ana " is returned with its spaces. An empty username
    // still counts as present and gives an empty name; only a missing or null one leads to
    // "Usuario".
    const struct {
        const char* json;
        const char* expected;
    } cases[] = {
        {R"({"id":"u","display_name":" Ana ","username":"ana"})", " Ana "},  // kept untrimmed
        {R"({"id":"u","display_name":"   ","username":"ana"})", "ana"},
        {R"({"id":"u","display_name":"","username":"ana"})", "ana"},
        {R"({"id":"u","display_name":" \t ","username":""})", ""},
        {R"({"id":"u","username":"ana"})", "ana"},
        {R"({"id":"u","display_name":"  "})", "Usuario"},
        {R"({"id":"u","display_name":null,"username":null})", "Usuario"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Profile::fromMap(row(c.json)).displayName(), QString::fromUtf8(c.expected)) << c.json;
    }
}

TEST(ProfileTest, OnlineWithinTwoWholeMinutes) {
    // A fixed time is passed to isOnline, so the limits do not shift while the test runs.
    const QDateTime now = madrid(2024, 7, 1, 12, 0);
    const struct {
        // The limit is exclusive: 119 seconds ago is online, 120 is not. A negative value puts
        // lastSeen in the future, here by ten minutes, and still counts as online, which tolerates
        // clocks that disagree.
        qint64 secondsAgo;
        bool online;
    } cases[] = {{0, true}, {119, true}, {120, false}, {3600, false}, {-600, true}};
    for (const auto& c : cases) {
        const Profile p({.id = QStringLiteral("u"), .lastSeen = now.addSecs(-c.secondsAgo)});
        EXPECT_EQ(p.isOnline(now), c.online) << c.secondsAgo;
    }
}

}  // namespace
