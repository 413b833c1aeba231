// GoogleTest entry for widget tests: they need a QApplication and the resources.
#include "dzresources.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    dzInitResources();
    return RUN_ALL_TESTS();
}
