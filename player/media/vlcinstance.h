#pragma once

#include <QObject>
#include <QStringList>

struct libvlc_instance_t;

class VlcInstance : public QObject {
    Q_OBJECT
public:
    VlcInstance(const QStringList& args, QObject* parent = nullptr);
    ~VlcInstance() override;

    libvlc_instance_t* core() const { return m_core; }
    // False when libVLC could not be initialised (no plugins found, bad argument).
    bool status() const { return m_core != nullptr; }

private:
    libvlc_instance_t* m_core = nullptr;
};
