/*
 * Checks the conversion between calendar dates and day counts from 1970-01-01, first against known
 * pairs and then as a round trip over a wide range.
 */
#include "platform/core/CivilDate.h"

#include <gtest/gtest.h>

namespace {

TEST(CivilDate, CountsDaysFromTheEpochBothWaysAcrossLeapYearsAndCenturies) {
    struct Row {
        std::int64_t year;
        unsigned month, day;
        std::int64_t days;
    } rows[] = {
        {1970, 1, 1, 0},        {1969, 12, 31, -1},   {2000, 2, 29, 11016},  {2000, 3, 1, 11017},
        {1900, 3, 1, -25508},   {2024, 2, 29, 19782}, {2026, 12, 19, 20806}, {1600, 1, 1, -135140},
    };
    // 1900 has no leap day, so its 1 March is day -25508, while 2000 has one and 29 February and 1
    // March are 11016 and 11017.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.days);
        EXPECT_EQ(platform::daysFromCivil(r.year, r.month, r.day), r.days);
        const platform::CivilDate back = platform::civilFromDays(r.days);
        EXPECT_EQ(back.year, r.year);
        EXPECT_EQ(back.month, r.month);
        EXPECT_EQ(back.day, r.day);
    }
    // Covers roughly 2190 years either side of 1970; the stride of 997 days makes the samples fall
    // on varying months and days.
    for (std::int64_t z = -800000; z <= 800000; z += 997) {
        const platform::CivilDate d = platform::civilFromDays(z);
        ASSERT_EQ(platform::daysFromCivil(d.year, d.month, d.day), z);
    }
}

}  // namespace
