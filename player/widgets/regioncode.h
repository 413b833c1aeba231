#ifndef REGIONCODE_H
#define REGIONCODE_H

#include <QPoint>
#include <QSize>
#include <Qt>

// Two-digit hit-test code shared by the frameless grips and the main window:
// row 10/20/30 (top, middle, bottom) plus column 1/2/3 (left, middle, right).
// 22 is the move area, 0 means no region.
namespace RegionCode {

constexpr int Border = 5;

// The codes by name; plain enumerators so that they compare with the ints of
// the signals that carry them.
enum Code {
    None = 0,
    TopLeft = 11,
    Top = 12,
    TopRight = 13,
    Left = 21,
    Move = 22,
    Right = 23,
    BottomLeft = 31,
    Bottom = 32,
    BottomRight = 33,
};

int classify(const QPoint& p, const QSize& size);
Qt::CursorShape cursorFor(int region);

}  // namespace RegionCode

#endif
