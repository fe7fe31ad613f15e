#pragma once

#include <QWidget>

#include <optional>
#include <vector>

// A QR code (ISO/IEC 18004) of a text: error correction L, the smallest
// version that holds it, black modules with the three finder patterns in ink,
// on a transparent 250 × 250 square with a margin of 10. Draws nothing
// without a payload.
class QrCodeView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSide = 250;
    static constexpr int kMargin = 10;

    explicit QrCodeView(QWidget *parent = nullptr);

    void setPayload(const std::optional<QString> &payload);
    const std::optional<QString> &payload() const { return m_payload; }
    // Modules per side of the current symbol (0 without one).
    int modules() const { return m_modules; }
    int version() const { return m_modules ? (m_modules - 17) / 4 : 0; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<QString> m_payload;
    int m_modules = 0;
    std::vector<bool> m_dark;
};
