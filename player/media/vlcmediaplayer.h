#pragma once

#include "streamclock.h"
#include "vlccommon.h"

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class VlcAudio;
class VlcInstance;
class VlcMedia;
struct libvlc_event_t;
struct libvlc_event_manager_t;
struct libvlc_media_player_t;

// One audio or subtitle track as libVLC lists it.
struct VlcTrack {
    int id = -1;
    QString name;
};

// libVLC reports on its own threads; every signal here is delivered on the
// thread this object lives on, through a queued call.
//
// Opening, stopping, playing and seeking run in order on a control thread of
// this object: stopping joins libVLC's threads and can take hundreds of
// milliseconds, which the caller's thread must not spend. Reads and the
// other setters go to libVLC directly.
class VlcMediaPlayer : public QObject {
    Q_OBJECT
public:
    explicit VlcMediaPlayer(VlcInstance* instance);
    ~VlcMediaPlayer() override;

    libvlc_media_player_t* core() const { return m_core; }
    VlcAudio* audio() const { return m_audio; }
    VlcMedia* currentMedia() const { return m_media; }

    // Sets the media and starts playing it (at a relative position when one
    // is given). The media stays owned by the caller, who may delete it at once.
    void open(VlcMedia* media);
    void openAt(VlcMedia* media, float position);
    void openOnly(VlcMedia* media);
    // Plays a stream that is a part of a longer film from its start: time,
    // length, position and seeks (and their signals) are then the film's,
    // until the next open.
    void openStream(VlcMedia* media, StreamClock clock);
    StreamClock clock() const { return {m_startMs.load(), m_filmLengthMs.load()}; }
    // libVLC's own time in the stream that plays.
    int streamTime() const { return m_time.load(); }

    void play();
    void pause();
    void togglePause();
    void stop();

    int time() const;
    // In a stream opened with openStream, which is made as it is sent and
    // cannot seek, a seek is only asked for: seekRequested(ms).
    void setTime(int ms);
    int length() const;
    Vlc::State state() const;
    float playbackRate() const;
    void setPlaybackRate(float rate);
    // Relative position 0..1 of the current media.
    float position() const;
    void setPosition(float position);
    // Native window libVLC draws into (an X11 window id here).
    void setVideoWindow(quintptr window);

    // Tracks. Setters return false when libVLC refuses the id.
    int audioTrackCount() const;
    int audioTrack() const;
    QList<VlcTrack> audioTracks() const;
    bool setAudioTrack(int id);
    int subtitleCount() const;
    int subtitle() const;
    QList<VlcTrack> subtitles() const;
    bool setSubtitle(int id);
    // Attaches a subtitle file (URI) to the playing media and selects it.
    void addSubtitleFile(const QString& uri);
    // Id of the elementary stream libVLC added last; -1 before the first.
    // Written on libVLC's thread, so it can be read before the queued signal arrives.
    int lastAddedStreamId() const { return m_lastStreamId.load(); }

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
    void streamAdded(int type, int id);
    void seekRequested(int filmMs);

private:
    static void onEvent(const libvlc_event_t* event, void* self);
    void post(std::function<void()> job);
    void runJobs();
    void setMediaLater(VlcMedia* media, std::function<void()> then, StreamClock clock = {});
    // libVLC thread: tells the film's length once for each value it takes.
    void reportLength();

    libvlc_media_player_t* m_core = nullptr;
    libvlc_event_manager_t* m_events = nullptr;
    VlcAudio* m_audio = nullptr;
    VlcMedia* m_media = nullptr;
    std::atomic<int> m_lastStreamId {-1};
    // Time, length and position as libVLC last reported them: asking libVLC
    // waits for a stop in progress on the control thread.
    std::atomic<int> m_time {0};
    std::atomic<int> m_length {0};
    std::atomic<float> m_position {0.0f};
    std::atomic<int> m_startMs {0};
    std::atomic<int> m_filmLengthMs {0};
    std::atomic<int> m_lengthReported {-1};
    // Medias set so far, counted on the control thread.
    std::atomic<int> m_opened {0};

    std::mutex m_jobsLock;  // guards the two members below
    std::condition_variable m_jobsWake;
    std::deque<std::function<void()>> m_jobs;  // empty function: the thread ends
    std::thread m_control;
};
