#include "receiver/television_bridge.h"

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

struct TelevisionPlatformBridge::Keyboard {
    int fd = -1;
    libevdev *dev = nullptr;
    libevdev_uinput *uinput = nullptr;

    ~Keyboard()
    {
        if (uinput)
            libevdev_uinput_destroy(uinput);
        if (dev)
            libevdev_free(dev);
        if (fd >= 0)
            ::close(fd);
    }
};

namespace {

struct KeyName {
    const char *name;
    int code;
};

// What a Linux TV shell (and most full-screen media apps) reacts to: arrows,
// Enter to confirm, Escape to go back, the multimedia keys for the rest.
constexpr KeyName kKeys[] = {
    {"up", KEY_UP},
    {"down", KEY_DOWN},
    {"left", KEY_LEFT},
    {"right", KEY_RIGHT},
    {"select", KEY_ENTER},
    {"back", KEY_ESC},
    {"home", KEY_HOMEPAGE},
    {"volumeUp", KEY_VOLUMEUP},
    {"volumeDown", KEY_VOLUMEDOWN},
    {"playPause", KEY_PLAYPAUSE},
};

} // namespace

TelevisionPlatformBridge::TelevisionPlatformBridge()
{
    // The Linux box's counterpart of the accessibility service that carries
    // out remote keys is the virtual keyboard: "opening its settings" makes
    // sure it exists, so a user who granted access afterwards gets it at once.
    channel().setMethodHandler(QStringLiteral("openAccessibilitySettings"), [this](QVariant) -> QCoro::Task<QVariant> {
        ensureKeyboard();
        co_return QVariant();
    });
    // Made now rather than at the first command: the desktop's input stack
    // needs a moment to find a new device, and keys sent before it listens
    // are lost while the command would still be reported as carried out.
    ensureKeyboard();
}

TelevisionPlatformBridge::~TelevisionPlatformBridge() = default;

QCoro::Task<bool> TelevisionPlatformBridge::isTelevision() { co_return true; }

int TelevisionPlatformBridge::keyCodeFor(const QString &command)
{
    for (const KeyName &key : kKeys)
        if (command == QLatin1String(key.name))
            return key.code;
    return -1;
}

bool TelevisionPlatformBridge::ensureKeyboard()
{
    if (m_keyboard)
        return true;
    auto keyboard = std::make_unique<Keyboard>();
    keyboard->fd = ::open("/dev/uinput", O_RDWR | O_CLOEXEC);
    if (keyboard->fd < 0)
        return false;
    keyboard->dev = libevdev_new();
    libevdev_set_name(keyboard->dev, "Pirve remote");
    libevdev_enable_event_type(keyboard->dev, EV_KEY);
    for (const KeyName &key : kKeys)
        libevdev_enable_event_code(keyboard->dev, EV_KEY, key.code, nullptr);
    if (libevdev_uinput_create_from_device(keyboard->dev, keyboard->fd, &keyboard->uinput) != 0)
        return false;
    m_keyboard = std::move(keyboard);
    return true;
}

QString TelevisionPlatformBridge::keyboardDeviceNode() const
{
    if (!m_keyboard)
        return {};
    const char *node = libevdev_uinput_get_devnode(m_keyboard->uinput);
    return node ? QString::fromLocal8Bit(node) : QString();
}

QCoro::Task<bool> TelevisionPlatformBridge::executeRemoteCommand(QString command)
{
    const int code = keyCodeFor(command);
    if (code < 0 || !ensureKeyboard())
        co_return false;
    libevdev_uinput *out = m_keyboard->uinput;
    const bool ok = libevdev_uinput_write_event(out, EV_KEY, code, 1) == 0
                    && libevdev_uinput_write_event(out, EV_SYN, SYN_REPORT, 0) == 0
                    && libevdev_uinput_write_event(out, EV_KEY, code, 0) == 0
                    && libevdev_uinput_write_event(out, EV_SYN, SYN_REPORT, 0) == 0;
    co_return ok;
}
