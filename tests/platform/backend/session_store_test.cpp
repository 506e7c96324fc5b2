#include "platform/backend/session_store.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

using testing_support::run;

TEST(MemorySessionStoreTest, KeepsTheSessionUntilRemoved) {
    MemorySessionStore store;
    EXPECT_FALSE(run(store.read()));
    run(store.persist(QStringLiteral("{\"a\":1}")));
    // Reading hands out a copy: a second read still finds it.
    EXPECT_EQ(run(store.read()), QStringLiteral("{\"a\":1}"));
    EXPECT_EQ(run(store.read()), QStringLiteral("{\"a\":1}"));
    run(store.remove());
    EXPECT_FALSE(run(store.read()));
}
