#pragma once

#include <QList>
#include <QString>

// Where the user stopped in the last files they watched, kept in a file of
// its own. Only files long enough to be worth resuming are remembered, and a
// file watched to its last minute is forgotten so that it starts over.
class ResumeStore {
public:
    static constexpr int kCapacity = 200;
    static constexpr qint64 kMinLengthMs = 5 * 60 * 1000;
    static constexpr qint64 kEndMarginMs = 60 * 1000;

    // Reads file; a missing or unreadable file is an empty store.
    explicit ResumeStore(const QString& file);

    // Records timeMs of a media lengthMs long (or forgets it, see above) and
    // writes the file. Time 0 changes nothing.
    void remember(const QString& location, qint64 timeMs, qint64 lengthMs);
    void forget(const QString& location);
    // Where to continue location; 0 when it starts from the beginning.
    qint64 positionFor(const QString& location) const;
    int size() const { return entries.size(); }

private:
    struct Entry {
        QString location;
        qint64 timeMs;
        qint64 lengthMs;
    };
    int find(const QString& location) const;
    void save() const;

    QString path;
    QList<Entry> entries;  // most recent first
};
