/*
 * Builds the page that shows the paired television and leads to the feature pages. The constructor
 * places header, message area, transfer panel and card grid in one scrolling column; refresh()
 * then copies the controller's current state into them and ends in placeGaps(). Taps go the other
 * way: the header button and the mirroring card hand the controller a task through startAction(),
 * while the other cards build a page and push it over this one. The grid positions its cards
 * itself and reports a height for a given width, so the column can reserve the right space.
 */
#include "ui/screens/home_screen.h"

#include "app_controller.h"
#include "ui/components/action_card.h"
#include "ui/components/app_mark.h"
#include "ui/components/message_area.h"
#include "ui/components/navigation.h"
#include "ui/components/text_label.h"
#include "ui/components/transfer_panel.h"
#include "ui/screens/scroll_column.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

// ---- grid ---------------------------------------------------------------------

CardGrid::CardGrid(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("actionGrid"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Makes the parent layout ask heightForWidth() once it knows the width; the height in the
    // plain size hint only fits a width of 640.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// The grid becomes the card's owner through setParent(), which also leaves the card hidden until
// it is shown. Cards therefore go in before the grid first appears, as in HomeScreen's
// constructor, and show together with it.
void CardGrid::addCard(ActionCard *card)
{
    card->setParent(this);
    m_cards.append(card);
    updateGeometry();
    arrange();
}

void CardGrid::setShape(int columns, qreal ratio)
{
    // HomeScreen calls this on each resize, so an unchanged shape must not cause another layout
    // pass.
    if (columns == m_columns && ratio == m_ratio)
        return;
    m_columns = columns;
    m_ratio = ratio;
    // The height for a given width has changed, so the parent layout has to ask again. arrange()
    // runs as well, because no resize event comes if the grid's size stays the same.
    updateGeometry();
    arrange();
}

int CardGrid::heightForWidth(int width) const
{
    // Rounds up: 3 cards in 2 columns give (3 + 2 - 1) / 2 = 2 rows. At width 640 a cell is (640 -
    // 16) / 2 = 312 wide and 312 / 1.05, rounded to 297, high, so the grid needs 2 * 297 + 16 =
    // 610.
    const int rows = int((m_cards.size() + m_columns - 1) / m_columns);
    if (rows == 0)
        return 0;
    const int cellWidth = (width - (m_columns - 1) * kGap) / m_columns;
    return rows * int(std::lround(cellWidth / m_ratio)) + (rows - 1) * kGap;
}

QSize CardGrid::sizeHint() const { return QSize(640, heightForWidth(640)); }

// The gap comes out of the 120 pixels per column: two columns give a width of 240 and cells of
// (240 - 16) / 2 = 112.
QSize CardGrid::minimumSizeHint() const { return QSize(m_columns * 120, heightForWidth(m_columns * 120)); }

void CardGrid::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    arrange();
}

void CardGrid::arrange()
{
    // Row by row; with fewer cards than cells the last row keeps its empty
    // cells at the end. Whole pixels, so that every card has the same size.
    const int cellWidth = (width() - (m_columns - 1) * kGap) / m_columns;
    // Must round as heightForWidth() does; otherwise the last row would overrun or fall short of
    // the reserved height.
    const int cellHeight = int(std::lround(cellWidth / m_ratio));
    for (qsizetype i = 0; i < m_cards.size(); ++i) {
        // With 2 columns, index 2 gives row 1 and column 0, the start of the second row.
        const int row = int(i / m_columns);
        const int column = int(i % m_columns);
        m_cards[i]->setGeometry(column * (cellWidth + kGap), row * (cellHeight + kGap), cellWidth, cellHeight);
    }
}

// ---- the screen -----------------------------------------------------------------

HomeScreen::HomeScreen(AppController *controller, QWidget *parent) : BasePage(parent), m_controller(controller)
{
    setObjectName(QStringLiteral("HomeScreen"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto [scroll, column] = makeScrollColumn(this, 1120);
    auto page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->addWidget(scroll);
    QWidget *content = column->parentWidget();
    column->setContentsMargins(24, 28, 24, 40);

    // Header: mark, app name over the paired television, unlink at the end.
    auto header = new QHBoxLayout;
    header->setSpacing(14);
    header->addWidget(new AppMark(48, content), 0, Qt::AlignVCenter);
    auto names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(
        new TextLabel(QStringLiteral("Pirve"), TextStyle{20, 800, 0, 0}, QColor::fromRgba(palette::ink), content));
    m_paired =
        new TextLabel(QString(), TextStyle::bodyMedium().withLineHeight(0), withOpacity(0xFF000000, 0.54), content);
    m_paired->setObjectName(QStringLiteral("pairedTv"));
    m_paired->setElideMode(Qt::ElideRight); // the name comes from the network
    names->addWidget(m_paired);
    header->addLayout(names, 1);
    m_unlink = new QToolButton(content);
    m_unlink->setObjectName(QStringLiteral("unlink"));
    m_unlink->setIcon(glyphIcon(icons::linkOff, QColor::fromRgba(palette::ink), 24));
    m_unlink->setIconSize(QSize(24, 24));
    m_unlink->setFixedSize(48, 48);
    m_unlink->setAutoRaise(true);
    m_unlink->setCursor(Qt::PointingHandCursor);
    m_unlink->setToolTip(QStringLiteral("TV bağlantısını kaldır"));
    m_unlink->setAccessibleName(m_unlink->toolTip());
    m_unlink->setProperty("variant", QStringLiteral("icon"));
    connect(m_unlink, &QToolButton::clicked, this, [this] { m_controller->startAction(m_controller->forgetTv()); });
    header->addWidget(m_unlink, 0, Qt::AlignVCenter);
    column->addLayout(header);
    column->addSpacing(40);

    column->addWidget(new TextLabel(QStringLiteral("Ne yapmak istersin?"), TextStyle::headlineLarge(),
                                    QColor::fromRgba(palette::ink), content));
    column->addSpacing(8);
    auto lead = new TextLabel(QStringLiteral("Her şey tek dokunuş uzağında."), TextStyle::bodyLarge(),
                              withOpacity(0xFF000000, 0.54), content);
    lead->setWordWrap(true);
    column->addWidget(lead);
    column->addSpacing(24);

    m_message = new MessageArea(controller, content);
    column->addWidget(m_message);
    // This spacer stays in the column at height 0 and grows only when placeGaps() finds the
    // message area showing.
    m_messageGap = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    column->addSpacerItem(m_messageGap);
    m_transfer = new TransferPanel(controller, content);
    column->addWidget(m_transfer);
    m_transferGap = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    column->addSpacerItem(m_transferGap);
    // The panel can appear or go between two refreshes, so its gap follows this signal as well.
    connect(m_transfer, &TransferPanel::shownChanged, this, &HomeScreen::placeGaps);

    m_grid = new CardGrid(content);
    struct Card {
        QRgb tint;
        char16_t icon;
        QString title;
        QString subtitle;
        QWidget *(*page)(AppController *);
    };
    const Card cards[] = {
        {palette::sendTint, icons::send, QStringLiteral("Gönder"), QStringLiteral("Dosya ve klasörleri TV’ye bırak"),
         &createSendScreen},
        {palette::remoteTint, icons::gamePad, QStringLiteral("Kumanda"), QStringLiteral("TV’yi koltuğundan yönet"),
         &createRemoteScreen},
        {palette::textTint, icons::textFields, QStringLiteral("Metin & link"),
         QStringLiteral("Uzun adresleri yazmakla uğraşma"), &createTextSendScreen},
    };
    for (const Card &card : cards) {
        // Copied out of the array, because the click handler outlives `cards`, which ends with the
        // constructor.
        const auto build = card.page;
        m_grid->addCard(new ActionCard(QColor::fromRgba(card.tint), card.icon, card.title, card.subtitle,
                                       [this, build] { open(build(m_controller)); }));
    }
    // Mirroring, where this program can send its screen: the card starts and
    // stops it, and says while it runs.
    if (controller->canMirror()) {
        // Whether to start or stop is decided at the tap, from the controller's state at that
        // moment, not from the text on the card.
        auto mirror =
            new ActionCard(QColor::fromRgba(palette::mirrorTint), icons::castConnected, QString(), QString(), [this] {
                if (m_controller->isMirroring())
                    m_controller->startAction(m_controller->stopMirroring());
                else
                    m_controller->startAction(m_controller->startMirroring());
            });
        // refresh() finds the card by this name and writes its texts. canMirror() is asked only
        // here, so the card exists for the page's whole life or not at all.
        mirror->setObjectName(QStringLiteral("mirrorCard"));
        m_grid->addCard(mirror);
    }
    column->addWidget(m_grid);
    column->addStretch(1);
    // Comes last because it uses the label, message area, panel and grid made above.
    refresh();
}

QString HomeScreen::pairedLine() const { return m_paired->text(); }

void HomeScreen::refresh()
{
    m_paired->setText(m_controller->pairedTv() ? m_controller->pairedTv()->device.name + QStringLiteral(" • Bağlı")
                                               : QString());
    m_message->refresh();
    // The result is null when no mirroring card was made, and the texts are then skipped.
    if (auto mirror = m_grid->findChild<ActionCard *>(QStringLiteral("mirrorCard"))) {
        if (m_controller->isMirroring())
            mirror->setTexts(QStringLiteral("Yansıtılıyor"), QStringLiteral("Durdurmak için dokun"));
        else
            mirror->setTexts(QStringLiteral("Ekranı yansıt"), QStringLiteral("Bilgisayarını TV’de göster"));
    }
    m_transfer->refresh();
    // Follows both refreshes, since they may show or hide the widgets whose state decides the
    // gaps.
    placeGaps();
}

void HomeScreen::placeGaps()
{
    // isHidden() is false for a widget that was told to show, even while the page itself is not on
    // screen yet. isVisible() would be false then, and the gap would be missing.
    m_messageGap->changeSize(0, m_message->isHidden() ? 0 : 20, QSizePolicy::Minimum, QSizePolicy::Fixed);
    m_transferGap->changeSize(0, m_transfer->isHidden() ? 0 : 20, QSizePolicy::Minimum, QSizePolicy::Fixed);
    // Qt takes up a spacer's changed size only after its layout is invalidated. The grid's parent
    // widget is the one that carries the column layout.
    if (QLayout *column = m_grid->parentWidget()->layout())
        column->invalidate();
}

void HomeScreen::resizeEvent(QResizeEvent *event)
{
    BasePage::resizeEvent(event);
    // Decided by the page's width, not the grid's: at 900 the side margins leave the grid at most
    // 852, so a cell is (852 - 48) / 4 = 201 wide. At 899 there are two columns.
    if (width() >= kWideFrom)
        m_grid->setShape(4, 0.92);
    else
        m_grid->setShape(2, 1.05);
}

void HomeScreen::open(QWidget *page) { openPage(this, page); }

BasePage *createHomeScreen(AppController *controller) { return new HomeScreen(controller); }
