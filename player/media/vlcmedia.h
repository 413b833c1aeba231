#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include "vlccommon.h"

class VlcInstance;
struct libvlc_media_t;

class VlcMedia : public QObject {
    Q_OBJECT
public:
    // localFile: location is a file system path; otherwise an MRL (scheme://...).
    VlcMedia(const QString& location, bool localFile, VlcInstance* instance);
    ~VlcMedia() override;

    libvlc_media_t* core() const { return m_core; }
    QString currentLocation() const { return m_location; }

    Vlc::State state() const;

    // URIs of the files attached to this media (subtitles), in attach order.
    QStringList slaveUris() const;

    void setOption(const QString& option);
    void setOptions(const QStringList& options);

private:
    libvlc_media_t* m_core = nullptr;
    QString m_location;
};
