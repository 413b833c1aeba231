/*
 * Runs one libVLC player from two sides. Commands become jobs that a single control thread takes
 * from a queue in order, while events arrive on libVLC's threads, refresh atomic copies of time,
 * length and position, and go out as signals. The getters for those three values answer from the
 * copies, mapped through the clock of the latest open, so they do not wait for libVLC. Without a
 * core there is no control thread, posted jobs are dropped and the other getters return defaults.
 */
#include "vlcmediaplayer.h"
#include "vlcaudio.h"
#include "vlcinstance.h"
#include "vlcmedia.h"

#include <QMetaObject>
#include <QPointer>
#include <QtDebug>
#include <vlc/vlc.h>

namespace {
// Attached in the constructor and detached in the destructor from this one list, so the two stay
// paired. A new case in onEvent() gets no events until its type is listed here.
const libvlc_event_e kEvents[] = {
    libvlc_MediaPlayerOpening,          libvlc_MediaPlayerBuffering,
    libvlc_MediaPlayerPlaying,          libvlc_MediaPlayerPaused,
    libvlc_MediaPlayerStopped,          libvlc_MediaPlayerEndReached,
    libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerTimeChanged,
    libvlc_MediaPlayerLengthChanged,    libvlc_MediaPlayerPositionChanged,
    libvlc_MediaPlayerSeekableChanged,  libvlc_MediaPlayerVout,
    libvlc_MediaPlayerESAdded,
};

// Takes ownership of the list. The names are copied into QStrings before the release, because the
// list owns the strings. A null list gives an empty result.
QList<VlcTrack> takeTracks(libvlc_track_description_t* list)
{
    QList<VlcTrack> out;
    for (auto* d = list; d; d = d->p_next)
        out.append({d->i_id, QString::fromUtf8(d->psz_name)});
    libvlc_track_description_list_release(list);
    return out;
}
}  // namespace

VlcMediaPlayer::VlcMediaPlayer(VlcInstance* instance) : QObject(instance)
{
    if (instance && instance->core())
        m_core = libvlc_media_player_new(instance->core());
    if (m_core) {
        m_events = libvlc_media_player_event_manager(m_core);
        // Attached before any media can be set, so the first open already reports its events.
        for (libvlc_event_e e : kEvents)
            libvlc_event_attach(m_events, e, &VlcMediaPlayer::onEvent, this);
        m_control = std::thread([this] { runJobs(); });
    }
    m_audio = new VlcAudio(this);
}

VlcMediaPlayer::~VlcMediaPlayer()
{
    // No core means the control thread was not started, and joining a thread that does not run
    // throws.
    if (!m_core)
        return;
    // Finishes what was asked before, then ends the control thread.
    post(nullptr);
    // The jobs use m_core, so their thread has to end before the core is released. This blocks
    // until the jobs already queued are done.
    m_control.join();
    // Detaching waits for a callback that is running; nothing reaches us after this.
    for (libvlc_event_e e : kEvents)
        libvlc_event_detach(m_events, e, &VlcMediaPlayer::onEvent, this);
    // Runs on the destroying thread, as the control thread is gone. The events are detached by
    // now, so this stop raises no stopped().
    libvlc_media_player_stop(m_core);
    libvlc_media_player_release(m_core);
}

