// GoogleTest entry for widget tests: one QApplication for the whole program, on the offscreen
// platform unless the environment chose another, with the number layout fixed to a decimal point.
#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>

#include "text/number_format.h"

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    setCurrentRegionalSettings(RegionalSettings{});
    return RUN_ALL_TESTS();
}
