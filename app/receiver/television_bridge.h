#pragma once

#include "services/platform_bridge.h"

#include <memory>

// The television build for Linux TV boxes: answers that it is a television and
// carries out the ten remote keys on a uinput virtual keyboard.
class TelevisionPlatformBridge final : public PlatformBridge {
public:
    TelevisionPlatformBridge();
    ~TelevisionPlatformBridge() override;

    QCoro::Task<bool> isTelevision() override;
    QCoro::Task<bool> executeRemoteCommand(QString command) override;

    // The evdev key code a wire name is carried out as, or -1.
    static int keyCodeFor(const QString &command);
    // The device node of the virtual keyboard once it exists (for tests).
    QString keyboardDeviceNode() const;
    // Creates the virtual keyboard when it does not exist yet; false when
    // uinput cannot be used (no /dev/uinput, no permission).
    bool ensureKeyboard();

private:
    struct Keyboard;
    std::unique_ptr<Keyboard> m_keyboard;
};
