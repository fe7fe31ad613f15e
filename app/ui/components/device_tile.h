#pragma once

#include "domain/models.h"
#include "ui/components/ink_surface.h"

// One television found on the network, as a card holding a list row.
class DeviceTile : public InkSurface {
    Q_OBJECT

public:
    DeviceTile(const TvDevice &device, std::function<void()> action, QWidget *parent = nullptr);

    const TvDevice &device() const { return m_device; }

private:
    TvDevice m_device;
};
