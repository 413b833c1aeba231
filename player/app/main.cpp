#include "singleapplication.h"
#include "simpleplayer.h"
#include "vlccommon.h"

#include <QDir>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // Answered before anything needs a display.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs("Usage: DozIzezir [PATH]\n"
                   "Plays PATH: a local file (absolute, relative, ~/... or file://) or a media\n"
                   "server location (scheme://host:port/dir/name). A second start hands PATH\n"
                   "to the running player. See DozIzezir(1).\n",
                   stdout);
        return 0;
    }
    QCoreApplication::setApplicationName(QStringLiteral("DozIzezir"));
    // Qt 5 initialises Xlib for threads itself (the old X11 attribute is a no-op),
    // which libVLC's video output needs.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    SingleApplication app(argc, argv);
    if (app.isRunning())
        return app.handOver();

    VlcCommon::setPluginPath(QCoreApplication::applicationDirPath() + QStringLiteral("/plugins"));

    auto* window = new SimplePlayer(nullptr);
    app.mainWindow = window;
    // The command line is UTF-8 on this platform; no code page to decode.
    const QString path = argc == 2 ? QString::fromUtf8(argv[1]) : QString();
    window->openStartup(QDir::homePath(), path);
    window->show();

    const int rc = QApplication::exec();
    app.mainWindow = nullptr;
    delete window;
    return rc;
}
