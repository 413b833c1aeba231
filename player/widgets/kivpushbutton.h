#ifndef KIVPUSHBUTTON_H
#define KIVPUSHBUTTON_H

#include <QPushButton>

// A push button that never takes keyboard focus, so the playback keys keep
// reaching the video area and the bars.
class KivPushButton : public QPushButton {
    Q_OBJECT

public:
    explicit KivPushButton(QWidget* parent = nullptr);
};

#endif
