#pragma once

#include "domain/models.h"

#include <QCoroTask>
#include <QString>

class AppController;
struct ControllerState;

// The storage key of the companion's one pairing.
inline constexpr auto kPairedTvKey = "paired_tv_v1";

// The companion's pairing with its television: restored and checked at
// start-up, made by code, stored in the secure storage, forgotten. Writes
// `pairedTv` and the messages of these actions into the controller's state.
class PairingSession {
public:
    PairingSession(AppController &controller, ControllerState &state);

    // Reads the stored pairing and checks it with the television; one that
    // cannot be read or checked is forgotten silently. A failure of the
    // storage read itself escapes.
    QCoro::Task<> restore();
    // Pairs with `device` by the code it shows, stores the pairing, checks it
    // and reports the outcome, under the loading screen.
    QCoro::Task<> pair(TvDevice device, QString code);
    // Clears `pairedTv` and deletes the stored pairing; the caller notifies.
    QCoro::Task<> forget();

    // The name the television lists this companion under.
    static QString clientName();

private:
    QCoro::Task<> store(const PairedTv &paired);

    AppController &m_controller;
    ControllerState &m_state;
};
