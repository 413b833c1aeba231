// GoogleTest entry for widget tests: they need a QApplication and the resources.
#include "dzresources.h"

#include <QApplication>
#include <QCursor>
#include <QScreen>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    dzInitResources();
    // Park the real pointer in a corner, so that windows the tests show do not
    // get enter and leave events of their own in the middle of a test.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        QCursor::setPos(screen->geometry().bottomRight());
    return RUN_ALL_TESTS();
}
