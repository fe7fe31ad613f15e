#pragma once

class QWidget;

// What holds the pages: the base page at the bottom and pages pushed over it.
class PageHost {
public:
    virtual ~PageHost() = default;
    // Shows `page` full-window above everything open; the host takes it.
    virtual void pushPage(QWidget *page) = 0;
    // Closes `page` (and whatever lies above it) and shows what lies below.
    virtual void popPage(QWidget *page) = 0;
};

// The host that `from` lives in, or nullptr.
PageHost *pageHostOf(QWidget *from);
// Pushes `page` over the host of `from`; returns false (and deletes the
// page) when `from` is in no host.
bool openPage(QWidget *from, QWidget *page);
// Closes the pushed page that contains `inside`.
void closePage(QWidget *inside);
