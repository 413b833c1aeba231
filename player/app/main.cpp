#include "quitsignals.h"
#include "singleapplication.h"
#include "simpleplayer.h"
#include "vlccommon.h"

#include <QDir>

#include <cstdio>
#include <cstring>

namespace {

// What --help prints: how to start the player and the keys it knows.
const char kHelp[] = QT_TRANSLATE_NOOP("main",
                                       "用法: DozIzezir [文件或地址...]\n"
                                       "打开并播放给出的文件；给出多个文件时按顺序组成播放列表。\n"
                                       "\n"
                                       "快捷键:\n"
                                       "  空格            播放/暂停（播放结束后从头重播）\n"
                                       "  ← / →           后退 10 秒 / 前进 30 秒\n"
                                       "  ↑ / ↓ 或滚轮    音量加 / 减\n"
                                       "  M               静音\n"
                                       "  F 或双击        全屏 / 退出全屏（Esc 也可退出）\n"
                                       "  N 或 PageDown   下一个\n"
                                       "  P 或 PageUp     上一个\n"
                                       "  [ / ]           减速 / 加速\n"
                                       "  V               切换字幕\n"
                                       "  B               切换音轨\n"
                                       "  Ctrl+O          打开文件\n"
                                       "  Ctrl+Q          退出\n");

bool wantsHelp(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            return true;
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (wantsHelp(argc, argv)) {
        std::fputs(kHelp, stdout);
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
    quitOnSignals();

    VlcCommon::setPluginPath(QCoreApplication::applicationDirPath() + QStringLiteral("/plugins"));

    auto* window = new SimplePlayer(nullptr);
    app.mainWindow = window;
    // The command line is UTF-8 on this platform; no code page to decode.
    const QStringList paths = app.paths();
    if (paths.size() > 1)
        window->openFiles(QDir::homePath(), paths);
    else
        window->openStartup(QDir::homePath(), paths.value(0));
    window->show();

    const int rc = QApplication::exec();
    // Whoever starts the player from now on gets a window of their own,
    // however long the clean-up below takes.
    app.stopListening();
    app.mainWindow = nullptr;
    delete window;
    return rc;
}
