#pragma once

#include "ui/screens/screens.h"

class ActionCard;
class AppController;
class MessageArea;
class TextLabel;
class TransferPanel;
class QSpacerItem;
class QToolButton;

// The cards of the home screen in rows: `columns` cells per row, each as
// wide as a row allows and `ratio` times as wide as it is high.
class CardGrid : public QWidget {
    Q_OBJECT

public:
    static constexpr int kGap = 16;

    explicit CardGrid(QWidget *parent = nullptr);

    void addCard(ActionCard *card);
    void setShape(int columns, qreal ratio);
    int columns() const { return m_columns; }
    qreal ratio() const { return m_ratio; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void arrange();

    QList<ActionCard *> m_cards;
    int m_columns = 2;
    qreal m_ratio = 1.05;
};

// The paired companion's main screen: who it is paired with, the way to
// unlink, the messages, and three cards that open the feature pages.
class HomeScreen : public BasePage {
    Q_OBJECT

public:
    // From this window width on, the grid has 4 columns instead of 2.
    static constexpr int kWideFrom = 900;

    explicit HomeScreen(AppController *controller, QWidget *parent = nullptr);

    void refresh() override;
    CardGrid *grid() const { return m_grid; }
    QToolButton *unlinkButton() const { return m_unlink; }
    QString pairedLine() const;
    TransferPanel *transferPanel() const { return m_transfer; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // Pushes `page` over this screen; it stays until its back control closes it.
    void open(QWidget *page);
    // Gaps under the banner and the transfer panel, only while they show.
    void placeGaps();

    AppController *m_controller;
    TextLabel *m_paired;
    QToolButton *m_unlink;
    MessageArea *m_message;
    QSpacerItem *m_messageGap;
    TransferPanel *m_transfer;
    QSpacerItem *m_transferGap;
    CardGrid *m_grid;
};
