/*
 * Encodes a text into a grid of modules once, when the payload changes, and paints from that
 * stored grid afterwards. m_modules and m_dark belong together: the grid is row by row, m_modules
 * squared entries long, and a size of 0 means there is nothing to paint.
 */
#include "ui/components/qr_code_view.h"

#include "ui/theme.h"

#include <QPainter>

#include <qrcodegen.hpp>

QrCodeView::QrCodeView(QWidget *parent) : QWidget(parent)
{
    setFixedSize(kSide, kSide);
    setAttribute(Qt::WA_TranslucentBackground);
}

void QrCodeView::setPayload(const std::optional<QString> &payload)
{
    if (payload == m_payload)
        return;
    m_payload = payload;
    // The old symbol is dropped first, so a missing or overlong payload cannot leave the previous
    // code on screen.
    m_modules = 0;
    m_dark.clear();
    if (payload) {
        const QByteArray utf8 = payload->toUtf8();
        try {
            const std::vector<qrcodegen::QrSegment> segments = qrcodegen::QrSegment::makeSegments(utf8.constData());
            // Level L exactly (no boosting) in the smallest version that fits.
            const qrcodegen::QrCode code =
                qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::LOW, qrcodegen::QrCode::MIN_VERSION,
                                                  qrcodegen::QrCode::MAX_VERSION, -1, false);
            m_modules = code.getSize();
            m_dark.resize(size_t(m_modules) * size_t(m_modules));
            for (int y = 0; y < m_modules; ++y)
                for (int x = 0; x < m_modules; ++x)
                    m_dark[size_t(y) * size_t(m_modules) + size_t(x)] = code.getModule(x, y);
        } catch (const qrcodegen::data_too_long &) {
            m_modules = 0; // too long for any version: nothing to draw
        }
    }
    update();
}

void QrCodeView::paintEvent(QPaintEvent *)
{
    if (m_modules == 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const qreal area = kSide - 2 * kMargin;
    // With 21 modules a unit is 230 / 21, about 10.95 pixels, so edges fall at 10, 21, 32 and so
    // on up to 240, and cells are 10 or 11 pixels wide.
    const qreal unit = area / m_modules;
    // Module edges rounded to whole pixels so neighbours meet without seams.
    auto edge = [&](int index) { return qRound(kMargin + index * unit); };
    const QColor finder = QColor::fromRgba(palette::ink);
    const QColor module = Qt::black;
    // Finder patterns are 7 × 7 and fill every corner but the bottom right; with 21 modules the
    // far ones begin at index 14.
    auto inFinder = [&](int x, int y) {
        const int far = m_modules - 7;
        return (x < 7 && y < 7) || (x >= far && y < 7) || (x < 7 && y >= far);
    };
    for (int y = 0; y < m_modules; ++y) {
        for (int x = 0; x < m_modules; ++x) {
            if (!m_dark[size_t(y) * size_t(m_modules) + size_t(x)])
                continue;
            // A QRect built from two points includes both, so the end is one pixel before the next
            // module's edge.
            const QRect cell(QPoint(edge(x), edge(y)), QPoint(edge(x + 1) - 1, edge(y + 1) - 1));
            painter.fillRect(cell, inFinder(x, y) ? finder : module);
        }
    }
}
