#include "app/services/secure_screen.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

using testing_support::run;

TEST(SecureScreen, CountsMatchedRequestsAndNeverGoesBelowZero) {
    run(SecureScreen::leave());
    EXPECT_EQ(SecureScreen::count(), 0);
    run(SecureScreen::enter());
    run(SecureScreen::enter());
    run(SecureScreen::leave());
    EXPECT_EQ(SecureScreen::count(), 1) << "one view still asks";
    run(SecureScreen::leave());
    run(SecureScreen::leave());
    EXPECT_EQ(SecureScreen::count(), 0);
}
