#pragma once

#include <QWidget>

class AppController;

// A base page: the root builds it when its rule starts to hold and calls
// refresh() at every later change notification while the rule keeps holding,
// so a page re-reads the controller without losing what it owns (an open
// dialog, a text being edited).
class BasePage : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;
    virtual void refresh() {}
};

// The companion's base pages.
BasePage *createConnectScreen(AppController *controller);
BasePage *createHomeScreen(AppController *controller);

// Feature pages that the home screen pushes over itself (with openPage()).
// Built once when opened; they do not follow the controller.
QWidget *createSendScreen(AppController *controller);
QWidget *createTextSendScreen(AppController *controller);
QWidget *createRemoteScreen(AppController *controller);
