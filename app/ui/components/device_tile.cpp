/*
 * Builds a row for one television: an icon, the name above a fixed status line, and an arrow.
 * InkSurface handles the tap, and the tile keeps its own copy of the device for device() to
 * return.
 */
#include "ui/components/device_tile.h"

#include "ui/components/icon_view.h"
#include "ui/components/text_label.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

DeviceTile::DeviceTile(const TvDevice &device, std::function<void()> action, QWidget *parent)
    : InkSurface(withOpacity(0xFFFFFFFF, 0.78), 28, std::move(action), parent),
      m_device(device)
{
    auto row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 20, 12);
    row->setSpacing(16);

    auto disc = new IconView(icons::tv, 24, QColor::fromRgba(palette::ink), this);
    disc->setBackdrop(QColor::fromRgba(palette::mint), 40, 20);
    row->addWidget(disc, 0, Qt::AlignVCenter);

    auto texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto title =
        new TextLabel(device.name, TextStyle::titleMedium().withWeight(700), QColor::fromRgba(palette::ink), this);
    title->setObjectName(QStringLiteral("deviceName"));
    title->setElideMode(Qt::ElideRight); // names come from the network, of any length
    texts->addWidget(title);
    texts->addWidget(new TextLabel(QStringLiteral("Aynı ağda • Bağlanmaya hazır"),
                                   TextStyle::bodyMedium().withLineHeight(0), withOpacity(palette::ink, 0.62), this));
    // Only the texts stretch, so they take the spare width and push the arrow to the right edge.
    row->addLayout(texts, 1);

    row->addWidget(new IconView(icons::arrowForward, 18, withOpacity(palette::ink, 0.7), this), 0, Qt::AlignVCenter);

    // This is the full name, even where the label shows it cut short.
    setAccessibleName(device.name);
    setMinimumHeight(72);
    // The fixed height policy keeps tiles from being stretched when their list has room to spare.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}
