// The smallest libVLC player the benchmark compares DozIzezir with: a plain
// window, libVLC drawing into its X11 handle, nothing else on screen.
// Usage: bare_player FILE SECONDS WIDTHxHEIGHT [LIBVLC_ARG...]
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <vlc/vlc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<bool> g_reported {false};

// Runs on a libVLC thread; one write so the line never interleaves.
void onTime(const libvlc_event_t* event, void*)
{
    if (event->u.media_player_time_changed.new_time < 1000 || g_reported.exchange(true))
        return;
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[96];
    const int n = std::snprintf(line, sizeof line, "bare first-second %lld\n",
                                static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    if (n > 0 && write(STDERR_FILENO, line, static_cast<size_t>(n)) < 0)
        return;
}

}  // namespace

int main(int argc, char** argv)
{
    int width = 0;
    int height = 0;
    if (argc < 4 || std::sscanf(argv[3], "%dx%d", &width, &height) != 2 || width <= 0 ||
        height <= 0) {
        std::fprintf(stderr, "usage: %s FILE SECONDS WIDTHxHEIGHT [LIBVLC_ARG...]\n", argv[0]);
        return 2;
    }
    // Taken before QApplication, which removes the arguments it recognises.
    std::vector<const char*> vlcArgs(argv + 4, argv + argc);
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.resize(width, height);
    // libVLC paints the whole window; Qt must not paint over it.
    window.setAttribute(Qt::WA_NativeWindow);
    window.setAttribute(Qt::WA_OpaquePaintEvent);
    window.setAttribute(Qt::WA_NoSystemBackground);
    window.setUpdatesEnabled(false);
    window.show();

    libvlc_instance_t* vlc = libvlc_new(static_cast<int>(vlcArgs.size()), vlcArgs.data());
    if (!vlc) {
        std::fprintf(stderr, "libvlc_new failed\n");
        return 1;
    }
    libvlc_media_t* media = libvlc_media_new_path(vlc, argv[1]);
    libvlc_media_player_t* mp = libvlc_media_player_new_from_media(media);
    libvlc_media_release(media);
    libvlc_event_attach(libvlc_media_player_event_manager(mp), libvlc_MediaPlayerTimeChanged,
                        onTime, nullptr);
    libvlc_media_player_set_xwindow(mp, static_cast<uint32_t>(window.winId()));
    libvlc_media_player_play(mp);

    QTimer::singleShot(static_cast<int>(std::atof(argv[2]) * 1000), &app, &QApplication::quit);
    const int rc = QApplication::exec();

    libvlc_event_detach(libvlc_media_player_event_manager(mp), libvlc_MediaPlayerTimeChanged,
                        onTime, nullptr);
    libvlc_media_player_stop(mp);
    libvlc_media_player_release(mp);
    libvlc_release(vlc);
    return rc;
}
