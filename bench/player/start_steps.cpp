// Preloaded into both programs under test so that both report the steps of
// their start the same way, without touching the player's code: it wraps a
// few libVLC entry points and watches the media player's events. Each step
// is written once, as "dz-bench STEP NANOSECONDS" on CLOCK_MONOTONIC.
#include <vlc/vlc.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <dlfcn.h>
#include <unistd.h>

namespace {

enum Step { NewInstance, Play, Playing, FirstSecond, StepCount };
const char* const kNames[StepCount] = {"libvlc_new", "play", "playing", "first-second"};
std::atomic<bool> g_done[StepCount];

// Called on libVLC's threads too; one write so lines never interleave.
void mark(Step step)
{
    if (g_done[step].exchange(true))
        return;
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[96];
    const int n = std::snprintf(line, sizeof line, "dz-bench %s %lld\n", kNames[step],
                                static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    if (n > 0 && write(STDERR_FILENO, line, static_cast<size_t>(n)) < 0)
        return;
}

void onEvent(const libvlc_event_t* event, void*)
{
    if (event->type == libvlc_MediaPlayerPlaying)
        mark(Playing);
    else if (event->type == libvlc_MediaPlayerTimeChanged &&
             event->u.media_player_time_changed.new_time >= 1000)
        mark(FirstSecond);
}

libvlc_media_player_t* watch(libvlc_media_player_t* mp)
{
    if (!mp)
        return mp;
    libvlc_event_manager_t* events = libvlc_media_player_event_manager(mp);
    libvlc_event_attach(events, libvlc_MediaPlayerPlaying, onEvent, nullptr);
    libvlc_event_attach(events, libvlc_MediaPlayerTimeChanged, onEvent, nullptr);
    return mp;
}

template <typename Fn>
Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" libvlc_instance_t* libvlc_new(int argc, const char* const* argv)
{
    using Fn = libvlc_instance_t* (*)(int, const char* const*);
    static const Fn real = next<Fn>("libvlc_new");
    mark(NewInstance);
    return real(argc, argv);
}

extern "C" libvlc_media_player_t* libvlc_media_player_new(libvlc_instance_t* instance)
{
    using Fn = libvlc_media_player_t* (*)(libvlc_instance_t*);
    static const Fn real = next<Fn>("libvlc_media_player_new");
    return watch(real(instance));
}

extern "C" libvlc_media_player_t* libvlc_media_player_new_from_media(libvlc_media_t* media)
{
    using Fn = libvlc_media_player_t* (*)(libvlc_media_t*);
    static const Fn real = next<Fn>("libvlc_media_player_new_from_media");
    return watch(real(media));
}

extern "C" int libvlc_media_player_play(libvlc_media_player_t* mp)
{
    using Fn = int (*)(libvlc_media_player_t*);
    static const Fn real = next<Fn>("libvlc_media_player_play");
    mark(Play);
    return real(mp);
}
