/*
 * Pins the list of message lifetimes on offer and the label for a number of seconds, including
 * numbers that are not in that list.
 */
#include "app/models/ttl_option.h"

#include <gtest/gtest.h>

namespace {

TEST(TtlOptionTest, FixedChoicesInOrder) {
    const QList<TtlOption> expected = {
        {QStringLiteral("Desactivados"), std::nullopt},
        {QStringLiteral("30 segundos"), 30},
        {QStringLiteral("5 minutos"), 300},
        {QStringLiteral("1 hora"), 3600},
        {QStringLiteral("1 día"), 86400},
        {QStringLiteral("1 semana"), 604800},
        {QStringLiteral("4 semanas"), 2419200},
    };
    EXPECT_EQ(ttlOptions(), expected);
}

// Values outside the list are divided down to the largest unit that fits, dropping the rest: 90
// gives 1 min, 3599 gives 59 min and 86399 gives 23 h.
TEST(TtlOptionTest, Labels) {
    const struct {
        std::optional<int> seconds;
        const char* label;
    } cases[] = {
        {std::nullopt, "Desactivados"},
        {30, "30 segundos"},
        {86400, "1 día"},
        {2419200, "4 semanas"},
        {59, "0 min"},
        {90, "1 min"},
        {3599, "59 min"},
        {3601, "1 h"},
        {7200, "2 h"},
        {86399, "23 h"},
        {86401, "1 días"},
        {172800, "2 días"},
        {0, "0 min"},
    };
    for (const auto& c : cases) {
        // A failure prints -1 for the case without a value.
        EXPECT_EQ(ttlLabel(c.seconds), QString::fromUtf8(c.label)) << c.seconds.value_or(-1);
    }
}

}  // namespace
