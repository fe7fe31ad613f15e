#pragma once

#include <QWidget>

// The app's mark: a rounded ink tile with a connected television in mint,
// casting a soft shadow below it.
class AppMark : public QWidget {
    Q_OBJECT

public:
    explicit AppMark(int size, QWidget *parent = nullptr);

    int markSize() const { return m_size; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_size;
};
