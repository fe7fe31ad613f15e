#pragma once

#include "services/screen_mirror.h"

#include <QCoroTask>

#include <memory>

class AppController;
struct ControllerState;

// The sending of this computer's screen to the paired television: makes the
// sender, runs its start, follows its end and lets it go. Writes
// `isMirroring` and the mirroring's messages into the controller's state.
class MirroringSession {
public:
    MirroringSession(AppController &controller, ControllerState &state);
    ~MirroringSession();
    MirroringSession(const MirroringSession &) = delete;
    MirroringSession &operator=(const MirroringSession &) = delete;

    // Starts the sender and hands its offer to the television; a failure
    // becomes `error`. Notifies when it begins and when it is done.
    QCoro::Task<> start();
    // Ends the sending here at once, without notifying and without telling
    // the television; false when nothing was being sent.
    bool stop();

    const ScreenMirror *sender() const { return m_sender.get(); }
    bool canMirror() const { return bool(m_factory); }
    void setFactory(ScreenMirrorFactory factory) { m_factory = std::move(factory); }

private:
    void releaseSender();

    AppController &m_controller;
    ControllerState &m_state;
    ScreenMirrorFactory m_factory;
    std::unique_ptr<ScreenMirror> m_sender;
    bool m_starting = false;
};
