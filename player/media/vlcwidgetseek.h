#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class VlcMediaPlayer;

// A seek bar with elapsed and total time labels on either side. The slider
// widget may be a QSlider (draggable) or a QProgressBar (display only; a
// subclass does the seeking).
class VlcWidgetSeek : public QWidget {
    Q_OBJECT
public:
    explicit VlcWidgetSeek(QWidget* slider = nullptr, bool connectSlider = true,
                           QWidget* parent = nullptr);
    ~VlcWidgetSeek() override;

    void setMediaPlayer(VlcMediaPlayer* player);
    VlcMediaPlayer* mediaPlayer() const { return m_player; }
    QWidget* slider() const { return m_slider; }
    QLabel* labelElapsed() const { return m_elapsed; }
    QLabel* labelTotal() const { return m_total; }

    static QString formatTime(int ms, int lengthMs);

protected slots:
    virtual void updateCurrentTime(int time);
    virtual void updateFullTime(int time);

private slots:
    void sliderReleased();
    void reset();

private:
    void setSliderRange(int max);
    void setSliderValue(int value);

    QPointer<VlcMediaPlayer> m_player;
    QWidget* m_slider;
    bool m_connectSlider;
    QLabel* m_elapsed;
    QLabel* m_total;
    int m_length = 0;
};
