#pragma once

#include "ui/components/ink_surface.h"

class AppController;
class TextLabel;

// A choice of the send page: a card holding one row, an icon on a mint disc,
// the title over the subtitle, a forward arrow. A tap anywhere runs the action.
class SendChoice : public InkSurface {
    Q_OBJECT

public:
    SendChoice(char16_t icon, const QString &title, const QString &subtitle, std::function<void()> action,
               QWidget *parent = nullptr);

    QString title() const;
    QString subtitle() const;

private:
    TextLabel *m_title;
    TextLabel *m_subtitle;
};

// The "Gönder" page: files or a whole folder. Built once; it reads nothing
// from the controller and shows no progress of its own.
class SendScreen : public QWidget {
    Q_OBJECT

public:
    explicit SendScreen(AppController *controller, QWidget *parent = nullptr);

    QList<SendChoice *> choices() const;

private:
    AppController *m_controller;
};
