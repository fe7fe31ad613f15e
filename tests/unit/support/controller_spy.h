#pragma once

// Records, at each change notification of an AppController, the fields its
// listeners read, in the order the notifications came. Listeners connected
// before the spy run before it, as in the app.

#include "app_controller.h"
#include "domain/models.h"
#include "domain/receiver_event.h"

#include <QList>
#include <QMetaObject>
#include <QString>

#include <optional>

namespace testing {

struct ControllerSnapshot {
    bool isLoading = false;
    bool isSearching = false;
    std::optional<QString> error;
    std::optional<QString> notice;
    std::optional<PairedTv> pairedTv;
    std::optional<ReceiverEvent> lastEvent;
};

class ControllerSpy {
public:
    explicit ControllerSpy(AppController &controller);
    ~ControllerSpy();
    ControllerSpy(const ControllerSpy &) = delete;
    ControllerSpy &operator=(const ControllerSpy &) = delete;

    int count() const { return int(seen.size()); }

    // Every notification in full, and the columns most tests compare.
    QList<ControllerSnapshot> seen;
    QList<bool> loading;
    QList<bool> searching;
    QList<std::optional<QString>> errors;
    QList<std::optional<QString>> notices;

private:
    QMetaObject::Connection m_connection;
};

} // namespace testing
