#pragma once

#include <QObject>

class VlcMediaPlayer;

class VlcAudio : public QObject {
    Q_OBJECT
public:
    explicit VlcAudio(VlcMediaPlayer* player);

    bool getMute() const;
    void setMute(bool mute);
    void toggleMute();
    // 0..200; -1 when libVLC has no audio output to ask.
    int volume() const;
    void setVolume(int volume);

private:
    VlcMediaPlayer* m_player;
};
