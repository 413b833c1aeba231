#pragma once

#include "vlccommon.h"

#include <QObject>

class VlcAudio;
class VlcInstance;
class VlcMedia;
struct libvlc_event_t;
struct libvlc_event_manager_t;
struct libvlc_media_player_t;

// libVLC reports on its own threads; every signal here is delivered on the
// thread this object lives on, through a queued call.
class VlcMediaPlayer : public QObject
{
    Q_OBJECT
public:
    explicit VlcMediaPlayer(VlcInstance *instance);
    ~VlcMediaPlayer() override;

    libvlc_media_player_t *core() const { return m_core; }
    VlcAudio *audio() const { return m_audio; }
    VlcMedia *currentMedia() const { return m_media; }

    // Sets the media and starts playing it. The media stays owned by the caller.
    void open(VlcMedia *media);
    void openOnly(VlcMedia *media);

    void play();
    void pause();
    void togglePause();
    void stop();

    int time() const;
    void setTime(int ms);
    int length() const;
    Vlc::State state() const;
    float playbackRate() const;
    void setPlaybackRate(float rate);
    // Native window libVLC draws into (an X11 window id here).
    void setVideoWindow(quintptr window);

signals:
    void opening();
    void buffering(float percent);
    void playing();
    void paused();
    void stopped();
    void end();
    void error();
    void timeChanged(int ms);
    void lengthChanged(int ms);
    void positionChanged(float pos);
    void seekableChanged(bool seekable);
    void stateChanged();
    void vout(int count);

private:
    static void onEvent(const libvlc_event_t *event, void *self);

    libvlc_media_player_t *m_core = nullptr;
    libvlc_event_manager_t *m_events = nullptr;
    VlcAudio *m_audio = nullptr;
    VlcMedia *m_media = nullptr;
};
