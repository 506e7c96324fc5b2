/*
 * Checks that the smaller records are built correctly from JSON rows. The usual pattern is a
 * complete row whose getters are compared, then a row with little more than the required keys to
 * show the defaults, and last the row_fixture helpers, which expect RowError for bad values. Those
 * helpers alter one key of an otherwise good row at a time, so a failure points at that key. Times
 * are written in UTC or with an offset and compared with Madrid local time, which row_fixture.h
 * sets up when included.
 */
#include <gtest/gtest.h>

#include <QJsonArray>

#include "app/models/chat_folder.h"
#include "app/models/message_view.h"
#include "app/models/reaction.h"
#include "app/models/reminder.h"
#include "app/models/scheduled_message.h"
#include "app/models/sticker.h"
#include "app/models/story.h"
#include "tests/app/models/row_fixture.h"

using namespace row_fixture;

namespace {

TEST(ChatFolderTest, Rows) {
    const char complete[] = R"({"id":"f1","name":"Trabajo","chat_ids":["c1","c2",3],"position":2})";
    const ChatFolder full = ChatFolder::fromMap(row(complete));
    EXPECT_EQ(full.id(), QStringLiteral("f1"));
    EXPECT_EQ(full.name(), QStringLiteral("Trabajo"));
    // The number 3 in the list comes out as the text "3"; a plain string in place of the whole
    // list throws, as checked below.
    EXPECT_EQ(full.chatIds(), (QStringList{QStringLiteral("c1"), QStringLiteral("c2"), QStringLiteral("3")}));
    EXPECT_EQ(full.position(), 2);
    const ChatFolder bare = ChatFolder::fromMap(row(R"({"id":"f1"})"));
    EXPECT_EQ(bare.name(), QString());
    EXPECT_TRUE(bare.chatIds().isEmpty());
    EXPECT_EQ(bare.position(), 0);
    // expectRequired puts the number 7 in place of the value for its wrong-type check, which suits
    // keys that hold text, as id does.
    expectRequired<ChatFolder>(row(complete), {"id"});
    expectTypeChecked<ChatFolder>(row(complete),
                                  {{"chat_ids", QStringLiteral("c1")}, {"position", QStringLiteral("2")}});
}

TEST(StoryTest, Rows) {
    const char complete[] = R"({"id":"s1","user_id":"u1","kind":"image","body":"pie","media_path":"u1/s.jpg",
        "bg":"#FF0000","created_at":"2024-07-01T10:00:00Z"})";
    const Story full = Story::fromMap(row(complete));
    EXPECT_EQ(full.id(), QStringLiteral("s1"));
    EXPECT_EQ(full.userId(), QStringLiteral("u1"));
    EXPECT_EQ(full.kind(), QStringLiteral("image"));
    EXPECT_EQ(full.body(), QStringLiteral("pie"));
    EXPECT_EQ(full.mediaPath(), QStringLiteral("u1/s.jpg"));
    EXPECT_EQ(full.bg(), QStringLiteral("#FF0000"));
    // 10:00 UTC is 12:00 in Madrid in July, two hours ahead.
    EXPECT_EQ(full.createdAt(), madrid(2024, 7, 1, 12, 0));
    EXPECT_TRUE(full.isImage());
    const Story bare = Story::fromMap(row(R"({"id":"s1","user_id":"u1"})"));
    EXPECT_EQ(bare.kind(), QStringLiteral("text"));
    // Tests whether the values are present, not whether they are empty; the line fails if one of
    // the three is set.
    EXPECT_FALSE(bare.body() || bare.mediaPath() || bare.bg());
    EXPECT_FALSE(bare.isImage());
    // The kind alone does not make an image story: without a media_path, isImage is false.
    EXPECT_FALSE(Story::fromMap(row(R"({"id":"s1","user_id":"u1","kind":"image"})")).isImage());
    expectRequired<Story>(row(complete), {"id", "user_id"});
    expectTypeChecked<Story>(row(complete), {{"media_path", 1}, {"created_at", 0}});
}

