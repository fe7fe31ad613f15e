#pragma once

#include "ui/components/navigation.h"

#include <QStackedWidget>
#include <QWidget>

#include <functional>

class AppController;
class BasePage;

// Which program the root belongs to: a television shows the receiver page.
enum class BuildKind { Desktop, Television };

// The loading page: the mark, "Pirve" and a spinner, centred.
class AppLoadingScreen : public QWidget {
    Q_OBJECT

public:
    explicit AppLoadingScreen(QWidget *parent = nullptr);

    bool painted() const { return m_painted; }

Q_SIGNALS:
    void firstPainted();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_painted = false;
};

// The root: gives the app its title and look, and on every change of the
// controller picks the base page again (loading, receiver, connect, home).
// Pages pushed over the base page stay on top and are not rebuilt; the base
// page under them is, and is current when they close.
class TvCompanionApp : public QStackedWidget, public PageHost {
    Q_OBJECT

public:
    TvCompanionApp(AppController *controller, BuildKind kind, QWidget *parent = nullptr);

    // Builds the television's receiver page; the companions set none.
    void setReceiverPage(std::function<BasePage *(AppController *)> factory) { m_receiverPage = std::move(factory); }
    void showInitial();
    // Which base page the rules pick now: "loading", "receiver", "connect", "home".
    QString basePageName() const { return m_basePage; }
    QWidget *basePage() const { return m_base; }
    int pushedPages() const { return count() - 1; }

    void pushPage(QWidget *page) override;
    void popPage(QWidget *page) override;

private:
    void rebuild();

    AppController *m_controller;
    BuildKind m_kind;
    std::function<BasePage *(AppController *)> m_receiverPage;
    bool m_rebuildAfterPaint = false;
    QString m_basePage;
    QWidget *m_base = nullptr;
};
