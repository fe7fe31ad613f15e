#pragma once

#include "main.h"

#include <QStackedWidget>
#include <QWidget>

class AppController;

// The loading page: the mark, "Pirve" and a spinner.
class AppLoadingScreen : public QWidget {
    Q_OBJECT
public:
    explicit AppLoadingScreen(QWidget *parent = nullptr);
};

// The root: picks the base page from the controller's state at every change.
class TvCompanionApp : public QStackedWidget {
    Q_OBJECT
public:
    TvCompanionApp(AppController *controller, BuildKind kind, QWidget *parent = nullptr);

    void showInitial();
    // Which base page the rules pick now: "loading", "receiver", "connect", "home".
    QString basePageName() const { return m_basePage; }

private:
    void rebuild();

    AppController *m_controller;
    BuildKind m_kind;
    QString m_basePage;
};
