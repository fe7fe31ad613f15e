#pragma once

#include <QIcon>
#include <QImage>
#include <QWidget>

class QPainter;

// Draws the mark's tile and symbol (no shadow) into `tile`.
void paintAppMark(QPainter &painter, const QRectF &tile);
// The mark alone on a transparent square of `side` pixels: the application
// icon, as installed for the desktop and as the windows' icon.
QImage appMarkImage(int side);
// The application icon in the usual sizes.
QIcon appIcon();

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