// Runs on libVLC's threads. It takes its values from the event and stores them in atomics at once,
// so a getter may already show a value whose signal is still queued.
void VlcMediaPlayer::onEvent(const libvlc_event_t* event, void* data)
{
    auto* self = static_cast<VlcMediaPlayer*>(data);
    // Queued with the player as context: dropped if the player is gone by then.
    auto post = [self](auto fn) { QMetaObject::invokeMethod(self, fn, Qt::QueuedConnection); };
    switch (event->type) {
    case libvlc_MediaPlayerOpening:
        post([self] {
            emit self->opening();
            emit self->stateChanged();
        });
        break;
    case libvlc_MediaPlayerBuffering: {
        const float pct = event->u.media_player_buffering.new_cache;
        post([self, pct] { emit self->buffering(pct); });
        break;
    }
    case libvlc_MediaPlayerPlaying:
        post([self] {
            emit self->playing();
            emit self->stateChanged();
        });
        break;
    case libvlc_MediaPlayerPaused:
        post([self] {
            emit self->paused();
            emit self->stateChanged();
        });
        break;
    case libvlc_MediaPlayerStopped:
        // The seek bars forget the length on a stop: told again on the next play.
        self->m_lengthReported.store(-1);
        post([self] {
            emit self->stopped();
            emit self->stateChanged();
        });
        break;
    // The end or failure of a media replaced since is not told: a stream
    // that its server ended on a switch is not the new one failing.
    case libvlc_MediaPlayerEndReached: {
        self->m_lengthReported.store(-1);
        // The count is taken when the event is raised and compared when the queued call runs. If
        // it was 3 here and a new media has made it 4 by then, end() is left out, but
        // stateChanged() still goes out.
        const int opened = self->m_opened.load();
        post([self, opened] {
            if (opened == self->m_opened.load())
                emit self->end();
            emit self->stateChanged();
        });
        break;
    }
    case libvlc_MediaPlayerEncounteredError: {
        const int opened = self->m_opened.load();
        post([self, opened] {
            if (opened == self->m_opened.load())
                emit self->error();
            emit self->stateChanged();
        });
        break;
    }
    case libvlc_MediaPlayerTimeChanged: {
        const int t = static_cast<int>(event->u.media_player_time_changed.new_time);
        self->m_time.store(t);
        const int film = self->clock().filmTime(t);
        post([self, film] { emit self->timeChanged(film); });
        // A stream made while it is sent has no length of its own to report.
        if (self->clock().filmLengthMs > 0)
            self->reportLength();
        break;
    }
    case libvlc_MediaPlayerLengthChanged: {
        const int l = static_cast<int>(event->u.media_player_length_changed.new_length);
        self->m_length.store(l);
        self->reportLength();
        break;
    }
    case libvlc_MediaPlayerPositionChanged: {
        const float p = event->u.media_player_position_changed.new_position;
        self->m_position.store(p);
        // position() reads the stored copies, so the new value has to be stored before this call.
        const float film = self->position();
        post([self, film] { emit self->positionChanged(film); });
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
    case libvlc_MediaPlayerESAdded: {
        const int type = event->u.media_player_es_changed.i_type;
        const int id = event->u.media_player_es_changed.i_id;
        self->m_lastStreamId.store(id);
        qDebug() << "es-type:" << type << "es-id:" << id;
        post([self, type, id] { emit self->streamAdded(type, id); });
        break;
    }
    default:
        break;
    }
}

// Can be called from any thread. Jobs run in the order they were added, and an empty function is
// the mark that ends the control thread.
void VlcMediaPlayer::post(std::function<void()> job)
{
    if (!m_core)
        return;
    {
        std::lock_guard<std::mutex> hold(m_jobsLock);
        m_jobs.push_back(std::move(job));
    }
    // Notified after the lock is given up, so the woken thread does not run straight into it.
    m_jobsWake.notify_one();
}

void VlcMediaPlayer::runJobs()
{
    for (;;) {
        std::function<void()> job;
        {
            // The lock covers only taking the job out. The job itself runs unlocked, so a slow
            // stop does not hold up callers of post().
            std::unique_lock<std::mutex> hold(m_jobsLock);
            // The condition is checked before waiting and after each wake-up, so a job added early
            // is not missed and a spurious wake-up does no harm.
            m_jobsWake.wait(hold, [this] { return !m_jobs.empty(); });
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        if (!job)
            return;
        job();
    }
}

// The job holds its own reference: the caller may release the media before it runs.
void VlcMediaPlayer::reportLength()
{
    const int l = length();
    // Swapping and comparing in one atomic step means that, when two threads report the same
    // length, only one of them tells it. After a reset to -1, a length of 5000 is told once and a
    // second 5000 is not.
    if (m_lengthReported.exchange(l) != l)
        post([this, l] { emit lengthChanged(l); });
}

// Shared by all the opens. The cached values and the clock change at once on the calling thread,
// while the media itself is set later by a job, so the getters already answer for the new media
// before libVLC has it.
void VlcMediaPlayer::setMediaLater(VlcMedia* media, std::function<void()> then, StreamClock clock)
{
    m_media = media;
    m_time.store(0);
    m_length.store(0);
    m_position.store(0.0f);
    m_startMs.store(clock.startMs);
    m_filmLengthMs.store(clock.filmLengthMs);
    // Makes the next length count as new, even if it equals that of the media before.
    m_lengthReported.store(-1);
    libvlc_media_t* core = media ? media->core() : nullptr;
    // Taken now, on the caller's thread, and given back in the job once the player has the media.
    if (core)
        libvlc_media_retain(core);
    post([this, core, then] {
        // After the stop before it: the old media's events are all raised.
        m_opened.fetch_add(1);
        libvlc_media_player_set_media(m_core, core);
        if (core)
            libvlc_media_release(core);
        // Runs inside the same job, so no other command can come between setting the media and
        // starting it.
        if (then)
            then();
    });
}

// Leaves the player not started on the new media; a later play() starts it.
void VlcMediaPlayer::openOnly(VlcMedia* media)
{
    setMediaLater(media, nullptr);
}

void VlcMediaPlayer::open(VlcMedia* media)
{
    setMediaLater(media, [this] { libvlc_media_player_play(m_core); });
}

void VlcMediaPlayer::openAt(VlcMedia* media, float position)
{
    // Play comes first because libVLC ignores a position while nothing is playing.
    setMediaLater(media, [this, position] {
        libvlc_media_player_play(m_core);
        libvlc_media_player_set_position(m_core, position);
    });
}

// The one open that passes a clock. The others pass a default one, which ends the mapping to the
// film.
void VlcMediaPlayer::openStream(VlcMedia* media, StreamClock clock)
{
    setMediaLater(
        media, [this] { libvlc_media_player_play(m_core); }, clock);
}

void VlcMediaPlayer::play()
{
    post([this] { libvlc_media_player_play(m_core); });
}

void VlcMediaPlayer::pause()
{
    // Sets the pause instead of toggling it, so a second pause() does not resume.
    post([this] {
        if (libvlc_media_player_can_pause(m_core))
            libvlc_media_player_set_pause(m_core, 1);
    });
}

void VlcMediaPlayer::togglePause()
{
    post([this] {
        // libvlc_media_player_pause() toggles, but does not resume a stopped or ended player.
        const Vlc::State s = state();
        if (s == Vlc::Stopped || s == Vlc::Ended || s == Vlc::Idle || s == Vlc::Error)
            libvlc_media_player_play(m_core);
        else
            libvlc_media_player_pause(m_core);
    });
}

void VlcMediaPlayer::stop()
{
    post([this] { libvlc_media_player_stop(m_core); });
}

int VlcMediaPlayer::time() const
{
    return clock().filmTime(m_time.load());
}

// In a shifted stream nothing is sent to libVLC: the signal is emitted directly in the caller's
// thread, with the film time unchanged, and whoever is connected has to do the seek.
void VlcMediaPlayer::setTime(int ms)
{
    if (clock().isShifted()) {
        emit seekRequested(ms);
        return;
    }
    // Converted now, so an open that follows this call cannot change the clock used for it.
    const int t = clock().streamTime(ms);
    post([this, t] { libvlc_media_player_set_time(m_core, t); });
}

int VlcMediaPlayer::length() const
{
    return clock().filmLength(m_length.load());
}

Vlc::State VlcMediaPlayer::state() const
{
    if (!m_core)
        return Vlc::Idle;
    // The cast needs Vlc::State to keep the same numbers as libvlc_state_t.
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

// Called directly and not queued, so it takes effect ahead of jobs that still wait. X11 window ids
// fit in 32 bits, hence the narrowing.
void VlcMediaPlayer::setVideoWindow(quintptr window)
{
    if (m_core)
        libvlc_media_player_set_xwindow(m_core, static_cast<uint32_t>(window));
}

float VlcMediaPlayer::position() const
{
    return clock().filmPosition(m_time.load(), m_length.load(), m_position.load());
}

// In a shifted stream the fraction is turned into film milliseconds and goes through setTime():
// 0.25 of a 6000000 ms film asks for 1500000. While the film's length is unknown, the fraction
// goes to libVLC as it is.
void VlcMediaPlayer::setPosition(float position)
{
    const StreamClock c = clock();
    if (c.isShifted() && c.filmLength(m_length.load()) > 0) {
        setTime(int(position * float(c.filmLength(m_length.load()))));
        return;
    }
    post([this, position] { libvlc_media_player_set_position(m_core, position); });
}

int VlcMediaPlayer::audioTrackCount() const
{
    return m_core ? libvlc_audio_get_track_count(m_core) : 0;
}

int VlcMediaPlayer::audioTrack() const
{
    return m_core ? libvlc_audio_get_track(m_core) : -1;
}

QList<VlcTrack> VlcMediaPlayer::audioTracks() const
{
    return m_core ? takeTracks(libvlc_audio_get_track_description(m_core)) : QList<VlcTrack>();
}

// libVLC returns 0 on success, and a missing core counts as a refusal.
bool VlcMediaPlayer::setAudioTrack(int id)
{
    return m_core && libvlc_audio_set_track(m_core, id) == 0;
}

int VlcMediaPlayer::subtitleCount() const
{
    return m_core ? libvlc_video_get_spu_count(m_core) : 0;
}

int VlcMediaPlayer::subtitle() const
{
    return m_core ? libvlc_video_get_spu(m_core) : -1;
}

QList<VlcTrack> VlcMediaPlayer::subtitles() const
{
    return m_core ? takeTracks(libvlc_video_get_spu_description(m_core)) : QList<VlcTrack>();
}

bool VlcMediaPlayer::setSubtitle(int id)
{
    return m_core && libvlc_video_set_spu(m_core, id) == 0;
}

void VlcMediaPlayer::addSubtitleFile(const QString& uri)
{
    // After any open still waiting: the file belongs to the media that plays then.
    const QByteArray bytes = uri.toUtf8();
    // The job keeps its own copy of the bytes, so the pointer given to libVLC is valid whenever
    // the job runs.
    post([this, bytes] {
        libvlc_media_player_add_slave(m_core, libvlc_media_slave_type_subtitle, bytes.constData(),
                                      true);
    });
}
