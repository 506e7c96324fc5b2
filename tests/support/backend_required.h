#pragma once

#include <gtest/gtest.h>

#include <QtGlobal>

// Without the local backend a suite that needs it skips, except under CI, where the test command
// always starts one: there a missing backend is a failure, not a quiet pass.
#define SKIP_OR_FAIL_WITHOUT_BACKEND(why)                   \
    do {                                                    \
        if (qEnvironmentVariableIsSet("CI")) FAIL() << why; \
        GTEST_SKIP() << why;                                \
    } while (0)
