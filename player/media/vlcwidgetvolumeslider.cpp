/*
 * Keeps the wanted volume and mute state in the slider and pushes them to the bound player's
 * audio. Both survive without a player and are sent again when one is set, starts playing or
 * reports a video output.
 */
#include "vlcwidgetvolumeslider.h"
#include "vlcaudio.h"
#include "vlcmediaplayer.h"

VlcWidgetVolumeSlider::VlcWidgetVolumeSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent)
{
    setRange(0, 200);
    // Set before the connection below, so the starting value raises no newVolume().
    setValue(m_volume);
    connect(this, &QSlider::valueChanged, this, &VlcWidgetVolumeSlider::setVolume);
}

void VlcWidgetVolumeSlider::setMediaPlayer(VlcMediaPlayer* player)
{
    if (m_player)
        disconnect(m_player, nullptr, this, nullptr);
    m_player = player;
    if (!player)
        return;
    // libVLC only takes volume and mute once an audio output exists.
    connect(player, &VlcMediaPlayer::playing, this, &VlcWidgetVolumeSlider::applyToAudio);
    connect(player, &VlcMediaPlayer::vout, this, &VlcWidgetVolumeSlider::applyToAudio);
    applyToAudio();
}

void VlcWidgetVolumeSlider::setVolume(int volume)
{
    volume = qBound(minimum(), volume, maximum());
    if (volume == m_volume)
        return;
    // Stored before setValue(), which calls back into this slot through valueChanged: the inner
    // call finds the same volume and returns, so newVolume() is emitted once.
    m_volume = volume;
    if (value() != volume)
        setValue(volume);
    applyToAudio();
    emit newVolume(m_volume);
}

void VlcWidgetVolumeSlider::setMute(bool mute)
{
    m_mute = mute;
    setEnabled(!mute);
    applyToAudio();
}

void VlcWidgetVolumeSlider::applyToAudio()
{
    if (!m_player)
        return;
    m_player->audio()->setMute(m_mute);
    // A volume chosen while muted is held back and sent on unmuting.
    if (!m_mute)
        m_player->audio()->setVolume(m_volume);
}
