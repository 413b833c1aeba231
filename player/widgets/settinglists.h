#ifndef SETTINGLISTS_H
#define SETTINGLISTS_H

#include <QStringList>

// What the main window hands the settings panel each time it opens.
struct SettingLists {
    int category = 0;            // 0 quality, 1 audio, 2 subtitle, 3 decoding
    bool keepQualities = false;  // false: no quality choice is offered
    int qualitySel = 0;
    int audioSel = 0;
    int subtitleSel = 0;
    int decoderSel = 0;
    QStringList audioNames;
    QStringList subtitleNames;
};

#endif
