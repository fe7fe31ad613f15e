/*
 * Maps a Qt key code to a remote command through a fixed switch; it keeps no state, and a key
 * outside the list gives nullopt.
 */
#include "ui/components/remote_keys.h"

#include <Qt>

std::optional<RemoteCommand> remoteCommandForKey(int qtKey)
{
    switch (qtKey) {
    case Qt::Key_Up:
        return RemoteCommand::up;
    case Qt::Key_Down:
        return RemoteCommand::down;
    case Qt::Key_Left:
        return RemoteCommand::left;
    case Qt::Key_Right:
        return RemoteCommand::right;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Select:
        return RemoteCommand::select;
    // Backspace is among these, so a caller that asks here before a text field has had the key
    // turns deleting a character into going back.
    case Qt::Key_Escape:
    case Qt::Key_Back:
    case Qt::Key_Backspace:
        return RemoteCommand::back;
    case Qt::Key_HomePage:
    case Qt::Key_Home:
        return RemoteCommand::home;
    case Qt::Key_VolumeUp:
        return RemoteCommand::volumeUp;
    case Qt::Key_VolumeDown:
        return RemoteCommand::volumeDown;
    case Qt::Key_MediaPlay:
    case Qt::Key_MediaPause:
    case Qt::Key_MediaTogglePlayPause:
    case Qt::Key_Play:
        return RemoteCommand::playPause;
    default:
        return std::nullopt;
    }
}
