#pragma once

#include "domain/models.h"

#include <QAbstractButton>

#include <functional>
#include <optional>

class AppController;

// One round key of the remote: a white icon on white at 10 %. A large key is
// at least 64 × 64 with an icon of 35, a normal one 52 × 52 with 26. A tap
// (press and release on the key) runs the action once; holding repeats nothing.
class RemoteButton : public QAbstractButton {
    Q_OBJECT

public:
    enum class Size { normal, large };

    RemoteButton(char16_t icon, Size size, std::function<void()> action, QWidget *parent = nullptr);

    char16_t icon() const { return m_icon; }
    Size keySize() const { return m_size; }
    int iconSize() const { return m_size == Size::large ? 35 : 26; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    char16_t m_icon;
    Size m_size;
};

// The "Kumanda" page: ten keys on an ink panel. Built once; every key sends
// its one command and the page never changes.
class RemoteScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int kPanelWidth = 330;
    static constexpr int kPanelRadius = 48;
    static constexpr int kPadSide = 230;

    explicit RemoteScreen(AppController *controller, QWidget *parent = nullptr);

    // The key that sends `command`.
    QAbstractButton *key(RemoteCommand command) const;
    QWidget *panel() const { return m_panel; }
    QWidget *pad() const { return m_pad; }

    // What a screen reader calls the key of `command`.
    static QString accessibleKeyName(RemoteCommand command);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    AppController *m_controller;
    QWidget *m_panel;
    QWidget *m_pad;
};
