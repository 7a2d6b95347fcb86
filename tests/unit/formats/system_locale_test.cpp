// Runs with LC_ALL=C set by CTest (tests/formats.cmake), so the system locale is the
// plain C one whatever the machine is configured for.
#include "text/number_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(NumberFormatSystemLocale, CLocaleGivesPointAndColon) {
    const char* all = std::getenv("LC_ALL");
    ASSERT_NE(all, nullptr) << "run this program through ctest, which sets LC_ALL=C";
    ASSERT_EQ(std::string(all), "C");

    const RegionalSettings system = systemRegionalSettings();
    EXPECT_EQ(system.decimalSeparator, ".");
    EXPECT_EQ(system.timeSeparator, ":");
    EXPECT_EQ(currentRegionalSettings(), system);  // nothing replaced them in this process
    EXPECT_EQ(formatGeneral(2.5L, 15), "2.5");
}

}  // namespace
