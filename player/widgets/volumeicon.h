#ifndef VOLUMEICON_H
#define VOLUMEICON_H

#include <QString>

// Icon of the volume button for a volume of 0..130: muted, low, medium or high.
QString volumeIconPath(int volume);
QString mutedIconPath();

#endif
