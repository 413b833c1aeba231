/*
 * Builds a title bar with an icon, a text and four buttons, paints its background and moves the
 * parent widget when dragged. Clicks leave as signals, so minimising, maximising and closing are
 * up to the connected receiver. In layout 1 a hidden max button stands for a maximised parent: the
 * click handlers swap it with the restore button, and the press and double-click handlers read it
 * back. The bar therefore learns of a state change only when it goes through its own buttons or a
 * double click.
 */
#include "customtitlebar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

CustomTitleBar::CustomTitleBar(QWidget* parent) : QWidget(parent)
{
    iconLabel = new QLabel(this);
    iconLabel->setObjectName(QStringLiteral("iconLabel"));
    titleLabel = new QLabel(this);
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    minButton = new QPushButton(this);
    minButton->setObjectName(QStringLiteral("minButton"));
    restoreButton = new QPushButton(this);
    restoreButton->setObjectName(QStringLiteral("restoreButton"));
    maxButton = new QPushButton(this);
    maxButton->setObjectName(QStringLiteral("maxButton"));
    closeButton = new QPushButton(this);
    closeButton->setObjectName(QStringLiteral("closeButton"));

    minButton->setFixedSize(30, 30);
    restoreButton->setFixedSize(30, 30);
    maxButton->setFixedSize(30, 30);
    closeButton->setFixedSize(20, 20);
    closeButton->setIcon(QIcon(QStringLiteral(":/window-bar/close.svg")));
    closeButton->setIconSize(QSize(12, 12));
    closeButton->setStyleSheet(QStringLiteral("QPushButton{background-color: #1B1B1B; border:none;}"
                                              "QPushButton:hover{background-color: #E81123;}"));

    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setStyleSheet(
        QStringLiteral("color: #FFFFFF;font-size: 16px;font-family: Microsoft YaHei UI;"));
    // The expanding label takes all spare width, which keeps the buttons at the right edge.
    titleLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* layout = new QHBoxLayout(this);
    layout->addWidget(iconLabel);
    layout->addWidget(titleLabel);
    layout->addWidget(minButton);
    layout->addWidget(restoreButton);
    layout->addWidget(maxButton);
    layout->addWidget(closeButton);
    layout->setContentsMargins(5, 0, 5, 0);
    layout->setSpacing(2);

    setFixedHeight(30);
    // This flag carries no window type, so a bar that has a parent remains a child widget inside
    // it.
    setWindowFlags(Qt::FramelessWindowHint);

    connect(minButton, &QPushButton::clicked, this, &CustomTitleBar::onButtonMinClicked);
    connect(restoreButton, &QPushButton::clicked, this, &CustomTitleBar::onButtonRestoreClicked);
    connect(maxButton, &QPushButton::clicked, this, &CustomTitleBar::onButtonMaxClicked);
    connect(closeButton, &QPushButton::clicked, this, &CustomTitleBar::onButtonCloseClicked);
}

void CustomTitleBar::setTitleText(const QString& text, int pointSize)
{
    QFont font = titleLabel->font();
    font.setPointSize(pointSize);
    titleLabel->setFont(font);
    titleLabel->setText(text);
}

// Kind 0 leaves the minimise and close buttons, kind 1 also the max button, kind 2 close alone;
// other values hide nothing. Buttons are only hidden here, so what an earlier call hid stays
// hidden.
void CustomTitleBar::setButtonLayout(int kind)
{
    buttonLayout = kind;
    switch (kind) {
    case 0:
        restoreButton->setVisible(false);
        maxButton->setVisible(false);
        break;
    case 1:
        restoreButton->setVisible(false);
        break;
    case 2:
        minButton->setVisible(false);
        restoreButton->setVisible(false);
        maxButton->setVisible(false);
        break;
    default:
        break;
    }
}

void CustomTitleBar::onButtonMinClicked()
{
    emit signalButtonMinClicked();
}

void CustomTitleBar::onButtonRestoreClicked()
{
    // Swapped before the signal goes out, so a directly connected slot already finds the buttons
    // in their new state.
    restoreButton->setVisible(false);
    maxButton->setVisible(true);
    emit signalButtonRestoreClicked();
}

void CustomTitleBar::onButtonMaxClicked()
{
    // From here on the hidden max button makes mousePressEvent refuse to start a drag in layout 1.
    maxButton->setVisible(false);
    restoreButton->setVisible(true);
    emit signalButtonMaxClicked();
}

void CustomTitleBar::onButtonCloseClicked()
{
    emit signalButtonCloseClicked();
}

void CustomTitleBar::mousePressEvent(QMouseEvent* event)
{
    // A maximised parent (layout 1 with the max button hidden) stays put.
    if (buttonLayout != 1 || !maxButton->isHidden()) {
        pressed = true;
        lastGlobal = event->globalPos();
    }
    QWidget::mousePressEvent(event);
}

void CustomTitleBar::mouseMoveEvent(QMouseEvent* event)
{
    QWidget* parent = parentWidget();
    if (pressed && parent) {
        // Adds the step since the previous event: from (100, 100) to (108, 97) the parent moves by
        // (8, -3). Global positions are needed because the bar travels with its parent, so local
        // ones shift under the cursor.
        parent->move(parent->pos() + (event->globalPos() - lastGlobal));
        // Without this the whole distance since the press would be added again on every move.
        lastGlobal = event->globalPos();
    }
    QWidget::mouseMoveEvent(event);
}

void CustomTitleBar::mouseReleaseEvent(QMouseEvent* event)
{
    // A press on a maximised layout 1 bar leaves the flag as it is, so one still set from an
    // earlier drag would let that press move the parent.
    pressed = false;
    QWidget::mouseReleaseEvent(event);
}

void CustomTitleBar::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (buttonLayout == 1) {
        // isHidden() reflects the button's own hidden state, whereas isVisible() would also be
        // false while the window is not on screen.
        if (!maxButton->isHidden()) {
            maxButton->setVisible(false);
            restoreButton->setVisible(true);
            emit signalButtonMaxClicked();
        } else {
            restoreButton->setVisible(false);
            maxButton->setVisible(true);
            emit signalButtonRestoreClicked();
        }
    }
    // The base implementation calls mousePressEvent(), which sees the buttons after the swap: just
    // maximised, no drag starts; just restored, one can start with this second press.
    QWidget::mouseDoubleClickEvent(event);
}

void CustomTitleBar::paintEvent(QPaintEvent* event)
{
    // When transparent is set the background is skipped and whatever lies behind the bar shows
    // through, but the width is still adjusted below.
    if (!transparent) {
        QPainter painter(this);
        QPainterPath path;
        path.setFillRule(Qt::WindingFill);
        path.addRoundedRect(QRectF(rect()), 3, 3, Qt::AbsoluteSize);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.fillPath(path, QBrush(QColor(colorR, colorG, colorB, 255)));
    }
    // Follow the parent's width, which may change after the bar was sized.
    if (QWidget* parent = parentWidget()) {
        // Changing the width leads to another paint, so the comparison is what ends the cycle:
        // with a parent 800 wide and a borderWidth of 2, the first pass sets 798 and the next
        // finds nothing to do.
        if (width() != parent->width() - borderWidth)
            setFixedWidth(parent->width() - borderWidth);
    }
    QWidget::paintEvent(event);
}
