/*
 * Passes mute and volume calls on to libVLC through the player's core, and leaves libVLC alone
 * while there is no core.
 */
#include "vlcaudio.h"
#include "vlcmediaplayer.h"

#include <vlc/vlc.h>

VlcAudio::VlcAudio(VlcMediaPlayer* player) : QObject(player), m_player(player) { }

bool VlcAudio::getMute() const
{
    // libVLC answers -1 when the mute state is undefined, so that counts as not muted.
    return m_player->core() && libvlc_audio_get_mute(m_player->core()) > 0;
}

void VlcAudio::setMute(bool mute)
{
    if (m_player->core())
        libvlc_audio_set_mute(m_player->core(), mute ? 1 : 0);
}

void VlcAudio::toggleMute()
{
    if (m_player->core())
        libvlc_audio_toggle_mute(m_player->core());
}

int VlcAudio::volume() const
{
    return m_player->core() ? libvlc_audio_get_volume(m_player->core()) : -1;
}

void VlcAudio::setVolume(int volume)
{
    if (m_player->core())
        libvlc_audio_set_volume(m_player->core(), volume);
}
