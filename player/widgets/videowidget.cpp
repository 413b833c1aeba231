/*
 * Holds the video surface and keeps three overlays in place on it: title bar, control bar and
 * loading animation. The overlays are placed in global coordinates, and event() positions them
 * again when this widget moves or changes size. Play and window requests from the two bars are
 * passed on as signals, so an owner can connect to this widget alone. The loading flag is kept
 * apart from the overlay's visibility, which lets a hidden animation come back when the widget is
 * shown.
 */
#include "videowidget.h"

#include "overlaywindow.h"
#include "playcontroldlg.h"
#include "playtitledlg.h"
#include "ui_videowidget.h"

#include <QMovie>

VideoWidget::VideoWidget(QWidget* parent) : QWidget(parent), ui(new Ui::VideoWidget)
{
    ui->setupUi(this);
    movie = new QMovie(QStringLiteral(":/toolbar/pixmaps/loading2.gif"), QByteArray(), this);
    movie->setScaledSize(QSize(120, 120));
    ui->label_movie->setMovie(movie);
    makeOverlayWindow(ui->loading_widget);
    ui->loading_widget->setAttribute(Qt::WA_TranslucentBackground);

    title = new PlayTitleDlg(this);
    control = new PlayControlDlg(this);
    connect(control, &PlayControlDlg::playChanged, this, &VideoWidget::playChanged);
    connect(control, &PlayControlDlg::playFaster, this, &VideoWidget::playFaster);
    connect(control, &PlayControlDlg::playSlower, this, &VideoWidget::playSlower);
    connect(title, &PlayTitleDlg::minimizeRequested, this, &VideoWidget::minimizeRequested);
    connect(title, &PlayTitleDlg::maximizeRequested, this, &VideoWidget::maximizeRequested);
    connect(title, &PlayTitleDlg::closeRequested, this, &VideoWidget::closeRequested);
}

VideoWidget::~VideoWidget()
{
    delete ui;
}

QWidget* VideoWidget::loadingWidget() const
{
    return ui->loading_widget;
}

void VideoWidget::setLoading(bool on)
{
    loading = on;
    if (on && ui->loading_widget->isHidden()) {
        movie->start();
        placeLoading();
    } else if (!on && !ui->loading_widget->isHidden()) {
        movie->stop();
        ui->loading_widget->hide();
    }
}

void VideoWidget::placeLoading()
{
    if (!loading)
        return;
    const QPoint g = mapToGlobal(QPoint(0, 0));
    ui->loading_widget->show();
    // Centred with fixed offsets: at global (100, 50) and 800 by 600 the overlay goes to (432,
    // 288).
    ui->loading_widget->move(g.x() + width() / 2 - 68, g.y() + height() / 2 - 62);
    ui->loading_widget->raise();
}

void VideoWidget::showTitleBar(bool show)
{
    if (!show) {
        // A request to hide is ignored while the pointer is on the bar; hideOverlays has no such
        // test.
        if (!title->isHovered())
            title->hide();
        return;
    }
    const QPoint g = mapToGlobal(QPoint(0, 0));
    title->resize(width(), 40);
    title->show();
    title->move(g);
    title->raise();
}

void VideoWidget::showControlBar(bool show)
{
    if (!show) {
        if (!control->isHovered())
            control->hide();
        return;
    }
    const QPoint g = mapToGlobal(QPoint(0, 0));
    control->resize(width(), control->height());
    control->show();
    // The bar keeps its own height and sits on the lower edge: a 60-pixel bar on a 600-pixel
    // surface starts 540 below the top.
    control->move(g.x(), g.y() + height() - control->height());
    control->raise();
}

void VideoWidget::hideOverlays()
{
    title->hide();
    control->hide();
    ui->loading_widget->hide();
}

void VideoWidget::setTitle(const QString& text)
{
    title->setTitle(text);
}

void VideoWidget::setMaximizedIcon(bool maximized)
{
    title->setMaximizedIcon(maximized);
}

void VideoWidget::setQualityText(const QString& text)
{
    control->setQualityText(text);
}

void VideoWidget::setQualityHint(const QString& text)
{
    control->setQualityHint(text);
}

void VideoWidget::setLoadingText(const QString& text)
{
    ui->label_tip->setText(text);
}

bool VideoWidget::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
        // Both bars appear on a move or resize even if they were hidden before.
        showTitleBar(true);
        showControlBar(true);
        placeLoading();
        break;
    case QEvent::Show:
        placeLoading();
        break;
    case QEvent::Hide:
        // Only the overlay is hidden; loading stays set, so the Show case above can bring it back.
        ui->loading_widget->hide();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}
