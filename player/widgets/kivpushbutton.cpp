/*
 * Sets the focus policy once; everything else is plain QPushButton behaviour.
 */
#include "kivpushbutton.h"

KivPushButton::KivPushButton(QWidget* parent) : QPushButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
}
