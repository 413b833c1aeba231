/*
 * Keeps a bounded list of watch positions in memory and mirrors it to a JSON file. The constructor
 * reads the file once; remember and forget change the list and rewrite the whole file through
 * save. remember takes an old entry out before it puts the new one in front, so the list stays
 * ordered by use.
 */
#include "resumestore.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QtDebug>

ResumeStore::ResumeStore(const QString& file) : path(file)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return;
    for (const QJsonValue& v : QJsonDocument::fromJson(f.readAll()).array()) {
        const QJsonObject o = v.toObject();
        const Entry e {o.value(QStringLiteral("location")).toString(),
                       static_cast<qint64>(o.value(QStringLiteral("time")).toDouble()),
                       static_cast<qint64>(o.value(QStringLiteral("length")).toDouble())};
        // The file has the newest first, so what exceeds the capacity is the oldest.
        if (!e.location.isEmpty() && entries.size() < kCapacity)
            entries.append(e);
    }
}

int ResumeStore::find(const QString& location) const
{
    for (int i = 0; i < entries.size(); ++i)
        if (entries[i].location == location)
            return i;
    return -1;
}

void ResumeStore::remember(const QString& location, qint64 timeMs, qint64 lengthMs)
{
    // Time 0 is a media that has not started: nothing was watched yet.
    if (location.isEmpty() || lengthMs <= kMinLengthMs || timeMs <= 0)
        return;
    const int at = find(location);
    if (at >= 0)
        entries.removeAt(at);
    // Of a 7200000 ms film, 7140000 ms and later count as watched. The old entry is already out;
    // the file is written only if there was one.
    if (timeMs >= lengthMs - kEndMarginMs) {
        if (at >= 0)
            save();
        return;
    }
    entries.prepend({location, timeMs, lengthMs});
    while (entries.size() > kCapacity)
        entries.removeLast();
    save();
}

void ResumeStore::forget(const QString& location)
{
    const int at = find(location);
    if (at < 0)
        return;
    entries.removeAt(at);
    save();
}

qint64 ResumeStore::positionFor(const QString& location) const
{
    const int at = find(location);
    return at < 0 ? 0 : entries[at].timeMs;
}

void ResumeStore::save() const
{
    QJsonArray list;
    for (const Entry& e : entries)
        list.append(QJsonObject {{QStringLiteral("location"), e.location},
                                 {QStringLiteral("time"), static_cast<double>(e.timeMs)},
                                 {QStringLiteral("length"), static_cast<double>(e.lengthMs)}});
    // Written whole and renamed into place: a crash never leaves half a file.
    QSaveFile f(path);
    // Without a commit the previous file stays, while the list in memory keeps the change.
    if (!f.open(QIODevice::WriteOnly) ||
        f.write(QJsonDocument(list).toJson(QJsonDocument::Compact)) < 0 || !f.commit())
        qWarning() << "resume positions not saved:" << path;
}
