#include "regioncode.h"

namespace RegionCode {

int classify(const QPoint &p, const QSize &size)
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
    case 11:
    case 33:
        return Qt::SizeFDiagCursor;
    case 13:
    case 31:
        return Qt::SizeBDiagCursor;
    case 12:
    case 32:
        return Qt::SizeVerCursor;
    case 21:
    case 23:
        return Qt::SizeHorCursor;
    default:
        return Qt::ArrowCursor;
    }
}

} // namespace RegionCode
