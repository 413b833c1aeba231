/*
 * Declares a slider that holds the volume and mute state itself, so both can be read and changed
 * with no player bound.
 */
#pragma once

#include <QPointer>
#include <QSlider>

class VlcMediaPlayer;

// A volume slider that, once bound to a player, drives the player's audio.
class VlcWidgetVolumeSlider : public QSlider {
    Q_OBJECT
public:
    explicit VlcWidgetVolumeSlider(QWidget* parent = nullptr);

    void setMediaPlayer(VlcMediaPlayer* player);
    int volume() const { return m_volume; }
    bool mute() const { return m_mute; }

public slots:
    void setVolume(int volume);
    void setMute(bool mute);
    // Goes through the clamp in setVolume(): at the maximum of 200 a further step changes nothing
    // and emits nothing.
    void volumeUp() { setVolume(m_volume + 1); }
    void volumeDown() { setVolume(m_volume - 1); }

signals:
    void newVolume(int volume);

private slots:
    void applyToAudio();

private:
    QPointer<VlcMediaPlayer> m_player;
    int m_volume = 50;
    bool m_mute = false;
};
