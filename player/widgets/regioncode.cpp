/*
 * Turns a point into a grip code and a grip code into a cursor, without any state.
 */
#include "regioncode.h"

namespace RegionCode {

// In an 800 by 600 area with the 5-pixel border, (797, 300) gives 20 + 3 = 23, Right, and (2, 2)
// gives 11, TopLeft.
int classify(const QPoint& p, const QSize& size)
{
    int row = 20;
    if (p.y() < Border)
        row = 10;
    else if (p.y() > size.height() - Border)
        row = 30;

    int col = 2;
    if (p.x() < Border)
        col = 1;
    else if (p.x() > size.width() - Border)
        col = 3;

    return row + col;
}

Qt::CursorShape cursorFor(int region)
{
    switch (region) {
    case TopLeft:
    case BottomRight:
        return Qt::SizeFDiagCursor;
    case TopRight:
    case BottomLeft:
        return Qt::SizeBDiagCursor;
    case Top:
    case Bottom:
        return Qt::SizeVerCursor;
    case Left:
    case Right:
        return Qt::SizeHorCursor;
    default:
        return Qt::ArrowCursor;
    }
}

}  // namespace RegionCode
