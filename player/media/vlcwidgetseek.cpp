/*
 * Shows a player's progress as two time labels around a bar, and sends the user's seeks back to
 * it. Signals from the player set the range and the value in milliseconds, so a slider value is
 * itself a time that setTime() takes. The length has to arrive before the times mean much: it sets
 * the range and also the format of the elapsed label. Stop and end both return everything to zero.
 */
#include "vlcwidgetseek.h"
#include "vlcmediaplayer.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QSlider>
#include <QTime>

VlcWidgetSeek::VlcWidgetSeek(QWidget* slider, bool connectSlider, QWidget* parent)
    : QWidget(parent), m_slider(slider), m_connectSlider(connectSlider)
{
    if (!m_slider)
        m_slider = new QSlider(Qt::Horizontal);
    m_elapsed = new QLabel(this);
    m_total = new QLabel(this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_elapsed);
    // The layout makes this widget the slider's parent, so a slider passed in is owned and deleted
    // here too.
    layout->addWidget(m_slider);
    layout->addWidget(m_total);
    if (auto* bar = qobject_cast<QProgressBar*>(m_slider))
        bar->setTextVisible(false);
    if (auto* s = qobject_cast<QSlider*>(m_slider)) {
        s->setOrientation(Qt::Horizontal);
        if (m_connectSlider)
            connect(s, &QSlider::sliderReleased, this, &VlcWidgetSeek::sliderReleased);
    }
    reset();
}

VlcWidgetSeek::~VlcWidgetSeek() = default;

void VlcWidgetSeek::setMediaPlayer(VlcMediaPlayer* player)
{
    // Drops the connections to the old player, so that two players never move one bar. The guarded
    // pointer is null if that player has been deleted.
    if (m_player)
        disconnect(m_player, nullptr, this, nullptr);
    m_player = player;
    if (!player)
        return;
    connect(player, &VlcMediaPlayer::timeChanged, this, &VlcWidgetSeek::updateCurrentTime);
    connect(player, &VlcMediaPlayer::lengthChanged, this, &VlcWidgetSeek::updateFullTime);
    connect(player, &VlcMediaPlayer::stopped, this, &VlcWidgetSeek::reset);
    connect(player, &VlcMediaPlayer::end, this, &VlcWidgetSeek::reset);
}

// The length picks the format, so both labels match: 90000 ms reads 01:30 in a short clip and
// 00:01:30 once the length reaches 3600000. Negative times count as 0.
QString VlcWidgetSeek::formatTime(int ms, int lengthMs)
{
    const QTime t = QTime(0, 0).addMSecs(qMax(ms, 0));
    return t.toString(lengthMs >= 3600000 ? QStringLiteral("hh:mm:ss") : QStringLiteral("mm:ss"));
}

void VlcWidgetSeek::updateCurrentTime(int time)
{
    m_elapsed->setText(formatTime(time, m_length));
    setSliderValue(time);
}

void VlcWidgetSeek::updateFullTime(int time)
{
    m_length = time;
    m_total->setText(formatTime(time, time));
    setSliderRange(time);
    setEnabled(time > 0);
}

void VlcWidgetSeek::reset()
{
    m_length = 0;
    m_elapsed->setText(formatTime(0, 0));
    m_total->setText(formatTime(0, 0));
    setSliderRange(0);
    setSliderValue(0);
}

// Seeks once, when the handle is let go, and not at each step of the drag.
void VlcWidgetSeek::sliderReleased()
{
    auto* s = qobject_cast<QSlider*>(m_slider);
    if (m_player && s)
        m_player->setTime(s->value());
}

void VlcWidgetSeek::setSliderRange(int max)
{
    if (auto* bar = qobject_cast<QProgressBar*>(m_slider))
        bar->setRange(0, qMax(max, 0));
    else if (auto* s = qobject_cast<QSlider*>(m_slider))
        s->setRange(0, qMax(max, 0));
}

void VlcWidgetSeek::setSliderValue(int value)
{
    // QProgressBar ignores a value outside its range, so it is clamped first. QSlider clamps by
    // itself.
    if (auto* bar = qobject_cast<QProgressBar*>(m_slider))
        bar->setValue(qBound(0, value, bar->maximum()));
    else if (auto* s = qobject_cast<QSlider*>(m_slider)) {
        // While the user holds the handle, playback must not pull it away.
        if (!s->isSliderDown())
            s->setValue(value);
    }
}
