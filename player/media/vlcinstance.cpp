/*
 * Creates a libVLC instance from the given arguments followed by the extra ones and releases it on
 * destruction; m_core stays null if creation fails.
 */
#include "vlcinstance.h"
#include "vlccommon.h"

#include <QtDebug>
#include <vlc/vlc.h>

#include <vector>

VlcInstance::VlcInstance(const QStringList& args, QObject* parent) : QObject(parent)
{
    const QStringList all = args + VlcCommon::extraArgs();
    std::vector<QByteArray> bytes;
    bytes.reserve(static_cast<size_t>(all.size()));
    std::vector<const char*> argv;
    for (const QString& a : all) {
        bytes.push_back(a.toUtf8());
        // argv only borrows these pointers, so bytes has to live until libvlc_new() returns.
        argv.push_back(bytes.back().constData());
    }
    m_core = libvlc_new(static_cast<int>(argv.size()), argv.data());
    if (!m_core) {
        const char* err = libvlc_errmsg();
        qCritical() << "libvlc init failed:" << (err ? err : "unknown");
    }
}

VlcInstance::~VlcInstance()
{
    if (m_core)
        libvlc_release(m_core);
}
