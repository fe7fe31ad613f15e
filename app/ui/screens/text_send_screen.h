#pragma once

#include <QCoroTask>
#include <QWidget>

class AppController;
class QPushButton;
class QTextEdit;
class TransientNotice;

// The "Metin & link" page: a multi-line field and "TV’ye gönder". The field's
// text lives as long as the page and is kept after every send.
class TextSendScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int kMinLines = 5;
    static constexpr int kMaxLines = 10;

    explicit TextSendScreen(AppController *controller, QWidget *parent = nullptr);

    QTextEdit *field() const { return m_field; }
    QPushButton *sendButton() const { return m_send; }
    TransientNotice *notice() const { return m_notice; }
    // The field's text exactly as it stands, line breaks as '\n'.
    QString fieldText() const;
    // The height of the field's text area for `lines` lines.
    int textAreaHeight(int lines) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<> send();
    // Still on the navigation stack (closing takes it off at once; the
    // widget itself goes later).
    bool isOpen() const;
    void fitField();

    AppController *m_controller;
    QTextEdit *m_field;
    QPushButton *m_send;
    TransientNotice *m_notice;
    bool m_fitting = false;
};
