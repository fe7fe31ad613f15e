#pragma once

#include "controller/transfer_progress.h"
#include "domain/models.h"
#include "domain/receiver_event.h"

#include <QString>

#include <optional>
#include <vector>

// What the screens read from the controller. Only the controller and the
// jobs it owns write it; everyone else reads it through AppController.
struct ControllerState {
    // Start-up, or a pairing attempt, is in progress: the loading screen covers everything.
    bool isLoading = true;
    bool isSearching = false;
    // The platform's answer at start-up; true selects the receiver role.
    bool isTelevision = false;
    std::optional<QString> error;
    std::optional<QString> notice;
    // The televisions the last successful search found.
    std::vector<TvDevice> devices;
    std::optional<PairedTv> pairedTv;
    // This computer's screen is being sent to the paired television (from the
    // start of startMirroring until it ends).
    bool isMirroring = false;
    // The file or folder transfer under way (the latest one to report when
    // several run side by side).
    std::optional<TransferProgress> transfer;
    // Receiver role: the last event the server reported.
    std::optional<ReceiverEvent> lastEvent;
};
