/*
 * Builds three row types from JSON objects through their static fromMap and reads the result back
 * through the accessors. Each test takes a complete row, where every value differs from its
 * default, then a bare row that shows what missing keys turn into. The complete text is then
 * parsed again for the fixture's checks on required keys and on values of the wrong type.
 */
#include "app/models/community.h"

#include <gtest/gtest.h>

#include "tests/app/models/row_fixture.h"

using namespace row_fixture;

namespace {

TEST(CommunityTest, Rows) {
    const char complete[] = R"({"id":"co","name":"Barrio","description":"d","owner_id":"u1","chats":4})";
    const Community full = Community::fromMap(row(complete));
    EXPECT_EQ(full.id(), QStringLiteral("co"));
    EXPECT_EQ(full.name(), QStringLiteral("Barrio"));
    EXPECT_EQ(full.description(), QStringLiteral("d"));
    EXPECT_EQ(full.ownerId(), QStringLiteral("u1"));
    EXPECT_EQ(full.chats(), 4);
    // owner_id stays in this row because it is required and has no default, while name,
    // description and chats can be left out.
    const Community bare = Community::fromMap(row(R"({"id":"co","owner_id":"u1"})"));
    EXPECT_EQ(bare.name(), QString());
    EXPECT_EQ(bare.description(), QString());
    EXPECT_EQ(bare.chats(), 0);
    expectRequired<Community>(row(complete), {"id", "owner_id"});
    // The text "4" must not be converted to the number 4.
    expectTypeChecked<Community>(row(complete), {{"name", 1}, {"chats", QStringLiteral("4")}});
}

TEST(CommunityChatTest, Rows) {
    const char complete[] =
        R"({"id":"c1","title":"Avisos","members":30.7,"joined":true,"is_announcement":true})";
    const CommunityChat full = CommunityChat::fromMap(row(complete));
    EXPECT_EQ(full.id(), QStringLiteral("c1"));
    EXPECT_EQ(full.title(), QStringLiteral("Avisos"));
    // The fraction is cut off, not rounded: 30.7 gives 30, where rounding would give 31.
    EXPECT_EQ(full.members(), 30);
    EXPECT_TRUE(full.joined());
    EXPECT_TRUE(full.isAnnouncement());
    const CommunityChat bare = CommunityChat::fromMap(row(R"({"id":"c1"})"));
    EXPECT_EQ(bare.title(), QString());
    EXPECT_EQ(bare.members(), 0);
    EXPECT_FALSE(bare.joined() || bare.isAnnouncement());
    expectRequired<CommunityChat>(row(complete), {"id"});
    // A 1 does not pass for true in joined.
    expectTypeChecked<CommunityChat>(row(complete),
                                     {{"joined", 1}, {"is_announcement", QStringLiteral("t")}});
}

TEST(PublicChatTest, Rows) {
    const char complete[] =
        R"({"id":"c1","kind":"group","title":"Cine","username":"cine","avatar_url":"https://x",
        "members":12,"joined":true})";
    const PublicChat full = PublicChat::fromMap(row(complete));
    EXPECT_EQ(full.id(), QStringLiteral("c1"));
    EXPECT_EQ(full.kind(), QStringLiteral("group"));
    EXPECT_EQ(full.title(), QStringLiteral("Cine"));
    EXPECT_EQ(full.username(), QStringLiteral("cine"));
    EXPECT_EQ(full.avatarUrl(), QStringLiteral("https://x"));
    EXPECT_EQ(full.members(), 12);
    EXPECT_TRUE(full.joined());
    const PublicChat bare = PublicChat::fromMap(row(R"({"id":"c1"})"));
    // The complete row uses "group", so this default cannot be confused with a value that was
    // read.
    EXPECT_EQ(bare.kind(), QStringLiteral("channel"));
    EXPECT_EQ(bare.title(), QString());
    EXPECT_EQ(bare.username(), QString());
    // The avatar is optional and can be told apart from an empty text, unlike title and username
    // above.
    EXPECT_FALSE(bare.avatarUrl().has_value());
    EXPECT_EQ(bare.members(), 0);
    EXPECT_FALSE(bare.joined());
    expectRequired<PublicChat>(row(complete), {"id"});
    expectTypeChecked<PublicChat>(row(complete), {{"kind", 1}, {"avatar_url", 2}, {"members", true}});
}

}  // namespace
