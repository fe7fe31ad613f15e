#pragma once

#include "domain/models.h"
#include "ui/screens/screens.h"

#include <QCoroTask>
#include <QPushButton>

#include <optional>
#include <vector>

class AppController;
class DeviceTile;
class Glow;
class MessageArea;
class ProgressSpinner;
class QLineEdit;
class QSpacerItem;
class QVBoxLayout;
class TextLabel;

// The filled search button: a radar icon and "Yakındaki TV’leri bul", or a
// small spinner and "TV aranıyor…" (disabled) while a search runs.
class SearchButton : public QPushButton {
    Q_OBJECT

public:
    explicit SearchButton(QWidget *parent = nullptr);

    void setSearching(bool searching);
    bool searching() const { return m_searching; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // Where the icon (or the spinner in its place) sits.
    QRect iconRect() const;

    ProgressSpinner *m_spinner;
    bool m_searching = false;
};

// The pairing dialog: modal over the window it is opened in, covering it
// with a scrim. One code field (focused, at most 6 characters with a
// counter, numbers preferred, not masked), then "Vazgeç" and "Bağlan".
// Closes with the field's text on "Bağlan"; without a result on "Vazgeç",
// a tap on the scrim or Escape.
class PairCodeDialog : public QWidget {
    Q_OBJECT

public:
    static constexpr int kCodeLength = 6;

    PairCodeDialog(const QString &deviceName, QWidget *window);
    // The dialog of a typed address: titled "Adresle bağlan", with the
    // address field above the code field.
    static PairCodeDialog *forAddress(QWidget *window);

    void open();
    QString title() const;
    QLineEdit *field() const { return m_field; }
    // Only in the dialog of a typed address.
    QLineEdit *addressField() const { return m_address; }
    QString counterText() const;
    QWidget *card() const { return m_card; }

Q_SIGNALS:
    void closed(std::optional<QString> code);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void finish(std::optional<QString> code);
    void place();

    QWidget *m_card;
    TextLabel *m_title;
    QLineEdit *m_field;
    QLineEdit *m_address = nullptr;
    TextLabel *m_counter;
    bool m_finished = false;
};

// What a companion without a pairing shows: the invitation, the search
// button, one tile per television found, behind it two glows.
class ConnectScreen : public BasePage {
    Q_OBJECT

public:
    explicit ConnectScreen(AppController *controller, QWidget *parent = nullptr);

    void refresh() override;

    SearchButton *searchButton() const { return m_search; }
    QPushButton *addressButton() const { return m_byAddress; }
    TextLabel *searchHint() const { return m_searchHint; }
    QList<DeviceTile *> tiles() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // Asks for the code the television shows and, given exactly six
    // characters, pairs with `device`.
    QCoro::Task<> askPairCode(TvDevice device);
    // Asks for an address and the code, and pairs with what is there.
    QCoro::Task<> askAddress();
    void showDevices();

    AppController *m_controller;
    Glow *m_mintGlow;
    Glow *m_coralGlow;
    MessageArea *m_message;
    QSpacerItem *m_messageGap;
    SearchButton *m_search;
    QPushButton *m_byAddress;
    TextLabel *m_searchHint;
    QVBoxLayout *m_tileColumn;
    std::vector<TvDevice> m_shownDevices;
    bool m_tilesBuilt = false;
    bool m_askingCode = false; // a pairing dialog is open
};
