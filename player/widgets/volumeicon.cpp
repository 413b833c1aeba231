/*
 * Maps a volume to an icon path: 30 is still low, 31 to 69 is medium, 70 and up is high, and 0 or
 * less is muted.
 */
#include "volumeicon.h"

QString volumeIconPath(int volume)
{
    if (volume <= 0)
        return mutedIconPath();
    if (volume <= 30)
        return QStringLiteral(":/toolbar/pixmaps/volume-low.svg");
    if (volume < 70)
        return QStringLiteral(":/toolbar/pixmaps/volume-medium.svg");
    return QStringLiteral(":/toolbar/pixmaps/volume-high.svg");
}

QString mutedIconPath()
{
    return QStringLiteral(":/toolbar/pixmaps/volume-muted.svg");
}
