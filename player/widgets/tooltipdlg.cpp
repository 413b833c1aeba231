/*
 * Shows a message with a success or failure icon in a translucent window kept on top. The icon's
 * path is stored separately because a QIcon does not tell which file it came from; iconPath
 * returns the success path until setTip is first called.
 */
#include "tooltipdlg.h"

#include "ui_tooltipdlg.h"

TooltipDlg::TooltipDlg(QWidget* parent)
    : QDialog(parent), ui(new Ui::TooltipDlg),
      icon(QStringLiteral(":/toolbar/pixmaps/correct_24px.svg"))
{
    ui->setupUi(this);
    setWindowFlags(Qt::Tool | Qt::BypassWindowManagerHint | Qt::FramelessWindowHint |
                   Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    setWindowOpacity(0.8);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
}

TooltipDlg::~TooltipDlg()
{
    delete ui;
}

void TooltipDlg::setTip(const QString& text, bool success)
{
    icon = success ? QStringLiteral(":/toolbar/pixmaps/correct_24px.svg")
                   : QStringLiteral(":/toolbar/pixmaps/incorrect_24px.svg");
    ui->button_icon->setIcon(QIcon(icon));
    ui->label_tip->setText(text);
}

QString TooltipDlg::iconPath() const
{
    return icon;
}
