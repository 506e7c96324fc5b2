#include "app/models/poll_vote.h"

#include <gtest/gtest.h>

#include "tests/app/models/row_fixture.h"

using namespace row_fixture;

namespace {

TEST(PollVoteTest, OptionsWrittenByTheVoter) {
    const struct {
        const char* options;  // the JSON of the "options" column, or nullptr for no column
        QList<int> expected;
    } cases[] = {
        {"[0,2]", {0, 2}},
        {"[1.9,0.2]", {1, 0}},  // reals keep their integer parts
        {nullptr, {}},
        {"null", {}},
        {"\"0,1\"", {}},  // not a list: no choice
        {"{\"0\":1}", {}},
        {"[1,\"2\",null,true,[3],4]", {1, 4}},  // elements that are not numbers are left out
        {"[-1,3,1e12]", {3}},                   // and so are numbers that are no index
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options ? c.options : "(none)");
        QByteArray json = R"({"message_id":"m1","user_id":"u1")";
        if (c.options) json += QByteArray(R"(,"options":)") + c.options;
        json += "}";
        const PollVote v = PollVote::fromMap(row(json.constData()));
        EXPECT_EQ(v.messageId(), QStringLiteral("m1"));
        EXPECT_EQ(v.userId(), QStringLiteral("u1"));
        EXPECT_EQ(v.options(), c.expected);
    }
    expectRequired<PollVote>(row(R"({"message_id":"m1","user_id":"u1","options":[0]})"),
                             {"message_id", "user_id"});
}

}  // namespace
