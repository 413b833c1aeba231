/*
 * Sorts what a user or desktop passes in into remote locations and local files, and brings the
 * local ones to one absolute, clean form. The checks work on the text alone, so a path need not
 * exist.
 */
#include "medialocation.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QRegularExpression>
#include <QUrl>

namespace medialocation {

namespace {
bool isFileUri(const QString& s)
{
    return s.startsWith(QLatin1String("file:"), Qt::CaseInsensitive);
}
}  // namespace

bool isRemote(const QString& location)
{
    // The "://" is required, so a file named "part:1.mkv" stays local.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    return !isFileUri(location) && scheme.match(location).hasMatch();
}

QString localPath(const QString& path, const QString& homeDir, const QString& workingDir)
{
    if (path.isEmpty() || isRemote(path))
        return QString();
    QString p = path;
    if (isFileUri(p)) {
        // Tolerant parsing: desktops pass encoded URIs, people type raw spaces.
        QUrl url(p, QUrl::TolerantMode);
        if (url.host() == QLatin1String("localhost"))
            url.setHost(QString());
        p = url.toLocalFile();
        if (p.isEmpty())
            return QString();
    } else if (p == QLatin1String("~") || p.startsWith(QLatin1String("~/"))) {
        // With home "/home/u", "~/a.mkv" gives "/home/u/a.mkv". A form like "~name/a.mkv" is not
        // expanded and counts as relative.
        p = homeDir + p.mid(1);
    }
    if (!QDir::isAbsolutePath(p))
        p = workingDir + QLatin1Char('/') + p;
    // Resolves dots: "../b.mkv" in "/films/a" ends as "/films/b.mkv".
    return QDir::cleanPath(p);
}

QString fileLocation(const QString& absolutePath)
{
    return QStringLiteral("file://") + absolutePath;
}

bool isSubtitleFile(const QString& path)
{
    static const QStringList suffixes {QStringLiteral("srt"), QStringLiteral("ass"),
                                       QStringLiteral("ssa"), QStringLiteral("sub"),
                                       QStringLiteral("vtt"), QStringLiteral("smi")};
    // Takes the part after the last dot in any case, so "film.en.SRT" matches.
    return suffixes.contains(QFileInfo(path).suffix().toLower());
}

}  // namespace medialocation
