#include "vlccommon.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtDebug>

#include <cstdlib>

namespace VlcCommon {

bool setPluginPath(const QString& path)
{
    if (path.isEmpty() || !QDir(path).exists())
        return false;
    // Read by libvlc_new(); must be set before the first instance exists.
    qputenv("VLC_PLUGIN_PATH", QFile::encodeName(path));
    return true;
}

QStringList extraArgs()
{
    const QString raw = QString::fromLocal8Bit(qgetenv("DZ_VLC_EXTRA_ARGS"));
    return raw.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

}  // namespace VlcCommon
