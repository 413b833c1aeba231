/*
 * Wraps one libVLC media made from a local path or a location such as a URL. Without a usable
 * instance, or when creation fails, m_core stays null; state() then reports Idle, slaveUris() is
 * empty and options are dropped.
 */
#include "vlcmedia.h"
#include "vlcinstance.h"

#include <QDir>
#include <QtDebug>
#include <vlc/vlc.h>

VlcMedia::VlcMedia(const QString& location, bool localFile, VlcInstance* instance)
    : QObject(instance), m_location(location)
{
    if (!instance || !instance->core())
        return;
    const QByteArray bytes = localFile ? QDir::toNativeSeparators(location).toUtf8()
                                       : location.toUtf8();
    // A plain path is not a URL, so a local file needs the path call.
    m_core = localFile ? libvlc_media_new_path(instance->core(), bytes.constData())
                       : libvlc_media_new_location(instance->core(), bytes.constData());
    if (!m_core)
        qWarning() << "libvlc could not create media for" << location;
}

VlcMedia::~VlcMedia()
{
    if (m_core)
        libvlc_media_release(m_core);
}

Vlc::State VlcMedia::state() const
{
    // The cast works only while Vlc::State keeps libVLC's numbering.
    return m_core ? static_cast<Vlc::State>(libvlc_media_get_state(m_core)) : Vlc::Idle;
}

void VlcMedia::setOption(const QString& option)
{
    if (m_core)
        libvlc_media_add_option(m_core, option.toUtf8().constData());
}

void VlcMedia::setOptions(const QStringList& options)
{
    for (const QString& o : options)
        setOption(o);
}

QStringList VlcMedia::slaveUris() const
{
    QStringList out;
    if (!m_core)
        return out;
    libvlc_media_slave_t** slaves = nullptr;
    const unsigned n = libvlc_media_slaves_get(m_core, &slaves);
    for (unsigned i = 0; i < n; ++i)
        out.append(QString::fromUtf8(slaves[i]->psz_uri));
    // The array belongs to libVLC; its URIs were copied into out before this frees them.
    libvlc_media_slaves_release(slaves, n);
    return out;
}