TEST(ReminderTest, Rows) {
    const Reminder full =
        Reminder::fromMap(row(R"({"id":"r1","message_id":"m1","remind_at":"2024-12-24T20:00:00Z"})"));
    EXPECT_EQ(full.id(), QStringLiteral("r1"));
    EXPECT_EQ(full.messageId(), QStringLiteral("m1"));
    // 20:00 UTC is 21:00 in Madrid in December, one hour ahead.
    EXPECT_EQ(full.remindAt(), madrid(2024, 12, 24, 21, 0));
    // Taken before the row is read, because without remind_at the default must not lie earlier
    // than the moment of reading.
    const QDateTime before = QDateTime::currentDateTime();
    const Reminder bare = Reminder::fromMap(row(R"({"id":"r1"})"));
    EXPECT_FALSE(bare.messageId().has_value());
    EXPECT_GE(bare.remindAt(), before);
    expectRequired<Reminder>(row(R"({"id":"r1"})"), {"id"});
    // "x" is text, so this case fails as an unreadable date, not because of its JSON type.
    expectTypeChecked<Reminder>(row(R"({"id":"r1"})"),
                                {{"message_id", 1}, {"remind_at", QStringLiteral("x")}});
}

TEST(ScheduledMessageTest, Rows) {
    const ScheduledMessage full =
        ScheduledMessage::fromMap(row(R"({"id":"s1","body":"hola","send_at":"2024-07-01T10:00:00+02:00"})"));
    EXPECT_EQ(full.id(), QStringLiteral("s1"));
    EXPECT_EQ(full.body(), QStringLiteral("hola"));
    // The +02:00 in the row equals Madrid's summer offset, so the wall-clock time stays 10:00.
    EXPECT_EQ(full.sendAt(), madrid(2024, 7, 1, 10, 0));
    // A row with a cipher but no body is accepted, and body reads as empty instead of throwing.
    const ScheduledMessage bare = ScheduledMessage::fromMap(row(R"({"id":"s1","cipher":"s1:x"})"));
    EXPECT_EQ(bare.body(), QString());
    expectRequired<ScheduledMessage>(row(R"({"id":"s1"})"), {"id"});
    expectTypeChecked<ScheduledMessage>(row(R"({"id":"s1"})"), {{"body", 1}, {"send_at", true}});
}

TEST(MessageViewAndReactionTest, Rows) {
    const MessageView view = MessageView::fromMap(row(R"({"message_id":"m1","user_id":"u1"})"));
    EXPECT_EQ(view.messageId(), QStringLiteral("m1"));
    EXPECT_EQ(view.userId(), QStringLiteral("u1"));
    expectRequired<MessageView>(row(R"({"message_id":"m1","user_id":"u1"})"), {"message_id", "user_id"});

    const char reaction[] = R"({"message_id":"m1","user_id":"u1","emoji":"👍"})";
    const Reaction r = Reaction::fromMap(row(reaction));
    EXPECT_EQ(r.messageId(), QStringLiteral("m1"));
    EXPECT_EQ(r.userId(), QStringLiteral("u1"));
    EXPECT_EQ(r.emoji(), QStringLiteral("👍"));
    // The emoji key must be there and hold text, but an empty text passes.
    EXPECT_EQ(Reaction::fromMap(row(R"({"message_id":"m1","user_id":"u1","emoji":""})")).emoji(), QString());
    expectRequired<Reaction>(row(reaction), {"message_id", "user_id", "emoji"});
}

TEST(StickerTest, Rows) {
    const char complete[] = R"({"id":"k1","pack_id":"p1","path":"p1/k1.webp","animated":true})";
    const Sticker full = Sticker::fromMap(row(complete));
    EXPECT_EQ(full.id(), QStringLiteral("k1"));
    EXPECT_EQ(full.packId(), QStringLiteral("p1"));
    EXPECT_EQ(full.path(), QStringLiteral("p1/k1.webp"));
    EXPECT_TRUE(full.animated());
    EXPECT_FALSE(Sticker::fromMap(row(R"({"id":"k1","pack_id":"p1","path":"x"})")).animated());
    expectRequired<Sticker>(row(complete), {"id", "pack_id", "path"});
    // The text "true" is not converted to a boolean, even though animated may be left out.
    expectTypeChecked<Sticker>(row(complete), {{"animated", QStringLiteral("true")}});
}

}  // namespace
