#pragma once

#include <QString>

// The nine lines of the media information panel, in the panel's order. The
// main window formats them from the media description; the panel shows them.
struct MediaInfoStrings {
    QString fileName;
    QString fileSize;
    QString resolution;
    QString frameRate;
    QString codec;
    QString container;
    QString streamBitrate;
    QString sourceBitrate;
    QString subtitle;
};
