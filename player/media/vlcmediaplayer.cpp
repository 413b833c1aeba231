#include "vlcmediaplayer.h"
#include "vlcaudio.h"
#include "vlcinstance.h"
#include "vlcmedia.h"

#include <QMetaObject>
#include <QPointer>
#include <vlc/vlc.h>

namespace {
const libvlc_event_e kEvents[] = {
    libvlc_MediaPlayerOpening,       libvlc_MediaPlayerBuffering,
    libvlc_MediaPlayerPlaying,       libvlc_MediaPlayerPaused,
    libvlc_MediaPlayerStopped,       libvlc_MediaPlayerEndReached,
    libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerTimeChanged,
    libvlc_MediaPlayerLengthChanged, libvlc_MediaPlayerPositionChanged,
    libvlc_MediaPlayerSeekableChanged, libvlc_MediaPlayerVout,
};
}

VlcMediaPlayer::VlcMediaPlayer(VlcInstance *instance)
    : QObject(instance)
{
    if (instance && instance->core())
        m_core = libvlc_media_player_new(instance->core());
    if (m_core) {
        m_events = libvlc_media_player_event_manager(m_core);
        for (libvlc_event_e e : kEvents)
            libvlc_event_attach(m_events, e, &VlcMediaPlayer::onEvent, this);
    }
    m_audio = new VlcAudio(this);
}

VlcMediaPlayer::~VlcMediaPlayer()
{
    if (!m_core)
        return;
    // Detaching waits for a callback that is running; nothing reaches us after this.
    for (libvlc_event_e e : kEvents)
        libvlc_event_detach(m_events, e, &VlcMediaPlayer::onEvent, this);
    libvlc_media_player_stop(m_core);
    libvlc_media_player_release(m_core);
}

void VlcMediaPlayer::onEvent(const libvlc_event_t *event, void *data)
{
    auto *self = static_cast<VlcMediaPlayer *>(data);
    // Queued with the player as context: dropped if the player is gone by then.
    auto post = [self](auto fn) { QMetaObject::invokeMethod(self, fn, Qt::QueuedConnection); };
    switch (event->type) {
    case libvlc_MediaPlayerOpening:
        post([self] { emit self->opening(); emit self->stateChanged(); });
        break;
    case libvlc_MediaPlayerBuffering: {
        const float pct = event->u.media_player_buffering.new_cache;
        post([self, pct] { emit self->buffering(pct); });
        break;
    }
    case libvlc_MediaPlayerPlaying:
        post([self] { emit self->playing(); emit self->stateChanged(); });
        break;
    case libvlc_MediaPlayerPaused:
        post([self] { emit self->paused(); emit self->stateChanged(); });
        break;
    case libvlc_MediaPlayerStopped:
        post([self] { emit self->stopped(); emit self->stateChanged(); });
        break;
    case libvlc_MediaPlayerEndReached:
        post([self] { emit self->end(); emit self->stateChanged(); });
        break;
    case libvlc_MediaPlayerEncounteredError:
        post([self] { emit self->error(); emit self->stateChanged(); });
        break;
    case libvlc_MediaPlayerTimeChanged: {
        const int t = static_cast<int>(event->u.media_player_time_changed.new_time);
        post([self, t] { emit self->timeChanged(t); });
        break;
    }
    case libvlc_MediaPlayerLengthChanged: {
        const int l = static_cast<int>(event->u.media_player_length_changed.new_length);
        post([self, l] { emit self->lengthChanged(l); });
        break;
    }
    case libvlc_MediaPlayerPositionChanged: {
        const float p = event->u.media_player_position_changed.new_position;
        post([self, p] { emit self->positionChanged(p); });
        break;
    }
    case libvlc_MediaPlayerSeekableChanged: {
        const bool s = event->u.media_player_seekable_changed.new_seekable != 0;
        post([self, s] { emit self->seekableChanged(s); });
        break;
    }
    case libvlc_MediaPlayerVout: {
        const int n = event->u.media_player_vout.new_count;
        post([self, n] { emit self->vout(n); });
        break;
    }
    default:
        break;
    }
}

void VlcMediaPlayer::openOnly(VlcMedia *media)
{
    m_media = media;
    if (m_core)
        libvlc_media_player_set_media(m_core, media ? media->core() : nullptr);
}

void VlcMediaPlayer::open(VlcMedia *media)
{
    openOnly(media);
    play();
}

void VlcMediaPlayer::play()
{
    if (m_core)
        libvlc_media_player_play(m_core);
}

void VlcMediaPlayer::pause()
{
    if (m_core && libvlc_media_player_can_pause(m_core))
        libvlc_media_player_set_pause(m_core, 1);
}

void VlcMediaPlayer::togglePause()
{
    if (!m_core)
        return;
    // libvlc_media_player_pause() toggles, but does not resume a stopped or ended player.
    const Vlc::State s = state();
    if (s == Vlc::Stopped || s == Vlc::Ended || s == Vlc::Idle || s == Vlc::Error)
        libvlc_media_player_play(m_core);
    else
        libvlc_media_player_pause(m_core);
}

void VlcMediaPlayer::stop()
{
    if (m_core)
        libvlc_media_player_stop(m_core);
}

int VlcMediaPlayer::time() const
{
    return m_core ? static_cast<int>(libvlc_media_player_get_time(m_core)) : 0;
}

void VlcMediaPlayer::setTime(int ms)
{
    if (m_core)
        libvlc_media_player_set_time(m_core, ms);
}

int VlcMediaPlayer::length() const
{
    return m_core ? static_cast<int>(libvlc_media_player_get_length(m_core)) : 0;
}

Vlc::State VlcMediaPlayer::state() const
{
    if (!m_core)
        return Vlc::Idle;
    return static_cast<Vlc::State>(libvlc_media_player_get_state(m_core));
}

float VlcMediaPlayer::playbackRate() const
{
    return m_core ? libvlc_media_player_get_rate(m_core) : 1.0f;
}

void VlcMediaPlayer::setPlaybackRate(float rate)
{
    if (m_core)
        libvlc_media_player_set_rate(m_core, rate);
}

void VlcMediaPlayer::setVideoWindow(quintptr window)
{
    if (m_core)
        libvlc_media_player_set_xwindow(m_core, static_cast<uint32_t>(window));
}
